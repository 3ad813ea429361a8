"""The results of a run saved to be resumed (its JSON, or the journal of
a run without one): every field of its games and settings checked, so that
a damaged or edited file is refused with the field named before anything
is played.
"""

import math
import os

from nimbro_tools import common, record
from nimbro_tools.record import game_problem, is_number as _number, is_whole as _whole, shown as _shown
from nimbro_tools.sprt import MAX_ELO as SPRT_MAX_ELO, MIN_ERROR_RATE, error_rate_problem


def job_key(seed, lineup, label, seating=None):
    """What names a game across runs (job ids do not): with several
    seatings of a line-up on a seed, which of them too."""
    return (seed, lineup, label or None, seating)


def lineups_problem(lineups, cwd):
    """Whether a line-up of the settings is none, read from the run's folder
    (where its entries' files are)."""
    here = os.getcwd()
    try:
        if isinstance(cwd, str) and os.path.isabs(cwd) and os.path.isdir(cwd):
            os.chdir(cwd)
        return any(map(common.lineup_error, lineups))
    finally:
        os.chdir(here)


def sprt_settings_good(s):
    return (isinstance(s, dict) and set(s) == {"elo0", "elo1", "alpha", "beta"} and all(map(_number, s.values()))
            and -SPRT_MAX_ELO <= s["elo0"] < s["elo1"] <= SPRT_MAX_ELO
            and not any(error_rate_problem(s[k]) for k in ("alpha", "beta")))


def settings_problem(settings):
    """What is wrong with the settings of a run's JSON or journal, naming
    the field; None when a run can be resumed with them."""
    if not isinstance(settings, dict):
        return f"settings is {_shown(settings)}, expected an object"
    seeds = settings.get("seeds")
    lineups = settings.get("lineups")
    checks = [
        ("lineups", isinstance(lineups, list) and lineups and all(isinstance(lu, str) for lu in lineups)
         and not lineups_problem(lineups, settings.get("cwd")) and len(set(lineups)) == len(lineups),
         "a list of different line-ups"),
        ("seeds", isinstance(seeds, list) and len(seeds) == 2 and all(_whole(x) for x in seeds)
         and 0 <= seeds[0] <= seeds[1] <= common.MAX_SEED, "[first, last], whole numbers, first <= last"),
        ("bot", isinstance(settings.get("bot"), list) and len(settings["bot"]) <= 2
         and all(isinstance(b, str) and b.strip() for b in settings["bot"]), "a list of at most two commands"),
        ("arena", settings.get("arena") is None or isinstance(settings.get("arena"), str), "a path or null"),
        ("build", isinstance(settings.get("build"), str) and settings.get("build") != "", "a path"),
        ("arena_args", isinstance(settings.get("arena_args"), list)
         and all(isinstance(a, str) for a in settings["arena_args"]), "a list of words"),
        ("cwd", settings.get("cwd") is None or (isinstance(settings.get("cwd"), str)
                                                and os.path.isabs(settings["cwd"])), "an absolute path"),
        ("sprt", settings.get("sprt") is None or sprt_settings_good(settings["sprt"]),
         f"null or {{elo0, elo1, alpha, beta}}: elo0 below elo1, both within ±{SPRT_MAX_ELO}, error rates "
         f"from {MIN_ERROR_RATE:g} to below 0.5"),
        ("time_limit", settings.get("time_limit") is None
         or (isinstance(settings["time_limit"], (int, float)) and not isinstance(settings["time_limit"], bool)
             and math.isfinite(settings["time_limit"]) and settings["time_limit"] >= common.MIN_GAME_SECONDS),
         f"a number of seconds of at least {common.MIN_GAME_SECONDS:g}, or null"),
        ("exclude_crowded", settings.get("exclude_crowded") is None
         or isinstance(settings["exclude_crowded"], bool), "true, false or null"),
        ("run_id", settings.get("run_id") is None
         or (isinstance(settings["run_id"], str) and settings["run_id"].strip()), "a run's id or null"),
        ("started", settings.get("started") is None or isinstance(settings["started"], str),
         "a UTC time or null"),
    ]
    optional = ("cwd", "time_limit", "exclude_crowded", "run_id", "started")
    for name, good, words in checks:
        if name not in settings and name not in optional + ("sprt",):
            return f"settings.{name} is missing"
        if not good:
            return f"settings.{name} is {_shown(settings.get(name))}, expected {words}"
    return None


def extends(newer, older):
    """Whether the settings newer are those of older grown by a resume:
    the same bots of --bot, arena, options and build, its seeds continued,
    its line-ups and more."""
    same = all(newer.get(k) == older.get(k) for k in ("bot", "arena", "arena_args", "build", "cwd"))
    return (same and newer["seeds"][0] == older["seeds"][0] and newer["seeds"][1] >= older["seeds"][1]
            and newer["lineups"][:len(older["lineups"])] == older["lineups"])


def run_id_of(settings):
    """The run id of a run's settings, or None (an older run's have none)."""
    run_id = settings.get("run_id") if isinstance(settings, dict) else None
    return run_id if isinstance(run_id, str) and run_id.strip() else None


def run_json_id(path):
    """The run id of the run's JSON at path, or None when it is none (or
    has none)."""
    if common.file_kind(path) != "run":
        return None
    try:
        doc = record.read_run_json(path)
    except (OSError, ValueError, RecursionError):
        return None
    return run_id_of(doc.get("settings")) if isinstance(doc, dict) else None


def cancelled_games(doc):
    """The games a decided --sprt run cancelled (in flight at its decision),
    as its JSON lists them: [{seed, lineup, bot_label[, seating]}], those of another
    form left out. [] for a run without them."""
    result = doc.get("sprt") if isinstance(doc, dict) else None
    listed = result.get("cancelled") if isinstance(result, dict) else None
    if not isinstance(listed, list):
        return []
    return [dict({"seed": c["seed"], "lineup": c["lineup"], "bot_label": c.get("bot_label")},
                 **({"seating": c["seating"]} if c.get("seating") is not None else {})) for c in listed
            if isinstance(c, dict) and _whole(c.get("seed")) and isinstance(c.get("lineup"), str)
            and c.get("bot_label") in (None, "A", "B") and (c.get("seating") is None or _whole(c["seating"]))]


def load_resume(path):
    """The run to resume from FILE: its JSON, the journal beside it, or a
    journal given itself; everything read and checked before anything is
    played. Returns {"settings", "games" (the records that can be kept, by
    order), "wall_seconds", "json" (where the merged result goes when no
    --json is given), "journal" (the source's journal, or None), "notes"
    (records that will be played again, and why), "cancelled" (the games
    its decided test cancelled, see cancelled_games)}. Raises ValueError with
    the reason when the file cannot be resumed. When the merged result goes
    back to the JSON read, "json_run_id" is that JSON's run id (or None)."""
    notes = []
    doc, journal = None, None
    path = os.path.abspath(path)
    why = common.input_error(path) if os.path.exists(path) else None
    if why:
        raise ValueError(f"cannot be read: {why}")
    damage = record.journal_damage(path)
    headless = False  # a damaged journal read with the settings of its JSON
    if damage and path.endswith(record.JOURNAL_SUFFIX):
        beside = path[:-len(record.JOURNAL_SUFFIX)] + ".json"
        if os.path.isfile(beside):
            notes.append(f"{path} is a damaged journal ({damage}); its games are read with the settings "
                         f"of {beside}")
            path, damage = beside, None
    if damage or record.is_journal(path):
        journal = path  # a damaged one is read past its NUL bytes, or refused naming what is left
    else:
        beside = record.journal_path(path)
        journal = beside if os.path.isfile(beside) else None
        if os.path.exists(path) or journal is None:
            try:
                doc = record.read_run_json(path)
            except common.InputError as e:
                raise ValueError(f"cannot be read: {e}")
            except RecursionError:
                raise ValueError("nested too deeply to be the JSON of a match run")
            except UnicodeDecodeError:
                raise ValueError("not the JSON of a match run (not UTF-8 text: a damaged or foreign file)")
            except (OSError, ValueError) as e:
                raise ValueError(f"not the JSON of a match run ({getattr(e, 'strerror', None) or e})")
            if not isinstance(doc, dict):
                raise ValueError("not the JSON of a match run (not an object)")
    read = None
    if journal:
        try:
            read = record.read_journal(journal)
        except ValueError as e:
            if doc is None:
                raise ValueError(f"{journal}: {e}")
            # Its part line is lost; its games are read with the JSON's settings.
            read = record.read_journal(journal, headless=True)
            headless = True
            if not notes:  # unless said already, when the journal was given
                notes.append(f"{journal} is a damaged journal (no line holds its settings); its "
                             f"{len(read['games'])} game(s) are read with the settings of {path}")
        except OSError as e:
            raise ValueError(f"{journal}: {e.strerror or e}")
        notes += [f"{journal}: {n}" for n in read["notes"]]
    settings = doc.get("settings") if doc is not None else read["settings"]
    problem = settings_problem(settings)
    if problem:
        raise ValueError(problem)
    if doc is not None and read is not None and not headless:
        theirs = run_id_of(read["settings"])
        if settings.get("run_id") and theirs and theirs != settings["run_id"]:
            raise ValueError(f"the journal beside it, {journal}, is of another run (run id {theirs}; "
                             f"{path} is of run id {settings['run_id']}): neither is taken over; resume that "
                             f"run with --resume {journal} --json OTHER.json, or move its journal away")
    if doc is not None and read is not None and not headless and read["settings"] != settings:
        problem = settings_problem(read["settings"])
        if problem:
            raise ValueError(f"its journal {journal} is of another run (its settings differ)")
        # A run grown when resumed: its journal plays more than its JSON holds.
        if extends(read["settings"], settings):
            settings = read["settings"]
        elif not extends(settings, read["settings"]):
            raise ValueError(f"its journal {journal} is of another run (its settings differ)")
    records = []
    if doc is not None:
        games = doc.get("games")
        if not isinstance(games, list):
            raise ValueError(f"games is {_shown(games)}, expected a list of games")
        wall = doc.get("wall_seconds", 0.0)
        if not _number(wall) or wall < 0:
            raise ValueError(f"wall_seconds is {_shown(wall)}, expected a number of seconds")
        records += [(f"games[{i}]", g) for i, g in enumerate(games)]
    else:
        wall = 0.0
    if read is not None:
        records += [(f"{journal}: game {i + 1}", g) for i, g in enumerate(read["games"])]
        wall = max(wall, read["wall_seconds"])
    kept = {}
    for where, g in records:
        problem = game_problem(g)
        if problem:
            seen = (f" (seed {g.get('seed')}, {g.get('lineup')})" if isinstance(g, dict) and "seed" in g
                    and "lineup" in g else "")
            notes.append(f"{where}{seen}: {problem}; it is played again")
            continue
        key = job_key(g["seed"], g["lineup"], g.get("bot_label"), g.get("seating"))
        earlier = kept.get(key)
        # A later record replaces an earlier one, but a played game is
        # never replaced by a failed attempt at it.
        if earlier is None or earlier["outcome"] == "failed" or g["outcome"] != "failed":
            kept[key] = g
    out = path if doc is not None or not journal else read["json"]
    if doc is None and journal != path:
        out = path  # FILE.json was never written: its journal is all there is
    # The run id of the JSON the merged result goes to, when that is the one
    # read here: it need not be read again to be told apart from another run's.
    read_json = {"json_run_id": run_id_of(doc.get("settings"))} if doc is not None and out == path else {}
    return {"settings": settings, "games": list(kept.values()), "wall_seconds": float(wall),
            "json": out, "journal": journal, "notes": notes, "cancelled": cancelled_games(doc), **read_json}
