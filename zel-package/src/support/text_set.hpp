#pragma once
// A flat set of texts that it refers to and does not copy, for the names that
// validation checks for duplicates: one allocation for the whole table and
// linear probing, where a node-based set allocates, and later frees, once per
// name and chases a pointer on every probe. Sized once for the texts
// expected; never shrinks.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace zel_package::detail {

class TextSet {
public:
    explicit TextSet(std::size_t expected) : slots_(std::bit_ceil(std::max<std::size_t>(expected * 2, 16))) {}

    /// Adds `text`, which must outlive the set; false if an equal text is present.
    bool insert(std::string_view text) {
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        const std::size_t hash = std::hash<std::string_view>{}(text);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (!slot.used) {
                slot = Slot{hash, text, true};
                ++size_;
                return true;
            }
            if (slot.hash == hash && slot.text == text) {
                return false;
            }
        }
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::string_view text;
        bool used = false;
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        size_ = 0;
        for (const Slot& slot : old) {
            if (slot.used) {
                insert(slot.text);
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace zel_package::detail
