/*
 * Runs programs as child processes and observes them by polling. startChild forks with the output
 * sent to a memfd; readOutput copies whatever is new there into child.output, and the waits
 * alternate it with a non-blocking waitpid until a deadline. Reaping sets pid to -1, which the
 * other functions take as already ended, so an ended child is not signalled or waited for again.
 */
#include "child.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Pause between two looks at a child that has not done what is awaited.
constexpr auto kPollPause = std::chrono::milliseconds(10);

// Reaps the child if it has ended (or, with block, once it ends).
bool reap(Child& child, bool block) {
    if (child.pid < 0) return true;
    int st = 0;
    // With WNOHANG a child still running gives 0, which differs from its pid and so counts as not
    // ended.
    const pid_t r = waitpid(child.pid, &st, block ? 0 : WNOHANG);
    if (r != child.pid) return false;
    child.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    child.pid = -1;
    return true;
}

}  // namespace

Child::~Child() {
    stopChild(*this);
    if (outFd >= 0) close(outFd);
}

bool startChild(Child& child, const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env, Capture capture) {
    // Close-on-exec drops only this descriptor; the copies that dup2 puts on 1 and 2 stay open
    // across execv.
    const int out = memfd_create("child-output", MFD_CLOEXEC);
    if (out < 0) return false;
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid < 0) {
        close(out);
        return false;
    }
    if (pid == 0) {
        // The child must not outlive a test that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out, STDOUT_FILENO);
        if (capture == Capture::OutputAndErrors) dup2(out, STDERR_FILENO);
        for (const std::string& e : env) {
            if (e.find('=') == std::string::npos) {
                unsetenv(e.c_str());
            } else {
                // putenv keeps the pointer it is given instead of copying, so the string needs
                // storage of its own.
                putenv(strdup(e.c_str()));
            }
        }
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails: startChild has still returned true, and the failure shows
        // as status 127. _exit skips the exit handlers and stdio buffers inherited from the test.
        _exit(127);
    }
    if (child.outFd >= 0) close(child.outFd);
    child.pid = pid;
    child.outFd = out;
    child.output.clear();
    child.status = -1;
    return true;
}

const std::string& readOutput(Child& child) {
    if (child.outFd < 0) return child.output;
    char buffer[4096];
    for (;;) {
        // The child writes at a file position shared with this descriptor. pread takes its own
        // offset, the count of bytes already read, and leaves that position alone.
        const ssize_t got = pread(child.outFd, buffer, sizeof buffer, static_cast<off_t>(child.output.size()));
        if (got <= 0) break;
        child.output.append(buffer, static_cast<size_t>(got));
    }
    return child.output;
}

bool hasExited(Child& child) {
    if (!reap(child, false)) return false;
    readOutput(child);
    return true;
}

bool waitForOutput(Child& child, const std::string& text, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        // Whether it ended is asked before reading, so that the last read
        // sees everything an ended child wrote.
        const bool ended = hasExited(child);
        if (readOutput(child).find(text) != std::string::npos) return true;
        if (ended || monotonicSeconds() >= deadline) return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

bool waitForExit(Child& child, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        if (hasExited(child)) return true;
        if (monotonicSeconds() >= deadline) {
            readOutput(child);
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

void stopChild(Child& child) {
    if (child.pid <= 0) return;
    if (child.graceMs > 0) {
        // A polite stop first, so that a server can remove its lock files.
        kill(child.pid, SIGTERM);
        // A graceMs of 1500 waits up to 1.5 seconds.
        if (waitForExit(child, child.graceMs / 1000.0)) return;
    }
    kill(child.pid, SIGKILL);
    reap(child, true);
    readOutput(child);
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
