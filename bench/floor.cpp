// The least work of reading a package, one shape at a time, on one thread:
//   raw      read the file, copy each stored payload into fresh memory of its
//            own and SHA-256 it;
//   zstd     read the file, decompress each payload with ZSTD_decompressDCtx
//            into fresh memory of its declared size and SHA-256 it;
//   records  read the file, frame the message and visit every field of every
//            record once through the generated accessors, copying nothing.
// Decoded payloads are kept until the end, as a reader's model keeps them, and
// big buffers get transparent huge pages, as the library's do.

#include <capnp/serialize.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "application.capnp.h"

namespace {

namespace wire = zel_package::wire;

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

struct FreeDeleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

Buffer fresh_buffer(std::size_t size) {
    const std::size_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void* pointer = std::aligned_alloc(HUGE_PAGE, rounded == 0 ? HUGE_PAGE : rounded);
    if (pointer == nullptr) {
        std::perror("aligned_alloc");
        std::exit(1);
    }
    ::madvise(pointer, rounded, MADV_HUGEPAGE);
    return Buffer(static_cast<std::uint8_t*>(pointer));
}

// The whole file in one word-aligned huge-page buffer, read in one call.
struct FileWords {
    Buffer storage;
    kj::ArrayPtr<const capnp::word> words;
};

FileWords read_file(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::perror(path);
        std::exit(1);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    Buffer storage = fresh_buffer(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, storage.get() + done, size - done);
        if (got <= 0) {
            std::perror("read");
            std::exit(1);
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    const auto* words = reinterpret_cast<const capnp::word*>(storage.get());
    return {std::move(storage), kj::arrayPtr(words, size / sizeof(capnp::word))};
}

void sha256(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    unsigned int length = 0;
    EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr);
}

std::uint64_t raw_floor(wire::Application::Reader root, std::vector<Buffer>& kept) {
    std::uint64_t check = 0;
    for (auto blob : root.getBlobs()) {
        const auto data = blob.getData();
        Buffer copy = fresh_buffer(data.size());
        std::memcpy(copy.get(), data.begin(), data.size());
        std::uint8_t digest[32];
        sha256(copy.get(), data.size(), digest);
        check += digest[0];
        kept.push_back(std::move(copy));
    }
    return check;
}

std::uint64_t zstd_floor(wire::Application::Reader root, std::vector<Buffer>& kept) {
    std::uint64_t check = 0;
    for (auto blob : root.getBlobs()) {
        const auto data = blob.getData();
        const std::size_t capacity = blob.getUncompressedSize();
        Buffer out = fresh_buffer(capacity);
        ZSTD_DCtx* context = ZSTD_createDCtx();
        const std::size_t size = ZSTD_decompressDCtx(context, out.get(), capacity, data.begin(), data.size());
        ZSTD_freeDCtx(context);
        if (ZSTD_isError(size) != 0U) {
            std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(size));
            std::exit(1);
        }
        std::uint8_t digest[32];
        sha256(out.get(), size, digest);
        check += digest[0];
        kept.push_back(std::move(out));
    }
    return check;
}

std::uint64_t visit_slices(capnp::List<wire::HostSlice>::Reader slices) {
    std::uint64_t sum = 0;
    for (auto slice : slices) {
        sum += slice.getPage() + slice.getPageOffset() + slice.getFileOffset() + slice.getSize();
    }
    return sum;
}

std::uint64_t visit_bindings(capnp::List<wire::Binding>::Reader bindings) {
    std::uint64_t sum = 0;
    for (auto binding : bindings) {
        sum += binding.getName().size() + binding.getDtype().size();
        for (std::uint32_t dimension : binding.getShape()) {
            sum += dimension;
        }
        for (auto slice : binding.getSlices()) {
            sum += slice.getTile() + slice.getTileAddress() + slice.getFileOffset() + slice.getSize();
        }
    }
    return sum;
}

std::uint64_t records_floor(wire::Application::Reader root) {
    std::uint64_t sum = root.getSchemaVersion() + root.getTarget().size() + root.getTileMemoryBase() +
                        root.getTileMemorySize() + root.getCompilerVersion().size() + root.getBuildDigest().size();
    for (auto blob : root.getBlobs()) {
        sum += blob.getSha256().size() + blob.getUncompressedSize() + static_cast<std::uint16_t>(blob.getCodec()) +
               blob.getData().size();
    }
    for (auto tile : root.getTiles()) {
        sum += tile.getPhysicalTile() + tile.getEntryPoint() + tile.getCommandAddress() + tile.getDiagnosticAddress();
        for (auto segment : tile.getSegments()) {
            sum += segment.getAddress() + segment.getMemorySize() + segment.getBlobIndex() + segment.getBlobOffset() +
                   segment.getFileSize() + segment.getFlags();
        }
    }
    sum += visit_bindings(root.getInputs()) + visit_bindings(root.getOutputs()) + visit_bindings(root.getWeights());
    const auto exchange = root.getHostExchange();
    sum += exchange.getStartupMark() + exchange.getCommandPage() + exchange.getCommandOffset();
    for (auto page : exchange.getPages()) {
        sum += page.getIndex() + page.getSize();
    }
    for (std::uint32_t index : exchange.getAttachOrder()) {
        sum += index;
    }
    for (auto call : exchange.getCalls()) {
        sum += call.getName().size() + call.getCommand() + call.getPhases();
        sum += visit_slices(call.getInputs()) + visit_slices(call.getOutputs());
    }
    for (auto entry : root.getEntryPoints()) {
        sum += entry.getName().size() + entry.getCommand() + entry.getExternalSyncs();
    }
    for (auto write : root.getDeviceConfigWrites()) {
        sum += write.getOffset() + write.getValue();
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor raw|zstd|records PACKAGE\n");
        return 2;
    }
    const std::string_view shape = argv[1];
    const FileWords file = read_file(argv[2]);
    capnp::FlatArrayMessageReader message(file.words, capnp::ReaderOptions{8'388'608, 64});
    const auto root = message.getRoot<wire::Application>();
    std::vector<Buffer> kept;
    std::uint64_t check = 0;
    if (shape == "raw") {
        check = raw_floor(root, kept);
    } else if (shape == "zstd") {
        check = zstd_floor(root, kept);
    } else if (shape == "records") {
        check = records_floor(root);
    } else {
        std::fprintf(stderr, "floor: unknown shape %s\n", argv[1]);
        return 2;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(check));
    return 0;
}
