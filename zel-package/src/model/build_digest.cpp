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
// assembled whole.

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "support/sha256.hpp"
#include "zel_package/application.hpp"
#include "zel_package/fields.hpp"

namespace zel_package {
namespace {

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
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
    }
    [[nodiscard]] Digest finish() {
        flush();
        return hash_.finish();
    }

private:
    // One bounds test and one store per item: the canonical form is
    // little-endian, so on a little-endian machine the value's own bytes are it.
    template <class T>
    void put(T value) {
        if constexpr (std::endian::native != std::endian::little) {
            value = std::byteswap(value);
        }
        if (sizeof(T) > buffer_.size() - used_) {
            flush();
        }
        std::memcpy(buffer_.data() + used_, &value, sizeof(T));
        used_ += sizeof(T);
    }
    void flush() {
        hash_.update(buffer_.data(), used_);
        used_ = 0;
    }

    detail::Sha256 hash_;
    std::array<std::uint8_t, 4096> buffer_{};
    std::size_t used_ = 0;
};

/// Writes a list's element count or a text's byte length as a length item.
void hash_len(CanonicalHasher& hash, std::size_t length) { hash.u64(length); }

/// Writes a text item: its length, then its bytes.
void hash_string(CanonicalHasher& hash, std::string_view value) {
    hash_len(hash, value.size());
    hash.raw(value.data(), value.size());
}

template <DescribedRecord Record>
void hash_record(CanonicalHasher& hash, const Record& record);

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
    for_each_field<Record>([&](const auto& field) { hash_field(hash, field, record); });
}

}  // namespace

Digest Application::build_digest() const {
    CanonicalHasher hash;
    hash.u32(SCHEMA_VERSION);
    hash_string(hash, TARGET);
    hash.u32(TILE_MEMORY_BASE);
    hash.u32(TILE_MEMORY_SIZE);
    hash_record(hash, *this);
    return hash.finish();
}

}  // namespace zel_package
