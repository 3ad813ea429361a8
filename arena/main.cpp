// arena: the game server. See docs/arena.md for the protocol and options.
#include <variant>

#include "arena/options.h"
#include "arena/server.h"

int main(int argc, char** argv) {
    std::variant<arena::Options, int> parsed = arena::parseOptions(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    return arena::runArena(std::get<arena::Options>(parsed));
}
