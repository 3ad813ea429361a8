// arena: the game server. See docs/arena.md for the protocol and options.
#include <variant>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    std::variant<Options, int> parsed = parseOptions(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    return runArena(std::get<Options>(parsed));
}
