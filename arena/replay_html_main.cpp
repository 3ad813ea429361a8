// replay-html: turns an arena JSON Lines replay into the self-contained HTML
// page that `arena --replay FILE.html` writes.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>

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
    // The same file under another name (./x, a link) is the same inode.
    struct stat in {
    }, out{};
    if (output == input || (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
                            in.st_dev == out.st_dev && in.st_ino == out.st_ino)) {
        std::fprintf(stderr, "replay-html: the page would overwrite the replay %s; name another file\n", input.c_str());
        return 2;
    }
    std::ifstream file(input);
    if (!file || (::stat(input.c_str(), &in) == 0 && S_ISDIR(in.st_mode))) {
        std::fprintf(stderr, "replay-html: cannot read %s: %s\n", input.c_str(), std::strerror(file ? EISDIR : errno));
        return 1;
    }
    // The page's place is checked before the replay is read: a long replay
    // is not read in vain.
    arena::OutputFile page;
    page.program = "replay-html";
    if (!arena::openOutput(page, output, "the page")) {
        std::fprintf(stderr, "replay-html: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    arena::ReplayLog log;
    if (const std::string err = arena::readReplayLog(file, log); !err.empty()) {
        std::fprintf(stderr, "replay-html: %s: %s\n", input.c_str(), err.c_str());
        return 1;
    }
    if (log.result.is_null()) {
        std::fprintf(stderr,
                     "replay-html: warning: %s has no result line (its game did not end); the page shows none\n",
                     input.c_str());
    }
    if (!arena::writeReplayPage(log, page) || !arena::commitOutput(page)) return 1;
    std::printf("replay-html: wrote %s (%zu frames)\n", output.c_str(), log.frameCount);
    return 0;
}
