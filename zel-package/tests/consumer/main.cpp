// Prints the number of tiles of the package named on the command line.

#include <cstdio>
#include <memory>

#include "zel_package/application.hpp"

// Exit status 2 means wrong usage and 1 means the package could not be opened or read, so a caller
// can tell them apart. Only the count goes to stdout; diagnostics go to stderr.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: count_tiles PACKAGE\n");
        return 2;
    }
    auto file = zel_package::FileStream::open(argv[1]);
    if (!file) {
        std::fprintf(stderr, "count_tiles: cannot open %s: %s\n", argv[1], file.error().message().c_str());
        return 1;
    }
    // Application::read takes ownership of the stream through the unique_ptr, so the opened file
    // is moved out and must not be used afterwards.
    const auto app = zel_package::Application::read(std::make_unique<zel_package::FileStream>(std::move(*file)));
    if (!app) {
        std::fprintf(stderr, "count_tiles: %s\n", app.error().diagnostic().c_str());
        return 1;
    }
    std::printf("tiles: %zu\n", app->tiles.size());
    return 0;
}
