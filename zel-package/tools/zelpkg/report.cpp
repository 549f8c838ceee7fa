// zelpkg report: one self-contained HTML file about a package (report_html.cpp).

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "report_html.hpp"

namespace zelpkg {
namespace {

using namespace zel_package;

// Turns one package into an HTML page. declare binds the options to the members below, so they
// hold the user's choices only once the command line is parsed, and run must come after that.
class Report final : public Command {
public:
    void declare(CLI::App& command) override {
        command.add_option("PKG", package_, "Package file")->required();
        command.add_option("-o,--output", output_, "HTML file to write, - for standard output")
            ->required()
            ->type_name("OUT");
        command.add_flag("--no-verify", no_verify_,
                         "Skip the structural rules and the build digest check; show what the rules reject in red");
    }

    Result<void> run(Output& out) override {
        const bool verify = !no_verify_;
        return out_of_memory_as_failure(package_, EXIT_FAILED, [&]() -> Result<void> {
            auto file = read_package(package_, ReadOptions{.verify = verify});
            if (!file) {
                return std::unexpected(std::move(file.error()));
            }
            // Refers into file, which therefore has to live until the page is written.
            const Application& app = file->app;
            // The rules are evaluated here only under --no-verify, where a package that breaks
            // them still gets a page and the breaches go to report_html as data. Otherwise an
            // empty list stands in, converted to the same result type, so the check below serves
            // both cases.
            auto violations = verify ? LayoutViolations{} : layout_violations(app);
            if (!violations) {
                return failure(fmt::format("{}: {}", shown(package_), violations.error().diagnostic()));
            }
            return write_output(out, output_, report_html(app, file->stored_blobs, package_, verify, *violations));
        });
    }

private:
    std::filesystem::path package_;
    std::filesystem::path output_;  // "-" for standard output
    bool no_verify_ = false;
};

}  // namespace

std::unique_ptr<Command> report_command() { return std::make_unique<Report>(); }

}  // namespace zelpkg
