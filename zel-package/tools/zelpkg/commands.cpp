// zelpkg json, pack, verify and extract.

#include "commands.hpp"

#include <algorithm>

#include "jobs.hpp"
#include "progress.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

std::span<const std::uint8_t> view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

Result<void> write_blob(const Blob& blob, const std::filesystem::path& directory) {
    return write_file(directory / to_hex(blob.digest), view(blob.bytes));
}

// Why the package at `path` fails verification; empty when it passes.
std::string verify_failure(const std::filesystem::path& path, const ReadOptions& read_options, bool strict) {
    auto file = read_package_or_reason(path, read_options);
    if (!file) {
        return std::move(file.error());
    }
    if (strict && file->trailing_bytes != 0) {
        return fmt::format("{} after the package", file->trailing_bytes == 1
                                                       ? std::string("1 byte")
                                                       : fmt::format("{} bytes", file->trailing_bytes));
    }
    return {};
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

Result<void> run_json(Output& out, const std::filesystem::path& package,
                      const std::optional<std::filesystem::path>& blob_directory) {
    auto file = read_package(package);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const Application& app = file->app;
    // The blob files come first, so that a failure to write them prints no model.
    if (blob_directory) {
        if (auto made = make_directory(*blob_directory); !made) {
            return made;
        }
        for (const Blob& blob : app.blobs) {
            if (auto written = write_blob(blob, *blob_directory); !written) {
                return written;
            }
        }
    }
    write_model_json(
        app,
        [&](std::string_view text) {
            out.write(text);
            return !out.failed();
        },
        &file->stored_blobs);
    return {};
}

Result<void> run_pack(Output& out, const PackRequest& request) {
    auto text = read_text_file(request.model);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    const std::filesystem::path model_directory = request.model.parent_path();  // empty: the current directory
    const BlobFiles files{model_directory, request.blob_directory.value_or(model_directory)};
    WriteOptions options = request.options;
    std::vector<std::optional<BlobCodec>> codecs;
    auto app = model_from_json(*text, files, &codecs);
    if (!app) {
        return failure(fmt::format("{}: {}", request.model.string(), app.error().message));
    }
    if (!request.codec_given) {
        options.blob_codecs = std::move(codecs);
    }
    std::uint64_t blob_bytes = 0;
    for (const Blob& blob : app->blobs) {
        blob_bytes += blob.bytes.size();
    }
    std::optional<Progress> progress;
    progress.emplace(fmt::format("packing {}", request.output.string()), blob_bytes, blob_bytes);
    options.progress = [&](std::uint64_t done, std::uint64_t) { progress->update(done); };
    auto bytes = write_package(*app, options);
    progress.reset();
    if (!bytes) {
        return failure(fmt::format("{}: {}", request.model.string(), bytes.error().diagnostic()));
    }
    return write_output(out, request.output,
                        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<void> run_verify(Output& out, const std::vector<std::filesystem::path>& packages,
                        const VerifyOptions& options) {
    const unsigned threads = std::max(1U, options.threads);
    // Standard input named twice is read to its end by the first: only one
    // package at a time keeps that so.
    const bool stdin_again = std::ranges::count(packages, std::filesystem::path("-")) > 1;
    const auto side_by_side =
        static_cast<unsigned>(stdin_again ? 1 : std::min<std::size_t>(threads, packages.size()));
    if (side_by_side > 1) {
        hide_progress();
    }
    // The outcome needs the blobs' digests and sizes, not their bytes.
    const ReadOptions read_options{.threads = std::max(1U, threads / std::max(1U, side_by_side)),
                                   .keep_blob_bytes = false};
    std::vector<std::string> reasons(packages.size());
    std::size_t failed = 0;
    run_in_order(
        packages.size(), side_by_side,
        [&](std::size_t i) { reasons[i] = verify_failure(packages[i], read_options, options.strict); },
        [&](std::size_t i) {
            const std::string& reason = reasons[i];
            if (!reason.empty()) {
                ++failed;
            }
            if (options.report == VerifyOptions::Report::Every && reason.empty()) {
                out.print("{}: OK\n", packages[i].string());
            } else if (options.report != VerifyOptions::Report::Nothing && !reason.empty()) {
                out.print("{}: FAILED {}\n", packages[i].string(), reason);
            }
        });
    if (failed != 0) {
        return std::unexpected(ToolError{options.report == VerifyOptions::Report::Nothing
                                             ? std::string()
                                             : fmt::format("{} of {} packages failed", failed, packages.size()),
                                         EXIT_FAILED});
    }
    return {};
}

Result<void> run_extract(Output& out, const std::filesystem::path& package, std::optional<std::size_t> blob,
                         const std::filesystem::path& directory) {
    auto file = read_package(package);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const Application& app = file->app;
    if (blob && *blob >= app.blobs.size()) {
        return failure(fmt::format("{}: there is no blob {}: the package has {}", package.string(), *blob,
                                   app.blobs.size()));
    }
    if (auto made = make_directory(directory); !made) {
        return made;
    }
    const std::size_t first = blob.value_or(0);
    const std::size_t end = blob ? *blob + 1 : app.blobs.size();
    std::uint64_t total = 0;
    for (std::size_t i = first; i < end; ++i) {
        total += app.blobs[i].bytes.size();
    }
    Progress progress(fmt::format("writing blobs to {}", directory.string()), total, total);
    std::uint64_t done = 0;
    for (std::size_t i = first; i < end; ++i) {
        const Blob& one = app.blobs[i];
        if (auto written = write_blob(one, directory); !written) {
            return written;
        }
        done += one.bytes.size();
        progress.clear();
        out.print("blob {}: {} bytes -> {}\n", i, one.bytes.size(), (directory / to_hex(one.digest)).string());
        out.flush();
        progress.update(done);
    }
    return {};
}

}  // namespace zelpkg
