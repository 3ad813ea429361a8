"""A run's journal: the JSON lines of tools/match that keep every game on
disk the moment it ends, locked by the run that writes them, and read
back for --resume.
"""

import fcntl
import json
import math
import os

from nimbro_tools.files import InputError, file_kind, json_text, open_input, read_input
from nimbro_tools.processes import journal_holders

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
            holders = journal_holders(path)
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
        data = b"".join((json_text(r, separators=(",", ":")) + "\n").encode() for r in records)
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

    def games(self, games, elapsed):
        self.append(*({"game": g, "elapsed": round(elapsed, 3)} for g in games))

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
        if file_kind(path) not in ("journal", "empty"):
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
        with open_input(path) as f:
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
        with open_input(path) as f:
            head = f.read(1 << 20)
    except (OSError, InputError):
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
    InputError (a ValueError too) when it cannot be read."""
    parts, games, notes = [], [], []
    loose = []  # game lines before the first part line
    elapsed = 0.0
    lines = read_input(path).split(b"\n")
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
