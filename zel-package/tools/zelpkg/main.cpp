// zelpkg: inspect, convert and verify application packages.
//
//   zelpkg info PKG                      a readable report
//   zelpkg json PKG [--blobs DIR]        the model as JSON
//   zelpkg pack MODEL.json -o OUT        a package from a JSON model
//   zelpkg verify PKG...                 one line per package
//   zelpkg extract PKG (--blob N | --all) -o DIR
//
// Exit status: 0 success, 1 a package, model or file failed, 2 a wrong
// command line. Every error is one line on standard error, starting with
// "zelpkg: ".

#include <CLI/CLI.hpp>

#include <csignal>
#include <exception>
#include <map>

#include "commands.hpp"

#ifndef ZELPKG_VERSION
#define ZELPKG_VERSION "unknown"
#endif

namespace zelpkg {
namespace {

struct Arguments {
    std::filesystem::path package;
    std::vector<std::filesystem::path> packages;
    std::optional<std::filesystem::path> blob_directory;
    std::filesystem::path output;
    std::optional<std::size_t> blob;
    bool all_blobs = false;
    bool no_validate = false;
    std::string codec = "raw";
    PackRequest pack;
};

const std::map<std::string, zel_package::CodecPolicy> CODECS{
    {"raw", zel_package::CodecPolicy::Raw},
    {"zstd", zel_package::CodecPolicy::Zstd},
    {"auto", zel_package::CodecPolicy::Auto},
};

void add_info(CLI::App& app, Arguments& args) {
    auto* info = app.add_subcommand("info", "Print a readable report of a package");
    info->add_option("PKG", args.package, "Package file")->required();
}

void add_json(CLI::App& app, Arguments& args) {
    auto* json = app.add_subcommand("json", "Print the model of a package as JSON");
    json->add_option("PKG", args.package, "Package file")->required();
    json->add_option("--blobs", args.blob_directory, "Also write each blob's bytes to DIR, named by digest")
        ->type_name("DIR");
}

void add_pack(CLI::App& app, Arguments& args) {
    auto* pack = app.add_subcommand("pack", "Write a package from a JSON model (the inverse of json --blobs)");
    pack->add_option("MODEL", args.pack.model, "JSON model")->required();
    pack->add_option("-o,--output", args.pack.output, "Package file to write")->required()->type_name("OUT");
    pack->add_option("--blobs", args.pack.blob_directory,
                     "Directory of blob files named by digest (default: the model's directory)")
        ->type_name("DIR");
    pack->add_option("--codec", args.codec, "How blobs are stored: raw, zstd, or zstd only where smaller (auto)")
        ->check(CLI::IsMember({"raw", "zstd", "auto"}))
        ->type_name("raw|zstd|auto")
        ->capture_default_str();
    pack->add_option("--level", args.pack.options.level, "zstd level")
        ->check(CLI::Range(zel_package::MIN_ZSTD_LEVEL, zel_package::MAX_ZSTD_LEVEL))
        ->capture_default_str();
    pack->add_flag("--no-validate", args.no_validate,
                   "Write the model even where a reader would refuse it (for making test packages)");
}

void add_verify(CLI::App& app, Arguments& args) {
    auto* verify = app.add_subcommand("verify", "Read and verify packages: PATH: ok, or PATH: the error");
    verify->add_option("PKG", args.packages, "Package files")->required();
}

void add_extract(CLI::App& app, Arguments& args) {
    auto* extract = app.add_subcommand("extract", "Write decoded blobs to files named by digest");
    extract->add_option("PKG", args.package, "Package file")->required();
    auto* blob = extract->add_option("--blob", args.blob, "Index of the blob to write")->type_name("N");
    auto* all = extract->add_flag("--all", args.all_blobs, "Write every blob");
    blob->excludes(all);
    extract->add_option("-o,--output", args.output, "Directory to write to")->required()->type_name("DIR");
}

Result<void> dispatch(const CLI::App& app, Output& out, Arguments& args) {
    if (app.got_subcommand("info")) return run_info(out, args.package);
    if (app.got_subcommand("json")) return run_json(out, args.package, args.blob_directory);
    if (app.got_subcommand("pack")) {
        args.pack.options.validate = !args.no_validate;
        args.pack.options.codec = CODECS.at(args.codec);
        return run_pack(args.pack);
    }
    if (app.got_subcommand("verify")) return run_verify(out, args.packages);
    if (!args.blob && !args.all_blobs) {
        return std::unexpected(ToolError{"extract: give --blob N or --all", EXIT_USAGE});
    }
    return run_extract(out, args.package, args.blob, args.output);
}

int report(const ToolError& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "zelpkg: %s\n", error.message.c_str());
    return error.exit_code;
}

int run(int argc, char** argv) {
    CLI::App app("Inspect, convert and verify application packages.\n"
                 "Exit status: 0 success, 1 a package, model or file failed, 2 a wrong command line.",
                 "zelpkg");
    app.set_version_flag("--version", "zelpkg " ZELPKG_VERSION);
    app.require_subcommand(1);
    Arguments args;
    add_info(app, args);
    add_json(app, args);
    add_pack(app, args);
    add_verify(app, args);
    add_extract(app, args);

    Output out;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() != 0) {
            return report(ToolError{fmt::format("{} (see zelpkg --help)", error.what()), EXIT_USAGE});
        }
        app.exit(error);  // --help or --version, on standard output
        auto flushed = out.finish();
        return flushed ? EXIT_OK : report(flushed.error());
    }
    auto result = dispatch(app, out, args);
    // A command's own failure is reported even when standard output failed too.
    auto flushed = out.finish();
    if (!result) {
        return report(result.error());
    }
    return flushed ? EXIT_OK : report(flushed.error());
}

}  // namespace
}  // namespace zelpkg

int main(int argc, char** argv) {
    // A write to a closed pipe must come back as EPIPE, to be reported.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return zelpkg::run(argc, argv);
    } catch (const std::exception& error) {
        return zelpkg::report(zelpkg::ToolError{fmt::format("internal error: {}", error.what())});
    }
}
