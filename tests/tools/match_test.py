"""Tests of tools/match: its statistics, its option errors, a tiny real match
and Ctrl-C in the middle of one. The arena and the bot come from the
environment (ARENA, NIMBRO), set by CTest."""

import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from importlib.machinery import SourceFileLoader

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATCH = os.path.join(ROOT, "tools", "match")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))


def load_match():
    loader = SourceFileLoader("match_tool", MATCH)
    module_spec = importlib.util.spec_from_loader("match_tool", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def run_match(*args, timeout=120):
    return subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, *args],
                          capture_output=True, text=True, timeout=timeout)


class Statistics(unittest.TestCase):
    def setUp(self):
        self.m = load_match()

    def test_wilson_interval_against_known_values(self):
        cases = [  # successes, trials, lower, upper
            (0, 10, 0.0, 0.27753), (5, 10, 0.23659, 0.76341), (10, 10, 0.72247, 1.0),
            (1, 24, 0.00739, 0.20244), (7, 12, 0.31947, 0.80669),
        ]
        for k, n, lo, hi in cases:
            with self.subTest(k=k, n=n):
                got = self.m.wilson(k, n)
                self.assertAlmostEqual(got[0], lo, places=4)
                self.assertAlmostEqual(got[1], hi, places=4)
        self.assertIsNone(self.m.wilson(0, 0))

    def test_difference_and_verdict(self):
        # Newcombe's worked example: 56/70 against 48/80.
        d, lo, hi = self.m.difference_interval(56, 70, 48, 80)
        self.assertAlmostEqual(d, 0.2, places=6)
        self.assertAlmostEqual(lo, 0.0524, places=3)
        self.assertAlmostEqual(hi, 0.3339, places=3)
        self.assertEqual(self.m.verdict((d, lo, hi)), "A better")
        self.assertEqual(self.m.verdict(self.m.difference_interval(48, 80, 56, 70)), "B better")
        self.assertEqual(self.m.verdict(self.m.difference_interval(5, 10, 6, 10)), "no difference shown")
        self.assertIsNone(self.m.difference_interval(1, 0, 1, 3))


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
            (["--lineup", "greedy;rm -rf /"], "comma-separated"),
            (["--bot", NIMBRO, "--bot", NIMBRO, "--bot", NIMBRO], "at most two"),
            (["--hosts", "/nonexistent/hosts"], "no such file"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run_match(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)

    def test_arguments_the_arena_refuses_stop_the_run(self):
        r = run_match("--games", "3", "--arena-args", "--storm-vapor 0", "--jobs", "2")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("--storm-vapor", r.stderr)


class TinyMatch(unittest.TestCase):
    def test_two_games_of_two_lineups(self):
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
            self.assertEqual(len(g["players"]), 3)
            self.assertEqual(g["players"][g["bot_index"]]["kind"], "client")
            for key in ("vapor", "commands", "refused"):
                self.assertIn(key, g["players"][0])
        rows = {r["lineup"]: r for r in doc["summary"]["rows"]}
        self.assertEqual(rows["all"]["games"], 4)
        self.assertEqual(rows["greedy,greedy"]["wins"] + rows["greedy,greedy"]["losses"]
                         + rows["greedy,greedy"]["draws"], 2)
        # The table shows the win rate with its interval, e.g. "50.0% [9.5%, 90.5%]".
        self.assertRegex(r.stdout, r"\| A +\| greedy,greedy +\| 2 .*% \[\d+\.\d%, \d+\.\d%\]")
        # Every lost game comes with the command that replays it.
        for g in games:
            if g["outcome"] == "loss":
                self.assertIn(g["command"], r.stdout)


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
