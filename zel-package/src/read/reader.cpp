// Application::read: the one entry of the library. The steps run in a fixed
// order and the first failure ends the read, so the order decides which error
// a faulty package reports:
//   framing, header, compiler version, blobs, tiles, inputs, outputs, weights,
//   host exchange, entry points, configuration writes, validation, build digest.
// The message lives only inside this function; everything kept is copied. It
// is released as soon as the last field has been read, the stored build
// digest included, so that validation and the digest run beside the model
// alone.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <exception>
#include <optional>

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

// Assigns `result` to the model's `field` and publishes that section to the
// feed, when there is one; or passes its error on.
template <class T>
std::expected<void, PackageError> store(std::expected<T, PackageError> result, T& field, detail::ModelFeed* feed) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    field = std::move(*result);
    if (feed != nullptr) {
        feed->section_done();
    }
    return {};
}

// The blob step, then the blobs published whole to the follower's feed (they
// are hashed and placed in parallel, not in order) and the follower started:
// it takes no core while the blobs are decoded.
std::expected<void, PackageError> convert_blobs(wire::Application::Reader root, Converted& out,
                                                detail::MemoryBudget& budget, const ReadOptions& options,
                                                detail::DigestFollower* follower) {
    const detail::BlobSettings blob_settings{
        .threads = options.threads,
        .keep_bytes = options.keep_blob_bytes,
        .decoded_sizes = options.keep_blob_bytes ? nullptr : &out.decoded_sizes,
        .stored = options.stored_blobs != nullptr ? &out.stored_blobs : nullptr,
        .progress = options.progress,
    };
    auto blobs = detail::read_blobs(root.getBlobs(), out.app, budget, blob_settings);
    if (blobs && follower != nullptr) {
        follower->feed().begin_list(out.app.blobs.data(), out.app.blobs.size());
        follower->feed().list_ready(out.app.blobs.size());
        follower->feed().section_done();
        follower->start();
    }
    return blobs;
}

// Steps 3 to 13, and the stored digest of step 15, over a framed message into
// `out`: every access to the message happens in here, under the guard of
// `read`. Each section of the model is published to the follower, when there
// is one, as soon as it is final, in the model's order.
std::expected<void, PackageError> convert(capnp::MessageReader& message, const ReadOptions& options, Converted& out,
                                          detail::DigestFollower* follower) {
    const auto root = message.getRoot<wire::Application>();
    if (auto header = check_header(root); !header) {
        return std::unexpected(std::move(header.error()));
    }
    detail::ModelFeed* feed = follower != nullptr ? &follower->feed() : nullptr;
    Application& app = out.app;
    detail::MemoryBudget budget(options.memory_budget);
    auto step = store(detail::to_text(root.getCompilerVersion()), app.compiler_version, feed);
    if (step) step = convert_blobs(root, out, budget, options, follower);
    // The watchers of the list sections: each tells the feed of its current section.
    detail::ListFeed<TileImage> tiles_feed(feed);
    detail::ListFeed<Binding> bindings_feed(feed);
    detail::ListFeed<EntryPoint> entry_points_feed(feed);
    detail::ListFeed<DeviceConfigWrite> writes_feed(feed);
    if (step) step = store(detail::read_tiles(root.getTiles(), budget, tiles_feed.watcher()), app.tiles, feed);
    if (step) step = store(detail::read_bindings(root.getInputs(), budget, bindings_feed.watcher()), app.inputs, feed);
    if (step) {
        step = store(detail::read_bindings(root.getOutputs(), budget, bindings_feed.watcher()), app.outputs, feed);
    }
    if (step) {
        step = store(detail::read_bindings(root.getWeights(), budget, bindings_feed.watcher()), app.weights, feed);
    }
    if (step) step = store(detail::read_host_exchange(root.getHostExchange(), budget), app.host_exchange, feed);
    if (step) {
        step = store(detail::read_entry_points(root.getEntryPoints(), budget, entry_points_feed.watcher()),
                     app.entry_points, feed);
    }
    if (step) {
        step = store(detail::read_device_config_writes(root.getDeviceConfigWrites(), budget, writes_feed.watcher()),
                     app.device_config_writes, feed);
    }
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
        return std::unexpected(PackageError::Io{file.error().message()});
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
        // The follower, declared after the model, ends before it.
        Converted converted;
        std::optional<detail::DigestFollower> follower;
        if (options.verify && options.threads > 1) {
            follower.emplace(converted.app);
        }
        auto conversion = convert((*message)->reader(), options, converted, follower ? &*follower : nullptr);
        message->reset();  // the model holds copies of all that it needs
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
        converted.app.index_blobs();
        return std::move(converted.app);
    });
    input.reset();
    if (result) {
        log_end(*result);
    }
    return result;
}

}  // namespace zel_package
