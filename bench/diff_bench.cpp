// Support for bench/diff_run:
//   diff_bench edit IN OUT      writes OUT: IN with a few edits scattered over
//                               its sections, one of them a tile inserted ahead
//                               of the others, so that the tile list is matched
//                               by key rather than by position;
//   diff_bench model-bytes PKG  prints the heap bytes that the model of PKG holds;
//   diff_bench model-bytes PKG --without-blob-bytes
//                               the same for a model read without its blobs'
//                               bytes, as zelpkg diff reads it.

#include <malloc.h>

#include <cstdio>
#include <string_view>

#include "zel_package/application.hpp"
#include "zel_package/writer.hpp"

namespace {

using namespace zel_package;

std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void edit(Application& app) {
    TileImage tile{.physical_tile = 1'000'000, .entry_point = 0x4C000};
    tile.segments.push_back(Segment{.address = 0x4C000, .memory_size = 0x1000, .blob = 0, .file_size = 0x1000});
    app.tiles.insert(app.tiles.begin(), std::move(tile));
    app.tiles[501].segments[3].memory_size -= 0x1000;
    app.tiles[77'777].entry_point += 0x100;
    app.inputs.erase(app.inputs.begin() + 10);
    app.host_exchange.calls[5].outputs[2].size /= 2;
    app.device_config_writes[3].value ^= 1;
    app.entry_points.push_back(EntryPoint{"cold_start", 99, 0});
}

int fail(const char* what, const PackageError& error) {
    std::fprintf(stderr, "diff_bench: %s: %s\n", what, error.diagnostic().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "edit" && argc == 4) {
        auto app = Application::read_file(argv[2]);
        if (!app) {
            return fail(argv[2], app.error());
        }
        edit(*app);
        if (auto written = write_package_file(*app, argv[3]); !written) {
            return fail(argv[3], written.error());
        }
        return 0;
    }
    const bool without_bytes = argc == 4 && std::string_view(argv[3]) == "--without-blob-bytes";
    if (mode == "model-bytes" && (argc == 3 || without_bytes)) {
        const std::size_t before = heap_in_use();
        auto app = Application::read_file(argv[2], ReadOptions{.keep_blob_bytes = !without_bytes});
        if (!app) {
            return fail(argv[2], app.error());
        }
        std::printf("%zu\n", heap_in_use() - before);
        return 0;
    }
    std::fprintf(stderr, "usage: diff_bench edit IN OUT | diff_bench model-bytes PKG [--without-blob-bytes]\n");
    return 2;
}
