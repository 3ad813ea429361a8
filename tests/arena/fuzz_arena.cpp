// Fuzz harness for the arena's request handling: arbitrary bytes as what a
// client sends, split into lines by the per-client line reader and answered
// against a small game. The bytes are fed once whole and once in random
// chunks (sizes drawn from the first input byte); both must give the same
// replies, every reply must keep its length limit, and every line its form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "arena/connection.h"
#include "arena/game.h"
#include "arena/protocol.h"

using namespace arena;

namespace {

std::optional<Game> base;

void check(bool ok) {
    if (!ok) std::abort();
}

// The reply to one line, as the arena gives it to a joined player 0.
void answer(Game& g, const PendingLine& line, std::string& replies, int& states) {
    check(line.text.size() <= kMaxLine);
    check(line.text.find_first_of("\r\n") == std::string::npos);
    if (line.tooLong) {
        check(line.text.empty());
        replies += errorLine("line too long");
        return;
    }
    const Request r = parseRequest(line.text);
    // A lockstep game reads the same lines, and STEP too, whose tick is in range.
    const Request lockstep = parseLockstepRequest(line.text);
    if (lockstep.kind == RequestKind::Step) {
        check(lockstep.tick >= 0 && lockstep.tick <= kMaxStepTick);
    } else {
        check(lockstep.kind == r.kind);
    }
    switch (r.kind) {
        case RequestKind::Step:
            check(false);  // a real-time game knows no STEP
            return;
        case RequestKind::Invalid:
            check(r.error.rfind("ERROR ", 0) == 0 && r.error.size() <= kMaxShortReply);
            replies += r.error + "\n";
            return;
        case RequestKind::Name: {
            const std::string welcome = "WELCOME " + r.name;
            check(!r.name.empty() && welcome.size() <= kMaxNameReply);
            for (char c : r.name) check(c >= 0x20 && c < 0x7f);
            replies += welcome + "\n";
            return;
        }
        case RequestKind::GetState:
            // Formatting a whole block is slow; a few per input cover it.
            if (++states <= 3) {
                const std::string block = stateBlock(stateLines(g), 0);
                check(block.rfind("BEGIN_STATE ", 0) == 0 && block.ends_with("END_STATE\n"));
                replies += block;
            } else {
                replies += "STATE\n";
            }
            return;
        case RequestKind::Wind: {
            check(std::isfinite(r.wx) && std::isfinite(r.wy));
            // The client log's reason is given exactly for the winds refused.
            const bool refusal = !windRefusal(g, 0, r.wx, r.wy).empty();
            const bool taken = playerWind(g, 0, r.wx, r.wy);
            check(taken != refusal);
            replies += taken ? "OK\n" : "REFUSED\n";
            advanceGame(g);  // the world must stay sound after any accepted wind
            return;
        }
        case RequestKind::Info: {
            const std::string info = infoLine(gameInfo(g, 70.0, 0));
            check(info.rfind("INFO tick_rate ", 0) == 0 && info.find('\n') == info.size() - 1);
            replies += info;
            return;
        }
    }
}

// Feeds the bytes in chunks (whole when `chunks` is null) and returns every reply.
std::string play(const uint8_t* data, size_t size, std::mt19937* chunks) {
    Game g = *base;
    LineReader reader;
    std::string replies;
    int states = 0;
    size_t at = 0;
    while (at < size) {
        const size_t n = chunks ? std::min<size_t>(size - at, 1 + (*chunks)() % 97) : size - at;
        takeBytes(reader, reinterpret_cast<const char*>(data + at), n);
        at += n;
        while (!reader.lines.empty()) answer(g, nextLine(reader), replies, states);
        check(reader.queuedBytes == 0 && reader.line.size() <= kMaxLine);
    }
    endOfStream(reader);
    check(reader.lines.empty() && reader.line.empty());
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    GameSetup s;
    s.seed = 3;
    s.settings.clouds = 12;
    s.names = {"fuzz", "idle"};
    s.kinds = {PlayerKind::Client, PlayerKind::Idle};
    base = startGame(s);
    check(base.has_value());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    std::mt19937 chunks(data[0]);
    const std::string whole = play(data + 1, size - 1, nullptr);
    const std::string split = play(data + 1, size - 1, &chunks);
    check(whole == split);
    return 0;
}
