// The least work of reading a package, one shape at a time, in one process on
// one thread:
//   raw      read the file, copy each stored payload into its kept place and
//            SHA-256 it;
//   zstd     read the file, decompress each payload with one
//            ZSTD_decompressDCtx into its kept buffer of the declared size and
//            SHA-256 the output;
//   records  read the file, frame the message and visit every field of every
//            record once, then write N bytes into fresh memory and SHA-256
//            them, where N is the length of the package's canonical digest
//            sequence: the least model a reader must build and hash.
// Every buffer kept (the file, the payloads, the N bytes) is carved from one
// 2 MiB-aligned arena advised for transparent huge pages: first touch of
// 4 KiB pages costs more than the work itself.
//
//   floor raw|zstd|records PACKAGE   does the work and prints a checksum
//   floor sizes PACKAGE              prints "FILE DECODED CANONICAL" in bytes

#include <capnp/serialize.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "application.capnp.h"

namespace {

namespace wire = zel_package::wire;

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Address space only: pages count once they are touched.
constexpr std::size_t ARENA_RESERVE = std::size_t{16} << 30;
constexpr std::size_t ALIGNMENT = 64;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// One mapping, bump-allocated, never freed before the process ends.
class Arena {
public:
    Arena() {
        void* mapped = ::mmap(nullptr, ARENA_RESERVE + HUGE_PAGE, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) {
            die("mmap");
        }
        const auto first = reinterpret_cast<std::uintptr_t>(mapped);
        base_ = reinterpret_cast<std::uint8_t*>((first + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
        ::madvise(base_, ARENA_RESERVE, MADV_HUGEPAGE);
    }
    std::uint8_t* take(std::size_t size) {
        std::uint8_t* place = base_ + used_;
        used_ += (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
        if (used_ > ARENA_RESERVE) {
            std::fputs("floor: arena exhausted\n", stderr);
            std::exit(1);
        }
        return place;
    }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t used_ = 0;
};

// The whole file in the arena, read in one pass.
kj::ArrayPtr<const capnp::word> read_file(const char* path, Arena& arena) {
    const int fd = ::open(path, O_RDONLY);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        die(path);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    std::uint8_t* storage = arena.take(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, storage + done, size - done);
        if (got <= 0) {
            die("read");
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return kj::arrayPtr(reinterpret_cast<const capnp::word*>(storage), size / sizeof(capnp::word));
}

std::uint64_t sha256(const std::uint8_t* data, std::size_t size) {
    std::uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    return digest[0];
}

std::uint64_t raw_floor(wire::Application::Reader root, Arena& arena) {
    std::uint64_t check = 0;
    for (auto blob : root.getBlobs()) {
        const auto data = blob.getData();
        std::uint8_t* kept = arena.take(data.size());
        std::memcpy(kept, data.begin(), data.size());
        check += sha256(kept, data.size());
    }
    return check;
}

std::uint64_t zstd_floor(wire::Application::Reader root, Arena& arena) {
    std::uint64_t check = 0;
    for (auto blob : root.getBlobs()) {
        const auto data = blob.getData();
        const std::size_t capacity = blob.getUncompressedSize();
        std::uint8_t* kept = arena.take(capacity);
        ZSTD_DCtx* context = ZSTD_createDCtx();
        const std::size_t size = ZSTD_decompressDCtx(context, kept, capacity, data.begin(), data.size());
        ZSTD_freeDCtx(context);
        if (ZSTD_isError(size) != 0U) {
            std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(size));
            std::exit(1);
        }
        check += sha256(kept, size);
    }
    return check;
}

// One visit of every field of every record. `sum` folds the values in so that
// nothing is optimised away; `canonical` counts the bytes that each field
// takes in the canonical digest sequence: 4 for a u32, 8 for a u64 or a
// length, a text's length and bytes, a blob's 32-byte digest.
struct Visit {
    std::uint64_t sum = 0;
    std::uint64_t canonical = 0;

    void u32(std::uint32_t value) {
        sum += value;
        canonical += 4;
    }
    void u64(std::uint64_t value) {
        sum += value;
        canonical += 8;
    }
    void length(std::size_t value) { u64(value); }
    void text(capnp::Text::Reader text) {
        sum += static_cast<unsigned char>(text.size() == 0 ? 0 : text[0]);
        length(text.size());
        canonical += text.size();
    }

    void host_slices(capnp::List<wire::HostSlice>::Reader slices) {
        length(slices.size());
        for (auto slice : slices) {
            u32(slice.getPage());
            u64(slice.getPageOffset());
            u64(slice.getFileOffset());
            u64(slice.getSize());
        }
    }

    void bindings(capnp::List<wire::Binding>::Reader bindings) {
        length(bindings.size());
        for (auto binding : bindings) {
            text(binding.getName());
            text(binding.getDtype());
            const auto shape = binding.getShape();
            length(shape.size());
            for (std::uint32_t dimension : shape) {
                u32(dimension);
            }
            const auto slices = binding.getSlices();
            length(slices.size());
            for (auto slice : slices) {
                u32(slice.getTile());
                u32(slice.getTileAddress());
                u64(slice.getFileOffset());
                u64(slice.getSize());
            }
        }
    }

    void application(wire::Application::Reader root) {
        u32(root.getSchemaVersion());
        text(root.getTarget());
        u32(root.getTileMemoryBase());
        u32(root.getTileMemorySize());
        text(root.getCompilerVersion());
        const auto blobs = root.getBlobs();
        length(blobs.size());
        for (auto blob : blobs) {
            sum += blob.getSha256().size() + blob.getUncompressedSize() + static_cast<std::uint16_t>(blob.getCodec()) +
                   blob.getData().size();
            canonical += 32;
        }
        const auto tiles = root.getTiles();
        length(tiles.size());
        for (auto tile : tiles) {
            u32(tile.getPhysicalTile());
            u32(tile.getEntryPoint());
            u32(tile.getCommandAddress());
            u32(tile.getDiagnosticAddress());
            const auto segments = tile.getSegments();
            length(segments.size());
            for (auto segment : segments) {
                u32(segment.getAddress());
                u32(segment.getMemorySize());
                u64(segment.getBlobIndex());
                u64(segment.getBlobOffset());
                u32(segment.getFileSize());
                u32(segment.getFlags());
            }
        }
        bindings(root.getInputs());
        bindings(root.getOutputs());
        bindings(root.getWeights());
        const auto exchange = root.getHostExchange();
        u32(exchange.getStartupMark());
        u32(exchange.getCommandPage());
        u64(exchange.getCommandOffset());
        const auto pages = exchange.getPages();
        length(pages.size());
        for (auto page : pages) {
            u32(page.getIndex());
            u64(page.getSize());
        }
        const auto attach_order = exchange.getAttachOrder();
        length(attach_order.size());
        for (std::uint32_t index : attach_order) {
            u32(index);
        }
        const auto calls = exchange.getCalls();
        length(calls.size());
        for (auto call : calls) {
            text(call.getName());
            u32(call.getCommand());
            u32(call.getPhases());
            host_slices(call.getInputs());
            host_slices(call.getOutputs());
        }
        const auto entry_points = root.getEntryPoints();
        length(entry_points.size());
        for (auto entry : entry_points) {
            text(entry.getName());
            u32(entry.getCommand());
            if (const std::uint32_t syncs = entry.getExternalSyncs(); syncs != 0) {
                canonical += std::string_view("external-syncs").size();
                u32(syncs);
            }
        }
        const auto writes = root.getDeviceConfigWrites();
        length(writes.size());
        for (auto write : writes) {
            u32(write.getOffset());
            u32(write.getValue());
        }
        sum += root.getBuildDigest().size();
    }
};

std::uint64_t records_floor(wire::Application::Reader root, Arena& arena) {
    Visit visit;
    visit.application(root);
    std::uint8_t* model = arena.take(visit.canonical);
    std::memset(model, static_cast<int>(visit.sum & 0xFF), visit.canonical);
    return visit.sum + sha256(model, visit.canonical);
}

std::uint64_t decoded_bytes(wire::Application::Reader root) {
    std::uint64_t total = 0;
    for (auto blob : root.getBlobs()) {
        total += blob.getCodec() == wire::BlobCodec::ZSTD ? blob.getUncompressedSize() : blob.getData().size();
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor raw|zstd|records|sizes PACKAGE\n");
        return 2;
    }
    const std::string_view shape = argv[1];
    Arena arena;
    const auto words = read_file(argv[2], arena);
    // The sizes visit the blobs twice, past the traversal limit of a read.
    const std::uint64_t traversal_limit = shape == "sizes" ? UINT64_MAX : 8'388'608;
    capnp::FlatArrayMessageReader message(words, capnp::ReaderOptions{traversal_limit, 64});
    const auto root = message.getRoot<wire::Application>();
    std::uint64_t check = 0;
    if (shape == "raw") {
        check = raw_floor(root, arena);
    } else if (shape == "zstd") {
        check = zstd_floor(root, arena);
    } else if (shape == "records") {
        check = records_floor(root, arena);
    } else if (shape == "sizes") {
        Visit visit;
        visit.application(root);
        std::printf("%zu %llu %llu\n", words.size() * sizeof(capnp::word),
                    static_cast<unsigned long long>(decoded_bytes(root)),
                    static_cast<unsigned long long>(visit.canonical));
        return 0;
    } else {
        std::fprintf(stderr, "floor: unknown shape %s\n", argv[1]);
        return 2;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(check));
    return 0;
}
