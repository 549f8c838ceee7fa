// zelpkg json, pack, verify and extract.

#include "commands.hpp"

#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

std::span<const std::uint8_t> view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

Result<void> write_blob(const Blob& blob, const std::filesystem::path& directory) {
    return write_file(directory / to_hex(blob.digest), view(blob.bytes));
}

}  // namespace

Result<void> run_json(Output& out, const std::filesystem::path& package,
                      const std::optional<std::filesystem::path>& blob_directory) {
    auto app = read_package(package);
    if (!app) {
        return std::unexpected(std::move(app.error()));
    }
    // The blob files come first, so that a failure to write them prints no model.
    if (blob_directory) {
        if (auto made = make_directory(*blob_directory); !made) {
            return made;
        }
        for (const Blob& blob : app->blobs) {
            if (auto written = write_blob(blob, *blob_directory); !written) {
                return written;
            }
        }
    }
    write_model_json(*app, [&](std::string_view text) {
        out.write(text);
        return !out.failed();
    });
    return {};
}

Result<void> run_pack(const PackRequest& request) {
    auto app = read_model_json(request.model, request.blob_directory);
    if (!app) {
        return failure(app.error().message);
    }
    if (auto written = write_package_file(*app, request.output, request.options); !written) {
        return failure(fmt::format("cannot pack {} into {}: {}", request.model.string(), request.output.string(),
                                   written.error().diagnostic()));
    }
    return {};
}

Result<void> run_verify(Output& out, const std::vector<std::filesystem::path>& packages) {
    std::size_t failed = 0;
    for (const std::filesystem::path& package : packages) {
        if (auto app = read_package(package)) {
            out.print("{}: ok\n", package.string());
        } else {
            out.print("{}\n", app.error().message);
            ++failed;
        }
    }
    if (failed != 0) {
        return failure(fmt::format("{} of {} packages failed", failed, packages.size()));
    }
    return {};
}

Result<void> run_extract(Output& out, const std::filesystem::path& package, std::optional<std::size_t> blob,
                         const std::filesystem::path& directory) {
    auto app = read_package(package);
    if (!app) {
        return std::unexpected(std::move(app.error()));
    }
    if (blob && *blob >= app->blobs.size()) {
        return failure(fmt::format("{}: there is no blob {}: the package has {}", package.string(), *blob,
                                   app->blobs.size()));
    }
    if (auto made = make_directory(directory); !made) {
        return made;
    }
    const std::size_t first = blob.value_or(0);
    const std::size_t end = blob ? *blob + 1 : app->blobs.size();
    for (std::size_t i = first; i < end; ++i) {
        const Blob& one = app->blobs[i];
        if (auto written = write_blob(one, directory); !written) {
            return written;
        }
        out.print("blob {}: {} bytes -> {}\n", i, one.bytes.size(), (directory / to_hex(one.digest)).string());
    }
    return {};
}

}  // namespace zelpkg
