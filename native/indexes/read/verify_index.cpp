/*
 * Checks a loaded index byte by byte against the layout the writers produce, then compares
 * whole-file checksums against a manifest. verify_index pins the index for the whole run. Verifier
 * writes the failure into the VerifyOutcome (path, bucket or -1, message) and every check returns
 * at once, so only the first failure is kept; k-mer, cell and bucket counts build up as buckets
 * pass. The bucket walk runs unless structure is false, the manifest checksums only if it passed,
 * and the sidecar's trailer checksum last. Blocks must follow each other in bucket order, with no
 * gaps or trailing bytes in either file, and any sampled entries in the cell list offsets sidecar
 * must match the positions found while decoding.
 */
#include "indexes/read/verify_index.hpp"

#include "common/checksum.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/host.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

namespace {

// check_interrupt() first runs once 65,536 buckets are done (p = 65,535), then once for every
// 65,536 more.
constexpr uint64_t kInterruptEvery = 65536;

// Reads one varint under the varint rule; the text says what went wrong.
bool next_varint(const uint8_t*& p, const uint8_t* end, uint32_t& v, std::string& problem, const char* what) {
    // On failure the message tells a varint that breaks the rule apart from one cut off by the end
    // of its block.
    if (read_varint(p, end, v)) return true;
    problem = std::string(what) + (varint_broken(p, static_cast<uint64_t>(end - p))
                                       ? " holds a varint longer than 5 bytes or past 32 bits"
                                       : " runs past its end");
    return false;
}

class Verifier {
public:
    Verifier(const PrefixIndex& index, VerifyOutcome& out) : ix_(index), out_(out) {}

    // Returns false so that each check can end with return fail(...).
    bool fail(const std::string& path, int64_t bucket, const std::string& message) {
        out_.ok = false;
        out_.path = path;
        out_.bucket = bucket;
        out_.message = message;
        return false;
    }

    bool checksums(const std::vector<ExpectedChecksum>& expected) {
        for (const ExpectedChecksum& e : expected) {
            const std::string path = path_join(ix_.paths().index_dir, e.file);
            MappedFile f(path);
            // The size is compared before the CRC, so a truncated file is reported by its length.
            if (f.size() != e.size)
                return fail(path, -1,
                            "has " + std::to_string(f.size()) + " bytes, the checksum manifest records " +
                                std::to_string(e.size));
            Crc32c crc;
            crc.update(f.data(), f.size());
            if (crc.value() != e.crc32c) {
                char got[9], want[9];
                // CRC values are printed as eight lowercase hex digits, zero-padded.
                std::snprintf(got, sizeof got, "%08x", crc.value());
                std::snprintf(want, sizeof want, "%08x", e.crc32c);
                return fail(path, -1,
                            std::string("does not match its checksum (crc32c ") + got + ", the manifest records " +
                                want + ")");
            }
        }
        return true;
    }

    // The sidecar's trailer: every byte of it (a query checks only the chunks it touches).
    bool cell_list_offsets_checksum() {
        const CellListOffsets& offsets = ix_.cell_list_offsets();
        if (!offsets.present()) return true;
        const uint64_t n = offsets.file_bytes();
        // The sidecar's last 4 bytes hold the CRC32C of every byte before them.
        if (Crc32c::of(offsets.data(), n - 4) != load_u32(offsets.data() + n - 4))
            return fail(offsets.path(), -1, "does not match its checksum");
        return true;
    }

    bool buckets(Host& host) {
        const std::string& pi = ix_.paths().pi_path;
        const std::string& sp = ix_.paths().suffixes_path;
        const std::string& dp = ix_.paths().data_path;
        const uint8_t* suf = ix_.suf_ptr();
        const uint64_t suf_size = ix_.suf_size();
        const uint8_t* dat = ix_.dat_ptr();
        const uint64_t dat_size = ix_.dat_size();
        const uint64_t mask = ix_.suffix_mask();
        const CellListOffsets& offsets = ix_.cell_list_offsets();
        // A suffix offset of 0 means an empty bucket, so the first real block starts at 4; suf_pos
        // and dat_pos are where the next non-empty bucket's blocks must begin.
        if (suf_size < 4 || load_u32(suf) != 0) return fail(sp, -1, "does not start with 4 zero bytes");
        uint64_t suf_pos = 4, dat_pos = 0;
        for (uint64_t p = 0; p < ix_.n_prefixes(); ++p) {
            if (p % kInterruptEvery == kInterruptEvery - 1) host.check_interrupt();
            const int64_t b = static_cast<int64_t>(p);
            const uint64_t so = ix_.suffix_offset(p), doff = ix_.data_offset(p);
            const uint32_t dl = ix_.data_length(p);
            OffsetRecord rec;
            const auto entries_disagree = [&] {
                return fail(offsets.path(), b,
                            "has entries for the bucket that do not match their checksum or the bucket's blocks");
            };
            if (so == 0) {
                // An empty bucket must be recorded by the sidecar as an empty bucket too, with 0
                // k-mers and the same data length.
                if (offsets.present() && !offsets.bucket_record(p, 0, dl, rec)) return entries_disagree();
                if (dl != 0 || doff != 0)
                    return fail(pi, b, "is empty (suffix offset 0) but has a data block at " + std::to_string(doff) +
                                           " of " + std::to_string(dl) + " bytes");
                continue;
            }
            // Blocks must sit back to back in bucket order; a block placed anywhere else fails
            // here, even if it decodes.
            if (so != suf_pos)
                return fail(pi, b, "has its suffix block at offset " + std::to_string(so) + ", expected " +
                                       std::to_string(suf_pos) + " (blocks follow each other in bucket order)");
            if (doff != dat_pos || dl == 0)
                return fail(pi, b, "has its data block at offset " + std::to_string(doff) + " of " +
                                       std::to_string(dl) + " bytes, expected one at " + std::to_string(dat_pos));
            // The range test comes before any read from data.bin.
            if (dat_size < doff || dat_size - doff < dl)
                return fail(dp, b, "has a data block that runs past the end of the file");
            // The suffix block.
            if (suf_size - so < 8) return fail(sp, b, "has a suffix block that runs past the end of the file");
            const uint8_t* q = suf + so;
            const uint8_t* end = suf + suf_size;
            const uint32_t n = load_u32(q);
            if (n == 0) return fail(sp, b, "has a suffix block of no suffixes");
            // The same lower bound as decompress_suffix_bucket: 8 header bytes plus at least one
            // byte per delta and per count.
            if (suf_size - so < 2 * uint64_t{n} + 7)
                return fail(sp, b, "claims " + std::to_string(n) + " suffixes, more than the file can hold");
            // rec stays default (m == 0) without a sidecar, and every sample comparison below is
            // skipped in that case.
            if (offsets.present() && !offsets.bucket_record(p, n, dl, rec)) return entries_disagree();
            const uint32_t step = offsets.step();
            const uint8_t* const sblock = suf + so;
            const auto sample_differs = [&] {
                return fail(offsets.path(), b, "records a sampled k-mer that differs from the suffix block");
            };
            uint32_t s = load_u32(q + 4);
            q += 8;
            if (s > mask) return fail(sp, b, "stores a suffix wider than l_suffix allows");
            std::string problem;
            for (uint32_t i = 1; i < n; ++i) {
                uint32_t d;
                if (!next_varint(q, end, d, problem, "its suffix block")) return fail(sp, b, problem);
                // Comparing d with mask - s rejects a step past l_suffix without computing s + d:
                // with mask 255 and s 250, d = 6 fails because 6 > 5.
                if (d == 0 || d > mask - s)
                    return fail(sp, b, "stores suffixes that are not strictly ascending within l_suffix");
                s += d;
                // Every step-th suffix is sampled: with step 64, entry i / step = 1 must hold
                // suffix 64 and the byte offset just after its delta, relative to the block start.
                if (rec.m != 0 && i % step == 0 &&
                    (rec.suffix(i / step) != s || rec.suffix_offset(i / step) != static_cast<uint64_t>(q - sblock)))
                    return sample_differs();
            }
            // The sidecar records where the counts begin, which is right after the last delta.
            if (rec.m != 0 && rec.first_count() != static_cast<uint64_t>(q - sblock)) return sample_differs();
            counts_.resize(n);
            uint64_t total = 0;
            for (uint32_t i = 0; i < n; ++i) {
                if (rec.m != 0 && i != 0 && i % step == 0 &&
                    rec.count_offset(i / step) != static_cast<uint64_t>(q - sblock))
                    return sample_differs();
                if (!next_varint(q, end, counts_[i], problem, "its suffix block")) return fail(sp, b, problem);
                if (counts_[i] == 0) return fail(sp, b, "has a k-mer without cells");
                total += counts_[i];
            }
            // The next non-empty bucket's suffix block must start right after the last count.
            suf_pos = static_cast<uint64_t>(q - suf);
            // The data block: exactly the lists its counts announce.
            const uint8_t* r = dat + doff;
            const uint8_t* rend = r + dl;
            for (uint32_t i = 0; i < n; ++i) {
                if (rec.m != 0 && i != 0 && i % step == 0 &&
                    rec.cell_list_offset(i / step) != static_cast<uint64_t>(r - (dat + doff)))
                    return fail(offsets.path(), b, "records a cell list start that differs from the data block");
                // Each list opens with the first cell as 4 raw bytes; the rest are varint deltas.
                if (rend - r < 4) return fail(dp, b, "has a data block shorter than its counts");
                uint32_t cell = load_u32(r);
                r += 4;
                if (cell == kNoCell) return fail(dp, b, "stores the reserved cell identifier 4294967295");
                for (uint32_t k = 1; k < counts_[i]; ++k) {
                    uint32_t d;
                    if (!next_varint(r, rend, d, problem, "its data block")) return fail(dp, b, problem);
                    // d >= kNoCell - cell keeps every cell strictly below the reserved identifier
                    // without overflowing uint32_t.
                    if (d == 0 || d >= kNoCell - cell)
                        return fail(dp, b, "has a cell list that is not strictly ascending below 4294967295");
                    cell += d;
                }
            }
            // The counts must use up the block exactly.
            if (r != rend)
                return fail(dp, b, "has " + std::to_string(rend - r) + " bytes after its last cell list");
            dat_pos = doff + dl;
            out_.n_kmers += n;
            out_.n_cells += total;
            out_.n_buckets += 1;
        }
        // Bytes left after the last block in either file fail verification.
        if (suf_pos != suf_size)
            return fail(sp, -1, "has " + std::to_string(suf_size - suf_pos) + " bytes after the last suffix block");
        if (dat_pos != dat_size)
            return fail(dp, -1, "has " + std::to_string(dat_size - dat_pos) + " bytes after the last data block");
        return true;
    }

private:
    const PrefixIndex& ix_;
    VerifyOutcome& out_;
    std::vector<uint32_t> counts_;
};

}  // namespace

VerifyOutcome verify_index(const PrefixIndex& index, const std::vector<ExpectedChecksum>& checksums, Host& host,
                           bool structure) {
    VerifyOutcome out;
    // The pin keeps the mappings in place for the whole check; a close issued meanwhile waits for
    // it to finish.
    const PrefixIndex::Pin pin(index);
    // ok() is false when the index is not loaded.
    if (!pin.ok()) throw RuntimeError("Not open");
    Verifier v(index, out);
    // Structure first: a damaged block is named with its bucket; the checksums then catch what
    // still decodes.
    if ((!structure || v.buckets(host)) && v.checksums(checksums)) v.cell_list_offsets_checksum();
    return out;
}

}  // namespace tesko
