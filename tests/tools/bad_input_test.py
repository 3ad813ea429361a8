"""Bad input to tools/match, tools/match-game, tools/tune, tools/format and play.sh,
through the real programs: options refused with exit code 2 before any game
or build, outputs checked first and never lost or half-replaced, stop
signals honoured, no traceback for any of it. The arena and the bot come
from the environment (ARENA, NIMBRO), set by CTest."""

import contextlib
import io
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
MATCH, MATCH_GAME, TUNE, FORMAT = (os.path.join(TOOLS, n) for n in ("match", "match-game", "tune", "format"))
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))
LAB = os.environ.get("NIMBRO_LAB", os.path.join(ROOT, "build", "src", "control", "nimbro-lab"))
BIG_SEED = str(2 ** 64)
sys.path.insert(0, TOOLS)
from nimbro_tools import common, match_game, record, tune  # noqa: E402  (after the path it is found on)

# A client bot that joins and idles until the arena closes its connection.
IDLER = """#!/usr/bin/python3
import socket
s = socket.create_connection(("127.0.0.1", 1986))
s.sendall(b"NAME idler\\n")
while s.recv(4096):
    pass
"""
# A client bot that joins and leaves at once: the rest of the game is computed at once.
QUITTER = """#!/usr/bin/python3
import socket
s = socket.create_connection(("127.0.0.1", 1986))
s.sendall(b"NAME quitter\\n")
s.recv(100)
"""


def script(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path

def endless_game(folder):
    """A match-game of 1000 s in real time unless stopped, whose idler
    leaves a mark once it has joined (so that a signal comes in the game
    however slowly a loaded machine starts it): the mark's path and the
    command."""
    joined = os.path.join(folder, "joined")
    idler = script(folder, "idler.py", IDLER.replace(
        'while s.recv', f'open({joined!r}, "w").close()\nwhile s.recv'))
    return joined, [sys.executable, MATCH_GAME, "--arena", ARENA, "--bot", idler, "--seed", "3",
                    "--bots", "idle", "--", "--max-ticks", "100000", "--tick-rate", "100"]


def wait_for(path, seconds=60):
    """Whether path is there within the seconds."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    return os.path.exists(path)



def run(argv, timeout=60, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def interrupt_after(argv, delay, sig=signal.SIGINT, timeout=60, **kw):
    """Runs argv in a process group of its own and sends sig to the group
after delay seconds; (exit code, stderr, seconds from the signal to the end)."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                         **kw)
    time.sleep(delay)
    sent = time.monotonic()
    os.killpg(p.pid, sig)  # as Ctrl-C on a terminal: the whole group
    try:
        _, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    return p.returncode, err, time.monotonic() - sent


class Match(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="match-bad-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_bad_options_and_outputs_are_refused_before_any_game(self):
        tmp = self.tmp
        build = os.path.join(tmp, "build")  # a build folder of its own: nothing may be built in it
        os.makedirs(build)
        a_file = os.path.join(tmp, "file")
        open(a_file, "w").close()
        cases = [
            (["--seeds", f"18446744073709551615..{BIG_SEED}"], "seeds go from 0 to 18446744073709551615"),
            (["--seeds", "1..100000000"], "at most 100000 in one run"),
            (["--seeds", "1..60000", "--lineup", "idle", "--lineup", "greedy"], "120000 games asked for"),
            (["--json", os.path.join(tmp, "missing", "m.json")], "--json"),
            (["--json", tmp], "it is a folder"),
            (["--report", os.path.join(a_file, "r.html")], "--report"),
            (["--logs", os.path.join(a_file, "logs")], "--logs"),
            (["--replays", os.path.join(a_file, "pages")], "--replays"),
            (["--log", tmp], "--log"),
            (["--json", ARENA], f"--json {ARENA} is --arena"),
            (["--json", os.path.join(tmp, "m.json"), "--log", os.path.join(tmp, ".", "m.json")], "is --json"),
            (["--hosts", ""], "--hosts"),
            (["--arena-args=--help"], "the arena plays no game with them"),
            (["--arena-args", "--tick-rate fast"], "--tick-rate"),
            (["--arena-args", "--view-linger nan"], "--view-linger must be finite"),
            (["--arena", tmp], "a folder"),
            (["--arena", a_file], "not an executable file"),
            (["--bot", os.path.join(build, "nosuchbot")], "no such file"),
            (["--bot", a_file], "not an executable file"),
            # Empty names are refused, not taken as the option not given.
            (["--json", ""], "--json: an empty name"),
            (["--build", ""], "--build: an empty name"),
            (["--arena", ""], "--arena: an empty name"),
            (["--resume", ""], "--resume: an empty name"),
            # A game's command line is one line of the job list.
            (["--replays", os.path.join(tmp, "a\nb")], "holds the control character '\\n'"),
            (["--logs", "logs\n"], "holds the control character '\\n'"),
            (["--arena-args", "--max-ticks '70\n0'"], "--arena-args '70\\n0': holds the control character"),
            (["--bot", "python3 -c 'pass\r'"], "holds the control character '\\r'"),
            # Every game would write over the last one's client logs.
            (["--arena-args", "--client-log " + tmp], "use --logs DIR"),
            (["--arena-args=--client-log=" + tmp], "use --logs DIR"),
            # A game whose clients leave would never end.
            (["--arena-args", "--max-ticks 0"], "--max-ticks 0 (no tick limit)"),
            (["--arena-args", "--max-ticks=0 --tick-rate 100"], "--max-ticks 0 (no tick limit)"),
            (["--time-limit", "0"], "--time-limit: must be a finite number of seconds above 0"),
            (["--time-limit", "inf"], "--time-limit: must be a finite number"),
            (["--time-limit", "soon"], "--time-limit: 'soon' is not a number of seconds"),
            # Passed on with three decimals, it would be 0.
            (["--time-limit", "1e-300"], "--time-limit: must be at least 1 s"),
            (["--time-limit", "0.5"], "--time-limit: must be at least 1 s"),
            # Line-ups that the run would get wrong.
            (["--lineup", "'greedy',idle"], "the entry 'greedy' names greedy in quotes or with backslashes: write it as greedy"),
            (["--lineup", "greedy,\\idle"], "the entry \\idle names idle in quotes"),
            (["--lineup", "\"nimbro\",idle"], "write it as nimbro"),
            (["--lineup", "greedy,idle", "--lineup", "greedy, idle"], "'greedy, idle' is given twice (as 'greedy,idle')"),
            (["--lineup", "idle", "--lineup", "idle"], "'idle' is given twice"),
            # One name stands for one bot: the first --bot is A unless named.
            (["--bot", "A=nimbro-tuned"], f"--bot '{NIMBRO}' and --bot 'A=nimbro-tuned' would both be participant A"),
            (["--bot", "A=nimbro-tuned", "--sprt", "0,20"], "would both be participant A"),
            # A second round robin would replace the first.
            (["--round-robin", "2", "--participants", "greedy,idle", "--round-robin", "3", "--participants",
              "greedy,idle,random"], "--round-robin is given twice (2 and 3)"),
            (["--round-robin", "2", "--participants", "greedy,idle", "--participants", "idle,random"],
             "--participants is given twice (greedy,idle and idle,random)"),
            # A store's name that is neither a store file's nor a database's.
            (["--league", os.path.join(tmp, "host=db.example password=pa55")],
             "password=***' is neither a file ending in .db, .sqlite, .sqlite3 nor a PostgreSQL database"),
            (["--league", os.path.join(tmp, "ladder")], "a new league store's file name ends in .db"),
        ]
        for extra, text in cases:
            with self.subTest(args=extra):
                games = [] if "--seeds" in extra else ["--games", "1"]
                argv = [sys.executable, MATCH, "--build", build, *games, "--arena", ARENA, "--bot", NIMBRO, *extra]
                r = run(argv)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("games (", r.stderr, "a game was started")
                self.assertEqual(os.listdir(build), [], "something was built")
                self.assertNotIn("pa55", r.stderr)
        self.assertFalse([n for n in os.listdir(tmp) if "pa55" in n or n.startswith("ladder")], "a store was made")
        # Relative paths from a folder whose name holds a newline.
        folder = os.path.join(tmp, "a\nb")
        os.makedirs(folder)
        for extra in (["--bot", "./bot.py"], ["--replays", "pages"], ["--logs", "logs"]):
            with self.subTest(folder=folder, args=extra):
                r = run([sys.executable, MATCH, "--build", build, "--games", "1", "--arena", ARENA, *extra], cwd=folder)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"its full path '{tmp}/a\\nb/", r.stderr)
                self.assertIn("holds the control character '\\n'", r.stderr)

    def test_inputs_that_would_block_or_never_end_are_refused_at_once(self):
        tmp = self.tmp
        fifo = os.path.join(tmp, "fifo.json")
        os.mkfifo(fifo)
        huge = os.path.join(tmp, "huge.json")  # sparse: nothing of it is on the disk
        with open(huge, "wb") as f:
            f.truncate(common.INPUT_LIMIT + 1)
        bots = [script(tmp, f"b{i}.py", QUITTER) for i in range(26)]
        cases = [  # options, the message
            (["--resume", fifo], f"--resume {fifo}: cannot be read: it is a named pipe, not a regular file"),
            (["--resume", "/dev/zero"], "--resume /dev/zero: cannot be read: it is a device, not a regular file"),
            (["--resume", huge], f"larger than the {common.INPUT_LIMIT:,} bytes an input may have"),
            (["--hosts", fifo], f"--hosts {fifo}: it is a named pipe, not a regular file"),
            (["--league", fifo], f"--league: {fifo} is not a league store (it is a named pipe, not a regular file)"),
            (["--league", "postgresql://ladder:pa55@[::1/ladder"],
             "--league: postgresql://ladder:***@[::1/ladder is not a valid postgresql:// URL"),
            (["--round-robin", "13", "--participants", ",".join(bots)],
             "--round-robin 13 of 26 participants: 10,400,600 line-ups"),
        ]
        for extra, text in cases:
            with self.subTest(args=extra[:2]):
                bot = [] if "--round-robin" in extra or "--resume" in extra else ["--bot", NIMBRO]
                games = [] if "--resume" in extra else ["--games", "1"]
                r = run([sys.executable, MATCH, *games, "--arena", ARENA, *bot, *extra], timeout=20, cwd=tmp)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("pa55", r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("games (", r.stderr, "a game was started")
        # The page of a run from a file that is no run's JSON.
        for path, text in [(fifo, "it is a named pipe"), ("/dev/zero", "it is a device"), (huge, "larger than")]:
            with self.subTest(match_report=path):
                r = run([sys.executable, os.path.join(TOOLS, "match_report.py"), path, os.path.join(tmp, "p.html")],
                        timeout=20)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"cannot read {path}: {text}", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(tmp, "p.html")))

    def test_no_output_replaces_a_file_the_run_reads(self):
        tmp = self.tmp
        bot = script(tmp, "bot.py", QUITTER)
        conf = os.path.join(tmp, "conf.json")
        with open(conf, "w") as f:
            f.write("{}\n")
        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write(":\n")
        os.symlink(bot, os.path.join(tmp, "bot-link.py"))
        os.link(bot, os.path.join(tmp, "bot-twin.html"))
        os.makedirs(os.path.join(tmp, "logs", "games"))  # as an earlier run left it
        lineup = ["--lineup", "python3 bot.py,greedy"]
        cases = [  # options, the message
            ([*lineup, "--json", "bot.py"], "--json bot.py is bot.py, which --lineup 'python3 bot.py' runs or reads"),
            ([*lineup, "--log", "bot-link.py"], "--log bot-link.py is bot.py, which --lineup"),
            ([*lineup, "--report", "bot-twin.html"], "--report bot-twin.html is bot.py, which --lineup"),
            (["--bot", "python3 bot.py --config=conf.json", "--json", "./conf.json"],
             "--json ./conf.json is conf.json, which --bot 'python3 bot.py --config=conf.json' runs or reads"),
            (["--bot", bot, "--log", os.path.join(TOOLS, "match-game")], "is the runner's own"),
            (["--bot", bot, "--hosts", hosts, "--ssh", f"ssh -F {conf}", "--json", conf], "which --ssh"),
            (["--bot", bot, "--hosts", hosts, "--report", os.path.join(tmp, "r.html"), "--log", hosts],
             "--log hosts is --hosts hosts"),
            (["--bot", bot, "--replays", ".", "--report", "seed1-idle-A.html"],
             "--report seed1-idle-A.html is a name that --replays gives a game's files"),
            (["--bot", bot, "--logs", "logs", "--json", "logs/games/seed1-1.arena.log"],
             "--json logs/games/seed1-1.arena.log is a name that --logs gives"),
        ]
        for extra, text in cases:
            with self.subTest(args=extra):
                r = run([sys.executable, MATCH, "--games", "1", "--arena", ARENA, "--arena-args", "--max-ticks 50",
                         "--jobs", "1", *extra], cwd=tmp)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(text, r.stderr.replace(tmp + os.sep, ""))
                self.assertNotIn("games (", r.stderr, "a game was started")
                with open(bot) as f:
                    self.assertEqual(f.read(), QUITTER)
                with open(conf) as f:
                    self.assertEqual(f.read(), "{}\n")

    def test_an_output_replaces_only_its_own_kind_of_file(self):
        tmp = self.tmp
        bot = script(tmp, "bot.py", QUITTER)
        journal = os.path.join(tmp, "a.journal.jsonl")  # another run's, killed
        with open(journal, "w") as f:
            f.write(json.dumps({"journal": "match", "settings": {"seeds": [1, 2]}, "json": None}) + "\n")
        os.link(journal, os.path.join(tmp, "journal-twin.html"))
        store = os.path.join(tmp, "league.db")
        con = sqlite3.connect(store)
        con.executescript("CREATE TABLE runs (id TEXT); INSERT INTO runs VALUES ('r1');")
        con.close()
        files = {"m.json": '{"settings": {"seeds": [1, 1]}, "games": []}\n', "page.html": "<!DOCTYPE html>\n<p>\n",
                 "strategy.json": '{"base": "nimbro"}\n', "notes.txt": "a log\n", "data.bin": "\0\1\2",
                 "mine.py": "print('a bot')\n"}
        for name, text in files.items():
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        shutil.copy(ARENA, os.path.join(tmp, "program"))
        # A run that has just started holds its journal, still empty.
        live = record.Journal(os.path.join(tmp, "live.journal.jsonl"))
        self.addCleanup(live.close)
        def contents():
            out = {}
            for name in os.listdir(tmp):
                with open(os.path.join(tmp, name), "rb") as f:
                    out[name] = f.read()
            return out
        kept = contents()
        cases = [  # option and file, the words of the refusal
            (["--json", "a.journal.jsonl"], "it is the journal of a tools/match run"),
            (["--log", "a.journal.jsonl"], "it is the journal of a tools/match run"),
            (["--report", "journal-twin.html"], "it is the journal of a tools/match run"),
            (["--json", "league.db"], "it is an SQLite database, such as a league store, not a run's JSON"),
            (["--report", "x.html", "--log", "league.db"], "it is an SQLite database"),
            (["--json", "page.html"], "it is an HTML page, not a run's JSON"),
            (["--json", "strategy.json"], "it is a JSON file of another kind than a run's"),
            (["--json", "notes.txt"], "it is a text file, not a run's JSON"),
            (["--json", "data.bin"], "it is a file of binary data"),
            (["--json", "program"], "it is a program"),
            (["--log", "mine.py"], "it is a program's source file, not a log"),
            (["--log", "m.json"], "it is the JSON of a tools/match run, not a log"),
            (["--league", "m.json"], "it is the JSON of a tools/match run, not a league store"),
            (["--league", "a.journal.jsonl"], "it is the journal of a tools/match run"),
            (["--json", "live.journal.jsonl"], "another process holds it"),
        ]
        for extra, text in cases:
            with self.subTest(args=extra):
                r = run([sys.executable, MATCH, "--games", "1", "--arena", ARENA, "--bot", bot,
                         "--arena-args", "--max-ticks 50", "--jobs", "1", *extra], cwd=tmp)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(f"{extra[-2]} {extra[-1]}: {text}", r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("games (", r.stderr, "a game was started")
                self.assertEqual(contents(), kept)

    def test_a_lab_bot_that_would_fail_every_game_stops_the_run_with_its_reason(self):
        tmp = self.tmp
        bad = os.path.join(tmp, "bad.json")
        with open(bad, "w") as f:
            f.write('{"continueChance": 7}\n')
        good = os.path.join(tmp, "good.json")
        with open(good, "w") as f:
            f.write("{}\n")
        cases = [  # the lab entry's arguments, words of the refusal
            (f"--strategy {bad}", "continueChance: must be 0 to 0.99 (the file has 7)"),
            (f"--strategy {os.path.join(tmp, 'missing.json')}", "cannot read it"),
            ("--show nimbro", "nimbro-lab --show prints a record and plays no game"),
            (f"--strategy {good} --check", "nimbro-lab --check prints a record and plays no game"),
        ]
        for lab_args, words in cases:
            with self.subTest(lab=lab_args):
                r = run([sys.executable, MATCH, "--games", "1", "--arena", ARENA,
                         "--lineup", f"lab={LAB} {lab_args},greedy", "--json", os.path.join(tmp, "m.json")])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("match: lab: ", r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("games (", r.stderr, "a game was started")
                self.assertFalse(os.path.exists(os.path.join(tmp, "m.journal.jsonl")))

    def test_ctrl_c_at_the_start_ends_without_a_traceback(self):
        argv = [sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--games", "2",
                "--arena-args", "--max-ticks 7000"]
        for delay in (0.25, 0.4, 0.6, 0.9):
            with self.subTest(delay=delay):
                code, err, _ = interrupt_after(argv, delay)
                self.assertEqual(code, 130, err)
                self.assertIn("interrupted", err)
                self.assertNotIn("Traceback", err)


class MatchResults(unittest.TestCase):
    def test_results_that_cannot_be_written_are_kept_elsewhere(self):
        with tempfile.TemporaryDirectory() as tmp:
            full = os.path.join(tmp, "full")  # a private /dev/full: writes fail with ENOSPC
            try:
                os.mknod(full, stat.S_IFCHR | 0o666, os.makedev(1, 7))
            except PermissionError:
                self.skipTest("cannot make a device node here")
            quitter = script(tmp, "quitter.py", QUITTER)
            r = run([sys.executable, MATCH, "--arena", ARENA, "--bot", quitter, "--games", "1",
                     "--arena-args", "--max-ticks 200", "--jobs", "1", "--json", full], timeout=120)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertNotIn("Traceback", r.stderr)
            self.assertTrue(stat.S_ISCHR(os.lstat(full).st_mode), "the device was replaced by a file")
            self.assertIn("No space left on device; the results are kept in ", r.stderr)
            kept = r.stderr.split("the results are kept in ")[1].split()[0]
            try:
                with open(kept) as f:
                    doc = json.load(f)
            finally:
                os.unlink(kept)
            self.assertEqual([g["seed"] for g in doc["games"]], [1])
            self.assertEqual(sorted(os.listdir(tmp)), ["full", "quitter.py"], "a temporary file was left")


    def test_a_game_past_its_wall_time_limit_fails_with_that_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            idler = script(tmp, "idler.py", IDLER)
            out = os.path.join(tmp, "m.json")
            # 1000 s of real time, unless the limit stops it.
            r = run([sys.executable, MATCH, "--arena", ARENA, "--bot", idler, "--lineup", "idle", "--games", "1",
                     "--jobs", "1", "--time-limit", "2", "--arena-args", "--max-ticks 100000 --tick-rate 100",
                     "--json", out], timeout=120)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            with open(out) as f:
                [game] = json.load(f)["games"]
            self.assertEqual(game["outcome"], "failed")
            self.assertIn("longer than its wall-time limit of 2 s (--time-limit)", game["error"])
            self.assertIn("wall-time limit", r.stdout)
            # A resumed run plays the failed game again under the limit it was given.
            r = run([sys.executable, MATCH, "--resume", out], timeout=120)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            with open(out) as f:
                doc = json.load(f)
            self.assertEqual(doc["settings"]["time_limit"], 2)
            [game] = doc["games"]
            self.assertIn("longer than its wall-time limit of 2 s (--time-limit)", game["error"])
            self.assertEqual(len(game["attempts"]), 2)


class MatchGame(unittest.TestCase):
    def test_bad_options_exit_2(self):
        cases = [(["--seed", "-1"], "--seed"), (["--seed", BIG_SEED], "--seed"),
                 (["--seed", "1", "--replay", "page.txt"], ".html"), (["--seed", "x"], "--seed"),
                 (["--seed", "1", "--logs", "logs", "--", "--client-log", "x"], "--client-log is set by --logs"),
                 (["--seed", "1", "--", "--events=x"], "--events is match-game's own channel"),
                 (["--seed", "1", "--time-limit", "-1"], "--time-limit"),
                 (["--seed", "1", "--time-limit", "1e-300"], "--time-limit: must be at least 1 s")]
        for extra, text in cases:
            with self.subTest(args=extra):
                r = run([sys.executable, MATCH_GAME, "--arena", ARENA, *extra])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    def test_a_client_that_fails_before_it_joins_says_why_in_the_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            failing = script(tmp, "failing.sh", "#!/bin/sh\necho starting\nfor n in 1 2 3 4; do echo \"bad $n\" >&2; done\n"
                                                "exit 3\n")
            for logs in ([], ["--logs", os.path.join(tmp, "logs")]):
                with self.subTest(logs=logs):
                    r = run([sys.executable, MATCH_GAME, "--arena", ARENA, "--bot", failing, "--seed", "1",
                             "--bots", "greedy", *logs])
                    error = json.loads(r.stdout.splitlines()[-1])["error"]
                    self.assertIn("exited with code 3 before it joined: ", error)
                    first = "bad 1 | bad 2 | bad 3" if not logs else "starting | bad 1 | bad 2"
                    self.assertIn(first, error)
                    self.assertNotIn("bad 4", error)

    def test_a_game_played_again_replaces_no_page_or_log(self):
        with tempfile.TemporaryDirectory() as tmp:
            quitter = script(tmp, "quitter.py", QUITTER)
            page, logs = os.path.join(tmp, "seed1-game.html"), os.path.join(tmp, "logs")
            # The only storm is the client's, so it wins: with --keep-replay lost its page goes,
            # unless the game was played before and this is the game looked at again.
            argv = [sys.executable, MATCH_GAME, "--arena", ARENA, "--bot", quitter, "--seed", "1", "--bots", "none",
                    "--label", "7", "--replay", page, "--keep-replay", "lost", "--logs", logs, "--", "--max-ticks", "50"]
            cases = [  # a page there before (its text), the page this game keeps, the logs' name
                (None, None, "seed1-7"),
                ("kept", "seed1-game.2.html", "seed1-7.2"),
                ("kept", "seed1-game.3.html", "seed1-7.3"),
            ]
            for before, kept, stem in cases:
                with self.subTest(before=before, kept=kept):
                    if before:
                        with open(page, "w") as f:
                            f.write(before)
                    r = run(argv, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    record = json.loads(r.stdout.strip().splitlines()[-1])
                    self.assertEqual(record["result"]["winner_index"], 0)
                    if kept:
                        with open(page) as f:
                            self.assertEqual(f.read(), before)
                        self.assertEqual(record["replay"], os.path.join(tmp, kept))
                        with open(record["replay"]) as f:
                            self.assertIn("<html", f.read().lower())
                        self.assertIn(f"this game's replay is kept in {record['replay']}", r.stderr)
                    else:
                        self.assertNotIn("replay", record)
                        self.assertFalse(os.path.exists(page))
                    self.assertTrue(os.path.isfile(os.path.join(logs, stem + ".arena.log")), os.listdir(logs))
                    self.assertTrue(os.path.isfile(os.path.join(logs, stem + ".bot0.log")), os.listdir(logs))
                    with open(os.path.join(logs, stem + ".arena.log"), "w") as f:
                        f.write(stem)  # marked, to see that no later game writes over it
            for _, _, stem in cases:
                with open(os.path.join(logs, stem + ".arena.log")) as f:
                    self.assertEqual(f.read(), stem)

    def test_stop_signals_end_the_game_at_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The idler leaves a mark once it has joined, so that the signal
            # comes in the game however slowly a loaded machine starts it.
            joined, argv = endless_game(tmp)
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(signal=sig.name):
                    if os.path.exists(joined):
                        os.unlink(joined)
                    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        self.assertTrue(wait_for(joined), "the idler never joined")
                        p.send_signal(sig)
                        out, err = p.communicate(timeout=20)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                    self.assertEqual(p.returncode, 128 + sig, err)
                    record = json.loads(out.strip().splitlines()[-1])
                    self.assertEqual(record["error"], f"stopped by signal {sig.name}")
                    self.assertNotIn("Traceback", err)

    def test_a_game_that_no_one_waits_for_stops(self):
        with tempfile.TemporaryDirectory() as tmp:
            joined, argv = endless_game(tmp)
            # The reader of its result goes (parallel, an ssh session), or the
            # runner that started it ends, the processes between going with it,
            # or has ended before the game starts (parallel started its job
            # just before both were killed), its output held open all the same.
            runner = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
            self.addCleanup(runner.wait)
            self.addCleanup(runner.kill)
            identity = common.runner_identity(runner.pid)
            gone = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
            gone_identity = common.runner_identity(gone.pid)
            gone.kill()
            gone.wait()
            elsewhere = gone_identity.partition("@")[0] + "@another-boot/1"
            # A runner named from another machine (or a container) cannot be
            # seen from here: its game stops only when its reader goes.
            cases = [("the reader closes its output", {}, "close"),
                     ("its runner is killed", {common.RUNNER_ENV: identity}, "kill"),
                     ("its runner had ended", {common.RUNNER_ENV: gone_identity}, "before"),
                     ("its runner is elsewhere", {common.RUNNER_ENV: elsewhere}, "close")]
            for what, env, how in cases:
                with self.subTest(what):
                    if os.path.exists(joined):
                        os.unlink(joined)
                    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         env=dict(os.environ, **env))
                    try:
                        if how == "before":
                            p.wait(timeout=20)
                            self.assertFalse(os.path.exists(joined), "the game was played")
                        else:
                            self.assertTrue(wait_for(joined), "the idler never joined")
                            if how == "close":
                                p.stdout.close()
                            else:
                                runner.kill()
                            p.wait(timeout=20)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                        if p.stdout:
                            p.stdout.close()
                    self.assertEqual(p.returncode, 128 + signal.SIGTERM)

    def test_a_stop_between_the_handlers_and_the_game_is_the_games_stop(self):
        # The game's process takes its stop signals from its first steps
        # on: one that comes while it registers the game (a real SIGTERM to
        # this process, sent from there) still ends the game with its
        # code and its JSON line, not a traceback.
        real = common.register_game

        def register_game(clients):
            os.kill(os.getpid(), signal.SIGTERM)
            return real(clients)

        saved = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        common.register_game = register_game
        out = io.StringIO()
        try:
            args = match_game.parse_args(["--inside", "--isolation", "none", "--arena", ARENA, "--seed", "1"])
            with contextlib.redirect_stdout(out):
                code = match_game.run_inside(args)
        finally:
            common.register_game = real
            for sig, handler in saved.items():
                signal.signal(sig, handler)
        self.assertEqual(code, 128 + signal.SIGTERM)
        record = json.loads(out.getvalue())
        self.assertEqual(record["error"], "stopped by signal SIGTERM")
        self.assertEqual((record["games_at_once"], record["clients_at_once"]), (None, None))

    def test_a_stop_while_the_games_first_process_starts_is_not_lost(self):
        # The first process of a PID namespace ignores a signal it has no
        # handler for; one sent while it is still starting must still stop
        # the game (a game of 1000 s unless stopped).
        if common.pick_isolation("auto") == "none":
            self.skipTest("no namespaces here: the game runs in this PID namespace")

        def children(pid):
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    return [int(c) for c in f.read().split()]
            except OSError:
                return []

        def the_game(pid):
            """The game's own process under unshare, or None."""
            for c in (c for u in children(pid) for c in children(u)):
                try:
                    with open(f"/proc/{c}/cmdline", "rb") as f:
                        if b"--inside" in f.read().split(b"\0"):
                            return c
                except OSError:
                    pass
            return None

        def takes_sigterm(pid):
            with open(f"/proc/{pid}/status") as f:
                mask = next(line.split()[1] for line in f if line.startswith("SigCgt:"))
            return bool(int(mask, 16) >> (signal.SIGTERM - 1) & 1)

        with tempfile.TemporaryDirectory() as tmp:
            idler = script(tmp, "idler.py", IDLER)
            argv = [sys.executable, MATCH_GAME, "--arena", ARENA, "--bot", idler, "--seed", "3",
                    "--bots", "idle", "--", "--max-ticks", "100000", "--tick-rate", "100"]
            caught_starting = False
            for _ in range(5):
                p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    first = None
                    deadline = time.monotonic() + 20
                    while first is None and time.monotonic() < deadline and p.poll() is None:
                        first = the_game(p.pid)
                        time.sleep(0.002)
                    self.assertIsNotNone(first, "the game's first process started")
                    starting = not takes_sigterm(first)
                    p.send_signal(signal.SIGTERM)
                    out, err = p.communicate(timeout=30)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
                record = json.loads(out.strip().splitlines()[-1])
                self.assertEqual(record["error"], "stopped by signal SIGTERM")
                if starting:
                    caught_starting = True
                    break
            self.assertTrue(caught_starting, "the signal came before the game's first process could take it")


class Tune(unittest.TestCase):
    def test_bad_options_are_refused_before_any_record_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "tune")
            a_file = os.path.join(tmp, "file")
            open(a_file, "w").close()
            cases = [
                (["--seeds", "5..1"], "the first seed is larger"),
                (["--seeds", f"1..{BIG_SEED}"], "seeds go from 0 to"),
                (["--seeds", "1-3"], "A..B"),
                (["--jobs", "0"], "--jobs: must be at least 1"),
                (["--build-jobs", "0"], "--build-jobs: must be at least 1"),
                (["--build-jobs", "-1"], "--build-jobs: must be at least 1"),
                (["--lineup", "greedy;rm"], "--lineup"),
                (["--lineup", "nimbro,greedy"], "the only client bot"),
                (["--arena", tmp], "--arena"),
                (["--lab", a_file], "--lab"),
                (["--out", os.path.join(a_file, "tune")], "--out"),
                (["--candidates", "nosuch"], "unknown candidates"),
            ]
            for extra, text in cases:
                with self.subTest(args=extra):
                    r = run([sys.executable, TUNE, "--candidates", "standard", "--seeds", "1..2", "--out", out,
                             "--arena", ARENA, "--lab", LAB, *extra])
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(text, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "standard")), "a record was written")

    def test_ctrl_c_while_playing_ends_without_a_traceback(self):
        with tempfile.TemporaryDirectory() as tmp:
            code, err, seconds = interrupt_after(
                [sys.executable, TUNE, "--candidates", "standard", "--seeds", "1..2", "--out", tmp,
                 "--arena", ARENA, "--lab", LAB], 1.0)
            self.assertEqual(code, 130, err)
            self.assertIn("tune: interrupted", err)
            self.assertNotIn("Traceback", err)
            self.assertLess(seconds, 30)


class TuneResults(unittest.TestCase):
    def setUp(self):
        self.tune = tune
        self.tmp = tempfile.mkdtemp(prefix="tune-results-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, name, games, interrupted=False):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            json.dump({"games": games, "interrupted": interrupted, "wall_seconds": 3.0}, f)
        return path

    def test_an_interrupted_run_never_replaces_a_complete_result(self):
        win = {"lineup": "greedy,greedy", "outcome": "win", "vapor_share": 0.5}
        cases = [  # earlier result there?, exit code, result afterwards (games) or None
            (True, 0, 1), (False, 0, 1), (True, 1, 1), (True, 130, 5), (False, 130, 1),
        ]
        for earlier, code, games in cases:
            with self.subTest(earlier=earlier, code=code):
                path = os.path.join(self.tmp, "result.json")
                if earlier:
                    self.write("result.json", [win] * 5)
                played = self.write("played.tmp", [win], interrupted=code == 130)
                self.tune.keep_result(played, path, code)
                with open(path) as f:
                    self.assertEqual(len(json.load(f)["games"]), games)
                self.assertFalse(os.path.exists(played))
                os.unlink(path)

    def test_the_table_shows_an_interrupted_result(self):
        path = self.tune.result_path(self.tmp, "standard", "1..4", "greedy,greedy",
                                     self.tune.games_key(self.tune.DEFAULT_ARENA, self.tune.DEFAULT_LAB, ""))
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            json.dump({"games": [], "interrupted": True, "wall_seconds": 1.0}, f)
        r = run([sys.executable, TUNE, "--candidates", "standard", "--seeds", "1..4", "--out", self.tmp,
                 "--table-only"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("| standard | none | greedy,greedy | 0/0 (interrupted) |", r.stdout)


class Format(unittest.TestCase):
    def test_files_it_cannot_read_are_not_called_badly_formatted(self):
        if not (shutil.which("clang-format-14") or shutil.which("clang-format")):
            self.skipTest("no clang-format")
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.cpp")
            with open(bad, "w") as f:
                f.write("int  main( ) {return 0 ;}\n")
            cases = [  # folder, files, exit code, text on stderr, text on stdout
                (ROOT, ["arena/main.cpp"], 0, "", ""),
                (os.path.join(ROOT, "arena"), ["main.cpp"], 0, "", ""),
                (tmp, ["missing.cpp"], 2, "cannot read missing.cpp: no such file", ""),
                (ROOT, [tmp], 2, "not a readable file", ""),
                (tmp, ["bad.cpp"], 1, "differ from .clang-format", "bad.cpp"),
                (tmp, ["bad.cpp", "missing.cpp"], 2, "cannot read missing.cpp", ""),
            ]
            for folder, files, code, err, out in cases:
                with self.subTest(folder=folder, files=files):
                    r = run([FORMAT, "--check", *files], cwd=folder)
                    self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                    self.assertIn(err, r.stderr)
                    self.assertIn(out, r.stdout)
            # Without --check a file it cannot read stops it before it changes anything.
            with open(bad) as f:
                before = f.read()
            r = run([FORMAT, "bad.cpp", "missing.cpp"], cwd=tmp)
            self.assertEqual(r.returncode, 2, r.stderr)
            with open(bad) as f:
                self.assertEqual(f.read(), before)


class PlaySh(unittest.TestCase):
    def test_options_it_sets_itself_are_refused_before_the_build(self):
        cases = [(["--seed", "3", "--tuned"], "--tuned must come first"), (["--port", "5000"], "--port is set"),
                 (["--players=2"], "--players is set"), (["--tuned", "--bots", "idle"], "--bots is set")]
        for extra, text in cases:
            with self.subTest(args=extra):
                r = run(["bash", os.path.join(TOOLS, "play.sh"), *extra])
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("setting up", r.stdout)


if __name__ == "__main__":
    unittest.main()
