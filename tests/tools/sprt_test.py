"""Tests of the sequential test (tools/sprt.py): its log-likelihood ratio
against values worked out by hand, its error rates and lengths on
simulated outcomes of known strength, and the observations it takes from a
run's games."""

import contextlib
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
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from nimbro_tools import options, sprt  # noqa: E402  (after the path it is found on)
from client_bots import QUITTER

MATCH = os.path.join(ROOT, "tools", "match")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))
# Games of about a second without rainclouds: nothing to gain, so a storm
# that never blows keeps its vapor, and one that blows loses some.
TINY = "--max-ticks 300 --tick-rate 350 --clouds 0"

# Joins and never blows. It counts the games it started in (a file beside
# it); from the (SLOW_AFTER + 1)th on it waits SLOW_SECONDS before joining, so
# that those games are still in flight when the test has decided.
SITTER = """#!/usr/bin/python3
import fcntl, os, socket, time
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "starts"), "a+") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    f.write("x")
    f.flush()
    f.seek(0)
    started = len(f.read())
if started > {slow_after}:
    time.sleep({slow_seconds})
s = socket.create_connection(("127.0.0.1", 1986))
f = s.makefile("rw")
f.write("NAME sitter\\n"); f.flush()
assert f.readline().startswith("WELCOME")
while f.readline():
    pass
"""
# Blows on every request: against the random built-in it always loses.
BLOWER = """#!/usr/bin/python3
import socket
s = socket.create_connection(("127.0.0.1", 1986))
f = s.makefile("rw")
f.write("NAME blower\\n"); f.flush()
assert f.readline().startswith("WELCOME")
while True:
    f.write("WIND 1 0\\n"); f.flush()
    if not f.readline():
        break
"""


def write_bots(folder, slow_after=10 ** 6, slow_seconds=20):
    """The test bots in folder: (sitter, quitter, blower) paths."""
    paths = []
    for name, text in (("sitter.py", SITTER.format(slow_after=slow_after, slow_seconds=slow_seconds)),
                       ("quitter.py", QUITTER), ("blower.py", BLOWER)):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        paths.append(path)
    return paths


def head_to_head(a, b, third="idle"):
    """A, B and a built-in as --lineup, which --sprt's mirror plays in all
    six seatings on each seed."""
    return ["--lineup", f"{a},{b},{third}"]


# The games of a seed head to head (every seating of A, B and idle), and
# with two --bot (each bot at both seats beside one built-in).
SEATINGS = 6
PAIRED_GAMES = 4


def processes_naming(folder):
    """Pids of running processes whose command line names a file in folder."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit() and int(pid) != os.getpid():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.startswith(folder.encode() + b"/") for a in argv):
                found.append(int(pid))
    return found


def most_likely(counts, s, steps=100_000):
    """The trinomial log-likelihood of counts (B ahead, neither, A ahead),
    maximised by a plain search over the draw share d along the line of
    mean s (A ahead s - d/2, B ahead 1 - s - d/2)."""
    best = -math.inf
    for k in range(steps + 1):
        d = k / steps
        p = (1 - s - d / 2, d, s - d / 2)
        if any(pi < 0 or (pi == 0 and n) for pi, n in zip(p, counts)):
            continue
        best = max(best, sum(n * math.log(pi) for n, pi in zip(counts, p) if n))
    return best


class LLR(unittest.TestCase):
    def test_the_ratio_against_hand_worked_values(self):
        s20 = sprt.expected_score(20)
        cases = [  # counts (B ahead, neither, A ahead), elo0, elo1, LLR
            # Without draws it is the binomial ratio.
            ((3, 0, 5), 0, 20, 5 * math.log(s20 / 0.5) + 3 * math.log((1 - s20) / 0.5)),
            ((0, 0, 1), 0, 20, math.log(s20 / 0.5)),
            ((4, 0, 0), -10, 10, 4 * math.log((1 - sprt.expected_score(10)) / (1 - sprt.expected_score(-10)))),
            # Only draws: H0 at a score of 1/2 explains them all; H1 at 0.6 can
            # give draws at most 0.8 (A ahead 0.2, B ahead 0).
            ((0, 7, 0), 0, sprt.elo_of(0.6), 7 * math.log(0.8)),
            # Nothing observed.
            ((0, 0, 0), 0, 20, 0.0),
        ]
        for counts, elo0, elo1, want in cases:
            with self.subTest(counts=counts, elo0=elo0, elo1=elo1):
                self.assertAlmostEqual(sprt.llr(counts, elo0, elo1), want, places=9)

    def test_the_ratio_is_that_of_the_most_likely_trinomials(self):
        for counts, elo0, elo1 in [((1, 2, 1), 0, sprt.elo_of(0.6)), ((3, 5, 9), 0, 20), ((10, 3, 2), -30, 40),
                                   ((0, 4, 6), 0, 50), ((5, 1, 0), -20, 0)]:
            with self.subTest(counts=counts, elo0=elo0, elo1=elo1):
                want = (most_likely(counts, sprt.expected_score(elo1))
                        - most_likely(counts, sprt.expected_score(elo0)))
                self.assertAlmostEqual(sprt.llr(counts, elo0, elo1), want, places=6)

    def test_bounds_elo_scale_and_decision(self):
        lower, upper = sprt.bounds(0.05, 0.05)
        self.assertAlmostEqual(upper, math.log(19), places=12)
        self.assertAlmostEqual(lower, -math.log(19), places=12)
        lower, upper = sprt.bounds(0.05, 0.1)
        self.assertAlmostEqual(lower, math.log(0.1 / 0.95), places=12)
        self.assertAlmostEqual(upper, math.log(0.9 / 0.05), places=12)
        # 400 points are ten times as strong: A ahead 10 times in 11.
        self.assertAlmostEqual(sprt.expected_score(400), 10 / 11, places=12)
        self.assertAlmostEqual(sprt.elo_of(sprt.expected_score(-33.3)), -33.3, places=9)
        for value, want in [(3.0, "H1"), (upper, "H1"), (-2.3, "H0"), (lower, "H0"), (0.0, None), (2.8, None)]:
            with self.subTest(value=value):
                self.assertEqual(sprt.decision(value, lower, upper), want)

    def test_a_decided_test_takes_no_more_observations(self):
        t = sprt.Test(0, 200, 0.05, 0.05)
        n = 0
        while t.add(1.0) is None:
            n += 1
        self.assertEqual(t.decision, "H1")
        counts = list(t.counts)
        self.assertEqual(t.add(0.0), "H1")
        self.assertEqual(t.counts, counts)
        self.assertGreaterEqual(t.llr, t.upper)


class Simulation(unittest.TestCase):
    def test_error_rates_hold_at_both_hypotheses_with_and_without_draws(self):
        runs, alpha, beta = 1000, 0.05, 0.05
        mean = {}
        for draws in (0.0, 0.4):
            for true, wrong, rate in ((0, "H1", alpha), (100, "H0", beta)):
                with self.subTest(draws=draws, elo=true):
                    got = sprt.simulate(true, draws, 0, 100, alpha, beta, runs=runs, seed=7 + true)
                    noise = 3 * math.sqrt(rate * (1 - rate) / runs)
                    self.assertEqual(got["undecided"], 0.0)
                    self.assertLessEqual(got[wrong], rate + noise, got)
                    # The test is not trivially cautious either.
                    self.assertGreater(got[wrong], 0.0, got)
                    mean[draws, true] = got["mean_observations"]
                    print(f"\nelo {true}, draws {draws:.0%}: wrong {got[wrong]:.3f} of {runs} runs, "
                          f"mean observations {got['mean_observations']:.1f}", file=sys.stderr)
        # Draws make the scores less spread, so the test needs fewer of them.
        for true in (0, 100):
            self.assertLess(mean[0.4, true], mean[0.0, true])

    def test_a_run_at_the_limit_is_undecided(self):
        got = sprt.simulate(10, 0.2, 0, 20, runs=50, limit=30)
        self.assertEqual(got["undecided"], 1.0)
        self.assertEqual(got["mean_observations"], 30)
        with self.assertRaises(ValueError):
            sprt.outcome_probabilities(400, 0.5)


def h2h(participants, order, outcome="played"):
    """A game record of a line-up: participants by seat, order as groups."""
    return {"outcome": outcome, "order": order, "seats": [{"participant": p} for p in participants]}


class Observations(unittest.TestCase):
    def test_scores_of_head_to_head_and_paired_games(self):
        seats = ["B", "greedy", "A"]
        for order, want in [([[2], [0], [1]], 1.0), ([[1], [0], [2]], 0.0), ([[1], [0, 2]], 0.5),
                            ([[0, 1, 2]], 0.5), ([[1], [2], [0]], 1.0)]:
            with self.subTest(order=order):
                self.assertEqual(sprt.head_to_head_score(h2h(seats, order), "A", "B"), want)
        self.assertIsNone(sprt.head_to_head_score({"outcome": "failed"}, "A", "B"))
        for a, b, want in [("win", "loss", 1.0), ("win", "draw", 1.0), ("loss", "win", 0.0), ("draw", "win", 0.0),
                           ("win", "win", 0.5), ("loss", "draw", 0.5), ("failed", "win", None),
                           ("win", "failed", None)]:
            with self.subTest(a=a, b=b):
                self.assertEqual(sprt.paired_score({"outcome": a}, {"outcome": b}), want)

    def test_only_the_ended_prefix_counts_and_failed_observations_are_skipped(self):
        settings = {"elo0": 0, "elo1": 400, "alpha": 0.1, "beta": 0.1}
        groups = [["1", "2"], ["3", "4"], ["5", "6"], ["7", "8"], ["9", "10"]]
        t = sprt.Tracker(settings, groups, lambda gs: sprt.paired_score(*gs), ("A", "B"))
        win, loss, failed = {"outcome": "win"}, {"outcome": "loss"}, {"outcome": "failed"}
        # The second observation has not ended: the wins after it wait.
        games = {"1": win, "2": loss, "3": win, "5": win, "6": loss, "7": win, "8": loss}
        self.assertIsNone(t.advance(games))
        self.assertEqual((t.next, t.test.counts), (1, [0, 0, 1]))
        self.assertEqual(t.verdict(), "undecided after 1 of 5 observations (the rest not played)")
        games["4"] = failed
        t.advance(games)
        self.assertEqual((t.next, t.skipped, t.test.counts, t.counted_games), (4, 1, [0, 0, 3], 6))
        self.assertIn("LLR +", t.progress())
        games.update({"9": win, "10": loss})
        self.assertEqual(t.advance(games), "H1")
        s = t.summary([{"seed": 9}])
        self.assertEqual((s["decision"], s["observations"], s["games"], s["skipped_failed"]), ("H1", 4, 8, 1))
        self.assertEqual(s["counts"], {"a_ahead": 4, "neither": 0, "b_ahead": 0})
        self.assertGreaterEqual(s["llr"], s["bounds"][1])
        self.assertTrue(s["verdict"].startswith("accepted H1"))

    def test_the_observations_left_are_estimated_from_the_shares_seen(self):
        settings = {"elo0": 0, "elo1": 20, "alpha": 0.05, "beta": 0.05}
        for pattern, decision in (([1.0, 0.5, 1.0, 0.0], "H1"), ([0.0, 0.5, 0.0, 1.0, 0.5, 0.5], "H0")):
            with self.subTest(pattern=pattern):
                groups = [[str(i)] for i in range(5000)]
                t = sprt.Tracker(settings, groups, lambda gs: gs[0]["score"], ("A", "B"))
                self.assertIsNone(t.observations_left())
                games = {}

                def play(n):
                    for i in range(len(games), len(games) + n):
                        games[str(i)] = {"score": pattern[i % len(pattern)]}
                    return t.advance(games)
                play(3 * len(pattern))
                expected = t.observations_left()
                self.assertEqual(t.games_left(), expected)
                taken = t.next
                while play(1) is None:
                    pass
                # The shares stay those seen: it decides where expected, to
                # within a turn of the pattern and the LLR's swing inside one.
                self.assertEqual(t.test.decision, decision)
                self.assertLessEqual(abs(t.next - taken - expected), len(pattern) + 0.05 * expected,
                                     (t.next, taken, expected))
                self.assertEqual(t.observations_left(), 0)
        # Two games an observation: twice the games.
        t = sprt.Tracker(settings, [[f"{i}a", f"{i}b"] for i in range(100)], lambda gs: 1.0, ("A", "B"))
        t.advance({"0a": {}, "0b": {}})
        self.assertEqual(t.games_left(), 2 * t.observations_left())

    def test_the_progress_line_says_what_its_time_left_is(self):
        from nimbro_tools import match as match_tool
        settings = {"elo0": 0, "elo1": 20, "alpha": 0.05, "beta": 0.05}
        t = sprt.Tracker(settings, [[str(i)] for i in range(1000)], lambda gs: gs[0]["score"], ("A", "B"))
        progress = match_tool.Progress(1000, stream=io.StringIO())
        progress.expected_games = t.games_left
        progress.done = 10
        self.assertIn("at most ~", progress.text())
        t.advance({str(i): {"score": 1.0} for i in range(10)})
        line = progress.text()
        self.assertIn("left at the test's current estimate (at most ", line)

    def test_a_seed_is_the_mean_of_all_its_games_and_waits_for_the_last(self):
        seats = ["A", "B", "greedy"]
        ahead, behind, shared = h2h(seats, [[0], [1], [2]]), h2h(seats, [[1], [0], [2]]), h2h(seats, [[2], [0, 1]])
        t = sprt.Tracker({"elo0": 0, "elo1": 20, "alpha": 0.05, "beta": 0.05}, [["1", "2", "3"], ["4", "5", "6"]],
                         lambda gs: sprt.seed_score([sprt.head_to_head_score(g, "A", "B") for g in gs]),
                         ("A", "B"), per_seed=True)
        games = {"1": ahead, "2": ahead, "4": behind, "5": behind, "6": behind}
        t.advance(games)
        self.assertEqual((t.next, t.test.counts), (0, {}), "the first seed has a game to go")
        games["3"] = shared
        t.advance(games)
        self.assertEqual(t.test.counts, {round(2.5 / 3, 12): 1, 0.0: 1})
        self.assertAlmostEqual(t.test.llr, sprt.llr_of_scores({2.5 / 3: 1, 0.0: 1}, 0, 20), places=12)
        s = t.summary()
        self.assertEqual((s["observations"], s["games"], s["counting"]), (2, 6, "per seed"))
        self.assertEqual(s["counts"], {"a_ahead": 1, "neither": 0, "b_ahead": 1})
        self.assertAlmostEqual(s["mean_score"], 2.5 / 6, places=6)
        self.assertEqual(len(s["llr_history"]), 2)
        # A failed game leaves its seed out.
        t = sprt.Tracker(t.settings, [["1", "2"]], lambda gs: sprt.seed_score(
            [sprt.head_to_head_score(g, "A", "B") for g in gs]), ("A", "B"), per_seed=True)
        t.advance({"1": ahead, "2": {"outcome": "failed"}})
        self.assertEqual((t.skipped, t.test.counts), (1, {}))


def rate_bound(rate, runs):
    """The nominal error rate plus three binomial standard deviations."""
    return rate + 3 * math.sqrt(rate * (1 - rate) / runs)


class SeedSimulation(unittest.TestCase):
    """The test on simulated games that share their seed (sprt_sim): its
    error rates when the seed or the seat favours a bot, counted per game
    and per seed, and the seed's ratio against the in-process one."""

    RUNS = 800

    def test_the_vectorised_ratio_is_the_in_process_one(self):
        import numpy as np
        from nimbro_tools import sprt_sim
        rng = np.random.default_rng(5)
        values = np.arange(13) / 12
        for _ in range(200):
            counts = rng.integers(0, 5, size=13) * (rng.random(13) < 0.4)
            if counts.sum() == 0:
                continue
            want = sprt.llr_of_scores({v: int(n) for v, n in zip(values, counts)}, 0, 20)
            got = sprt_sim.llr_grid(counts[None, :].astype(float), values, 0, 20)[0]
            self.assertAlmostEqual(got, want, places=9, msg=counts)
        # On the scores of one game it is the trinomial ratio.
        for c in [(3, 1, 5), (0, 2, 7), (4, 0, 0), (2, 3, 1), (0, 0, 9)]:
            self.assertAlmostEqual(sprt.llr_of_scores({0.0: c[0], 0.5: c[1], 1.0: c[2]}, 0, 20),
                                   sprt.llr(c, 0, 20), places=12)

    def test_per_seed_error_rates_hold_where_the_seed_or_the_seat_favours_a_bot(self):
        from nimbro_tools import sprt_sim
        elo0, elo1 = 0, 60
        bound = rate_bound(0.05, self.RUNS)
        cases = [  # (within-seed correlation, seat effect, draws)
            (0.3, 0.0, 0.0), (0.0, 0.2, 0.0), (0.3, 0.15, 0.3)]
        for rho, seat, draws in cases:
            with self.subTest(rho=rho, seat=seat, draws=draws):
                h0 = sprt_sim.simulate(elo0, draws, rho, seat, 6, True, elo0, elo1, runs=self.RUNS, seed=11)
                h1 = sprt_sim.simulate(elo1, draws, rho, seat, 6, True, elo0, elo1, runs=self.RUNS, seed=12)
                self.assertLessEqual(h0["H1"], bound, h0)
                self.assertLessEqual(h1["H0"], bound, h1)
                self.assertEqual(h0["undecided"] + h1["undecided"], 0.0)
        # Counted per game, the correlated games break the error rates: the
        # fault the per-seed count mends.
        h0 = sprt_sim.simulate(elo0, 0.0, 0.3, 0.0, 6, False, elo0, elo1, runs=self.RUNS, seed=11)
        self.assertGreater(h0["H1"], bound, h0)

    def test_the_simulated_correlation_is_the_one_measured_from_the_games(self):
        import numpy as np
        from nimbro_tools import sprt_sim
        rng = np.random.default_rng(2)
        for rho in (0.0, 0.13, 0.33):
            with self.subTest(rho=rho):
                games = sprt_sim.seed_games(rng, 1, 4000, 20, 0.0, rho, 0.0, 6)[0]
                self.assertAlmostEqual(sprt_sim.within_seed_correlation(games), rho, delta=0.03)
        self.assertEqual(sprt_sim.within_seed_correlation([[1, 1], [1, 1]]), 0.0)
        with self.assertRaises(ValueError):
            sprt_sim.within_seed_correlation([[1, 0]])

    def test_a_runs_scores_are_taken_by_seed_and_seating(self):
        from nimbro_tools import sprt_sim
        ahead, behind = h2h(["A", "B"], [[0], [1]]), h2h(["B", "A"], [[0], [1]])
        games = [dict(ahead, seed=1, seating=0), dict(behind, seed=1, seating=1),
                 dict(ahead, seed=2, seating=1), dict(ahead, seed=2, seating=0),
                 dict(ahead, seed=3, seating=0), {"seed": 3, "seating": 1, "outcome": "failed"},
                 dict(ahead, seed=4, seating=0)]
        whole, seat_means = sprt_sim.run_scores({"games": games}, "A", "B")
        self.assertEqual(whole, [[1.0, 0.0], [1.0, 1.0]], "seeds 3 and 4 lack a seating")
        self.assertEqual(seat_means, [1.0, 0.5])

    def test_where_seats_matter_a_seed_needs_fewer_games_than_its_games_one_by_one(self):
        from nimbro_tools import sprt_sim
        # A mirror's good and bad seats cancel in a seed's mean, which so
        # spreads less than its games one by one (a gap of 20, where a
        # seed's six games are a small step of the run).
        per_game = sprt_sim.simulate(20, 0.0, 0.0, 0.25, 6, False, 0, 20, runs=300, seed=3)
        per_seed = sprt_sim.simulate(20, 0.0, 0.0, 0.25, 6, True, 0, 20, runs=300, seed=3)
        self.assertLess(per_seed["mean_games"], 0.85 * per_game["mean_games"], (per_seed, per_game))


def plackett_luce_order(rng, strengths):
    """A finishing order of seats (one a place) drawn from the
    Plackett-Luce model: each next place goes to a seat left with a chance
    proportional to its strength."""
    left = list(range(len(strengths)))
    order = []
    while left:
        pick = rng.choices(left, weights=[strengths[i] for i in left])[0]
        order.append([pick])
        left.remove(pick)
    return order


def game_of(rng, seated, strengths):
    return {"outcome": "played", "seats": [{"participant": p} for p in seated],
            "order": plackett_luce_order(rng, [strengths[p] for p in seated])}


class PairedScale(unittest.TestCase):
    """A's expected score under a known Plackett-Luce truth: head to head
    it is the ratings' chance of A finishing ahead of B, whoever else
    plays; with two --bot, each in its own game against the same
    built-ins, it is a scale of its own, which the verdict names."""

    def test_head_to_head_is_on_the_ratings_scale_and_paired_is_not(self):
        import random
        rng = random.Random(7)
        n = 20000
        for elo, greedy_elo in [(20, 0), (20, 150), (100, -100)]:
            with self.subTest(elo=elo, greedy=greedy_elo):
                strengths = {"A": 10 ** (elo / 400), "B": 1.0, "greedy": 10 ** (greedy_elo / 400)}
                truth = sprt.expected_score(elo)
                head = [sprt.head_to_head_score(game_of(rng, ["A", "B", "greedy"], strengths), "A", "B")
                        for _ in range(n)]
                paired = [sprt.paired_place_score(game_of(rng, ["A", "greedy"], strengths),
                                                  game_of(rng, ["B", "greedy"], strengths), "A", "B")
                          for _ in range(n)]
                sigma = 0.5 / math.sqrt(n)
                self.assertAlmostEqual(sum(head) / n, truth, delta=4 * sigma)
                # A's and B's places against one built-in: 1/2 + (pA - pB)/2,
                # pX the chance X finishes ahead of it.
                g = strengths["greedy"]
                pa, pb = strengths["A"] / (strengths["A"] + g), 1.0 / (1.0 + g)
                self.assertAlmostEqual(sum(paired) / n, 0.5 + (pa - pb) / 2, delta=4 * sigma)
                self.assertLess(0.5 + (pa - pb) / 2, truth)

    def test_the_paired_verdict_names_its_unit(self):
        t = sprt.Tracker({"elo0": 0, "elo1": 20, "alpha": 0.05, "beta": 0.05}, [["1"]] * 200,
                         lambda games: 1.0, ("A", "B"), per_seed=True, unit="paired Elo")
        t.advance({"1": {}})
        self.assertEqual(t.verdict(), "accepted H1 (A is +20 paired Elo against B rather than +0)")


class Seatings(unittest.TestCase):
    """The line-ups' seats as the games play them."""

    def jobs(self, argv):
        from nimbro_tools import match as match_tool, options
        args = options.parse_args(["--build", "/b", "--seeds", "1..2", *argv])
        clients = {name: "/b/" + name for name in ("nimbro", "nimbro-tuned", "A", "B")}
        return args, match_tool.make_jobs(args, "/b/arena", clients, False)

    def test_the_documented_lineups_play_every_seating(self):
        import itertools
        _, jobs = self.jobs(["--sprt", "0,20", "--lineup", "nimbro-tuned,nimbro,greedy"])
        for seed in (1, 2):
            seats = sorted(tuple(j["seats"]) for j in jobs if j["seed"] == seed)
            self.assertEqual(seats, sorted(itertools.permutations(["nimbro-tuned", "nimbro", "greedy"])))
        # greedy at the seat each game gives it, the clients in the others.
        for j in jobs:
            words = j["command"].split()
            at = j["seats"].index("greedy")
            self.assertEqual(words[words.index("--bot-seats") + 1] if "--bot-seats" in words else "2", str(at))
            self.assertEqual([w for w in words if w.startswith("/b/nimbro")],
                             ["/b/" + p for p in j["seats"] if p != "greedy"])
        # Two bots of --bot: each at every seat among the built-ins, A and B next to each other.
        _, jobs = self.jobs(["--bot", "nimbro-tuned", "--bot", "nimbro", "--lineup", "greedy,greedy"])
        first = [(j["label"], j["seats"]) for j in jobs if j["seed"] == 1]
        places = (["{}", "greedy", "greedy"], ["greedy", "{}", "greedy"], ["greedy", "greedy", "{}"])
        self.assertEqual(first, [(label, [label if s == "{}" else s for s in seats])
                                 for seats in places for label in "AB"])
        # Without the mirror, the line-up's own order, rotated by a place a seed.
        _, jobs = self.jobs(["--no-mirror", "--lineup", "nimbro-tuned,nimbro,greedy"])
        self.assertEqual([j["seats"] for j in jobs], [["nimbro-tuned", "nimbro", "greedy"],
                                                     ["nimbro", "greedy", "nimbro-tuned"]])

    def test_what_a_mirror_cannot_seat_is_refused(self):
        import contextlib
        import io
        from nimbro_tools import options
        cases = [
            (["--sprt", "0,20", "--lineup", "nimbro-tuned,nimbro,greedy", "--lineup", "nimbro,greedy,nimbro-tuned"],
             "are seatings of one game, which the mirror plays in every seating already"),
            (["--mirror", "--lineup", "nimbro-tuned,nimbro,nimbro,greedy"], "names 3 client bot(s)"),
            (["--mirror", "--lineup", "nimbro,nimbro,greedy"], "names 2 client bot(s) (one twice)"),
        ]
        for argv, words in cases:
            with self.subTest(argv=argv):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit):
                    options.parse_args(["--build", "/b", *argv])
                self.assertIn(words, err.getvalue())


class Page(unittest.TestCase):
    def test_the_section_shows_a_decision_and_is_left_out_without_one(self):
        from nimbro_tools import report as match_report
        import contextlib
        import io
        from nimbro_tools import match
        t = sprt.Tracker({"elo0": 0, "elo1": 400, "alpha": 0.05, "beta": 0.05}, [], None, ("A<b>", "B"))
        cases = [  # the decision, what the games after the counted observations are
            ("H1", "2 game(s) ended beyond the decision, kept but not counted"),
            # Undecided (interrupted): there is no decision to be beyond.
            (None, "2 game(s) ended beyond the observations counted so far (the games of an earlier "
                   "observation had not all ended), kept but not counted"),
        ]
        for decision, words in cases:
            with self.subTest(decision=decision):
                result = dict(t.summary(), beyond=2, cancelled=[{"job": "9"}], decision=decision)
                page = match_report.render_report({"games": [], "sprt": result})
                self.assertIn("<h2>Sequential test</h2>", page)
                self.assertIn("undecided at the limit", page)
                self.assertIn("A&lt;b&gt; ahead 0", page)
                self.assertIn(f"{words}; 1 game(s) in flight cancelled", page)
                terminal = io.StringIO()
                with contextlib.redirect_stdout(terminal):
                    match.print_sprt(result)
                self.assertIn(f"{words}; 1 game(s) in flight cancelled", terminal.getvalue())
        result = dict(t.summary(), beyond=2, cancelled=[{"job": "9"}])
        self.assertNotIn("sprt-llr", match_report.render_report({"games": [], "sprt": result}),
                         "no plot without the LLR's course")
        # A decided per-seed test: its course plotted with both bounds, the
        # ratings' difference, what it means and the tick-limit warning.
        t = sprt.Tracker({"elo0": 0, "elo1": 400, "alpha": 0.05, "beta": 0.05}, [["1"], ["2"], ["3"], ["4"], ["5"]],
                         lambda games: 1.0, ("A", "B"), per_seed=True)
        t.advance({str(i): {} for i in range(1, 6)})
        result = dict(t.summary(), rating_difference={"difference": -63.2, "interval": [-172.4, 45.9]},
                      meaning="what it means", warning="36 of the 37 games counted ended at the tick limit")
        page = match_report.render_report({"games": [], "sprt": result})
        self.assertIn('<figure id="sprt-llr">', page)
        self.assertIn("<dt>counting</dt><dd>per seed</dd>", page)
        self.assertIn("A -63 [-172, +46] against B", page)
        self.assertIn("<dt>warning</dt><dd><strong>36 of the 37 games", page)
        self.assertIn("<dt>meaning</dt><dd>what it means</dd>", page)
        for damaged in (None, {"settings": {}}, {"settings": {}, "llr": "x", "bounds": [0, 1], "counts": {}},
                        "text"):
            with self.subTest(sprt=damaged):
                self.assertNotIn("Sequential test", match_report.render_report({"games": [], "sprt": damaged}))


class PageInBrowser(unittest.TestCase):
    def test_the_section_reads_in_headless_chromium(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
        from chromium_pipe import Chromium
        from nimbro_tools import report as match_report
        settings = {"elo0": 0, "elo1": 20, "alpha": 0.05, "beta": 0.05}
        t = sprt.Tracker(settings, [[str(i)] for i in range(1, 2001)], lambda gs: gs[0], ("new/nimbro", "nimbro"))
        games = {str(i): 1.0 if i % 5 else 0.0 for i in range(1, 2001)}
        self.assertEqual(t.advance(games), "H1")
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "run.html")
            match_report.write_report({"games": [], "sprt": t.summary()}, page)
            browser = Chromium(width=800)
            try:
                browser.load(page)
                self.assertEqual(browser.errors(), [])
                self.assertEqual(browser.requests(), ["file://" + page])
                shown = browser.eval("""(() => { const s = document.querySelector('#sprt');
                    const r = s.getBoundingClientRect();
                    return {text: s.innerText, right: r.right, width: document.documentElement.clientWidth,
                            scroll: document.documentElement.scrollWidth}; })()""")
            finally:
                browser.close()
        self.assertIn("Sequential test", shown["text"])
        self.assertIn("accepted H1 (new/nimbro is +20 Elo against nimbro rather than +0)", shown["text"])
        self.assertIn(f"{t.test.llr:+.2f} within the bounds [-2.94, +2.94]", shown["text"])
        self.assertLessEqual(shown["right"], shown["width"])
        self.assertLessEqual(shown["scroll"], shown["width"], "nothing runs off the page")


def run_match(*args, timeout=200, env=None):
    """tools/match with the tests' arena; a resumed run has its own."""
    arena = [] if "--resume" in args else ["--arena", ARENA]
    return subprocess.run([sys.executable, MATCH, *arena, *args], capture_output=True, text=True, timeout=timeout,
                          env=env)


class Options(unittest.TestCase):
    def test_what_makes_no_question_of_two_participants_is_refused_by_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            sitter, quitter, _ = write_bots(tmp)
            resumed = os.path.join(tmp, "bad.json")
            with open(resumed, "w") as f:
                json.dump({"settings": {"lineups": ["greedy"], "seeds": [1, 2], "bot": [], "arena": None,
                                        "build": "build", "arena_args": [],
                                        "sprt": {"elo0": 20, "elo1": 0, "alpha": 0.05, "beta": 0.05}},
                           "games": []}, f)
            tiny = os.path.join(tmp, "tiny.json")  # a file of a run before the floor: an infinite bound
            with open(tiny, "w") as f:
                json.dump({"settings": {"lineups": [f"{sitter},{quitter}"], "seeds": [1, 2], "bot": [],
                                        "arena": None, "build": "build", "arena_args": [],
                                        "sprt": {"elo0": 0, "elo1": 20, "alpha": 5e-324, "beta": 0.05}},
                           "games": []}, f)
            cases = [  # arguments, words of the error
                (["--sprt", "20,0"], "ELO0 must be below ELO1"),
                (["--sprt", "5,5"], "ELO0 must be below ELO1"),
                (["--sprt", "0"], "expected ELO0,ELO1"),
                # A value that starts with '-' after a blank is --sprt's, not an option.
                (["--sprt", "-10"], "'-10': expected ELO0,ELO1"),
                (["--sprt", "-10,-20"], "'-10,-20': ELO0 must be below ELO1"),
                (["--sprt", "0,nan"], "expected ELO0,ELO1"),
                (["--sprt", "0,1e6"], "Elo differences from -2000 to 2000"),
                (["--sprt", "0,20", "--alpha", "0.5"], "'0.5': expected an error rate from 1e-06 to below 0.5"),
                (["--sprt", "0,20", "--beta", "0"], "from 1e-06 to below 0.5"),
                # So small that Wald's upper bound would be infinite.
                (["--sprt", "0,20", "--alpha", "5e-324"], "--alpha: '5e-324': expected an error rate from 1e-06"),
                (["--sprt", "0,20", "--beta", "1e-7"], "--beta: '1e-7': expected an error rate from 1e-06"),
                (["--alpha", "0.1"], "--alpha is for --sprt"),
                (["--sprt", "0,20"], "--sprt compares two participants"),
                (["--sprt", "0,20", "--bot", sitter], "--sprt compares two participants"),
                (["--sprt", "0,20", "--lineup", f"{sitter},{quitter},nimbro"], "names 3 client bot(s)"),
                (["--sprt", "0,20", "--lineup", f"{sitter},{sitter},idle"], "names 2 client bot(s) (one twice)"),
                # One bot under two spellings of its path is one participant.
                (["--sprt", "0,20", "--lineup", f"{sitter},{os.path.dirname(sitter)}/./{os.path.basename(sitter)},idle"],
                 "names 2 client bot(s) (one twice)"),
                (["--sprt", "0,20", "--lineup", f"{sitter},{quitter},idle", "--lineup", f"{sitter},nimbro,idle"],
                 f"the line-up '{sitter},nimbro,idle' does not name exactly the client bots of the first"),
                (["--sprt", "0,20", "--lineup", f"{sitter},{quitter}", "--lineup", "idle,greedy"],
                 "the line-up 'idle,greedy' does not name exactly"),
                (["--resume", resumed, "--sprt", "0,20"], "--sprt cannot be given: a resumed run goes on with its own test"),
                (["--resume", resumed, "--beta", "0.1"], "--beta cannot be given: a resumed run goes on with its own test"),
                (["--resume", resumed], "settings.sprt is"),
                (["--resume", tiny], "error rates from 1e-06 to below 0.5"),
            ]
            for args, words in cases:
                with self.subTest(args=args):
                    r = run_match(*args, timeout=60)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
            for given, pair in ((["--sprt", "-10,0"], (-10, 0)), (["--sprt=-10,0"], (-10, 0)),
                                (["--sprt", "-.5,20"], (-0.5, 20))):
                with self.subTest(args=given):
                    args = options.parse_args([*given, "--bot", sitter, "--bot", quitter])
                    self.assertEqual((args.sprt["elo0"], args.sprt["elo1"]), pair)


class Runs(unittest.TestCase):
    """Real runs whose outcome is certain: the sitter always finishes ahead
    of the quitter, and wins against the random built-in where the blower
    loses, so that each decides H1 of 0,400 at its fifth observation (five
    scores of 1: 5 ln(2 * 10/11) > ln 19)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbro-sprt-test-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.out = os.path.join(self.tmp, "run.json")

    def doc(self):
        with open(self.out) as f:
            return json.load(f)

    def assert_decided_at_the_fifth(self, doc, games_per_observation):
        s = doc["sprt"]
        self.assertEqual((s["decision"], s["observations"], s["games"]), ("H1", 5, 5 * games_per_observation))
        self.assertEqual(s["counts"], {"a_ahead": 5, "neither": 0, "b_ahead": 0})
        self.assertAlmostEqual(s["llr"], 5 * math.log(20 / 11), places=5)
        self.assertEqual(s["bounds"], [round(-math.log(19), 6), round(math.log(19), 6)])
        self.assertEqual(s["settings"], {"elo0": 0.0, "elo1": 400.0, "alpha": 0.05, "beta": 0.05})
        # The first observations' games all ended and count; what ended
        # after is kept and named, what was in flight is not a game of the run.
        first = {str(j) for j in range(1, 5 * games_per_observation + 1)}
        kept = {g["job"] for g in doc["games"]}
        self.assertLessEqual(first, kept)
        self.assertEqual(s["beyond"], len(kept - first))
        self.assertFalse(kept & {c["job"] for c in s["cancelled"]})
        self.assertTrue(all(g["outcome"] != "failed" for g in doc["games"]))
        self.assertEqual(doc["settings"]["sprt"], s["settings"])

    def test_head_to_head_stops_once_decided_and_cancels_the_games_in_flight(self):
        sitter, quitter, _ = write_bots(self.tmp, slow_after=5 * SEATINGS)
        page = os.path.join(self.tmp, "run.html")
        temp = os.path.join(self.tmp, "temp")  # the run's temporary folder, where its log would go
        os.mkdir(temp)
        r = run_match("--sprt", "0,400", "--games", "10", "--jobs", "3", *head_to_head(sitter, quitter),
                      "--arena-args", TINY, "--json", self.out, "--report", page, env=dict(os.environ, TMPDIR=temp))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        doc = self.doc()
        self.assert_decided_at_the_fifth(doc, SEATINGS)
        s = doc["sprt"]
        self.assertEqual((s["a"], s["b"]), (sitter, quitter))
        self.assertEqual(s["counting"], "per seed")
        self.assertEqual(s["llr_history"], [round(k * math.log(20 / 11), 4) for k in range(1, 6)])
        self.assertGreaterEqual(len(s["cancelled"]), 1, "the sixth game waits 20 s: in flight at the decision")
        self.assertEqual(processes_naming(self.tmp), [], "the cancelled games and their bots are gone")
        self.assertIn("LLR +0.00 [-2.94, +2.94]", r.stderr)  # the progress line
        self.assertIn(f"accepted H1 ({sitter} is +400 Elo against {quitter} rather than +0)", r.stdout)
        # Beside the decision: the ratings' difference, what it means, and
        # whether the tick limit decided most games.
        d = s["rating_difference"]
        self.assertIn(f"ratings: {sitter} {d['difference']:+.0f} [{d['interval'][0]:+.0f}, ", r.stdout)
        self.assertLess(d["interval"][0], d["difference"])
        self.assertIn("meaning: the games are much likelier if", r.stdout)
        self.assertEqual(s["tick_limit_games"], sum(1 for g in doc["games"] if g["reason"] == "max_ticks"
                                                    and int(g["job"]) <= 30))
        self.assertEqual("warning" in s, s["tick_limit_share"] > 0.5)
        self.assertEqual("warning: " in r.stdout, s["tick_limit_share"] > 0.5)
        self.assertIn("LLR +2.99 [-2.94, +2.94] after 5 seeds (30 games)", r.stdout)
        self.assertIn(f"60 games: {len(doc['games'])} played, 0 failed, {60 - len(doc['games'])} not needed "
                      f"(the test decided)", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "run.journal.jsonl")))
        with open(page, encoding="utf-8") as f:
            self.assertIn("accepted H1", f.read())
        # The cancelled games' ending is no news: no log is named or left.
        self.assertNotIn("the messages of ssh and parallel", r.stderr)
        self.assertEqual([n for n in os.listdir(temp) if n.endswith(".log")], [])
        # Resumed, the decided run plays nothing and keeps what it cancelled.
        again = run_match("--resume", self.out)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("the test has decided already", again.stderr)
        self.assertEqual(self.doc()["sprt"], s)

    def test_two_bots_are_paired_by_seed(self):
        sitter, _, blower = write_bots(self.tmp, slow_after=5 * PAIRED_GAMES // 2)
        store = os.path.join(self.tmp, "league.db")
        r = run_match("--sprt", "0,400", "--games", "12", "--jobs", "3", "--bot", sitter, "--bot", blower,
                      "--lineup", "random", "--arena-args", TINY, "--json", self.out, "--league", store)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        doc = self.doc()
        self.assert_decided_at_the_fifth(doc, PAIRED_GAMES)
        # The league's run says what the run says: decided, and how.
        with contextlib.closing(sqlite3.connect(store)) as db:
            self.assertEqual(db.execute("SELECT ended FROM runs").fetchall(),
                             [("decided: accepted H1 (A is +400 paired Elo against B rather than +0)",)])
        self.assertEqual((doc["sprt"]["a"], doc["sprt"]["b"]), ("A", "B"))
        self.assertEqual(doc["sprt"]["scale"], "paired")
        by_job = {g["job"]: g for g in doc["games"]}
        self.assertEqual([by_job[str(j)].get("bot_label") for j in range(1, 21)], ["A", "B"] * 10)
        self.assertEqual([by_job[str(j)]["outcome"] for j in range(1, 21)], ["win", "loss"] * 10)
        # Each bot at both seats beside the built-in on every seed.
        self.assertEqual([by_job[str(j)]["seats"][0]["kind"] for j in range(1, 5)],
                         ["client", "client", "random", "random"])
        self.assertIn("after 5 seeds (20 games)", r.stdout)
        self.assertIn("paired Elo", r.stdout)

    def test_resume_goes_on_from_the_recorded_games_and_a_decided_run_stays_decided(self):
        sitter, quitter, _ = write_bots(self.tmp)
        starts = os.path.join(self.tmp, "starts")
        p = subprocess.Popen([sys.executable, MATCH, "--arena", ARENA, "--sprt", "0,400", "--games", "10",
                              "--jobs", "1", *head_to_head(sitter, quitter), "--arena-args", TINY,
                              "--json", self.out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if os.path.exists(starts) and os.path.getsize(starts) >= 3:
                    break
                time.sleep(0.05)
            os.killpg(p.pid, signal.SIGINT)  # in the third game: two have ended
            _, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.assertEqual(p.returncode, 130, err)
        first = self.doc()
        done = {g["job"]: g for g in first["games"] if g["outcome"] != "failed"}
        self.assertTrue(1 <= len(done) < SEATINGS, err)
        self.assertIsNone(first["sprt"]["decision"])
        self.assertTrue(first["sprt"]["verdict"].startswith("undecided after"), first["sprt"])
        self.assertEqual(first["sprt"]["observations"], 0, "no seed has all its seatings played")

        r = run_match("--resume", self.out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"{len(done)} played before", r.stderr)
        doc = self.doc()
        self.assert_decided_at_the_fifth(doc, SEATINGS)
        for g in doc["games"]:
            if g["job"] in done:
                self.assertEqual(g["wall_seconds"], done[g["job"]]["wall_seconds"], "kept as it was")

        again = run_match("--resume", self.out)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("the test has decided already (accepted H1", again.stderr)
        self.assertIn("0 to play", again.stderr)
        decided = self.doc()
        self.assertEqual(decided["games"], doc["games"])
        self.assertEqual({k: v for k, v in decided["sprt"].items() if k != "cancelled"},
                         {k: v for k, v in doc["sprt"].items() if k != "cancelled"})



class Hosts(unittest.TestCase):
    def test_the_decision_stops_the_games_on_the_hosts(self):
        from sshd_hosts import SshdHosts, default_visible
        tmp = tempfile.mkdtemp(prefix="nimbro-sprt-hosts-")
        self.addCleanup(shutil.rmtree, tmp)
        sitter, quitter, _ = write_bots(tmp, slow_after=5 * SEATINGS)
        out, hosts_file = os.path.join(tmp, "run.json"), os.path.join(tmp, "hosts.txt")
        with open(hosts_file, "w") as f:
            f.write("2/h1\n2/h2\n")
        # The test's folder (with its bots and their count of starts) is
        # seen by both hosts.
        with SshdHosts(["h1", "h2"], visible=default_visible() + [tmp]) as hosts:
            r = run_match("--sprt", "0,400", "--games", "10", *head_to_head(sitter, quitter), "--arena-args", TINY,
                          "--hosts", hosts_file, "--ssh", hosts.ssh, "--json", out, "--log",
                          os.path.join(tmp, "ssh.log"), timeout=240)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # A game left running would be its sitter's 20 s wait (less
            # than a client's 30 s to join) for some 15 s more.
            left = processes_naming(tmp)
            deadline = time.monotonic() + 5
            while left and time.monotonic() < deadline:
                time.sleep(0.2)
                left = processes_naming(tmp)
            self.assertEqual(left, [], "no game of the run is left on the hosts")
        with open(out) as f:
            doc = json.load(f)
        s = doc["sprt"]
        self.assertEqual((s["decision"], s["observations"]), ("H1", 5))
        self.assertGreaterEqual(len(s["cancelled"]), 1, "the sixth game waits 20 s: in flight at the decision")
        self.assertTrue(all(g["outcome"] != "failed" for g in doc["games"]))
        self.assertLessEqual({g["host"] for g in doc["games"]}, {"h1", "h2"})
        self.assertEqual(doc["hosts_left_out"], [], "a stopped game is no fault of its host")


if __name__ == "__main__":
    unittest.main()
