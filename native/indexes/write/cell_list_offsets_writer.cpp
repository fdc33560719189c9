#include "indexes/write/cell_list_offsets_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/checksum.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/host.hpp"
#include "indexes/format/bucket_codec.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

namespace {

constexpr uint64_t kInterruptEvery = 65536;

// Suffix count of bucket p (0 when empty), its table entries checked.
uint32_t bucket_size(const PrefixIndex& index, uint64_t p) {
    const uint64_t so = index.suffix_offset(p);
    if (so == 0 || index.data_length(p) == 0) return 0;
    index.check_bucket(p);
    return load_u32(index.suf_ptr() + so);
}

void write_body(const PrefixIndex& index, OutFile& out, uint32_t step, Host& host) {
    const uint64_t n_prefixes = index.n_prefixes();
    uint64_t entry_bytes = 0, n_kmers = 0;
    for (uint64_t p = 0; p < n_prefixes; ++p) {
        const uint32_t n = bucket_size(index, p);
        n_kmers += n;
        entry_bytes += cell_list_record_bytes(n, index.data_length(p), step);
        if (p % kInterruptEvery == kInterruptEvery - 1) host.check_interrupt();
    }

    uint8_t header[kCellListOffsetsHeaderBytes] = {};
    const auto put64 = [&](size_t at, uint64_t v) { __builtin_memcpy(header + at, &v, 8); };
    store_u32(header, kCellListOffsetsMagic);
    store_u32(header + 4, kCellListOffsetsVersion);
    store_u32(header + 8, step);
    store_u32(header + 12, static_cast<uint32_t>(index.geometry().l_prefix));
    put64(16, n_prefixes * 20);
    put64(24, index.suf_size());
    put64(32, index.dat_size());
    put64(40, n_kmers);
    put64(48, entry_bytes);
    store_u32(header + 56, kCellListChunkShift);
    out.write(header, sizeof header);

    uint64_t at = 0;
    out.write_value(at);
    for (uint64_t p = 0; p < n_prefixes; ++p) {
        at += cell_list_record_bytes(bucket_size(index, p), index.data_length(p), step);
        out.write_value(at);
    }

    std::vector<uint32_t> suffixes(1024), counts(1024);
    std::vector<uint64_t> cell_offsets(1024);
    std::vector<uint32_t> suffix_at, count_at, list_at;
    std::vector<uint8_t> record;
    const std::string& data_path = index.paths().data_path;
    for (uint64_t p = 0; p < n_prefixes; ++p) {
        if (p % kInterruptEvery == kInterruptEvery - 1) host.check_interrupt();
        const uint32_t ns = bucket_size(index, p);
        const uint32_t dl = index.data_length(p);
        if (ns == 0) continue;
        // Strict decode first: the walks below then stay within a block known to be sound.
        const int64_t n = index.decode_bucket_suffixes(p, suffixes, cell_offsets, counts);
        const uint8_t* sblock = index.suf_ptr() + index.suffix_offset(p);
        const uint8_t* block = index.data_block_ptr(index.data_offset(p), dl);
        suffix_at.clear();
        count_at.clear();
        list_at.clear();
        const uint8_t* q = sblock + 8;
        for (int64_t j = 1; j < n; ++j) {
            uint32_t d;
            read_varint_unchecked(q, d);
            if (j % step == 0) suffix_at.push_back(static_cast<uint32_t>(q - sblock));
        }
        const uint32_t first_count = static_cast<uint32_t>(q - sblock);
        uint64_t pos = 0;
        for (int64_t j = 0; j < n; ++j) {
            if (j != 0 && j % step == 0) {
                count_at.push_back(static_cast<uint32_t>(q - sblock));
                list_at.push_back(static_cast<uint32_t>(pos));  // pos < dl, so it fits the width
            }
            uint32_t c;
            read_varint_unchecked(q, c);
            bool broken = false;
            const uint64_t len = block ? cell_list_bytes(block + pos, dl - pos, counts[j], &broken) : 0;
            if (broken || len == 0 || len > dl - pos)
                throw CorruptIndex::of(data_path, static_cast<int64_t>(p),
                                       "the data block of bucket " + std::to_string(p) +
                                       " does not hold the cell lists its counts promise (" + data_path + ")");
            pos += len;
        }
        if (cell_list_entry_count(ns, step) == 0) continue;  // checked, nothing to record
        const uint32_t ws = suffix_entry_width(ns), wd = cell_list_entry_width(dl);
        record.clear();
        const auto put = [&](uint32_t v, uint32_t width) {
            uint8_t e[4];
            store_u32(e, v);
            record.insert(record.end(), e, e + width);
        };
        put(first_count, ws);
        for (size_t j = 0; j < suffix_at.size(); ++j) put(suffixes[(j + 1) * step], 4);
        for (const uint32_t v : suffix_at) put(v, ws);
        for (const uint32_t v : count_at) put(v, ws);
        for (const uint32_t v : list_at) put(v, wd);
        out.write(record.data(), record.size());
    }
}

// Appends the chunk checksums and the trailer to the file holding header, table and entries.
void append_checksums(const std::string& path, uint64_t n_prefixes) {
    std::vector<uint32_t> crcs;
    uint32_t total;
    {
        MappedFile map(path);
        const uint8_t* table = map.data() + kCellListOffsetsHeaderBytes;
        const uint8_t* entries = table + 8 * (n_prefixes + 1);
        const uint64_t n_chunks = ((n_prefixes - 1) >> kCellListChunkShift) + 1;
        crcs.resize(n_chunks);
        for (uint64_t c = 0; c < n_chunks; ++c)
            crcs[c] = cell_list_chunk_crc(table, entries, n_prefixes, kCellListChunkShift, c);
        Crc32c crc;
        crc.update(map.data(), map.size());
        crc.update(crcs.data(), 4 * crcs.size());
        total = crc.value();
    }
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) throw_errno(errno, "Cannot write", path);
    const bool ok = std::fwrite(crcs.data(), 4, crcs.size(), f) == crcs.size() && std::fwrite(&total, 4, 1, f) == 1;
    const int err = errno;
    if (std::fclose(f) != 0 || !ok) throw_errno(ok ? errno : err, "Cannot write", path);
}

}  // namespace

uint64_t write_cell_list_offsets(const PrefixIndex& index, const std::string& path, uint32_t step, Host& host) {
    if (step == 0 || step > kMaxCellListStep)
        throw ValueError("step must be between 1 and " + std::to_string(kMaxCellListStep) + ", got " +
                         std::to_string(step));
    const PrefixIndex::Pin pin(index);
    if (!pin.ok() || !index.has_table()) throw RuntimeError("Not open");
    try {
        {
            OutFile out(path);
            write_body(index, out, step, host);
            out.close();
        }
        append_checksums(path, index.n_prefixes());
        return file_size(path);
    } catch (...) {
        std::remove(path.c_str());
        throw;
    }
}

}  // namespace tesko
