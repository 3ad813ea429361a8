"""The small tools of the kit through the real programs: tools/format only
ever touches C and C++ files and needs a git checkout to find them itself,
tools/tune's table finds its results however --out is spelled and its
candidates' records are the records they stand for, and
tools/wind-repeats refuses damaged results and outputs it cannot use with a
message instead of a traceback, and takes the bot commands tools/match
takes; every Python tool starts from any folder. The arena, nimbro and nimbro-lab come from the environment (ARENA,
NIMBRO, NIMBRO_LAB), set by CTest."""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from client_bots import QUITTER

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
FORMAT, TUNE, WIND_REPEATS = (os.path.join(TOOLS, n) for n in ("format", "tune", "wind-repeats"))
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))
LAB = os.environ.get("NIMBRO_LAB", os.path.join(ROOT, "build", "src", "control", "nimbro-lab"))
sys.path.insert(0, TOOLS)
from nimbro_tools import common, tune  # noqa: E402  (after the path it is found on)


def run(argv, timeout=120, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


class Format(unittest.TestCase):
    def setUp(self):
        if not (shutil.which("clang-format-14") or shutil.which("clang-format")):
            self.skipTest("no clang-format")
        self.tmp = tempfile.mkdtemp(prefix="format-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_only_c_and_cpp_files_are_formatted_or_listed(self):
        tmp = self.tmp
        with open(os.path.join(TOOLS, "match")) as f:
            tool = f.read()
        files = {  # name: text; only the C++ ones may change
            "tool": tool,  # a Python tool without an extension
            "notes.md": "# Notes\n\n* one  item\n",
            "bad.cpp": "int  main( ) {return 0 ;}\n",
            "bad.h": "struct  S{int a ;};\n",
        }
        for name, text in files.items():
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        cases = [  # arguments, exit code, stdout lines, words on stderr
            (["--check", "tool", "notes.md"], 0, [], ["skipped tool: not a C or C++ file", "skipped notes.md"]),
            (["--check", "notes.md", "bad.cpp", "bad.h"], 1, ["bad.cpp", "bad.h"], ["skipped notes.md",
                                                                                     "differ from .clang-format"]),
            (["--check", os.path.join(ROOT, "README.md"), os.path.join(ROOT, "arena", "main.cpp")], 0, [],
             ["README.md: not a C or C++ file"]),
            (["tool", "notes.md"], 0, [], ["skipped tool", "skipped notes.md"]),
            (["bad.cpp", "--check"], 1, ["bad.cpp"], ["differ from .clang-format"]),  # --check anywhere
            (["--diff", "bad.cpp"], 2, [], ["unknown option --diff"]),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = run([FORMAT, *args], cwd=tmp)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(r.stdout.splitlines(), out)
                for words in err:
                    self.assertIn(words, r.stderr)
        for name in ("tool", "notes.md"):
            with open(os.path.join(tmp, name)) as f:
                self.assertEqual(f.read(), files[name], f"{name} was changed")
        # Without --check the C++ files are formatted and the others left alone.
        r = run([FORMAT, "tool", "bad.cpp"], cwd=tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(tmp, "bad.cpp")) as f:
            self.assertEqual(f.read(), "int main() {\n    return 0;\n}\n")
        with open(os.path.join(tmp, "tool")) as f:
            self.assertEqual(f.read(), files["tool"])

    def test_outside_a_git_checkout_it_says_so_and_fails(self):
        tree = os.path.join(self.tmp, "tree")  # a copy of the tree's tools without its .git
        os.makedirs(os.path.join(tree, "tools"))
        shutil.copy(FORMAT, os.path.join(tree, "tools"))
        shutil.copy(os.path.join(ROOT, ".clang-format"), tree)
        bad = os.path.join(tree, "bad.cpp")
        with open(bad, "w") as f:
            f.write("int  main( ) {return 0 ;}\n")
        for args in ([], ["--check"]):
            with self.subTest(args=args):
                r = run([os.path.join(tree, "tools", "format"), *args], cwd=tree)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("is not a git checkout", r.stderr)
                self.assertIn("name the files", r.stderr)
        # Files named are formatted there all the same.
        r = run([os.path.join(tree, "tools", "format"), "--check", "bad.cpp"], cwd=tree)
        self.assertEqual((r.returncode, r.stdout), (1, "bad.cpp\n"), r.stderr)


class Tune(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="tune-table-"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_result(self, out, bot_as_named):
        """The match JSON of candidate speed1 on seeds 1..3 seated with greedy,
        its bot named as bot_as_named: one win and two losses, where
        greedy won once. Returns the candidate's command as tune gives it."""
        bot = shlex.join([LAB, "--strategy", os.path.join(out, "speed1", "candidate.json")])
        path = tune.result_path(out, "speed1", "1..3", "candidate,greedy", tune.games_key(tune.DEFAULT_ARENA, LAB, ""))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        lineup = f"{bot_as_named},greedy"
        games = []
        for seed, winner in ((1, 0), (2, 1), (3, 1)):
            seats = [{"seat": 0, "participant": bot_as_named, "kind": "client", "vapor": 30.0},
                     {"seat": 1, "participant": "greedy", "kind": "greedy", "vapor": 70.0}]
            games.append({"seed": seed, "lineup": lineup, "outcome": "win" if winner == 0 else "loss",
                          "winner_index": winner, "total_vapor": 100.0, "seats": seats})
        with open(path, "w") as f:
            json.dump({"games": games, "wall_seconds": 2.0}, f)
        return bot

    def test_the_table_finds_results_however_out_is_spelled(self):
        out = os.path.join(self.tmp, "out")
        os.symlink(self.tmp, os.path.join(self.tmp, "link"))
        relative = "build/src/control/nimbro-lab --strategy out/speed1/candidate.json"
        cases = [  # the bot as the JSON names it, the folder the table is made in, --out
            (relative, self.tmp, "out"),  # played with a relative --out
            (relative, self.tmp, out),
            (relative, self.tmp, "./out/"),
            ("/elsewhere/nimbro-lab --strategy=out/speed1/candidate.json", self.tmp, "out"),  # another nimbro-lab
            (None, "/", out),  # played with an absolute --out
            (None, out, "."),
            (None, self.tmp, os.path.join(self.tmp, "link", "out")),
            (None, os.path.join(out, "speed1"), ".."),
        ]
        for named, cwd, given in cases:
            with self.subTest(named=named, cwd=cwd, out=given):
                bot = self.write_result(out, named or "placeholder")
                if named is None:
                    self.write_result(out, bot)
                r = run([sys.executable, TUNE, "--table-only", "--candidates", "speed1", "--seeds", "1..3",
                         "--lineup", "candidate,greedy", "--out", given, "--lab", LAB], cwd=cwd)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("| speed1 | speedWeight = 1 | candidate,greedy | 1/3 | 33.3 % |", r.stdout)
                self.assertIn("| 0.300 | 0/3 |", r.stdout)

    def test_the_candidates_records_are_the_records_they_stand_for(self):
        shown = {}
        for bot in ("nimbro", "nimbro-tuned-1", "nimbro-tuned-2"):
            r = run([LAB, "--show", bot])
            self.assertEqual(r.returncode, 0, r.stderr)
            shown[bot] = json.loads(r.stdout)
        cases = [  # candidate, the built-in record it equals but for its name and the changes
            ("standard", "nimbro", {}),
            ("speed1-wind10", "nimbro-tuned-1", {}),
            ("t1", "nimbro-tuned-1", {}),
            ("t1-until-calm", "nimbro-tuned-1",
             {"playUntilClosed": True, "timingBand": 0.1, "jitterBand": 0.2, "rotationBand": 0.3, "shrinkBand": 0.4}),
            ("t2", "nimbro-tuned-2", {}),
            ("t2-steer2", "nimbro-tuned-2", {"steeringStorms": True, "steerScale": 2.0}),
        ]
        for name, base, changes in cases:
            with self.subTest(candidate=name):
                record = tune.write_candidate(self.tmp, name, tune.CANDIDATES[name])
                self.assertEqual(tune.check_candidate(LAB, record), None)
                r = run([LAB, "--strategy", record, "--check"])
                self.assertEqual(r.returncode, 0, r.stderr)
                played = json.loads(r.stdout)
                self.assertEqual(played.pop("playerName"), "NIMBRO-LAB")
                expected = {**shown[base], **changes}
                expected.pop("playerName")
                self.assertEqual(played, expected)
        # A record nimbro-lab refuses is reported with its reason.
        with open(os.path.join(self.tmp, "bad.json"), "w") as f:
            f.write('{"populationSize": 0}')
        self.assertIn("populationSize: must be 1 to 256 plans",
                      tune.check_candidate(LAB, os.path.join(self.tmp, "bad.json")))

    def test_a_rounds_base_is_read_as_the_header_builds_its_record(self):
        # Each shipped bot's record, as nimbro-lab plays it, is nimbro's with
        # the fields the header sets over it.
        shown = {}
        for bot in common.SHIPPED_BOTS:
            r = run([LAB, "--show", bot])
            self.assertEqual(r.returncode, 0, r.stderr)
            shown[bot] = json.loads(r.stdout)
            shown[bot].pop("playerName")
        for bot in common.SHIPPED_BOTS:
            with self.subTest(bot=bot):
                self.assertEqual({**shown["nimbro"], **common.record_changes(bot)}, shown[bot])
        # A record built on another takes its base's fields first, in the
        # order they are set (a candidate's file keeps that order); one set
        # again keeps its place. A record not built so is refused by name.
        header = os.path.join(self.tmp, "strategy.h")
        with open(header, "w") as f:
            f.write("inline constexpr Strategy kStandardStrategy{};\n"
                    "inline constexpr Strategy kA = [] {\n    Strategy s = kStandardStrategy;\n"
                    '    s.playerName = "A";\n    // a comment: s.nothing = 1;\n    s.tailTicks = 600;\n'
                    "    s.windStormShare = 0.25f;\n    return s;\n}();\n"
                    "inline constexpr Strategy kB = [] {\n    Strategy s = kA;\n    s.steeringStorms = true;\n"
                    "    s.tailTicks = -2;\n    s.stormGrowth = 5e-4;\n    return s;\n}();\n"
                    "inline constexpr Strategy kC = makeRecord();\n"
                    "inline constexpr BuiltInStrategy kBuiltInStrategies[] = {\n"
                    '    {"a", &kA},\n    {"b", &kB},\n    {"c", &kC},\n};\n')
        self.assertEqual(list(common.record_changes("b", header).items()),
                         [("tailTicks", -2), ("windStormShare", 0.25), ("steeringStorms", True),
                          ("stormGrowth", 5e-4)])
        for bot, words in (("c", "kC is not built from another"), ("d", "no shipped bot d")):
            with self.subTest(bot=bot):
                with self.assertRaises(ValueError) as caught:
                    common.record_changes(bot, header)
                self.assertIn(words, str(caught.exception))

    def test_the_tools_know_the_shipped_bots_by_the_bots_own_list(self):
        # nimbro-lab names the shipped bots from kBuiltInStrategies itself;
        # the tools read the same list from the header's text.
        r = run([LAB, "--show", "no-such-bot"])
        self.assertNotEqual(r.returncode, 0)
        listed = re.search(r"expected (.*), got 'no-such-bot'", r.stderr)
        self.assertIsNotNone(listed, r.stderr)
        self.assertEqual(list(common.SHIPPED_BOTS), re.split(r", | or ", listed.group(1)))
        self.assertEqual(set(common.NAMED_CLIENTS), {*common.SHIPPED_BOTS, "nimbro-lab"})
        for bot in common.SHIPPED_BOTS:  # the build made each, beside nimbro-lab
            self.assertTrue(os.access(os.path.join(os.path.dirname(LAB), bot), os.X_OK), bot)
        # A host given only the tools and a build has no header: no bot by name.
        self.assertEqual(common.read_shipped_bots(os.path.join(self.tmp, "missing.h")), ())

    def test_options_that_name_nothing_are_refused(self):
        cases = [  # arguments, words of the message
            (["--candidates", ""], "--candidates names no candidate"),
            (["--candidates", ","], "--candidates names no candidate"),
            (["--candidates", ",,", "--table-only"], "--candidates names no candidate"),
            (["--out", ""], "--out needs a folder"),
            (["--out", "", "--table-only"], "--out needs a folder"),
            (["--lineup", "candidate,'greedy", "--table-only"], "an unclosed quote"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                r = run([sys.executable, TUNE, "--candidates", "standard", "--seeds", "1..2", "--out", self.tmp,
                         "--arena", ARENA, "--lab", LAB, *args], cwd=self.tmp)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(os.listdir(self.tmp), [])




class TuneScreens(unittest.TestCase):
    """Screens of one candidate on the same seeds and line-up but other
    settings keep their results apart; the same settings, spelled otherwise,
    replace their own."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="tune-screens-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_a_screen_with_other_settings_never_replaces_another(self):
        out = os.path.join(self.tmp, "out")
        lab_copy = shutil.copy(LAB, os.path.join(self.tmp, "nimbro-lab"))
        os.symlink(LAB, os.path.join(self.tmp, "lab-link"))
        screens = [  # --arena-args, --lab, the results there after it
            ("--max-ticks 30 --tick-rate 350", LAB, 1),
            ("--max-ticks 40 --tick-rate 350", LAB, 2),
            ("--max-ticks 30 --tick-rate 350", lab_copy, 3),
            ("--max-ticks  30   --tick-rate 350", os.path.join(self.tmp, "lab-link"), 3),  # the first's again
        ]
        seen = {}
        for arena_args, lab, results in screens:
            with self.subTest(arena_args=arena_args, lab=lab):
                r = run([sys.executable, TUNE, "--candidates", "standard", "--seeds", "1..2", "--lineup", "idle",
                         "--jobs", "2", "--out", out, "--arena", ARENA, "--lab", lab, "--arena-args", arena_args],
                        timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                files = sorted(n for n in os.listdir(os.path.join(out, "standard")) if n.startswith("match-"))
                self.assertEqual(len(files), results, files)
                for name in files:
                    with open(os.path.join(out, "standard", name)) as f:
                        doc = json.load(f)
                    seen.setdefault(name, (doc["settings"]["arena_args"], doc["bots"]["A"]))
        # Each result holds the games of its own settings.
        self.assertEqual(sorted(seen.values()), sorted([
            (["--max-ticks", "30", "--tick-rate", "350"], f"{LAB} --strategy {out}/standard/candidate.json"),
            (["--max-ticks", "40", "--tick-rate", "350"], f"{LAB} --strategy {out}/standard/candidate.json"),
            (["--max-ticks", "30", "--tick-rate", "350"], f"{lab_copy} --strategy {out}/standard/candidate.json")]))


class TuneSprt(unittest.TestCase):
    """tools/tune --sprt: each candidate's seatings in one run of the
    sequential test, its decision in the table as the run recorded it."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="tune-sprt-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.quitter = os.path.join(self.tmp, "quitter.py")
        with open(self.quitter, "w") as f:
            f.write(QUITTER)
        os.chmod(self.quitter, 0o755)

    def tune(self, *args):
        return run([sys.executable, TUNE, "--arena", ARENA, "--lab", LAB, "--out", os.path.join(self.tmp, "out"),
                    "--jobs", "3", *args], timeout=300)

    def test_a_candidate_is_screened_by_the_sequential_test(self):
        # One line-up, which --sprt's mirror plays in all six seatings.
        seatings = [f"candidate,{self.quitter},idle"]
        r = self.tune("--candidates", "standard", "--seeds", "1..8", "--sprt", "0,400",
                      "--arena-args", "--max-ticks 300 --tick-rate 350 --clouds 0",
                      *[w for lu in seatings for w in ("--lineup", lu)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        results = [os.path.join(root, n) for root, _, names in os.walk(os.path.join(self.tmp, "out"))
                   for n in names if n.startswith("sprt-") and n.endswith(".json")]
        self.assertEqual(len(results), 1, results)
        with open(results[0]) as f:
            doc = json.load(f)
        # One run of every seating, the candidate under its own name.
        self.assertEqual(doc["settings"]["seating"], "mirror")
        self.assertEqual(len({(g["seed"], g["seating"]) for g in doc["games"]}), len(doc["games"]))
        self.assertEqual(doc["sprt"]["a"], "standard")
        self.assertEqual(doc["sprt"]["settings"]["elo1"], 400.0)
        s = doc["sprt"]
        row = (f"| standard | none | {s['verdict']} | {s['llr']:+.2f} | [{s['bounds'][0]:+.2f}, "
               f"{s['bounds'][1]:+.2f}] | {s['observations']} | {s['games']} |")
        self.assertIn(row, r.stdout)
        self.assertIn(s["decision"], ("H0", "H1", None))
        # The table alone reads the same result back.
        t = self.tune("--table-only", "--candidates", "standard", "--seeds", "1..8", "--sprt", "0,400",
                      "--arena-args", "--max-ticks 300 --tick-rate 350 --clouds 0",
                      *[w for lu in seatings for w in ("--lineup", lu)])
        self.assertEqual(t.returncode, 0, t.stderr)
        self.assertIn(row, t.stdout)

    def test_what_makes_no_question_is_refused_before_any_game(self):
        cases = [  # arguments, words of the error
            (["--sprt", "0,20", "--lineup", "candidate,greedy"], "seats 'candidate' and one other client bot"),
            (["--sprt", "0,20", "--lineup", f"candidate,{self.quitter},nimbro"], "one other client bot"),
            (["--sprt", "0,20", "--lineup", f"{self.quitter},idle"], "one other client bot"),
            (["--alpha", "0.1"], "--alpha and --beta are for --sprt"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                r = self.tune("--candidates", "standard", "--seeds", "1..2", *args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "out", "standard")))


class WindRepeats(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="wind-repeats-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_damaged_results_and_unusable_outputs_are_refused_by_name(self):
        tmp = self.tmp
        runs = os.path.join(tmp, "runs")
        os.makedirs(os.path.join(runs, "nimbro"))
        a_file = os.path.join(tmp, "file")
        open(a_file, "w").close()
        good = {"outcome": "win", "seed": 1, "ticks": 10, "seats": [{"kind": "client", "commands": 3}]}
        damaged = [  # the match JSON's text, words of the message
            ('{"games": [1', "not a match result"),
            ("[1, 2]", "it has no list 'games'"),
            ('{"games": {"a": 1}}', "it has no list 'games'"),
            ('{"games": [7]}', "games[0] is not an object"),
            (json.dumps({"games": [good, dict(good, seed="2")]}), "games[1].seed is not a whole number"),
            (json.dumps({"games": [dict(good, ticks=1.5)]}), "games[0].ticks is not a whole number"),
            (json.dumps({"games": [dict(good, seats={"kind": "client"})]}), "games[0].seats is not a list"),
            (json.dumps({"games": [dict(good, seats=[{"commands": "3"}])]}),
             "games[0].seats[0].commands is not a whole number"),
            ("[" * 100000 + "]" * 100000, "nested too deep"),
            (b"\xff\xfe{}", "not a match result"),
        ]
        for text, words in damaged:
            with self.subTest(json=text[:40]):
                mode = "wb" if isinstance(text, bytes) else "w"
                with open(os.path.join(runs, "nimbro", "match.json"), mode) as f:
                    f.write(text)
                r = run([sys.executable, WIND_REPEATS, "--out", runs, "--no-play"])
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(os.path.join(runs, "nimbro", "match.json"), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("runs in", r.stdout)
        refused = [  # arguments, words of the message
            (["--out", a_file, "--seeds", "1..1"], f"--out {a_file}: cannot write there: it is not a folder"),
            (["--out", a_file, "--no-play"], f"--out {a_file}: not a folder of runs"),
            (["--out", os.path.join(a_file, "x"), "--seeds", "1..1"], "--out"),
            (["--out", tmp, "--bot", a_file], "not an executable file"),
            (["--out", tmp, "--bot", "mybot"], "is neither a built-in bot"),
            (["--out", tmp, "--bot", "python3 'bot.py"], "No closing quotation"),
            (["--out", tmp, "--bot", "greedy"], "--bot names a client bot"),
            (["--out", tmp, "--bot", " "], "--bot needs a command"),
        ]
        for args, words in refused:
            with self.subTest(args=args):
                # The test's own nimbro where no --bot is given: the tree may have no build/.
                bot = [] if "--bot" in args else ["--bot", NIMBRO]
                r = run([sys.executable, WIND_REPEATS, "--arena", ARENA, *bot, *args])
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("playing", r.stderr)

    def test_a_bot_given_as_a_command_is_played(self):
        # The bot as a program and its arguments, as tools/match takes it.
        command = f"/bin/sh -c 'exec \"$0\"' {NIMBRO}"
        r = run([sys.executable, WIND_REPEATS, "--bot", command, "--seeds", "1..2", "--jobs", "2", "--arena", ARENA,
                 "--arena-args=--tick-rate 500 --max-ticks 1500", "--out", self.tmp], timeout=170)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = [line for line in r.stdout.splitlines() if line.startswith("| sh_-c_exec")]
        self.assertEqual(len(rows), 1, r.stdout)
        self.assertEqual(rows[0].split("|")[2].strip(), "2", rows[0])  # both games summed up
        self.assertGreater(float(rows[0].split("|")[5]), 0, "no WIND line of the bot was read")


class Executables(unittest.TestCase):
    """The tools are thin scripts over the package beside them: each one
    runs from any folder, by a relative or an absolute path, and through
    python3 as the remote hosts' jobs start them."""

    def test_each_tool_runs_from_any_folder_by_any_path(self):
        tools = [("match", "usage: match "), ("match-game", "usage: match-game "), ("tune", "usage: tune "),
                 ("wind-repeats", "usage: wind-repeats "), ("league", "usage: league "),
                 ("match_report.py", "usage: match_report.py "), ("sprt.py", "usage: sprt.py ")]
        with tempfile.TemporaryDirectory() as tmp:
            for name, usage in tools:
                path = os.path.join(TOOLS, name)
                for argv in ([os.path.relpath(path, tmp)], [path], [sys.executable, path]):
                    with self.subTest(argv=argv):
                        r = run([*argv, "--help"], cwd=tmp)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertTrue(r.stdout.startswith(usage), r.stdout[:200])
                        self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
