#pragma once
// The commands of zelpkg. Each writes its report to `out` and returns the
// one error that ends it, if any.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "tool.hpp"
#include "zel_package/writer.hpp"

namespace zelpkg {

/// A readable report of the package at `package`.
[[nodiscard]] Result<void> run_info(Output& out, const std::filesystem::path& package);

/// The model of `package` as JSON; with `blob_directory`, each blob's bytes in
/// a file named by its digest there.
[[nodiscard]] Result<void> run_json(Output& out, const std::filesystem::path& package,
                                    const std::optional<std::filesystem::path>& blob_directory);

struct PackRequest {
    std::filesystem::path model;
    std::filesystem::path output;
    /// Where blob files named by digest are found; default: the model's directory.
    std::optional<std::filesystem::path> blob_directory;
    zel_package::WriteOptions options;
};

/// Writes the package of the JSON model, the inverse of `json --blobs`.
[[nodiscard]] Result<void> run_pack(const PackRequest& request);

/// One line per package; the error, if any, only tells that one failed.
[[nodiscard]] Result<void> run_verify(Output& out, const std::vector<std::filesystem::path>& packages);

/// Writes the decoded bytes of one blob, or of all, to `directory`.
[[nodiscard]] Result<void> run_extract(Output& out, const std::filesystem::path& package,
                                       std::optional<std::size_t> blob, const std::filesystem::path& directory);

}  // namespace zelpkg
