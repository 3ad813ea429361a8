"""The bots this tree knows: the arena's built-in kinds, the shipped bots
and the records they play (read from the bot's header, their one list),
and where a build keeps the client bots known by name.
"""

import os
import re

# The tree: this package lives in its tools/ folder.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# The arena's built-in opponents; every other line-up entry is a client bot.
BUILTIN_KINDS = ("idle", "greedy", "random")
# The bot's header that lists the shipped bots (kBuiltInStrategies).
STRATEGY_HEADER = os.path.join(ROOT, "src", "planner", "strategy.h")


def read_shipped_bots(path=STRATEGY_HEADER):
    """The shipped bots' names from kBuiltInStrategies, the one list of them,
    read as the build reads it: each entry {"name", &record} on a line of its
    own. Empty where the header is missing (a host given only the tools and a
    build: its games name their bots by path)."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return ()
    block = re.search(r"kBuiltInStrategies\[\] = \{[^;]*\};", text)
    if block is None:
        return ()
    return tuple(re.findall(r'\n +\{"([^"]+)", &k[A-Za-z]+\},', block.group(0)))


def _literal(text):
    """A value of the header's C++ literals (true, 1, 0.1f) as the JSON of a
    record has it; ValueError for another kind."""
    if text in ("true", "false"):
        return text == "true"
    if re.fullmatch(r"-?[0-9]+", text):
        return int(text)
    if re.fullmatch(r"-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?f?", text):
        return float(text.rstrip("f"))
    raise ValueError(f"'{text}' is no literal a record's field takes here")


def record_changes(bot, path=STRATEGY_HEADER):
    """The fields the record of the shipped bot `bot` sets over nimbro's
    (the standard record), as {code name: value} in the order the header
    sets them: its base record's first, then its own. The header builds
    each record from another (`Strategy s = kFirstTunedStrategy;`, then a
    line `s.field = value;` per change); the player's name is left out.
    ValueError when the header does not declare the bot's record so."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise ValueError(f"{path}: {e.strerror}")
    block = re.search(r"kBuiltInStrategies\[\] = \{[^;]*\};", text)
    symbols = dict(re.findall(r'\n +\{"([^"]+)", &(k[A-Za-z]+)\},', block.group(0))) if block else {}
    if bot not in symbols:
        raise ValueError(f"{path}: no shipped bot {bot} in kBuiltInStrategies")
    chain = []  # the records' bodies, from the bot's own to the one built on the standard record
    symbol = symbols[bot]
    while not re.search(rf"inline constexpr Strategy {symbol}\{{\}};", text):  # the standard: the defaults
        body = re.search(rf"inline constexpr Strategy {symbol} = \[\] \{{\n(.*?)\n\}}\(\);", text, re.S)
        base = body and re.search(r"^ +Strategy s = (k[A-Za-z]+);$", body.group(1), re.M)
        if not base or len(chain) > len(symbols):
            raise ValueError(f"{path}: the record {symbol} is not built from another as expected")
        chain.append(body.group(1))
        symbol = base.group(1)
    changes = {}
    for body in reversed(chain):
        for field, value in re.findall(r"^ +s\.([A-Za-z]+) = ([^;]+);$", body, re.M):
            if field != "playerName":
                try:
                    changes[field] = _literal(value.strip())
                except ValueError as e:
                    raise ValueError(f"{path}: {field}: {e}")
    return changes


SHIPPED_BOTS = read_shipped_bots()
# Client bots known by name: their path inside a build directory.
NAMED_CLIENTS = {name: os.path.join("src", "control", name) for name in (*SHIPPED_BOTS, "nimbro-lab")}
