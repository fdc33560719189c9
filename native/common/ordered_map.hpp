// Hash containers that iterate in insertion order: the entries live densely in a vector (in the
// order they were first inserted) and a robin-hood table maps each key to its position there. Saved files
// and query results follow that order, so it must never depend on the hash or the table size.
// Entries are never erased one by one, which keeps the vector free of holes.
#pragma once
#include <tsl/robin_map.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace tesko {

// Codes are packed bases: their low bits are often shared by many keys (for example all codes of
// one prefix length), so the identity hash of std::hash would cluster. A cheap mixer spreads them.
struct CodeHash {
    size_t operator()(uint64_t x) const noexcept {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
};

// The map's table holds only 32-bit positions into the entry vector (with a 32-bit piece of each
// key's hash, so that probes and growth rarely touch the entries): 12 bytes a bucket instead of a
// second copy of every key. Its hash and equality look keys up in the entry vector, which is
// therefore held on the heap, where moving the map leaves it in place.
template <class K, class V, class Hash = CodeHash>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() : entries_(new std::vector<value_type>), slots_(0, SlotHash{entries_.get()}, SlotEq{entries_.get()}, std::allocator<Slot>()) {}
    OrderedMap(const OrderedMap& o) : OrderedMap() {
        max_load_factor(o.slots_.max_load_factor());
        reserve(o.size());
        for (const value_type& e : o) try_emplace(e.first, e.second);
    }
    OrderedMap& operator=(const OrderedMap& o) {
        if (this != &o) *this = OrderedMap(o);
        return *this;
    }
    // A moved-from map may only be destroyed or assigned to.
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

    size_t size() const noexcept { return entries_->size(); }
    bool empty() const noexcept { return entries_->empty(); }
    // Iteration in insertion order. Keys reached through an iterator must not be changed.
    iterator begin() noexcept { return entries_->begin(); }
    iterator end() noexcept { return entries_->end(); }
    const_iterator begin() const noexcept { return entries_->begin(); }
    const_iterator end() const noexcept { return entries_->end(); }

    void max_load_factor(float f) { slots_.max_load_factor(f); }
    void reserve(size_t n) {
        slots_.reserve(n);
        entries_->reserve(n);
    }
    void clear() noexcept {
        slots_.clear();
        entries_->clear();
    }

    iterator find(const K& key) {
        const auto s = slots_.find(key);
        return s == slots_.end() ? end() : begin() + static_cast<ptrdiff_t>(s->i);
    }
    const_iterator find(const K& key) const {
        const auto s = slots_.find(key);
        return s == slots_.end() ? end() : begin() + static_cast<ptrdiff_t>(s->i);
    }

    // Inserts (key, V(args...)) unless the key is present; a new key goes to the end of the order.
    // The entry is built first and dropped again when the key was there: one probe either way.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
        std::vector<value_type>& e = *entries_;
        if (e.size() >= kMaxEntries) {
            const iterator it = find(key);
            if (it != end()) return {it, false};
            throw std::length_error("The map exceeds its maximum size");
        }
        e.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(std::forward<Args>(args)...));
        const Slot added{static_cast<uint32_t>(e.size() - 1)};
        try {
            const auto [s, inserted] = slots_.insert(added);
            if (inserted) return {e.end() - 1, true};
            e.pop_back();
            return {e.begin() + static_cast<ptrdiff_t>(s->i), false};
        } catch (...) {
            e.pop_back();
            throw;
        }
    }
    V& operator[](const K& key) { return try_emplace(key).first->second; }
    std::pair<iterator, bool> insert_or_assign(const K& key, V&& value) {
        auto r = try_emplace(key);
        r.first->second = std::move(value);
        return r;
    }

private:
    struct Slot {
        uint32_t i;  // position in the entry vector
    };
    struct SlotHash {
        using is_transparent = void;
        const std::vector<value_type>* entries;
        size_t operator()(Slot s) const noexcept { return Hash{}((*entries)[s.i].first); }
        size_t operator()(const K& key) const noexcept { return Hash{}(key); }
    };
    struct SlotEq {
        using is_transparent = void;
        const std::vector<value_type>* entries;
        bool operator()(Slot a, Slot b) const noexcept { return (*entries)[a.i].first == (*entries)[b.i].first; }
        bool operator()(Slot a, const K& key) const noexcept { return (*entries)[a.i].first == key; }
        bool operator()(const K& key, Slot a) const noexcept { return (*entries)[a.i].first == key; }
    };
    struct SlotSelect {
        using key_type = Slot;
        const Slot& operator()(const Slot& s) const noexcept { return s; }
        Slot& operator()(Slot& s) noexcept { return s; }
    };
    using Table = tsl::detail_robin_hash::robin_hash<Slot, SlotSelect, void, SlotHash, SlotEq, std::allocator<Slot>,
                                                     true, tsl::rh::power_of_two_growth_policy<2>>;
    static constexpr size_t kMaxEntries = std::numeric_limits<uint32_t>::max();

    std::unique_ptr<std::vector<value_type>> entries_;
    Table slots_;
};

template <class K, class Hash = CodeHash>
class OrderedSet {
public:
    using iterator = typename std::vector<K>::const_iterator;

    size_t size() const noexcept { return keys_.size(); }
    bool empty() const noexcept { return keys_.empty(); }
    iterator begin() const noexcept { return keys_.begin(); }
    iterator end() const noexcept { return keys_.end(); }

    void max_load_factor(float f) { slots_.max_load_factor(f); }
    void reserve(size_t n) {
        slots_.reserve(n);
        keys_.reserve(n);
    }
    void clear() noexcept {
        slots_.clear();
        keys_.clear();
    }
    bool contains(const K& key) const { return slots_.find(key) != slots_.end(); }

    // True when the key was new (it then goes to the end of the order).
    bool insert(const K& key) {
        if (!slots_.try_emplace(key, static_cast<uint32_t>(keys_.size())).second) return false;
        try {
            if (keys_.size() >= kMaxEntries) throw std::length_error("The set exceeds its maximum size");
            keys_.push_back(key);
        } catch (...) {
            slots_.erase(key);
            throw;
        }
        return true;
    }

private:
    static constexpr size_t kMaxEntries = std::numeric_limits<uint32_t>::max();
    tsl::robin_map<K, uint32_t, Hash> slots_;  // key -> its position in keys_
    std::vector<K> keys_;
};

}  // namespace tesko
