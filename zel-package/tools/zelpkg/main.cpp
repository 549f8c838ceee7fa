// zelpkg: inspect, convert and verify application packages.
//
//   zelpkg info PKG... [--no-verify]     a readable report of each
//   zelpkg map PKG -o OUT.svg [--tiles LIST] [--no-verify]
//   zelpkg report PKG -o OUT.html [--no-verify]
//   zelpkg json PKG... [--blobs DIR]     the model of each as JSON
//   zelpkg pack MODEL.json -o OUT        a package from a JSON model
//   zelpkg verify PKG... [--quiet|--status] [--strict] [-j N]
//                                        PATH: OK or PATH: FAILED reason
//   zelpkg extract PKG (--blob N | --all) -o DIR
//   zelpkg diff A B [--json] [--no-verify]  what changed, record by record
//   zelpkg image PKG (--tile ID | --all) -o OUT [--fill BYTE] [--no-verify]
//                                        the loaded tile memory as raw bytes
//
// Exit status: 0 success, 1 a package, model or file failed, 2 a wrong
// command line, 141 standard output was a pipe that closed (quietly, as for
// `zelpkg info PKG | head`). Every error is one line on standard error,
// starting with "zelpkg: ".

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include "commands.hpp"
#include "diff.hpp"
#include "image.hpp"
#include "jobs.hpp"
#include "map_svg.hpp"
#include "report_html.hpp"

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
    std::optional<std::string> codec;
    std::optional<int> level;
    PackRequest pack;
    DiffRequest diff;
    ImageRequest image;
    bool quiet = false;
    bool status_only = false;
    VerifyOptions verify;
    MapRequest map;
    ReportRequest report;
    bool no_verify = false;
};

const std::map<std::string, zel_package::CodecPolicy> CODECS{
    {"raw", zel_package::CodecPolicy::Raw},
    {"zstd", zel_package::CodecPolicy::Zstd},
    {"auto", zel_package::CodecPolicy::Auto},
};

// A count or index: digits only, within the range of std::size_t.
const CLI::Validator WHOLE_NUMBER(
    [](const std::string& text) -> std::string {
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            return fmt::format("{} is not a whole number from 0 to {}", text, std::numeric_limits<std::size_t>::max());
        }
        return {};
    },
    "");

// A number of threads: digits only, from 1 to the most that `unsigned` holds.
const CLI::Validator THREAD_COUNT(
    [](const std::string& text) -> std::string {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
            return fmt::format("{} is not a whole number from 1 to {}", text, std::numeric_limits<unsigned>::max());
        }
        return {};
    },
    "");

void add_info(CLI::App& app, Arguments& args) {
    auto* info = app.add_subcommand("info", "Print a readable report of each package");
    info->add_option("PKG", args.packages, "Package files (- for standard input)")->required();
    info->add_flag("--no-verify", args.no_verify,
                   "Skip the structural rules and the build digest check, and say which rule fails first");
}

void add_map(CLI::App& app, Arguments& args) {
    auto* map = app.add_subcommand("map", "Draw the tile memory of a package as SVG");
    map->add_option("PKG", args.map.package, "Package file")->required();
    map->add_option("-o,--output", args.map.output, "SVG file to write, - for standard output")
        ->required()
        ->type_name("OUT");
    map->add_option("--tiles", args.map.tiles, "Physical tiles to draw as bands, e.g. 0-15,40")
        ->type_name("LIST");
    map->add_flag("--no-verify", args.no_verify,
                  "Skip the structural rules and the build digest check; mark what the rules reject in red");
}

void add_report(CLI::App& app, Arguments& args) {
    auto* report = app.add_subcommand("report", "Write a self-contained HTML report of a package");
    report->add_option("PKG", args.report.package, "Package file")->required();
    report->add_option("-o,--output", args.report.output, "HTML file to write, - for standard output")
        ->required()
        ->type_name("OUT");
    report->add_flag("--no-verify", args.no_verify,
                     "Skip the structural rules and the build digest check; show what the rules reject in red");
}

void add_json(CLI::App& app, Arguments& args) {
    auto* json = app.add_subcommand("json", "Print the model of each package as JSON");
    json->add_option("PKG", args.packages, "Package files (- for standard input)")->required();
    json->add_option("--blobs", args.blob_directory, "Also write each blob's bytes to DIR, named by digest")
        ->type_name("DIR");
}

void add_pack(CLI::App& app, Arguments& args) {
    auto* pack = app.add_subcommand("pack", "Write a package from a JSON model (the inverse of json --blobs)");
    pack->add_option("MODEL", args.pack.model, "JSON model")->required();
    pack->add_option("-o,--output", args.pack.output, "Package file to write (- for standard output)")
        ->required()
        ->type_name("OUT");
    pack->add_option("--blobs", args.pack.blob_directory,
                     "Directory of blob files named by digest (default: the model's directory)")
        ->type_name("DIR");
    // Each choice and bound is shown once, in the type name; the checks carry no text of their own.
    pack->add_option("--codec", args.codec,
                     "How every blob is stored (auto: compressed only where smaller); default: as the model's "
                     "\"codec\" says, else raw")
        ->check(CLI::IsMember({"raw", "zstd", "auto"}).description(""))
        ->type_name("raw|zstd|auto");
    pack->add_option("--level", args.level, fmt::format("zstd level of compressed blobs; default {}",
                                                        zel_package::WriteOptions{}.level))
        ->check(CLI::Range(zel_package::MIN_ZSTD_LEVEL, zel_package::MAX_ZSTD_LEVEL).description(""))
        ->type_name(fmt::format("{}..{}", zel_package::MIN_ZSTD_LEVEL, zel_package::MAX_ZSTD_LEVEL));
    pack->add_flag("--no-validate", args.no_validate,
                   "Write the model even where a reader would refuse it (for making test packages)");
}

void add_verify(CLI::App& app, Arguments& args) {
    auto* verify = app.add_subcommand("verify", "Read and verify packages: PATH: OK, or PATH: FAILED and the error");
    verify->add_option("PKG", args.packages, "Package files (- for standard input)")->required();
    auto* quiet = verify->add_flag("-q,--quiet", args.quiet, "Print only the packages that failed");
    verify->add_flag("--status", args.status_only, "Print nothing: the exit status tells")->excludes(quiet);
    verify->add_flag("--strict", args.verify.strict, "Fail a package followed by more bytes");
    args.verify.threads = available_cores();
    verify->add_option("-j,--jobs", args.verify.threads,
                       fmt::format("Threads to use, for packages side by side and within each; the output is the "
                                   "same for any N (default: all cores, {})",
                                   args.verify.threads))
        ->check(THREAD_COUNT)
        ->type_name("N");
}

void add_extract(CLI::App& app, Arguments& args) {
    auto* extract = app.add_subcommand("extract", "Write decoded blobs to files named by digest");
    extract->add_option("PKG", args.package, "Package file (- for standard input)")->required();
    auto* blob = extract->add_option("--blob", args.blob, "Index of the blob to write")
                     ->check(WHOLE_NUMBER)
                     ->type_name("N");
    auto* all = extract->add_flag("--all", args.all_blobs, "Write every blob");
    blob->excludes(all);
    extract->add_option("-o,--output", args.output, "Directory to write to")->required()->type_name("DIR");
}

Result<void> dispatch(const CLI::App& app, Output& out, Arguments& args) {
    if (app.got_subcommand("diff")) return run_diff(out, args.diff);
    if (app.got_subcommand("image")) return run_image(out, args.image);
    if (app.got_subcommand("info")) {
        return for_each_package(out, args.packages, "\n",
                                [&](const auto& package) { return run_info(out, package, !args.no_verify); });
    }
    if (app.got_subcommand("map")) {
        args.map.verify = !args.no_verify;
        return run_map(out, args.map);
    }
    if (app.got_subcommand("report")) {
        args.report.verify = !args.no_verify;
        return run_report(out, args.report);
    }
    if (app.got_subcommand("json")) {
        return for_each_package(out, args.packages, "",
                                [&](const auto& package) { return run_json(out, package, args.blob_directory); });
    }
    if (app.got_subcommand("pack")) {
        if (args.level && args.codec == "raw") {
            return std::unexpected(ToolError{"pack: --level does not apply to --codec raw (see zelpkg pack --help)",
                                             EXIT_USAGE});
        }
        args.pack.options.level = args.level.value_or(args.pack.options.level);
        args.pack.options.validate = !args.no_validate;
        args.pack.codec_given = args.codec.has_value();
        args.pack.options.codec = CODECS.at(args.codec.value_or("raw"));
        return run_pack(out, args.pack);
    }
    if (app.got_subcommand("verify")) {
        args.verify.report = args.status_only ? VerifyOptions::Report::Nothing
                             : args.quiet     ? VerifyOptions::Report::Failures
                                              : VerifyOptions::Report::Every;
        return run_verify(out, args.packages, args.verify);
    }
    if (!args.blob && !args.all_blobs) {
        return std::unexpected(ToolError{"extract: give --blob N or --all (see zelpkg extract --help)", EXIT_USAGE});
    }
    return run_extract(out, args.package, args.blob, args.output);
}

int report(const ToolError& error) {
    std::fflush(stdout);
    if (!error.message.empty()) {  // diff's "different" is a status without a message
        std::fprintf(stderr, "zelpkg: %s\n", error.message.c_str());
    }
    return error.exit_code;
}

int run(int argc, char** argv) {
    CLI::App app("Inspect, convert and verify application packages.\n"
                 "Exit status: 0 success, 1 a package, model or file failed, 2 a wrong command line,\n"
                 "141 standard output was a pipe that closed.",
                 "zelpkg");
    app.set_version_flag("--version", "zelpkg " ZELPKG_VERSION);
    app.require_subcommand(1);
    app.footer("zelpkg help CMD (or zelpkg CMD --help) shows the options of a command.\n");
    Arguments args;
    add_info(app, args);
    add_map(app, args);
    add_report(app, args);
    add_json(app, args);
    add_pack(app, args);
    add_verify(app, args);
    add_extract(app, args);
    add_diff(app, args.diff);
    add_image(app, args.image);

    // `zelpkg help [CMD]` is `zelpkg [CMD] --help`; a word in the place of
    // the command that names none is reported as such.
    std::vector<std::string> words(argv + 1, argv + argc);
    if (!words.empty() && words[0] == "help") {
        words.erase(words.begin());
        words.resize(std::min<std::size_t>(words.size(), 1));
        words.emplace_back("--help");
    }
    std::string command;
    if (!words.empty() && !words[0].starts_with('-')) {
        command = words[0];
        const auto named = [&](const CLI::App* sub) { return sub->get_name() == command; };
        if (std::as_const(app).get_subcommands(named).empty()) {
            return report(ToolError{fmt::format("unknown command '{}' (see zelpkg --help)", command), EXIT_USAGE});
        }
    }
    const std::string help = command.empty() ? "zelpkg --help" : fmt::format("zelpkg {} --help", command);

    Output out;
    try {
        std::reverse(words.begin(), words.end());  // CLI11 takes the arguments last first
        app.parse(words);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() != 0) {
            return report(ToolError{fmt::format("{}{}{} (see {})", command, command.empty() ? "" : ": ", error.what(),
                                                help),
                                    EXIT_USAGE});
        }
        app.exit(error);  // --help or --version, on standard output
        auto flushed = out.finish();
        return flushed ? EXIT_OK : report(flushed.error());
    }
    auto result = dispatch(app, out, args);
    // A command's own failure is reported even when standard output failed too.
    auto flushed = out.finish();
    if (!result && (!result.error().message.empty() || flushed)) {
        return report(result.error());
    }
    return flushed ? EXIT_OK : report(flushed.error());
}

}  // namespace
}  // namespace zelpkg

int main(int argc, char** argv) {
    // A write to a closed pipe must come back as EPIPE, so that the command
    // stops and exits quietly (and a FIFO given to -o fails as an error).
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return zelpkg::run(argc, argv);
    } catch (const std::exception& error) {
        return zelpkg::report(zelpkg::ToolError{fmt::format("internal error: {}", error.what())});
    }
}
