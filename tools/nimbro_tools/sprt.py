"""A sequential probability ratio test of two participants' strength.

Each observation is A's score against B: a game's, in {0, 1/2, 1}, or a
seed's, the mean of its games' scores, anywhere in [0, 1] (SeedTest; the
games of a seed share its start and are not independent, the seeds are).
The hypotheses are on the Elo scale the ratings use: A is ELO0 (H0) or
ELO1 (H1) points stronger than B, an expected score of
s = 1/(1 + 10^(-elo/400)).

The log-likelihood ratio is the generalised one on the observed score
distribution: for each hypothesis, the likelihood of the counts under the
most likely distribution over {0, 1/2, 1} whose mean is that hypothesis'
expected score, so the draw rate (and the spread of the scores) is taken
from the data instead of being assumed. That distribution is
p_i = q_i / (1 + lam (x_i - s)), q the observed shares, with lam the
minimiser of g(lam) = -sum q_i log(1 + lam (x_i - s)) over the lam that
keep every outcome's probability non-negative (an outcome not seen yet gets
the rest of the mass when the minimum lies on that edge; for a seed's
scores, the extreme score 0 or 1). Then
LLR = N (min g(s1) - min g(s0)). With win/loss only it is the binomial
likelihood ratio exactly.

Wald's bounds: accept H0 when LLR <= ln(beta / (1 - alpha)), H1 when
LLR >= ln((1 - beta) / alpha).
"""

import math
import random

# --sprt's hypotheses at most this far apart from even: an expected score
# of 1 - 1e-5, well inside (0, 1) where the likelihoods are finite.
MAX_ELO = 2000
OUTCOMES = (0.0, 0.5, 1.0)  # A's score: B ahead, neither, A ahead


def expected_score(elo):
    """A's expected score at a strength difference of elo points."""
    return 1.0 / (1.0 + 10.0 ** (-elo / 400.0))


def elo_of(score):
    """The strength difference whose expected score is score (0 < score < 1)."""
    return -400.0 * math.log10(1.0 / score - 1.0)


# The smallest error rate --alpha and --beta take: Wald's bounds are then
# within +-14 (log 10^6), finite and reachable by a run; far smaller rates
# round (1 - beta) / alpha to infinity, a test that can never decide.
MIN_ERROR_RATE = 1e-6


def error_rate_problem(value):
    """Why value cannot be --alpha or --beta, or None: at least
    MIN_ERROR_RATE and below 0.5."""
    if not (isinstance(value, (int, float)) and MIN_ERROR_RATE <= value < 0.5):
        return f"expected an error rate from {MIN_ERROR_RATE:g} to below 0.5 (e.g. 0.05)"
    return None


def bounds(alpha, beta):
    """Wald's bounds (lower, upper) on the LLR."""
    return math.log(beta / (1.0 - alpha)), math.log((1.0 - beta) / alpha)


def _min_g(counts, s):
    """min over the feasible lam of -sum n_i log(1 + lam (x_i - s)), the
    counts' log-likelihood under the most likely distribution of mean s,
    less that under their own shares."""
    return _min_over_lam([(n, x - s) for n, x in zip(counts, OUTCOMES) if n > 0], s, _root)


def _min_over_lam(seen, s, root):
    """-sum n_i log(1 + lam a_i) at the lam that minimises it, over the lam
    that keep every 1 + lam a_i >= 0 (seen: (n_i, a_i = x_i - s)); root
    finds the slope's root inside."""
    lo, hi = -1.0 / (1.0 - s), 1.0 / s  # every 1 + lam * a_i >= 0

    def slope(lam):  # -g'(lam) / N, decreasing in lam
        return sum(n * ai / (1.0 + lam * ai) for n, ai in seen)

    # The slope has no root inside when every score seen lies on one side
    # of s: the minimum is then on that edge.
    if slope(hi * (1 - 1e-15)) >= 0.0:
        lam = hi
    elif slope(lo * (1 - 1e-15)) <= 0.0:
        lam = lo
    else:
        lam = root(seen, lo, hi, slope)
    return -sum(n * math.log(1.0 + lam * ai) for n, ai in seen)


def _root(seen, lo, hi, slope):
    """The root in (lo, hi) of the slope sum n_i a_i / (1 + lam a_i): times
    the positive product of the denominators it is a polynomial of degree
    len(seen) - 1 <= 2, solved in closed form; bisection should rounding
    put the root outside."""
    if len(seen) == 2:
        (n0, a0), (n1, a1) = seen
        candidates = [-(n0 * a0 + n1 * a1) / (a0 * a1 * (n0 + n1))]
    else:
        (n0, a0), (n1, a1), (n2, a2) = seen
        c0 = n0 * a0 + n1 * a1 + n2 * a2
        c1 = n0 * a0 * (a1 + a2) + n1 * a1 * (a0 + a2) + n2 * a2 * (a0 + a1)
        c2 = a0 * a1 * a2 * (n0 + n1 + n2)
        disc = c1 * c1 - 4.0 * c2 * c0
        if c2 == 0.0:
            candidates = [-c0 / c1] if c1 else []
        elif disc >= 0.0:
            q = -0.5 * (c1 + math.copysign(math.sqrt(disc), c1))
            candidates = [q / c2] + ([c0 / q] if q else [])
        else:
            candidates = []
    inside = [r for r in candidates if lo < r < hi]
    return inside[0] if inside else _bisect(seen, lo, hi, slope)


def llr(counts, elo0, elo1):
    """The log-likelihood ratio of H1 (elo1) against H0 (elo0) for counts =
    (B ahead, neither, A ahead) observations."""
    if sum(counts) == 0:
        return 0.0
    return _min_g(counts, expected_score(elo1)) - _min_g(counts, expected_score(elo0))


def _min_g_any(counts, s):
    """_min_g for scores anywhere in [0, 1] (counts: score -> number): the
    most likely distribution of mean s over the scores seen, and the
    extremes 0 and 1 when the minimum lies on an edge of the lam that keep
    every score of [0, 1] at a non-negative probability."""
    return _min_over_lam([(n, x - s) for x, n in counts.items() if n > 0], s, _bisect)


def _bisect(seen, lo, hi, slope):
    """The slope's root in (lo, hi) by bisection, to the last bits."""
    left, right = lo, hi
    for _ in range(200):
        mid = 0.5 * (left + right)
        if slope(mid) > 0.0:
            left = mid
        else:
            right = mid
        if right - left <= 1e-15 * max(1.0, abs(mid)):
            break
    return 0.5 * (left + right)


def llr_of_scores(counts, elo0, elo1):
    """The generalised log-likelihood ratio of H1 against H0 for
    observations anywhere in [0, 1] (counts: score -> number), their
    distribution left free but for its mean: a seed's mean score over its
    games. On scores of 0, 1/2 and 1 it is llr()."""
    if sum(counts.values()) == 0:
        return 0.0
    return _min_g_any(counts, expected_score(elo1)) - _min_g_any(counts, expected_score(elo0))


class SeedTest:
    """The test over one observation per seed, each the mean of the seed's
    scores in [0, 1]: the games of a seed share its start and so are not
    independent, while seeds are."""

    def __init__(self, elo0, elo1, alpha, beta):
        self.elo0, self.elo1, self.alpha, self.beta = elo0, elo1, alpha, beta
        self.lower, self.upper = bounds(alpha, beta)
        self.counts = {}      # score: seeds
        self.llr = 0.0
        self.history = []     # the LLR after each observation
        self.decision = None

    def add(self, score):
        """Counts one seed (ignored once decided); the decision or None."""
        if self.decision is None:
            key = round(score, 12)  # means of the same games agree despite the order of the sum
            self.counts[key] = self.counts.get(key, 0) + 1
            self.llr = llr_of_scores(self.counts, self.elo0, self.elo1)
            self.history.append(self.llr)
            self.decision = decision(self.llr, self.lower, self.upper)
        return self.decision

    def mean(self):
        n = sum(self.counts.values())
        return sum(x * k for x, k in self.counts.items()) / n if n else None


def decision(value, lower, upper):
    """'H0', 'H1' or None (go on) for an LLR value and its bounds."""
    if value >= upper:
        return "H1"
    if value <= lower:
        return "H0"
    return None


def count_of(score):
    """The index in the counts of a score of 0, 1/2 or 1."""
    return OUTCOMES.index(score)


class Test:
    """The test taken one observation at a time, in a fixed order: it ends
    at the first observation whose LLR crosses a bound."""

    def __init__(self, elo0, elo1, alpha, beta):
        self.elo0, self.elo1, self.alpha, self.beta = elo0, elo1, alpha, beta
        self.lower, self.upper = bounds(alpha, beta)
        self.counts = [0, 0, 0]
        self.llr = 0.0
        self.decision = None

    def add(self, score):
        """Counts one observation (ignored once decided); the decision or None."""
        if self.decision is None:
            self.counts[count_of(score)] += 1
            self.llr = llr(self.counts, self.elo0, self.elo1)
            self.decision = decision(self.llr, self.lower, self.upper)
        return self.decision


# -------------------------------------------------------------- simulation

def outcome_probabilities(elo, draws):
    """(B ahead, neither, A ahead) probabilities of A's outcomes at a
    strength difference of elo with a share `draws` of draws."""
    s = expected_score(elo)
    win, loss = s - draws / 2.0, 1.0 - s - draws / 2.0
    if win < 0.0 or loss < 0.0:
        raise ValueError(f"a draw share of {draws} cannot have an expected score of {s:.3f}")
    return loss, draws, win


def simulated_run(elo, draws, elo0, elo1, alpha, beta, limit, rng):
    """One run of the test on outcomes of a known strength: (decision or
    None at the limit, observations used)."""
    p_loss, p_draw, _ = outcome_probabilities(elo, draws)
    test = Test(elo0, elo1, alpha, beta)
    for n in range(1, limit + 1):
        u = rng.random()
        score = 0.0 if u < p_loss else 0.5 if u < p_loss + p_draw else 1.0
        if test.add(score):
            return test.decision, n
    return None, limit


def simulate(elo, draws, elo0, elo1, alpha=0.05, beta=0.05, runs=1000, limit=100_000, seed=1):
    """Many simulated runs: the shares of runs that accepted H0, H1 and
    ended undecided, and the mean observations a run used."""
    rng = random.Random(seed)
    got = {"H0": 0, "H1": 0, None: 0}
    used = 0
    for _ in range(runs):
        d, n = simulated_run(elo, draws, elo0, elo1, alpha, beta, limit, rng)
        got[d] += 1
        used += n
    return {"H0": got["H0"] / runs, "H1": got["H1"] / runs, "undecided": got[None] / runs,
            "mean_observations": used / runs, "runs": runs}


# ------------------------------------------------------------ observations

def head_to_head_score(game, a, b):
    """A's score in one game of a line-up seating A and B: 1 when A
    finished ahead of B, 0 when behind, 1/2 on a tied place; None for a
    failed game."""
    if game["outcome"] == "failed":
        return None
    place = {}
    for rank, group in enumerate(game["order"]):
        for seat in group:
            place.setdefault(game["seats"][seat]["participant"], rank)
    pa, pb = place[a], place[b]
    return 1.0 if pa < pb else 0.0 if pa > pb else 0.5


def paired_score(game_a, game_b):
    """A's score from A's and B's games of one seed and line-up: 1 when A
    won and B did not, 0 the other way round, 1/2 otherwise; None when
    either failed."""
    if game_a["outcome"] == "failed" or game_b["outcome"] == "failed":
        return None
    won_a, won_b = game_a["outcome"] == "win", game_b["outcome"] == "win"
    return 1.0 if won_a and not won_b else 0.0 if won_b and not won_a else 0.5


def place_of(game, participant):
    """The participant's finishing place in the game (0 first, a shared
    place counted once), or None for a failed game."""
    if game["outcome"] == "failed":
        return None
    for rank, group in enumerate(game["order"]):
        if any(game["seats"][seat]["participant"] == participant for seat in group):
            return rank
    return None


def paired_place_score(game_a, game_b, a, b):
    """A's score from A's and B's games of one seed, line-up and seat: 1
    when A finished in a better place in its game than B in its own, 0 the
    other way round, 1/2 at the same place; None when either failed."""
    pa, pb = place_of(game_a, a), place_of(game_b, b)
    if pa is None or pb is None:
        return None
    return 1.0 if pa < pb else 0.0 if pa > pb else 0.5


def seed_score(scores):
    """A seed's observation: the mean of its games' scores, None when one
    of them could not be scored (a failed game)."""
    if not scores or any(x is None for x in scores):
        return None
    return sum(scores) / len(scores)


class Tracker:
    """The test over a run's observations: `groups` lists each
    observation's job ids in job order. Only the longest prefix of
    observations whose games have all ended is taken, so the order in which
    games happen to end cannot bias the test; an observation with a failed
    game is skipped."""

    def __init__(self, settings, groups, score, names, per_seed=False, unit="Elo"):
        self.settings = settings
        self.unit = unit
        self.per_seed = per_seed
        make = SeedTest if per_seed else Test
        self.test = make(settings["elo0"], settings["elo1"], settings["alpha"], settings["beta"])
        self.groups, self.score, self.names = groups, score, names
        self.next = 0          # the first observation not yet taken
        self.counted_games = 0
        self.skipped = 0       # observations left out for a failed game

    def advance(self, games):
        """Takes the observations that have ended (games: records by job id);
        the decision or None."""
        while self.test.decision is None and self.next < len(self.groups):
            ids = self.groups[self.next]
            if not all(i in games for i in ids):
                break
            self.next += 1
            score = self.score([games[i] for i in ids])
            if score is None:
                self.skipped += 1
                continue
            self.counted_games += len(ids)
            self.test.add(score)
        return self.test.decision

    def observations_left(self):
        """The observations the test is expected to take still, were the
        shares of outcomes seen so far the truth: at fixed shares the LLR is
        the number of observations times that of the shares, so it heads for
        the bound on its side by its mean step so far. At most those left to
        play; 0 once decided; None while it has no direction yet."""
        t = self.test
        if t.decision is not None:
            return 0
        n = sum(t.counts)
        if n == 0 or t.llr == 0.0:
            return None
        step = t.llr / n
        distance = t.upper - t.llr if step > 0 else t.llr - t.lower
        return min(math.ceil(distance / abs(step)), len(self.groups) - self.next)

    def games_left(self):
        """The games of the observations_left next observations, or None."""
        left = self.observations_left()
        if left is None:
            return None
        return sum(len(ids) for ids in self.groups[self.next:self.next + left])

    def progress(self):
        t = self.test
        return f"LLR {t.llr:+.2f} [{t.lower:+.2f}, {t.upper:+.2f}]"

    def verdict(self):
        """The result in words."""
        t = self.test
        a, b = self.names
        if t.decision == "H1":
            return f"accepted H1 ({a} is {t.elo1:+g} {self.unit} against {b} rather than {t.elo0:+g})"
        if t.decision == "H0":
            return f"accepted H0 ({a} is {t.elo0:+g} {self.unit} against {b} rather than {t.elo1:+g})"
        if self.next < len(self.groups):
            return (f"undecided after {self.next} of {len(self.groups)} {'seeds' if self.per_seed else 'observations'} "
                    f"(the rest not played)")
        return "undecided at the limit"

    def summary(self, cancelled=(), games=()):
        """The test for the run's JSON: `beyond` counts the games (of
        `games`, the run's records) ended after the observations taken,
        kept but not counted."""
        t = self.test
        if self.per_seed:
            win = sum(n for x, n in t.counts.items() if x > 0.5)
            draw = t.counts.get(0.5, 0)
            loss = sum(n for x, n in t.counts.items() if x < 0.5)
        else:
            loss, draw, win = t.counts
        taken = {i for ids in self.groups[:self.next] for i in ids}
        return {"settings": dict(self.settings), "a": self.names[0], "b": self.names[1],
                "llr": round(t.llr, 6), "bounds": [round(t.lower, 6), round(t.upper, 6)],
                "decision": t.decision, "verdict": self.verdict(),
                "observations": win + draw + loss, "games": self.counted_games,
                "last_job": max((int(i) for i in taken), default=0),
                "counting": "per seed" if self.per_seed else "per game",
                **({"mean_score": round(t.mean(), 6) if t.mean() is not None else None,
                    "llr_history": [round(x, 4) for x in t.history]} if self.per_seed else {}),
                "counts": {"a_ahead": win, "neither": draw, "b_ahead": loss},
                "skipped_failed": self.skipped, "of_observations": len(self.groups),
                "beyond": sum(1 for g in games if g["job"] not in taken),
                "cancelled": list(cancelled)}


def beyond_words(result):
    """What the games of a summary's `beyond` are, after their number: past
    the decision, or, in a run that did not decide, past the observations
    taken so far (an earlier observation's games had not all ended)."""
    if result.get("decision"):
        return "game(s) ended beyond the decision, kept but not counted"
    return ("game(s) ended beyond the observations counted so far (the games of an earlier observation "
            "had not all ended), kept but not counted")


# --------------------------------------------------------------------- main

def main(argv):
    """Simulates the test at a few true differences: what a choice of ELO0,
    ELO1 costs and how often it decides each way."""
    import argparse
    import sys

    def pair(text):
        try:
            elo0, elo1 = (float(x) for x in text.split(","))
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}': expected ELO0,ELO1 (e.g. 0,20)")
        if not (math.isfinite(elo0) and math.isfinite(elo1) and elo0 < elo1):
            raise argparse.ArgumentTypeError(f"'{text}': ELO0 must be a number below ELO1")
        return elo0, elo1

    p = argparse.ArgumentParser(prog="sprt.py", description="Simulate tools/match --sprt on outcomes of known "
                                "strength: per true difference, how often it accepts H0 and H1, and the "
                                "observations it takes.")
    p.add_argument("hypotheses", type=pair, metavar="ELO0,ELO1")
    p.add_argument("--elo", type=float, action="append", metavar="ELO",
                   help="a true difference to simulate (repeatable; default ELO0, the middle and ELO1)")
    p.add_argument("--draws", type=float, default=0.0, metavar="SHARE",
                   help="the share of observations that are draws (default 0)")
    p.add_argument("--alpha", type=float, default=0.05)
    p.add_argument("--beta", type=float, default=0.05)
    p.add_argument("--runs", type=int, default=1000, help="simulated runs per difference (default 1000)")
    p.add_argument("--limit", type=int, default=100_000, help="most observations of a run (default 100000)")
    args = p.parse_args(argv)
    for option, value in (("--alpha", args.alpha), ("--beta", args.beta)):
        if error_rate_problem(value):
            p.error(f"{option} {value:g}: {error_rate_problem(value)}")
    if args.runs < 1 or args.limit < 1:
        p.error("--runs and --limit: at least 1")
    elo0, elo1 = args.hypotheses
    print("| true Elo | accepts H0 | accepts H1 | undecided | mean observations |")
    print("|---|---|---|---|---|")
    for elo in args.elo or [elo0, (elo0 + elo1) / 2, elo1]:
        try:
            got = simulate(elo, args.draws, elo0, elo1, args.alpha, args.beta, args.runs, args.limit)
        except ValueError as e:
            p.error(str(e))
        print(f"| {elo:+g} | {got['H0']:.3f} | {got['H1']:.3f} | {got['undecided']:.3f} | "
              f"{got['mean_observations']:.0f} |")
        sys.stdout.flush()
    return 0
