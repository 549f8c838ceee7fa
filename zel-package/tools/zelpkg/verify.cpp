// zelpkg verify: one line per package, as `sha256sum -c` checks files; the
// error, if any, only tells how many failed. The lines and the outcome are
// those of one thread whatever -j.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "jobs.hpp"
#include "progress.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// A number of threads: digits only, from 1 to the most that `unsigned` holds.
const CLI::Validator THREAD_COUNT(
    [](const std::string& text) -> std::string {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
            return fmt::format("{} is not a whole number from 1 to {}", text, std::numeric_limits<unsigned>::max());
        }
        return {};
    },
    "");

// A number of bytes: digits only, from 1 to the most that 64 bits hold.
const CLI::Validator BYTE_COUNT(
    [](const std::string& text) -> std::string {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
            return fmt::format("{} is not a whole number from 1 to {}", text,
                               std::numeric_limits<std::uint64_t>::max());
        }
        return {};
    },
    "");

enum class Report : std::uint8_t {
    Every,     ///< `PATH: OK` or `PATH: FAILED reason` for each package
    Failures,  ///< only the FAILED lines (--quiet)
    Nothing,   ///< the exit status alone (--status)
};

// The reason of a package whose verification ran out of memory outside the
// read (which reports its own as `Io`); short enough to be kept without an
// allocation.
constexpr std::string_view OUT_OF_MEMORY = "out of memory";

// Why the package at `path` fails verification; empty when it passes.
std::string verify_failure(const std::filesystem::path& path, const ReadOptions& read_options, bool strict) {
    auto file = read_package_or_reason(path, read_options);
    if (!file) {
        return std::move(file.error().reason);
    }
    if (strict && file->trailing_bytes != 0) {
        return fmt::format("{} after the package", file->trailing_bytes == 1
                                                       ? std::string("1 byte")
                                                       : fmt::format("{} bytes", file->trailing_bytes));
    }
    return {};
}

/// True when two of `packages` would read from one stream: standard input
/// named twice (its descriptors share one position), or one pipe, FIFO or
/// device under two names (`-` and /dev/stdin, say), whose bytes come once.
/// A regular file named twice is two independent reads.
bool shares_a_stream(const std::vector<std::filesystem::path>& packages) {
    std::set<std::pair<dev_t, ino_t>> streams;
    bool standard_input = false;
    for (const std::filesystem::path& package : packages) {
        const bool is_standard_input = package == "-";
        if (is_standard_input && std::exchange(standard_input, true)) {
            return true;
        }
        struct stat status{};
        if ((is_standard_input ? ::fstat(STDIN_FILENO, &status) : ::stat(package.c_str(), &status)) != 0 ||
            S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
            continue;
        }
        if (!streams.emplace(status.st_dev, status.st_ino).second) {
            return true;
        }
    }
    return false;
}

class Verify final : public Command {
public:
    void declare(CLI::App& command) override {
        command.add_option("PKG", packages_, "Package files (- for standard input)")->required();
        auto* quiet = command.add_flag("-q,--quiet", quiet_, "Print only the packages that failed");
        command.add_flag("--status", status_only_, "Print nothing: the exit status tells")->excludes(quiet);
        command.add_flag("--strict", strict_, "Fail a package followed by more bytes");
        threads_ = available_cores();
        command
            .add_option("-j,--jobs", threads_,
                        fmt::format("Threads to use, for packages side by side and within each; the output is the "
                                    "same for any N (default: all cores, {})",
                                    threads_))
            ->check(THREAD_COUNT)
            ->type_name("N");
        command
            .add_option("--memory-budget", memory_budget_,
                        "Bytes that the packages read side by side may hold together; a package that alone "
                        "needs more fails (default: half of physical memory)")
            ->check(BYTE_COUNT)
            ->type_name("BYTES");
    }

    Result<void> run(Output& out) override {
        const Report report = status_only_ ? Report::Nothing : quiet_ ? Report::Failures : Report::Every;
        // Threads in all: packages are verified side by side, and a package
        // with the threads that are left to it.
        const unsigned threads = std::max(1U, threads_);
        // A stream named twice is read to its end by the first read: only one
        // package at a time keeps that so.
        const auto side_by_side = static_cast<unsigned>(
            shares_a_stream(packages_) ? 1 : std::min<std::size_t>(threads, packages_.size()));
        if (side_by_side > 1) {
            hide_progress();
        }
        // The outcome needs the blobs' digests and sizes, not their bytes.
        // The reads side by side draw on one quota of the budget (which makes
        // a read wait, never fail, for room that the others hold).
        MemoryQuota quota(memory_budget_);
        const ReadOptions read_options{.memory_budget = memory_budget_,
                                       .memory_quota = &quota,
                                       .threads = std::max(1U, threads / std::max(1U, side_by_side)),
                                       .keep_blob_bytes = false};
        std::vector<std::string> reasons(packages_.size());
        std::size_t failed = 0;
        run_in_order(
            packages_.size(), side_by_side,
            [&](std::size_t i) {
                try {
                    reasons[i] = verify_failure(packages_[i], read_options, strict_);
                } catch (const std::bad_alloc&) {
                    reasons[i] = OUT_OF_MEMORY;
                }
            },
            [&](std::size_t i) {
                const std::string& reason = reasons[i];
                if (!reason.empty()) {
                    ++failed;
                }
                if (report == Report::Every && reason.empty()) {
                    out.print("{}: OK\n", shown(packages_[i]));
                } else if (report != Report::Nothing && !reason.empty()) {
                    out.print("{}: FAILED {}\n", shown(packages_[i]), reason);
                }
            });
        if (failed != 0) {
            return std::unexpected(ToolError{report == Report::Nothing ? std::string()
                                                                       : fmt::format("{} of {} packages failed",
                                                                                     failed, packages_.size()),
                                             EXIT_FAILED});
        }
        return {};
    }

private:
    std::vector<std::filesystem::path> packages_;
    bool quiet_ = false;
    bool status_only_ = false;
    /// Bytes after the package fail it (--strict).
    bool strict_ = false;
    unsigned threads_ = 1;
    std::uint64_t memory_budget_ = default_memory_budget();
};

}  // namespace

std::unique_ptr<Command> verify_command() { return std::make_unique<Verify>(); }

}  // namespace zelpkg
