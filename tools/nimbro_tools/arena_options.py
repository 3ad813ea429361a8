"""The arena's options as the tools read them from a game's arena
arguments, the defaults of those a game's length depends on, and the
wall time a game is given.
"""

import math

# The arena's defaults that a game's length depends on (docs/arena.md);
# the tests hold them to those the arena's --help shows.
ARENA_MAX_TICKS = 10500
ARENA_TICK_RATE = 70.0
# match-game's wait for each client's NAME, in seconds: a client that has
# not sent it by then fails the game.
JOIN_SECONDS = 30.0


def arena_option(arena_argv, name):
    """The value of the arena option `name` in arena_argv (its last one,
    given as 'NAME VALUE' or 'NAME=VALUE'), or None."""
    value = None
    for i, a in enumerate(arena_argv):
        if a == name and i + 1 < len(arena_argv):
            value = arena_argv[i + 1]
        elif a.startswith(name + "="):
            value = a[len(name) + 1:]
    return value


def default_time_limit(arena_argv, clients):
    """Seconds of wall time a game may take: twice its tick limit at its
    tick rate, the clients' joins and a minute to spare (a busy machine
    runs the ticks late). Values the arena would refuse count as its
    defaults; the arena's own check names them."""
    def number(name, default, kind):
        try:
            value = kind(arena_option(arena_argv, name) or default)
        except ValueError:
            return default
        return value if math.isfinite(value) and value > 0 else default
    ticks = number("--max-ticks", ARENA_MAX_TICKS, int)
    rate = number("--tick-rate", ARENA_TICK_RATE, float)
    return 2.0 * ticks / rate + JOIN_SECONDS * clients + 60.0
