// zelpkg pack: a package from a JSON model, the inverse of `json --blobs`
// (byte for byte, when the codecs are kept and the level is the same).

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "progress.hpp"
#include "zel_package/json.hpp"
#include "zel_package/writer.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// The keys must match the choices that `--codec` accepts, because `run` looks them up with `at`,
// which throws on an unknown name.
const std::map<std::string, CodecPolicy> CODECS{
    {"raw", CodecPolicy::Raw},
    {"zstd", CodecPolicy::Zstd},
    {"auto", CodecPolicy::Auto},
};

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // The size is passed explicitly, so a zero byte in the file does not cut the text short.
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// `declare` binds the options to the fields by reference, so the object must stay alive until
// parsing is done; `run` then reads them.
class Pack final : public Command {
public:
    void declare(CLI::App& command) override {
        command.add_option("MODEL", model_, "JSON model")->required();
        command.add_option("-o,--output", output_, "Package file to write (- for standard output)")
            ->required()
            ->type_name("OUT");
        command.add_option("--blobs", blob_directory_,
                           "Directory of blob files named by digest (default: the model's directory)")
            ->type_name("DIR");
        // Each choice and bound is shown once, in the type name; the checks carry no text of their own.
        command.add_option("--codec", codec_,
                           "How every blob is stored (auto: compressed only where smaller); default: as the model's "
                           "\"codec\" says, else raw")
            ->check(CLI::IsMember({"raw", "zstd", "auto"}).description(""))
            ->type_name("raw|zstd|auto");
        command.add_option("--level", level_, fmt::format("zstd level of compressed blobs; default {}",
                                                           WriteOptions{}.level))
            ->check(CLI::Range(MIN_ZSTD_LEVEL, MAX_ZSTD_LEVEL).description(""))
            ->type_name(fmt::format("{}..{}", MIN_ZSTD_LEVEL, MAX_ZSTD_LEVEL));
        command.add_flag("--no-validate", no_validate_,
                         "Write the model even where a reader would refuse it (for making test packages)");
    }

    Result<void> run(Output& out) override {
        // Only an explicit raw is refused. Without `--codec` a level is accepted, since the model
        // may name a compressed codec for some blobs.
        if (level_ && codec_ == "raw") {
            return std::unexpected(
                ToolError{"pack: --level does not apply to --codec raw (see zelpkg pack --help)", EXIT_USAGE});
        }
        WriteOptions options;
        options.level = level_.value_or(options.level);
        options.validate = !no_validate_;
        options.codec = CODECS.at(codec_.value_or("raw"));
        // All of `pack` runs inside this wrapper because the model text, the decoded blobs and the
        // finished package are each held in memory.
        return out_of_memory_as_failure(model_, EXIT_FAILED, [&] { return pack(out, options); });
    }

private:
    Result<void> pack(Output& out, WriteOptions options) const {
        auto text = read_text_file(model_);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        const std::filesystem::path model_directory = model_.parent_path();  // empty: the current directory
        // `--blobs` moves only the lookup by digest; a relative "file" in the model still starts
        // from the model's directory.
        const BlobFiles files{model_directory, blob_directory_.value_or(model_directory)};
        std::vector<std::optional<BlobCodec>> codecs;
        auto app = model_from_json(*text, files, &codecs);
        if (!app) {
            return failure(fmt::format("{}: {}", shown(model_), app.error().message));
        }
        // Without --codec, each blob keeps the codec the model names, and
        // `options.codec` applies only to blobs that name none.
        if (!codec_) {
            // With `--codec` given, the codecs read from the model are dropped and the chosen one
            // applies to every blob.
            options.blob_codecs = std::move(codecs);
        }
        // The total of uncompressed blob sizes is the amount of work that the progress display
        // counts towards.
        std::uint64_t blob_bytes = 0;
        for (const Blob& blob : app->blobs) {
            blob_bytes += blob.bytes.size();
        }
        // Held in an optional so that it can be ended by `reset` before an error is returned or
        // the package goes to standard output.
        std::optional<Progress> progress;
        progress.emplace(fmt::format("packing {}", shown(output_)), blob_bytes, blob_bytes);
        // The callback refers to the local `progress`, so `options` must not be used for writing
        // once that has been reset.
        options.progress = [&](std::uint64_t done, std::uint64_t) { progress->update(done); };
        // The whole package is built in memory before the output is touched, so a model that
        // cannot be written leaves an existing file as it was.
        auto bytes = write_package(*app, options);
        progress.reset();
        if (!bytes) {
            return failure(fmt::format("{}: {}", shown(model_), bytes.error().diagnostic()));
        }
        return write_output(out, output_,
                            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }

    std::filesystem::path model_;
    std::filesystem::path output_;
    /// Where blob files named by digest are found; default: the model's directory.
    std::optional<std::filesystem::path> blob_directory_;
    // Unset differs from "raw": unset lets the codecs named in the model stand, while an explicit
    // raw overrides them.
    std::optional<std::string> codec_;
    // Unset keeps the writer's own default level, and lets `run` tell whether the option was given
    // at all.
    std::optional<int> level_;
    bool no_validate_ = false;
};

}  // namespace

std::unique_ptr<Command> pack_command() { return std::make_unique<Pack>(); }

}  // namespace zelpkg
