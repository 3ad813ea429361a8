"""Tests of tools/match: its statistics and line-ups, its option errors, tiny
real matches (one bot against built-ins, several client bots in one game,
a client that quits at once) and Ctrl-C in the middle of one. The arena and
the bot come from the environment (ARENA, NIMBRO), set by CTest."""

import contextlib
import io
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATCH = os.path.join(ROOT, "tools", "match")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from nimbro_tools import common, options, runner, stats, wind_repeats  # noqa: E402  (after the path it is found on)
from nimbro_tools import match as match_tool  # noqa: E402
from nimbro_tools import match_game  # noqa: E402
from client_bots import QUITTER



def run_match(*args, timeout=150, bot=True):
    extra = ["--bot", NIMBRO] if bot else []
    return subprocess.run([sys.executable, MATCH, "--arena", ARENA, *extra, *args],
                          capture_output=True, text=True, timeout=timeout)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def write_quitter(folder):
    path = os.path.join(folder, "quitter.py")
    with open(path, "w") as f:
        f.write(QUITTER)
    os.chmod(path, 0o755)
    return path


class Statistics(unittest.TestCase):
    def test_wilson_interval_against_known_values(self):
        cases = [  # successes, trials, lower, upper
            (0, 10, 0.0, 0.27753), (5, 10, 0.23659, 0.76341), (10, 10, 0.72247, 1.0),
            (1, 24, 0.00739, 0.20244), (7, 12, 0.31947, 0.80669),
        ]
        for k, n, lo, hi in cases:
            with self.subTest(k=k, n=n):
                got = stats.wilson(k, n)
                self.assertAlmostEqual(got[0], lo, places=4)
                self.assertAlmostEqual(got[1], hi, places=4)
        self.assertIsNone(stats.wilson(0, 0))

    def test_difference_and_verdict(self):
        # Newcombe's worked example: 56/70 against 48/80.
        d, lo, hi = stats.difference_interval(56, 70, 48, 80)
        self.assertAlmostEqual(d, 0.2, places=6)
        self.assertAlmostEqual(lo, 0.0524, places=3)
        self.assertAlmostEqual(hi, 0.3339, places=3)
        self.assertEqual(stats.verdict((d, lo, hi)), "A better")
        self.assertEqual(stats.verdict(stats.difference_interval(48, 80, 56, 70)), "B better")
        self.assertEqual(stats.verdict(stats.difference_interval(5, 10, 6, 10)), "no difference shown")
        self.assertIsNone(stats.difference_interval(1, 0, 1, 3))

    def test_lineup_entries(self):
        good = ["greedy,greedy", "nimbro-tuned,nimbro,greedy", "./bots/my-bot.py,idle", "/opt/x/b$1,random",
                "python3 bots/mine.py --name 'A B',greedy", "a/b\tc", "./b.py --mix 'x,y',idle"]
        bad = {"": "comma-separated", "greedy,": "comma-separated", ",idle": "comma-separated",
               "grredy": "neither a built-in", "nimbro,-x/y": "does not start with '-'",
               "greedy --fast": "takes no arguments", "./b.py 'x,idle": "unclosed quote",
               "./b\x01.py": "control characters"}
        for text in good:
            self.assertIsNone(common.lineup_error(text), text)
        for text, why in bad.items():
            self.assertIn(why, common.lineup_error(text) or "", text)

    def test_commands_split_like_a_shell_at_the_unquoted_commas(self):
        self.assertEqual(common.split_lineup("./b.py --mix 'x,y' , greedy,python3 \"q,r.py\""),
                         ["./b.py --mix 'x,y'", "greedy", 'python3 "q,r.py"'])
        self.assertEqual(common.entry_argv("./b.py --mix 'x,y'"), ["./b.py", "--mix", "x,y"])
        self.assertFalse(common.is_client("greedy"))
        self.assertTrue(common.is_client("python3 b.py"))
        build = "/build"
        self.assertEqual(common.resolve_command("nimbro", build), "/build/src/control/nimbro")
        python = shutil.which("python3")
        self.assertEqual(common.resolve_command("python3 'my bot.py' -v", build),
                         f"{python} 'my bot.py' -v")
        with tempfile.TemporaryDirectory(prefix="a dir ") as tmp:
            # The path of an existing file is one program, blanks and all.
            path = os.path.join(tmp, "my bot")
            open(path, "w").close()
            self.assertEqual(common.entry_argv(path), [path])
            self.assertEqual(common.entry_argv(common.resolve_command(path, build)), [path])

    def test_a_script_that_cannot_run_gets_the_fix_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            def script(name, text, mode):
                path = os.path.join(tmp, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
                return path
            cases = [
                (script("plain.py", "print(1)\n", 0o755), ["no '#!' first line", "#!/usr/bin/env python3",
                                                             "python3 "]),
                (script("shut.py", "#!/usr/bin/python3\n", 0o644), ["chmod +x", "python3 "]),
                (script("bare.py", "print(1)\n", 0o644), ["chmod +x", "first line such as"]),
                (os.path.join(tmp, "missing.py"), ["no such file"]),
            ]
            for path, words in cases:
                problem = common.runnable_problem(path)
                for w in words:
                    self.assertIn(w, problem or "", path)
            self.assertIsNone(common.runnable_problem(script("good.py", "#!/usr/bin/python3\n", 0o755)))
            self.assertIsNone(common.program_problem("python3"))
            self.assertIn("no such program on the PATH", common.program_problem("no-such-bot-here"))

    def test_seats_are_the_lineups_order_rotated_over_the_seeds_built_ins_included(self):
        m = match_tool
        args = options.parse_args(["--seeds", "4..11", "--lineup", "nimbro,nimbro-tuned,./x/bot,greedy",
                                   "--lineup", "idle,idle"])
        clients = {"nimbro": "/b/nimbro", "nimbro-tuned": "/b/nimbro-tuned", "./x/bot": "/x/bot"}
        jobs = m.make_jobs(args, "/b/arena", clients, False)
        four = [j for j in jobs if j["lineup"].startswith("nimbro")]
        order = ["nimbro", "nimbro-tuned", "./x/bot", "greedy"]
        self.assertEqual([j["seats"] for j in four], [order[k:] + order[:k] for k in range(4)] * 2)
        for j in four:
            self.assertEqual(j["clients"], 3)
            # The command seats the clients in the same order, and greedy at its seat.
            at = j["seats"].index("greedy")
            paths = [clients[s] for s in j["seats"] if s != "greedy"]
            words = j["command"].split()
            self.assertEqual([w for w in words if w in paths], paths)
            self.assertEqual(common.client_seats(j), [i for i in range(4) if i != at])
            if at == 3:
                self.assertNotIn("--bot-seats", words)  # the arena's default: the bots after the clients
            else:
                self.assertEqual(words[words.index("--bot-seats") + 1], str(at))
        # A run made before seats were recorded rotates only its clients, as it was played.
        args.seating = "clients"
        old = [j["seats"] for j in m.make_jobs(args, "/b/arena", clients, False) if j["lineup"].startswith("nimbro")]
        self.assertEqual(old[:3], [["nimbro", "nimbro-tuned", "./x/bot", "greedy"],
                                   ["nimbro-tuned", "./x/bot", "nimbro", "greedy"],
                                   ["./x/bot", "nimbro", "nimbro-tuned", "greedy"]])
        # Beside line-ups that name client bots, one of built-ins only is played as it stands.
        solo = [j for j in jobs if j["lineup"] == "idle,idle"]
        self.assertEqual([(j["seats"], j["clients"]) for j in solo], [(["idle", "idle"], 0)] * 8)
        self.assertEqual(len({j["id"] for j in jobs}), len(jobs))
        # Without them, the bot of --bot (nimbro by default) plays each line-up.
        args = options.parse_args(["--seeds", "1..2", "--lineup", "idle,idle", "--lineup", "greedy"])
        jobs = m.make_jobs(args, "/b/arena", {"nimbro": "/b/nimbro"}, False)
        self.assertEqual([j["seats"] for j in jobs], [["nimbro", "idle", "idle"], ["nimbro", "greedy"]] * 2)


def refusal(m, argv):
    """The message parse_args stops with (code 2) for argv."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), unittest.TestCase().assertRaises(SystemExit) as stop:
        options.parse_args(argv)
    assert stop.exception.code == 2, stop.exception.code
    return err.getvalue()


def lineups(*texts):
    return [x for lu in texts for x in ("--lineup", lu)]


class Names(unittest.TestCase):
    """Short names of participants, spellings of one path, the bots of the
    build by name and the line-ups of a round robin, as the jobs get them."""

    def jobs(self, m, argv):
        args = options.parse_args(argv)
        clients = {n: f"/c/{n}" for n in set(args.names.values())}
        return args, m.make_jobs(args, "/b/arena", clients, False)

    def test_a_jobs_command_line_reads_back_through_match_games_parser(self):
        # Every field the builder takes, as match-game's parser gives it back.
        full = dict(arena="/b/arena", seed=2 ** 64 - 1, bots="greedy,idle", clients=["/b/nimbro", "python3 x.py"],
                    bot_seats="0,3", label="17", time_limit=90.25, isolation="user", logs="/l", log_stem="seed1-17.2",
                    replay="/r/p.html", keep_replay="lost", arena_args=["--max-ticks", "700"], inside=True)
        back = vars(match_game.parse_args(match_game.job_argv(**full)))
        for key, value in full.items():
            self.assertEqual(back[{"clients": "bot"}.get(key, key)], value, key)
        # The optional ones left out take match-game's defaults.
        least = vars(match_game.parse_args(match_game.job_argv("/b/arena", 3, "none")))
        self.assertEqual((least["bot"], least["bot_seats"], least["logs"], least["replay"], least["inside"]),
                         ([], None, None, None, False))
        self.assertEqual((least["isolation"], least["keep_replay"]), ("auto", "all"))
        # tools/match's jobs: each command is match-game's reading of its job.
        with tempfile.TemporaryDirectory() as tmp:
            replays, logs = os.path.join(tmp, "r"), os.path.join(tmp, "l")
            args = options.parse_args(["--seeds", "5..6", "--lineup", "./x/bot,greedy,idle", "--replays", replays,
                                       "--logs", logs, "--arena-args", "--max-ticks 700"])
            jobs = match_tool.make_jobs(args, "/b/arena", {"./x/bot": "/x/bot"}, False)
        for job in jobs:
            words = shlex.split(job["command"])
            self.assertEqual(words[0], match_tool.MATCH_GAME)
            got = match_game.parse_args(words[1:])
            seated = [s for s in job["seats"] if s != "./x/bot"]
            self.assertEqual((got.seed, got.label, got.bots, got.bot), (job["seed"], job["id"], ",".join(seated),
                                                                         ["/x/bot"]))
            self.assertEqual(got.bot_seats, None if job["seats"][0] == "./x/bot" else
                             ",".join(str(i) for i, s in enumerate(job["seats"]) if s != "./x/bot"))
            self.assertEqual((got.arena_args, got.keep_replay), (["--max-ticks", "700"], "lost"))
            self.assertTrue(got.replay.startswith(os.path.join(replays, "seed")) and got.logs == os.path.join(logs, "games"),
                            got)

    def test_a_name_is_the_participant_everywhere_and_the_command_what_runs(self):
        m = match_tool
        cases = [  # argv, {entry: participant}
            (lineups("old=build-old/nimbro-tuned,nimbro,greedy"),
             {"old=build-old/nimbro-tuned": "old", "nimbro": "nimbro", "greedy": "greedy"}),
            # One path spelled three ways is one bot, known by its first spelling.
            (lineups("./x/bot,greedy", "x//bot,idle", "x/y/../bot,random"),
             {"./x/bot": "./x/bot", "x//bot": "./x/bot", "x/y/../bot": "./x/bot"}),
            # A name given once names every spelling of its bot.
            (lineups("./x/bot,greedy", "mine=x/bot,idle"), {"./x/bot": "mine", "mine=x/bot": "mine"}),
            # The bot of --bot, named; a built-in named.
            (["--bot", "new=python3 mine.py", *lineups("g=greedy,idle")],
             {"new=python3 mine.py": "new", "g=greedy": "g", "idle": "idle"}),
            # nimbro-tuned-1 is a bot of the build, like the others.
            (lineups("nimbro-tuned-1,nimbro-tuned,nimbro"), {"nimbro-tuned-1": "nimbro-tuned-1"}),
        ]
        for argv, names in cases:
            with self.subTest(argv=argv):
                args, jobs = self.jobs(m, ["--seeds", "1..2", *argv])
                for entry, name in names.items():
                    self.assertEqual(args.names[entry], name)
                seated = {s for j in jobs for s in j["seats"]}
                self.assertTrue(set(names.values()) <= seated, seated)
                self.assertFalse(any("=" in s for s in seated), seated)
        # The command runs, the name is only its label: the arena gets the
        # built-in's kind, match-game the bot's program.
        _, jobs = self.jobs(m, ["--seeds", "1..1", *lineups("old=build-old/nimbro-tuned,g=greedy")])
        self.assertEqual(jobs[0]["seats"], ["old", "g"])
        words = shlex.split(jobs[0]["command"])
        self.assertEqual(words[words.index("--bots") + 1], "greedy")
        self.assertEqual(words[words.index("--bot") + 1], "/c/old")
        build = os.path.join(ROOT, "build")
        self.assertEqual(common.resolve_command("old=build-old/nimbro-tuned", build),
                         os.path.abspath("build-old/nimbro-tuned"))
        self.assertEqual(common.resolve_command("nimbro-tuned-1", build),
                         os.path.join(build, "src", "control", "nimbro-tuned-1"))
        # Replay pages are named by the participants.
        args = options.parse_args(["--seeds", "1..1", "--replays", tempfile.gettempdir(),
                             *lineups("old=build-old/nimbro-tuned,nimbro,greedy")])
        self.assertEqual(m.replay_stems(args.lineup, args.names), {args.lineup[0]: "old_nimbro_greedy"})

    def test_a_file_of_the_folder_named_without_a_slash_is_that_file(self):
        m = match_tool
        here = os.getcwd()
        with tempfile.TemporaryDirectory() as tmp:
            os.chdir(tmp)
            try:
                with open("bot.py", "w") as f:
                    f.write("#!/usr/bin/python3\n")
                os.chmod("bot.py", 0o755)
                args, jobs = self.jobs(m, ["--seeds", "1..1", *lineups("bot.py,greedy", "./bot.py,idle",
                                                                        "python3 ./bot.py,random",
                                                                        "python3 bot.py,idle,idle")])
                self.assertEqual(args.names, {"bot.py": "bot.py", "./bot.py": "bot.py", "greedy": "greedy",
                                              "idle": "idle", "random": "random",
                                              "python3 ./bot.py": "python3 ./bot.py",
                                              "python3 bot.py": "python3 ./bot.py"})
                path = os.path.join(os.path.realpath(tmp), "bot.py")
                self.assertEqual(common.resolve_command("bot.py", "/b"), path)
                self.assertEqual(common.resolve_command("bot.py --fast", "/b"), f"{path} --fast")
                self.assertEqual(refusal(m, lineups("bot.py,idle", "./bot.py,idle")).count("given twice"), 1)
            finally:
                os.chdir(here)

    def test_names_that_cannot_be_told_apart_are_refused_naming_both(self):
        m = match_tool
        cases = [  # argv, words of the refusal
            (lineups("a=./x/bot,greedy", "a=./y/bot,idle"),
             ["the name a stands for two bots", "'a=./x/bot'", "'a=./y/bot'"]),
            (lineups("a=./x/bot,b=x/bot,greedy"), ["one bot has two names", "'a=./x/bot'", "'b=x/bot'"]),
            (["--bot", "a=./x/bot", "--bot", "b=./x/bot"], ["one bot has two names"]),
            (lineups("greedy=./x/bot,idle"), ["the name 'greedy' is a bot's own name"]),
            (lineups("nimbro-tuned-1=./x/bot,idle"), ["the name 'nimbro-tuned-1' is a bot's own name"]),
            (["--bot", "random=./x/bot"], ["the name 'random' is a bot's own name"]),
            (lineups("a\u200bb=./x/bot,idle"), ["not printable"]),
            (lineups("a=,idle"), ["the name a stands for no command"]),
            (lineups("a=./x/bot,greedy", "./x/bot,greedy"), ["given twice", "as 'a=./x/bot,greedy'"]),
        ]
        for argv, words in cases:
            with self.subTest(argv=argv):
                message = refusal(m, argv)
                for w in words:
                    self.assertIn(w, message)
        # A path or an option holding '=' is no name.
        for entry in ("./a=b/bot", "python3 bot.py --level=3", "--x=./bot"):
            self.assertIsNone(common.entry_name(entry)[0], entry)

    def test_a_round_robin_is_every_lineup_of_k_with_its_seats_rotated(self):
        m = match_tool
        args, jobs = self.jobs(m, ["--seeds", "1..3", "--lineup", "nimbro,idle", "--round-robin", "3",
                                   "--participants", "old=./x/bot,nimbro,nimbro-tuned,greedy"])
        self.assertEqual(args.lineup, ["nimbro,idle", "old=./x/bot,nimbro,nimbro-tuned",
                                       "old=./x/bot,nimbro,greedy", "old=./x/bot,nimbro-tuned,greedy",
                                       "nimbro,nimbro-tuned,greedy"])
        three = [j for j in jobs if j["lineup"] == "old=./x/bot,nimbro,nimbro-tuned"]
        # Over three seeds each client holds each seat once.
        self.assertEqual([j["seats"] for j in three], [["old", "nimbro", "nimbro-tuned"],
                                                      ["nimbro", "nimbro-tuned", "old"],
                                                      ["nimbro-tuned", "old", "nimbro"]])
        two = [j["seats"] for j in jobs if j["lineup"] == "old=./x/bot,nimbro,greedy"]
        self.assertEqual(two, [["old", "nimbro", "greedy"], ["nimbro", "greedy", "old"],
                               ["greedy", "old", "nimbro"]])
        cases = [
            (["--round-robin", "1", "--participants", "nimbro,greedy"],
             "--round-robin 1: a line-up of a round robin holds at least 2 participants"),
            (["--round-robin", "4", "--participants", "nimbro,greedy,idle"],
             "--participants lists only 3 participants (nimbro,greedy,idle); a line-up of 4 needs at least 4"),
            (["--round-robin", "2", "--participants", "nimbro"],
             "--participants lists only 1 participant (nimbro); a line-up of 2 needs at least 2"),
            (["--round-robin", "2", "--participants", "greedy,greedy,nimbro"], "--participants: 'greedy' is listed twice"),
            (["--lineup", "nimbro, greedy", "--round-robin", "2", "--participants", "nimbro,greedy,idle"],
             "--round-robin 2 makes the line-up 'nimbro,greedy', which --lineup gives already (as 'nimbro, greedy')"),
            (["--round-robin", "2"], "--round-robin K and --participants LIST go together"),
            (["--participants", "nimbro,greedy"], "go together"),
            (["--round-robin", "2", "--participants", "./x/bot,nimbro,x/bot"], "'./x/bot' and 'x/bot' are one bot"),
            (["--round-robin", "2", "--participants", "nimbro,grredy"],
             "--participants: 'grredy' is no name given to a participant"),
        ]
        for argv, words in cases:
            with self.subTest(argv=argv):
                message = refusal(m, argv)
                self.assertIn(words, message)
                self.assertNotIn("given twice", message)

    def test_a_short_name_given_once_stands_alone_in_every_other_lineup(self):
        m = match_tool
        cases = [  # argv, the run's line-ups, the participants seated
            (lineups("v1=./x/bot,greedy", "v1,greedy,v2=./y/bot"),
             ["v1=./x/bot,greedy", "v1=./x/bot,greedy,v2=./y/bot"], {"v1", "v2", "greedy"}),
            # Used before it is given, and in a round robin's participants.
            (["--lineup", "v1,idle", "--round-robin", "2", "--participants", "v1=./x/bot,nimbro"],
             ["v1=./x/bot,idle", "v1=./x/bot,nimbro"], {"v1", "nimbro", "idle"}),
        ]
        for argv, expected, seated in cases:
            with self.subTest(argv=argv):
                args, jobs = self.jobs(m, ["--seeds", "1..2", *argv])
                self.assertEqual(args.lineup, expected)
                self.assertEqual({s for j in jobs for s in j["seats"]}, seated)
        message = refusal(m, lineups("v1=./x/bot,greedy", "v2,greedy"))
        self.assertIn("--lineup: 'v2' is no name given to a participant of the run (NAME=ENTRY", message)


class Load(unittest.TestCase):
    """The registry of games running on a host: the games and their client
    processes at once, and which games count as crowded."""

    def test_processes_are_found_by_parent_group_and_session_whatever_their_name(self):
        # The fields of /proc/PID/stat are counted after the command's name,
        # which may hold blanks and parentheses (here a program named so).
        folder = tempfile.mkdtemp(prefix="match-procs-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        odd = os.path.join(folder, "x) 1 2 (3")
        os.symlink(shutil.which("sleep"), odd)
        child = subprocess.Popen([odd, "30"], start_new_session=True)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        deadline = time.monotonic() + 10
        while child.pid not in runner.children_of(os.getpid()) and time.monotonic() < deadline:
            time.sleep(0.01)  # until it has been forked and its stat is there
        self.assertIn(child.pid, runner.children_of(os.getpid()))
        self.assertEqual(runner.group_members(child.pid), [child.pid])
        self.assertEqual([pid for pid, _ in runner.session_members(child.pid)], [child.pid])
        self.assertNotIn(child.pid, runner.children_of(child.pid))

    def test_games_and_their_clients_are_counted_while_they_run(self):
        folder = tempfile.mkdtemp(prefix="match-load-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        before, tempfile.tempdir = tempfile.tempdir, folder  # a registry of this test's own
        self.addCleanup(setattr, tempfile, "tempdir", before)
        self.assertEqual(common.load_running(), (0, 0))
        three = common.register_game(3)
        none = common.register_game()
        one = common.register_game(1)
        self.assertEqual(common.load_running(), (3, 4))
        self.assertEqual(common.games_running(), 3)
        os.close(three)  # its game ends
        self.assertEqual(common.load_running(), (2, 1))
        for fd in (none, one):
            os.close(fd)
        self.assertEqual(common.load_running(), (0, 0))

    def test_an_ordinary_user_counts_the_games_in_and_out_of_user_namespaces(self):
        """A game in a user namespace ('unshare -r', as match-game plays
        as an ordinary user) is root there; it counts with the user's games
        outside, and root's own registry (made by root's runs) is not its."""
        unshare = shutil.which("unshare")
        if not unshare or subprocess.run([unshare, "-r", "true"], capture_output=True).returncode != 0:
            self.skipTest("this machine allows no user namespace ('unshare -r')")
        folder = tempfile.mkdtemp(prefix="match-load-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o1777)  # a /tmp of this test's own
        prefix = []
        if os.geteuid() == 0:
            os.mkdir(os.path.join(folder, "nimbro-match-games-0"), 0o700)  # root's, as its runs leave it
            nobody = pwd.getpwnam("nobody")
            prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", "--"]
        # The package as the user sees it: a copy in the test's folder, since
        # the tree may lie where that user cannot read (a folder of root's).
        tools = os.path.join(folder, "tools")
        shutil.copytree(os.path.join(ROOT, "tools", "nimbro_tools"), os.path.join(tools, "nimbro_tools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        for where, dirs, files in os.walk(tools):
            os.chmod(where, 0o755)
            for name in files:
                os.chmod(os.path.join(where, name), 0o644)
        count = "from nimbro_tools import common; import json, os; held = common.register_game({}); " \
                "print(json.dumps([os.getuid(), common.load_running()]), flush=True)"
        outer = (f"import subprocess, sys; sys.path.insert(0, {tools!r}); "
                 + count.format(1) + f"; inner = subprocess.run([{unshare!r}, '-r', '-n', sys.executable, '-c', "
                 f"{('import sys; sys.path.insert(0, ' + repr(tools) + '); ' + count.format(2))!r}], "
                 f"capture_output=True, text=True); print(inner.stdout + inner.stderr, end='')")
        r = subprocess.run([*prefix, sys.executable, "-c", outer], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, TMPDIR=folder), cwd=folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        user = lines[0][0]
        self.assertNotEqual(user, 0)
        self.assertEqual(lines, [[user, [1, 1]], [0, [2, 3]]], r.stdout)  # inside: root, counting both games

    def test_a_game_is_crowded_when_more_clients_than_cores_ran(self):
        cases = [  # clients at once, games at once, cores, crowded
            (15, 5, 15, False), (16, 4, 15, True), (2, 2, 1, True), (1, 1, 1, False),
            (0, 20, 4, False),  # games of built-ins only plan nothing
            (None, 15, 15, True), (None, 14, 15, False),  # an older record: games against cores less one
            (None, None, 15, False), (30, 10, None, False),
        ]
        for clients, games, cores, crowded in cases:
            with self.subTest(clients=clients, games=games, cores=cores):
                self.assertIs(common.crowded({"clients_at_once": clients, "games_at_once": games,
                                                "host_cores": cores}), crowded)


class WindRepeats(unittest.TestCase):
    def test_a_game_played_again_counts_once_with_its_newest_log(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "games"))
            with open(os.path.join(tmp, "match.json"), "w") as f:
                json.dump({"games": [{"seed": 1, "outcome": "win", "ticks": 9, "seats": []}]}, f)
            logs = [("seed1-1.bot0.log", 1, 100), ("seed1-1.2.bot0.log", 3, 200), ("seed1-1.3.bot0.log", 2, 150)]
            for name, winds, mtime in logs:
                path = os.path.join(tmp, "games", name)
                with open(path, "w") as f:
                    f.write("sending WIND 1 0\n" * winds)
                os.utime(path, (mtime, mtime))
            self.assertEqual([(r["seed"], r["winds"]) for r in wind_repeats.summarise(tmp)], [(1, 3)])


class HostsFile(unittest.TestCase):
    def setUp(self):
        self.run_module = runner

    def parse(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(text)
        try:
            return self.run_module.parse_hosts(f.name)
        finally:
            os.unlink(f.name)

    def test_lines_and_their_errors(self):
        hosts = self.parse("4/match@node1   # fast\n\n# spare\nnode2\n6/:\n")
        self.assertEqual([(h["login"], h["slots"], h["line"]) for h in hosts],
                         [("match@node1", 4, 1), ("node2", None, 4), (":", 6, 5)])
        self.assertEqual([self.run_module.slots_of(h, None) for h in [dict(hosts[1], cores=8), hosts[0]]], [7, 4])
        self.assertEqual(self.run_module.slots_of(hosts[1], 3), 3)
        for text, error in [("0/node\n", "at least 1"), ("node a\n", "expected [N/]login"),
                            ("-oProxyCommand=touch\n", "expected [N/]login"), ("n\n2/n\n", "listed twice"),
                            ("# none\n", "no hosts")]:
            with self.subTest(text=text), self.assertRaises(ValueError) as caught:
                self.parse(text)
            self.assertIn(error, str(caught.exception))

    def test_ssh_failures_in_words(self):
        cases = [
            (255, "Host key verification failed.\n", "host key is not known"),
            (255, "ssh: connect to host 10.0.0.9 port 22: Connection refused\n", "unreachable"),
            (255, "root@h: Permission denied (publickey).\n", "login was refused"),
            (127, "sh: 1: /srv/tools/match-game: not found\n", "the tree is missing"),
            (1, "", "ssh ended with code 1"),
        ]
        for code, text, words in cases:
            with self.subTest(text=text):
                self.assertIn(words, self.run_module.ssh_reason(code, text, "h"))


class Options(unittest.TestCase):
    def test_bad_options_stop_with_code_2_and_a_message(self):
        cases = [
            (["--seeds", "5..2"], "larger"),
            (["--seeds", "1-3"], "A..B"),
            (["--games", "0"], "at least 1"),
            (["--games", "3", "--seeds", "1..3"], "not both"),
            (["--jobs", "x"], "whole number"),
            (["--arena-args", "--port 5000"], "--port"),
            (["--arena-args", "--seed=3"], "--seed"),
            (["--arena-args", "'unclosed"], "--arena-args"),
            (["--lineup", "greedy --fast,idle"], "takes no arguments"),
            (["--bot", "'unclosed"], "No closing quotation"),
            (["--lineup", "greddy,idle"], "'greddy' is no name given to a participant of the run"),
            (["--bot", NIMBRO, "--bot", NIMBRO], "at most two"),
            (["--lineup", "nimbro,greedy"], "--bot plays line-ups of built-in bots only"),
            (["--hosts", "/nonexistent/hosts"], "no such file"),
            (["--replays-all"], "--replays"),
            (["--report", "page.txt"], ".html"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run_match(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)
        r = run_match("--lineup", "/nonexistent/bot,greedy", bot=False)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("/nonexistent/bot: not an executable file", r.stderr)
        # An entry with blanks is a command run without a shell: no such program.
        r = run_match("--lineup", "greedy;rm -rf /", bot=False)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("greedy;rm: no such program on the PATH", r.stderr)

    def test_arguments_the_arena_refuses_stop_the_run(self):
        r = run_match("--games", "3", "--arena-args", "--storm-vapor 0", "--jobs", "2")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("--storm-vapor", r.stderr)

    def test_report_names_in_any_case_and_the_default_time_limit(self):
        m = match_tool
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("r.HTML", "r.Htm", "r.html"):
                args = options.parse_args(["--report", os.path.join(tmp, name)])
                self.assertEqual(args.report, os.path.join(tmp, name))
            cases = [  # arena options, line-ups, the wall-time limit of a game
                ([], ["greedy,greedy"], 2 * 10500 / 70 + 30 + 60),
                (["--arena-args", "--max-ticks 700 --tick-rate=100"], ["greedy"], 14 + 30 + 60),
                (["--arena-args", "--tick-rate 1000"], ["nimbro,nimbro,idle", "nimbro,idle"], 21 + 60 + 60),
                (["--arena-args", "--max-ticks 700", "--time-limit", "12.5"], ["greedy"], 12.5),
            ]
            for extra, lineups, limit in cases:
                with self.subTest(args=extra, lineups=lineups):
                    args = options.parse_args([*extra, "--seeds", "1..1", *(x for lu in lineups for x in ("--lineup", lu))])
                    self.assertAlmostEqual(args.time_limit, limit)
                    for job in m.make_jobs(args, "/b/arena", {"nimbro": "/b/nimbro"}, False):
                        words = shlex.split(job["command"])
                        self.assertAlmostEqual(float(words[words.index("--time-limit") + 1]), limit, places=3)

    def test_replay_pages_have_a_name_of_their_own_per_lineup(self):
        m = match_tool
        with tempfile.TemporaryDirectory() as tmp:
            long_entry = "python3 " + "x" * 150 + ".py"
            lineups = ["v1/bot.py,greedy", "v2/bot.py,greedy", "v3/bot.py --fast,greedy", f"{long_entry},idle",
                       f"{long_entry} --a,idle"]
            args = options.parse_args(["--seeds", "18446744073709551614..18446744073709551615", "--replays", tmp,
                                 *(x for lu in lineups for x in ("--lineup", lu))])
            clients = {e: "/b/" + e for lu in lineups for e in common.split_lineup(lu) if common.is_client(e)}
            jobs = m.make_jobs(args, "/b/arena", clients, False)
            pages = [shlex.split(j["command"])[shlex.split(j["command"]).index("--replay") + 1] for j in jobs]
            self.assertEqual(len(set(pages)), len(jobs), pages)
            for page in pages:
                self.assertEqual(os.path.dirname(page), tmp)
                self.assertLess(len(os.path.basename(page).encode()), 150, page)
            # A line-up whose name is unique keeps its readable name.
            self.assertIn(os.path.join(tmp, "seed18446744073709551615-bot.py---fast_greedy.html"), pages)
            # The same line-up gets the same name in any run.
            again = m.make_jobs(options.parse_args(["--seeds", "18446744073709551614..18446744073709551615",
                                              "--replays", tmp, "--lineup", lineups[1], "--lineup", "nimbro,idle",
                                              "--lineup", lineups[0]]), "/b/arena", dict(clients, nimbro="/b/n"),
                                False)
            self.assertTrue(set(pages) >= {w for j in again for w in shlex.split(j["command"])
                                           if w.startswith(tmp) and "bot.py" in w})

    def test_the_arena_defaults_a_games_time_limit_counts_are_the_arenas(self):
        # A game's default wall-time limit counts its ticks at the arena's
        # tick rate; those defaults are copied from the arena's options.
        r = subprocess.run([ARENA, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = dict(re.findall(r"(--max-ticks|--tick-rate) +[A-Z]+:[A-Z]+ in \[[^]]*\]=([0-9.e+]+)", r.stdout))
        self.assertEqual(set(shown), {"--max-ticks", "--tick-rate"}, r.stdout)
        self.assertEqual(int(shown["--max-ticks"]), common.ARENA_MAX_TICKS)
        self.assertEqual(float(shown["--tick-rate"]), common.ARENA_TICK_RATE)
        self.assertEqual(common.default_time_limit([], 1),
                         2.0 * common.ARENA_MAX_TICKS / common.ARENA_TICK_RATE + common.JOIN_SECONDS + 60.0)

    def test_more_games_than_cores_are_warned_of(self):
        m = match_tool
        self.assertIsNone(m.load_warning(7, 8))
        self.assertIsNone(m.load_warning(1, 1))
        self.assertIn("share cores", m.load_warning(8, 8))


class TinyMatch(unittest.TestCase):
    def test_one_bot_against_two_lineups(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "match.json")
            r = run_match("--games", "2", "--lineup", "greedy,greedy", "--lineup", "idle,idle",
                          "--arena-args", "--max-ticks 700", "--jobs", "2", "--json", out)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                doc = json.load(f)
        games = doc["games"]
        self.assertEqual(sorted((g["lineup"], g["seed"]) for g in games),
                         [("greedy,greedy", 1), ("greedy,greedy", 2), ("idle,idle", 1), ("idle,idle", 2)])
        for g in games:
            self.assertIn(g["outcome"], ("win", "loss", "draw"))
            self.assertLessEqual(g["ticks"], 700)
            self.assertEqual([s["kind"] for s in g["seats"]], ["client", *g["lineup"].split(",")])
            self.assertEqual(g["seats"][0]["participant"], NIMBRO)
            self.assertEqual(g["outcome"] == "win", g["winner_index"] == 0)
            self.assertGreaterEqual(g["games_at_once"], 1)
            self.assertGreaterEqual(g["clients_at_once"], 1)
            self.assertGreaterEqual(g["host_cores"], 1)
        rows = {(r["participant"], r["lineup"]): r for r in doc["summary"]["rows"]}
        self.assertEqual(rows[(NIMBRO, "all")]["games"], 4)
        self.assertEqual(rows[("greedy", "greedy,greedy")]["games"], 4)  # two seats a game
        mine = rows[(NIMBRO, "greedy,greedy")]
        self.assertEqual(mine["wins"] + mine["losses"] + mine["draws"], 2)
        self.assertEqual(set(doc["ratings"]), {NIMBRO, "greedy", "idle"})
        # The table shows the win rate with its interval, e.g. "50.0% [9.5%, 90.5%]".
        self.assertRegex(r.stdout, r"\| \S*nimbro +\| greedy,greedy +\| 2 .*% \[\d+\.\d%, \d+\.\d%\]")
        self.assertIn("Ratings", r.stdout)
        # Every lost game comes with the command that replays it.
        for g in games:
            if g["outcome"] == "loss":
                self.assertIn(g["command"], r.stdout)

    def test_crowded_games_are_flagged_and_can_be_left_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Another game holding more clients than the machine has cores
            # runs beside the run's games, in a registry of this test's own.
            registry = os.path.join(tmp, "tmp")
            os.makedirs(registry)
            before, tempfile.tempdir = tempfile.tempdir, registry
            try:
                held = common.register_game(common.usable_cores() + 1)
            finally:
                tempfile.tempdir = before
            env = dict(os.environ, TMPDIR=registry)
            quitter = write_quitter(tmp)
            docs = {}
            try:
                for extra in ([], ["--exclude-crowded"]):
                    out = os.path.join(tmp, f"m{len(docs)}.json")
                    r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", quitter, "--games", "2",
                                        "--lineup", "idle", "--arena-args", "--max-ticks 30", "--jobs", "2",
                                        "--json", out, *extra], capture_output=True, text=True, timeout=120, env=env)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    docs[bool(extra)] = (read_json(out), r.stdout)
            finally:
                os.close(held)
        for left_out, (doc, stdout) in docs.items():
            with self.subTest(left_out=left_out):
                for g in doc["games"]:
                    self.assertGreater(g["clients_at_once"], g["host_cores"])
                    self.assertGreaterEqual(g["games_at_once"], 2)
                    self.assertTrue(g["crowded"])
                self.assertEqual(doc["crowded"], 2)
                self.assertIs(doc["crowded_left_out"], left_out)
                self.assertIn("2 of 2 games were crowded", stdout)
        counted, stdout = docs[False]
        self.assertEqual({(r["participant"], r["games"], r["crowded"]) for r in counted["summary"]["rows"]},
                         {(quitter, 2, 2), ("idle", 2, 2)})
        self.assertRegex(stdout, r"\| crowded \|")
        self.assertIn("--exclude-crowded leaves them out", stdout)
        left, stdout = docs[True]
        self.assertEqual({(r["participant"], r["games"]) for r in left["summary"]["rows"]}, {(quitter, 0), ("idle", 0)})
        self.assertEqual(left["ratings"], {})
        self.assertIn("they are left out of the tables and ratings above", stdout)
        self.assertIs(left["settings"]["exclude_crowded"], True)

    def test_two_bots_compared_on_the_same_games(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "match.json")
            r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--bot",
                                write_quitter(tmp), "--games", "2", "--lineup", "idle,idle",
                                "--arena-args", "--max-ticks 350", "--jobs", "4", "--json", out],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                doc = json.load(f)
        # By default each bot plays from every seat among the built-ins (the mirror).
        self.assertEqual(sorted((g["bot_label"], g["seed"], g["seating"]) for g in doc["games"]),
                         [(label, seed, k) for label in "AB" for seed in (1, 2) for k in range(3)])
        for g in doc["games"]:
            bot = [s["seat"] for s in g["seats"] if s["kind"] == "client"]
            self.assertEqual(bot, [g["seating"]], g)
        self.assertEqual({r["participant"] for r in doc["summary"]["rows"]}, {"A", "B", "idle"})
        [c] = doc["summary"]["comparisons"]
        self.assertEqual(c["lineup"], "idle,idle")
        self.assertIn(c["verdict"], ("A better", "B better", "no difference shown"))
        self.assertIn("A - B, win rate:", r.stdout)
        self.assertIn(f"bot B: {os.path.join(tmp, 'quitter.py')}", r.stdout)

    def test_several_client_bots_in_one_game(self):
        with tempfile.TemporaryDirectory() as tmp:
            quitter = write_quitter(tmp)
            out, page = os.path.join(tmp, "match.json"), os.path.join(tmp, "report.html")
            replays = os.path.join(tmp, "replays")
            r = run_match("--games", "2", "--lineup", f"nimbro,{quitter},greedy",
                          "--lineup", f"{quitter},{quitter}", "--lineup", "greedy,idle", "--build", os.path.dirname(
                              os.path.dirname(os.path.dirname(NIMBRO))),
                          "--arena-args", "--max-ticks 1400", "--jobs", "4", "--json", out,
                          "--report", page, "--replays", replays, "--replays-all", bot=False)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                doc = json.load(f)
            with open(page) as f:
                self.assertIn("<svg", f.read())
            for g in doc["games"]:
                self.assertTrue(os.path.isfile(g["replay"]), g["replay"])
        games = {(g["lineup"].count(","), g["seed"]): g for g in doc["games"] if g["lineup"] != "greedy,idle"}
        self.assertEqual(len(games), 4)
        # A line-up of built-ins only, beside them, is played without a client.
        bare = [g for g in doc["games"] if g["lineup"] == "greedy,idle"]
        self.assertEqual([[s["participant"] for s in g["seats"]] for g in bare], [["greedy", "idle"], ["idle", "greedy"]])
        for seed in (1, 2):
            g = games[(2, seed)]
            self.assertEqual(g["outcome"], "played")
            self.assertEqual(sorted(s["participant"] for s in g["seats"]), sorted(["nimbro", quitter, "greedy"]))
            # The line-up's seats, rotated by one place on the second seed.
            self.assertEqual([s["kind"] for s in g["seats"]],
                             ["client", "client", "greedy"] if seed == 1 else ["client", "greedy", "client"])
            # The seat's name is the one its own process sent.
            for s in (s for s in g["seats"] if s["kind"] == "client"):
                self.assertEqual(s["name"], "NIMBRO" if s["participant"] == "nimbro" else "quitter")
            q = next(s for s in g["seats"] if s["participant"] == quitter)
            self.assertIsNotNone(q["left_tick"])
            self.assertLess(q["left_tick"], 200)
            self.assertIn(g["reason"], ("majority", "last_storm", "max_ticks"))
            self.assertEqual(sorted(i for grp in g["order"] for i in grp), [0, 1, 2])
        # Seats rotate: the first joiner differs between the two seeds.
        self.assertNotEqual(games[(2, 1)]["seats"][0]["participant"], games[(2, 2)]["seats"][0]["participant"])
        # Two copies of one bot are two seats of one participant.
        twins = games[(1, 1)]
        self.assertEqual([s["participant"] for s in twins["seats"]], [quitter, quitter])
        self.assertTrue(all(s["left_tick"] is not None for s in twins["seats"]))
        self.assertEqual(set(doc["ratings"]), {"nimbro", quitter, "greedy", "idle"})
        for rating in doc["ratings"].values():
            self.assertLessEqual(rating["interval"][0], rating["rating"])
            self.assertLessEqual(rating["rating"], rating["interval"][1])
        self.assertIn("Finished ahead", r.stdout)

    def test_the_listed_command_plays_a_game_again_and_keeps_what_the_run_kept(self):
        with tempfile.TemporaryDirectory() as tmp:
            quitter = write_quitter(tmp)
            out, replays, logs = (os.path.join(tmp, n) for n in ("match.json", "replays", "logs"))
            r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", quitter, "--games", "1",
                                "--lineup", "idle", "--arena-args", "--max-ticks 50", "--json", out,
                                "--replays", replays, "--replays-all", "--logs", logs],
                               capture_output=True, text=True, timeout=90)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                [g] = json.load(f)["games"]
            kept = {}
            for folder, _, names in os.walk(tmp):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        kept[os.path.join(folder, name)] = f.read()
            self.assertIn(g["replay"], kept)
            again = subprocess.run(shlex.split(g["command"]), capture_output=True, text=True, timeout=90)
            self.assertEqual(again.returncode, 0, again.stderr)
            for path, data in kept.items():
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, path)
            record = json.loads(again.stdout.strip().splitlines()[-1])
            self.assertNotEqual(record["replay"], g["replay"])
            self.assertEqual(os.path.dirname(record["replay"]), replays)
            self.assertTrue(os.path.isfile(record["replay"]))

    def test_a_bot_that_quits_does_not_end_the_game(self):
        # 7000 ticks take 100 s in real time; once the only client has left,
        # the arena computes the rest at once and the rules decide.
        with tempfile.TemporaryDirectory() as tmp:
            quitter = write_quitter(tmp)
            out = os.path.join(tmp, "match.json")
            r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", quitter, "--games", "1",
                                "--lineup", "idle,idle", "--arena-args", "--max-ticks 7000", "--json", out],
                               capture_output=True, text=True, timeout=90)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                g = json.load(f)["games"][0]
        self.assertIn(g["reason"], ("majority", "last_storm", "max_ticks"))
        self.assertIsNotNone(g["seats"][0]["left_tick"])
        self.assertLess(g["wall_seconds"], 60)


def processes_under(directory):
    """Pids of running processes whose executable lies in directory."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe.startswith(directory + os.sep):
            found.append(int(pid))
    return found


class Interrupt(unittest.TestCase):
    def test_ctrl_c_leaves_no_arena_or_bot(self):
        # Private copies, so that other tests' arenas are not counted.
        with tempfile.TemporaryDirectory() as tmp:
            arena = shutil.copy(ARENA, os.path.join(tmp, "arena"))
            bot = shutil.copy(NIMBRO, os.path.join(tmp, "nimbro"))
            out = os.path.join(tmp, "match.json")
            p = subprocess.Popen([sys.executable, MATCH, "--arena", arena, "--bot", bot,
                                  "--games", "4", "--jobs", "2", "--json", out,
                                  "--arena-args", "--max-ticks 7000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
            try:
                deadline = time.monotonic() + 20
                while len(processes_under(tmp)) < 4 and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(len(processes_under(tmp)), 4, "two games with arena and bot each")
                time.sleep(1)
                os.killpg(p.pid, signal.SIGINT)  # as Ctrl-C on a terminal does
                _, err = p.communicate(timeout=30)
            finally:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            self.assertEqual(p.returncode, 130, err)
            self.assertIn("interrupted", err)
            left = processes_under(tmp)
            deadline = time.monotonic() + 5
            while left and time.monotonic() < deadline:
                time.sleep(0.1)
                left = processes_under(tmp)
            self.assertEqual(left, [])
            with open(out) as f:
                self.assertTrue(json.load(f)["interrupted"])


if __name__ == "__main__":
    unittest.main()
