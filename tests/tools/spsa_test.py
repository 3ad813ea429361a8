"""tools/tune --spsa: the update rule on a synthetic objective with a known
optimum, the clamping and rounding of the written records, the state file
and its resumption in-process; then a short real run in lockstep through
the real tools/match, arena and nimbro-lab (ARENA, NIMBRO_LAB from CTest),
stopped and resumed, every game in a league store."""

import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TUNE = os.path.join(ROOT, "tools", "tune")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
LAB = os.environ.get("NIMBRO_LAB", os.path.join(ROOT, "build", "src", "control", "nimbro-lab"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from nimbro_tools import common, spsa  # noqa: E402  (after the path it is found on)

TABLE = [
    {"name": "share", "type": "float", "low": 0.0, "high": 1.0},
    {"name": "weight", "type": "float", "low": -5.0, "high": 15.0},
    {"name": "count", "type": "int", "low": 1, "high": 40},
]


def settings(**changes):
    s = {"c": 0.1, "a": 0.2, "A": 20.0, "alpha": spsa.ALPHA, "gamma": spsa.GAMMA, "overrides": {}, "seed": 7}
    s.update(changes)
    return s


def synthetic_play(optimum, rng, noise=0.3):
    """A head-to-head whose difference is the objective's (minus the squared
    distance to the optimum, each field measured in its range) at plus less
    at minus, with seeded noise, as game results have."""
    def objective(values):
        return -sum((spsa.theta_of(f, values[f["name"]]) - spsa.theta_of(f, optimum[f["name"]])) ** 2
                    for f in TABLE)

    def play(_k, plus, minus):
        return {"difference": objective(plus) - objective(minus) + rng.gauss(0.0, noise), "games": 6}

    return play


def distance(state, optimum):
    return sum((state["theta"][f["name"]] - spsa.theta_of(f, optimum[f["name"]])) ** 2 for f in TABLE) ** 0.5


class UpdateRule(unittest.TestCase):
    def test_moves_towards_a_known_optimum_through_noise(self):
        start = {"share": 0.1, "weight": 12.0, "count": 35}
        optimum = {"share": 0.7, "weight": 0.0, "count": 10}
        for seed in (1, 2, 3):
            state = spsa.new_state(TABLE, settings(seed=seed), start)
            first = distance(state, optimum)
            play = synthetic_play(optimum, random.Random(seed))
            for _ in range(400):
                spsa.step(state, play)
            self.assertLess(distance(state, optimum), 0.25 * first, f"seed {seed}: {state['theta']}")
            for f in TABLE:  # every field went the right way
                name = f["name"]
                gap_before = abs(spsa.theta_of(f, start[name]) - spsa.theta_of(f, optimum[name]))
                gap_after = abs(state["theta"][name] - spsa.theta_of(f, optimum[name]))
                self.assertLess(gap_after, 0.5 * gap_before, f"seed {seed}: {name}")

    def test_gains_follow_the_schedule_and_the_overrides(self):
        s = settings(overrides={"weight": {"c": 4.0, "a": 0.5}})
        f = {f["name"]: f for f in TABLE}
        for k in (0, 9, 99):
            a_k, c_k = spsa.gains(s, f["share"], k)
            self.assertAlmostEqual(a_k, 0.2 / (20.0 + k + 1) ** 0.602)
            self.assertAlmostEqual(c_k, 0.1 / (k + 1) ** 0.101)
            a_k, c_k = spsa.gains(s, f["weight"], k)  # c in the field's units: 4 of a range of 20
            self.assertAlmostEqual(a_k, 0.5 / (20.0 + k + 1) ** 0.602)
            self.assertAlmostEqual(c_k, 0.2 / (k + 1) ** 0.101)
        # An integer field's perturbation never falls below one unit, however small c is.
        _, c_k = spsa.gains(settings(c=0.001), f["count"], 1000)
        self.assertAlmostEqual(c_k, 1.0 / 39)


class Records(unittest.TestCase):
    def test_values_are_clamped_and_integers_rounded(self):
        f = {f["name"]: f for f in TABLE}
        cases = [  # field, theta, value written
            ("share", 0.25, 0.25), ("share", -0.3, 0.0), ("share", 1.7, 1.0), ("share", float("inf"), 1.0),
            ("weight", 0.5, 5.0), ("weight", 2.0, 15.0),
            ("count", 0.0, 1), ("count", 1.0, 40), ("count", 1.5, 40), ("count", -1.0, 1),
            ("count", 1.5 / 39, 3),  # 2.5 rounds up, not to the even 2
            ("count", 1.49 / 39, 2),
        ]
        for name, theta, value in cases:
            with self.subTest(name=name, theta=theta):
                got = spsa.value_of(f[name], theta)
                self.assertEqual(got, value)
                self.assertIs(type(got), type(value))

    def test_perturbation_at_an_end_moves_by_what_was_written(self):
        s = settings(c=0.2)
        state = spsa.new_state(TABLE, s, {"share": 1.0, "weight": -5.0, "count": 20})
        signs, plus, minus = spsa.perturbed(TABLE, s, state["theta"], 0)
        self.assertEqual(set(signs.values()) <= {1, -1}, True)
        # Both records stay in range; at an end one of them sits on it.
        for f in TABLE:
            for values in (plus, minus):
                self.assertTrue(f["low"] <= values[f["name"]] <= f["high"])
        self.assertEqual(max(plus["share"], minus["share"]), 1.0)
        self.assertEqual(min(plus["weight"], minus["weight"]), -5.0)
        self.assertIsInstance(plus["count"], int)
        self.assertNotEqual(plus["count"], minus["count"])
        # The step is the difference over the spread really written (half the
        # usual one at an end), and a large difference still leaves [0, 1].
        a_k, _ = spsa.gains(s, TABLE[0], 0)
        moved = spsa.updated(TABLE, s, state["theta"], 0, plus, minus, 0.01)
        spread = spsa.theta_of(TABLE[0], plus["share"]) - spsa.theta_of(TABLE[0], minus["share"])
        self.assertAlmostEqual(abs(spread), 0.2)
        self.assertAlmostEqual(moved["share"], min(1.0, 1.0 + a_k * 0.01 / spread))
        far = spsa.updated(TABLE, s, state["theta"], 0, plus, minus, 1e6)
        self.assertTrue(all(0.0 <= v <= 1.0 for v in far.values()), far)


    def test_every_third_seat_makes_a_line_up_tools_match_takes(self):
        with tempfile.TemporaryDirectory() as out:
            for third in ("greedy", "random", *common.SHIPPED_BOTS):
                with self.subTest(third=third):
                    entry = spsa.third_entry(argparse.Namespace(third=third, lab=LAB), out)
                    self.assertIsNone(common.lineup_error(f"plus=python3 a.py,minus=python3 b.py,{entry}"))


class State(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="spsa-state-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_run_stopped_and_resumed_from_its_file_is_the_run_unstopped(self):
        start = {"share": 0.5, "weight": 3.0, "count": 12}
        optimum = {"share": 0.2, "weight": 9.0, "count": 30}
        whole = spsa.new_state(TABLE, settings(), start)
        play = synthetic_play(optimum, random.Random(5))
        for _ in range(8):
            spsa.step(whole, play)

        path = os.path.join(self.tmp, "spsa-state.json")
        cut = spsa.new_state(TABLE, settings(), start)
        play = synthetic_play(optimum, random.Random(5))
        for _ in range(3):
            spsa.step(cut, play)
        spsa.save_state(path, cut)
        resumed = spsa.load_state(path)
        for _ in range(5):
            spsa.step(resumed, play)
        self.assertEqual(resumed["iteration"], 8)
        self.assertEqual(json.loads(json.dumps(whole)), resumed)

    def test_damaged_or_foreign_states_are_refused_and_changed_settings_named(self):
        state = spsa.new_state(TABLE, settings(), {"share": 0.5, "weight": 3.0, "count": 12})
        path = os.path.join(self.tmp, "state.json")
        self.assertIsNone(spsa.load_state(path))
        broken = dict(state, iteration=4)  # four iterations and no history
        for text in ("{not json", json.dumps({"games": []}), json.dumps(broken)):
            with open(path, "w") as f:
                f.write(text)
            with self.assertRaises(spsa.SpsaError):
                spsa.load_state(path)
        stored = {"c": 0.1, "third": "greedy"}
        self.assertIsNone(spsa.resume_error(stored, {"c": None, "third": "greedy"}))
        self.assertIn("third", spsa.resume_error(stored, {"c": 0.1, "third": "random"}))
        # The fields in another order are the same fields.
        fields = {"fields": ["share", "count"]}
        self.assertIsNone(spsa.resume_error(fields, {"fields": ["count", "share"]}))
        self.assertIn("fields", spsa.resume_error(fields, {"fields": ["count"]}))


@unittest.skipUnless(os.access(LAB, os.X_OK) and os.access(ARENA, os.X_OK), "needs the build")
class Run(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="spsa-run-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tune(self, *extra):
        out = os.path.join(self.tmp, "out")
        argv = [TUNE, "--spsa", "--out", out, "--arena", ARENA, "--lab", LAB, "--jobs", "4",
                "--league", os.path.join(self.tmp, "league.db"), *extra]
        return subprocess.run(argv, capture_output=True, text=True, timeout=200), out

    def test_two_lockstep_iterations_stopped_resumed_and_recorded(self):
        r, out = self.tune("--iterations", "1", "--arena-args", "--max-ticks 120", "--fields",
                           "windStormShare,speedWeight,minRandomCommands")
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self.assertIn("iteration 1/1", r.stdout)
        first_match = os.path.join(out, "iterations", "00000", "match.json")
        stamp = os.stat(first_match).st_mtime_ns

        # Another setting than the run's is refused; the same command resumes.
        refused, _ = self.tune("--iterations", "2", "--compute-fraction", "0.5")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("compute_fraction", refused.stderr)
        r, _ = self.tune("--iterations", "2")
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self.assertIn("resuming", r.stdout)
        self.assertIn("iteration 2/2", r.stdout)
        self.assertEqual(os.stat(first_match).st_mtime_ns, stamp, "the first iteration was played again")

        with open(os.path.join(out, "spsa-state.json")) as f:
            state = json.load(f)
        self.assertEqual(state["iteration"], 2)
        self.assertEqual(state["games"] + state["failed"], 12)
        self.assertEqual(sorted(state["theta"]), ["minRandomCommands", "speedWeight", "windStormShare"])
        self.assertEqual(state["start"]["windStormShare"], 0.1)  # nimbro-tuned's
        seeds = [h["seeds"] for h in state["history"]]
        self.assertEqual(len(set(seeds)), 2, seeds)  # fresh seeds each iteration
        for h in state["history"]:
            self.assertEqual(h["seatings"], 6)  # every order of plus, minus and greedy
            self.assertEqual(sum(h["wins"].values()), h["games"])
            # The records played are the perturbed ones, integers as integers.
            with open(os.path.join(out, "iterations", f"{h['iteration']:05d}", "plus.json")) as f:
                plus = json.load(f)
            self.assertEqual(plus["base"], "nimbro-tuned")
            self.assertEqual(plus["speedWeight"], h["plus"]["speedWeight"])
            self.assertIsInstance(plus["minRandomCommands"], int)
            self.assertNotEqual(h["plus"]["windStormShare"], h["minus"]["windStormShare"])
            self.assertTrue(0.02 <= h["plus"]["windStormShare"] <= 0.4)
        checked = subprocess.run([LAB, "--strategy", os.path.join(out, "current.json"), "--check"],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        with open(os.path.join(out, "spsa.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(out, "spsa.html")) as f:
            self.assertIn('src="spsa.png"', f.read())
        with sqlite3.connect(os.path.join(self.tmp, "league.db")) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM games").fetchone()[0], 12)

    def test_a_stop_in_the_middle_of_an_iteration_plays_no_game_twice(self):
        out = os.path.join(self.tmp, "out")
        league = os.path.join(self.tmp, "league.db")
        argv = [TUNE, "--spsa", "--out", out, "--arena", ARENA, "--lab", LAB, "--jobs", "2", "--league", league,
                "--iterations", "1", "--arena-args", "--max-ticks 400", "--fields", "windStormShare"]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        journal = os.path.join(out, "iterations", "00000", "match.journal.jsonl")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with open(journal) as f:
                    if sum(1 for line in f if line.strip()) >= 1:
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.2)
        self.assertIsNone(proc.poll(), "the iteration ended before it could be stopped")
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        with open(os.path.join(out, "spsa-state.json")) as f:
            self.assertEqual(json.load(f)["iteration"], 0)

        r = subprocess.run(argv, capture_output=True, text=True, timeout=200)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        with open(os.path.join(out, "spsa-state.json")) as f:
            state = json.load(f)
        self.assertEqual(state["iteration"], 1)
        self.assertEqual(state["games"] + state["failed"], 6)
        with sqlite3.connect(league) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM games").fetchone()[0], 6)


if __name__ == "__main__":
    unittest.main()
