"""Tests of the sequential test (tools/sprt.py): its log-likelihood ratio
against values worked out by hand, its error rates and lengths on
simulated outcomes of known strength, and the observations it takes from a
run's games."""

import math
import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import sprt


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


if __name__ == "__main__":
    unittest.main()
