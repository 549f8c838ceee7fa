// zelpkg json: the model of each package as JSON, with --blobs each blob's
// bytes in a file named by its digest.

#include <CLI/CLI.hpp>

#include <optional>
#include <vector>

#include "commands.hpp"
#include "zel_package/json.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

Result<void> print_json(Output& out, const std::filesystem::path& package,
                        const std::optional<std::filesystem::path>& blob_directory) {
    auto file = read_package(package);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const Application& app = file->app;
    // The blob files come first, so that a failure to write them prints no model.
    if (blob_directory) {
        if (auto made = make_directory(*blob_directory); !made) {
            return made;
        }
        for (const Blob& blob : app.blobs) {
            if (auto written = write_blob(blob, *blob_directory); !written) {
                return written;
            }
        }
    }
    write_model_json(
        app,
        [&](std::string_view text) {
            out.write(text);
            return !out.failed();
        },
        &file->stored_blobs);
    return {};
}

class Json final : public Command {
public:
    void declare(CLI::App& command) override {
        command.add_option("PKG", packages_, "Package files (- for standard input)")->required();
        command.add_option("--blobs", blob_directory_, "Also write each blob's bytes to DIR, named by digest")
            ->type_name("DIR");
    }

    Result<void> run(Output& out) override {
        return for_each_package(out, packages_, "",
                                [&](const auto& package) { return print_json(out, package, blob_directory_); });
    }

private:
    std::vector<std::filesystem::path> packages_;
    std::optional<std::filesystem::path> blob_directory_;
};

}  // namespace

std::unique_ptr<Command> json_command() { return std::make_unique<Json>(); }

}  // namespace zelpkg
