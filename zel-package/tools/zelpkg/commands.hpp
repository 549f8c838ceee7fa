#pragma once
// The commands of zelpkg. Each writes its report to `out` and returns the
// one error that ends it, if any.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tool.hpp"
#include "zel_package/writer.hpp"

namespace zelpkg {

/// A readable report of the package at `package`; without `verify`, read
/// without the structural rules and build digest check, with a line naming the
/// first rule that the package breaks.
[[nodiscard]] Result<void> run_info(Output& out, const std::filesystem::path& package, bool verify = true);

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
    /// False: each blob keeps the codec the model names ("codec"), and
    /// `options.codec` applies only to blobs that name none.
    bool codec_given = false;
};

/// Writes the package of the JSON model, the inverse of `json --blobs` (byte
/// for byte, when the codecs are kept and the level is the same); an output
/// of `-` is standard output.
[[nodiscard]] Result<void> run_pack(Output& out, const PackRequest& request);

struct VerifyOptions {
    enum class Report : std::uint8_t {
        Every,     ///< `PATH: OK` or `PATH: FAILED reason` for each package
        Failures,  ///< only the FAILED lines (--quiet)
        Nothing,   ///< the exit status alone (--status)
    };
    Report report = Report::Every;
    /// Bytes after the package fail it (--strict).
    bool strict = false;
    /// Threads in all (-j): packages are verified side by side, and a package
    /// with the threads that are left to it.
    unsigned threads = 1;
};

/// One line per package, as `sha256sum -c` checks files; the error, if any,
/// only tells how many failed. The lines and the outcome are those of one
/// thread whatever `options.threads`.
[[nodiscard]] Result<void> run_verify(Output& out, const std::vector<std::filesystem::path>& packages,
                                      const VerifyOptions& options);

/// Writes the decoded bytes of one blob, or of all, to `directory`.
[[nodiscard]] Result<void> run_extract(Output& out, const std::filesystem::path& package,
                                       std::optional<std::size_t> blob, const std::filesystem::path& directory);

}  // namespace zelpkg
