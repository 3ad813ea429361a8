"""The game record: one game of a tools/match run as the run's JSON, its
journal and the league store keep it. It flows one way: the arena's
result, with what match-game saw of the clients, its login and its own
exit, is one JSON line of match-game; this module makes the game record of
it, the job and the attempts (`played`, or `failed` for a game without a
result), checks records read back (`game_problem`), derives the finishing
order, and is the one reader and writer of the run's JSON and of its
journal. The run hands each game once to its outputs: the journal, the
league store, the sequential test and the progress line.
"""

import fcntl
import json
import math
import os
import sys
import tempfile

from nimbro_tools import common
from nimbro_tools.stats import finishing_order as seat_order


def is_whole(x):
    return isinstance(x, int) and not isinstance(x, bool)


def is_number(x):
    return (isinstance(x, (int, float)) and not isinstance(x, bool)) and math.isfinite(x)


# ------------------------------------------------------------------- build

def finishing_order(seats, winner):
    """Groups of seat numbers, best first (stats.finishing_order), of seats
    with the winner's number (-1 or None: no winner)."""
    return seat_order([dict(s, winner=(i == winner)) for i, s in enumerate(seats)])


def attempt(rec, login):
    """This attempt at a game, as match-game's line tells it: the login it
    ran on (None on this machine), its exit code, no signal (it lived to
    print its line)."""
    code = rec.get("exit")
    return {"host": login, "exit": code if is_whole(code) else None, "signal": 0}


def played(job, rec):
    """The game of a job, from match-game's JSON line (the arena's result,
    the clients, the load); a failed game when the line has no result or
    names an error. The run adds where it ran (`label`)."""
    g = {"job": job["id"], "seed": job["seed"], "lineup": job["lineup"], "command": job["command"],
         "host": rec.get("host"), "wall_seconds": rec.get("wall_seconds"),
         "arena_exit": rec.get("arena_exit"), "games_at_once": rec.get("games_at_once"),
         "clients_at_once": rec.get("clients_at_once"), "host_cores": rec.get("host_cores"),
         "replay": rec.get("replay")}
    if job.get("lockstep"):
        # Played by the compute clock: the machine's load changes nothing.
        g["lockstep"] = job["lockstep"]
    g["crowded"] = common.crowded(g)
    if rec.get("logs_incomplete"):
        # Its logs of --logs could not all be written (a full disk): the game counts all the same.
        g["logs_incomplete"] = rec["logs_incomplete"]
    if job["label"]:
        g["bot_label"] = job["label"]
    if job.get("seating") is not None:
        g["seating"] = job["seating"]
    result = rec.get("result")
    if not result or rec.get("error"):
        g.update(outcome="failed", error=rec.get("error", "no result"), reason=(result or {}).get("reason"),
                 participants=job["seats"])
        return g
    players = result.get("players", [])
    clients = rec.get("clients", [])
    seats = []
    joined = {s: k for k, s in enumerate(common.client_seats(job))}  # seat: the client's place in --bot order
    for i, pl in enumerate(players):
        seat = {"seat": i, "participant": job["seats"][i] if i < len(job["seats"]) else pl.get("kind"),
                **{k: pl.get(k) for k in ("kind", "name", "vapor", "in_game", "out_tick", "left_tick",
                                          "commands", "refused", "errors", "dropped")}}
        if i in joined:
            seat["exit"] = clients[joined[i]].get("exit") if joined[i] < len(clients) else None
            if seat["participant"] in job.get("versions", {}):
                seat["version"] = job["versions"][seat["participant"]]
        seats.append(seat)
    winner = result.get("winner_index")
    winner = -1 if winner is None else winner
    total = result.get("total_vapor") or 0.0
    client_won = winner in joined
    abnormal = []
    if result.get("reason") == "interrupted":
        abnormal.append("interrupted")
    if isinstance(rec.get("abnormal"), list):
        # match-game's reasons: seats held by another process, clients
        # without a seat, dropped connections, failed client processes.
        abnormal += [str(a) for a in rec["abnormal"]]
    else:
        for s in (seats[i] for i in joined if i < len(seats)):
            if s.get("exit") != 0:
                how = "was stopped" if s.get("exit") is None else f"exited with code {s['exit']}"
                abnormal.append(f"client {s['participant']} {how}")
    g.update(outcome="played", winner=result.get("winner"), winner_index=winner,
             reason=result.get("reason"), ticks=result.get("ticks"), seconds=result.get("seconds"),
             total_vapor=total, seats=seats, order=finishing_order(seats, winner),
             lost_by=[] if client_won else sorted({seats[i]["participant"] for i in joined if i < len(seats)}),
             abnormal="; ".join(abnormal) or None)
    if job["label"]:
        # A line-up of built-ins against one bot: the game from that bot's side.
        mine = common.client_seats(job)[0]
        g["outcome"] = "draw" if winner < 0 else "win" if winner == mine else "loss"
        g["bot"] = clients[0].get("path") if clients else None
        g["vapor_share"] = (seats[mine].get("vapor") or 0.0) / total if total > 0 and mine < len(seats) else 0.0
        g["bot_exit"] = seats[mine].get("exit") if mine < len(seats) else None
    return g


def label(game, rec, attempts, host, build):
    """Completes a game with where it ran: its attempts (the runs' before
    and this one's), its host (the login with --hosts), the build label
    of that host and the programs the game read (their digests)."""
    game["attempts"] = attempts
    if host is not None:
        game["host"] = host
    game["build"] = build
    ran = rec.get("build")
    game["ran"] = ran["files"] if isinstance(ran, dict) and isinstance(ran.get("files"), dict) else None
    return game


def failed(job, attempts, why=None):
    """A game without a result, after its last attempt."""
    last = attempts[-1] if attempts else {}
    g = {"job": job["id"], "seed": job["seed"], "lineup": job["lineup"], "command": job["command"],
         "outcome": "failed", "host": last.get("host"), "exit": last.get("exit"),
         "error": why or last.get("error") or "no result", "attempts": attempts,
         "participants": job["seats"]}
    if job["label"]:
        g["bot_label"] = job["label"]
    if job.get("seating") is not None:
        g["seating"] = job["seating"]
    return g


def cancelled(job):
    """A game in flight when a sequential test decided, as the run's JSON
    lists it: neither failed nor played again."""
    c = {"job": job["id"], "seed": job["seed"], "lineup": job["lineup"], "bot_label": job["label"]}
    if job.get("seating") is not None:
        c["seating"] = job["seating"]
    return c


# ------------------------------------------------------------------- check

def shown(x):
    """A value of a file as it reads there, shortened."""
    try:
        text = json.dumps(x) if not isinstance(x, str) else repr(x)
    except (RecursionError, ValueError):
        return "a value nested too deeply"
    return text if len(text) <= 40 else text[:37] + "..."


# The fields of a game record that the tables, the ratings and the lists
# of games rely on, checked before it is kept: (field, check, what it must
# be, required). A record that fails one is played again; other fields are
# kept as they are.
_OPTIONAL_TEXT = (lambda x: x is None or isinstance(x, str), "text or null")


_OPTIONAL_WHOLE = (lambda x: x is None or is_whole(x), "a whole number or null")


_OPTIONAL_NUMBER = (lambda x: x is None or is_number(x), "a number or null")


GAME_FIELDS = [
    ("seed", lambda x: is_whole(x) and 0 <= x <= common.MAX_SEED, "a seed (a whole number)", True),
    ("lineup", lambda x: isinstance(x, str), "a line-up's text", True),
    ("bot_label", lambda x: x in (None, "A", "B"), "A, B or null", False),
    ("seating", lambda x: x is None or (is_whole(x) and x >= 0), "a seating's number or null", False),
    ("outcome", lambda x: x in ("played", "win", "loss", "draw", "failed"),
     "played, win, loss, draw or failed", True),
    ("command", lambda x: isinstance(x, str), "the game's command", True),
    ("attempts", lambda x: isinstance(x, list) and all(isinstance(a, dict) for a in x), "a list of objects", False),
    ("replay", *_OPTIONAL_TEXT, False), ("error", *_OPTIONAL_TEXT, False),
    ("games_at_once", *_OPTIONAL_WHOLE, False), ("clients_at_once", *_OPTIONAL_WHOLE, False),
    ("host_cores", *_OPTIONAL_WHOLE, False),
]


PLAYED_FIELDS = [
    ("seats", lambda x: isinstance(x, list) and x and all(isinstance(s, dict) for s in x),
     "a list of seats (objects)", True),
    ("winner_index", is_whole, "a seat's number or -1", True),
    ("reason", lambda x: isinstance(x, str), "the reason the game ended", True),
    ("ticks", lambda x: is_whole(x) and x >= 0, "a whole number of ticks", True),
    ("total_vapor", lambda x: is_number(x) and x >= 0, "a number", True),
    ("order", lambda x: isinstance(x, list) and all(isinstance(grp, list) and all(map(is_whole, grp)) for grp in x),
     "groups of seat numbers", True),
    ("vapor_share", *_OPTIONAL_NUMBER, False),
]


SEAT_FIELDS = [
    ("participant", lambda x: isinstance(x, str), "a participant's name", True),
    ("kind", lambda x: isinstance(x, str), "a kind of storm", True),
    ("vapor", *_OPTIONAL_NUMBER, False), ("commands", *_OPTIONAL_WHOLE, False),
    ("refused", *_OPTIONAL_WHOLE, False),
]


def _fields_problem(record, fields, where=""):
    for name, check, words, required in fields:
        if name not in record:
            if required:
                return f"{where}{name} is missing"
            continue
        if not check(record[name]):
            return f"{where}{name} is {shown(record[name])}, expected {words}"
    return None


# Deeper than this, a record is no runner's (its seats' fields are three
# levels down), and writing it out again could exhaust Python's stack.
MAX_RECORD_DEPTH = 16


def _depth(x):
    """How deeply lists and objects nest in x (0 for a plain value)."""
    deepest, stack = 0, [(x, 0)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, (list, dict)):
            level += 1
            deepest = max(deepest, level)
            if level > MAX_RECORD_DEPTH:
                break
            stack.extend((v, level) for v in (item.values() if isinstance(item, dict) else item))
    return deepest


def game_problem(g):
    """What is wrong with a game record of a run's JSON or journal, naming
    the field; None when it can be kept as it stands."""
    if not isinstance(g, dict):
        return f"not an object but {shown(g)}"
    deep = [k for k, v in g.items() if _depth(v) >= MAX_RECORD_DEPTH]
    if deep:
        return f"{deep[0]} is nested too deeply"
    problem = _fields_problem(g, GAME_FIELDS)
    if problem or g["outcome"] == "failed":
        return problem
    problem = _fields_problem(g, PLAYED_FIELDS)
    if problem:
        return problem
    seats = g["seats"]
    for i, seat in enumerate(seats):
        if seat.get("seat") != i:
            return f"seats[{i}].seat is {shown(seat.get('seat'))}, expected {i}"
        problem = _fields_problem(seat, SEAT_FIELDS, f"seats[{i}].")
        if problem:
            return problem
    if not -1 <= g["winner_index"] < len(seats):
        return f"winner_index is {g['winner_index']}, expected -1 or a seat from 0 to {len(seats) - 1}"
    if sorted(i for grp in g["order"] for i in grp) != list(range(len(seats))):
        return f"order is {shown(g['order'])}, expected every seat from 0 to {len(seats) - 1} once"
    return None



# ---------------------------------------------------------------- run's JSON

def read_run_json(path):
    """The document of a run's JSON file as it is (any JSON value: each
    reader says what it needs of it). Raises common.InputError when it
    cannot be read (it names why), UnicodeDecodeError or another ValueError
    when it is not JSON, RecursionError when it nests too deeply to read."""
    return json.loads(common.read_input(path))


def run_json_bytes(doc):
    return (common.json_text(doc, indent=1) + "\n").encode()


def replace_run_json(doc, path):
    """Writes the run's JSON whole over path (common.write_whole); OSError
    when it cannot, the file there left as it was."""
    common.write_whole(path, run_json_bytes(doc))


def write_run_json(doc, path):
    """Writes the JSON whole or not at all (a resumed run may overwrite its
    input): True then. When it cannot be written (or path is None), the
    results go to a new file in the temporary folder (or, when that is full
    too, the home folder), named on stderr, so that no run's games are lost:
    that file's path then, or False when that failed too."""
    data = run_json_bytes(doc)
    why = "match: the run has no --json"
    if path is not None:
        # Checked again now: a file that took the name during the run is kept.
        refused = common.replace_error(path, "json")
        if refused:
            why = f"match: will not write the JSON {path}: {refused}"
        else:
            try:
                common.write_whole(path, data)
                return True
            except OSError as e:
                why = f"match: cannot write the JSON {path}: {e.strerror}"
    tried = []
    for folder in dict.fromkeys([tempfile.gettempdir(), os.path.expanduser("~")]):
        kept = None
        try:
            fd, kept = tempfile.mkstemp(prefix="match-", suffix=".json", dir=folder)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            print(f"{why}; the results are kept in {kept}", file=sys.stderr)
            return kept
        except OSError as e:
            tried.append(f"{folder} ({e.strerror})")
            if kept:
                try:
                    os.unlink(kept)
                except OSError:
                    pass
    print(f"{why}; nor could they be kept in {' or '.join(tried)}: the table below is all that is left",
          file=sys.stderr)
    return False


# ----------------------------------------------------------------- journal

# tools/match keeps every game on disk the moment it ends, in a journal of
# JSON lines beside its JSON (FILE.json -> FILE.journal.jsonl): a run that is
# killed, even by SIGKILL, loses no finished game, and --resume continues
# from the journal. A line is one of
#   {"journal": "match", "settings": {...}, "json": PATH or null, "wall_before": S}
#     when a run (or a resumed part of one) starts; wall_before is the wall
#     time of the parts before it;
#   {"game": {...}, "elapsed": S}
#     when a game ends, S seconds into its part.
# A later line for the same game replaces an earlier one.
JOURNAL_SUFFIX = ".journal.jsonl"


def journal_path(json_path):
    """The journal beside a JSON file."""
    base = json_path[:-len(".json")] if json_path.endswith(".json") else json_path
    return base + JOURNAL_SUFFIX


class JournalBusy(Exception):
    """Another run holds the journal."""


class Journal:
    """A journal open for appending, locked for as long as this process
    holds it, so that two runs never write one journal. Every line is
    written whole and flushed to the disk (fsync) before append returns.
    A line cut by a run killed while writing it is removed first."""

    def __init__(self, path):
        self.path = path
        fresh = not os.path.exists(path)
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o666)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            holders = common.journal_holders(path)
            held = f" (held by process {', '.join(holders)})" if holders else ""
            raise JournalBusy(f"{path}: another run is writing it{held}")
        st = os.fstat(self.fd)
        self.fresh = fresh or st.st_size == 0
        self.identity = (st.st_dev, st.st_ino)  # the file held, whatever later takes its name
        self._cut_tail()
        if fresh:
            # The new name itself is made durable too.
            try:
                folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
                try:
                    os.fsync(folder)
                finally:
                    os.close(folder)
            except OSError:
                pass

    def _cut_tail(self):
        """Truncates the file after its last newline."""
        size = os.fstat(self.fd).st_size
        end = size
        while end > 0:
            start = max(0, end - 65536)
            chunk = os.pread(self.fd, end - start, start)
            newline = chunk.rfind(b"\n")
            if newline >= 0:
                end = start + newline + 1
                break
            end = start
        if end != size:
            os.ftruncate(self.fd, end)

    def append(self, *records):
        """Appends the records, one line each, and flushes them to the disk."""
        data = b"".join((common.json_text(r, separators=(",", ":")) + "\n").encode() for r in records)
        size = os.fstat(self.fd).st_size
        try:
            while data:
                data = data[os.write(self.fd, data):]
            os.fsync(self.fd)
        except OSError:
            # A part of a line (a full disk) is taken back, so that a later
            # line never follows a cut one.
            try:
                os.ftruncate(self.fd, size)
            except OSError:
                pass
            raise

    def part(self, settings, json_out, wall_before, games=()):
        """The line of a run's part, then the games it carries over."""
        self.append({"journal": "match", "settings": settings, "json": json_out, "wall_before": wall_before},
                    *({"game": g, "elapsed": 0.0} for g in games))

    def game(self, game, elapsed):
        self.append({"game": game, "elapsed": round(elapsed, 3)})

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def remove_journal(path, identity=None):
    """Removes the journal at path once its games are kept elsewhere, but
    only while it is a journal and, given the (device, inode) of the file
    the run held, that very file: a file that took its name meanwhile
    (another run's output) stays."""
    try:
        st = os.lstat(path)
        if identity is not None and (st.st_dev, st.st_ino) != tuple(identity):
            return False
        if common.file_kind(path) not in ("journal", "empty"):
            return False
        os.unlink(path)
        return True
    except OSError:
        return False


def remove_journal_file(journal):
    """Closes a journal and removes the very file it held."""
    journal.close()
    remove_journal(journal.path, journal.identity)


def is_journal(path):
    """Whether the file is a journal: its first line is a journal's part line."""
    try:
        with common.open_input(path) as f:
            first = f.readline(1 << 20)
        record = json.loads(first)
    except (OSError, ValueError, RecursionError):
        return False
    return isinstance(record, dict) and record.get("journal") == "match"


def journal_damage(path):
    """How a file that holds a journal's lines but no readable first part
    line was damaged, in words (its start zeroed, its first line gone), or
    None when it is no such file: a journal, or no journal at all. A disk
    that lost a block writes NUL bytes in its place."""
    try:
        with common.open_input(path) as f:
            head = f.read(1 << 20)
    except (OSError, common.InputError):
        return None
    zeros = len(head) - len(head.lstrip(b"\0"))
    lines = [line.lstrip(b"\0") for line in head.split(b"\n")]
    first = next((line for line in lines if line.strip()), b"")
    try:
        record = json.loads(first)
    except (ValueError, RecursionError):
        record = None
    if isinstance(record, dict) and record.get("journal") == "match":
        return f"it starts with {zeros} NUL bytes" if zeros else None
    def journal_line(line):
        try:
            r = json.loads(line)
        except (ValueError, RecursionError):
            return False
        return isinstance(r, dict) and ("game" in r or r.get("journal") == "match")
    if not any(journal_line(line) for line in lines[:-1]):
        return None
    if zeros:
        return f"it starts with {zeros} NUL bytes where its first line, the run's settings, stood"
    return "its first line, the run's settings, is missing"


def read_journal(path, headless=False):
    """A journal's contents: {"settings" (of its last part), "json",
    "games" (in order, a later line for a game after an earlier one),
    "wall_seconds" (of every part up to its last game), "notes" (lines
    that were skipped, each in words)}. A last line cut short is skipped,
    and NUL bytes at a line's start (a block the disk lost) are read past;
    raises ValueError when the file holds no part line (with headless, its
    settings and json are None then, and its games are every game line),
    common.InputError (a ValueError too) when it cannot be read."""
    parts, games, notes = [], [], []
    loose = []  # game lines before the first part line
    elapsed = 0.0
    lines = common.read_input(path).split(b"\n")
    cut = lines.pop()  # after the last newline: b"" unless the last line was cut
    if cut.strip():
        notes.append(f"line {len(lines) + 1} is cut short (the run ended while writing it); skipped")
    for number, raw in enumerate(lines, 1):
        zeros = len(raw) - len(raw.lstrip(b"\0"))
        if zeros:
            raw = raw[zeros:]
            notes.append(f"line {number} starts with {zeros} NUL bytes (a block the disk lost)"
                         + ("; skipped" if not raw.strip() else "; read after them"))
        if not raw.strip():
            continue
        try:
            record = json.loads(raw)
        except (ValueError, RecursionError) as e:
            why = "nested too deeply" if isinstance(e, RecursionError) else "not JSON"
            notes.append(f"line {number} is {why}; skipped")
            continue
        if isinstance(record, dict) and record.get("journal") == "match":
            parts.append(record)
            elapsed = 0.0
        elif isinstance(record, dict) and "game" in record:
            if not parts:
                loose.append((number, record["game"]))
                continue
            games.append(record["game"])
            if isinstance(record.get("elapsed"), (int, float)) and math.isfinite(record["elapsed"]):
                elapsed = max(elapsed, float(record["elapsed"]))
        else:
            notes.append(f"line {number} is neither a part nor a game line; skipped")
    if not parts and headless:
        return {"settings": None, "json": None, "games": [g for _, g in loose], "wall_seconds": 0.0,
                "notes": notes}
    notes += [f"line {number}: a game before the first part line; skipped" for number, _ in loose]
    if not parts and loose:
        raise ValueError(f"a damaged journal: no line holds the run's settings (its first line is lost), "
                         f"so it cannot be resumed alone; its {len(loose)} finished game(s) are intact: "
                         f"--resume the run's JSON, which holds the settings, to keep them "
                         f"(FILE.json beside FILE.journal.jsonl is read with its journal)")
    if not parts:
        raise ValueError("not a journal of tools/match (no line with its settings)")
    before = parts[-1].get("wall_before")
    before = float(before) if isinstance(before, (int, float)) and math.isfinite(before) and before >= 0 else 0.0
    # A resumed part may have grown the run: its settings hold the earlier ones.
    return {"settings": parts[-1].get("settings"), "json": parts[-1].get("json"), "games": games,
            "wall_seconds": before + elapsed, "notes": notes}
