/*
 * Keeps a map from k-mer code to a saturating 16-bit count plus a running occurrence total, and
 * reads and writes that map as a flat little-endian record file. ReferenceCounter builds the model
 * from reference records: it collects a record's distinct codes in pending_ and hands them to
 * add_group when a group ends, so a code gains at most 1 per group. Callers must call begin_record
 * before each record's codes and finish after the last record.
 */
#include "barcodes/background_model.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/file_io.hpp"

namespace tesko::barcodes {

namespace {

constexpr uint64_t kRecord = 10;  // u64 code, u16 count
constexpr size_t kBatchRecords = 4096;

// Runs f and turns std::length_error (a container asked to grow past its maximum) into
// OverflowError; other exceptions pass through unchanged.
template <class F>
auto guard_size(F&& f) {
    try {
        return f();
    } catch (const std::length_error&) {
        throw OverflowError("The background model reached its maximum size");
    }
}

}  // namespace

void BackgroundModel::clear() noexcept {
    model_.clear();
    num_occurrences_ = 0;
}

void BackgroundModel::set_count(uint64_t code, uint16_t count) {
    // num_occurrences_ rises even when the code was already present, so it counts calls, not
    // distinct codes.
    guard_size([&] { model_[code] = count; });
    ++num_occurrences_;
}

void BackgroundModel::add_group(const CodeSet& group) {
    guard_size([&] {
        for (uint64_t code : group) {
            auto [it, inserted] = model_.try_emplace(code, uint16_t{1});
            if (!inserted && it->second < kMaxCount) ++it->second;
        }
    });
}

void BackgroundModel::save(const std::string& path) const {
    OutFile out(path, cannot_write_message(path));
    out.write_value(static_cast<uint64_t>(model_.size()));
    // Records are staged in a 40,960-byte stack buffer (4096 records of 10 bytes) and written one
    // full batch at a time.
    uint8_t buf[kBatchRecords * kRecord];
    size_t used = 0;
    for (const auto& [code, count] : model_) {
        std::memcpy(buf + used, &code, 8);
        std::memcpy(buf + used + 8, &count, 2);
        used += kRecord;
        if (used == sizeof buf) {
            out.write(buf, used);
            used = 0;
        }
    }
    // Writes the partial last batch; with an empty model only the count header has been written.
    out.write(buf, used);
    out.close();
}

void BackgroundModel::load(const std::string& path) {
    InFile in(path);
    if (in.size() < 8)
        throw ValueError("Background model file " + path + " is truncated: " + std::to_string(in.size()) +
                         " bytes, the 8-byte record count is missing");
    const uint64_t n = in.read_value<uint64_t>();
    // Compare without overflowing 8 + 10 n.
    if ((in.size() - 8) % kRecord != 0 || (in.size() - 8) / kRecord != n)
        throw ValueError("Background model file " + path + " has " + std::to_string(in.size()) +
                         " bytes, which does not match its record count " + std::to_string(n) +
                         " (expected 8 + 10 * count)");

    // Records go into a separate map so model_ stays unchanged if a read or an allocation fails
    // part way.
    Map model = make_code_container<Map>();
    guard_size([&] { model.reserve(static_cast<size_t>(n)); });
    uint8_t buf[kBatchRecords * kRecord];
    for (uint64_t i = 0; i < n;) {
        size_t batch = static_cast<size_t>(std::min<uint64_t>(kBatchRecords, n - i));
        in.read(buf, batch * kRecord);
        guard_size([&] {
            for (size_t r = 0; r < batch; ++r, ++i) {
                uint64_t code;
                uint16_t count;
                std::memcpy(&code, buf + r * kRecord, 8);
                std::memcpy(&count, buf + r * kRecord + 8, 2);
                model[code] = count;
            }
        });
    }
    model_ = std::move(model);
    num_occurrences_ = n;
}

void ReferenceCounter::begin_record(std::string_view gene) {
    // Without consecutive grouping every record flushes; the very first call flushes an empty
    // pending_, which adds nothing.
    if (!consecutive_ || !current_gene_ || *current_gene_ != gene) {
        flush();
        current_gene_.emplace(gene);
    }
}

void ReferenceCounter::finish() { flush(); }

void ReferenceCounter::flush() {
    model_.add_group(pending_);
    pending_.clear();
}

}  // namespace tesko::barcodes
