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

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "model/build_digest.hpp"
#include "model/model_feed.hpp"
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
    /// Room for `size` more bytes, to be filled through store() and taken with commit().
    [[nodiscard]] std::uint8_t* reserve(std::size_t size) {
        if (size > buffer_.size() - used_) {
            flush();
        }
        return buffer_.data() + used_;
    }
    void commit(std::size_t size) { used_ += size; }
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
        used_ = 0;
    }

    detail::Sha256 hash_;
    std::array<std::uint8_t, 16384> buffer_{};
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
void hash_header(CanonicalHasher& hash) {
    hash.u32(SCHEMA_VERSION);
    hash_string(hash, TARGET);
    hash.u32(TILE_MEMORY_BASE);
    hash.u32(TILE_MEMORY_SIZE);
}

// Hashes list section `section` of `feed` as its records become final: its
// length, then its records, a batch at a time so that an abandoned feed is
// noticed soon. False when the feed is abandoned.
template <class Record>
bool follow_list(CanonicalHasher& hash, detail::ModelFeed& feed, std::size_t section) {
    auto published = feed.wait_for(section, 0);
    if (published.abandoned) {
        return false;
    }
    hash_len(hash, published.size);
    const auto* records = static_cast<const Record*>(published.records);
    std::size_t done = 0;
    while (done < published.size) {
        const std::size_t batch_end = std::min(published.ready, done + detail::ModelFeed::BATCH);
        for (; done < batch_end; ++done) {
            hash_record(hash, records[done]);
        }
        if (done < published.size) {
            published = feed.wait_for(section, done);  // at once while records wait to be hashed
            if (published.abandoned) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

Digest Application::build_digest() const noexcept {
    CanonicalHasher hash;
    hash_header(hash);
    hash_record(hash, *this);
    return hash.finish();
}

std::optional<Digest> detail::follow_build_digest(const Application& app, ModelFeed& feed) {
    CanonicalHasher hash;
    hash_header(hash);
    std::size_t section = 0;
    bool abandoned = false;
    for_each_field<Application>([&](const auto& field) {
        using FieldType = std::remove_cvref_t<decltype(field)>;
        if (abandoned) {
            return;
        }
        if constexpr (FieldType::kind == FieldKind::RecordList) {
            using Record = typename std::remove_cvref_t<decltype(field.of(app))>::value_type;
            abandoned = !follow_list<Record>(hash, feed, section);
        } else {
            abandoned = feed.wait_for(section, 0).abandoned;
            if (!abandoned) {
                hash_field(hash, field, app);
            }
        }
        ++section;
    });
    if (abandoned) {
        return std::nullopt;
    }
    return hash.finish();
}

}  // namespace zel_package
