// Support for bench/diff_run:
//   diff_bench edit IN OUT      writes OUT: IN with a few edits scattered over
//                               its sections, one of them a tile inserted ahead
//                               of the others, so that the tile list is matched
//                               by key rather than by position;
//   diff_bench model-bytes PKG  prints the heap bytes that the model of PKG holds;
//   diff_bench model-bytes PKG --without-blob-bytes
//                               the same for a model read without its blobs'
//                               bytes, as zelpkg diff reads it;
//   diff_bench relayout IN OUT  writes OUT: IN with the first segment of every
//                               tile split in two that load the same bytes, so
//                               that every tile's layout differs and no byte;
//   diff_bench images A B       prints the wall and CPU seconds that building
//                               the image of every tile of A and of B takes,
//                               into one buffer (the reads are not timed).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <vector>
#include <string_view>

#include "zel_package/application.hpp"
#include "zel_package/tile_memory.hpp"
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

// The first segment of each tile as two halves over the same blob bytes.
void relayout(Application& app) {
    for (TileImage& tile : app.tiles) {
        if (tile.segments.empty() || tile.segments[0].memory_size < 2) {
            continue;
        }
        Segment first = tile.segments[0];
        Segment second = first;
        const std::uint32_t half = first.memory_size / 2;
        first.memory_size = half;
        first.file_size = std::min(first.file_size, half);
        second.address += half;
        second.memory_size -= half;
        second.blob_offset += first.file_size;
        second.file_size -= first.file_size;
        tile.segments[0] = first;
        tile.segments.insert(tile.segments.begin() + 1, second);
    }
}

int fail(const char* what, const PackageError& error) {
    std::fprintf(stderr, "diff_bench: %s: %s\n", what, error.diagnostic().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if ((mode == "edit" || mode == "relayout") && argc == 4) {
        auto app = Application::read_file(argv[2]);
        if (!app) {
            return fail(argv[2], app.error());
        }
        if (mode == "edit") {
            edit(*app);
        } else {
            relayout(*app);
        }
        if (auto written = write_package_file(*app, argv[3]); !written) {
            return fail(argv[3], written.error());
        }
        return 0;
    }
    if (mode == "images" && argc == 4) {
        auto before = Application::read_file(argv[2]);
        if (!before) {
            return fail(argv[2], before.error());
        }
        auto after = Application::read_file(argv[3]);
        if (!after) {
            return fail(argv[3], after.error());
        }
        std::vector<std::uint8_t> image(TILE_MEMORY_SIZE);
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        for (const Application* app : {&*before, &*after}) {
            for (std::size_t t = 0; t < app->tiles.size(); ++t) {
                if (auto built = build_tile_memory(*app, t, image); !built) {
                    return fail("image", built.error());
                }
            }
        }
        std::printf("%.3f %.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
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
    std::fprintf(stderr, "usage: diff_bench edit|relayout IN OUT | diff_bench model-bytes PKG [--without-blob-bytes] | "
                         "diff_bench images A B\n");
    return 2;
}
