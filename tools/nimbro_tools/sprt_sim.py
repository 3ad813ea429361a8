"""The sequential test simulated on games that share their seed.

A seed's games (one per seating) are not independent: the start favours
one bot a little, and seats may favour one. The model, per seed: A wins a
game that is not drawn with a chance q_seed drawn from a beta distribution
of mean q and concentration (1 - rho) / rho, so that two undrawn games of
one seed have a correlation of rho (0: every game independent); the
seatings alternate between A's better and worse seats, shifting q_seed by
+seat and -seat (a mirror plays as many of each); a game is drawn with the
chance `draws`. q is set so that A's expected score is that of the true
strength difference on the ratings' scale.

The test counts either every game as an observation (in job order, seed
by seed) or one per seed, the mean of its games; the log-likelihood ratio
is sprt.llr_of_scores', vectorised over many runs and a stretch of
observations at a time with numpy (the runs that decided drop out).
"""

import math

import numpy as np

from nimbro_tools import sprt

CHUNK = 256  # observations taken at once per run, at most (the first stretches are shorter,
             # so that a short run does not draw a long stretch it will not use)


def _min_g(counts, a, lo, hi):
    """sprt._min_g_any over the last axis: counts (..., m) of the scores
    whose differences from the hypothesis' mean are a (m,)."""
    seen = counts > 0

    def slope(lam):
        return np.sum(np.where(seen, counts * a / (1.0 + lam[..., None] * a), 0.0), axis=-1)

    shape = counts.shape[:-1]
    edge_hi, edge_lo = hi * (1 - 1e-12), lo * (1 - 1e-12)
    at_hi = slope(np.full(shape, edge_hi)) >= 0.0
    at_lo = slope(np.full(shape, edge_lo)) <= 0.0
    left, right = np.full(shape, edge_lo), np.full(shape, edge_hi)
    lam = np.zeros(shape)
    # Newton's steps on the decreasing slope, kept inside the bracket that
    # every evaluation narrows (a bisection step where Newton's leaves it).
    for _ in range(40):
        d = 1.0 + lam[..., None] * a
        f = np.sum(np.where(seen, counts * a / d, 0.0), axis=-1)
        fp = -np.sum(np.where(seen, counts * a * a / (d * d), 0.0), axis=-1)
        left = np.where(f > 0.0, lam, left)
        right = np.where(f <= 0.0, lam, right)
        with np.errstate(divide="ignore", invalid="ignore"):
            step = lam - f / fp
        inside = (step > left) & (step < right) & np.isfinite(step)
        new = np.where(inside, step, 0.5 * (left + right))
        if np.all(np.abs(new - lam) <= 1e-13 * np.maximum(1.0, np.abs(lam))):
            lam = new
            break
        lam = new
    lam = np.where(at_hi, hi, np.where(at_lo, lo, lam))
    terms = np.where(seen, counts * np.log(np.maximum(1.0 + lam[..., None] * a, 1e-300)), 0.0)
    return -np.sum(terms, axis=-1)


def llr_grid(counts, values, elo0, elo1):
    """The LLR of counts (..., m) of the scores `values` (m,)."""
    out = []
    for elo in (elo1, elo0):
        s = sprt.expected_score(elo)
        out.append(_min_g(counts, values - s, -1.0 / (1.0 - s), 1.0 / s))
    return out[0] - out[1]


def seed_games(rng, runs, seeds, elo, draws, rho, seat, seatings):
    """A's scores (runs, seeds, seatings) in {0, 1/2, 1}."""
    s = sprt.expected_score(elo)
    if not 0.0 <= draws < 1.0 or s - draws / 2 < 0 or 1 - s - draws / 2 < 0:
        raise ValueError(f"a draw share of {draws} cannot have an expected score of {s:.3f}")
    q = (s - draws / 2) / (1 - draws)
    if rho > 0:
        c = (1.0 - rho) / rho
        q_seed = rng.beta(q * c, (1 - q) * c, size=(runs, seeds, 1))
    else:
        q_seed = np.full((runs, seeds, 1), q)
    shift = seat * np.where(np.arange(seatings) % 2 == 0, 1.0, -1.0)
    q_game = np.clip(q_seed + shift, 0.0, 1.0)
    u = rng.random((runs, seeds, seatings))
    drawn = rng.random((runs, seeds, seatings)) < draws
    return np.where(drawn, 0.5, np.where(u < q_game, 1.0, 0.0))


def simulate(elo, draws, rho, seat, seatings, per_seed, elo0, elo1, alpha=0.05, beta=0.05, runs=1000,
             limit_seeds=20_000, seed=1):
    """Many runs of the test: the shares that accepted H0 and H1 and ended
    undecided (at limit_seeds seeds), and the mean observations and games a
    run took."""
    if seatings < 1 or (seat and seatings % 2):
        raise ValueError("a seat effect needs an even number of seatings (each good seat mirrored)")
    if not (0.0 <= rho < 1.0 and 0.0 <= seat < 0.5 and math.isfinite(elo)):
        raise ValueError("the within-seed correlation is from 0 to below 1, the seat effect from 0 to below 0.5")
    rng = np.random.default_rng(seed)
    lower, upper = sprt.bounds(alpha, beta)
    # The scores an observation can take: a game's, or a seed's mean in
    # steps of 1/(2 seatings).
    steps = 2 * seatings if per_seed else 2
    values = np.arange(steps + 1) / steps
    counts = np.zeros((runs, steps + 1))
    decided = np.zeros(runs, dtype=int)  # 0 going on, -1 H0, +1 H1
    used = np.zeros(runs, dtype=int)      # observations taken
    active = np.arange(runs)
    most_seeds = max(1, CHUNK // (1 if per_seed else seatings))
    chunk_seeds = max(1, most_seeds // 8)
    taken_seeds = 0
    while active.size and taken_seeds < limit_seeds:
        n = min(chunk_seeds, limit_seeds - taken_seeds)
        chunk_seeds = min(2 * chunk_seeds, most_seeds)
        games = seed_games(rng, active.size, n, elo, draws, rho, seat, seatings)
        obs = games.mean(axis=2) if per_seed else games.reshape(active.size, -1)
        index = np.rint(obs * steps).astype(int)
        one_hot = np.zeros(index.shape + (steps + 1,))
        np.put_along_axis(one_hot, index[..., None], 1.0, axis=-1)
        running = counts[active][:, None, :] + np.cumsum(one_hot, axis=1)
        llr = llr_grid(running, values, elo0, elo1)
        crossed = (llr >= upper) | (llr <= lower)
        first = np.where(crossed.any(axis=1), crossed.argmax(axis=1), -1)
        stop = first >= 0
        at = np.where(stop, first, index.shape[1] - 1)
        rows = np.arange(active.size)
        counts[active] = running[rows, at]
        used[active] += at + 1
        decided[active[stop]] = np.where(llr[rows[stop], at[stop]] >= upper, 1, -1)
        active = active[~stop]
        taken_seeds += n
    per_obs = 1 if per_seed else 1.0 / seatings
    return {"H0": float(np.mean(decided == -1)), "H1": float(np.mean(decided == 1)),
            "undecided": float(np.mean(decided == 0)), "mean_observations": float(used.mean()),
            "mean_games": float(used.mean() * (seatings if per_seed else 1)),
            "mean_seeds": float(used.mean() * (1 if per_seed else per_obs)), "runs": runs}


def within_seed_correlation(by_seed):
    """The intra-class correlation of scores grouped by seed (lists of
    equal length k >= 2, at least two seeds), from the one-way analysis of
    variance: (MSB - MSW) / (MSB + (k - 1) MSW); 0 when the scores do not
    vary at all."""
    x = np.asarray(by_seed, dtype=float)
    n, k = x.shape
    if n < 2 or k < 2:
        raise ValueError("the correlation needs two seeds of two games at least")
    means = x.mean(axis=1)
    msb = k * np.sum((means - x.mean()) ** 2) / (n - 1)
    msw = np.sum((x - means[:, None]) ** 2) / (n * (k - 1))
    return float((msb - msw) / (msb + (k - 1) * msw)) if msb + (k - 1) * msw > 0 else 0.0


def run_scores(doc, a, b):
    """A's head-to-head scores against B in a run's JSON, by seed: the
    seeds whose every seating was played, each seating's score in the
    order of the seatings; and the mean score of each seating."""
    by_seed = {}
    for g in doc["games"]:
        score = sprt.head_to_head_score(g, a, b) if g.get("order") is not None else None
        by_seed.setdefault(g["seed"], {})[g.get("seating", 0)] = score
    k = max(len(v) for v in by_seed.values())
    whole = [[v[j] for j in range(k)] for _, v in sorted(by_seed.items())
             if len(v) == k and all(v.get(j) is not None for j in range(k))]
    seat_means = [float(np.mean([row[j] for row in whole])) for j in range(k)] if whole else []
    return whole, seat_means


def correlation_main(path, a, b):
    from nimbro_tools import record
    doc = record.read_run_json(path)
    whole, seat_means = run_scores(doc, a, b)
    print(f"{len(whole)} seeds with every seating played ({len(seat_means)} games each)")
    if len(whole) >= 2:
        print(f"within-seed correlation of {a}'s score against {b}: {within_seed_correlation(whole):.3f}")
        # The seats' own effect, which the mirror plays in every seed,
        # counts as spread within the seeds above; taken out, what is left
        # is the seeds' own.
        seatless = np.asarray(whole, dtype=float) - np.asarray(seat_means)
        print(f"  with the seatings' means taken out: {within_seed_correlation(seatless):.3f}")
        print("mean score by seating: " + ", ".join(f"{m:.3f}" for m in seat_means))
        print(f"mean score {np.mean(whole):.4f} over {len(whole) * len(seat_means)} games")
    return 0


def main(argv):
    """The table of error rates and costs for both countings."""
    import argparse
    import sys

    p = argparse.ArgumentParser(prog="sprt-sim", description="Simulate tools/match --sprt on games that share "
                                "their seed: the error rates and the games it takes when it counts every "
                                "game, and when it counts one observation per seed.")
    p.add_argument("--sprt", action="append", metavar="ELO0,ELO1",
                   help="the hypotheses (repeatable; default 0,20 and 0,10)")
    p.add_argument("--draws", type=float, action="append", metavar="SHARE", help="draw shares (default 0, 0.3)")
    p.add_argument("--rho", type=float, action="append", metavar="R",
                   help="within-seed correlations (default 0, 0.13, 0.33)")
    p.add_argument("--seat", type=float, default=0.0, help="the seat effect on A's chance (default 0)")
    p.add_argument("--seatings", type=int, default=6, help="games per seed (default 6: a mirror of three seats)")
    p.add_argument("--runs", type=int, default=1000, help="simulated runs per cell (default 1000)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--correlation", nargs=3, metavar=("RUN.json", "A", "B"),
                   help="instead: the within-seed correlation of A's score against B in a run's games "
                        "(tools/match --mirror --json), and its mean score by seating")
    args = p.parse_args(argv)
    if args.correlation:
        try:
            return correlation_main(*args.correlation)
        except (OSError, ValueError, KeyError, TypeError, RecursionError) as e:
            p.error(f"--correlation {args.correlation[0]}: {e}")
    pairs = []
    for text in args.sprt or ["0,20", "0,10"]:
        try:
            elo0, elo1 = (float(x) for x in text.split(","))
        except ValueError:
            p.error(f"--sprt '{text}': expected ELO0,ELO1")
        if not (math.isfinite(elo0) and math.isfinite(elo1) and elo0 < elo1):
            p.error(f"--sprt '{text}': ELO0 must be a number below ELO1")
        pairs.append((elo0, elo1))
    if args.runs < 1 or args.seatings < 1:
        p.error("--runs and --seatings: at least 1")
    print("| --sprt | draws | rho | counting | alpha (at ELO0) | beta (at ELO1) | mean games at ELO0 | "
          "at ELO1 |")
    print("|---|---|---|---|---|---|---|---|")
    for elo0, elo1 in pairs:
        for draws in args.draws or [0.0, 0.3]:
            for rho in args.rho or [0.0, 0.13, 0.33]:
                for per_seed in (False, True):
                    try:
                        h0 = simulate(elo0, draws, rho, args.seat, args.seatings, per_seed, elo0, elo1,
                                      runs=args.runs, seed=args.seed)
                        h1 = simulate(elo1, draws, rho, args.seat, args.seatings, per_seed, elo0, elo1,
                                      runs=args.runs, seed=args.seed + 1)
                    except ValueError as e:
                        p.error(str(e))
                    print(f"| {elo0:g},{elo1:g} | {draws:.0%} | {rho:g} | {'per seed' if per_seed else 'per game'} | "
                          f"{h0['H1']:.1%} | {h1['H0']:.1%} | {h0['mean_games']:.0f} | {h1['mean_games']:.0f} |")
                    sys.stdout.flush()
    return 0
