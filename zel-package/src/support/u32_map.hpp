#pragma once
// A flat hash map with 32-bit keys, for the working sets of validation: one
// allocation for the whole table and linear probing, where a node-based map
// would allocate once per key. Sized once for the keys expected; never shrinks.
//
// Kept by hand for speed, measured on the benchmark's records package (100,000
// tile ids inserted, 600,000 slice tiles looked up; best of 15): this map
// 2.4-2.6 ms, absl::flat_hash_set 3.2-3.3 ms, kj::HashSet 3.5 ms,
// std::unordered_set 9.7-14 ms. Fibonacci hashing of dense ids with linear
// probing beats a general-purpose hash for these keys.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel_package::detail {

template <class Value>
class U32Map {
public:
    explicit U32Map(std::size_t expected) {
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(expected * 2, 16));
        slots_.resize(capacity);
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
    }

    /// Adds `key` with `value`; false, leaving the map as it was, if the key is present.
    bool insert(std::uint32_t key, Value value) {
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        for (std::size_t at = home(key);; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (!slot.used) {
                slot = Slot{key, true, value};
                ++size_;
                return true;
            }
            if (slot.key == key) {
                return false;
            }
        }
    }

    /// The value of `key`, or null.
    [[nodiscard]] const Value* find(std::uint32_t key) const {
        for (std::size_t at = home(key);; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (!slot.used) {
                return nullptr;
            }
            if (slot.key == key) {
                return &slot.value;
            }
        }
    }

    [[nodiscard]] bool contains(std::uint32_t key) const { return find(key) != nullptr; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    struct Slot {
        std::uint32_t key = 0;
        bool used = false;
        Value value{};
    };

    // Fibonacci hashing spreads consecutive ids, the common case, over the table.
    [[nodiscard]] std::size_t home(std::uint32_t key) const {
        return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        *this = U32Map(old.size());
        for (const Slot& slot : old) {
            if (slot.used) {
                insert(slot.key, slot.value);
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 0;
    std::size_t size_ = 0;
};

/// A set of 32-bit keys. Given the largest key that will be inserted, a set
/// whose keys are dense (ids counted up from 0, the common case) is a bitmap
/// of at most 64 bits per expected key: a hash table spreads neighbouring ids
/// over memory, and a large one misses the cache on every test.
class U32Set {
public:
    explicit U32Set(std::size_t expected) : map_(expected) {}
    U32Set(std::size_t expected, std::uint32_t largest)
        : map_(is_dense(expected, largest) ? 0 : expected) {
        if (is_dense(expected, largest)) {
            bits_.resize(std::size_t{largest} / 64 + 1);
        }
    }

    /// Adds `key`; false if it is present.
    bool insert(std::uint32_t key) {
        if (bits_.empty()) {
            return map_.insert(key, true);
        }
        std::uint64_t& word = bits_[key / 64];
        const std::uint64_t bit = std::uint64_t{1} << (key % 64);
        const bool added = (word & bit) == 0;
        word |= bit;
        return added;
    }
    [[nodiscard]] bool contains(std::uint32_t key) const {
        if (bits_.empty()) {
            return map_.contains(key);
        }
        return key / 64 < bits_.size() && (bits_[key / 64] & (std::uint64_t{1} << (key % 64))) != 0;
    }

private:
    static bool is_dense(std::size_t expected, std::uint32_t largest) {
        return std::size_t{largest} / 64 <= std::max<std::size_t>(expected, 64);
    }

    U32Map<bool> map_;
    std::vector<std::uint64_t> bits_;
};

}  // namespace zel_package::detail
