// segment_map: prints what a package would place in tile memory. For the first
// two tile images, the tile id and each segment's address range, file size and
// memory size; then one summary line about the host exchange.
//
// Nothing is printed before the package has been read and verified, and any
// failure, a failed write to standard output included, ends the run with one
// diagnostic on standard error and exit status 101.

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "zel_package/application.hpp"
#include "zel_package/text.hpp"

namespace {

constexpr int EXIT_FAILED = 101;
constexpr std::size_t TILES_SHOWN = 2;

int fail(std::string_view diagnostic) {
    fmt::print(stderr, "segment_map: {}\n", diagnostic);
    return EXIT_FAILED;
}

std::string render(const zel_package::Application& app) {
    std::string out;
    const std::size_t shown = std::min(app.tiles.size(), TILES_SHOWN);
    for (std::size_t i = 0; i < shown; ++i) {
        const zel_package::TileImage& tile = app.tiles[i];
        fmt::format_to(std::back_inserter(out), "tile {}\n", tile.physical_tile);
        for (const zel_package::Segment& segment : tile.segments) {
            const std::uint32_t end = segment.address + segment.memory_size;
            fmt::format_to(std::back_inserter(out), "  0x{:05x}..0x{:05x} file={} memory={}\n", segment.address, end,
                           segment.file_size, segment.memory_size);
        }
    }
    fmt::format_to(std::back_inserter(out), "host pages={} command={} calls={} outputs={}\n",
                   app.host_exchange.pages.size(), app.host_exchange.command_page, app.host_exchange.calls.size(),
                   app.outputs.size());
    return out;
}

// Writes all of `text` and flushes; a closed pipe or a full device is an error
// to report, never a reason to die by signal or exit 0.
bool write_stdout(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        return false;
    }
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

int run(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr && !zel_package::is_utf8(argv[0])) {
        return fail(fmt::format("program name is not UTF-8: \"{}\"", zel_package::escaped(argv[0])));
    }
    if (argc < 2) {
        return fail("package path");
    }
    const std::string_view path = argv[1];
    if (!zel_package::is_utf8(path)) {
        return fail(fmt::format("path is not UTF-8: \"{}\"", zel_package::escaped(path)));
    }

    auto file = zel_package::FileStream::open(std::string(path));
    if (!file) {
        return fail(fmt::format("cannot open {}: {} (os error {})", zel_package::escaped(path), file.error().message(),
                                file.error().value()));
    }
    auto app = zel_package::Application::read(std::make_unique<zel_package::FileStream>(std::move(*file)));
    if (!app) {
        return fail(app.error().diagnostic());
    }
    if (!write_stdout(render(*app))) {
        const int error = errno;
        return fail(fmt::format("cannot write to standard output: {} (os error {})", std::strerror(error), error));
    }
    return 0;
}


}  // namespace

int main(int argc, char** argv) {
    // A write to a closed pipe must come back as EPIPE, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The library reports its own allocation failures; formatting the map
    // or a diagnostic can still run out of memory, which is one more failure.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("segment_map: out of memory\n", stderr);
        return EXIT_FAILED;
    }
}
