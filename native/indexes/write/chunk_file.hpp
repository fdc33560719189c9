// Sorted chunk files: runs of (k-mer, cell) pair records on disk that the k-way merge turns into an
// index. Layout (little-endian, packed): u64 record count N, then N records of u64 k-mer + u32 cell,
// in pair order (k-mer, then cell, both unsigned). Repeated records are kept; the index writer drops them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/host.hpp"

namespace tesko {

constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kChunkRecordBytes = 12;

// Packed so that an array of records is byte for byte the body of a chunk file (12 bytes each),
// which also keeps the sort buffer at one record per pair.
struct __attribute__((packed)) PairRecord {
    uint64_t kmer;
    uint32_t cell;
};
static_assert(sizeof(PairRecord) == kChunkRecordBytes, "chunk records are 12 packed bytes");

// Pair order: k-mer first, then cell, both unsigned.
inline bool pair_less(uint64_t ak, uint32_t ac, uint64_t bk, uint32_t bc) {
    return ak < bk || (ak == bk && ac < bc);
}
inline bool operator<(const PairRecord& a, const PairRecord& b) {
    return pair_less(a.kmer, a.cell, b.kmer, b.cell);
}

// Sorts records into pair order.
void sort_pairs(PairRecord* records, size_t n);

// Writes records, in the order given, as a chunk file. Opening failure: OSError "Cannot open " + path;
// any later write failure (full disk) raises OSError and removes the partial file. A large chunk is
// written behind (write_behind_file.hpp): its merge reads it back far slower than the device gives.
void write_chunk_records(const PairRecord* records, size_t n, const std::string& path);

// Copies n parallel (kmers[i], cells[i]) pairs into records, sorts them and writes them as a chunk,
// with the four progress lines of a chunk write. With threads > 1 the partitions are sorted on that
// many threads (the same chunk).
void write_sorted_chunk(const uint64_t* kmers, const uint32_t* cells, size_t n, const std::string& path,
                        Host& host, int threads = 1);

struct CellRun;

// The same chunk from an ingestion's own buffer: k-mers, and their cells as runs covering them in
// order (n in all, else ValueError). The k-mer array is consumed: its pages are given back to the
// system while the records are partitioned, so that the peak holds the records and little of the
// k-mers (12 bytes a pair instead of 24 with the cells spelled out). The k-mers read as zeros
// afterwards; their storage stays allocated and is freed by its owner as usual.
void write_sorted_chunk_consuming(uint64_t* kmers, const CellRun* runs, uint64_t n_runs, size_t n,
                                  const std::string& path, Host& host, int threads = 1);

// Byte size of a chunk of n records.
inline uint64_t chunk_file_bytes(uint64_t n) { return kChunkHeaderBytes + kChunkRecordBytes * n; }

}  // namespace tesko
