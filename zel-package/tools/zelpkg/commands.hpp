#pragma once
// The commands of zelpkg, registered from one table (COMMANDS in
// commands.cpp). A command is a class of its own file: it declares its
// options on its subcommand, keeping their values, and runs once the command
// line is parsed. Both are pure virtual, so a command cannot be made without
// either, and main runs the command that was parsed, never a default one.
//
// Adding a command: its file with its class and factory, the factory's
// declaration below, its row in COMMANDS, and the file in CMakeLists.txt.

#include <memory>
#include <span>
#include <string_view>

#include "tool.hpp"

namespace CLI {
class App;
}

namespace zelpkg {

class Command {
public:
    Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    virtual ~Command() = default;

    /// Declares the command's options and arguments on its own subcommand,
    /// bound to members of this object, which outlives the parse.
    virtual void declare(CLI::App& command) = 0;
    /// Does the work once the command line is parsed; the one error ends it.
    [[nodiscard]] virtual Result<void> run(Output& out) = 0;
};

/// One row of the command table: the name typed, the line that --help shows
/// for it, and what makes the command (a reference: a row cannot lack one).
struct CommandEntry {
    std::string_view name;
    std::string_view summary;
    std::unique_ptr<Command> (&make)();
};

/// Every command, in the order that --help lists them.
[[nodiscard]] std::span<const CommandEntry> commands();

[[nodiscard]] std::unique_ptr<Command> info_command();
[[nodiscard]] std::unique_ptr<Command> map_command();
[[nodiscard]] std::unique_ptr<Command> report_command();
[[nodiscard]] std::unique_ptr<Command> json_command();
[[nodiscard]] std::unique_ptr<Command> pack_command();
[[nodiscard]] std::unique_ptr<Command> verify_command();
[[nodiscard]] std::unique_ptr<Command> extract_command();
[[nodiscard]] std::unique_ptr<Command> diff_command();
[[nodiscard]] std::unique_ptr<Command> image_command();

}  // namespace zelpkg
