// zelpkg: inspect, convert and verify application packages. The commands and
// their options are in commands.cpp's table, one file each.
//
// Exit status: 0 success, 1 a package, model or file failed, 2 a wrong
// command line, 141 standard output was a pipe that closed (quietly, as for
// `zelpkg info PKG | head`). Every error is one line on standard error,
// starting with "zelpkg: ".

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "zel_package/text.hpp"

#ifndef ZELPKG_VERSION
#define ZELPKG_VERSION "unknown"
#endif

namespace zelpkg {
namespace {

/// A command of the table with the subcommand that holds its options.
struct Registered {
    const CLI::App* subcommand;
    std::unique_ptr<Command> command;
};

/// Runs the command that the command line named. One is always named (the
/// parse requires it): none is a fault of this program, not a fallback.
Result<void> dispatch(const std::vector<Registered>& registered, Output& out) {
    const auto named = std::ranges::find_if(registered, [](const Registered& r) { return r.subcommand->parsed(); });
    if (named == registered.end()) {
        throw std::logic_error("no command was parsed");
    }
    return named->command->run(out);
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
    std::vector<Registered> registered;
    for (const CommandEntry& entry : commands()) {
        CLI::App* subcommand = app.add_subcommand(std::string(entry.name), std::string(entry.summary));
        std::unique_ptr<Command> command = entry.make();
        command->declare(*subcommand);
        registered.push_back({subcommand, std::move(command)});
    }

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
        if (std::ranges::none_of(commands(), [&](const CommandEntry& entry) { return entry.name == command; })) {
            return report(ToolError{
                fmt::format("unknown command '{}' (see zelpkg --help)", zel_package::escaped(command, false)),
                EXIT_USAGE});
        }
    }
    const std::string help = command.empty() ? "zelpkg --help" : fmt::format("zelpkg {} --help", command);

    Output out;
    try {
        std::reverse(words.begin(), words.end());  // CLI11 takes the arguments last first
        app.parse(words);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() != 0) {
            // CLI11's text quotes the words it did not expect, as they were typed.
            return report(ToolError{fmt::format("{}{}{} (see {})", command, command.empty() ? "" : ": ",
                                                zel_package::escaped(error.what(), false), help),
                                    EXIT_USAGE});
        }
        app.exit(error);  // --help or --version, on standard output
        auto flushed = out.finish();
        return flushed ? EXIT_OK : report(flushed.error());
    }
    auto result = dispatch(registered, out);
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
    } catch (const std::bad_alloc&) {
        // The commands name the file whose work ran out of memory; this is
        // what is left (the command line itself, or making that message).
        std::fflush(stdout);
        std::fputs("zelpkg: out of memory\n", stderr);
        return zelpkg::EXIT_FAILED;
    } catch (const std::exception& error) {
        return zelpkg::report(zelpkg::ToolError{fmt::format("internal error: {}", error.what())});
    }
}
