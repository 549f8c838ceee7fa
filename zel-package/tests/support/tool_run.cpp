/*
 * Runs a program as a child process with chosen standard streams and collects its output, its
 * errors and how it ended. run_tool makes the pipes, forks, feeds the input, drains the output and
 * then the errors, and waits last. Each side closes the pipe ends it doesn't use, because a reader
 * sees the end of a pipe only when no process holds its write end.
 */
#include "tool_run.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace zel_package::testing {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    return {fds[0], fds[1]};
}

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

void write_all(int fd, const std::vector<std::byte>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put <= 0) {
            break;  // the tool stopped reading; what it says about it is the test's business
        }
        written += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const ToolOptions& options, Pipe in, Pipe out, Pipe err) {
    // The child must drop its copy of the input's write end, or it would wait for more input after
    // the parent has closed its own.
    if (options.stdin_bytes) {
        ::dup2(in.read_end, 0);
        ::close(in.write_end);
    } else {
        ::dup2(::open(options.stdin_path.c_str(), O_RDONLY), 0);
    }
    switch (options.stdout_mode) {
        case Stdout::Captured: ::dup2(out.write_end, 1); break;
        case Stdout::Closed: ::close(1); break;
        // Every write to /dev/full fails with ENOSPC, as on a full disk.
        case Stdout::Full: ::dup2(::open("/dev/full", O_WRONLY), 1); break;
        // The ignored SIGPIPE is inherited through exec, so unless the tool changes that, its
        // write fails with EPIPE instead of killing it.
        case Stdout::BrokenPipe: ::dup2(out.write_end, 1); break;
    }
    if (out.read_end >= 0) {
        ::close(out.read_end);
    }
    ::dup2(err.write_end, 2);
    ::close(err.read_end);
    // Set after the fork, so the limit binds the tool and not the test process.
    if (options.address_space_limit) {
        const rlimit limit{*options.address_space_limit, *options.address_space_limit};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

}  // namespace

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, const ToolOptions& options) {
    // A tool that exits before reading all its input must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    const Pipe in = options.stdin_bytes ? make_pipe() : Pipe{};
    Pipe out = make_pipe();
    const Pipe err = make_pipe();
    if (options.stdout_mode == Stdout::BrokenPipe) {
        // Closed before the fork, so that no process can ever read it.
        ::close(out.read_end);
        out.read_end = -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(program, args, options, in, out, err);
    }
    ::close(out.write_end);
    ::close(err.write_end);
    if (options.stdin_bytes) {
        ::close(in.read_end);
        write_all(in.write_end, *options.stdin_bytes);  // the tool reads everything before it writes
    }
    ToolRun run;
    if (options.stdout_mode != Stdout::BrokenPipe) {
        run.out = drain(out.read_end);
    }
    run.err = drain(err.read_end);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its code, with 127 also standing for a failed exec; death by a signal
    // gives the negated number, such as -9 for SIGKILL.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

}  // namespace zel_package::testing
