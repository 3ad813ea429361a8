#include "arena/report.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arena {

namespace {

// Rounded for the JSON: the replay and result need no more digits.
double rounded(double v, double scale) {
    return std::round(v * scale) / scale;
}

// A tick that may be missing, as a number or null.
nlohmann::json tickOrNull(const std::optional<int64_t>& tick) {
    return tick ? nlohmann::json(*tick) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json resultJson(const Game& game, double seconds) {
    nlohmann::json players = nlohmann::json::array();
    for (size_t i = 0; i < game.players.size(); ++i) {
        const Player& p = game.players[i];
        players.push_back({{"name", p.name},
                           {"kind", kindName(p.kind)},
                           {"vapor", rounded(currentStorm(game, static_cast<int>(i)).vapor, 1e3)},
                           {"in_game", p.inGame},
                           {"commands", p.commands},
                           {"refused", p.refused},
                           {"errors", p.errors},
                           {"port", p.kind == PlayerKind::Client ? nlohmann::json(p.port) : nlohmann::json(nullptr)},
                           {"dropped", p.dropped.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.dropped)},
                           {"left_tick", tickOrNull(p.leftTick)},
                           {"out_tick", tickOrNull(p.outTick)}});
    }
    nlohmann::json winner = nullptr;
    if (game.winner >= 0) winner = game.players[game.winner].name;
    return {{"seed", game.seed},
            {"ticks", game.world.tick},
            {"seconds", rounded(seconds, 10.0)},
            {"reason", reasonName(game.reason)},
            {"winner", winner},
            {"winner_index", game.winner},
            {"total_vapor", rounded(totalVapor(game.world), 1e3)},
            {"players", players}};
}

std::string resultSummary(const Game& game, double seconds) {
    std::string out;
    char buf[256];
    const char* how = "";
    switch (game.reason) {
        case EndReason::Majority: how = "holds more than half of all vapor"; break;
        case EndReason::LastStorm: how = "is the last storm in the game"; break;
        case EndReason::MaxTicks: how = "is the largest storm at the tick limit"; break;
        case EndReason::Interrupted: how = "is the largest storm when the arena was stopped"; break;
        case EndReason::None: break;
    }
    std::snprintf(buf, sizeof buf, "arena: game over after %" PRId64 " ticks (%.1f s)\n", game.world.tick, seconds);
    out += buf;
    if (game.winner >= 0) {
        out += "arena: winner: " + game.players[game.winner].name + ", who " + how + "\n";
    } else {
        out += std::string("arena: no winner (") + reasonName(game.reason) + ", no single largest storm)\n";
    }
    for (size_t i = 0; i < game.players.size(); ++i) {
        const Player& p = game.players[i];
        char state[48];
        if (p.outTick) {
            std::snprintf(state, sizeof state, "out at tick %" PRId64, *p.outTick);
        } else {
            std::snprintf(state, sizeof state, "in game");
        }
        std::snprintf(buf, sizeof buf, "arena:   %-20s %-7s vapor %8.2f  %-20s %" PRId64 " winds, %" PRId64 " refused",
                      p.name.c_str(), kindName(p.kind), currentStorm(game, static_cast<int>(i)).vapor, state,
                      p.commands, p.refused);
        out += buf;
        if (p.kind == PlayerKind::Client) {
            std::snprintf(buf, sizeof buf, ", %" PRId64 " errors", p.errors);
            out += buf;
        }
        if (p.leftTick) {
            std::snprintf(buf, sizeof buf, ", left at tick %" PRId64, *p.leftTick);
            out += buf;
            if (!p.dropped.empty()) out += " (" + p.dropped + ")";
        }
        out += "\n";
    }
    return out;
}

std::string progressLine(const Game& game) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "arena: tick %" PRId64 ":", game.world.tick);
    std::string out = buf;
    for (size_t i = 0; i < game.players.size(); ++i) {
        const Player& p = game.players[i];
        std::snprintf(buf, sizeof buf, " %s %.1f%s", p.name.c_str(), currentStorm(game, static_cast<int>(i)).vapor,
                      p.inGame ? "" : " (out)");
        out += buf;
        if (i + 1 < game.players.size()) out += ",";
    }
    out += "\n";
    return out;
}

nlohmann::json replayHeader(const Game& game, double tickRate) {
    nlohmann::json players = nlohmann::json::array();
    for (const Player& p : game.players) {
        players.push_back({{"name", p.name}, {"kind", kindName(p.kind)}});
    }
    return {{"type", "header"},  {"width", 1280},         {"height", 720},
            {"seed", game.seed}, {"tick_rate", tickRate}, {"players", players}};
}

nlohmann::json replayFrame(const Game& game) {
    nlohmann::json storms = nlohmann::json::array();
    nlohmann::json clouds = nlohmann::json::array();
    for (const Body& b : game.world.bodies) {
        nlohmann::json body = {rounded(b.x, 100.0), rounded(b.y, 100.0), rounded(b.vx, 100.0), rounded(b.vy, 100.0),
                               rounded(b.vapor, 100.0)};
        if (b.owner >= 0) {
            body.insert(body.begin(), b.owner);
            storms.push_back(body);
        } else {
            clouds.push_back(body);
        }
    }
    return {{"type", "frame"}, {"tick", game.world.tick}, {"storms", storms}, {"clouds", clouds}};
}

std::string jsonLine(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

void reportLost(OutputFile& out, int error) {
    if (!out.lost) {
        std::fprintf(stderr, "%s: cannot write %s: %s; that output is incomplete\n", out.program.c_str(),
                     out.name.c_str(), std::strerror(error));
    }
    out.lost = true;
}

}  // namespace

OutputFile::~OutputFile() {
    if (file != nullptr && owned) std::fclose(file);
    if (!temporary.empty()) ::unlink(temporary.c_str());
}

bool openOutput(OutputFile& out, const std::string& path, const std::string& what) {
    out.name = what + " " + path;
    out.path = path;
    out.temporary.clear();
    out.owned = true;
    out.lost = false;
    out.file = nullptr;
    // Through a symbolic link to its target, so that the link stays a link.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            out.path = real;
            std::free(real);
        }
    }
    if (::stat(out.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        out.file = std::fopen(out.path.c_str(), "w");  // a device or pipe: nothing to keep
        return out.file != nullptr;
    }
    const size_t slash = out.path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : out.path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        out.file = ::fdopen(fd, "w");
        if (out.file == nullptr) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = error;
            return false;
        }
        out.temporary = temp;
        return true;
    }
    errno = EEXIST;
    return false;
}

void useStandardOutput(OutputFile& out) {
    out.file = stdout;
    out.name = "the result to standard output";
    out.owned = false;
}

bool writeOutput(OutputFile& out, std::string_view text) {
    if (out.file == nullptr || out.lost) return false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size() || std::fflush(out.file) != 0) {
        reportLost(out, errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool closeOutput(OutputFile& out) {
    if (out.file == nullptr) return !out.lost;
    std::FILE* f = std::exchange(out.file, nullptr);
    errno = 0;
    int error = 0;
    if (std::fflush(f) != 0) error = errno != 0 ? errno : EIO;
    if (out.owned && std::fclose(f) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error != 0) reportLost(out, error);
    return !out.lost;
}

bool commitOutput(OutputFile& out, bool replace) {
    // The new file takes the permissions of the one it replaces (a page or
    // replay kept private stays private); a new name keeps the mode open()
    // gave it under the umask. Set-id bits are not carried over to new content.
    struct stat old {};
    if (replace && !out.temporary.empty() && ::stat(out.path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        (out.file != nullptr ? ::fchmod(::fileno(out.file), old.st_mode & 0777)
                             : ::chmod(out.temporary.c_str(), old.st_mode & 0777)) != 0) {
        std::fprintf(stderr, "%s: warning: %s does not keep the old file's mode: %s\n", out.program.c_str(),
                     out.name.c_str(), std::strerror(errno));
    }
    const bool kept = closeOutput(out);
    if (out.temporary.empty()) return kept;
    const std::string temp = std::exchange(out.temporary, std::string());
    if (!kept) {
        ::unlink(temp.c_str());
        return false;
    }
    // link() fails where a file stands, so nothing is replaced by accident.
    const int moved = replace ? ::rename(temp.c_str(), out.path.c_str()) : ::link(temp.c_str(), out.path.c_str());
    const int error = errno;
    if (!replace || moved != 0) ::unlink(temp.c_str());
    if (moved == 0) return true;
    if (!replace && error == EEXIST) {
        std::fprintf(stderr, "%s: %s already exists and is left as it was\n", out.program.c_str(), out.name.c_str());
    } else {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", out.program.c_str(), out.name.c_str(), std::strerror(error));
    }
    out.lost = true;
    return false;
}

}  // namespace arena
