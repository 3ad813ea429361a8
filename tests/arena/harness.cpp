/*
 * Runs the arena as a child process on a port the system picks, drives clients against it and
 * parses its replies strictly, so that a wrong format counts as an error as much as a wrong number
 * does. The port is read from the child's start-up output, and the clients then connect to it. The
 * fixture keeps child and port together, so start has to succeed before joinWaiting is called.
 * State blocks are read line by line, and the first line out of form ends the parse with its
 * reason in the reply.
 */
#include "harness.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Digits only, at least one.
bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "<prefix><digits>" into the number.
bool prefixedNumber(const std::string& line, const std::string& prefix, long& out) {
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. It must come first: on a line shorter than the prefix, substr would throw.
    if (line.rfind(prefix, 0) != 0 || !allDigits(line.substr(prefix.size()))) return false;
    out = std::stol(line.substr(prefix.size()));
    return true;
}

// A number in "%f" form: optional minus, digits, a point, six digits.
bool fixedNumber(const std::string& word, double& out) {
    const size_t start = !word.empty() && word[0] == '-' ? 1 : 0;
    const size_t point = word.find('.');
    // The size test demands six digits after the point: "-12.500000" has its point at 3 and size
    // 10. A point right at the start, as in ".500000", leaves no digit before it and is refused,
    // as are "nan" and "inf", which have no point.
    if (point == std::string::npos || point == start || word.size() != point + 7) return false;
    if (!allDigits(word.substr(start, point - start)) || !allDigits(word.substr(point + 1))) return false;
    out = std::stod(word);
    return true;
}

// "<keyword> a b c d e" with five "%f" numbers.
bool bodyLine(const std::string& line, std::string& keyword, std::vector<double>& values) {
    std::istringstream in(line);
    std::string word;
    in >> keyword;
    values.clear();
    while (in >> word) {
        double v = 0;
        if (!fixedNumber(word, v)) return false;
        values.push_back(v);
    }
    // Exactly one blank between words.
    std::string rebuilt = keyword;
    // Extraction skips any run of white space, so the words alone would hide tabs and doubled,
    // leading or trailing blanks. Joining them with single blanks and comparing brings these out.
    std::istringstream again(line);
    again >> word;
    while (again >> word) rebuilt += " " + word;
    return rebuilt == line && values.size() == 5;
}

}  // namespace

int startArena(Child& child, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back("--port");
    all.push_back("0");
    if (!startChild(child, ARENA_PATH, all)) return 0;
    // The port is parsed from what has arrived when this wait ends, so the listening text must
    // come no later than " client(s)".
    if (!waitForOutput(child, " client(s)\n", 10.0)) return 0;
    const std::string marker = "listening on 127.0.0.1:";
    const size_t at = child.output.find(marker);
    if (at == std::string::npos) return 0;
    const size_t from = at + marker.size();
    // The port ends at the next comma, or at the end of the output when there is none.
    const size_t end = child.output.find(',', from);
    const std::string digits = child.output.substr(from, end == std::string::npos ? std::string::npos : end - from);
    return allDigits(digits) ? std::stoi(digits) : 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TempFolder::TempFolder(const std::string& prefix) {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and path is set only
    // afterwards.
    std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a folder " << pattern;
    path = pattern;
}

TempFolder::~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string windAlong(double dx, double dy, double strength) {
    // Dividing by the length leaves only the direction: (3, 4) at strength 10 becomes 6 and 8. dx
    // and dy must not both be 0.
    const double d = std::hypot(dx, dy);
    char line[96];
    std::snprintf(line, sizeof line, "WIND %.9f %.9f\n", dx / d * strength, dy / d * strength);
    return line;
}

std::string resultLine(const Child& child) {
    std::istringstream in(child.output);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '{') last = line;
    }
    return last;
}

void joinAs(Client& client, int port, const std::string& name) {
    ASSERT_TRUE(connectLoopback(client, port));
    ASSERT_TRUE(sendText(client, "NAME " + name + "\n"));
    // WELCOME comes only when the game starts, so with several players this suits just the last to
    // join; the others go through joinWaiting.
    ASSERT_EQ(readLine(client, 5), "WELCOME " + name);
}

void ArenaTest::start(const std::vector<std::string>& args) {
    port = startArena(arena, args);
    ASSERT_NE(port, 0) << arena.output;
}

void ArenaTest::joinWaiting(Client& client, const std::string& name, const std::string& seats) {
    ASSERT_TRUE(connectLoopback(client, port));
    ASSERT_TRUE(sendText(client, "NAME " + name + "\n"));
    // Waiting for this line fixes the joining order, and with it the YOU index, before the next
    // client is connected.
    ASSERT_TRUE(waitForOutput(arena, "arena: joined: " + name + " " + seats + "\n", 5)) << arena.output;
}

StateReply getState(Client& client, double seconds) {
    StateReply r;
    if (!sendText(client, "GET_STATE\n")) {
        r.error = "send failed";
        return r;
    }
    bool ok = false;
    long number = 0;
    std::string line = readLine(client, seconds, &ok);
    if (!ok || !prefixedNumber(line, "BEGIN_STATE ", number)) {
        r.error = "bad first line: " + line;
        return r;
    }
    r.tick = number;
    line = readLine(client, seconds, &ok);
    if (!ok || !prefixedNumber(line, "YOU ", number)) {
        r.error = "bad YOU line: " + line;
        return r;
    }
    r.you = static_cast<int>(number);
    while (true) {
        // The time-out applies to each line anew, not to the whole block.
        line = readLine(client, seconds, &ok);
        if (!ok) {
            r.error = "block cut off";
            return r;
        }
        if (line == "END_STATE") break;
        std::string keyword;
        std::vector<double> values;
        if (!bodyLine(line, keyword, values) || (keyword != "THUNDERSTORM" && keyword != "RAINCLOUD")) {
            r.error = "bad body line: " + line;
            return r;
        }
        if (keyword == "THUNDERSTORM") {
            if (!r.clouds.empty()) {
                r.error = "storm after a raincloud";
                return r;
            }
            r.storms.push_back(values);
        } else {
            r.clouds.push_back(values);
        }
    }
    // YOU counts from 0, so with three storms 2 is the highest valid index; a block without storms
    // never passes.
    r.ok = r.you >= 0 && r.you < static_cast<int>(r.storms.size());
    if (!r.ok) r.error = "YOU index outside the storms";
    return r;
}
