// replay-html: turns an arena JSON Lines replay into the self-contained HTML
// page that `arena --replay FILE.html` writes.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "arena/replay_html.h"

int main(int argc, char** argv) {
    std::string input;
    std::string output;
    CLI::App app{
        "replay-html: writes an arena JSON Lines replay as one self-contained HTML page\n"
        "(open it in any browser; it loads nothing from outside)."};
    app.add_option("replay", input, "the JSON Lines replay (arena --replay FILE.jsonl)")->required();
    app.add_option("page", output, "the HTML page to write (default: the replay's name with .html)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (output.empty()) {
        const size_t dot = input.find_last_of('.');
        const size_t slash = input.find_last_of('/');
        const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        output = (hasExtension ? input.substr(0, dot) : input) + ".html";
    }
    if (output == input) {
        std::fprintf(stderr, "replay-html: the page would overwrite the replay %s; name another file\n", input.c_str());
        return 2;
    }
    std::ifstream in(input);
    if (!in) {
        std::fprintf(stderr, "replay-html: cannot read %s: %s\n", input.c_str(), std::strerror(errno));
        return 1;
    }
    arena::ReplayLog log;
    if (const std::string err = arena::readReplayLog(in, log); !err.empty()) {
        std::fprintf(stderr, "replay-html: %s: %s\n", input.c_str(), err.c_str());
        return 1;
    }
    if (const std::string err = arena::writeReplayPage(log, output); !err.empty()) {
        std::fprintf(stderr, "replay-html: %s\n", err.c_str());
        return 1;
    }
    std::printf("replay-html: wrote %s (%zu frames)\n", output.c_str(), log.frames.size());
    return 0;
}
