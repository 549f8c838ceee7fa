// The read's runtime (read_session.hpp): the steps of Application::read from
// the header on, over a framed message. The model's top-level fields are read
// in the order that the Application description declares them, which is the
// order of the steps (and of their errors), and each is published to the
// digest thread's feed, when there is one, as soon as it is final: the list
// sections record by record, as the list loop converts them.

#include "read/read_session.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "model/layout_rules.hpp"
#include "model/validation.hpp"
#include "read/blobs.hpp"
#include "read/digest_follower.hpp"
#include "read/list_conversion.hpp"
#include "read/memory_budget.hpp"
#include "read/model_feed.hpp"
#include "support/capnp_guard.hpp"
#include "support/utf8_text.hpp"
#include "wire/sections.hpp"
#include "zel_package/fields.hpp"

namespace zel_package::detail {
namespace {

// The four header tests, in order; the first that fails ends the check, so a
// wrong schema version is reported even when the target pointer is malformed.
std::expected<void, PackageError> check_header(wire::Application::Reader root) {
    const auto incompatible = [] { return std::unexpected(invalid("incompatible package header")); };
    if (root.getSchemaVersion() != SCHEMA_VERSION) {
        return incompatible();
    }
    auto target = to_text(root.getTarget());
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    if (*target != TARGET) {
        return incompatible();
    }
    if (root.getTileMemoryBase() != TILE_MEMORY_BASE || root.getTileMemorySize() != TILE_MEMORY_SIZE) {
        return incompatible();
    }
    return {};
}

// The stored build digest: none when it is not 32 bytes long, or the error
// of its malformed pointer, which is reported in its turn, after validation.
using StoredDigest = std::expected<std::optional<Digest>, PackageError>;

StoredDigest read_stored_digest(wire::Application::Reader root) {
    return catching_capnp([&]() -> StoredDigest {
        const capnp::Data::Reader stored = root.getBuildDigest();
        Digest digest{};
        if (stored.size() != digest.size()) {
            return std::nullopt;
        }
        std::copy(stored.begin(), stored.end(), digest.begin());
        return digest;
    });
}

std::expected<void, PackageError> check_build_digest(const StoredDigest& stored, const Digest& computed) {
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!stored->has_value() || **stored != computed) {
        return std::unexpected(invalid("build digest mismatch"));
    }
    return {};
}

// A converted model and, for a read that verifies, the stored build digest.
struct Converted {
    Application app;
    StoredDigest stored_digest;
    std::vector<StoredBlob> stored_blobs;  // only when the caller asked for them
    std::vector<std::uint64_t> decoded_sizes;  // only when the blobs' bytes are not kept
};

// One attempt of the read, over the message's root: its budget, on the
// storage of the model's lists, the list loop that charges it, and where the
// model goes and who follows it.
struct Attempt {
    wire::Application::Reader root;
    const ReadOptions& options;
    Converted& out;
    MemoryBudget& budget;
    ListConversion& lists;
    DigestFollower* follower;
};

// The blob step, on every thread of the read: the digest thread starts after
// it, and takes the blobs whole (they are hashed and placed in parallel, not
// in order).
std::expected<ModelVector<Blob>, PackageError> read_blob_section(Attempt& a) {
    const BlobSettings blob_settings{
        .threads = a.options.threads,
        .keep_bytes = a.options.keep_blob_bytes,
        .decoded_sizes = a.options.keep_blob_bytes ? nullptr : &a.out.decoded_sizes,
        .stored = a.options.stored_blobs != nullptr ? &a.out.stored_blobs : nullptr,
        .progress = a.options.progress,
    };
    ModelVector<Blob> blobs(a.budget.allocator<Blob>());
    if (auto read = read_blobs(a.root.getBlobs(), blobs, a.budget, blob_settings); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return blobs;
}

// Section N of the model: read off the wire into its field, then published
// to the follower's feed as section N, when there is a follower. The
// section's type is field N's, at both ends of the feed.
template <std::size_t N>
std::expected<void, PackageError> convert_section(Attempt& a) {
    static constexpr SectionField<N> field = std::get<N>(Description<Application>::fields);
    using Section = std::remove_cvref_t<decltype(field.of(a.out.app))>;
    constexpr bool is_blobs = std::is_same_v<Section, ModelVector<Blob>>;
    constexpr bool published_as_converted = field.kind == FieldKind::RecordList && !is_blobs;
    ModelFeed* feed = a.follower != nullptr ? &a.follower->feed() : nullptr;
    auto section = [&]() -> std::expected<Section, PackageError> {
        if constexpr (is_blobs) {
            return read_blob_section(a);
        } else if constexpr (published_as_converted) {
            std::optional<ModelFeed::Watcher<N>> watcher;
            if (feed != nullptr) {
                watcher.emplace(*feed);
            }
            return a.lists.convert<SectionRecord<N>>(
                wire_section<field.member>(a.root), [&](auto element) { return read_record(element, a.lists); },
                watcher ? &*watcher : nullptr);
        } else {
            return read_record(wire_section<field.member>(a.root), a.lists);
        }
    }();
    if (!section) {
        return std::unexpected(std::move(section.error()));
    }
    auto& target = field.of(a.out.app);
    target = std::move(*section);
    if (feed != nullptr) {
        if constexpr (field.kind == FieldKind::RecordList && !published_as_converted) {
            feed->publish_list<N>(target);
        }
        feed->section_done<N>();
    }
    if constexpr (is_blobs) {
        if (a.follower != nullptr) {
            a.follower->start();  // the blob step uses every thread of the read: the digest's comes after it
        }
    }
    return {};
}

// Steps 3 to 13, and the stored digest of step 15, over a framed message into
// `out`: every access to the message happens in here, under the guard of
// `read`. The first failure ends the read.
std::expected<void, PackageError> convert(FramedMessage& framed, const ReadOptions& options, Converted& out,
                                          DigestFollower* follower, QuotaShare& share) {
    capnp::MessageReader& message = framed.reader();
    const auto root = message.getRoot<wire::Application>();
    if (auto header = check_header(root); !header) {
        return std::unexpected(std::move(header.error()));
    }
    MemoryBudget budget(options.memory_budget, share.shares() ? &share : nullptr);
    budget.use_storage(ModelAllocator<std::byte>::with_new_storage(framed.size()));
    ListConversion lists(budget);
    Attempt attempt{root, options, out, budget, lists, follower};
    std::expected<void, PackageError> step;
    [&]<std::size_t... N>(std::index_sequence<N...>) {
        (void)((step = convert_section<N>(attempt)).has_value() && ...);  // the first failure ends the read
    }(std::make_index_sequence<field_count<Application>>{});
    budget.seal_storage();  // the model is converted: its later edits live on the heap
    if (!step) {
        return step;
    }
    if (options.verify) {
        out.stored_digest = read_stored_digest(root);
    }
    return {};
}

// Steps 14 and 15, on the model alone. With a follower, the build digest has
// been computed beside the conversion and is finished while validation runs;
// it is compared only once validation has passed, as with one thread.
std::expected<void, PackageError> verify(const Converted& converted, DigestFollower* follower) {
    auto valid = validate_structure(converted.app, converted.decoded_sizes.empty()
                                                               ? BlobSizes(converted.app.blobs)
                                                               : BlobSizes(converted.decoded_sizes));
    if (!valid) {
        return valid;
    }
    const std::optional<Digest> followed = follower != nullptr ? follower->result() : std::nullopt;
    return check_build_digest(converted.stored_digest, followed ? *followed : converted.app.build_digest());
}

}  // namespace

std::optional<std::expected<Application, PackageError>> ReadSession::read(std::unique_ptr<FramedMessage>& message) {
    // The follower, declared after the model, ends before it.
    Converted converted;
    std::optional<DigestFollower> follower;
    if (options_.verify && options_.threads > 1) {
        follower.emplace(converted.app);
    }
    auto conversion = convert(*message, options_, converted, follower ? &*follower : nullptr, share_);
    if (share_.gave_way()) {
        return std::nullopt;
    }
    message.reset();  // the model holds copies of all that it needs
    if (!conversion) {
        return std::unexpected(std::move(conversion.error()));
    }
    if (options_.verify) {
        if (auto verified = verify(converted, follower ? &*follower : nullptr); !verified) {
            return std::unexpected(std::move(verified.error()));
        }
    }
    if (options_.stored_blobs != nullptr) {
        *options_.stored_blobs = std::move(converted.stored_blobs);
    }
    return std::move(converted.app);
}

}  // namespace zel_package::detail
