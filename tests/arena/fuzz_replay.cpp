// Fuzz harness for the replay lines replay-html reads: arbitrary bytes as a
// JSON Lines replay. Reading never throws; what it accepts makes a page
// whose data block is valid JSON holding every frame read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "arena/replay_html.h"

using namespace arena;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    ReplayLog log;
    const std::string err = readReplayLog(in, log);
    if (!err.empty()) {
        check(err.size() < 400);
        return 0;
    }
    const nlohmann::json frames = nlohmann::json::parse("[" + log.frames + "]", nullptr, false);
    check(!frames.is_discarded() && frames.size() == log.frameCount);
    for (const nlohmann::json& f : frames) check(f.is_array() && f.size() == 3 && f[0].is_number_integer());
    const std::string page = pageData(log).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    check(!nlohmann::json::parse(page, nullptr, false).is_discarded());
    return 0;
}
