"""Tests of the league: the versions of bots, ratings on an anchor and their
difference, the store on real SQLite files and on a real PostgreSQL server
started here (refusals, migration, writers at once, passwords), and real
tools/match runs recording into one store (at once, killed and resumed),
read by tools/league and its page in headless Chromium.

The arena and the bot come from the environment (ARENA, NIMBRO), set by
CTest. Set NIMBRO_SCREENSHOT_DIR to keep the league page's screenshot."""

import contextlib
import glob
import importlib.util
import io
import json
import multiprocessing
import os
import pwd
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import scipy.optimize
import scipy.stats

from client_bots import QUITTER

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from nimbro_tools import common  # noqa: E402  (after the path it is found on)
from nimbro_tools import record  # noqa: E402
from nimbro_tools import league_report as lr  # noqa: E402
from nimbro_tools import league_store as ls  # noqa: E402
from nimbro_tools import stats  # noqa: E402

MATCH = os.path.join(ROOT, "tools", "match")
LEAGUE = os.path.join(ROOT, "tools", "league")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))


# The first schema's tables, as the first store was written: a fixture for
# the migration.
SCHEMA_1 = [
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE runs (id {serial}, uuid TEXT NOT NULL UNIQUE, started TEXT, finished TEXT, commit_id TEXT, "
    "host TEXT, settings TEXT, ended TEXT)",
    "CREATE TABLE participants (id {serial}, name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE versions (id {serial}, participant INTEGER NOT NULL REFERENCES participants(id), "
    "key TEXT NOT NULL UNIQUE, identity TEXT NOT NULL, commit_id TEXT, first_seen TEXT NOT NULL)",
    "CREATE TABLE games (id {serial}, run INTEGER NOT NULL REFERENCES runs(id), job TEXT NOT NULL, "
    "attempt INTEGER, seed TEXT, lineup TEXT, outcome TEXT NOT NULL, winner TEXT, ticks INTEGER, reason TEXT, "
    "wall_seconds REAL, replay TEXT, abnormal TEXT, host TEXT, recorded TEXT NOT NULL, record TEXT NOT NULL, "
    "UNIQUE (run, job))",
    "CREATE TABLE seats (game INTEGER NOT NULL REFERENCES games(id) ON DELETE CASCADE, seat INTEGER NOT NULL, "
    "participant INTEGER NOT NULL REFERENCES participants(id), version INTEGER REFERENCES versions(id), "
    "vapor REAL, PRIMARY KEY (game, seat))",
]


def identity(name="bot", content="a"):
    return {"participant": name, "command": f"/x/{name}", "files": {f"/x/{name}": content},
            "contents": [{"file": content}], "commit": None,
            "id": common.version_id({"participant": name, "contents": [{"file": content}], "commit": None})}


def game(job, order=((0,), (1,), (2,)), version=None, outcome="played", seed=None):
    """A game record as tools/match writes it: bot, greedy and idle seated."""
    seats = [{"seat": 0, "participant": "bot", "kind": "client", "vapor": 30.0, "version": version or identity()},
             {"seat": 1, "participant": "greedy", "kind": "greedy", "vapor": 20.0},
             {"seat": 2, "participant": "idle", "kind": "idle", "vapor": 0.0}]
    g = {"job": str(job), "seed": seed if seed is not None else job, "lineup": "bot,greedy,idle",
         "outcome": outcome, "attempts": [{"host": None}], "games_at_once": 2, "host_cores": 4}
    if outcome != "failed":
        g.update(seats=seats, order=[list(x) for x in order], winner_index=order[0][0], ticks=100,
                 reason="max_ticks")
    return g


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def count(store, sql, params=()):
    return store.query(sql, params)[0][0]


# ------------------------------------------------------------------ versions

class Versions(unittest.TestCase):
    def test_a_version_is_contents_arguments_and_commit(self):
        with tempfile.TemporaryDirectory() as tmp:
            def script(folder, text):
                os.makedirs(os.path.join(tmp, folder), exist_ok=True)
                path = os.path.join(tmp, folder, "bot.py")
                with open(path, "w") as f:
                    f.write(text)
                return path
            a = script("a", "print(1)\n")
            moved = script("moved", "print(1)\n")
            edited = script("edited", "print(2)\n")
            py = shutil.which("python3")
            base = common.version_identity("bot", f"{py} {a} --level 1")
            cases = [  # what changed, command, the same version?
                ("nothing", f"{py} {a} --level 1", True),
                ("the script moved, its contents the same", f"{py} {moved} --level 1", True),
                ("the script edited", f"{py} {edited} --level 1", False),
                ("another argument", f"{py} {a} --level 2", False),
            ]
            for what, command, same in cases:
                with self.subTest(what):
                    v = common.version_identity("bot", command)
                    self.assertEqual(v["id"] == base["id"], same)
                    self.assertEqual(v["command"], command)
            self.assertNotEqual(common.version_identity("other", f"{py} {a} --level 1")["id"], base["id"])
            self.assertEqual(base["files"][a], common.file_digest(a))
            self.assertIsNone(base["commit"])  # not a build of a checkout
        # A bot of the build: its commit is the tree's.
        built = common.version_identity("nimbro", NIMBRO)
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()
        if os.path.isfile(os.path.join(os.path.dirname(NIMBRO), "..", "..", "CMakeCache.txt")) and head:
            self.assertEqual(built["commit"], head)
        self.assertEqual(built["files"][NIMBRO], common.file_digest(NIMBRO))


# ------------------------------------------------------------------- targets

class Targets(unittest.TestCase):
    def test_a_store_is_a_file_or_a_database_and_shows_no_password(self):
        cases = [  # target, a database?, as shown
            ("league.db", False, "league.db"),
            ("runs/a=b.db", False, "runs/a=b.db"),
            ("postgresql://ladder:pa55@db.example:5433/ladder", True, "postgresql://ladder:***@db.example:5433/ladder"),
            ("postgres://ladder@/ladder?host=/run/pg&password=pa55", True,
             "postgres://ladder@/ladder?host=/run/pg&password=***"),
            ("host=db.example dbname=ladder password='pa 55'", True, "host=db.example dbname=ladder password=***"),
            ("dbname=ladder", True, "dbname=ladder"),
            ("application_name=ladder dbname=ladder password=pa55", True,
             "application_name=ladder dbname=ladder password=***"),
            # A URL without a host (a Unix socket) stays a URL.
            ("postgresql:///ladder?host=/run/pg", True, "postgresql:///ladder?host=/run/pg"),
            ("postgresql://ladder:pa55@/ladder?host=/run/pg", True, "postgresql://ladder:***@/ladder?host=/run/pg"),
            ("postgresql:///ladder?host=/run/pg&password=pa55", True, "postgresql:///ladder?host=/run/pg&password=***"),
        ]
        for target, database, shown in cases:
            with self.subTest(target=target):
                self.assertEqual(ls.is_url(target), database)
                self.assertEqual(ls.redacted(target), shown)


# ------------------------------------------------------------------- ratings

class Ratings(unittest.TestCase):
    def test_difference_of_two_by_hand(self):
        """Two participants: with the ratings' prior (variance v of each
        log-strength), the difference d maximises w log s(d) + l log s(-d)
        - d^2 / (4v), and its variance is 1 / (n s(d) s(-d) + 1 / (2v))."""
        v = (stats.PRIOR_SD / stats.POINTS) ** 2
        sig = lambda x: 1.0 / (1.0 + np.exp(-x))
        for wins, losses in [(3, 3), (7, 3), (1, 9), (20, 0)]:
            with self.subTest(wins=wins, losses=losses):
                ranks = [[["a"], ["b"]]] * wins + [[["b"], ["a"]]] * losses
                model = stats.rating_model(ranks)
                got = stats.rating_difference(model, "a", "b")
                d = scipy.optimize.brentq(lambda x: wins * sig(-x) - losses * sig(x) - x / (2 * v), -20, 20)
                sd = 1.0 / np.sqrt((wins + losses) * sig(d) * sig(-d) + 1.0 / (2 * v))
                z = scipy.stats.norm.ppf(0.975)
                self.assertAlmostEqual(got["difference"], stats.POINTS * d, places=4)
                self.assertAlmostEqual(got["interval"][0], stats.POINTS * (d - z * sd), places=3)
                self.assertAlmostEqual(got["interval"][1], stats.POINTS * (d + z * sd), places=3)
                self.assertEqual((got["a"], got["b"]), ("a", "b"))
                flipped = stats.rating_difference(model, "b", "a")
                self.assertAlmostEqual(flipped["difference"], -got["difference"], places=6)

    def test_an_anchor_moves_the_ratings_not_their_differences(self):
        ranks = ([[["ace"], ["greedy"], ["idle"]]] * 6 + [[["greedy"], ["ace"], ["idle"]]] * 3
                 + [[["greedy"], ["idle"], ["ace"]]] * 1 + [[["new"], ["greedy"]]] * 2 + [[["greedy"], ["new"]]])
        centred = stats.fit_ratings(ranks)
        anchored = stats.fit_ratings(ranks, anchor="greedy")
        model = stats.rating_model(ranks)
        self.assertEqual(anchored["greedy"]["rating"], 0.0)
        self.assertEqual(anchored["greedy"]["interval"], [0.0, 0.0])
        for name in ("ace", "idle", "new"):
            with self.subTest(name=name):
                d = stats.rating_difference(model, name, "greedy")
                self.assertAlmostEqual(anchored[name]["rating"], centred[name]["rating"] - centred["greedy"]["rating"],
                                       places=6)
                self.assertAlmostEqual(anchored[name]["rating"], d["difference"], places=6)
                self.assertAlmostEqual(anchored[name]["interval"][0], d["interval"][0], places=6)
                self.assertAlmostEqual(anchored[name]["interval"][1], d["interval"][1], places=6)
                self.assertEqual(anchored[name]["games"], centred[name]["games"])
        # Without an anchor the ratings are those of before: mean 0.
        self.assertAlmostEqual(sum(r["rating"] for r in centred.values()), 0.0, places=6)
        with self.assertRaisesRegex(ValueError, "'nobody' is not among"):
            stats.fit_ratings(ranks, anchor="nobody")
        with self.assertRaisesRegex(ValueError, "'nobody' has no games"):
            stats.rating_difference(model, "ace", "nobody")

    def test_the_league_anchor_is_greedy_when_it_played(self):
        cases = [  # names, asked, used
            (["bot", "greedy"], None, "greedy"), (["bot", "idle"], None, None), (["bot", "greedy"], "none", None),
            (["bot", "greedy"], "bot", "bot")]
        for names, asked, used in cases:
            with self.subTest(names=names, asked=asked):
                self.assertEqual(lr.choose_anchor(names, asked), used)
        with self.assertRaisesRegex(ValueError, "--anchor random: it has no played games"):
            lr.choose_anchor(["bot"], "random")


# ------------------------------------------------------------------ stores

def writer_script(target, run, games, offset):
    """A process that records `games` games of its own run."""
    return [sys.executable, "-c", f"""
import sys; sys.path.insert(0, {os.path.join(ROOT, 'tools')!r}); sys.path.insert(0, {HERE!r})
from nimbro_tools import league_store as ls; import league_test as t
store = ls.open_store({target!r})
store.begin_run({run!r}, {{"run_id": {run!r}}})
for j in range({games}):
    store.record_game({run!r}, t.game(j + 1, seed={offset} + j))
store.end_run({run!r}, "complete")
"""]


class StoreChecks:
    """What both back-ends must do; `target()` names a new empty store."""

    def test_two_writers_at_once_lose_nothing(self):
        target = self.target()
        ls.open_store(target).close()  # made first: both writers then find it
        procs = [subprocess.Popen(writer_script(target, f"run-{k}", 40, 1000 * k), stderr=subprocess.PIPE, text=True)
                 for k in range(2)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        store = ls.open_store(target)
        try:
            self.assertEqual(count(store, "SELECT COUNT(*) FROM games"), 80)
            self.assertEqual(count(store, "SELECT COUNT(*) FROM seats"), 240)
            self.assertEqual(count(store, "SELECT COUNT(*) FROM versions"), 1)  # one bot, seen by both
            self.assertEqual(sorted(r[0] for r in store.query("SELECT ended FROM runs")), ["complete", "complete"])
            league = lr.load(store)
            self.assertEqual(len(lr.rankings(league["games"])), 80)
        finally:
            store.close()

    def test_runs_that_make_one_new_store_at_once_all_open_it(self):
        # Four openers released together onto a store that does not exist
        # yet, round after round: each must find it or make it, none be
        # told that it is locked.
        fork = multiprocessing.get_context("fork")
        for round_ in range(15):
            target = self.target()
            go, errors = fork.Barrier(4), fork.Queue()

            def opener():
                go.wait()
                try:
                    ls.open_store(target).close()
                    errors.put(None)
                except ls.StoreError as e:
                    errors.put(str(e))

            procs = [fork.Process(target=opener) for _ in range(4)]
            for p in procs:
                p.start()
            found = [errors.get(timeout=60) for _ in procs]
            for p in procs:
                p.join(timeout=60)
            self.assertEqual(found, [None] * 4, f"round {round_}")
            store = ls.open_store(target)
            try:
                self.assertEqual(dict(store.query("SELECT key, value FROM meta"))["schema_version"],
                                 str(ls.SCHEMA_VERSION))
            finally:
                store.close()

    def test_a_game_recorded_again_counts_once(self):
        store = ls.open_store(self.target())
        try:
            store.begin_run("r", {})
            store.record_game("r", game(1, outcome="failed"))
            store.record_game("r", game(1))                       # played on a later attempt: replaces it
            store.record_game("r", game(1, order=((1,), (0,), (2,))))  # the same game again, amended
            store.record_game("r", game(1, outcome="failed"))     # a failed record never replaces a played one
            store.begin_run("r", {})                              # resumed
            store.record_game("r", game(2))
            rows = store.query("SELECT job, outcome, winner FROM games ORDER BY job")
            self.assertEqual(rows, [("1", "played", "greedy"), ("2", "played", "bot")])
            places = store.query("SELECT seat, place FROM seats s JOIN games g ON g.id = s.game WHERE g.job = '1' "
                                 "ORDER BY seat")
            self.assertEqual(places, [(0, 2), (1, 1), (2, 3)])
            self.assertEqual(count(store, "SELECT COUNT(*) FROM runs"), 1)
            self.assertAlmostEqual(count(store, "SELECT load FROM games WHERE job = '2'"), 0.5)
        finally:
            store.close()

    def test_an_older_schema_is_migrated(self):
        target = self.target()
        self.make_schema_1(target, json.dumps(game(1, order=((1,), (0, 2)))))
        store = ls.open_store(target)
        try:
            self.assertEqual(dict(store.query("SELECT key, value FROM meta"))["schema_version"], str(ls.SCHEMA_VERSION))
            self.assertEqual(store.query("SELECT seat, place FROM seats ORDER BY seat"), [(0, 2), (1, 1), (2, 2)])
            self.assertAlmostEqual(count(store, "SELECT load FROM games"), 0.5)
            store.record_game("old-run", game(2))  # and it is written as a new one
            self.assertEqual(len(lr.rankings(lr.load(store)["games"])), 2)
        finally:
            store.close()

    def test_a_newer_or_foreign_store_is_refused(self):
        newer = self.target()
        ls.open_store(newer).close()
        self.execute(newer, "UPDATE meta SET value = '99' WHERE key = 'schema_version'")
        foreign = self.target()
        self.execute(foreign, "CREATE TABLE games (id INTEGER, score INTEGER)")
        other_app = self.target()
        self.execute(other_app, "CREATE TABLE meta (key TEXT, value TEXT)")
        self.execute(other_app, "INSERT INTO meta VALUES ('application', 'inventory')")
        other_schema = self.target()
        self.execute(other_schema, "CREATE TABLE foo (id INTEGER, name TEXT)")
        for target, words in [(newer, "schema version 99, newer than this tool's"),
                              (foreign, "not a league store: it has a table 'games' but no meta table"),
                              (other_app, "its meta table names 'inventory'"),
                              (other_schema, "database of something else (tables foo)")]:
            with self.subTest(words=words):
                with self.assertRaises(ls.StoreError) as e:
                    ls.open_store(target)
                self.assertIn(words, str(e.exception))
                self.assertIn("left as it is", str(e.exception))
        self.assertEqual(self.rows(newer, "SELECT value FROM meta WHERE key = 'schema_version'"), [("99",)])
        self.assertEqual(self.rows(foreign, "SELECT COUNT(*) FROM games"), [(0,)])
        self.assertEqual(self.tables(other_schema), ["foo"])

    def test_an_import_keeps_the_runs_facts_and_skips_records_of_the_wrong_kinds(self):
        decided = {"decision": "H1", "verdict": "accepted H1 (A is +20 Elo against B rather than +0)"}
        undecided = {"decision": None, "verdict": "undecided at the limit"}
        bad = [dict(game(2), lineup=["bot", "greedy", "idle"]), dict(game(3), reason={"why": 1}),
               dict(game(4), seats=[dict(game(4)["seats"][0], version=dict(identity(), commit=[1])),
                                    *game(4)["seats"][1:]])]
        cases = [  # the JSON's extra fields, its games, ended, commit, runner, the notes
            ({"commit": "c0ffee", "runner": "box1", "sprt": decided}, [game(1)],
             "decided: " + decided["verdict"], "c0ffee", "box1", []),
            ({"sprt": undecided}, [game(1), game(5, outcome="failed")], "undecided at the limit; 1 failed game(s)", None,
             None, []),
            # An older runner's JSON names no runner: the one machine its games name is it.
            ({"hosts": None}, [dict(game(1), host="box2"), dict(game(5), host="box2")], "complete", None, "box2", []),
            ({"commit": "c0ffee"}, [game(1), *bad], "complete", "c0ffee", None,
             ["game 2 (job 2, seed 2): the field 'lineup' is a list, not text; skipped",
              "game 3 (job 3, seed 3): the field 'reason' is an object, not text; skipped",
              "game 4 (job 4, seed 4): the field 'seats[0].version.commit' is a list, not text; skipped"]),
        ]
        targets = []
        with tempfile.TemporaryDirectory() as tmp:
            for k, (extra, games, ended, commit, runner, notes) in enumerate(cases):
                with self.subTest(ended=ended, notes=len(notes)):
                    target = self.target()
                    targets.append(target)
                    path = os.path.join(tmp, f"run{k}.json")
                    with open(path, "w") as f:
                        json.dump({"settings": {"run_id": f"run-{k}"}, "games": games, **extra}, f)
                    with contextlib.closing(ls.open_store(target)) as store:
                        done = lr.import_run(store, path)
                        self.assertEqual(done["skipped"], notes)
                        self.assertEqual(done["games"], len(games) - len(notes))
                        self.assertEqual(store.query("SELECT ended, commit_id, host FROM runs"),
                                         [(ended, commit, runner)])
                        self.assertEqual(count(store, "SELECT COUNT(*) FROM games"), len(games) - len(notes))
            # The tool names the file with each note and shows how the run ended.
            r = league_cli(target, "import", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"league: import {path}: game 2 (job 2, seed 2): the field 'lineup' is a list", r.stderr)
            r = league_cli(targets[0], "runs")
            self.assertIn("decided: accepted H1", r.stdout)

    def test_versions_are_named_by_their_participant_when_it_played_one(self):
        target = self.target()
        orders = [((0,), (1,), (2,)), ((1,), (0,), (2,)), ((0,), (2,), (1,))] * 2
        with contextlib.closing(ls.open_store(target)) as store:
            store.begin_run("r", {})
            for j, order in enumerate(orders):
                store.record_game("r", game(j + 1, order=order))
            league = lr.load(store)
            self.assertEqual(lr.resolve(league, "greedy", True), "greedy")  # a built-in has no versions
        version = lr.version_name("bot", identity()["id"])
        r = league_cli(target, "diff", "bot", "greedy", "--versions")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, rf"^{re.escape(version)} - greedy: [+-]\d+ rating points")
        with contextlib.closing(ls.open_store(target)) as store:
            store.record_game("r", game(99, version=identity(content="b")))
        r = league_cli(target, "diff", "bot", "greedy", "--versions")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"'bot' played 2 versions: bot@\w+, bot@\w+; name one")


class SQLite(StoreChecks, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbro-league-")
        self.made = 0

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def target(self):
        self.made += 1
        return os.path.join(self.tmp, f"store{self.made}.db")

    def execute(self, target, sql):
        with contextlib.closing(sqlite3.connect(target)) as db:
            db.execute(sql)
            db.commit()

    def rows(self, target, sql):
        with contextlib.closing(sqlite3.connect(target)) as db:
            return db.execute(sql).fetchall()

    def tables(self, target):
        return [r[0] for r in self.rows(target, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]

    def make_schema_1(self, target, record):
        with contextlib.closing(sqlite3.connect(target)) as db:
            for sql in SCHEMA_1:
                db.execute(sql.format(serial="INTEGER PRIMARY KEY"))
            fill_schema_1(db.execute, "?", record)
            db.commit()

    def test_the_page_replaces_only_a_page(self):
        store = self.target()
        ls.open_store(store).close()
        cases = [  # the file's text, the words of the refusal or None when the page replaces it
            ('{"journal": "match", "settings": {}}\n', "it is the journal of a tools/match run"),
            ('{"settings": {"seeds": [1, 2]}, "games": []}\n', "it is the JSON of a tools/match run, not a page"),
            ("SQLite format 3\0", "it is an SQLite database"),
            ("<!DOCTYPE html>\n<p>an older page\n", None),
        ]
        for text, words in cases:
            with self.subTest(words=words):
                page = os.path.join(self.tmp, "league.html")
                with open(page, "w") as f:
                    f.write(text)
                r = league_cli(store, "report", page)
                with open(page) as f:
                    now = f.read()
                if words is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("<html", now)
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(f"{page}: {words}", r.stderr)
                    self.assertEqual(now, text)

    def test_ratings_say_when_they_mix_lockstep_and_real_time_games(self):
        cases = [  # the runs' settings, whether the note is due
            ([{}], False), ([{"compute_fraction": 0.5}], False), ([{}, {"compute_fraction": 0.5}], True)]
        for runs, noted in cases:
            with self.subTest(runs=runs):
                target = self.target()
                store = ls.open_store(target)
                for k, settings in enumerate(runs):
                    store.begin_run(f"run-{k}", settings)
                    for j in range(3):
                        store.record_game(f"run-{k}", game(j))
                store.close()
                r = league_cli(target, "ratings")
                self.assertEqual(r.returncode, 0, r.stderr)
                note = "note: 3 of these 6 games were played in lockstep, 3 in real time"
                self.assertEqual(note in r.stdout, noted, r.stdout)

    def test_stores_not_to_be_written_are_refused_and_left_as_they_are(self):
        text = os.path.join(self.tmp, "notes.txt")
        with open(text, "w") as f:
            f.write("shopping: milk\n")
        damaged = self.target()
        store = ls.open_store(damaged)
        store.begin_run("r", {})
        for j in range(60):
            store.record_game("r", game(j))
        store.close()
        with open(damaged, "r+b") as f:
            size = os.path.getsize(damaged)
            for page in range(2, size // 4096):
                f.seek(page * 4096)
                f.write(b"\xa5" * 64)
        folder = os.path.join(self.tmp, "folder.db")
        os.mkdir(folder)
        cases = [(text, "not a league store (not an SQLite database"), (damaged, "is damaged"),
                 (folder, "is a folder")]
        for path, words in cases:
            with self.subTest(words=words):
                before = read_bytes(path) if os.path.isfile(path) else None
                with self.assertRaises(ls.StoreError) as e:
                    ls.open_store(path)
                self.assertIn(path, str(e.exception))
                self.assertIn(words, str(e.exception))
                if before is not None:
                    self.assertEqual(read_bytes(path), before)

    def test_games_the_store_missed_are_counted_once_and_tried_again(self):
        decided = {"decision": "H0", "verdict": "accepted H0 (A is +0 Elo against B rather than +20)"}
        undecided = {"decision": None, "verdict": "undecided at the limit"}
        cases = [  # the store back before the run ends?, games missing at the end, the test, how the run ended
            (True, 0, decided, "decided: " + decided["verdict"]),
            (False, 2, undecided, "undecided at the limit; 2 game(s) not recorded")]
        for back, missing, test, ended in cases:
            with self.subTest(back=back):
                target = self.target()
                ls.open_store(target).close()
                for sql in OUTAGE:
                    self.execute(target, sql)
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    run = league_run(target)
                    games = [game(1), game(2), game(3)]
                    for g in games:
                        if g["job"] == "2":
                            self.execute(target, "INSERT INTO outage VALUES ('now')")
                        for _ in range(2):  # as the runner does: as it ends, and once its round is settled
                            run.record(g)
                    if back:
                        self.execute(target, "DELETE FROM outage")
                    run.end(False, games, [{}] * 3, test)
                    told = run.closing_words("run.json")
                words = err.getvalue()
                self.assertEqual(words.count("then refused one"), 1, words)
                self.assertIn("the store took 1 game(s) of this run, then refused one", words)
                self.assertIn("database or disk is full", words)
                self.assertIs(told, bool(missing))
                if missing:
                    self.assertIn(f"{missing} game(s) of this run are not in {target} (it stopped taking games "
                                  f"after 1); tools/league {target} import run.json adds them", words)
                self.assertEqual(self.rows(target, "SELECT COUNT(*) FROM games"), [(3 - missing,)])
                self.assertEqual(self.rows(target, "SELECT ended FROM runs"), [(ended,)])

    def test_a_locked_store_is_refused_after_the_wait(self):
        path = self.target()
        ls.open_store(path).close()
        holder = subprocess.Popen([sys.executable, "-c", f"""
import sqlite3, sys
db = sqlite3.connect({path!r}, isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
sys.stdin.read()
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            with self.assertRaises(ls.StoreError) as e:
                ls.open_store(path, busy_seconds=0.3)
            self.assertIn("is locked by another program (waited 0.3 s)", str(e.exception))
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
        ls.open_store(path).close()  # free again: usable

    def test_tools_refuse_a_store_by_name_without_a_traceback(self):
        text = os.path.join(self.tmp, "notes.txt")
        with open(text, "w") as f:
            f.write("not a store\n")
        cases = [([sys.executable, LEAGUE, text, "ratings"], 2),
                 ([sys.executable, LEAGUE, os.path.join(self.tmp, "none.db"), "ratings"], 2),
                 ([sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--games", "1", "--league", text], 2)]
        for argv, code in cases:
            with self.subTest(argv=argv[1:3]):
                r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertRegex(r.stderr, r"(not a league store|no such store)")
        self.assertEqual(read_bytes(text), b"not a store\n")


    def test_inputs_that_would_block_or_never_end_are_refused_at_once(self):
        fifo = os.path.join(self.tmp, "fifo.db")
        os.mkfifo(fifo)
        huge = os.path.join(self.tmp, "huge.json")  # sparse: nothing of it is on the disk
        with open(huge, "wb") as f:
            f.truncate(common.INPUT_LIMIT + 1)
        store = self.target()
        cases = [  # arguments, exit code, the messages
            ([fifo, "ratings"], 2, [f"{fifo} is not a league store (it is a named pipe, not a regular file)"]),
            (["postgresql://ladder:pa55@[::1/ladder", "runs"], 2,
             ["postgresql://ladder:***@[::1/ladder is not a valid postgresql:// URL (Invalid IPv6 URL)"]),
            ([store, "import", fifo, "/dev/zero", huge], 1,
             [f"import {fifo}: cannot be read: it is a named pipe, not a regular file",
              "import /dev/zero: cannot be read: it is a device, not a regular file",
              f"import {huge}: cannot be read: larger than the {common.INPUT_LIMIT:,} bytes"]),
        ]
        for argv, code, messages in cases:
            with self.subTest(argv=argv[:2]):
                r = subprocess.run([sys.executable, LEAGUE, *argv], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, code, r.stderr)
                for message in messages:
                    self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("pa55", r.stderr)
        self.assertEqual(count(ls.open_store(store), "SELECT COUNT(*) FROM games"), 0)

    def test_a_fit_that_fails_is_named_not_a_traceback(self):
        from nimbro_tools import league
        path = self.target()
        store = ls.open_store(path)
        store.begin_run("r", {})
        for j in range(8):
            store.record_game("r", game(j, order=((j % 3,), ((j + 1) % 3,), ((j + 2) % 3,))))
        store.close()
        # The optimiser stopping a hair short of the optimum, as it did on
        # large leagues before each fit was polished.
        real = stats._polish
        stats._polish = lambda parts, theta, steps=50: (theta, parts(theta)[2], 1e-4)
        try:
            for command in (["ratings"], ["diff", "bot", "greedy"], ["history", "bot"],
                            ["report", os.path.join(self.tmp, "league.html")]):
                with self.subTest(command=command[0]):
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                        code = league.main([path, *command])
                    self.assertEqual(code, 1)
                    self.assertIn(f"league: {command[0]}: no ratings: the rating fit did not converge", err.getvalue())
        finally:
            stats._polish = real
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "league.html")))


def league_run(target, run_id="r"):
    """tools/match's run in the store of --league, as a run of three seeds
    of one line-up makes it."""
    from nimbro_tools import match, options
    args = options.Settings(league=target, run_id=run_id,
                            started=ls.now(), lineup=["bot,greedy,idle"], seeds=[1, 3], bot=[], arena=None,
                            build="build", arena_argv=[], cwd="/", time_limit_given=None,
                            exclude_crowded=False, sprt=None, lockstep=False, compute_fraction=1.0,
                            seating="clients")
    state = match.RunState(args, league_store=ls.open_store(target), place={"build": {"commit": "c0ffee"}})
    return match.LeagueRun(state, [])


# An SQLite store that refuses new games while the table outage has a row,
# as a full disk or a long lock would.
OUTAGE = ["CREATE TABLE outage (since TEXT)",
          "CREATE TRIGGER lost BEFORE INSERT ON games WHEN EXISTS (SELECT 1 FROM outage) "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"]


def fill_schema_1(execute, mark, record):
    """One run with one game in a first-schema store."""
    q = lambda sql: sql.replace("?", mark)
    execute(q("INSERT INTO meta (key, value) VALUES (?, ?), (?, ?)"),
            ("application", "nimbro-league", "schema_version", "1"))
    execute(q("INSERT INTO runs (id, uuid, started, settings, ended) VALUES (1, ?, ?, ?, ?)"),
            ("old-run", "2026-01-01T00:00:00Z", "{}", "complete"))
    for i, name in enumerate(["bot", "greedy", "idle"], 1):
        execute(q("INSERT INTO participants (id, name) VALUES (?, ?)"), (i, name))
    v = identity()
    execute(q("INSERT INTO versions (id, participant, key, identity, first_seen) VALUES (1, 1, ?, ?, ?)"),
            (v["id"], json.dumps(v), "2026-01-01T00:00:00Z"))
    execute(q("INSERT INTO games (id, run, job, seed, lineup, outcome, recorded, record) "
              "VALUES (1, 1, '1', '1', 'bot,greedy,idle', 'played', ?, ?)"), ("2026-01-01T00:00:00Z", record))
    for seat, version in ((0, 1), (1, None), (2, None)):
        execute(q("INSERT INTO seats (game, seat, participant, version, vapor) VALUES (1, ?, ?, ?, 1.0)"),
                (seat, seat + 1, version))


# ---------------------------------------------------------------- PostgreSQL

PASSWORD = "s3cret-Pw"


class PostgreSQLServer:
    """A PostgreSQL server of Debian's package in a temporary folder, on a
    Unix socket there only, run as an unprivileged user (initdb and
    postgres refuse root); the superuser 'league' logs in by password."""

    def __init__(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
        if not bins:
            raise unittest.SkipTest("postgresql is not installed (Debian: postgresql)")
        if importlib.util.find_spec("psycopg2") is None:
            raise unittest.SkipTest("psycopg2 is not installed (Debian: python3-psycopg2)")
        bindir = os.path.dirname(bins[-1])
        self.folder = tempfile.mkdtemp(prefix="nimbro-pg-")
        data = os.path.join(self.folder, "data")
        pwfile = os.path.join(self.folder, "pw")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        prefix = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for path in (self.folder, pwfile):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", "--"]
        subprocess.run([*prefix, os.path.join(bindir, "initdb"), "-D", data, "-U", "league", "-E", "UTF8",
                        "--auth=scram-sha-256", f"--pwfile={pwfile}", "--no-sync"],
                       check=True, capture_output=True, cwd=self.folder)
        self.log = open(os.path.join(self.folder, "log"), "w")
        self.proc = subprocess.Popen([*prefix, os.path.join(bindir, "postgres"), "-D", data, "-k", self.folder,
                                      "-c", "listen_addresses=", "-c", "fsync=off"],
                                     stdout=self.log, stderr=subprocess.STDOUT, cwd=self.folder)
        socket = os.path.join(self.folder, ".s.PGSQL.5432")
        deadline = time.monotonic() + 60
        while True:
            if os.path.exists(socket):
                try:
                    self.connect("postgres").close()
                    break
                except Exception:
                    pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the PostgreSQL server did not start: " + open(self.log.name).read()[-2000:])
            time.sleep(0.2)
        self.made = 0

    def url(self, db, password=PASSWORD):
        auth = f"league:{password}" if password else "league"
        return f"postgresql://{auth}@/{db}?host={self.folder}"

    def connect(self, db):
        import psycopg2
        c = psycopg2.connect(self.url(db))
        c.autocommit = True
        return c

    def new_database(self):
        self.made += 1
        name = f"store{self.made}"
        with contextlib.closing(self.connect("postgres")) as c:
            c.cursor().execute(f"CREATE DATABASE {name}")
        return name

    def stop(self):
        self.proc.send_signal(signal.SIGINT)  # a fast shutdown
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class PostgreSQL(StoreChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PostgreSQLServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def target(self):
        return self.server.url(self.server.new_database())

    def db_of(self, target):
        return target.split("@/", 1)[1].split("?", 1)[0]

    def execute(self, target, sql):
        with contextlib.closing(self.server.connect(self.db_of(target))) as c:
            c.cursor().execute(sql)

    def rows(self, target, sql):
        with contextlib.closing(self.server.connect(self.db_of(target))) as c:
            cur = c.cursor()
            cur.execute(sql)
            return cur.fetchall()

    def tables(self, target):
        return [r[0] for r in self.rows(target, "SELECT table_name FROM information_schema.tables "
                                                "WHERE table_schema = current_schema() ORDER BY table_name")]

    def make_schema_1(self, target, record):
        with contextlib.closing(self.server.connect(self.db_of(target))) as c:
            cur = c.cursor()
            for sql in SCHEMA_1:
                cur.execute(sql.format(serial="SERIAL PRIMARY KEY"))
            fill_schema_1(cur.execute, "%s", record)
            cur.execute("SELECT setval(pg_get_serial_sequence('games', 'id'), 1)")

    def test_the_password_comes_from_libpq_and_never_shows(self):
        db = self.server.new_database()
        wrong = self.server.url(db, password="Wr0ng-Pw")
        with self.assertRaises(ls.StoreError) as e:
            ls.open_store(wrong)
        self.assertNotIn("Wr0ng-Pw", str(e.exception))
        self.assertIn("league:***@", str(e.exception))
        self.assertIn("password authentication failed", str(e.exception))
        bare = self.server.url(db, password=None)
        with tempfile.TemporaryDirectory() as tmp:
            passfile = os.path.join(tmp, "pgpass")
            with open(passfile, "w") as f:
                f.write(f"*:*:*:league:{PASSWORD}\n")
            os.chmod(passfile, 0o600)
            for env in ({"PGPASSWORD": PASSWORD}, {"PGPASSFILE": passfile}):
                with self.subTest(env=sorted(env)), patched_environ(env):
                    store = ls.open_store(bare)
                    self.assertNotIn(PASSWORD, store.name)
                    store.close()
        # tools/match shows the store without the password, refusing it.
        r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--games", "1", "--league", wrong],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertNotIn("Wr0ng-Pw", r.stdout + r.stderr)
        self.assertIn("--league: postgresql://league:***@", r.stderr)

    def test_a_locked_store_is_refused_after_the_wait(self):
        target = self.target()
        ls.open_store(target).close()
        with contextlib.closing(self.server.connect(self.db_of(target))) as c:
            c.autocommit = False
            c.cursor().execute("LOCK TABLE meta IN ACCESS EXCLUSIVE MODE")
            with self.assertRaises(ls.StoreError) as e:
                ls.open_store(target, busy_seconds=0.3)
            c.rollback()
        self.assertIn("is locked by another program", str(e.exception))

    def test_a_lost_connection_is_made_again(self):
        target = self.target()
        with contextlib.closing(ls.open_store(target)) as store:
            store.begin_run("r", {})
            store.record_game("r", game(1))
            with contextlib.closing(self.server.connect("postgres")) as c:
                cur = c.cursor()
                cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s "
                            "AND pid <> pg_backend_pid()", (self.db_of(target),))
                self.assertEqual([r[0] for r in cur.fetchall()], [True])  # as a restart of the server does
            store.record_game("r", game(2))
            store.end_run("r", "complete")
        self.assertEqual(self.rows(target, "SELECT job FROM games ORDER BY job"), [("1",), ("2",)])
        self.assertEqual(self.rows(target, "SELECT ended FROM runs"), [("complete",)])

    def test_a_real_run_records_into_postgresql(self):
        target = self.target()
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "run.json")
            r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--games", "2",
                                "--lineup", "greedy", "--arena-args", "--max-ticks 150", "--jobs", "2",
                                "--json", out, "--league", target], capture_output=True, text=True, timeout=180)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                doc = json.load(f)
        store = ls.open_store(target)
        try:
            league = lr.load(store)
        finally:
            store.close()
        self.assertEqual(len(league["games"]), 2)
        self.assertEqual([r["uuid"] for r in league["runs"]], [doc["settings"]["run_id"]])
        self.assertEqual({s["participant"] for g in league["games"] for s in g["seats"]}, {NIMBRO, "greedy"})
        self.assertEqual(doc["league"], ls.redacted(target))
        self.assertNotIn(PASSWORD, json.dumps(doc) + r.stdout + r.stderr)


@contextlib.contextmanager
def patched_environ(values):
    old = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


# -------------------------------------------------------------------- runs

def league_cli(store, *args):
    return subprocess.run([sys.executable, LEAGUE, store, *args], capture_output=True, text=True, timeout=120)


class Runs(unittest.TestCase):
    """Real tools/match runs into one SQLite store: two at once, then one
    killed (kill -9) and resumed with one of its bots edited in between."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="nimbro-league-runs-")
        cls.store = os.path.join(cls.tmp, "league.db")
        cls.quitter = os.path.join(cls.tmp, "quitter.py")
        with open(cls.quitter, "w") as f:
            f.write(QUITTER)
        os.chmod(cls.quitter, 0o755)
        argv = [sys.executable, MATCH, "--arena", ARENA, "--league", cls.store, "--jobs", "2"]
        both = [subprocess.Popen([*argv, "--lineup", f"nimbro,{cls.quitter},greedy", "--build",
                                  os.path.dirname(os.path.dirname(os.path.dirname(NIMBRO))),
                                  "--seeds", f"{1 + 3 * k}..{3 + 3 * k}", "--arena-args", "--max-ticks 150",
                                  "--json", os.path.join(cls.tmp, f"run{k}.json"),
                                  "--report", os.path.join(cls.tmp, f"run{k}.html")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for k in range(2)]
        cls.outputs = [p.communicate(timeout=240) + (p.returncode,) for p in both]
        # The third run: killed at once when its first game is in the store.
        cls.killed_json = os.path.join(cls.tmp, "killed.json")
        killed = subprocess.Popen([*argv, "--lineup", f"{cls.quitter},nimbro,idle", "--games", "6", "--build",
                                   os.path.dirname(os.path.dirname(os.path.dirname(NIMBRO))),
                                   "--jobs", "1", "--arena-args", "--max-ticks 400", "--json", cls.killed_json],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 180
        cls.in_store_at_kill = None
        while time.monotonic() < deadline and killed.poll() is None:
            try:
                with contextlib.closing(sqlite3.connect(cls.store, timeout=5)) as db:
                    n = db.execute("SELECT COUNT(*) FROM games g JOIN runs r ON r.id = g.run WHERE "
                                   "r.settings LIKE '%nimbro,idle%'").fetchone()[0]
            except sqlite3.Error:
                n = 0
            if n >= 1:
                killed.kill()  # the runner alone, as kill -9 would
                break
            time.sleep(0.1)
        killed.wait(timeout=60)
        cls.killed_code = killed.returncode
        cls.journal = record.journal_path(cls.killed_json)
        cls.journal_games = {g["job"]: g for g in record.read_journal(cls.journal)["games"]}
        cls.journal_at_kill = shutil.copy(cls.journal, os.path.join(cls.tmp, "at-kill.journal.jsonl"))
        with contextlib.closing(sqlite3.connect(cls.store)) as db:
            cls.in_store_at_kill = {r[0]: json.loads(r[1]) for r in db.execute(
                "SELECT g.job, g.record FROM games g JOIN runs r ON r.id = g.run WHERE r.settings LIKE '%nimbro,idle%'")}
        # Its parallel and games end with it; then the bot is edited and the run resumed.
        time.sleep(3)
        with open(cls.quitter, "a") as f:
            f.write("# edited: a new version\n")
        cls.resumed = subprocess.run([sys.executable, MATCH, "--resume", cls.journal, "--league", cls.store,
                                      "--jobs", "2"],
                                     capture_output=True, text=True, timeout=240)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def docs(self):
        out = []
        for k in range(2):
            with open(os.path.join(self.tmp, f"run{k}.json")) as f:
                out.append(json.load(f))
        return out

    def test_two_runs_at_once_lose_nothing(self):
        for out, err, code in self.outputs:
            self.assertEqual(code, 0, out + err)
        with contextlib.closing(ls.open_store(self.store)) as store:
            league = lr.load(store)
        for doc in self.docs():
            run = next(r for r in league["runs"] if r["uuid"] == doc["settings"]["run_id"])
            self.assertEqual(run["ended"], "complete")
            stored = {g["seed"]: g for g in league["games"] if g["run"] == run["id"]}
            self.assertEqual(sorted(stored), sorted(str(g["seed"]) for g in doc["games"]))
            for g in doc["games"]:
                s = stored[str(g["seed"])]
                self.assertEqual([x["participant"] for x in s["seats"]], [x["participant"] for x in g["seats"]])
                places = {i: k + 1 for k, group in enumerate(g["order"]) for i in group}
                self.assertEqual([x["place"] for x in s["seats"]], [places[i] for i in range(len(g["seats"]))])
                versions = [x.get("version", {}).get("id") for x in g["seats"]]
                self.assertEqual([x["version"] for x in s["seats"]], versions)
                # Every client's seat (the built-in's rotates through them) has its version.
                self.assertTrue(all(v is not None for x, v in zip(g["seats"], versions) if x["kind"] == "client"), g)
                self.assertIn(None, [v for x, v in zip(g["seats"], versions) if x["kind"] == "greedy"])
            # The run's ratings: greedy at 0, and the two bots' difference.
            self.assertEqual(doc["ratings_anchor"], "greedy")
            self.assertEqual(doc["ratings"]["greedy"]["rating"], 0.0)
            self.assertEqual({doc["rating_difference"]["a"], doc["rating_difference"]["b"]}, {"nimbro", self.quitter})
            self.assertEqual(doc["versions"]["nimbro"]["files"][NIMBRO], common.file_digest(NIMBRO))
        self.assertIn("greedy at 0", self.outputs[0][0])
        self.assertRegex(self.outputs[0][0], r"\n\S+ - \S+: [+-]\d+ rating points \[[+-]\d+, [+-]\d+\] \(95%\)")

    def test_the_league_counts_wins_as_the_runs_did(self):
        with contextlib.closing(ls.open_store(self.store)) as store:
            league = lr.load(store)
        lineup = f"nimbro,{self.quitter},greedy"
        rows = {r["participant"]: r for r in stats.league_rows(league["games"]) if r["lineup"] == lineup}
        for name in ("nimbro", self.quitter, "greedy"):
            with self.subTest(name=name):
                runs = [r for doc in self.docs() for r in doc["summary"]["rows"] if r["participant"] == name]
                for field in ("games", "wins", "losses", "draws"):
                    self.assertEqual(rows[name][field], sum(r[field] for r in runs), field)

    def test_a_killed_run_keeps_its_games_and_its_resume_counts_none_twice(self):
        self.assertEqual(self.killed_code, -signal.SIGKILL)
        # Every game the run had finished is in the store, as in its journal.
        self.assertGreaterEqual(len(self.in_store_at_kill), 1)
        self.assertLess(len(self.in_store_at_kill), 6)
        # (A game goes to the journal first, then to the store: a kill
        # between the two leaves it in the journal alone, and its resume
        # records it.)
        journalled = {j for j, g in self.journal_games.items() if g["outcome"] != "failed"}
        self.assertLessEqual(set(self.in_store_at_kill), journalled)
        self.assertLessEqual(len(journalled) - len(self.in_store_at_kill), 1)
        for job, g in self.in_store_at_kill.items():
            self.assertEqual(g, self.journal_games[job])
        self.assertEqual(self.resumed.returncode, 0, self.resumed.stdout + self.resumed.stderr)
        with contextlib.closing(ls.open_store(self.store)) as store:
            rows = store.query("SELECT g.job, g.seed, r.ended FROM games g JOIN runs r ON r.id = g.run "
                               "WHERE r.settings LIKE '%nimbro,idle%' ORDER BY g.seed")
            runs = store.query("SELECT COUNT(*) FROM runs WHERE settings LIKE '%nimbro,idle%'")
        self.assertEqual([r[1] for r in rows], [str(s) for s in range(1, 7)])
        self.assertEqual(len({r[0] for r in rows}), 6)
        self.assertEqual({r[2] for r in rows}, {"complete"})
        self.assertEqual(runs, [(1,)])
        # The games before the kill are of the first version, those after of the edited bot.
        r = league_cli(self.store, "ratings", "--versions")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len([line for line in r.stdout.splitlines() if line.startswith(f"| {self.quitter}@")]), 2)
        r = league_cli(self.store, "games", self.quitter)
        # 6 in the runs at once, 6 in this one: of the two versions.
        self.assertRegex(r.stdout, rf"^12 game\(s\) of {re.escape(self.quitter)} \(versions [0-9a-f]{{12}}, [0-9a-f]{{12}}\):")

    def test_tools_league_reads_the_whole_history(self):
        r = league_cli(self.store, "ratings")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("greedy at 0", r.stdout)
        self.assertRegex(r.stdout, r"\| greedy +\| \+0 +\| anchor +\| 6 ")
        self.assertRegex(r.stdout, r"\| nimbro +\| [+-]\d+ +\| \[[+-]\d+, [+-]\d+\] +\| 12 ")
        r = league_cli(self.store, "ratings", "--anchor", "none")
        self.assertIn("mean 0", r.stdout)
        r = league_cli(self.store, "diff", "nimbro", self.quitter)
        self.assertRegex(r.stdout, rf"^nimbro - {self.quitter}: [+-]\d+ rating points \[[+-]\d+, [+-]\d+\] \(95%\)")
        r = league_cli(self.store, "pairwise")
        self.assertIn("ahead of ->", r.stdout)
        r = league_cli(self.store, "history", "nimbro")
        self.assertEqual(len([line for line in r.stdout.splitlines() if line.startswith("| ")]) - 1, 3)  # three runs
        r = league_cli(self.store, "history", "nobody")
        self.assertEqual(r.returncode, 1)
        self.assertIn("'nobody' has no games", r.stderr)
        # A reader that goes away (`| head`) ends it quietly.
        read, write = os.pipe()
        os.close(read)
        p = subprocess.run([sys.executable, LEAGUE, self.store, "games", "nimbro"], stdout=write,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        os.close(write)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        r = league_cli(self.store, "ratings", "--anchor", "random")
        self.assertEqual(r.returncode, 1)
        self.assertIn("--anchor random: it has no played games", r.stderr)

    def test_import_adds_a_run_once(self):
        fresh = os.path.join(self.tmp, "imported.db")
        run0 = os.path.join(self.tmp, "run0.json")
        for _ in range(2):
            r = league_cli(fresh, "import", run0)
            self.assertEqual(r.returncode, 0, r.stderr)
        with contextlib.closing(ls.open_store(fresh)) as store:
            self.assertEqual(store.query("SELECT COUNT(*) FROM games"), [(3,)])
            self.assertEqual(store.query("SELECT COUNT(*) FROM runs"), [(1,)])
        # Into the store that recorded it: nothing new; nor from a journal.
        with contextlib.closing(ls.open_store(self.store)) as store:
            before = store.query("SELECT COUNT(*) FROM games")
        r = league_cli(self.store, "import", run0, self.journal_at_kill, self.killed_json)
        self.assertEqual(r.returncode, 0, r.stderr)
        with contextlib.closing(ls.open_store(self.store)) as store:
            self.assertEqual(store.query("SELECT COUNT(*) FROM games"), before)
        text = os.path.join(self.tmp, "notes.txt")
        with open(text, "w") as f:
            f.write("hello\n")
        r = league_cli(fresh, "import", text)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"import {text}: neither the JSON of a match run nor its journal", r.stderr)

    def test_a_run_whose_store_missed_games_says_how_to_add_them_and_fails(self):
        store, out = os.path.join(self.tmp, "missing.db"), os.path.join(self.tmp, "missing.json")
        ls.open_store(store).close()
        with contextlib.closing(sqlite3.connect(store)) as db:  # the second seed's game is refused
            db.execute("CREATE TRIGGER lost BEFORE INSERT ON games WHEN NEW.seed = '2' "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
        r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--games", "3",
                            "--lineup", "greedy", "--arena-args", "--max-ticks 150", "--jobs", "2",
                            "--json", out, "--league", store], capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("3 games: 3 played, 0 failed", r.stdout)
        self.assertIn(f"1 game(s) of this run are not in {store}", r.stderr)
        self.assertIn(f"tools/league {store} import {out} adds them", r.stderr)
        with contextlib.closing(sqlite3.connect(store)) as db:
            self.assertEqual(db.execute("SELECT ended FROM runs").fetchall(), [("complete; 1 game(s) not recorded",)])
            db.execute("DROP TRIGGER lost")
        r = league_cli(store, "import", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with contextlib.closing(sqlite3.connect(store)) as db:
            self.assertEqual(db.execute("SELECT seed FROM games ORDER BY seed").fetchall(), [("1",), ("2",), ("3",)])
            self.assertEqual(db.execute("SELECT ended FROM runs").fetchall(), [("complete",)])

    def test_pages_show_date_commit_versions_in_chromium(self):
        from chromium_pipe import Chromium
        page = os.path.join(self.tmp, "league.html")
        r = league_cli(self.store, "report", page)
        self.assertEqual(r.returncode, 0, r.stderr)
        browser = Chromium(width=1280)
        try:
            browser.load(page)
            self.assertEqual(browser.errors(), [])
            self.assertEqual(browser.requests(), ["file://" + page])
            figures = browser.eval("[...document.querySelectorAll('figure')].map(f => [f.id, "
                                   "f.querySelectorAll('svg path, svg use').length])")
            self.assertEqual(sorted(f[0] for f in figures),
                             sorted(["fig-win-rates", "fig-ratings", "fig-history", "fig-pairwise", "fig-lengths"]))
            self.assertTrue(all(n > 20 for _, n in figures), figures)
            facts = browser.eval("document.getElementById('run').innerText")
            head = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()
            self.assertRegex(facts, rf"commits\s+{head or 'unknown'}")  # a copy of the tree without git: unknown
            self.assertRegex(facts, r"date\s+20\d\d-\d\d-\d\dT")
            with contextlib.closing(ls.open_store(self.store)) as store:
                versions = store.query("SELECT key FROM versions")
            cells = browser.eval("[...document.querySelectorAll('#versions tbody tr')].map(tr => tr.cells[1].textContent)")
            self.assertEqual(sorted(cells), sorted(k[0][:12] for k in versions))
            self.assertIn("greedy is at 0", browser.eval("document.getElementById('ratings').innerText"))
            runs = browser.eval("document.querySelectorAll('#runs tbody tr').length")
            self.assertEqual(runs, 3)
            shot = os.path.join(self.tmp, "league.png")
            browser.screenshot(shot)
            if os.environ.get("NIMBRO_SCREENSHOT_DIR"):
                shutil.copy(shot, os.path.join(os.environ["NIMBRO_SCREENSHOT_DIR"], "league.png"))
            # The run page: its date, commit and versions, and the two bots' difference.
            run_page = os.path.join(self.tmp, "run0.html")
            browser.load(run_page)
            self.assertEqual(browser.errors(), [])
            facts = browser.eval("document.getElementById('run').innerText")
            doc = self.docs()[0]
            self.assertRegex(facts, rf"commit\s+{doc['commit'] or 'unknown'}")
            self.assertIn(doc["started"], facts)
            for name, v in doc["versions"].items():
                self.assertIn(f"{name}: {common.version_label(v)}", facts)
            ratings = browser.eval("document.getElementById('ratings').innerText")
            self.assertIn("greedy is at 0", ratings)
            self.assertRegex(ratings, r"\u2212|\+")
            self.assertEqual(browser.eval("document.querySelectorAll('#ratings p.difference').length"), 1)
        finally:
            browser.close()



class HostsRun(unittest.TestCase):
    def test_the_runner_records_the_games_of_its_hosts(self):
        from sshd_hosts import SshdHosts
        with tempfile.TemporaryDirectory() as tmp:  # in this machine's /tmp, which the hosts do not see
            store, hosts_file = os.path.join(tmp, "league.db"), os.path.join(tmp, "hosts.txt")
            with open(hosts_file, "w") as f:
                f.write("2/h1\n2/h2\n")
            with SshdHosts(["h1", "h2"]) as hosts:
                r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--games", "6",
                                    "--lineup", "greedy", "--hosts", hosts_file, "--ssh", hosts.ssh,
                                    "--arena-args", "--max-ticks 150", "--league", store,
                                    "--json", os.path.join(tmp, "run.json")], capture_output=True, text=True, timeout=240)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with contextlib.closing(ls.open_store(store)) as s:
                rows = s.query("SELECT seed, host, outcome FROM games ORDER BY CAST(seed AS INTEGER)")
        self.assertEqual([x[0] for x in rows], [str(i) for i in range(1, 7)])
        self.assertNotIn("failed", {x[2] for x in rows})
        self.assertLessEqual({x[1] for x in rows}, {"h1", "h2"})

if __name__ == "__main__":
    unittest.main()
