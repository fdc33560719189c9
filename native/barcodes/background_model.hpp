// Background k-mer model: for each k-mer code, in how many reference groups (records, or runs of
// consecutive records of one gene) it occurs. Quantification in other native modules holds a
// BackgroundModel& and asks is_mer_above_cutoff() per k-mer, so that call is header-defined.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "barcodes/code_map.hpp"

namespace tesko::barcodes {

class BackgroundModel {
public:
    using Map = CodeMap<uint16_t>;
    static constexpr uint16_t kMaxCount = 0xFFFF;

    BackgroundModel(int32_t kmer_size, bool verbose)
        : model_(make_code_container<Map>()), kmer_size_(kmer_size), verbose_(verbose) {}

    // True when `code` is in the model with a count strictly above `cutoff`.
    bool is_mer_above_cutoff(uint64_t code, uint16_t cutoff) const noexcept {
        auto it = model_.find(code);
        return it != model_.end() && it->second > cutoff;
    }

    int32_t kmer_size() const noexcept { return kmer_size_; }
    bool verbose() const noexcept { return verbose_; }
    size_t size() const noexcept { return model_.size(); }
    uint64_t num_occurrences() const noexcept { return num_occurrences_; }
    const Map& model() const noexcept { return model_; }

    void clear() noexcept;
    // model[code] = count (a repeated code overwrites); counts one occurrence.
    void set_count(uint64_t code, uint16_t count);
    void add_occurrences(uint64_t n) noexcept { num_occurrences_ += n; }
    // +1 for every code of one finished group, saturating at 65535 rather than wrapping.
    void add_group(const CodeSet& group);

    // Model file: u64 N, then N x (u64 code, u16 count) in model order. OSError on any failure.
    void save(const std::string& path) const;
    // Replaces the model; the file is validated (exactly 8 + 10 N bytes) before anything changes.
    void load(const std::string& path);

private:
    Map model_;
    uint64_t num_occurrences_ = 0;
    int32_t kmer_size_;
    bool verbose_;
};

// Groups reference records and adds each group's distinct k-mers to a model. A group is one
// record, or (consecutive_genes) a run of consecutive records with the same gene name.
class ReferenceCounter {
public:
    ReferenceCounter(BackgroundModel& model, bool consecutive_genes)
        : model_(model), consecutive_(consecutive_genes), pending_(make_code_container<CodeSet>()) {}

    // Gene of a record name: the text before its first ':' (all of it when there is none).
    static std::string_view gene_of(std::string_view name) noexcept { return name.substr(0, name.find(':')); }

    // Starts a record; flushes the open group when this record does not continue it.
    void begin_record(std::string_view gene);
    void add_kmer(uint64_t code) {
        pending_.insert(code);
        model_.add_occurrences(1);
    }
    // Flushes the last group.
    void finish();

private:
    void flush();
    BackgroundModel& model_;
    bool consecutive_;
    std::optional<std::string> current_gene_;
    CodeSet pending_;
};

}  // namespace tesko::barcodes
