"""Tests that tools/match never loses a result: a game the arena refuses is
one failed game, every finished game is in the journal when it ends (a run
killed with SIGKILL resumes from it), --resume reads and checks the whole
file first, resumes with the bots as they were given, keeps the failed
attempts of earlier runs and reports the whole run's wall time; a game that
ran another build than the run's is not credited. The arena
and the bot come from the environment (ARENA, NIMBRO), set by CTest."""

import contextlib
import copy
import fcntl
import hashlib
import io
import json
import math
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATCH = os.path.join(ROOT, "tools", "match")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(NIMBRO)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from nimbro_tools import options, results  # noqa: E402  (after the path it is found on)
from nimbro_tools import match as match_tool  # noqa: E402
from nimbro_tools import record as game_records  # noqa: E402

# A client bot that joins and leaves at once: the arena computes the rest
# of its game at once, so that a game takes a fraction of a second.
QUITTER = """#!/usr/bin/python3
import socket
s = socket.create_connection(("127.0.0.1", 1986))
s.sendall(b"NAME quitter\\n")
s.recv(100)
"""
# Settings under which some seeds' rainclouds do not fit in the field: the
# arena refuses to play those seeds (exit 2), and plays the others.
CROWDED = "--max-ticks 70 --clouds 300 --cloud-vapor 365,385"


def match(*args, cwd=None, env=None, timeout=150):
    return subprocess.run([sys.executable, MATCH, *args], capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, env=env)


def quitter(folder):
    path = os.path.join(folder, "q.py")
    with open(path, "w") as f:
        f.write(QUITTER)
    os.chmod(path, 0o755)
    return path


# A client bot that joins and idles until the arena closes its connection.
IDLER = """#!/usr/bin/python3
import socket
s = socket.create_connection(("127.0.0.1", 1986))
s.sendall(b"NAME idler\\n")
while s.recv(4096):
    pass
"""


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def processes_naming(folder):
    """Pids of running processes whose command line names a file in folder."""
    return [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and int(pid) != os.getpid()
            and any(a.startswith(folder.encode() + b"/") for a in cmdline(pid).split(b"\0"))]


def read(path):
    with open(path) as f:
        return json.load(f)


def journal_games(path):
    """The games of a journal's whole lines (a line being written is not
    yet one) by seed, the last line of each."""
    with open(path) as f:
        lines = [json.loads(line) for line in f if line.endswith("\n")]
    return {r["game"]["seed"]: r["game"] for r in lines if "game" in r}


def contents(folder):
    """Every file of a folder (not its subfolders) by name, as bytes."""
    out = {}
    for name in os.listdir(folder):
        if os.path.isfile(os.path.join(folder, name)):
            with open(os.path.join(folder, name), "rb") as f:
                out[name] = f.read()
    return out


def journal_records(path):
    with open(path) as f:
        return [json.loads(line)["game"] for line in f if line.endswith("\n") and '"game"' in line]


def kill_after_games(argv, journal, games, env=None):
    """Starts tools/match, waits until its journal holds `games` games and
    kills it with SIGKILL (the runner alone, as the OOM killer would);
    returns its standard error."""
    with tempfile.TemporaryFile("w+") as err:
        return _kill_after_games(argv, journal, games, env, err)


def _kill_after_games(argv, journal, games, env, err):
    p = subprocess.Popen([sys.executable, MATCH, *argv], stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and p.poll() is None:
            path = journal() if callable(journal) else journal
            if path and os.path.exists(path) and len(journal_games(path)) >= games:
                break
            time.sleep(0.05)
        if p.poll() is not None:
            err.seek(0)
            raise AssertionError(f"the run ended before it was killed: {err.read()}")
        p.kill()
        p.wait()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    time.sleep(0.5)  # parallel and its games end on the runner's death
    err.seek(0)
    return err.read()


def played_game(seed, lineup, participants, label="A"):
    """A game record as the runner writes it, for the checks of --resume."""
    seats = [{"seat": i, "participant": p, "kind": "client" if i == 0 else p, "name": p, "vapor": 10.0,
              "in_game": True, "out_tick": None, "left_tick": None, "commands": 3, "refused": 0}
             for i, p in enumerate(participants)]
    return {"job": str(seed), "seed": seed, "lineup": lineup, "command": f"match-game --seed {seed}",
            "host": "h", "wall_seconds": 1.0, "arena_exit": 0, "games_at_once": 1, "host_cores": 2,
            "replay": None, "bot_label": label, "outcome": "win", "winner": participants[0],
            "winner_index": 0, "reason": "majority", "ticks": 100, "seconds": 1.5, "total_vapor": 30.0,
            "seats": seats, "order": [[i] for i in range(len(seats))], "lost_by": [], "abnormal": None,
            "bot": "/b/nimbro", "vapor_share": 0.33, "bot_exit": 0, "attempts": []}


def run_doc(seeds=(1, 3)):
    settings = {"lineups": ["idle,idle"], "seeds": list(seeds), "bot": ["./q.py"], "arena": None,
                "build": "/nonexistent/build", "arena_args": ["--max-ticks", "70"], "cwd": "/tmp"}
    games = [played_game(s, "idle,idle", ["./q.py", "idle", "idle"]) for s in range(seeds[0], seeds[1] + 1)]
    return {"settings": settings, "wall_seconds": 12.5, "games": games}


def deep(depth):
    return "[" * depth + "]" * depth


class Checks(unittest.TestCase):
    def setUp(self):
        self.m = match_tool
        self.tmp = tempfile.mkdtemp(prefix="match-results-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, name, doc):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))
        return path

    def test_a_damaged_or_edited_file_is_refused_or_its_bad_games_played_again(self):
        def edit(change):
            doc = run_doc()
            change(doc)
            return doc
        refused = [  # the file, words of the refusal
            (edit(lambda d: d["settings"]["seeds"].reverse()), "settings.seeds is [3, 1]"),
            (edit(lambda d: d["settings"].update(seeds=["1", "3"])), "settings.seeds is"),
            (edit(lambda d: d["settings"].pop("lineups")), "settings.lineups is missing"),
            (edit(lambda d: d["settings"].update(bot="./q.py")), "settings.bot is"),
            (edit(lambda d: d["settings"].update(arena_args="--max-ticks 70")), "settings.arena_args is"),
            (edit(lambda d: d["settings"].update(time_limit=1e-300)), "settings.time_limit is 1e-300, expected a number of seconds of at least 1"),
            (edit(lambda d: d.update(games={"1": {}})), "games is"),
            (edit(lambda d: d.update(wall_seconds="12")), "wall_seconds is"),
            (edit(lambda d: d.pop("settings")), "settings is null"),
            ('{"settings": ' + deep(100000) + "}", "nested too deeply"),
            ("[1, 2]", "not an object"),
            ('{"settings": {', "not the JSON of a match run"),
        ]
        for doc, words in refused:
            with self.subTest(words=words):
                with self.assertRaises(ValueError) as caught:
                    results.load_resume(self.write("run.json", doc))
                self.assertIn(words, str(caught.exception))
        replayed = [  # an edit of game 2 (seed 2), the words of its note
            (lambda g: g.pop("seats"), "seats is missing"),
            (lambda g: g.update(winner_index=None), "winner_index is null"),
            (lambda g: g.update(winner_index=3), "winner_index is 3, expected -1 or a seat from 0 to 2"),
            (lambda g: g.update(ticks="100"), "ticks is '100'"),
            (lambda g: g["seats"][1].update(vapor="x"), "seats[1].vapor is 'x'"),
            (lambda g: g["seats"][1].update(seat=0), "seats[1].seat is 0, expected 1"),
            (lambda g: g.update(order=[[0], [1]]), "order is [[0], [1]]"),
            (lambda g: g.update(total_vapor=float("nan")), "total_vapor is NaN"),
            (lambda g: g.update(outcome="won"), "outcome is 'won'"),
            (lambda g: g.update(extra=json.loads(deep(900))), "extra is nested too deeply"),
        ]
        for change, words in replayed:
            with self.subTest(words=words):
                doc = run_doc()
                change(doc["games"][1])
                got = results.load_resume(self.write("run.json", doc))
                self.assertEqual([g["seed"] for g in got["games"]], [1, 3])
                [note] = got["notes"]
                self.assertIn("games[1] (seed 2, idle,idle): " + words, note)
                self.assertIn("played again", note)
        # Records that are not objects are played again too.
        doc = run_doc()
        doc["games"][0] = "seed 1"
        got = results.load_resume(self.write("run.json", doc))
        self.assertEqual([g["seed"] for g in got["games"]], [2, 3])
        self.assertIn("games[0]: not an object", got["notes"][0])

    def test_a_damaged_journal_is_named_so_and_its_games_kept_where_they_can_be(self):
        doc = run_doc()
        part = json.dumps({"journal": "match", "settings": doc["settings"], "json": None, "wall_before": 0})
        games = [json.dumps({"game": g, "elapsed": 1.0}) for g in doc["games"]]
        cases = [  # journal text, a JSON beside it, games read or the words of the refusal
            ("\n".join(games) + "\n", False, "a damaged journal: no line holds the run's settings"),
            ("\0" * 300 + "\n".join(games[1:]) + "\n", False, "its 2 finished game(s) are intact: --resume the run's JSON"),
            # Zeros before an intact first line are read past.
            ("\0" * 4096 + part + "\n" + "\n".join(games) + "\n", False, 3),
            # The JSON beside it holds the settings; the journal the games.
            ("\n".join(games) + "\n", True, 3),
            ("\0" * 300 + "\n".join(games[1:]) + "\n", True, 2),
        ]
        for text, beside, expected in cases:
            with self.subTest(text=text[:20], beside=beside):
                for name in os.listdir(self.tmp):
                    os.unlink(os.path.join(self.tmp, name))
                journal = self.write("m.journal.jsonl", text)
                if beside:
                    self.write("m.json", dict(doc, games=[]))
                for given in [journal] + ([os.path.join(self.tmp, "m.json")] if beside else []):
                    if isinstance(expected, str):
                        with self.assertRaises(ValueError) as caught:
                            results.load_resume(given)
                        self.assertIn(expected, str(caught.exception))
                        continue
                    got = results.load_resume(given)
                    self.assertEqual(len(got["games"]), expected, given)
                    self.assertEqual(got["settings"], doc["settings"])
                    self.assertTrue(any("NUL bytes" in n or "damaged journal" in n for n in got["notes"]), got["notes"])
                    self.assertFalse(any("skipped" in n and "NUL" not in n for n in got["notes"]), got["notes"])
        # Named otherwise, a damaged journal is still no JSON that failed to parse.
        with self.assertRaises(ValueError) as caught:
            results.load_resume(self.write("other.json", "\0" * 8 + "\n".join(games) + "\n"))
        self.assertIn("damaged journal", str(caught.exception))
        with self.assertRaises(ValueError) as caught:
            results.load_resume(self.write("zeros.json", "\0" * 64))
        self.assertNotIn("codec", str(caught.exception))

    def test_resume_compares_what_the_bots_of_bot_are(self):
        here = os.getcwd()
        tuned = os.path.join(BUILD, "src", "control", "nimbro-tuned")
        cases = [  # the run's --bot, the --bot given now, refused
            ([], ["nimbro"], False),
            ([], [NIMBRO], False),
            ([], [os.path.join(BUILD, "src", ".", "control", "nimbro")], False),
            (["nimbro-tuned", "nimbro"], [tuned, "nimbro"], False),
            ([], ["nimbro-tuned"], True),
            (["nimbro-tuned", "nimbro"], ["nimbro", "nimbro-tuned"], True),
            (["nimbro"], ["x=nimbro"], True),
        ]
        for kept, given, refused in cases:
            with self.subTest(kept=kept, given=given):
                settings = {"lineups": ["greedy,greedy"], "seeds": [1, 2], "bot": kept, "arena": None,
                            "build": BUILD, "arena_args": [], "cwd": here}
                path = self.write("run.json", {"settings": settings, "games": []})
                argv = ["--resume", path, *(w for b in given for w in ("--bot", b))]
                if refused:
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err), self.assertRaises(SystemExit):
                        options.parse_args(argv)
                    self.assertIn("--bot cannot change in a resumed run", err.getvalue())
                else:
                    self.assertEqual(options.parse_args(argv).bot, kept)
                self.assertEqual(os.getcwd(), here)

    def test_games_outside_the_settings_are_never_dropped(self):
        args = options.parse_args(["--seeds", "1..3", "--lineup", "idle,idle", "--bot", "./q.py"])
        jobs = self.m.make_jobs(args, "/b/arena", {"./q.py": "/x/q.py"}, False)
        doc = run_doc()
        failed = {"seed": 2, "lineup": "idle,idle", "bot_label": "A", "outcome": "failed", "command": "c",
                  "error": "no result", "attempts": [{"host": None, "exit": 1, "error": "first"}]}
        doc["games"][1] = failed
        previous = results.load_resume(self.write("run.json", doc))
        previous["path"] = "run.json"
        kept, earlier = self.m.resumed_games(previous, jobs)
        self.assertEqual(sorted(g["seed"] for g in kept.values()), [1, 3])
        # The failed game's attempts go with it into its new attempts.
        self.assertEqual(earlier, {jobs[1]["id"]: failed["attempts"]})
        # Seats of other participants than the run's are played again.
        other = copy.deepcopy(previous)
        other["games"][0]["seats"][0]["participant"] = "/abs/q.py"
        kept, _ = self.m.resumed_games(other, jobs)
        self.assertEqual(sorted(g["seed"] for g in kept.values()), [3])
        # A game the settings do not cover stops the resume: it would be lost.
        edited = copy.deepcopy(previous)
        edited["games"].append(played_game(9, "idle,idle", ["./q.py", "idle", "idle"]))
        with self.assertRaises(SystemExit) as caught:
            self.m.resumed_games(edited, jobs)
        self.assertEqual(caught.exception.code, 2)

    def test_the_journal_survives_a_cut_line_and_is_held_by_one_run(self):
        path = os.path.join(self.tmp, "run.journal.jsonl")
        journal = game_records.Journal(path)
        self.assertTrue(journal.fresh)
        journal.part({"seeds": [1, 3]}, None, 4.0)
        journal.game({"seed": 1}, 2.5)
        with self.assertRaises(game_records.JournalBusy) as caught:
            game_records.Journal(path)
        self.assertIn(f"another run is writing it (held by process {os.getpid()} (", str(caught.exception))
        journal.close()
        with open(path, "a") as f:
            f.write('{"game": {"seed": 2}, "ela')  # the run was killed while writing
        got = game_records.read_journal(path)
        self.assertEqual(got["games"], [{"seed": 1}])
        self.assertEqual(got["wall_seconds"], 6.5)
        self.assertIn("line 3 is cut short", got["notes"][0])
        # Opened again, the cut line is removed before anything is added.
        journal = game_records.Journal(path)
        self.assertFalse(journal.fresh)
        journal.game({"seed": 3}, 1.0)
        journal.close()
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual([json.loads(line).get("game") for line in lines], [None, {"seed": 1}, {"seed": 3}])
        # A line that is not JSON in the middle is skipped, and said so.
        with open(path, "w") as f:
            f.write('{"journal": "match", "settings": {}}\nnot json\n{"game": {"seed": 4}}\n')
        got = game_records.read_journal(path)
        self.assertEqual((got["games"], got["notes"]), ([{"seed": 4}], ["line 2 is not JSON; skipped"]))
        with open(path, "w") as f:
            f.write('{"game": {"seed": 4}}\n')
        with self.assertRaises(ValueError):
            game_records.read_journal(path)
        self.assertEqual(game_records.journal_path("/x/r.json"), "/x/r.journal.jsonl")
        self.assertEqual(game_records.journal_path("/x/r"), "/x/r.journal.jsonl")

    def test_a_resume_never_lets_another_run_take_its_place(self):
        """The same command started twice makes two runs: their files never
        stand for each other."""
        ours, theirs = run_doc(), run_doc()
        ours["settings"]["run_id"], theirs["settings"]["run_id"] = "run-ours", "run-theirs"
        for doc in (ours, theirs):  # a run that is not refused builds nothing outside the test's folder
            doc["settings"].update(build=os.path.join(self.tmp, "build"), arena=ARENA)
        out = self.write("m.json", ours)
        journal = game_records.journal_path(out)

        def journal_of(settings, json_path):
            with open(journal, "w") as f:
                f.write(json.dumps({"journal": "match", "settings": settings, "json": json_path}) + "\n")
                f.write(json.dumps({"game": theirs["games"][0], "elapsed": 1.0}) + "\n")
        cases = [  # the journal's run, --resume, the words naming both runs
            ("run-theirs", out, f"the journal beside it, {journal}, is of another run (run id run-theirs; "
                                f"{out} is of run id run-ours)"),
            ("run-theirs", journal, f"its run (run id run-theirs) writes to {out}, which is the JSON of another "
                                    f"run (run id run-ours)"),
        ]
        for run_id, given, words in cases:
            with self.subTest(resume=given):
                journal_of(dict(theirs["settings"], run_id=run_id), out)
                before = contents(self.tmp)
                r = match("--resume", given)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(contents(self.tmp), before)
        # A journal of the same run is taken with its JSON, as before.
        journal_of(dict(ours["settings"]), out)
        self.assertEqual(results.load_resume(out)["settings"]["run_id"], "run-ours")

    def test_a_file_that_took_the_journals_name_is_never_removed_or_replaced(self):
        saved = tempfile.tempdir
        tempfile.tempdir = self.tmp  # where a JSON that cannot be written goes instead
        self.addCleanup(setattr, tempfile, "tempdir", saved)
        path = os.path.join(self.tmp, "a.journal.jsonl")
        journal = game_records.Journal(path)
        journal.part({"seeds": [1, 1]}, None, 0.0)
        journal.close()
        state = self.m.RunState(options.Settings(out=os.path.join(self.tmp, "a.json")), journal=journal)
        # Another run's JSON took the journal's name while this run played.
        other = self.write("other.json", run_doc())
        os.replace(other, path)
        self.m.settle_journal(state, True, True)
        self.assertEqual(read(path), run_doc(), "the file that took the journal's name was removed")
        # And a JSON is never written over a journal that took its name.
        path = os.path.join(self.tmp, "b.journal.jsonl")
        with open(path, "w") as f:
            f.write('{"journal": "match", "settings": {}}\n')
        kept = game_records.write_run_json(run_doc(), path)
        self.assertIsInstance(kept, str)
        self.assertEqual(read(kept), run_doc())
        with open(path) as f:
            self.assertEqual(f.read(), '{"journal": "match", "settings": {}}\n')
        # The run's own journal, still the file it held, goes.
        path = os.path.join(self.tmp, "c.journal.jsonl")
        journal = game_records.Journal(path)
        journal.part({"seeds": [1, 1]}, None, 0.0)
        journal.close()
        state.journal = journal
        self.m.settle_journal(state, True, True)
        self.assertFalse(os.path.exists(path))

    def test_every_file_holds_standard_json(self):
        # A number JSON has no word for (an infinite bound, a NaN share) is
        # written as null, by the journal and by the run's JSON alike.
        def strict(text):
            def refuse(word):
                raise ValueError(f"{word} is not JSON")
            return json.loads(text, parse_constant=refuse)

        record = {"seed": 1, "vapor_share": math.nan, "sprt": {"bounds": [-math.inf, math.inf]}, "ticks": 7}
        written = {"seed": 1, "vapor_share": None, "sprt": {"bounds": [None, None]}, "ticks": 7}
        path = os.path.join(self.tmp, "run.journal.jsonl")
        journal = game_records.Journal(path)
        journal.game(record, 1.0)
        journal.close()
        with open(path) as f:
            self.assertEqual(strict(f.read())["game"], written)
        out = os.path.join(self.tmp, "run.json")
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertIs(game_records.write_run_json({"games": [record]}, out), True)
        with open(out) as f:
            self.assertEqual(strict(f.read()), {"games": [written]})

    def test_only_the_folders_of_dead_runs_are_cleaned_up(self):
        saved = tempfile.tempdir
        tempfile.tempdir = self.tmp
        try:
            stale = os.path.join(self.tmp, "match-run-stale")
            os.makedirs(stale)
            open(os.path.join(stale, "lock"), "w").close()  # its run is gone: nobody holds the lock
            making = os.path.join(self.tmp, "match-run-making")  # a run making its folder
            os.makedirs(making)
            other = os.path.join(self.tmp, "match-other")
            os.makedirs(other)
            with self.m.Workdir() as live:
                self.assertFalse(os.path.exists(stale))
                self.m.remove_stale_workdirs()  # as another run starting now does
                self.assertTrue(os.path.isfile(os.path.join(live, "lock")))
                self.assertTrue(os.path.isdir(making))
                self.assertTrue(os.path.isdir(other))
            self.assertFalse(os.path.exists(live))
        finally:
            tempfile.tempdir = saved

    def test_the_arena_check_decides_only_what_holds_for_every_seed(self):
        self.assertEqual(self.m.without_clouds(["--clouds", "300", "--max-ticks", "9", "--clouds=12"]),
                         ["--clouds", "0", "--max-ticks", "9", "--clouds=0"])
        cases = [  # arena arguments, words of the refusal or None
            (CROWDED.split(), None),
            (["--clouds", "301"], "--clouds"),
            (["--clouds", "300", "--storm-vapor", "0"], "--storm-vapor"),
            (["--max-ticks", "70"], None),
        ]
        for argv, words in cases:
            with self.subTest(argv=argv):
                error = self.m.arena_args_error(ARENA, argv)
                if words is None:
                    self.assertIsNone(error)
                else:
                    self.assertIn(words, error or "")


class Runs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="match-results-")
        self.bot = quitter(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_the_games_of_a_killed_runner_end_with_it(self):
        idler = os.path.join(self.tmp, "idler.py")
        with open(idler, "w") as f:
            f.write(IDLER)
        os.chmod(idler, 0o755)
        out = os.path.join(self.tmp, "m.json")
        journal = game_records.journal_path(out)
        # Games of 1000 s, ended only by a stop; the runner and parallel are
        # killed together (as the OOM killer may), so no one passes a stop on.
        p = subprocess.Popen([sys.executable, MATCH, "--arena", ARENA, "--bot", idler, "--games", "2", "--jobs", "2",
                              "--lineup", "idle", "--arena-args", "--max-ticks 100000 --tick-rate 100", "--json", out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while len([pid for pid in processes_naming(self.tmp) if b"--inside" in cmdline(pid)]) < 2:
                self.assertLess(time.monotonic(), deadline, "the games did not start")
                self.assertIsNone(p.poll())
                time.sleep(0.1)
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                parallel = [int(c) for c in f.read().split()]
            for pid in [p.pid, *parallel]:
                os.kill(pid, signal.SIGKILL)
            p.wait()
            deadline = time.monotonic() + 15
            while processes_naming(self.tmp) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(processes_naming(self.tmp), [], "the games played on")
            game_records.Journal(journal).close()  # free: no one else holds it
        finally:
            for pid in processes_naming(self.tmp):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            if p.poll() is None:
                p.kill()
                p.wait()

    def test_a_game_the_arena_refuses_fails_alone(self):
        # Without --json, in a temporary folder of its own: its journal stays there.
        tmp = os.path.join(self.tmp, "tmp")
        os.makedirs(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        r = match("--arena", ARENA, "--bot", self.bot, "--games", "6", "--jobs", "1", "--lineup", "greedy,idle",
                  "--arena-args", CROWDED, env=env)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        [name] = [n for n in os.listdir(tmp) if n.endswith(game_records.JOURNAL_SUFFIX)]
        journal = os.path.join(tmp, name)
        self.assertIn(f"kept in {journal}; --resume {journal} plays the rest", r.stderr)
        games = journal_games(journal)
        self.assertEqual(sorted(games), [1, 2, 3, 4, 5, 6])
        failed = [g for g in games.values() if g["outcome"] == "failed"]
        self.assertTrue(failed, "some seed's rainclouds fit in none of these fields")
        self.assertLess(len(failed), 6)
        for g in games.values():
            self.assertEqual(len(g["attempts"]), 1, g)
        for g in failed:
            self.assertIn("do not fit", g["error"])
            self.assertIn(f"greedy,idle seed {g['seed']}: failed", r.stdout)
        self.assertIn(f"6 games: {6 - len(failed)} played, {len(failed)} failed", r.stdout)
        # Resumed into a JSON, the failed games are played again and keep
        # their first attempts; the journals go.
        out = os.path.join(self.tmp, "r.json")
        r = match("--resume", journal, "--json", out, env=env)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        again = {g["seed"]: g for g in read(out)["games"]}
        self.assertEqual(sorted(again), [1, 2, 3, 4, 5, 6])
        for g in failed:
            self.assertEqual(len(again[g["seed"]]["attempts"]), 2)
            self.assertEqual(again[g["seed"]]["attempts"][0], g["attempts"][0])
        self.assertEqual([n for n in os.listdir(tmp) if n.startswith("match-")], [])
        self.assertFalse(os.path.exists(game_records.journal_path(out)), "the journal outlived the JSON")

    def test_each_game_reaches_the_journal_once_and_whole(self):
        # match-game's line carries its login and exit: the game is written
        # as it ends, complete, and never again when its round is settled.
        tmp = os.path.join(self.tmp, "tmp")
        os.makedirs(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        r = match("--arena", ARENA, "--bot", self.bot, "--games", "6", "--jobs", "2", "--lineup", "greedy,idle",
                  "--arena-args", CROWDED, "--retries", "0", env=env)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        [name] = [n for n in os.listdir(tmp) if n.endswith(game_records.JOURNAL_SUFFIX)]
        records = journal_records(os.path.join(tmp, name))
        self.assertEqual(sorted(g["job"] for g in records), list("123456"), "a game was written twice")
        played = [g for g in records if g["outcome"] != "failed"]
        self.assertTrue(played, "some seed's rainclouds fit in one of these fields")
        for g in played:
            self.assertEqual(g["attempts"], [{"host": None, "exit": 0, "signal": 0}], g)
            self.assertRegex(g["build"]["programs"], r"^[0-9a-f]{16}$")
            self.assertEqual(sorted(g["ran"]), sorted([os.path.abspath(ARENA), self.bot]))

    def test_the_json_is_written_before_the_ratings_are_fitted(self):
        # The real tool with one part of the statistics replaced: a fit that
        # stops short of the optimum (as the optimiser alone did on large
        # leagues), and a fault anywhere in the ratings.
        cases = [  # the replacement, the exit code, what stderr says
            ("stats._polish = lambda parts, theta, steps=50: (theta, parts(theta)[2], 1e-4)", 0,
             "match: no ratings: the rating fit did not converge"),
            ("match.with_ratings = lambda *args: 1 / 0", 1, "ZeroDivisionError"),
        ]
        for replacement, code, text in cases:
            with self.subTest(replacement=replacement):
                out = os.path.join(self.tmp, "r.json")
                program = (f"import sys\nsys.path.insert(0, {os.path.join(ROOT, 'tools')!r})\n"
                           f"from nimbro_tools import match, stats\n{replacement}\nmatch.run(sys.argv[1:])\n")
                r = subprocess.run([sys.executable, "-c", program, "--arena", ARENA, "--bot", self.bot, "--games",
                                    "3", "--jobs", "1", "--arena-args", "--max-ticks 50", "--json", out],
                                   capture_output=True, text=True, timeout=150)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
                doc = read(out)
                self.assertEqual(sorted(g["seed"] for g in doc["games"]), [1, 2, 3])
                self.assertTrue(doc["summary"]["rows"])
                self.assertTrue(all(row["games"] >= 3 for row in doc["summary"]["rows"]))
                if code == 0:
                    self.assertEqual((doc["ratings"], doc["rating_difference"]), ({}, None))
                    self.assertIn("did not converge", doc["ratings_error"])
                    self.assertFalse(os.path.exists(game_records.journal_path(out)))
                else:
                    # Written before the fault, without ratings; its journal
                    # is kept, and a resumed run adds the ratings.
                    self.assertNotIn("ratings", doc)
                    self.assertTrue(os.path.exists(game_records.journal_path(out)))
                    r = match("--resume", out)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    doc = read(out)
                    self.assertEqual(sorted(doc["ratings"]), sorted(doc["pairwise"]["participants"]))
                    self.assertIsNone(doc["ratings_error"])
                os.unlink(out)

    def test_a_replay_name_too_long_for_the_file_system_fails_its_game_alone(self):
        # A bot's file name that makes the replay pages' names of two-digit
        # seeds longer than a file name may be.
        long_bot = shutil.copy(self.bot, os.path.join(self.tmp, "b" * 235))
        out = os.path.join(self.tmp, "r.json")
        r = match("--arena", ARENA, "--lineup", f"{long_bot},idle", "--seeds", "8..11", "--jobs", "1",
                  "--arena-args", "--max-ticks 50", "--replays", os.path.join(self.tmp, "pages"),
                  "--replays-all", "--json", out)
        self.assertNotEqual(r.returncode, 2, r.stdout + r.stderr)
        doc = read(out)
        self.assertEqual(sorted(g["seed"] for g in doc["games"]), [8, 9, 10, 11])
        for g in doc["games"]:
            if g["outcome"] == "failed":
                self.assertIn(f"seed {g['seed']}: failed", r.stdout)
            else:
                self.assertTrue(os.path.isfile(g["replay"]), g)

    def test_a_killed_run_resumes_from_its_journal(self):
        out = os.path.join(self.tmp, "k.json")
        journal = game_records.journal_path(out)
        argv = ["--arena", ARENA, "--bot", self.bot, "--games", "8", "--jobs", "1", "--lineup", "idle",
                "--arena-args", "--max-ticks 200", "--json", out]
        # A temporary folder of its own, to see what a killed run leaves there.
        tmp = os.path.join(self.tmp, "tmp")
        os.makedirs(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        kill_after_games(argv, journal, 3, env)
        self.assertFalse(os.path.exists(out))
        first = journal_games(journal)
        self.assertGreaterEqual(len(first), 3)
        # Killed before its round was settled, its games are labelled all
        # the same: the build they ran, and their one attempt.
        for g in first.values():
            self.assertRegex(g["build"]["programs"], r"^[0-9a-f]{16}$")
            self.assertEqual(sorted(g["ran"]), sorted([os.path.abspath(ARENA), self.bot]))
            self.assertEqual([(a["host"], a["exit"]) for a in g["attempts"]], [(None, 0)], g)
        # While another process holds the journal, --resume is refused
        # before it says what it would play.
        with open(journal) as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = match("--resume", out, "--jobs", "1", env=env)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("another run is writing it", r.stderr)
        self.assertNotIn("to play", r.stderr)
        left = [n for n in os.listdir(tmp) if n.startswith("match-")]
        self.assertEqual([n for n in left if n.startswith("match-run-")], left, "an empty log was left")
        self.assertTrue(left, "the killed run left no folder of parallel's files")
        # As if killed while writing a line.
        with open(journal, "a") as f:
            f.write('{"game": {"seed": 7, "lineup": "id')
        # The resumed run is killed too, after two more games.
        err = kill_after_games(["--resume", out, "--jobs", "1"], journal, len(first) + 2, env)
        self.assertIn(f"{len(first)} played before", err)
        self.assertIn("cut short", err)
        for name in left:
            self.assertFalse(os.path.exists(os.path.join(tmp, name)), "the killed run's folder is still there")
        second = journal_games(journal)
        records = journal_records(journal)
        r = match("--resume", out, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"{len(second)} played before, {8 - len(second)} to play", r.stderr)
        self.assertEqual([n for n in os.listdir(tmp) if n.startswith("match-")], [])
        doc = read(out)
        self.assertEqual(sorted(g["seed"] for g in doc["games"]), list(range(1, 9)))
        # No game was played twice: every record of a seed is of one game.
        by_seed = {g["seed"]: g for g in doc["games"]}
        for g in records:
            self.assertEqual(by_seed[g["seed"]]["wall_seconds"], g["wall_seconds"])
            self.assertEqual(by_seed[g["seed"]]["command"], g["command"])
        self.assertFalse(os.path.exists(journal))
        # The wall time is the whole run's, on the terminal as in the JSON.
        self.assertGreater(doc["wall_seconds"], doc["part_wall_seconds"])
        self.assertRegex(r.stdout, rf"8 games in \d+s wall time \(this part: {8 - len(second)} games in \d+s\)")

    def test_games_that_ran_another_build_are_not_credited(self):
        # The bot is replaced by another version of it once two games have
        # ended: the games after run the other one.
        out = os.path.join(self.tmp, "b.json")
        p = subprocess.Popen([sys.executable, MATCH, "--arena", ARENA, "--bot", self.bot, "--games", "8", "--jobs",
                              "1", "--lineup", "idle", "--arena-args", "--max-ticks 200", "--json", out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 90
            journal = game_records.journal_path(out)
            while time.monotonic() < deadline and not (os.path.exists(journal) and len(journal_games(journal)) >= 2):
                time.sleep(0.02)
            with open(self.bot + ".new", "w") as f:
                f.write(QUITTER + "# another version\n")
            os.chmod(self.bot + ".new", 0o755)
            os.replace(self.bot + ".new", self.bot)
            stdout, stderr = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 1, stdout + stderr)
        games = read(out)["games"]
        self.assertEqual(sorted(g["seed"] for g in games), list(range(1, 9)))
        with open(self.bot, "rb") as f:
            replaced = hashlib.sha256(f.read()).hexdigest()
        credited = [g for g in games if g["outcome"] != "failed"]
        other = [g for g in games if g["outcome"] == "failed"]
        self.assertGreaterEqual(len(credited), 2)
        self.assertTrue(other, "a game ran after the bot was replaced")
        self.assertEqual(len({g["ran"][self.bot] for g in credited}), 1)
        self.assertNotEqual(credited[0]["ran"][self.bot], replaced)
        for g in other:
            self.assertIn(f"it ran another build than this run's: {self.bot} differs from this machine's", g["error"])
            self.assertEqual(len(g["attempts"]), 1, "not played again with the other build")

    def test_a_killed_run_without_json_names_its_journal(self):
        argv = ["--arena", ARENA, "--bot", self.bot, "--games", "5", "--jobs", "1", "--lineup", "idle",
                "--arena-args", "--max-ticks 200"]
        named = []

        def journal():
            with open(err_path) as f:
                text = f.read()
            if "--resume " in text:
                named[:] = [text.split("--resume ")[1].split()[0]]
            return named[0] if named else None
        err_path = os.path.join(self.tmp, "err")
        with open(err_path, "w+") as err:
            _kill_after_games(argv, journal, 2, None, err)
        [path] = named
        try:
            self.assertTrue(path.endswith(game_records.JOURNAL_SUFFIX), path)
            played = len(journal_games(path))
            # Resumed into a JSON, and killed again: the new journal beside
            # that JSON holds the games carried over too.
            out = os.path.join(self.tmp, "all.json")
            again = ["--resume", path, "--json", out, "--jobs", "1"]
            kill_after_games(again, game_records.journal_path(out), played + 1)
            self.assertFalse(os.path.exists(out))
            kept = journal_games(game_records.journal_path(out))
            self.assertGreater(len(kept), played)
            r = match(*again)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn(f"--resume {out} plays the rest", r.stderr)
            r = match("--resume", out)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn(f"{len(kept)} played before", r.stderr)
            self.assertEqual(sorted(g["seed"] for g in read(out)["games"]), [1, 2, 3, 4, 5])
            self.assertFalse(os.path.exists(game_records.journal_path(out)), "the journal outlived the JSON")
        finally:
            if os.path.exists(path):
                os.unlink(path)

    def test_a_run_resumes_with_the_bots_as_given(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        cases = [  # --bot as given, build folder
            ("./q.py", BUILD),
            ("python3 q.py", BUILD),
            ("nimbro-tuned", os.path.relpath(BUILD, self.tmp)),
        ]
        for bot, build in cases:
            with self.subTest(bot=bot):
                out = os.path.join(self.tmp, "b.json")
                r = match("--arena", ARENA, "--build", build, "--bot", bot, "--games", "2", "--jobs", "2",
                          "--lineup", "idle", "--arena-args", "--max-ticks 30", "--json", out, cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                doc = read(out)
                self.assertEqual(doc["settings"]["bot"], [bot])
                first = {g["seed"]: g for g in doc["games"]}
                # Without seed 2's record, resumed from another folder.
                doc["games"] = [first[1]]
                with open(out, "w") as f:
                    json.dump(doc, f)
                r = match("--resume", out, cwd=elsewhere)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("1 played before, 1 to play", r.stderr)
                again = read(out)
                self.assertEqual(again["games"][0], dict(first[1], job=again["games"][0]["job"]))
                self.assertEqual([[s["participant"] for s in g["seats"]] for g in again["games"]],
                                 [[bot, "idle"]] * 2)
                self.assertEqual(set(again["ratings"]), {bot, "idle"})
                self.assertEqual({r["participant"]: r["games"] for r in again["summary"]["rows"]},
                                 {bot: 2, "idle": 2})

    def test_a_refused_resume_leaves_the_file_as_it_was(self):
        cases = [('{"settings": ' + deep(100000) + "}", "nested too deeply"),
                 (json.dumps(dict(run_doc(), games="none")), "games is 'none'")]
        for text, words in cases:
            with self.subTest(words=words):
                path = os.path.join(self.tmp, "r.json")
                with open(path, "w") as f:
                    f.write(text)
                r = match("--resume", path)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertIn(words, r.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), text)


class Grow(unittest.TestCase):
    """A round robin played for real, then grown by --resume with more seeds
    and a line-up; what cannot change is refused and leaves the file as it
    was; a grown run cut short resumes from its journal."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="match-grow-")
        quitter(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_round_robin_grows_by_seeds_and_lineups(self):
        out = os.path.join(self.tmp, "run.json")
        r = match("--arena", ARENA, "--build", BUILD, "--round-robin", "2", "--participants", "q=./q.py,greedy,idle",
                  "--games", "2", "--jobs", "2", "--arena-args", "--max-ticks 30", "--json", out, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        first = read(out)
        self.assertEqual(first["settings"]["lineups"], ["q=./q.py,greedy", "q=./q.py,idle", "greedy,idle"])
        self.assertEqual(sorted((g["lineup"], g["seed"]) for g in first["games"]),
                         sorted((lu, s) for lu in first["lineups"] for s in (1, 2)))
        self.assertEqual({s["participant"] for g in first["games"] for s in g["seats"]}, {"q", "greedy", "idle"})
        self.assertEqual(set(first["ratings"]), {"q", "greedy", "idle"})
        self.assertEqual(first["clients"], {"q": os.path.join(self.tmp, "q.py")})
        self.assertEqual(first["lineup_names"], {"q=./q.py,greedy": "q,greedy", "q=./q.py,idle": "q,idle",
                                                 "greedy,idle": "greedy,idle"})
        self.assertRegex(r.stdout, r"\| q +\| q,greedy +\| 2 ")

        r = match("--resume", out, "--games", "3", "--lineup", "q=./q.py,greedy,greedy", "--lineup", "./q.py,idle",
                  "--jobs", "2", cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("the run grows by seeds 3..3 and 1 line-up (q=./q.py,greedy,greedy)", r.stderr)
        self.assertIn("12 games (3 seeds 1..3 x 4 line-ups)", r.stderr)
        self.assertIn("6 played before, 6 to play", r.stderr)
        grown = read(out)
        self.assertEqual(grown["settings"]["seeds"], [1, 3])
        self.assertEqual(grown["settings"]["lineups"], first["lineups"] + ["q=./q.py,greedy,greedy"])
        self.assertEqual(len(grown["games"]), 12)
        kept = {(g["lineup"], g["seed"]): g for g in grown["games"]}
        for g in first["games"]:
            self.assertEqual(kept[(g["lineup"], g["seed"])], dict(g, job=kept[(g["lineup"], g["seed"])]["job"]))
        self.assertEqual({r["participant"]: r["games"] for r in grown["summary"]["rows"] if r["lineup"] == "all"}
                         ["q"], 9)

        # Nothing to add: seeds and line-ups the run has are kept, none removed.
        r = match("--resume", out, "--seeds", "1..2", "--lineup", "q=./q.py,idle", "--round-robin", "2",
                  "--participants", "q=./q.py,greedy,idle", cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("12 played before, 0 to play", r.stderr)
        self.assertNotIn("grows", r.stderr)

        with open(out) as f:
            text = f.read()
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        cases = [  # arguments, folder, words of the refusal
            (["--arena", "/bin/true"], self.tmp, "--arena cannot change in a resumed run, which plays with " + ARENA),
            (["--arena-args", "--max-ticks 40"], self.tmp, "--arena-args cannot change"),
            (["--bot", "./q.py"], self.tmp, "--bot cannot change in a resumed run, which plays with nimbro (the default)"),
            (["--build", elsewhere], self.tmp, "--build cannot change"),
            (["--seeds", "5..6"], self.tmp, "give --seeds 4..6 (or --games 6)"),
            (["--seeds", "0..4"], self.tmp, "grows by later seeds only"),
            (["--lineup", "q=./other.py,idle"], self.tmp, "the name q stands for two bots"),
            (["--lineup", "./q.py,random"], elsewhere, "add line-ups from there"),
        ]
        for extra, cwd, words in cases:
            with self.subTest(extra=extra):
                r = match("--resume", out, *extra, cwd=cwd)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                with open(out) as f:
                    self.assertEqual(f.read(), text)
        # A run of built-in line-ups played by its --bot takes no line-up
        # that names its client bots itself.
        solo = os.path.join(self.tmp, "solo.json")
        r = match("--arena", ARENA, "--bot", "./q.py", "--games", "1", "--lineup", "idle", "--arena-args",
                  "--max-ticks 30", "--json", solo, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = match("--resume", solo, "--lineup", "./q.py,idle", cwd=self.tmp)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("the run's line-ups are of built-in bots, each played by ./q.py; a line-up that names "
                      "client bots cannot join them", r.stderr)
        r = match("--resume", solo, "--lineup", "greedy", "--games", "2", cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted((g["lineup"], g["seed"], g["seats"][0]["participant"]) for g in read(solo)["games"]),
                         [("greedy", 1, "./q.py"), ("greedy", 2, "./q.py"), ("idle", 1, "./q.py"), ("idle", 2, "./q.py")])

        # Given as they were, the fixed settings are no change.
        r = match("--resume", out, "--arena", ARENA, "--build", BUILD, "--arena-args", "--max-ticks  30",
                  cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # Cut short while it grew: the JSON holds the run before, its journal
        # the grown run's settings and games; resuming takes the journal's.
        with open(out, "w") as f:
            json.dump(first, f)
        journal = game_records.journal_path(out)
        with open(journal, "w") as f:
            f.write(json.dumps({"journal": "match", "settings": grown["settings"], "json": out,
                                "wall_before": 1.0}) + "\n")
            for g in grown["games"][:9]:
                f.write(json.dumps({"game": g, "elapsed": 0.5}) + "\n")
        r = match("--resume", out, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("12 games (3 seeds 1..3 x 4 line-ups)", r.stderr)
        before = len({(g["lineup"], g["seed"]) for g in first["games"] + grown["games"][:9]})
        self.assertLess(before, 12)
        self.assertIn(f"{before} played before, {12 - before} to play", r.stderr)
        self.assertEqual(len(read(out)["games"]), 12)


# Runs a command with `disk` (its first argument) a tmpfs of 1 MiB of which
# the second argument's bytes are taken by a file, so that the disk is full
# once a few more are written; the folders named after that (and files,
# NAME=FROM) are made on it first. The command's output, exit code and what it left on the disk (the
# filler aside) go to the folder of the third argument, since the disk goes
# with its mount namespace.
FULL_DISK = """set -u
disk=$1 fill=$2 out=$3; shift 3
mount -t tmpfs -o size=1m tmpfs "$disk" || exit 99
while [ "$1" != "--" ]; do
  case $1 in *=*) cp "${1#*=}" "$disk/${1%%=*}" ;; *) mkdir -p "$disk/$1" ;; esac
  shift
done; shift
head -c "$fill" /dev/zero > "$disk/filler" 2>/dev/null
"$@" > "$out/stdout" 2> "$out/stderr"
echo $? > "$out/code"
rm "$disk/filler"
cp -R "$disk" "$out/disk"
"""


class FullDisk(unittest.TestCase):
    """A real full disk: a small tmpfs mounted in a user and mount namespace
    of the test's own (unshare -rm), so that it runs as an ordinary user too."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="match-full-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bot = quitter(self.tmp)
        probe = os.path.join(self.tmp, "probe")
        os.makedirs(probe)
        try:
            r = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0"', probe],
                               capture_output=True, text=True, timeout=30)
        except OSError as e:
            self.skipTest(f"unshare cannot be run: {e}")
        if r.returncode != 0:
            self.skipTest(f"a small tmpfs needs a user and mount namespace (unshare -rm), which this machine "
                          f"does not allow: {r.stderr.strip()}")

    def on_full_disk(self, fill, folders, argv, env=None):
        """Runs tools/match with argv on the full disk (DISK in argv and env
        is its path): its exit code, stdout, stderr and the folder of what it
        left on the disk. Temporary files go to TMP (beside the disk) unless
        env says otherwise."""
        disk, out, tmp = (os.path.join(self.tmp, n) for n in ("disk", "out", "tmp"))
        for folder in (disk, out, tmp):
            os.makedirs(folder, exist_ok=True)
        argv = [a.replace("DISK", disk) for a in argv]
        env = {k: v.replace("DISK", disk) for k, v in {**os.environ, "TMPDIR": tmp, **(env or {})}.items()}
        subprocess.run(["unshare", "-rm", "sh", "-c", FULL_DISK, "sh", disk, str(fill), out, *folders, "--",
                        sys.executable, MATCH, *argv], env=env, cwd=self.tmp, timeout=150, check=True)
        with open(os.path.join(out, "stdout")) as f, open(os.path.join(out, "stderr")) as g:
            with open(os.path.join(out, "code")) as h:
                return int(h.read()), f.read(), g.read(), os.path.join(out, "disk")

    def test_a_full_disk_under_the_journal_stops_the_run_with_every_game_kept(self):
        argv = ["--arena", ARENA, "--bot", self.bot, "--games", "8", "--jobs", "1", "--lineup", "idle",
                "--arena-args", "--max-ticks 100"]
        # A run without --json, killed after two games: resumed on the full
        # disk, it goes on in its journal there.
        prep = os.path.join(self.tmp, "prep")
        os.makedirs(prep)
        kill_after_games(argv, lambda: next((os.path.join(prep, n) for n in os.listdir(prep)
                                             if n.endswith(game_records.JOURNAL_SUFFIX)), None), 2,
                         dict(os.environ, TMPDIR=prep))
        [killed] = [os.path.join(prep, n) for n in os.listdir(prep) if n.endswith(game_records.JOURNAL_SUFFIX)]
        cases = [  # what is on the disk, the arguments, the journal, the resume's --json
            ([], [*argv, "--json", "DISK/m.json"], "DISK/m.journal.jsonl", " --json DISK/m.json"),
            ([f"k.journal.jsonl={killed}"], ["--resume", "DISK/k.journal.jsonl"], "DISK/k.journal.jsonl", ""),
        ]
        for i, (files, given, journal, again) in enumerate(cases):
            with self.subTest(args=given):
                for folder in ("disk", "out", "tmp"):
                    shutil.rmtree(os.path.join(self.tmp, folder), ignore_errors=True)
                disk = os.path.join(self.tmp, "disk")
                store = os.path.join(self.tmp, f"league{i}.db")  # on another disk: it takes every game
                # Room for the journal's first line and a game or two: 4 KiB
                # beyond what the files copied there take.
                taken = sum(-(-os.path.getsize(f.split("=", 1)[1]) // 4096) * 4096 for f in files)
                code, out, err, left = self.on_full_disk(1024 * 1024 - 4096 - taken, files,
                                                         [*given, "--league", store])
                self.assertEqual(code, 1, out + err)
                self.assertNotIn("Traceback", err)
                self.assertIn(f"cannot write the journal {journal.replace('DISK', disk)}: No space left on device",
                              err)
                self.assertIn("the run stopped after", err)
                kept = err.split("every finished game is in ")[1].split(";")[0]
                self.assertEqual(os.path.dirname(kept), os.path.join(self.tmp, "tmp"))
                self.assertIn(f"--resume {kept}{again.replace('DISK', disk)} plays the rest", err)
                games = {g["seed"]: g for g in read(kept)["games"]}
                self.assertTrue(0 < len(games) < 8, sorted(games))
                self.assertIn(f"8 games: {len(games)} played, 0 failed, {8 - len(games)} not played (the run "
                              f"stopped)", out)
                # The journal is gone (the file kept holds more), nothing else was left.
                self.assertEqual(os.listdir(left), [])
                con = sqlite3.connect(store)
                try:
                    stored = {int(seed): outcome for seed, outcome in con.execute("SELECT seed, outcome FROM games")}
                finally:
                    con.close()
                self.assertEqual(stored, {s: g["outcome"] for s, g in games.items()})
                # Resumed from that file once there is room: the rest is played, nothing again.
                done_json = os.path.join(self.tmp, f"done{i}.json")
                r = match("--resume", kept, "--json", done_json,
                          env=dict(os.environ, TMPDIR=os.path.join(self.tmp, "tmp")))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(f"{len(games)} played before, {8 - len(games)} to play", r.stderr)
                done = {g["seed"]: g for g in read(done_json)["games"]}
                self.assertEqual(sorted(done), list(range(1, 9)))
                for seed, g in games.items():
                    self.assertEqual(done[seed]["wall_seconds"], g["wall_seconds"])

    def test_a_game_whose_logs_cannot_be_written_is_still_played(self):
        out_json = os.path.join(self.tmp, "m.json")
        code, out, err, left = self.on_full_disk(
            2 * 1024 * 1024, ["logs/A"],
            ["--arena", ARENA, "--bot", self.bot, "--games", "2", "--jobs", "1", "--lineup", "idle",
             "--arena-args", "--max-ticks 100", "--logs", "DISK/logs", "--json", out_json])
        self.assertEqual(code, 0, out + err)
        self.assertIn("2 games: 2 played, 0 failed", out)
        self.assertIn("the logs of 2 game(s) are incomplete", out)
        for g in read(out_json)["games"]:
            self.assertNotEqual(g["outcome"], "failed", g)
            self.assertTrue(any("No space left on device" in why for why in g["logs_incomplete"]), g)
        self.assertTrue(os.path.isdir(os.path.join(left, "logs", "A")))


if __name__ == "__main__":
    unittest.main()
