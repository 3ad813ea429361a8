"""What tools/match, tools/match-game, tools/tune and tools/wind-repeats
share, under one name: a tool imports this module and calls common.NAME.
Each part lives in a module of its own, by what it is:

    bots           the arena's built-in kinds, the shipped bots and their records
    option_values  the checks of counts, seed ranges and seconds on the command lines
    lineups        line-ups and their entries, the bots they run, their seating
    arena_options  the arena's options in a game's arguments, and its defaults
    namespaces     the namespace set-ups that let many games dial 127.0.0.1:1986 at once
    processes      a runner named to its games, and the processes that hold a file
    host_load      the count of games running on a host, and crowded games
    files          inputs, outputs written whole, standard JSON, the kinds of file
    versions       file digests, a build's commit and the participants' versions

The statistics of proportions and ratings are stats.py's; the game record,
the run's JSON and its journal are record.py's.
"""

import types

from nimbro_tools import (arena_options, bots, files, host_load, lineups, namespaces, option_values, processes,
                          versions)

# Every public name of those modules, as common.NAME: a test that replaces
# one here (common.register_game) replaces it for every tool that calls it so.
for _module in (bots, option_values, lineups, arena_options, namespaces, processes, host_load, files, versions):
    globals().update({name: value for name, value in vars(_module).items()
                      if not name.startswith("_") and not isinstance(value, types.ModuleType)})
