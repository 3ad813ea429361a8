/*
 * Runs shell commands to look up programs and read their output, and brings up a virtual X server.
 * startXvfb tries up to 20 display numbers, and after each launch polls through capture until
 * xwininfo reports the root window's width.
 */
#include "xvfb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

bool onPath(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string capture(const std::string& command, int seconds) {
    std::string text;
    // The command must begin with a real program, since timeout cannot run a shell builtin.
    const std::string bounded = "timeout " + std::to_string(seconds) + " " + command + " 2>/dev/null";
    FILE* pipe = popen(bounded.c_str(), "r");
    // Callers cannot tell a failed popen from a command that printed nothing.
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    pclose(pipe);
    return text;
}

int startXvfb(Child& server, int width, int height) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string answer = "Width: " + std::to_string(width);
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Numbers stay within 100 to 899, and the pid spreads parallel test processes apart. With
        // pid 1000 the first tries are 300, 337 and 374.
        const int number = 100 + static_cast<int>((getpid() + attempt * 37) % 800);
        struct stat info;
        if (stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) == 0) continue;
        const std::string name = std::string(":").append(std::to_string(number));
        server.graceMs = 2000;  // SIGTERM first, so that it removes its lock file
        if (!startChild(server, "/usr/bin/env", {"Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp"})) return -1;
        // Ready once it answers; gone at once when the number was taken.
        for (int i = 0; i < 100; ++i) {
            if (hasExited(server)) break;
            if (capture("xwininfo -display " + name + " -root").find(answer) != std::string::npos) return number;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (server.pid > 0) return -1;  // started but never answered
    }
    return -1;
}
