/*
 * Starts a program in a child process with its standard output on a pipe (and, if asked, its
 * standard input on another), then lets a test read that output line by line, write to the
 * program, signal it and collect its exit status. start builds everything the child needs before
 * vfork, so the child only makes system calls until its exec. readLine keeps unread bytes in
 * buffer_ across calls, and waitForLine and runCommand read through it. wait stores the status in
 * status_ once the child is reaped, so running, signal and the destructor never touch a reaped
 * pid.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace testsupport {

using Clock = std::chrono::steady_clock;

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env, Input input) {
    // An empty argv or a failed pipe gives nullptr, with every descriptor opened so far closed
    // again.
    if (argv.empty()) return nullptr;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    int in[2] = {-1, -1};
    if (input == Input::Pipe && pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return nullptr;
    }
    // Copied so that argp can point at writable strings that live until the exec.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);
    // The child's environment is made here: between fork and exec a child of
    // a process with other threads may not take the heap (a lock another
    // thread held at the fork stays held in the child for good).
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // A variable named in env is dropped from the inherited environment, whatever its value.
        if (!env.count(text.substr(0, text.find('=')))) entries.push_back(std::move(text));
    }
    for (const auto& [name, value] : env)
        if (!value.empty()) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t parent = getpid();
    // vfork: the child runs in this process's memory until its exec, where a
    // fork first copied the page tables of a sanitized test program (its
    // shadow memory among them) and the exec then threw them away, a tenth of
    // a program case's processor time. Until the exec the child makes system
    // calls only, on what was made above.
    pid_t pid = vfork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent-death signal only covers a parent that dies after prctl; a parent already
        // gone by then shows as a different parent pid.
        if (getppid() != parent) _exit(127);
        if (in[0] >= 0) {
            dup2(in[0], STDIN_FILENO);
        } else {
            // Without an input pipe the child reads /dev/null, never the test program's own input.
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, STDIN_FILENO);
        }
        dup2(out[1], STDOUT_FILENO);
        execvpe(argp[0], argp.data(), envp.data());
        // A failed exec still yields a ChildProcess, whose wait then reports 127.
        _exit(127);
    }
    // The parent's copy of the write end must go, or reading out_ would never see end of file once
    // the child closes its output.
    close(out[1]);
    if (in[0] >= 0) close(in[0]);
    if (pid < 0) {
        close(out[0]);
        if (in[1] >= 0) close(in[1]);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], in[1]));
}

ChildProcess::~ChildProcess() {
    // Kills and reaps a child still running, so none outlives the object.
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeInput();
    close(out_);
}

bool ChildProcess::writeInput(const std::string& text) {
    if (in_ < 0) return false;
    // A program that died must show as a failed write, not end the test program.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        // An interrupted write is retried; a short one continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The line comes without its newline; the bytes after it stay for the next call. A last
        // line with no newline is never returned.
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A timeout or poll error gives nullopt, keeping any partial line in buffer_.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char chunk[512];
        ssize_t n = read(out_, chunk, sizeof chunk);
        // End of file: the child and everything it started closed the output.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto next = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!next) return false;
        // Lines before the wanted one are read and dropped.
        if (*next == line) return true;
    }
    return false;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit code as is, a signal as 128 plus its number: SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// A zero timeout makes wait one non-blocking waitpid.
bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }

void ChildProcess::signal(int number) {
    if (running()) ::kill(pid_, number);
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>& env) {
    CommandResult result;
    auto child = ChildProcess::start(argv, env);
    if (!child) return result;
    auto deadline = Clock::now() + timeout;
    // Collects lines until end of file or the deadline, whichever comes first.
    while (auto line = child->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
        result.output += *line + "\n";
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // -1 when the child has not exited by the deadline.
    result.status = child->wait(std::max(left, std::chrono::milliseconds(0))).value_or(-1);
    return result;
}

std::unique_ptr<ChildProcess> startWhenReady(const std::vector<std::string>& argv, const std::string& ready,
                                             std::chrono::milliseconds limit, const std::function<void()>& pump) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<ChildProcess> child;
    while (std::chrono::steady_clock::now() < deadline) {
        // Starts the child again whenever it has died, until the ready command in a shell exits 0
        // within the limit.
        if (!child || !child->running()) child = ChildProcess::start(argv);
        if (child && runCommand({"sh", "-c", ready}, std::chrono::seconds(5)).status == 0) return child;
        if (pump) pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

}  // namespace testsupport
