// zelpkg extract: the decoded bytes of one blob, or of all, written to files
// named by digest.

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "commands.hpp"
#include "progress.hpp"
#include "zel_package/text.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// A count or index: digits only, within the range of std::size_t.
const CLI::Validator WHOLE_NUMBER(
    [](const std::string& text) -> std::string {
        // Parsing into an unsigned type makes a leading minus or plus an error, and a value too
        // large for `std::size_t` sets `error`. The test on `end` catches trailing text: "12x"
        // parses as 12 but stops at the x, so it is refused.
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            return fmt::format("{} is not a whole number from 0 to {}", text, std::numeric_limits<std::size_t>::max());
        }
        // An empty string tells CLI11 that the value is accepted; other text is the message of the
        // refusal.
        return {};
    },
    "");

class Extract final : public Command {
public:
    void declare(CLI::App& command) override {
        command.add_option("PKG", package_, "Package file (- for standard input)")->required();
        auto* blob = command.add_option("--blob", blob_, "Index of the blob to write")
                         ->check(WHOLE_NUMBER)
                         ->type_name("N");
        auto* all = command.add_flag("--all", all_blobs_, "Write every blob");
        // This refuses both options together, but not the absence of both, which `run` checks.
        blob->excludes(all);
        command.add_option("-o,--output", directory_, "Directory to write to")->required()->type_name("DIR");
    }

    Result<void> run(Output& out) override {
        if (!blob_ && !all_blobs_) {
            return std::unexpected(
                ToolError{"extract: give --blob N or --all (see zelpkg extract --help)", EXIT_USAGE});
        }
        return out_of_memory_as_failure(package_, EXIT_FAILED, [&]() -> Result<void> {
            auto file = read_package(package_);
            if (!file) {
                return std::unexpected(std::move(file.error()));
            }
            const Application& app = file->app;
            // Tested before the directory is made, so that an index out of range leaves nothing on
            // disk.
            if (blob_ && *blob_ >= app.blobs.size()) {
                return failure(fmt::format("{}: there is no blob {}: the package has {}", shown(package_), *blob_,
                                           app.blobs.size()));
            }
            if (auto made = make_directory(directory_); !made) {
                return made;
            }
            // The half-open range [first, end) serves both modes: `--blob 3` gives [3, 4), and
            // `--all` on five blobs gives [0, 5). The index is already known to be below the blob
            // count, so adding 1 cannot overflow. With no blobs, `--all` makes the directory and
            // writes nothing.
            const std::size_t first = blob_.value_or(0);
            const std::size_t end = blob_ ? *blob_ + 1 : app.blobs.size();
            std::uint64_t total = 0;
            for (std::size_t i = first; i < end; ++i) {
                total += app.blobs[i].bytes.size();
            }
            Progress progress(fmt::format("writing blobs to {}", shown(directory_)), total, total);
            std::uint64_t done = 0;
            for (std::size_t i = first; i < end; ++i) {
                const Blob& one = app.blobs[i];
                // The first failure ends the run; blobs written before it are not removed here.
                if (auto written = write_blob(one, directory_); !written) {
                    return written;
                }
                done += one.bytes.size();
                // The progress display is cleared before the line is printed, and updated only
                // once the line is flushed, so that the two do not mix.
                progress.clear();
                out.print("blob {}: {} bytes -> {}\n", i, one.bytes.size(), shown(directory_ / to_hex(one.digest)));
                out.flush();
                progress.update(done);
            }
            return {};
        });
    }

private:
    std::filesystem::path package_;
    // Empty when `--blob` was not given, which keeps that case apart from index 0.
    std::optional<std::size_t> blob_;
    bool all_blobs_ = false;
    std::filesystem::path directory_;
};

}  // namespace

std::unique_ptr<Command> extract_command() { return std::make_unique<Extract>(); }

}  // namespace zelpkg
