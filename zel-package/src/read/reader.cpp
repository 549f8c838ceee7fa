// Application::read: the one entry of the library. The steps run in a fixed
// order and the first failure ends the read, so the order decides which error
// a faulty package reports:
//   framing, header, compiler version, blobs, tiles, inputs, outputs, weights,
//   host exchange, entry points, configuration writes, validation, build digest.
// The message lives only inside this function; everything kept is copied. It
// is released as soon as the last field has been read, the stored build
// digest included, so that validation and the digest run beside the model
// alone. A read that gives way to reads beside it (memory_pool.hpp) converts
// the message again from the start, with the same outcome.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "model/layout_rules.hpp"
#include "model/validation.hpp"
#include "read/blobs.hpp"
#include "read/digest_follower.hpp"
#include "read/framing.hpp"
#include "read/model_feed.hpp"
#include "support/capnp_guard.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "wire/sections.hpp"
#include "zel_package/application.hpp"
#include "zel_package/fields.hpp"
#include "zel_package/log.hpp"

namespace zel_package {
namespace {

constexpr std::string_view LOG_TARGET = "zel_package";

void log_start() {
    const std::array fields{LogField{"message", std::string_view("reading application package")}};
    detail::emit(LogLevel::Info, LOG_TARGET, fields);
}

void log_end(const Application& app) {
    if (!log_enabled()) {
        return;
    }
    const std::array fields{
        LogField{"message", std::string_view("application package read")},
        LogField{"tiles", std::uint64_t{app.tiles.size()}},
        LogField{"blobs", std::uint64_t{app.blobs.size()}},
        LogField{"compiler", std::string_view(app.compiler_version)},
    };
    detail::emit(LogLevel::Info, LOG_TARGET, fields);
}

// The four header tests, in order; the first that fails ends the check, so a
// wrong schema version is reported even when the target pointer is malformed.
std::expected<void, PackageError> check_header(wire::Application::Reader root) {
    const auto incompatible = [] { return std::unexpected(invalid("incompatible package header")); };
    if (root.getSchemaVersion() != SCHEMA_VERSION) {
        return incompatible();
    }
    auto target = detail::to_text(root.getTarget());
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
    return detail::catching_capnp([&]() -> StoredDigest {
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

// What converting one section needs: the message's root, the read, and
// where the model goes.
struct Conversion {
    wire::Application::Reader root;
    const ReadOptions& options;
    Converted& out;
    detail::MemoryBudget& budget;
    detail::DigestFollower* follower;
};

// Each top-level field of the model read off the wire, named by its member:
// `read` gives the section, a `watched` list taking the watcher that
// publishes its records as they are converted. A field of the Application
// description without one here does not compile.
template <auto Member>
struct WireSection;

template <>
struct WireSection<&Application::compiler_version> {
    static auto read(Conversion& c) { return detail::to_text(c.root.getCompilerVersion()); }
};

// The blob step, on every thread of the read: the digest thread starts after
// it, and takes the blobs whole (they are hashed and placed in parallel, not
// in order).
template <>
struct WireSection<&Application::blobs> {
    static constexpr bool uses_every_thread = true;
    static std::expected<ModelVector<Blob>, PackageError> read(Conversion& c) {
        const detail::BlobSettings blob_settings{
            .threads = c.options.threads,
            .keep_bytes = c.options.keep_blob_bytes,
            .decoded_sizes = c.options.keep_blob_bytes ? nullptr : &c.out.decoded_sizes,
            .stored = c.options.stored_blobs != nullptr ? &c.out.stored_blobs : nullptr,
            .progress = c.options.progress,
        };
        ModelVector<Blob> blobs(c.budget.allocator<Blob>());
        if (auto read = detail::read_blobs(c.root.getBlobs(), blobs, c.budget, blob_settings); !read) {
            return std::unexpected(std::move(read.error()));
        }
        return blobs;
    }
};

template <>
struct WireSection<&Application::tiles> {
    static constexpr bool watched = true;
    static auto read(Conversion& c, detail::ListWatcher<TileImage>* watcher) {
        return detail::read_tiles(c.root.getTiles(), c.budget, watcher);
    }
};

template <>
struct WireSection<&Application::inputs> {
    static constexpr bool watched = true;
    static auto read(Conversion& c, detail::ListWatcher<Binding>* watcher) {
        return detail::read_bindings(c.root.getInputs(), c.budget, watcher);
    }
};

template <>
struct WireSection<&Application::outputs> {
    static constexpr bool watched = true;
    static auto read(Conversion& c, detail::ListWatcher<Binding>* watcher) {
        return detail::read_bindings(c.root.getOutputs(), c.budget, watcher);
    }
};

template <>
struct WireSection<&Application::weights> {
    static constexpr bool watched = true;
    static auto read(Conversion& c, detail::ListWatcher<Binding>* watcher) {
        return detail::read_bindings(c.root.getWeights(), c.budget, watcher);
    }
};

template <>
struct WireSection<&Application::host_exchange> {
    static auto read(Conversion& c) { return detail::read_host_exchange(c.root.getHostExchange(), c.budget); }
};

template <>
struct WireSection<&Application::entry_points> {
    static constexpr bool watched = true;
    static auto read(Conversion& c, detail::ListWatcher<EntryPoint>* watcher) {
        return detail::read_entry_points(c.root.getEntryPoints(), c.budget, watcher);
    }
};

template <>
struct WireSection<&Application::device_config_writes> {
    static constexpr bool watched = true;
    static auto read(Conversion& c, detail::ListWatcher<DeviceConfigWrite>* watcher) {
        return detail::read_device_config_writes(c.root.getDeviceConfigWrites(), c.budget, watcher);
    }
};

// Section N of the model: read off the wire into its field, then published
// to the follower's feed as section N, when there is a follower. The
// section's type is field N's, at both ends of the feed.
template <std::size_t N>
std::expected<void, PackageError> convert_section(Conversion& c) {
    static constexpr detail::SectionField<N> field = std::get<N>(Description<Application>::fields);
    using Section = WireSection<field.member>;
    detail::ModelFeed* feed = c.follower != nullptr ? &c.follower->feed() : nullptr;
    auto section = [&] {
        if constexpr (requires { Section::watched; }) {
            std::optional<detail::ModelFeed::Watcher<N>> watcher;
            if (feed != nullptr) {
                watcher.emplace(*feed);
            }
            return Section::read(c, watcher ? &*watcher : nullptr);
        } else {
            return Section::read(c);
        }
    }();
    if (!section) {
        return std::unexpected(std::move(section.error()));
    }
    auto& target = field.of(c.out.app);
    target = std::move(*section);
    if (feed != nullptr) {
        if constexpr (field.kind == FieldKind::RecordList && !requires { Section::watched; }) {
            feed->publish_list<N>(target);
        }
        feed->section_done<N>();
    }
    if constexpr (requires { Section::uses_every_thread; }) {
        if (c.follower != nullptr) {
            c.follower->start();
        }
    }
    return {};
}

// Steps 3 to 13, and the stored digest of step 15, over a framed message into
// `out`: every access to the message happens in here, under the guard of
// `read`. After the header, the sections are read in the order that the
// Application description declares them, which is the order of the steps, and
// each is published to the follower, when there is one, as soon as it is
// final.
std::expected<void, PackageError> convert(detail::FramedMessage& framed, const ReadOptions& options, Converted& out,
                                          detail::DigestFollower* follower, detail::PoolShare& share) {
    capnp::MessageReader& message = framed.reader();
    const auto root = message.getRoot<wire::Application>();
    if (auto header = check_header(root); !header) {
        return std::unexpected(std::move(header.error()));
    }
    detail::MemoryBudget budget(options.memory_budget, &share);
    budget.use_storage(ModelAllocator<std::byte>::with_new_storage(framed.size()));
    Conversion conversion{root, options, out, budget, follower};
    std::expected<void, PackageError> step;
    [&]<std::size_t... N>(std::index_sequence<N...>) {
        (void)((step = convert_section<N>(conversion)).has_value() && ...);  // the first failure ends the read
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
std::expected<void, PackageError> verify(const Converted& converted, detail::DigestFollower* follower) {
    auto valid = detail::validate_structure(converted.app, converted.decoded_sizes.empty()
                                                               ? detail::BlobSizes(converted.app.blobs)
                                                               : detail::BlobSizes(converted.decoded_sizes));
    if (!valid) {
        return valid;
    }
    const std::optional<Digest> followed = follower != nullptr ? follower->result() : std::nullopt;
    return check_build_digest(converted.stored_digest, followed ? *followed : converted.app.build_digest());
}

// Steps 3 to 15 over a framed message, which is released once it has been
// converted; nothing when the read gave way to an earlier one in its pool
// while it converted: the message is kept, and all else is dropped.
std::optional<std::expected<Application, PackageError>> read_framed(std::unique_ptr<detail::FramedMessage>& message,
                                                                    const ReadOptions& options,
                                                                    detail::PoolShare& share) {
    // The follower, declared after the model, ends before it.
    Converted converted;
    std::optional<detail::DigestFollower> follower;
    if (options.verify && options.threads > 1) {
        follower.emplace(converted.app);
    }
    auto conversion = convert(*message, options, converted, follower ? &*follower : nullptr, share);
    if (share.gave_way()) {
        return std::nullopt;
    }
    message.reset();  // the model holds copies of all that it needs
    if (!conversion) {
        return std::unexpected(std::move(conversion.error()));
    }
    if (options.verify) {
        if (auto verified = verify(converted, follower ? &*follower : nullptr); !verified) {
            return std::unexpected(std::move(verified.error()));
        }
    }
    if (options.stored_blobs != nullptr) {
        *options.stored_blobs = std::move(converted.stored_blobs);
    }
    return std::move(converted.app);
}

}  // namespace

std::uint64_t default_memory_budget() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<std::uint64_t>::max();  // unknown: only the allocator limits the read
    }
    const auto page_count = static_cast<std::uint64_t>(pages);
    const auto page_bytes = static_cast<std::uint64_t>(page_size);
    if (page_count > std::numeric_limits<std::uint64_t>::max() / page_bytes) {
        return std::numeric_limits<std::uint64_t>::max() / 2;
    }
    return page_count * page_bytes / 2;
}

std::expected<Application, PackageError> Application::read(std::unique_ptr<ByteStream> input) {
    return read(std::move(input), ReadOptions{});
}

std::expected<Application, PackageError> Application::read_file(const std::filesystem::path& path,
                                                                const ReadOptions& options) {
    auto file = FileStream::open(path);
    if (!file) {
        return std::unexpected(PackageError::Io{file.error().message(), file.error().value()});
    }
    return read(std::make_unique<FileStream>(std::move(*file)), options);
}

std::expected<Application, PackageError> Application::read(std::span<const std::byte> bytes,
                                                           const ReadOptions& options) {
    return read(std::make_unique<MemoryStream>(bytes), options);
}

std::expected<Application, PackageError> Application::read(std::unique_ptr<ByteStream> input,
                                                           const ReadOptions& options) {
    log_start();
    auto result = detail::catching_capnp([&]() -> std::expected<Application, PackageError> {
        auto message = detail::frame_message(*input);
        input.reset();  // everything the message needs has been read
        if (!message) {
            return std::unexpected(std::move(message.error()));
        }
        // Reads side by side share the memory they hold (memory_pool.hpp).
        detail::PoolShare share(options.memory_budget);
        for (;;) {
            if (auto outcome = read_framed(*message, options, share)) {
                if (*outcome) {
                    (*outcome)->index_blobs();
                    (*outcome)->read_without_blob_bytes_ = !options.keep_blob_bytes;
                }
                return std::move(*outcome);
            }
            share.start_again();
        }
    });
    input.reset();
    if (result) {
        log_end(*result);
    }
    return result;
}

}  // namespace zel_package
