"""The statistics of the match runner and the league: win rates with their
intervals, the rows of the win-rate tables, finishing orders, ratings of
every participant (a Plackett-Luce model of the finishing orders) and who
finished ahead of whom.

numpy and scipy are loaded by the functions that fit ratings, so that the
tools that only count wins (tools/tune, tools/wind-repeats) start without
them; tools/match checks that they are there before a run.
"""

import math
import statistics
from collections import Counter, defaultdict

from nimbro_tools import common


Z95 = 1.959963984540054


# ------------------------------------------------------------- proportions


def wilson(successes, n, z=Z95):
    """The Wilson score interval of a proportion; None for no trials."""
    if n <= 0:
        return None
    p = successes / n
    denom = 1.0 + z * z / n
    centre = (p + z * z / (2 * n)) / denom
    half = z / denom * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return (max(0.0, centre - half), min(1.0, centre + half))


def difference_interval(w1, n1, w2, n2, z=Z95):
    """Difference p1 - p2 of two independent proportions with its interval
    (Newcombe's hybrid score method, built on the two Wilson intervals)."""
    if n1 <= 0 or n2 <= 0:
        return None
    p1, p2 = w1 / n1, w2 / n2
    l1, u1 = wilson(w1, n1, z)
    l2, u2 = wilson(w2, n2, z)
    d = p1 - p2
    lower = d - math.sqrt((p1 - l1) ** 2 + (u2 - p2) ** 2)
    upper = d + math.sqrt((u1 - p1) ** 2 + (p2 - l2) ** 2)
    return d, max(-1.0, lower), min(1.0, upper)


def verdict(interval, a="A", b="B"):
    if interval is None:
        return "no games to compare"
    _, lower, upper = interval
    if lower > 0:
        return f"{a} better"
    if upper < 0:
        return f"{b} better"
    return "no difference shown"


# ------------------------------------------------------------- win rates


def participants_of(jobs):
    """Every participant, client bots first, in the order they appear."""
    seen = {}
    for j in jobs:
        mine = common.client_seats(j)
        for i, p in enumerate(j["seats"]):
            seen.setdefault(p, i in mine)
    return [p for p, c in seen.items() if c] + [p for p, c in seen.items() if not c]


def summarise(games, jobs, lineups):
    """Rows per participant and line-up (and "all" with several line-ups):
    every seat a participant held is one game of it. Comparisons of A and B
    with two --bot."""
    names = participants_of(jobs)
    by_id = {j["id"]: j for j in jobs}
    labels = {j["seats"][common.client_seats(j)[0]]: j["label"] for j in jobs if j["label"]}
    lineups_of = {}
    for j in jobs:
        for p in j["seats"]:
            lineups_of.setdefault(p, set()).add(j["lineup"])
    rows = []
    for name in names:
        for lu in lineups + ["all"]:
            if lu == "all" and len(lineups) == 1:
                continue
            scheduled = sum(j["seats"].count(name) for j in jobs if lu in ("all", j["lineup"]))
            if scheduled == 0 or (lu == "all" and len(lineups_of.get(name, ())) < 2):
                continue
            seats = [(g, s) for g in games if g["outcome"] != "failed" and lu in ("all", g["lineup"])
                     for s in g["seats"] if s["participant"] == name]
            n = len(seats)
            wins = sum(g["winner_index"] == s["seat"] for g, s in seats)
            draws = sum(g["winner_index"] < 0 for g, s in seats)
            failed_games = [g for g in games if g["outcome"] == "failed" and lu in ("all", g["lineup"])]
            failed = sum(by_id[g["job"]]["seats"].count(name) for g in failed_games)
            commands = sum(s.get("commands") or 0 for _, s in seats)
            refused = sum(s.get("refused") or 0 for _, s in seats)
            errors = sum(s.get("errors") or 0 for _, s in seats)
            row = {"participant": name, "lineup": lu, "games": n, "wins": wins, "losses": n - wins - draws,
                   "draws": draws, "failed": failed,
                   "reasons": dict(sorted(Counter(g["reason"] for g, _ in seats).items())),
                   "win_rate": wins / n if n else None, "win_rate_interval": wilson(wins, n),
                   "median_ticks": statistics.median(g["ticks"] for g, _ in seats) if n else None,
                   "mean_vapor_share": statistics.fmean(
                       (s.get("vapor") or 0.0) / g["total_vapor"] if g["total_vapor"] else 0.0
                       for g, s in seats) if n else None,
                   "refused_share": refused / commands if commands else None,
                   "errors": errors, "abnormal": sum(bool(g.get("abnormal")) for g, _ in seats),
                   "crowded": sum(common.crowded(g) for g, _ in seats)}
            if name in labels:
                row["bot_label"] = labels[name]
            rows.append(row)
    comparisons = []
    if len(set(labels.values())) == 2:
        # Two bots of --bot play every line-up (and only they are labelled).
        for lu in lineups + (["all"] if len(lineups) > 1 else []):
            by = {r["bot_label"]: r for r in rows if r.get("bot_label") and r["lineup"] == lu}
            a, b = by.get("A"), by.get("B")
            iv = difference_interval(a["wins"], a["games"], b["wins"], b["games"]) if a and b else None
            comparisons.append({"lineup": lu, "difference": iv[0] if iv else None,
                                "interval": [iv[1], iv[2]] if iv else None, "verdict": verdict(iv)})
    return rows, comparisons


def won(g, seat):
    """Whether the seat won its game: the game has a winner (none when it
    ended without one), who finished first."""
    return g["winner"] is not None and seat["place"] == 1


def league_rows(games):
    """Rows per participant and line-up, and over all line-ups, of the
    league store's games (league_store.Store.games: places instead of a
    winner's seat), for the league page's win-rate table and figure."""
    seats = defaultdict(list)
    failed = Counter()
    lineups = defaultdict(set)
    for g in games:
        for s in g["seats"]:
            lineups[s["participant"]].add(g["lineup"])
        if g["outcome"] == "failed":
            for s in g["seats"]:
                failed[(s["participant"], g["lineup"])] += 1
            continue
        for s in g["seats"]:
            seats[(s["participant"], g["lineup"])].append((g, s))
            seats[(s["participant"], "all")].append((g, s))
    rows = []
    for (name, lu), held in seats.items():
        if lu == "all" and len(lineups[name]) < 2:
            continue
        n = len(held)
        wins = sum(1 for g, s in held if won(g, s))
        draws = sum(1 for g, _ in held if g["winner"] is None)
        iv = wilson(wins, n)
        ticks = [g["ticks"] for g, _ in held if g["ticks"] is not None]
        shares = []
        for g, s in held:
            total = sum(x["vapor"] or 0.0 for x in g["seats"])
            if total > 0:
                shares.append((s["vapor"] or 0.0) / total)
        rows.append({"participant": name, "lineup": lu, "games": n, "wins": wins, "losses": n - wins - draws,
                     "draws": draws, "failed": failed[(name, lu)] if lu != "all" else
                     sum(v for (p, _), v in failed.items() if p == name),
                     "win_rate": wins / n if n else None, "win_rate_interval": list(iv) if iv else None,
                     "median_ticks": statistics.median(ticks) if ticks else None,
                     "mean_vapor_share": statistics.fmean(shares) if shares else None,
                     "refused_share": None, "reasons": dict(Counter(g["reason"] for g, _ in held if g["reason"]))})
    rows.sort(key=lambda r: (r["participant"], r["lineup"] == "all", r["lineup"]))
    return rows


# ------------------------------------------------------------ finishing order


def _number(value, what):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{what} is {value!r}, not a finite number")
    return value


def finishing_order(seats):
    """Groups of seat indices (positions in seats), best first: the winner;
    then the storms still in the game by final vapor, larger first; then the
    storms that went out, the later out_tick first (a storm out at an
    unknown tick last). Seats of equal standing (same vapor, or same
    out_tick) share a group: a tie. A seat without in_game is taken as in
    the game when it has no out_tick; a missing vapor counts as 0."""
    if not isinstance(seats, (list, tuple)):
        raise ValueError(f"seats must be a list of seats, got {type(seats).__name__}")
    winners, staying, out = [], defaultdict(list), defaultdict(list)
    for i, s in enumerate(seats):
        if not isinstance(s, dict):
            raise ValueError(f"seat {i} is {type(s).__name__}, not an object")
        vapor = _number(s.get("vapor"), f"seat {i}: vapor") or 0.0
        out_tick = _number(s.get("out_tick"), f"seat {i}: out_tick")
        in_game = s.get("in_game")
        if in_game is None:
            in_game = out_tick is None
        if s.get("winner"):
            winners.append(i)
        elif in_game:
            staying[vapor].append(i)
        else:
            out[out_tick].append(i)
    groups = [winners] if winners else []
    groups += [staying[v] for v in sorted(staying, reverse=True)]
    groups += [out[t] for t in sorted(out, key=lambda t: (t is None, -(t or 0)))]
    return groups


def rankings(games):
    """Every played game's finishing order as groups of participant names."""
    out = []
    for g in games:
        if g["outcome"] != "failed":
            out.append([[g["seats"][i]["participant"] for i in group] for group in g["order"]])
    return out


# -------------------------------------------------------------------- ratings


# Rating points per unit of log-strength: 400 points are a factor of 10.
POINTS = 400.0 / math.log(10.0)

# Standard deviation of the prior on every rating, in rating points: a
# factor of 10 in strength. Weak next to what a few dozen games say, but it
# keeps a participant that wins every game at a finite rating.
PRIOR_SD = 400.0


def _check_rankings(rankings):
    if not isinstance(rankings, (list, tuple)):
        raise ValueError(f"rankings must be a list of games, got {type(rankings).__name__}")
    for g, ranking in enumerate(rankings):
        if not isinstance(ranking, (list, tuple)):
            raise ValueError(f"ranking {g} is {type(ranking).__name__}, not a list of groups")
        for k, group in enumerate(ranking):
            if not isinstance(group, (list, tuple)) or not group:
                raise ValueError(f"ranking {g}, group {k}: expected a non-empty list of names, got {group!r}")
            for name in group:
                if not isinstance(name, str):
                    raise ValueError(f"ranking {g}, group {k}: participant {name!r} is not a name")


def _names_in_order(rankings):
    seen = {}
    for ranking in rankings:
        for group in ranking:
            for name in group:
                seen.setdefault(name, None)
    return list(seen)


def _stages(rankings, index):
    """The choice stages of every game as matrices over the participants:
    for each stage, how many seats of each participant are still to be
    placed (R) and how many of them take this place (G). A game's last
    group, when it is one seat, is a certain choice and left out."""
    import numpy as np
    remaining, chosen = [], []
    p = len(index)
    for ranking in rankings:
        left = np.zeros(p)
        for group in ranking:
            for name in group:
                left[index[name]] += 1
        for k, group in enumerate(ranking):
            if k == len(ranking) - 1 and len(group) == 1:
                break
            taken = np.zeros(p)
            for name in group:
                taken[index[name]] += 1
            remaining.append(left.copy())
            chosen.append(taken)
            left -= taken
    return np.array(remaining).reshape(-1, p), np.array(chosen).reshape(-1, p)


def _objective(remaining, chosen, prior_var):
    """The negative log posterior of the log-strengths, its gradient and its
    Hessian. A stage with tied group G out of the remaining seats R adds
    sum_G theta - |G| log sum_R exp(theta) to the log-likelihood (Breslow's
    treatment of ties)."""
    import numpy as np
    size = chosen.sum(axis=1)
    taken = chosen.sum(axis=0)

    def parts(theta):
        top = theta.max() if theta.size else 0.0
        weights = remaining * np.exp(theta - top)          # stages x participants
        total = weights.sum(axis=1)
        share = weights / total[:, None]                   # each one's chance at the stage
        loglik = taken @ theta - size @ (np.log(total) + top)
        value = -loglik + theta @ theta / (2 * prior_var)
        grad = -(taken - size @ share) + theta / prior_var
        hess = np.diag(size @ share) - share.T @ (share * size[:, None]) + np.eye(theta.size) / prior_var
        return value, grad, hess

    return parts


class FitError(RuntimeError):
    """The rating fit found no optimum; the tools that show ratings say so
    and go on without them."""


# How close to the optimum a fit must end, in rating points: the length of
# the Newton step still left there. Far below what any table shows, and
# independent of the number of games (a gradient grows with them, a step
# does not).
CONVERGED = 1e-6


def _polish(parts, theta, steps=50):
    """Newton steps with the exact Hessian from where the trust region
    stopped: (theta, its Hessian, the rating points the next step would
    still move). The prior makes the objective strictly convex, so near the
    optimum full steps converge quadratically; the trust region alone may
    stop a hair short of its own gradient tolerance on large leagues, whose
    gradient sums thousands of games. A step that raises the objective
    beyond its rounding is halved.

    The likelihood sees only differences of log-strengths, so along their
    mean only the weak prior curves the objective, and the optimum has mean
    0 exactly: theta is kept at mean 0, and a step is measured without its
    mean (rounding there is amplified by the flat curvature and moves no
    rating)."""
    import numpy as np

    def newton(grad, hess):
        try:
            step = np.linalg.solve(hess, grad)
        except np.linalg.LinAlgError:
            return None, math.inf
        off = POINTS * float(np.max(np.abs(step - step.mean()))) if step.size else 0.0
        return step, off if math.isfinite(off) else math.inf

    theta = theta - theta.mean()
    value, grad, hess = parts(theta)
    step, off = newton(grad, hess)
    for _ in range(steps):
        if step is None or off <= CONVERGED * 1e-3:
            break
        t = 1.0
        for _ in range(40):
            trial = theta - t * step
            trial -= trial.mean()
            v, g, h = parts(trial)
            if np.isfinite(v) and v <= value + 1e-12 * max(1.0, abs(value)):
                break
            t /= 2
        else:
            break
        theta, value, grad, hess = trial, v, g, h
        step, off = newton(grad, hess)
    return theta, hess, off


def fit_ratings(rankings, participants=None, prior_sd=PRIOR_SD, anchor=None):
    """Ratings of the participants from the finishing orders of games.

    rankings: one ranking per game, a list of groups best first, each group
    a list of participant names; a tie is a group of several, and a name may
    appear more than once in a game (two copies of one bot: two seats of
    the same strength). participants: the names to rate, in this order
    (those without games get the prior alone); by default every name of the
    rankings in the order they first appear.

    The model is Plackett-Luce: a game's order is drawn place by place, each
    remaining seat taking the next place with a chance proportional to its
    strength exp(theta). Ties use Breslow's approximation: the seats of a
    tied group are each chosen from all the remaining ones, the group's
    factor being prod_G exp(theta) / (sum_R exp(theta))^|G|. The
    log-strengths theta get independent Gaussian priors, mean 0 and standard
    deviation prior_sd rating points; the posterior mode is found by Newton
    steps in a trust region (scipy.optimize, exact gradient and Hessian),
    then plain Newton steps until the optimum is within CONVERGED rating
    points (FitError otherwise).

    Returns {name: {"rating", "interval": [lo, hi], "games"}}: ratings in
    points (400 points = 10 times the strength), centred so that their mean
    is 0, or with anchor (a participant's name) relative to the anchor,
    which is then 0 with no interval of its own; 95 % intervals of each
    rating from the curvature of the log posterior at its mode (normal
    approximation); games: the games the participant took part in (two
    copies in one game count once).
    """
    return ratings_of(rating_model(rankings, participants, prior_sd), anchor)


def rating_model(rankings, participants=None, prior_sd=PRIOR_SD):
    """The fit behind fit_ratings: {"names", "theta" (log-strengths, mean
    0), "cov" (their covariance), "games" (per name)}; ratings_of and
    rating_difference read it."""
    import numpy as np
    import scipy.optimize
    _check_rankings(rankings)
    if not (isinstance(prior_sd, (int, float)) and prior_sd > 0 and math.isfinite(prior_sd)):
        raise ValueError(f"prior_sd must be a positive number of rating points, got {prior_sd!r}")
    names = _names_in_order(rankings)
    if participants is not None:
        participants = list(participants)
        if len(set(participants)) != len(participants):
            raise ValueError("participants: a name is given twice")
        unknown = [n for n in names if n not in set(participants)]
        if unknown:
            raise ValueError(f"the rankings name {unknown[0]!r}, which is not among the participants")
        names = participants
    if not names:
        return {"names": [], "theta": np.zeros(0), "cov": np.zeros((0, 0)), "games": Counter()}
    index = {n: i for i, n in enumerate(names)}
    remaining, chosen = _stages(rankings, index)
    parts = _objective(remaining, chosen, (prior_sd / POINTS) ** 2)
    start = np.zeros(len(names))
    fit = scipy.optimize.minimize(lambda t: parts(t)[0], start, jac=lambda t: parts(t)[1],
                                  hess=lambda t: parts(t)[2], method="trust-exact",
                                  options={"gtol": 1e-9, "maxiter": 500})
    theta, hess, off = _polish(parts, fit.x)
    if not np.all(np.isfinite(theta)) or not off <= CONVERGED:
        raise FitError(f"the rating fit did not converge ({off:.3g} rating points from the optimum after "
                       f"{fit.nit} steps and the Newton polish: {fit.message})")
    # The likelihood only sees differences of log-strengths, so the ratings
    # are reported relative to their mean, and so are their intervals.
    centre = np.eye(len(names)) - 1.0 / len(names)
    theta = centre @ theta
    cov = centre @ np.linalg.inv(hess) @ centre
    games = Counter(n for ranking in rankings for n in {m for group in ranking for m in group})
    return {"names": names, "theta": theta, "cov": cov, "games": games}


def ratings_of(model, anchor=None):
    """The ratings of a rating_model, centred or relative to anchor."""
    import numpy as np
    import scipy.stats
    names = model["names"]
    if anchor is not None and anchor not in names:
        raise ValueError(f"the anchor {anchor!r} is not among the participants")
    theta, cov = model["theta"], model["cov"]
    if anchor is not None:
        # theta_i - theta_anchor for every i: its covariance.
        move = np.eye(len(names))
        move[:, names.index(anchor)] -= 1.0
        theta, cov = move @ theta, move @ cov @ move.T
    half = scipy.stats.norm.ppf(0.975) * np.sqrt(np.clip(np.diag(cov), 0.0, None))
    out = {}
    for i, n in enumerate(names):
        r = POINTS * theta[i]
        out[n] = {"rating": float(r), "interval": [float(r - POINTS * half[i]), float(r + POINTS * half[i])],
                  "games": model["games"].get(n, 0)}
    return out


def rating_difference(model, a, b):
    """The rating of a less b's, in points, with its 95 % interval from the
    covariance of the two (so that a strength both share, such as the
    opponents they met, does not widen it): {"a", "b", "difference",
    "interval": [lo, hi]}."""
    import scipy.stats
    names = model["names"]
    for n in (a, b):
        if n not in names:
            raise ValueError(f"{n!r} has no games to rate")
    i, j = names.index(a), names.index(b)
    cov = model["cov"]
    d = POINTS * (model["theta"][i] - model["theta"][j])
    half = POINTS * scipy.stats.norm.ppf(0.975) * math.sqrt(max(0.0, cov[i, i] + cov[j, j] - 2 * cov[i, j]))
    return {"a": a, "b": b, "difference": float(d), "interval": [float(d - half), float(d + half)]}


# ------------------------------------------------------------------- pairwise


def pairwise(rankings):
    """How often each participant finished ahead of each other.

    Returns {"participants": names in the order they first appear,
    "ahead": {a: {b: games in which a finished ahead of b}},
    "met": {a: {b: games in which both played}}}, with every pair present
    (0 on the diagonal: copies of one bot against each other are not
    counted). A participant with several copies in a game is placed by its
    best copy; a tie is neither ahead."""
    _check_rankings(rankings)
    names = _names_in_order(rankings)
    ahead = {a: {b: 0 for b in names} for a in names}
    met = {a: {b: 0 for b in names} for a in names}
    for ranking in rankings:
        place = {}
        for k, group in enumerate(ranking):
            for name in group:
                place.setdefault(name, k)
        for a, pa in place.items():
            for b, pb in place.items():
                if a != b:
                    met[a][b] += 1
                    if pa < pb:
                        ahead[a][b] += 1
    return {"participants": names, "ahead": ahead, "met": met}


# ------------------------------------------------------------------ the run


def counts_of(games, jobs, lineups):
    """The statistics that only count: the rows and comparisons of the
    table and who finished ahead of whom, the ratings still to be fitted
    (with_ratings)."""
    rows, comparisons = summarise(games, jobs, lineups)
    ranks = rankings(games)
    ahead = pairwise(ranks) if ranks else {"participants": [], "ahead": {}, "met": {}}
    return {"rows": rows, "comparisons": comparisons, "ratings": {}, "ahead": ahead, "anchor": None,
            "difference": None, "ratings_error": None}


def with_ratings(counted, games, jobs):
    """counts_of's statistics with the ratings fitted. A fit that fails
    leaves them empty, its reason in "ratings_error": a rating is a summary,
    and never costs a run the rest of its results."""
    out = dict(counted)
    ranks = rankings(games)
    try:
        model = rating_model(ranks) if ranks else None
    except FitError as e:
        out["ratings_error"] = str(e)
        return out
    # greedy, the arena's steady bot, at 0 when it played: ratings of runs
    # with other line-ups stay comparable.
    anchor = "greedy" if model and "greedy" in model["names"] else None
    out["ratings"] = ratings_of(model, anchor) if model else {}
    out["anchor"] = anchor
    # Where two bots are compared (two --bot, or two client participants
    # in the line-ups), the difference of their ratings.
    labelled = {j["label"]: j["seats"][common.client_seats(j)[0]] for j in jobs if j["label"]}
    pair = [labelled["A"], labelled["B"]] if {"A", "B"} <= set(labelled) else \
        [p for p in participants_of(jobs) if any(p in [j["seats"][i] for i in common.client_seats(j)] for j in jobs)]
    if model and len(pair) == 2 and all(p in model["names"] for p in pair):
        out["difference"] = rating_difference(model, *pair)
    return out
