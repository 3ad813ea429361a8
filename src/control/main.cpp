// nimbro, the bot: process start-up and exit around the main routine. The
// same file makes every shipped bot: NIMBRO_BOT is the bot's name, under
// which kBuiltInStrategies (planner/strategy.h) lists the record it plays.
//
// Start-up runs in this order: the socket layer (which registers its
// clean-up to run at exit), the construction of predictedWorld (a global of
// the planner library, whose destruction the C++ run-time registers as it
// constructs it), then the display. Exit steps run in the reverse order of
// their registration, so predictedWorld is destroyed first and the socket
// layer stops last: "WSACleanup done" is the last line printed.
//
// C++ leaves the order in which globals of different translation units are
// initialised unspecified, so a global here could not be relied on to come
// before predictedWorld. The socket layer is therefore started from a
// constructor function of priority 101, which GCC and Clang run before every
// global of default priority, predictedWorld included. The display needs no
// exit step and is opened in main, once every global exists, right after the
// strategy record is chosen.
#include <cstdio>

#include "control/game.h"
#include "control/process.h"
#include "model/field.h"
#include "planner/strategy.h"
#include "platform/display.h"

#ifndef NIMBRO_BOT
#error "NIMBRO_BOT is the shipped bot's name, e.g. \"nimbro\""
#endif

namespace {

static_assert(nimbro::isBuiltInBot(NIMBRO_BOT), "NIMBRO_BOT names no bot of kBuiltInStrategies");
constexpr const nimbro::Strategy* kRecord = nimbro::builtInStrategy(NIMBRO_BOT);

__attribute__((constructor(101))) void startProcess() {
    // Progress lines go out whole, one by one, even when standard output is
    // a pipe or a file and the process is stopped from outside.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    nimbro::startNetworking();
}

}  // namespace

// The command line is ignored.
int main() {
    // The built-in records are checked when the program is built (strategy.h).
    nimbro::useStrategy(*kRecord);
    // One pixel per field unit: the window is the game field's size.
    nimbro::createDisplay(static_cast<int>(nimbro::kFieldWidth), static_cast<int>(nimbro::kFieldHeight));
    return nimbro::playGame();
}
