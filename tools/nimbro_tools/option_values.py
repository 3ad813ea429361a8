"""The values of the tools' command lines, checked as argparse reads
them: whole numbers, seed ranges and seconds, with the refusal's words.
"""

import argparse
import math
import re

MAX_SEED = 2 ** 64 - 1   # the arena's seeds: 0 to 2^64-1


def whole_number_at_least(text, least, words):
    """An argparse value: a whole number of at least `least`; `words` says
    that bound in the refusal."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number")
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {words}, got {value}")
    return value


def positive_int(text):
    """An argparse type: a whole number of at least 1."""
    return whole_number_at_least(text, 1, "at least 1")


def non_negative_int(text):
    """An argparse type: a whole number of 0 or more."""
    return whole_number_at_least(text, 0, "0 or more")


SEEDS_RE = re.compile(r"\s*([0-9]+)\s*\.\.\s*([0-9]+)\s*")


def seeds_error(text):
    """What is wrong with a seed range A..B; None when it is fine."""
    m = SEEDS_RE.fullmatch(text)
    if not m:
        return f"expected A..B (e.g. 1..20), got '{text}'"
    a, b = int(m.group(1)), int(m.group(2))
    if b > MAX_SEED:
        return f"seeds go from 0 to {MAX_SEED}, got '{text}'"
    if a > b:
        return f"the first seed is larger than the last in '{text}'"
    return None


def seed_range(text):
    """An argparse type: a seed range A..B as the pair (A, B)."""
    error = seeds_error(text)
    if error:
        raise argparse.ArgumentTypeError(error)
    m = SEEDS_RE.fullmatch(text)
    return (int(m.group(1)), int(m.group(2)))


def positive_seconds(text):
    """An argparse type: a finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds")
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds above 0, got '{text}'")
    return value


# The least wall time a game may be given: the arena must start and every
# client join within it, which takes about a second on an idle machine.
MIN_GAME_SECONDS = 1.0


def game_seconds(text):
    """An argparse type: a game's wall-time limit, finite and at least
    MIN_GAME_SECONDS (a smaller one would fail every game before it began,
    and below a millisecond it would be passed on as 0)."""
    value = positive_seconds(text)
    if value < MIN_GAME_SECONDS:
        raise argparse.ArgumentTypeError(f"must be at least {MIN_GAME_SECONDS:g} s (a game's arena and "
                                         f"clients take about that to start), got '{text}'")
    return value


def seconds_text(value):
    """Seconds for a command line: plain digits, at most three decimals."""
    return f"{value:.3f}".rstrip("0").rstrip(".")
