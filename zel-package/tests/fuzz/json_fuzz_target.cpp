// Fuzz target of the JSON model reader behind `zelpkg pack`
// (zel_package::model_from_json): a JSON document from elsewhere is as
// hostile as a package, and must end in an Application or one JsonError,
// with no crash and no undefined behaviour. A model that reads is validated,
// digested and packed as `pack` would; printed as JSON it must read back
// equal (when its blobs are the harness's own, which the printed form names
// by digest), or the target aborts so that afl-fuzz saves the input.
//
// The blob files are written once per process into a folder of the system's
// temporary directory (json_fuzz_blobs.hpp), which is the model's folder and
// the blob folder alike.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "json_fuzz_blobs.hpp"
#include "zel_package/json.hpp"
#include "zel_package/text.hpp"

namespace {

using namespace zel_package;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const Bytes& bytes) {
    std::error_code error;
    if (fs::file_size(path, error) == bytes.size() && !error) {
        return;
    }
    // Harnesses running side by side write the same bytes: each writes its
    // own file and renames it into place.
    const fs::path temporary = path.string() + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(temporary, path);
}

struct OfferedBlobs {
    BlobFiles files;
    ModelVector<Blob> blobs;
};

OfferedBlobs offer_blob_files() {
    OfferedBlobs offered{.files = {}, .blobs = fuzz::json_fuzz_blobs()};
    const fs::path folder = fs::temp_directory_path() / "zel-package-json-fuzz";
    fs::create_directories(folder);
    for (std::size_t i = 0; i < offered.blobs.size(); ++i) {
        write_file(folder / fuzz::json_fuzz_blob_file(i), offered.blobs[i].bytes);
        write_file(folder / to_hex(offered.blobs[i].digest), offered.blobs[i].bytes);
    }
    offered.files = BlobFiles{.model_directory = folder, .blob_directory = folder};
    return offered;
}

bool only_offered_blobs(const Application& app, const ModelVector<Blob>& offered) {
    for (const Blob& blob : app.blobs) {
        bool found = false;
        for (const Blob& known : offered) {
            found = found || known.digest == blob.digest;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void fail(std::string_view what, const std::string& detail) {
    std::fprintf(stderr, "json model: %.*s%s%s\n", static_cast<int>(what.size()), what.data(),
                 detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const OfferedBlobs offered = offer_blob_files();
    const auto app = model_from_json(std::string_view(reinterpret_cast<const char*>(data), size), offered.files);
    if (!app) {
        return 0;
    }
    (void)app->validate();
    (void)app->build_digest();
    (void)write_package(*app);
    if (only_offered_blobs(*app, offered.blobs)) {
        const std::string printed = model_to_json(*app);
        const auto again = model_from_json(printed, offered.files);
        if (!again) {
            fail("the printed model does not read back", again.error().message);
        }
        if (!(*again == *app)) {
            fail("the printed model reads back different", "");
        }
    }
    return 0;
}
