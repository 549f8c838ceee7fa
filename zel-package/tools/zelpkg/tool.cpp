/*
 * Carries the tool's input and output: standard output with its errors remembered, and packages or
 * plain files read from a path or from standard input. Output keeps the first write error and
 * drops later text, so commands may go on writing and learn of the failure from finish(). Packages
 * are read through an Input, which counts the bytes, keeps the first four and feeds an observer
 * and a progress line. The reader only borrows that Input, because the bytes after the package and
 * the reason for a failure are asked of it afterwards. File helpers put the path, in its escaped
 * form, before the system's error text.
 */
#include "tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "progress.hpp"
#include "zel_package/text.hpp"
#include "zel_package/writer.hpp"

namespace zelpkg {

void Output::write(std::string_view text) {
    if (failed() || text.empty()) {
        return;
    }
    if (!pending_.empty()) {
        // The pending text is moved out before the nested call, which therefore finds nothing
        // pending and does not recurse again. It is written only now that more text really
        // follows.
        const std::string pending = std::exchange(pending_, {});
        write(pending);
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        // EIO stands in when errno holds nothing, because an error_ of 0 would read as success.
        error_ = errno != 0 ? errno : EIO;
    }
}

void Output::flush() {
    if (!failed() && std::fflush(stdout) != 0) {
        error_ = errno != 0 ? errno : EIO;
    }
}

Result<void> Output::finish() {
    if (!failed() && std::fflush(stdout) != 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    if (!failed() && std::ferror(stdout) != 0) {
        error_ = EIO;  // a write made outside this object, by the help printer
    }
    // A reader that closed the pipe early, as head does, gets its own exit code and an empty
    // message, which report_now does not print.
    if (error_ == EPIPE) {
        return std::unexpected(ToolError{"", EXIT_CLOSED_PIPE});
    }
    if (failed()) {
        return failure(fmt::format("cannot write to standard output: {}", os_error(error_)));
    }
    return {};
}

std::string os_error(int error) { return std::strerror(error); }

std::string shown(const std::filesystem::path& path) { return zel_package::escaped(path.string()); }

namespace {

constexpr std::size_t HEAD_BYTES = 4;
// The framing refuses a message of 512 or more segments, and no package comes
// near that: a first word announcing one is text, JSON or another format.
constexpr std::uint32_t ABSURD_SEGMENT_COUNT_MINUS_ONE = 511;

/// The input named on the command line: a file, or standard input for `-`.
class Input final : public zel_package::ByteStream {
public:
    /// The input, or the system's text for why it cannot be opened.
    static std::expected<std::unique_ptr<Input>, std::string> open(const std::filesystem::path& path) {
        // dup gives standard input a descriptor of its own, so closing this one leaves the
        // original open.
        const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(os_error(errno));
        }
        struct stat status{};
        // Opening a directory for reading succeeds on POSIX systems, so it is turned away here,
        // before a read fails less clearly. `status` starts zeroed, so after a failed fstat the
        // directory test is false and errno is reported; the error is saved before close can
        // change it.
        if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
            const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
            ::close(fd);
            return std::unexpected(os_error(error));
        }
        auto input = std::unique_ptr<Input>(new Input(fd));
        // Only a regular file has a size worth relying on. For a pipe or a terminal file_size_
        // stays empty, which turns off the progress line and makes rest() read to the end.
        if (S_ISREG(status.st_mode)) {
            input->file_size_ = static_cast<std::uint64_t>(status.st_size);
        }
        return input;
    }

    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
        auto got = file_.read_some(buffer);
        if (got && observe_) {
            observe_(buffer.first(*got));
        }
        if (got) {
            // Collects the first four bytes even when they arrive in several reads: after a read
            // of 3 bytes, the next one supplies only head_[3]. consumed_ must be raised after this
            // loop, since it is the offset of the buffer in the stream.
            for (std::size_t i = 0; i < *got && consumed_ + i < HEAD_BYTES; ++i) {
                head_[consumed_ + i] = buffer[i];
            }
            consumed_ += *got;
            if (progress_) {
                progress_->update(consumed_);
            }
        }
        return got;
    }

    /// Shows the reading of a large file as a progress line.
    void show_progress(const std::filesystem::path& path) {
        if (file_size_) {
            progress_.emplace(fmt::format("reading {}", shown(path)), *file_size_, *file_size_);
        }
    }

    /// Passes every byte read from now on to `observe`.
    void observe(std::function<void(std::span<const std::byte>)> observe) { observe_ = std::move(observe); }
    /// Ends the reading's progress line, for the next one.
    void end_progress() { progress_.reset(); }

    [[nodiscard]] std::uint64_t consumed() const noexcept { return consumed_; }

    /// True when the first word cannot start a package.
    [[nodiscard]] bool plainly_not_a_package() const {
        // Fewer than four bytes say nothing about the format, so a short or empty input keeps the
        // reader's own diagnostic.
        if (consumed_ < HEAD_BYTES) {
            return false;
        }
        std::uint32_t count_minus_one = 0;
        // Joins the bytes as a little-endian number, starting with the last. A text starting with
        // {"ab has the bytes 7b 22 61 62 and gives 0x6261227b, far above 511.
        for (std::size_t i = HEAD_BYTES; i-- > 0;) {
            count_minus_one = (count_minus_one << 8) | std::to_integer<std::uint32_t>(head_[i]);
        }
        return count_minus_one >= ABSURD_SEGMENT_COUNT_MINUS_ONE;
    }

    /// The bytes after what has been read so far, counted to the end; read
    /// unless the file's size tells and no one observes them.
    [[nodiscard]] std::expected<std::uint64_t, std::error_code> rest() {
        // The shortcut is for a known size with nobody observing; an observer has to see the
        // trailing bytes too. A file that has grown past its size at opening gives 0 rather than
        // an unsigned wrap.
        if (file_size_ && !observe_) {
            return *file_size_ > consumed_ ? *file_size_ - consumed_ : 0;
        }
        std::uint64_t rest = 0;
        std::array<std::byte, 65536> buffer;
        for (;;) {
            // Reads from file_ directly and not through read_some, so consumed_ and the progress
            // line stay as they were; the caller adds the result to consumed_ for the full size.
            auto got = file_.read_some(buffer);
            if (!got) {
                return std::unexpected(got.error());
            }
            if (*got == 0) {
                return rest;
            }
            if (observe_) {
                observe_(std::span(buffer).first(*got));
            }
            rest += *got;
        }
    }

private:
    explicit Input(int fd) : file_(fd) {}

    zel_package::FileStream file_;
    std::array<std::byte, HEAD_BYTES> head_{};
    std::uint64_t consumed_ = 0;
    std::optional<std::uint64_t> file_size_;
    std::optional<Progress> progress_;
    std::function<void(std::span<const std::byte>)> observe_;
};

/// Lends an Input to the reader, which releases its stream once framed.
class Borrowed final : public zel_package::ByteStream {
public:
    explicit Borrowed(zel_package::ByteStream& stream) : stream_(stream) {}
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
        return stream_.read_some(buffer);
    }

private:
    // Not owned: destroying a Borrowed leaves the Input open, and the Input has to outlive it.
    zel_package::ByteStream& stream_;
};

}  // namespace

// Opens the input, reads the package through it, then accounts for what follows the package. A
// failure to open is marked by the second member of ReadFailure being true, and the later failures
// do not set it. The observer is attached before the first read, so on success it has been given
// the whole input.
std::expected<PackageFile, ReadFailure> read_package_or_reason(const std::filesystem::path& path,
                                                                const zel_package::ReadOptions& options,
                                                                const InputOptions& input_options) {
    auto input = Input::open(path);
    if (!input) {
        return std::unexpected(ReadFailure{std::move(input.error()), true});
    }
    (*input)->observe(input_options.observe);
    if (input_options.progress) {
        (*input)->show_progress(path);
    }
    PackageFile file;
    // A copy, so that the caller's options stay as they are. It points at file.stored_blobs in
    // this frame, which is valid for as long as the read below runs.
    zel_package::ReadOptions recording = options;
    recording.stored_blobs = &file.stored_blobs;
    // Decoding follows the reading on the same line; a read without a
    // terminal to show it on does without the callback.
    std::optional<Progress> decoding;
    if (input_options.progress && ::isatty(STDERR_FILENO) == 1) {
        // The decoding line is created at the first call and not earlier, because until then the
        // reading line is still in use and has to be ended first.
        recording.progress = [&](std::uint64_t done, std::uint64_t total) {
            if (!decoding) {
                (*input)->end_progress();
                decoding.emplace(fmt::format("decoding {}", shown(path)), total, total);
            }
            decoding->update(done);
        };
    }
    auto app = zel_package::Application::read(std::make_unique<Borrowed>(**input), recording);
    // Ends the progress line before an error message can be printed after it.
    decoding.reset();
    if (!app) {
        return std::unexpected(ReadFailure{fmt::format("{}{}", (*input)->plainly_not_a_package()
                                                                   ? "not a package file: "
                                                                   : "",
                                                       app.error().diagnostic())});
    }
    // Must follow the read, since it counts from where the reader stopped.
    auto trailing = (*input)->rest();
    if (!trailing) {
        return std::unexpected(ReadFailure{trailing.error().message()});
    }
    file.app = std::move(*app);
    file.trailing_bytes = *trailing;
    // If the reader took 960 bytes of a file of 1000, rest() gives 40 and the size is 960 + 40.
    file.size = (*input)->consumed() + *trailing;
    return file;
}

Result<PackageFile> read_package(const std::filesystem::path& path, const zel_package::ReadOptions& options) {
    auto file = read_package_or_reason(path, options);
    if (!file) {
        return failure(fmt::format("{}: {}", shown(path), file.error().reason));
    }
    return std::move(*file);
}

void report_now(Output& out, const ToolError& error) {
    // Standard output is flushed first, so that on a terminal the message appears after the output
    // that came before it.
    out.flush();
    if (!error.message.empty()) {
        std::fprintf(stderr, "zelpkg: %s\n", error.message.c_str());
    }
}

// Runs the command on one package after another. A failing package is reported at once and the
// rest still run, while a failed output ends the loop, as nothing more could be shown. The error
// returned has an empty message because the messages are already out; only the exit code is left
// to pass on.
Result<void> for_each_package(Output& out, const std::vector<std::filesystem::path>& packages,
                              std::string_view separator,
                              const std::function<Result<void>(const std::filesystem::path&)>& command) {
    bool failed = false;
    for (const std::filesystem::path& package : packages) {
        if (out.failed()) {
            break;
        }
        if (auto done = out_of_memory_as_failure(package, EXIT_FAILED, [&] { return command(package); }); !done) {
            report_now(out, done.error());
            failed = true;
        } else {
            // Held back until something else is written, so no separator trails after the last
            // package.
            out.write_before_next(separator);
        }
    }
    if (failed) {
        return std::unexpected(ToolError{"", EXIT_FAILED});
    }
    return {};
}

Result<zel_package::Bytes> read_file(const std::filesystem::path& path) {
    auto file = Input::open(path);
    if (!file) {
        return failure(fmt::format("{}: {}", shown(path), file.error()));
    }
    zel_package::Bytes bytes;
    std::size_t filled = 0;
    for (;;) {
        // Keeps at least 64 KiB free for the next read and more than doubles the buffer each time:
        // 0, 65536, 196608. The size need not be known, so this works for pipes as well.
        if (bytes.size() - filled < 65536) {
            bytes.resize(bytes.size() * 2 + 65536);
        }
        auto got = (*file)->read_some(std::as_writable_bytes(std::span(bytes).subspan(filled)));
        if (!got) {
            return failure(fmt::format("{}: {}", shown(path), got.error().message()));
        }
        // A read of zero bytes is the end of the input; the unused tail of the buffer is cut off
        // after the loop.
        if (*got == 0) {
            break;
        }
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
}

Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (auto written = zel_package::write_output_file(path, std::as_bytes(bytes)); !written) {
        return failure(fmt::format("{}: {}", shown(path), written.error().message()));
    }
    return {};
}

Result<void> write_output(Output& out, const std::filesystem::path& path, std::string_view text) {
    if (path == "-") {
        // Success here does not mean the text was written: an error stays in the Output until
        // finish() reports it.
        out.write(text);
        return {};
    }
    return write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<void> write_blob(const zel_package::Blob& blob, const std::filesystem::path& directory) {
    // Named by the digest in hexadecimal, so blobs with the same digest share one file name.
    return write_file(directory / zel_package::to_hex(blob.digest), {blob.bytes.data(), blob.bytes.size()});
}

Result<void> make_directory(const std::filesystem::path& directory) {
    std::error_code error;
    // Makes missing parents too, and a directory that already exists is not an error. The overload
    // with an error code reports failures without throwing them.
    std::filesystem::create_directories(directory, error);
    if (error) {
        return failure(fmt::format("{}: {}", shown(directory), error.message()));
    }
    return {};
}

}  // namespace zelpkg
