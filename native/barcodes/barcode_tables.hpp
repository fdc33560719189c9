// Barcode dictionaries from text files: a spatial table (barcode, x, y; comma or tab separated,
// one header line) and a single-cell whitelist (one barcode per line, one header line).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "barcodes/spatial_index.hpp"
#include "common/host.hpp"

namespace tesko::barcodes {

// Longest barcode text accepted; longer lines are rejected with ValueError.
inline constexpr size_t kMaxBarcodeChars = 63;
inline constexpr uint64_t kTableReportInterval = 10'000'000;

// Turns barcode text into its code. The binding's implementation calls the package's encoder.
class BarcodeEncoder {
public:
    virtual ~BarcodeEncoder() = default;
    virtual uint64_t encode(std::string_view text) = 0;
};

// Fills an empty `out`: identifier = 0-based data row, coords = one (x, y) per data row.
// Missing x or y fields become NaN. OSError "Cannot open file {path} for reading".
void fill_spatial_index(SpatialIndex& out, const std::string& path, BarcodeEncoder& encoder, Host& host);

// Fills an empty `out`: identifier = 1-based data line, no coordinates.
void fill_singlecell_index(SpatialIndex& out, const std::string& path, BarcodeEncoder& encoder, Host& host);

}  // namespace tesko::barcodes
