#pragma once
// The build digest: SHA-256 over a canonical byte sequence of the model.
// Items, written back to back with no alignment:
//   u32, u64      little-endian, 4 and 8 bytes;
//   length        a list's element count or a text's byte length, as a u64;
//   text          its length, then its bytes, no terminator;
//   raw bytes     as they are: a blob's 32-byte digest, the "external-syncs" tag.
// The header's fixed values come first; then the model's records, each field in
// its declared order as the record descriptions give them, with three
// differences: a blob contributes only its digest, the private digest index is
// left out, and an entry point's external_syncs is fed behind its tag only when
// it is not 0. The sequence is staged through a small fixed buffer and never
// assembled whole; a record made only of numbers (a segment, a slice) is
// staged with one bounds test for all of its fields.
//
// Application::build_digest writes the whole sequence at once; a caller that
// has the model one section at a time writes it with the same functions, a
// section's fields or a list's length and then its records.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "support/sha256.hpp"
#include "zel_package/model.hpp"
#include "zel_package/fields.hpp"

namespace zel_package::detail {

// Collects items in a buffer and feeds the digest in large pieces rather than
// a few bytes per call.
class CanonicalHasher {
public:
    void u32(std::uint32_t value) { put(value); }
    void u64(std::uint64_t value) { put(value); }
    void raw(const void* data, std::size_t size) {
        if (size > buffer_.size() - used_) {
            flush();
            if (size > buffer_.size()) {
                hash_.update(data, size);
                fed_ += size;
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
    }
    /// Room for `size` more bytes, to be filled through store() and taken with commit().
    [[nodiscard]] std::uint8_t* reserve(std::size_t size) {
        if (size > buffer_.size() - used_) {
            flush();
        }
        return buffer_.data() + used_;
    }
    void commit(std::size_t size) { used_ += size; }
    /// The length of the sequence so far.
    [[nodiscard]] std::uint64_t length() const noexcept { return fed_ + used_; }
    [[nodiscard]] Digest finish() {
        flush();
        return hash_.finish();
    }

    // The canonical form is little-endian, so on a little-endian machine the
    // value's own bytes are it.
    template <class T>
    static void store(std::uint8_t* at, T value) {
        if constexpr (std::endian::native != std::endian::little) {
            value = std::byteswap(value);
        }
        std::memcpy(at, &value, sizeof(T));
    }

private:
    // One bounds test and one store per item.
    template <class T>
    void put(T value) {
        store(reserve(sizeof(T)), value);
        used_ += sizeof(T);
    }
    void flush() {
        hash_.update(buffer_.data(), used_);
        fed_ += used_;
        used_ = 0;
    }

    Sha256 hash_;
    std::array<std::uint8_t, 16384> buffer_{};
    std::size_t used_ = 0;
    std::uint64_t fed_ = 0;
};

/// Writes a list's element count or a text's byte length as a length item.
inline void hash_len(CanonicalHasher& hash, std::size_t length) { hash.u64(length); }

/// Writes a text item: its length, then its bytes.
inline void hash_string(CanonicalHasher& hash, std::string_view value) {
    hash_len(hash, value.size());
    hash.raw(value.data(), value.size());
}

template <DescribedRecord Record>
void hash_record(CanonicalHasher& hash, const Record& record);

// The canonical length of a record whose fields are all plain numbers, none
// of them tagged; 0 for any other record.
template <DescribedRecord Record>
consteval std::size_t numeric_record_size() {
    return std::apply(
        [](const auto&... field) -> std::size_t {
            const auto size_of = [](const auto& one) -> std::size_t {
                using FieldType = std::remove_cvref_t<decltype(one)>;
                if constexpr (FieldType::kind == FieldKind::U32) {
                    return one.digest_tag.empty() ? 4 : 0;
                } else if constexpr (FieldType::kind == FieldKind::U64 || FieldType::kind == FieldKind::Index) {
                    return 8;
                } else {
                    return 0;
                }
            };
            const bool numeric = ((size_of(field) != 0) && ...);
            return numeric ? (size_of(field) + ...) : 0;
        },
        Description<Record>::fields);
}

// Writes a numeric record's fields into `at`, which has room for them all.
template <DescribedRecord Record>
void store_numeric_record(std::uint8_t* at, const Record& record) {
    for_each_field<Record>([&](const auto& field) {
        using FieldType = std::remove_cvref_t<decltype(field)>;
        if constexpr (FieldType::kind == FieldKind::U32) {
            CanonicalHasher::store(at, field.of(record));
            at += 4;
        } else {
            CanonicalHasher::store(at, std::uint64_t{field.of(record)});
            at += 8;
        }
    });
}

// One field as its kind is written: numbers and texts as items, a list as its
// length and then its elements, a record as its own fields. A blob's bytes
// are left out (its digest stands for them); a tagged number only when it is
// not 0, behind its tag.
template <class FieldType, class Record>
void hash_field(CanonicalHasher& hash, const FieldType& field, const Record& record) {
    const auto& value = field.of(record);
    if constexpr (FieldType::kind == FieldKind::U32) {
        if (!field.digest_tag.empty()) {
            if (value == 0) {
                return;
            }
            hash.raw(field.digest_tag.data(), field.digest_tag.size());
        }
        hash.u32(value);
    } else if constexpr (FieldType::kind == FieldKind::U64 || FieldType::kind == FieldKind::Index) {
        hash.u64(value);
    } else if constexpr (FieldType::kind == FieldKind::Text) {
        hash_string(hash, value);
    } else if constexpr (FieldType::kind == FieldKind::Sha256) {
        hash.raw(value.data(), value.size());
    } else if constexpr (FieldType::kind == FieldKind::Payload) {
        (void)value;
    } else if constexpr (FieldType::kind == FieldKind::U32List) {
        hash_len(hash, value.size());
        for (std::uint32_t element : value) {
            hash.u32(element);
        }
    } else if constexpr (FieldType::kind == FieldKind::Record) {
        hash_record(hash, value);
    } else {
        static_assert(FieldType::kind == FieldKind::RecordList);
        hash_len(hash, value.size());
        for (const auto& element : value) {
            hash_record(hash, element);
        }
    }
}

template <DescribedRecord Record>
void hash_record(CanonicalHasher& hash, const Record& record) {
    if constexpr (constexpr std::size_t size = numeric_record_size<Record>(); size != 0) {
        store_numeric_record(hash.reserve(size), record);
        hash.commit(size);
    } else {
        for_each_field<Record>([&](const auto& field) { hash_field(hash, field, record); });
    }
}

// The header's fixed values, which open the sequence.
inline void hash_header(CanonicalHasher& hash) {
    hash.u32(SCHEMA_VERSION);
    hash_string(hash, TARGET);
    hash.u32(TILE_MEMORY_BASE);
    hash.u32(TILE_MEMORY_SIZE);
}

}  // namespace zel_package::detail
