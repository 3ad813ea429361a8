"""Tests of the statistics and the page of a match (nimbro_tools.stats,
nimbro_tools.report): finishing orders, ratings fitted to finishing orders
simulated from known strengths, pairwise counts, the win-rate table's
columns in the terminal and on the page, writing the page, and the page
itself in headless Chromium.

Set NIMBRO_SCREENSHOT_DIR to keep the page's screenshot as match-report.png there."""

import contextlib
import html.parser
import io
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import numpy as np
import scipy.optimize

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from nimbro_tools import common  # noqa: E402  (after the path it is found on)
from nimbro_tools import report as mr  # noqa: E402
from nimbro_tools import stats, tables  # noqa: E402
from chromium_pipe import Chromium  # noqa: E402

# A client bot's path that tries to end a block, add markup, start (broken)
# mathtext in a figure and smuggle an entity.
HOSTILE = "./bots/</script><b>x$\\q$&amp;/bot"


def simulate(theta, games, lineup, rng):
    """Finishing orders drawn from a Plackett-Luce model of the strengths
    exp(theta[name]): sorting theta plus Gumbel noise draws one exactly.
    lineup: the seats of every game, or a number of distinct participants
    drawn at random for each."""
    names = list(theta)
    out = []
    for _ in range(games):
        seats = list(lineup) if not isinstance(lineup, int) else list(rng.choice(names, lineup, replace=False))
        noisy = np.array([theta[n] for n in seats]) + rng.gumbel(size=len(seats))
        out.append([[str(seats[i])] for i in np.argsort(-noisy)])
    return out


def centred_points(theta):
    mean = np.mean(list(theta.values()))
    return {n: stats.POINTS * (t - mean) for n, t in theta.items()}


class Statistics(unittest.TestCase):
    def test_finishing_order(self):
        def s(vapor=0.0, in_game=True, out_tick=None, winner=False):
            return {"vapor": vapor, "in_game": in_game, "out_tick": out_tick, "winner": winner}

        cases = [
            ("winner, then in game by vapor, then the later out",
             [s(5, False, 300), s(40), s(30, winner=True), s(70), s(2, False, 900)], [[2], [3], [1], [4], [0]]),
            ("no winner", [s(1.5), s(9.0), s(3.0)], [[1], [2], [0]]),
            ("equal vapor ties", [s(4.0), s(7.0), s(4.0)], [[1], [0, 2]]),
            ("equal out tick ties", [s(0, False, 500), s(3), s(0, False, 500), s(9, False, 200)],
             [[1], [0, 2], [3]]),
            ("the last storm standing wins with little vapor", [s(80, False, 40), s(1, winner=True)], [[1], [0]]),
            ("older fields: unknown out tick last, in_game from out_tick, no vapor",
             [{"vapor": None, "in_game": False}, {"out_tick": 100}, {"vapor": 2.0}, {}], [[2], [3], [1], [0]]),
            ("no seats", [], []),
        ]
        for title, seats, expected in cases:
            with self.subTest(title):
                self.assertEqual(stats.finishing_order(seats), expected)
        for bad, word in [("x", "list"), ([1], "seat 0"), ([{}, {"vapor": "big"}], "seat 1: vapor"),
                          ([{"vapor": float("nan")}], "finite"), ([{"out_tick": True}], "out_tick")]:
            with self.subTest(bad=bad), self.assertRaisesRegex(ValueError, word):
                stats.finishing_order(bad)

    def test_ratings_recover_simulated_strengths(self):
        theta = {"strong": 1.2, "good": 0.4, "fair": 0.0, "weak": -0.9}
        truth = centred_points(theta)
        ranks = simulate(theta, 400, 3, np.random.default_rng(7))
        fit = stats.fit_ratings(ranks)
        self.assertEqual(list(fit), list(dict.fromkeys(n for r in ranks for g in r for n in g)))
        self.assertEqual(sorted(fit, key=lambda n: -fit[n]["rating"]), list(theta))
        self.assertAlmostEqual(sum(r["rating"] for r in fit.values()), 0.0, places=6)
        for n, r in fit.items():
            lo, hi = r["interval"]
            self.assertLess(lo, truth[n], n)
            self.assertLess(truth[n], hi, n)
            self.assertEqual(r["games"], sum(any(n in g for g in rank) for rank in ranks))
        # Over 100 runs the intervals hold the truth 95 % of the time, and
        # the errors measured in the standard errors the intervals imply
        # spread as a standard normal: neither too narrow nor too wide.
        rng = np.random.default_rng(11)
        errors = []
        for _ in range(100):
            fit = stats.fit_ratings(simulate(theta, 150, 3, rng))
            for n, r in fit.items():
                errors.append((truth[n] - r["rating"]) / ((r["interval"][1] - r["rating"]) / 1.959964))
        errors = np.array(errors)
        self.assertGreater(np.mean(np.abs(errors) < 1.959964), 0.92)
        self.assertLess(np.mean(np.abs(errors) < 1.959964), 0.98)
        self.assertGreater(errors.std(), 0.9)
        self.assertLess(errors.std(), 1.1)

    def test_large_leagues_converge_to_the_optimum(self):
        # Large leagues of three, where the trust region alone often stopped
        # just short of its tolerance: each fit ends at the optimum (the
        # centred gradient of the posterior vanishes there) and holds the
        # truth within its intervals.
        theta = {"a": 0.0, "b": 0.4, "c": -0.35}
        truth = centred_points(theta)
        cases = [(5000, seed) for seed in range(30)] + [(20000, 99)]
        missed = 0
        for games, seed in cases:
            with self.subTest(games=games, seed=seed):
                ranks = simulate(theta, games, ["a", "b", "c"], np.random.default_rng(seed))
                model = stats.rating_model(ranks)
                remaining, chosen = stats._stages(ranks, {n: i for i, n in enumerate(model["names"])})
                _, grad, _ = stats._objective(remaining, chosen, (stats.PRIOR_SD / stats.POINTS) ** 2)(model["theta"])
                self.assertLess(np.max(np.abs(grad - grad.mean())), 1e-6)
                fit = stats.ratings_of(model)
                missed += sum(not (r["interval"][0] < truth[n] < r["interval"][1]) for n, r in fit.items())
        self.assertLess(missed, 10)

    def test_a_fit_that_fails_leaves_the_counts_and_says_why(self):
        # The optimiser stopping a hair short, as it alone did on large
        # leagues: no ratings, the reason kept, every count still there.
        with tempfile.TemporaryDirectory() as tmp:
            doc = fixture_doc(tmp)
        ranks = stats.rankings(doc["games"])
        real = stats._polish
        stats._polish = lambda parts, theta, steps=50: (theta, parts(theta)[2], 1e-4)
        try:
            with self.assertRaisesRegex(stats.FitError, "did not converge"):
                stats.rating_model(ranks)
            counted = {"rows": ["a row"], "comparisons": [], "ratings": {}, "ahead": stats.pairwise(ranks),
                       "anchor": None, "difference": None, "ratings_error": None}
            got = stats.with_ratings(counted, doc["games"], [])
            completed = mr.complete({k: v for k, v in doc.items() if k != "ratings"})
        finally:
            stats._polish = real
        self.assertEqual((got["rows"], got["ahead"], got["ratings"]), (["a row"], counted["ahead"], {}))
        self.assertIn("did not converge", got["ratings_error"])
        self.assertEqual(completed["ratings"], {})
        self.assertIn("The ratings could not be fitted: the rating fit did not converge",
                      mr.ratings_section(completed["ratings"], error=completed["ratings_error"]))
        self.assertEqual(sorted(stats.with_ratings(counted, doc["games"], [])["ratings"]),
                         sorted(counted["ahead"]["participants"]))

    def test_intervals_shrink_with_more_games(self):
        theta = {"a": 0.5, "b": 0.0, "c": -0.5}
        rng = np.random.default_rng(3)
        few, many = (stats.fit_ratings(simulate(theta, n, ["a", "b", "c"], rng)) for n in (100, 1600))
        for n in theta:
            width = lambda fit: fit[n]["interval"][1] - fit[n]["interval"][0]
            # sixteen times the games, a quarter of the width
            self.assertGreater(width(few) / width(many), 3.0, n)
            self.assertLess(width(few) / width(many), 5.5, n)

    def test_a_participant_that_always_wins_has_a_finite_rating(self):
        rng = np.random.default_rng(5)
        ranks = [[["ace"]] + simulate({"greedy": 0.3, "idle": -0.3}, 1, ["greedy", "idle"], rng)[0]
                 for _ in range(60)]
        fit = stats.fit_ratings(ranks)
        ace = fit["ace"]
        self.assertTrue(all(np.isfinite([ace["rating"], *ace["interval"]])))
        self.assertGreater(ace["interval"][0], max(fit["greedy"]["interval"][1], fit["idle"]["interval"][1]))
        # The prior keeps it finite, and more wins still lift it.
        more = stats.fit_ratings(ranks * 4)["ace"]
        self.assertGreater(more["rating"], ace["rating"])

    def test_two_copies_of_one_bot(self):
        # Two copies are two seats of one strength: a twin wins twice as
        # often as a single seat of the same strength would.
        theta = {"twin": 0.5, "other": -0.5}
        truth = centred_points(theta)
        ranks = simulate(theta, 500, ["twin", "twin", "other"], np.random.default_rng(2))
        fit = stats.fit_ratings(ranks)
        for n in theta:
            self.assertLess(fit[n]["interval"][0], truth[n], n)
            self.assertLess(truth[n], fit[n]["interval"][1], n)
            self.assertEqual(fit[n]["games"], 500)
        # A game of copies only says nothing about strength.
        alone = stats.fit_ratings(ranks + [[["twin"], ["twin"]], [["twin", "twin"]]] * 5)
        self.assertAlmostEqual(alone["twin"]["rating"], fit["twin"]["rating"], places=6)
        self.assertEqual(alone["twin"]["games"], 510)

    def test_ties(self):
        # Always tied with each other, always ahead of the third.
        fit = stats.fit_ratings([[["a", "b"], ["c"]]] * 20 + [[["c"], ["a", "b"]]] * 5)
        self.assertAlmostEqual(fit["a"]["rating"], fit["b"]["rating"], places=6)
        self.assertGreater(fit["a"]["interval"][0], fit["c"]["interval"][1])

    def test_gradient_and_hessian_of_the_posterior(self):
        # On games with ties, copies and a tied last place.
        ranks = [[["a", "a"], ["b"]], [["b"], ["a"], ["c", "a"]], [["c"], ["b", "b"], ["a"]], [["a"], ["c"]]]
        remaining, chosen = stats._stages(ranks, {"a": 0, "b": 1, "c": 2})
        parts = stats._objective(remaining, chosen, 2.0)
        for x in (np.zeros(3), np.array([0.3, -1.2, 2.5])):
            value, grad, hess = parts(x)
            numeric = scipy.optimize.approx_fprime(x, lambda t: parts(t)[0], 1e-7)
            np.testing.assert_allclose(grad, numeric, atol=1e-5)
            numeric = np.array([scipy.optimize.approx_fprime(x, lambda t: parts(t)[1][i], 1e-7)
                                for i in range(3)])
            np.testing.assert_allclose(hess, numeric, atol=1e-5)

    def test_participants_and_bad_rankings(self):
        fit = stats.fit_ratings([[["a"], ["b"]]] * 14 + [[["b"], ["a"]]] * 6, participants=["b", "a", "newcomer"])
        self.assertEqual(list(fit), ["b", "a", "newcomer"])
        self.assertEqual(fit["newcomer"]["games"], 0)
        # Without games only the prior speaks: the mean, with an interval of
        # about the prior's width (its share of the centred rating, 2/3).
        self.assertAlmostEqual(fit["newcomer"]["rating"], 0.0, places=6)
        width = fit["newcomer"]["interval"][1] - fit["newcomer"]["interval"][0]
        self.assertGreater(width, 2 * 1.96 * stats.PRIOR_SD * 2 / 3)
        self.assertGreater(fit["a"]["rating"], fit["b"]["rating"])
        self.assertEqual(stats.fit_ratings([]), {})
        bad = [([[["a"], ["b"]]], {"participants": ["a"]}, "'b', which is not among"),
               ([[["a"], []]], {}, "group 1"), ("games", {}, "list of games"),
               ([[["a"], [3]]], {}, "not a name"), ([[["a"]]], {"prior_sd": 0}, "prior_sd")]
        for ranks, kwargs, message in bad:
            with self.subTest(ranks=ranks, kwargs=kwargs), self.assertRaisesRegex(ValueError, message):
                stats.fit_ratings(ranks, **kwargs)

    def test_pairwise(self):
        ranks = [[["a"], ["b"], ["c"]],
                 [["c"], ["a", "b"]],        # a tie is neither ahead
                 [["b"], ["a"], ["b"]],      # b placed by its better copy
                 [["a"], ["a"]]]             # copies alone: nothing to count
        got = stats.pairwise(ranks)
        self.assertEqual(got["participants"], ["a", "b", "c"])
        self.assertEqual(got["met"], {"a": {"a": 0, "b": 3, "c": 2}, "b": {"a": 3, "b": 0, "c": 2},
                                      "c": {"a": 2, "b": 2, "c": 0}})
        self.assertEqual(got["ahead"], {"a": {"a": 0, "b": 1, "c": 1}, "b": {"a": 1, "b": 0, "c": 1},
                                        "c": {"a": 1, "b": 1, "c": 0}})
        self.assertEqual(stats.pairwise([]), {"participants": [], "ahead": {}, "met": {}})


# ------------------------------------------------------------------- fixture

def seat(i, participant, kind, vapor, in_game=True, out_tick=None, left_tick=None, exit_code=0):
    return {"seat": i, "participant": participant, "kind": kind, "name": participant.upper()[:8],
            "vapor": vapor, "in_game": in_game, "out_tick": out_tick, "left_tick": left_tick,
            "exit": exit_code if kind == "client" else None, "commands": 90, "refused": 30}


def game(seed, lineup, seats, winner, reason, ticks, replay=None, abnormal=None):
    clients = [s["participant"] for s in seats if s["kind"] == "client"]
    client_won = winner >= 0 and seats[winner]["kind"] == "client"
    order = stats.finishing_order([dict(s, winner=(s["seat"] == winner)) for s in seats])
    return {"seed": seed, "lineup": lineup, "outcome": "played", "reason": reason, "ticks": ticks,
            "winner_index": winner, "seats": seats, "order": order,
            "lost_by": [] if client_won else sorted(set(clients)), "abnormal": abnormal,
            "command": f"tools/match-game --seed {seed} --bot '{lineup.split(',')[0]}' --bots greedy",
            "replay": replay, "host": None, "games_at_once": 3, "host_cores": 15}


def fixture_doc(folder):
    """A run of two line-ups over four seeds: a failed game, an abnormal one,
    lost ones with kept replays, a client bot whose path is hostile."""
    three, hostile = "nimbro-tuned,nimbro,greedy", f"{HOSTILE},idle"
    replay = f"replays/seed2-{HOSTILE.replace('/', '_')}_idle.html"
    drawn = "replays/seed4-nimbro-tuned_nimbro_greedy.html"
    os.makedirs(os.path.join(folder, "replays"))
    for path in (replay, drawn):
        with open(os.path.join(folder, path), "w") as f:
            f.write("<!DOCTYPE html><title>replay</title>")
    games = []
    for seed, (a, b, g, winner, reason, ticks) in enumerate(
            [(60, 30, 10, 0, "majority", 5200), (20, 50, 30, 1, "majority", 6100),
             (55, 5, 40, 0, "majority", 4800), (20, 20, 60, -1, "max_ticks", 9000)], start=1):
        first, second = ("nimbro-tuned", "nimbro") if seed % 2 else ("nimbro", "nimbro-tuned")
        games.append(game(seed, three, [seat(0, first, "client", a), seat(1, second, "client", b),
                                        seat(2, "greedy", "greedy", g)], winner, reason, ticks))
    games[3]["replay"] = drawn
    for seed in range(1, 5):
        if seed == 3:
            games.append({"seed": 3, "lineup": hostile, "outcome": "failed", "reason": None,
                          "error": f"{HOSTILE}: exited before it joined",
                          "command": f"tools/match-game --seed 3 --bot '{HOSTILE}' --bots idle"})
            continue
        lost = seed == 2
        seats = [seat(0, HOSTILE, "client", 10 if lost else 70, exit_code=3 if seed == 4 else 0),
                 seat(1, "idle", "idle", 60 if lost else 5)]
        games.append(game(seed, hostile, seats, 1 if lost else 0, "majority", 3000 + 700 * seed,
                          replay=replay if lost else None,
                          abnormal=f"client {HOSTILE} exited with code 3" if seed == 4 else None))
    doc = {"lineups": [three, hostile], "seeds": [1, 4], "wall_seconds": 754.2, "interrupted": False,
           "hosts": None, "jobs": 14, "host_cores": 15,
           "load_warning": "14 games at once on 15 cores: games share cores", "games": games,
           "summary": {"rows": summary_rows(games, [three, hostile]), "comparisons": []}}
    ranks = [[[g["seats"][i]["participant"] for i in grp] for grp in g["order"]]
             for g in games if g["outcome"] != "failed"]
    doc["ratings"] = stats.fit_ratings(ranks)
    doc["pairwise"] = stats.pairwise(ranks)
    return doc


def summary_rows(games, lineups):
    """Rows as the runner's summary has them (only the fields the page shows)."""
    rows = []
    names = list(dict.fromkeys(s["participant"] for g in games for s in g.get("seats", [])))
    for name in names:
        for lu in lineups + ["all"]:
            seats = [(g, s) for g in games if g["outcome"] != "failed" and lu in ("all", g["lineup"])
                     for s in g["seats"] if s["participant"] == name]
            if not seats:
                continue
            n, wins = len(seats), sum(g["winner_index"] == s["seat"] for g, s in seats)
            draws = sum(g["winner_index"] < 0 for g, _ in seats)
            lo, hi = mr_wilson(wins, n)
            rows.append({"participant": name, "lineup": lu, "games": n, "wins": wins,
                         "losses": n - wins - draws, "draws": draws, "failed": 0, "win_rate": wins / n,
                         "win_rate_interval": [lo, hi], "median_ticks": float(np.median([g["ticks"] for g, _ in seats])),
                         "mean_vapor_share": 0.3, "refused_share": 0.33, "reasons": {"majority": n}})
    return rows


def mr_wilson(k, n, z=1.959963984540054):
    p = k / n
    centre, half = p + z * z / (2 * n), z * np.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return max(0.0, (centre - half) / (1 + z * z / n)), min(1.0, (centre + half) / (1 + z * z / n))


def round_robin_doc():
    """A round robin of ten line-ups of three, resumed from an earlier run:
    line-ups that end alike, client bots whose paths differ only at the
    front, seeds above a thousand and one of 64 bits."""
    starter = "examples/python/starter_bot.py"
    ann, bob = (f"/home/{who}/projects/storm-bots/{starter}" for who in ("ann", "bob"))
    firsts = ["nimbro", "nimbro-tuned", "greedy", "random", "idle", ann, bob, "nimbro,random", "random,idle",
              "nimbro-tuned,idle"]
    lineups = [f"{first},greedy,{starter}" if first.count(",") == 0 else f"{first},{starter}"
               for first in firsts]
    games = []
    for k, lu in enumerate(lineups):
        names = lu.split(",")
        for seed in (3001, 3002, 3003):
            seats = [seat(i, n, n if n in ("idle", "greedy", "random") else "client", 10 * (i + 1) + seed % 7)
                     for i, n in enumerate(names)]
            games.append(game(seed, lu, seats, (seed + k) % 3, "majority", 4000 + seed % 10))
    games[0]["seed"] = BIG_SEED
    games[0]["abnormal"] = "a client bot crashed"
    ranks = [[[g["seats"][i]["participant"] for i in grp] for grp in g["order"]] for g in games]
    return {"lineups": lineups, "seeds": [3001, 3003], "wall_seconds": 3725.0, "games": games,
            "resumed_from": "/home/ann/runs/league.json",
            "summary": {"rows": summary_rows(games, lineups), "comparisons": []},
            "ratings": stats.fit_ratings(ranks), "pairwise": stats.pairwise(ranks)}


def ladder_doc(folder):
    """A run of named participants (old, nimbro) with greedy: a win each, a
    game greedy won on a crowded host, a failed game; the lost games' replays
    kept."""
    lineup = "old=build-old/src/control/nimbro-tuned,nimbro,greedy"
    os.makedirs(os.path.join(folder, "replays"), exist_ok=True)
    games = []
    for seed, (first, winner, crowded) in enumerate([("old", 0, False), ("nimbro", 0, False),
                                                     ("old", 2, True)], start=1):
        second = "nimbro" if first == "old" else "old"
        seats = [seat(0, first, "client", 50), seat(1, second, "client", 30), seat(2, "greedy", "greedy", 20)]
        g = game(seed, lineup, seats, winner, "majority", 4000 + seed)
        g.update(clients_at_once=20 if crowded else 6, games_at_once=3)
        if seed > 1:
            g["replay"] = f"replays/seed{seed}-old_nimbro_greedy.html"
            with open(os.path.join(folder, g["replay"]), "w") as f:
                f.write("<!DOCTYPE html><title>replay</title>")
        games.append(g)
    games.append({"seed": 4, "lineup": lineup, "outcome": "failed", "reason": None, "error": "no result",
                  "participants": ["nimbro", "old", "greedy"], "command": "tools/match-game --seed 4"})
    ranks = [[[g["seats"][i]["participant"] for i in grp] for grp in g["order"]] for g in games[:3]]
    return {"lineups": [lineup], "seeds": [1, 4], "wall_seconds": 40.0, "games": games,
            "clients": {"old": "/x/build-old/src/control/nimbro-tuned", "nimbro": "/b/src/control/nimbro"},
            "crowded": 1, "crowded_left_out": True, "lineup_names": {lineup: "old,nimbro,greedy"},
            "summary": {"rows": summary_rows(games, [lineup]), "comparisons": []},
            "ratings": stats.fit_ratings(ranks), "pairwise": stats.pairwise(ranks)}


BIG_SEED = 7100872789643123819  # above 2^53: a float would round it


def sparse_docs():
    """Runs with almost nothing in them: no games at all, and one game of
    one bot against idle storms it always beats."""
    seats = [seat(0, "nimbro", "client", 80), seat(1, "idle", "idle", 3), seat(2, "idle", "idle", 2)]
    one = game(1, "idle,idle", seats, 0, "majority", 2500)
    for key in ("host", "replay", "abnormal", "games_at_once", "host_cores"):
        one.pop(key)
    ranks = [[[seats[i]["participant"] for i in grp] for grp in one["order"]]]
    single = {"lineups": ["idle,idle"], "seeds": [1, 1], "wall_seconds": 12.0, "games": [one],
              "summary": {"rows": summary_rows([one], ["idle,idle"])},
              "ratings": {"nimbro": stats.fit_ratings(ranks)["nimbro"]}, "pairwise": stats.pairwise([[["nimbro"]]])}
    empty = {"lineups": ["greedy,greedy"], "seeds": [1, 20], "interrupted": True, "games": [],
             "summary": {"rows": [], "comparisons": []}, "ratings": {}, "pairwise": stats.pairwise([])}
    return {"single": single, "empty": empty}


# ---------------------------------------------------------------------- page

# Every column of the win-rate table: its field's value in a row, the
# terminal's cell and the page's cells (None: not on the page).
WINRATE_CELLS = {
    "participant": ("nimbro", "nimbro", ["nimbro"]),
    "lineup": ("nimbro,greedy", "n,g", ["L1 n,g"]),
    "games": (1200, "1200", ["1,200"]),
    "wins": (37, "37", ["37"]),
    "losses": (52, "52", ["52"]),
    "draws": (12, "12", ["12"]),
    "failed": (3, "3", ["3"]),
    "win_rate": (0.3663, "36.6% [28.0%, 46.1%]", ["36.6%", "28.0% \u2013 46.1%"]),
    "median_ticks": (1234.5, "1234.5", ["1,234.5"]),
    "mean_vapor_share": (0.2718, "27.2%", ["27.2%"]),
    "refused_share": (None, "-", ["\u2013"]),
    "errors": (7, "7", None),
    "abnormal": (5, "5", None),
    "crowded": (9, "9", ["9"]),
    "reasons": ({"last_storm": 60, "majority": 41}, "last_storm 60, majority 41", ["last_storm 60, majority 41"]),
}


class TableText(html.parser.HTMLParser):
    """The headings and the cells' texts of a page's tables."""

    def __init__(self):
        super().__init__()
        self.head, self.rows, self.cell = [], [], None

    def handle_starttag(self, tag, attrs):
        if tag in ("th", "td"):
            self.cell = ""
        if tag == "tr":
            self.rows.append([])

    def handle_endtag(self, tag):
        if tag == "th":
            self.head.append(self.cell)
        elif tag == "td":
            self.rows[-1].append(self.cell)
        if tag in ("th", "td"):
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


class WinRateColumns(unittest.TestCase):
    """The one column list of the win-rate table, read by the terminal's
    table and by the page: each statistic under its own heading in both."""

    def row(self):
        r = {field: value for field, (value, _, _) in WINRATE_CELLS.items()}
        r["win_rate_interval"] = [0.2801, 0.4606]
        return r

    def test_every_column_shows_its_statistic_under_its_heading_in_both_tables(self):
        self.assertEqual(sorted(WINRATE_CELLS), sorted(c.field for c in tables.WINRATE_COLUMNS))
        out = io.StringIO()
        tables.table([self.row()], [], [], lineup_names={"nimbro,greedy": "n,g"}, out=out)
        head, _, cells = ([c.strip() for c in line.strip().strip("|").split("|")]
                          for line in out.getvalue().splitlines()[:3])
        key = mr.lineup_key(["nimbro,greedy"], {"nimbro,greedy": "n,g"})
        parser = TableText()
        parser.feed(mr.winrate_section({"rows": [self.row()]}, key))
        [page_cells] = [r for r in parser.rows if r]  # the heading row has no td
        self.assertEqual(len(head), len(cells))
        self.assertEqual(len(parser.head), len(page_cells))
        shown = set()
        for c in tables.WINRATE_COLUMNS:
            _, text, page = WINRATE_CELLS[c.field]
            with self.subTest(column=c.field):
                self.assertEqual(cells[head.index(c.text)], text)
                if page is None:
                    self.assertEqual(c.page, ())
                    continue
                at = parser.head.index(c.page[0])
                self.assertEqual(parser.head[at:at + len(page)], list(c.page))
                self.assertEqual(page_cells[at:at + len(page)], page)
                shown.update(range(at, at + len(page)))
        self.assertEqual(len(head), len(WINRATE_CELLS))  # every terminal cell is a column's
        self.assertEqual(shown, set(range(len(parser.head))))  # every page cell is a column's

    def test_every_statistic_of_a_row_has_its_column(self):
        # A row as the runner sums it up: its fields are the columns', the
        # interval of the win rate and the label of a bot of two --bot.
        seats = [{"seat": 0, "participant": "nimbro", "vapor": 30.0, "commands": 10, "refused": 1, "errors": 0},
                 {"seat": 1, "participant": "greedy", "vapor": 20.0, "commands": 5, "refused": 0, "errors": 0}]
        jobs = [{"id": "1", "seed": 1, "lineup": "greedy", "label": "A", "seats": ["nimbro", "greedy"], "clients": 1}]
        games = [{"job": "1", "lineup": "greedy", "outcome": "win", "winner_index": 0, "ticks": 900,
                  "total_vapor": 50.0, "reason": "last_storm", "seats": seats}]
        rows, _ = stats.summarise(games, jobs, ["greedy"])
        columns = {c.field for c in tables.WINRATE_COLUMNS}
        for r in rows:
            self.assertEqual(set(r) - columns, {"win_rate_interval"} | ({"bot_label"} if "bot_label" in r else set()))
            self.assertEqual(columns - set(r), set())


class Writing(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbro-report-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_write_replaces_the_page_whole_or_leaves_it(self):
        doc = fixture_doc(self.tmp)
        page = os.path.join(self.tmp, "report.html")
        with open(page, "w") as f:
            f.write("old page " * 100000)
        old_umask = os.umask(0o022)
        try:
            mr.write_report(doc, page)
        finally:
            os.umask(old_umask)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("<!DOCTYPE html>") and text.endswith("</html>\n"))
        self.assertEqual(os.stat(page).st_mode & 0o777, 0o644)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["replays", "report.html"])
        for target in (os.path.join(self.tmp, "missing", "report.html"), os.path.join(self.tmp, "replays")):
            with self.subTest(target=target):
                with self.assertRaises(OSError) as caught:
                    mr.write_report(doc, target)
                self.assertIn(target, str(caught.exception))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["replays", "report.html"])
        self.assertEqual(len(os.listdir(os.path.join(self.tmp, "replays"))), 2)
        with self.assertRaisesRegex(ValueError, "JSON object"):
            mr.render_report(["not", "a", "run"])

    def test_a_replaced_file_keeps_its_mode(self):
        cases = [  # title, mode of the file there before (None: no file), umask, through a link, mode after
            ("new file, umask 022", None, 0o022, False, 0o644),
            ("new file, umask 077", None, 0o077, False, 0o600),
            ("private file, umask 022", 0o600, 0o022, False, 0o600),
            ("executable file, umask 077", 0o755, 0o077, False, 0o755),
            ("read-only file", 0o444, 0o022, False, 0o444),
            ("set-id bits are not carried to new content", 0o6755, 0o022, False, 0o755),
            ("through a link to a group-readable file", 0o640, 0o022, True, 0o640),
        ]
        for title, before, umask, link, after in cases:
            with self.subTest(title):
                folder = tempfile.mkdtemp(dir=self.tmp)
                target = os.path.join(folder, "out.html")
                path = os.path.join(folder, "link.html") if link else target
                if before is not None:
                    with open(target, "w") as f:
                        f.write("old")
                    os.chmod(target, before)
                if link:
                    os.symlink("out.html", path)
                old_umask = os.umask(umask)
                try:
                    common.write_whole(path, b"new")
                finally:
                    os.umask(old_umask)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"new")
                self.assertEqual(oct(os.stat(target).st_mode & 0o7777), oct(after))
                self.assertEqual(os.path.islink(path), link)
                self.assertEqual(sorted(os.listdir(folder)), sorted({"out.html", os.path.basename(path)}))

    def test_the_page_never_replaces_the_run_it_is_made_from(self):
        run = os.path.join(self.tmp, "run.json")
        with open(run, "w") as f:
            json.dump(fixture_doc(self.tmp), f)
        with open(run, "rb") as f:
            content = f.read()
        os.symlink("run.json", os.path.join(self.tmp, "link.html"))
        os.link(run, os.path.join(self.tmp, "hard.html"))
        cases = [("the same name", run), ("another spelling", os.path.join(self.tmp, "replays", "..", "run.json")),
                 ("a symbolic link to it", os.path.join(self.tmp, "link.html")),
                 ("a hard link to it", os.path.join(self.tmp, "hard.html"))]
        before = sorted(os.listdir(self.tmp))
        for title, page in cases:
            with self.subTest(title):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                    self.assertEqual(mr.main([run, page]), 2)
                self.assertIn(f"the page would overwrite the run's file {run}", err.getvalue())
                with open(run, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertTrue(os.path.islink(os.path.join(self.tmp, "link.html")))
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
        # Another file is written as ever.
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(mr.main([run, os.path.join(self.tmp, "page.html")]), 0)

    def test_figure_labels_stay_distinct_and_colours_differ(self):
        long_a = "/home/ann/projects/storm-bots/examples/python/starter_bot.py"
        long_b = long_a.replace("ann", "bob")
        middle = ["python3 bots/" + "x" * 30 + f"/v{i}/" + "y" * 30 + "/bot.py" for i in (1, 2)]
        cases = [  # names, width, expected labels (None: only checked to be distinct and short enough)
            (["nimbro", "greedy"], 20, ["nimbro", "greedy"]),
            ([long_a], 20, ["/home/a\u2026arter_bot.py"]),
            ([long_a, long_b], 26, ["/home/ann/\u2026/starter_bot.py", "/home/bob/\u2026/starter_bot.py"]),
            (middle, 30, None),
            (["a\x01" + "z" * 40, "a\x02" + "z" * 40], 20, None),  # alike once control characters are shown
            (["$x$ bot"], 20, [r"\$x\$ bot"]),
        ]
        for names, width, expected in cases:
            with self.subTest(names=names):
                labels = mr.short_labels(names, width)
                self.assertEqual(list(labels), names)
                if expected is not None:
                    self.assertEqual(list(labels.values()), expected)
                elif "\x01" not in names[0]:
                    self.assertEqual(len(set(labels.values())), len(names), labels)
                    self.assertTrue(all(len(v) < len(n) for n, v in labels.items()), labels)
        for n in (1, 8, 9, 10, 11, 30, 60):
            with self.subTest(colours=n):
                colours = mr.lineup_colours(n)
                self.assertEqual(len(colours), n)
                self.assertEqual(len(set(colours) | {mr.ALL_COLOUR}), n + 1)
                rgb = [tuple(int(c[i:i + 2], 16) for i in (1, 3, 5)) for c in colours]
                self.assertFalse([c for c in rgb if max(c) - min(c) < 30], "a grey among the colours")
                key = mr.lineup_key([f"lineup {i}" for i in range(n)])
                self.assertEqual([k["name"] for k in key.values()], [f"L{i}" for i in range(1, n + 1)])
                self.assertEqual(len({(k["colour"], k["marker"]) for k in key.values()}), n)

    def test_page_is_the_same_each_time_with_unique_ids(self):
        doc = fixture_doc(self.tmp)
        text = mr.render_report(doc)
        self.assertEqual(text, mr.render_report(json.loads(json.dumps(doc))))
        ids = re.findall(r'\sid="([^"]+)"', text)
        self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual(text.count("<svg"), 4)
        self.assertNotIn(HOSTILE, text)
        self.assertNotRegex(text, r"(src|href)\s*=\s*[\"']?(https?:)?//")

    def test_fields_of_the_wrong_type_are_left_out(self):
        doc = fixture_doc(self.tmp)
        doc["ratings"]["greedy"] = {"rating": "high", "interval": [1]}
        doc["summary"]["rows"][0].update(win_rate="x", win_rate_interval=None, games=True)
        doc["summary"]["rows"].append("not a row")
        doc["pairwise"]["met"]["nimbro"] = None
        doc["games"][0].update(seats=3.5, ticks="long", lost_by=7)
        doc["games"].append(None)
        doc.update(wall_seconds="a while", lineups="nimbro")
        text = mr.render_report(doc)
        ratings = re.search(r'<section id="ratings">.*?</section>', text, re.S).group(0)
        self.assertNotIn(">greedy<", ratings)
        self.assertIn(">nimbro-tuned<", ratings)
        self.assertEqual(text.count("<svg"), 4)

    def test_page_from_an_older_json_file(self):
        # Older files: no ratings, pairwise counts or finishing orders, and
        # no host, replay or abnormal fields.
        doc = fixture_doc(self.tmp)
        for key in ("ratings", "pairwise"):
            doc.pop(key)
        for g in doc["games"]:
            for key in ("order", "host", "replay", "abnormal"):
                g.pop(key, None)
        # The runner's file names kept replays by absolute paths; the page
        # links them relative to itself.
        doc["games"][3]["replay"] = os.path.join(self.tmp, "replays", "a draw.html")
        run, page = os.path.join(self.tmp, "run.json"), os.path.join(self.tmp, "old.html")
        with open(run, "w") as f:
            json.dump(doc, f)
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(mr.main([run, page]), 0)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for figure in ("fig-win-rates", "fig-ratings", "fig-pairwise", "fig-lengths"):
            self.assertIn(f'<figure id="{figure}">', text)
        # Linked from the games to look at and from each of its client bots' games.
        self.assertEqual(re.findall(r'<a href="([^"]*)"', text), ["replays/a%20draw.html"] * 3)
        with open(run, "w") as f:
            f.write("{not json")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            self.assertEqual(mr.main([run, page]), 1)
        self.assertIn("is not JSON", err.getvalue())


# The labels a figure shows: matplotlib draws each glyph as a <use> of a
# path whose id ends in the character's code in hex.
FIGURE_TEXTS = """((figure, group) => [...document.querySelectorAll(
        `#${figure}-axes_1 g[id^="${figure}-${group}"] g[id^="${figure}-text_"]`)]
    .map(g => [...g.querySelectorAll('use')]
        .map(u => String.fromCodePoint(parseInt((u.getAttribute('xlink:href') || u.getAttribute('href'))
                                                .split('-').pop(), 16))).join(''))
    .filter(t => t))"""


def figure_texts(browser, figure, group):
    """The texts inside the groups of the figure's main axes (not a colour
    bar's) whose id starts with group ("ytick_", "legend_"), in the page's
    order."""
    return browser.eval(f"({FIGURE_TEXTS})('{figure}', '{group}')")


FIGURES = ("fig-win-rates", "fig-ratings", "fig-pairwise", "fig-lengths")
NOTES = {"single": {"ratings", "pairwise", "games"},
         "empty": {"win-rates", "ratings", "pairwise", "lengths", "participants", "games"}}


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="nimbro-report-page-")
        cls.browser = Chromium(width=1280)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def open(self, doc, name):
        path = os.path.join(self.tmp, name)
        mr.write_report(doc, path)
        self.browser.load(path)
        self.assertEqual(self.browser.errors(), [])
        # Nothing is fetched: the only request is the page itself.
        self.assertEqual(self.browser.requests(), ["file://" + path])
        return path

    def test_full_page(self):
        from PIL import Image
        b = self.browser
        doc = fixture_doc(self.tmp)
        self.open(doc, "report.html")
        boxes = b.eval("""Object.fromEntries([...document.querySelectorAll('figure')].map(f => {
            const r = f.querySelector('svg').getBoundingClientRect();
            return [f.id, {x: r.left + scrollX, y: r.top + scrollY, w: r.width, h: r.height,
                           marks: f.querySelectorAll('svg path, svg use').length}]; }))""")
        self.assertEqual(sorted(boxes), sorted(FIGURES))
        shot = os.path.join(self.tmp, "match-report.png")
        b.screenshot(shot)
        keep = os.environ.get("NIMBRO_SCREENSHOT_DIR")
        if keep:
            shutil.copy(shot, os.path.join(keep, "match-report.png"))
        image = Image.open(shot).convert("RGB")
        for name, box in boxes.items():
            with self.subTest(figure=name):
                self.assertGreater(box["w"], 300)
                self.assertGreater(box["h"], 150)
                self.assertGreater(box["marks"], 30)
                crop = np.asarray(image.crop((int(box["x"]), int(box["y"]), int(box["x"] + box["w"]),
                                              int(box["y"] + box["h"]))))
                inked = np.any(crop < 235, axis=2).mean()
                colours = len(np.unique(crop.reshape(-1, 3), axis=0))
                self.assertGreater(inked, 0.01, "the figure is blank")
                self.assertGreater(colours, 40, "the figure has hardly any colours")
        # The hostile path is text wherever it shows, never markup.
        self.assertEqual(b.eval("document.querySelectorAll('b, script').length"), 0)
        self.assertIn(HOSTILE, b.eval("document.body.innerText"))
        codes = b.eval("[...document.querySelectorAll('#games code')].map(c => c.textContent)")
        listed = [g for g in doc["games"] if g["outcome"] == "failed" or g["lost_by"] or g["abnormal"]]
        self.assertEqual(codes, [g["command"] for g in listed])
        self.assertTrue(any(HOSTILE in c for c in codes))
        # Each kept replay is linked, by a link that finds its file.
        links = b.eval("[...document.querySelectorAll('#games a')].map(a => decodeURIComponent(new URL(a.href).pathname))")
        want = [os.path.join(self.tmp, g["replay"]) for g in listed if g.get("replay")]
        self.assertEqual(links, want)
        self.assertTrue(all(os.path.isfile(p) for p in links))
        rows = b.eval("document.querySelectorAll('#games tbody tr').length")
        self.assertEqual(rows, len(listed))
        self.assertIn(doc["load_warning"], b.eval("document.getElementById('run').innerText"))
        self.assertEqual(b.eval("document.querySelectorAll('#ratings tbody tr').length"), len(doc["ratings"]))

    def test_many_lineups_read_right(self):
        b = self.browser
        doc = round_robin_doc()
        self.open(doc, "round-robin.html")
        # The run's facts number every line-up, in its colour, with the whole line-up.
        key = b.eval("""[...document.querySelectorAll('#lineups tr')].map(tr => [
            tr.querySelector('.lineup-mark').textContent.trim(), getComputedStyle(tr.querySelector('.swatch'))
            .backgroundColor, tr.querySelector('code').textContent])""")
        self.assertEqual([k[0] for k in key], [f"L{i}" for i in range(1, 11)])
        self.assertEqual([k[2] for k in key], doc["lineups"])
        self.assertEqual(len({k[1] for k in key}), 10, "two line-ups share a colour")
        # The win-rate figure: every label its own, naming the line-up by number.
        labels = figure_texts(b, "fig-win-rates", "ytick_")
        rows = [r for r in doc["summary"]["rows"] if r["win_rate_interval"]]
        self.assertEqual(len(labels), len(rows))
        self.assertEqual(len(set(labels)), len(labels), labels)
        for label, r in zip(labels, rows):
            number = "all" if r["lineup"] == "all" else f"L{doc['lineups'].index(r['lineup']) + 1}"
            self.assertTrue(label.endswith("\u00b7  " + number), (label, r["lineup"]))
            self.assertLessEqual(len(label), 50, label)
        # Its legend names every line-up, and its lines have a colour per
        # line-up (and black for all of them together).
        legend = figure_texts(b, "fig-win-rates", "legend_")
        self.assertEqual(legend, ["line-up"] + [f"L{i}" for i in range(1, 11)] + ["all line-ups"])
        strokes = b.eval("""[...new Set([...document.querySelectorAll('#fig-win-rates path')]
            .map(p => getComputedStyle(p).stroke).filter(c => c.startsWith('rgb')
                 && !['rgb(0, 0, 0)', 'rgb(255, 255, 255)', 'rgb(226, 226, 226)'].includes(c)))]""")
        self.assertEqual(set(strokes), {k[1] for k in key} | {"rgb(34, 34, 34)"})
        # The other figures keep participants apart that differ only at the front.
        for figure, group in (("fig-ratings", "ytick_"), ("fig-pairwise", "ytick_"), ("fig-pairwise", "xtick_")):
            with self.subTest(figure=figure, group=group):
                names = figure_texts(b, figure, group)
                self.assertEqual(len(names), len(doc["ratings"]))
                self.assertEqual(len(set(names)), len(names), names)
        self.assertEqual(figure_texts(b, "fig-lengths", "legend_")[:2],
                         ["L1  nimbro,greedy,examples/python/starter_bot.py",
                          "L2  nimbro-tuned,greed\u2026xamples/python/starter_bot.py"])
        # Seeds are plain whole numbers, a 64-bit one exact.
        seeds = b.eval("[...document.querySelectorAll('#games tbody tr')].map(tr => tr.cells[0].textContent)")
        self.assertEqual(seeds[0], str(BIG_SEED))
        self.assertEqual(set(seeds[1:]), {"3001", "3002", "3003"})
        run = b.eval("document.getElementById('run').innerText")
        self.assertIn("3001..3003", run)
        self.assertNotRegex(b.eval("document.body.innerText"), r"\b3,00[123]\b")
        # A resumed run says so, and that its wall time covers the runs before.
        self.assertIn("resumed\nfrom /home/ann/runs/league.json", run)
        self.assertIn("wall time\n1 h 02 min 05 s, this run and the runs it resumed together", run)

    def test_each_participant_has_its_games_losses_and_replays(self):
        b = self.browser
        folder = os.path.join(self.tmp, "ladder")
        doc = ladder_doc(folder)
        self.open(doc, os.path.join("ladder", "ladder.html"))
        summaries = b.eval("[...document.querySelectorAll('#participants details summary')].map(s => s.textContent)")
        self.assertEqual(summaries, ["old: 4 games, 1 won, 2 lost, 1 failed; 2 replays kept",
                                     "nimbro: 4 games, 1 won, 2 lost, 1 failed; 2 replays kept"])
        b.eval("document.querySelectorAll('#participants details').forEach(d => d.open = true)")
        rows = b.eval("""[...document.querySelectorAll('#player-1 tbody tr')].map(tr => ({
            cells: [...tr.cells].map(c => c.innerText), loss: tr.classList.contains('loss'),
            background: getComputedStyle(tr.cells[0]).backgroundColor,
            link: tr.querySelector('a') ? decodeURIComponent(new URL(tr.querySelector('a').href).pathname) : null}))""")
        # seed, seat, place, outcome of old's games; a loss is marked.
        self.assertEqual([[r["cells"][i] for i in (0, 2, 3, 4)] for r in rows],
                         [["1", "0", "1 of 3", "won"], ["2", "1", "2 of 3", "lost"], ["3", "0", "2 of 3", "lost"],
                          ["4", "\u2013", "\u2013", "failed"]])
        self.assertEqual([r["loss"] for r in rows], [False, True, True, False])
        self.assertEqual({r["background"] for r in rows if r["loss"]}, {"rgb(253, 232, 228)"})
        self.assertNotIn("rgb(253, 232, 228)", {r["background"] for r in rows if not r["loss"]})
        self.assertEqual([r["link"] for r in rows],
                         [None] + [os.path.join(folder, g["replay"]) for g in doc["games"][1:3]] + [None])
        self.assertTrue(all(os.path.isfile(r["link"]) for r in rows if r["link"]))
        # The crowded game is marked with its load, and the run says it is left out.
        self.assertEqual([r["cells"][6] for r in rows[:3]],
                         ["6 clients, 3 games on 15 cores", "6 clients, 3 games on 15 cores",
                          "crowded 20 clients, 3 games on 15 cores"])
        warning = b.eval("document.getElementById('crowded').innerText")
        self.assertIn("1 of 3 games were crowded", warning)
        self.assertIn("left out of the win rates, the ratings and who finished ahead of whom", warning)
        # The names are the participants everywhere on the page; the line-up
        # reads by them in the tables, and by its text too in the run's facts.
        self.assertEqual({r["cells"][1] for r in rows}, {"L1 old,nimbro,greedy"})
        self.assertEqual(b.eval("[...document.querySelectorAll('#lineups td')].map(td => td.innerText)"),
                         ["L1", "old,nimbro,greedy", doc["lineups"][0]])
        self.assertEqual(b.eval("[...document.querySelectorAll('#win-rates tbody tr')].map(tr => tr.cells[1].innerText)")
                         [0], "L1 old,nimbro,greedy")
        self.assertEqual(b.eval("[...document.querySelectorAll('#ratings tbody tr')].map(tr => tr.cells[0].innerText)"
                                ".sort()"), ["greedy", "nimbro", "old"])

    def test_sparse_runs_render_notes_instead_of_empty_figures(self):
        b = self.browser
        for name, doc in sparse_docs().items():
            with self.subTest(run=name):
                self.open(doc, name + ".html")
                shown = b.eval("[...document.querySelectorAll('section')].filter(s => s.querySelector('.note'))"
                               ".map(s => s.id)")
                self.assertEqual(set(shown), NOTES[name])
                figures = b.eval("[...document.querySelectorAll('figure')].map(f => f.id)")
                self.assertEqual(set(figures), set(FIGURES) - {"fig-" + s for s in NOTES[name]})
                for fig in figures:
                    h = b.eval(f"document.getElementById('{fig}').querySelector('svg').getBoundingClientRect().height")
                    self.assertGreater(h, 100, fig)


if __name__ == "__main__":
    unittest.main()
