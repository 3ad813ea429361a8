"""The league's results store: every game of every run of tools/match, in
one SQLite file (Python's sqlite3) or one PostgreSQL database (psycopg2,
given as a postgresql:// URL or any libpq connection string).

Tables: meta (the application's name and the schema's version), runs,
participants (a name), versions (a participant's identity: the content
hashes of the files it ran, its arguments, for builds of this tree the
commit), games (one per run and job: a later record of the same job
replaces the earlier, so a resumed run or an import counts no game twice)
and seats (one per storm of a played game). Every game is written in a
transaction of its own, so that a run killed at any moment leaves every
game it finished in the store.

A store is only ever written when it is one of ours of a schema this code
knows (an older one is migrated first); anything else is refused with
StoreError, and left as it is.

See docs/match.md.
"""

import json
import os
import re
import sqlite3
import threading
import time
import urllib.parse

from nimbro_tools import common

APPLICATION = "nimbro-league"
SCHEMA_VERSION = 2
BUSY_SECONDS = 30.0  # how long a store locked by another writer is waited for
SQLITE_HEADER = b"SQLite format 3\x00"

# Schema versions: 1, the first; 2 adds each game's load (games at once per
# core of its host) and each seat's place (1 the best; a tie shares one).
# Columns are kept to types both back-ends share; seeds (up to 2^64-1)
# do not fit a signed 64-bit integer, so they are text.
SCHEMA = [
    """CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)""",
    """CREATE TABLE runs (
         id {serial}, uuid TEXT NOT NULL UNIQUE, started TEXT, finished TEXT, commit_id TEXT,
         host TEXT, settings TEXT, ended TEXT)""",
    """CREATE TABLE participants (id {serial}, name TEXT NOT NULL UNIQUE)""",
    """CREATE TABLE versions (
         id {serial}, participant INTEGER NOT NULL REFERENCES participants(id), key TEXT NOT NULL UNIQUE,
         identity TEXT NOT NULL, commit_id TEXT, first_seen TEXT NOT NULL)""",
    """CREATE TABLE games (
         id {serial}, run INTEGER NOT NULL REFERENCES runs(id), job TEXT NOT NULL, attempt INTEGER,
         seed TEXT, lineup TEXT, outcome TEXT NOT NULL, winner TEXT, ticks INTEGER, reason TEXT,
         wall_seconds REAL, load REAL, replay TEXT, abnormal TEXT, host TEXT, recorded TEXT NOT NULL,
         record TEXT NOT NULL, UNIQUE (run, job))""",
    """CREATE TABLE seats (
         game INTEGER NOT NULL REFERENCES games(id) ON DELETE CASCADE, seat INTEGER NOT NULL,
         participant INTEGER NOT NULL REFERENCES participants(id), version INTEGER REFERENCES versions(id),
         vapor REAL, place INTEGER, PRIMARY KEY (game, seat))""",
    """CREATE INDEX seats_version ON seats(version)""",
    """CREATE INDEX seats_participant ON seats(participant)""",
]
TABLES = ("meta", "runs", "participants", "versions", "games", "seats")


class StoreError(Exception):
    """A store that cannot be used, in words for the user."""


class BadRecord(StoreError):
    """A game record with a field of the wrong kind: nothing of it is
    written; the store is fine."""


# The fields of a game record that are stored as text: each a string or
# absent (null).
TEXT_FIELDS = ("lineup", "outcome", "reason", "replay", "abnormal", "host")


def record_problem(g):
    """Why the game record g cannot be stored as it is (a field of another
    kind where text belongs), or None."""
    for field in TEXT_FIELDS:
        x = g.get(field)
        if x is not None and not isinstance(x, str):
            return f"the field '{field}' is {_kind(x)}, not text"
    for i, s in enumerate(g.get("seats") if isinstance(g.get("seats"), list) else []):
        v = s.get("version") if isinstance(s, dict) else None
        if isinstance(v, dict) and v.get("commit") is not None and not isinstance(v["commit"], str):
            return f"the field 'seats[{i}].version.commit' is {_kind(v['commit'])}, not text"
    return None


def _kind(x):
    kinds = {list: "a list", dict: "an object", bool: "true or false", int: "a number", float: "a number"}
    return kinds.get(type(x), type(x).__name__)


def sprt_ended(result):
    """How a run of a sequential test ended, in a run's `ended` words, from
    its test's result (the JSON's `sprt`): decided and how, or undecided;
    None when the result says neither."""
    if not isinstance(result, dict) or not isinstance(result.get("verdict"), str):
        return None
    if result.get("decision") in ("H0", "H1"):
        return f"decided: {result['verdict']}"
    return result["verdict"]


def now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


# The keywords of a libpq connection string ("host=... dbname=..."): one
# that starts with any of them names a PostgreSQL database, not a file.
LIBPQ_KEYWORDS = (
    "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "require_auth", "channel_binding",
    "connect_timeout", "client_encoding", "options", "application_name", "fallback_application_name",
    "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
    "replication", "gssencmode", "sslmode", "requiressl", "sslnegotiation", "sslcompression", "sslcert",
    "sslkey", "sslpassword", "sslcertmode", "sslrootcert", "sslcrl", "sslcrldir", "sslsni",
    "requirepeer", "ssl_min_protocol_version", "ssl_max_protocol_version", "krbsrvname", "gsslib",
    "gssdelegation", "service", "target_session_attrs", "load_balance_hosts")
LIBPQ_START = r"\s*(" + "|".join(LIBPQ_KEYWORDS) + r")\s*="
# The endings of an SQLite store's file name.
SQLITE_SUFFIXES = (".db", ".sqlite", ".sqlite3")


def is_url(target):
    """Whether target names a PostgreSQL database rather than a file."""
    return bool(re.match(r"postgres(ql)?://", target)) or bool(re.match(LIBPQ_START, target))


def file_target_error(target):
    """Why target cannot be taken for the name of a new SQLite store, or
    None: a new store's file ends in .db, .sqlite or .sqlite3, so that a
    mistyped URL or connection string (and the password in it) never
    becomes a file name. An existing file is judged by its contents."""
    if os.path.exists(target) or target.lower().endswith(SQLITE_SUFFIXES):
        return None
    shown = redacted(target)
    if re.search(r"(?i)password\s*=", target) or re.search(r"\w\s*=\s*\S", target) or "://" in target:
        return (f"'{shown}' is neither a file ending in {', '.join(SQLITE_SUFFIXES)} nor a PostgreSQL "
                f"database (a postgresql:// URL, or a connection string of libpq keywords such as "
                f"'host=db.example dbname=ladder')")
    return (f"{shown}: a new league store's file name ends in {', '.join(SQLITE_SUFFIXES)} (or name a "
            f"PostgreSQL database: a postgresql:// URL or a libpq connection string)")


def target_error(target):
    """Why target cannot name a store, or None; checked before anything is
    opened: a postgresql:// URL must parse (a bracket left open is no
    host), and a file that exists must be a regular file (opening a named
    pipe would wait for a writer for ever)."""
    if re.match(r"postgres(ql)?://", target):
        try:
            urllib.parse.urlsplit(target)
        except ValueError as e:
            return f"{redacted(target)} is not a valid postgresql:// URL ({e})"
        return None
    if is_url(target) or not os.path.exists(target) or os.path.isdir(target):
        return None
    why = common.input_error(target)
    return f"{target} is not a league store ({why}); it is left as it is" if why else None


def redacted(target):
    """target as it may be shown: a password in the URL or the connection
    string replaced by ***."""
    if re.match(r"postgres(ql)?://", target):
        try:
            urllib.parse.urlsplit(target)
        except ValueError:
            # Not a URL that parses: whatever stands between // and the
            # last @ may hold a password.
            return re.sub(r"^(postgres(?:ql)?://[^/?#]*?):[^/?#]*@", r"\1:***@", target)
        parts = urllib.parse.urlsplit(target)
        netloc = parts.netloc
        if "@" in netloc:
            user, _, host = netloc.rpartition("@")
            if ":" in user:
                user = user.split(":", 1)[0] + ":***"
            netloc = f"{user}@{host}"
        query = re.sub(r"(?i)(password=)[^&]*", r"\1***", parts.query)
        # Put together by hand: urlunsplit drops the '//' of an empty host
        # (postgresql:///db), which then is no URL any more.
        return (f"{parts.scheme}://{netloc}{parts.path}" + (f"?{query}" if query else "")
                + (f"#{parts.fragment}" if parts.fragment else ""))
    return re.sub(r"(?i)(password\s*=\s*)('(?:[^'\\]|\\.)*'|\S+)", r"\1***", target)


def _password_of(target):
    if re.match(r"postgres(ql)?://", target):
        try:
            password = urllib.parse.urlsplit(target).password
        except ValueError:
            password = None
        found = re.search(r"(?i)password=([^&]*)", urllib.parse.urlsplit(target).query)
        return password or (urllib.parse.unquote(found.group(1)) if found else None)
    found = re.search(r"(?i)password\s*=\s*('(?:[^'\\]|\\.)*'|\S+)", target)
    return found.group(1).strip("'") if found else None


# ------------------------------------------------------------------ opening

def open_store(target, busy_seconds=BUSY_SECONDS):
    """The store at target (a file's path, made when it does not exist, or a
    PostgreSQL URL), checked, created or migrated. Raises StoreError."""
    if not isinstance(target, str) or not target.strip():
        raise StoreError("the store's name is empty")
    why = target_error(target)
    if why:
        raise StoreError(why)
    if is_url(target):
        return Store(_PostgreSQL(target, busy_seconds))
    error = file_target_error(target)
    if error:
        raise StoreError(error)
    return Store(_SQLite(target, busy_seconds))


class _SQLite:
    kind = "sqlite"
    placeholder = "?"
    serial = "INTEGER PRIMARY KEY"

    def __init__(self, path, busy_seconds):
        self.name = path
        if os.path.isdir(path):
            raise StoreError(f"{path} is a folder, not a league store")
        fresh = not os.path.exists(path) or os.path.getsize(path) == 0
        if not fresh:
            try:
                with open(path, "rb") as f:
                    head = f.read(len(SQLITE_HEADER))
            except OSError as e:
                raise StoreError(f"{path}: cannot be read: {e.strerror}")
            if head != SQLITE_HEADER:
                raise StoreError(f"{path} is not a league store (not an SQLite database: another kind of "
                                 f"file); it is left as it is")
        mode = "rwc" if fresh else "rw"
        uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + f"?mode={mode}"
        try:
            self.db = sqlite3.connect(uri, uri=True, timeout=busy_seconds, isolation_level=None,
                                      check_same_thread=False)
        except sqlite3.Error as e:
            raise StoreError(f"{path}: cannot be opened: {e}")
        self.busy_seconds = busy_seconds
        self.fresh = fresh

    def begin(self):
        self.db.execute("BEGIN IMMEDIATE")

    def commit(self):
        self.db.execute("COMMIT")

    def rollback(self):
        if self.db.in_transaction:
            self.db.execute("ROLLBACK")

    def execute(self, sql, params=()):
        return self.db.execute(sql, params)

    def tables(self):
        return {r[0] for r in self.db.execute("SELECT name FROM sqlite_master WHERE type='table'")}

    def prepare(self):
        """WAL and foreign keys; a damaged file is found here."""
        try:
            if self._write_ahead_logging().lower() != "wal":
                raise StoreError(f"{self.name}: cannot use write-ahead logging there")
            self.db.execute("PRAGMA foreign_keys=ON")
            self.db.execute("PRAGMA synchronous=FULL")
            check = self.db.execute("PRAGMA quick_check").fetchall()
        except sqlite3.OperationalError as e:
            if "locked" in str(e) or "busy" in str(e):
                raise _locked(self)
            raise StoreError(f"{self.name} is damaged ({e}); it is left as it is")
        except sqlite3.DatabaseError as e:
            raise StoreError(f"{self.name} is damaged ({e}); it is left as it is")
        if check != [("ok",)]:
            raise StoreError(f"{self.name} is damaged ({check[0][0]}); it is left as it is")

    def _write_ahead_logging(self):
        """Switches to WAL; the journal mode it has. SQLite answers "locked"
        at once, without its busy wait, while another program opens and
        switches the same new file (two runs that make one store at once),
        so the switch is tried again every 10 ms for up to busy_seconds."""
        deadline = time.monotonic() + self.busy_seconds
        while True:
            try:
                return self.db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
            except sqlite3.OperationalError as e:
                if not ("locked" in str(e) or "busy" in str(e)) or time.monotonic() >= deadline:
                    raise
            time.sleep(0.01)

    def translate(self, e):
        """A StoreError for a database error."""
        if isinstance(e, sqlite3.OperationalError) and ("locked" in str(e) or "busy" in str(e)):
            return _locked(self)
        if type(e) is sqlite3.DatabaseError or "malformed" in str(e):
            return StoreError(f"{self.name} is damaged ({e}); it is left as it is")
        return StoreError(f"{self.name}: {e}")

    def close(self):
        self.db.close()


def _locked(backend):
    return StoreError(f"{backend.name} is locked by another program (waited {backend.busy_seconds:g} s); "
                      f"try again when it is done")


class _PostgreSQL:
    kind = "postgresql"
    placeholder = "%s"
    serial = "SERIAL PRIMARY KEY"

    def __init__(self, url, busy_seconds):
        self.name = redacted(url)
        self.password = _password_of(url)
        self.busy_seconds = busy_seconds
        try:
            import psycopg2
        except ImportError:
            raise StoreError("a PostgreSQL store needs psycopg2 (Debian package python3-psycopg2; "
                             "tools/setup.sh installs it)")
        self.psycopg2 = psycopg2
        self.url = url
        self.connect()
        self.fresh = False

    def connect(self):
        try:
            self.db = self.psycopg2.connect(self.url, connect_timeout=max(1, int(self.busy_seconds)))
        except self.psycopg2.Error as e:
            raise StoreError(f"{self.name}: cannot connect: {self.words(e)}")
        self.db.autocommit = True

    def lost(self):
        """Whether the connection is gone (the server restarted, the
        network dropped): a new one may be made."""
        return bool(self.db.closed)

    def words(self, e):
        """An error's message without the password, on one line."""
        text = " ".join(str(getattr(e, "pgerror", None) or e).split())
        if self.password:
            text = text.replace(self.password, "***")
        return text

    def begin(self):
        self.db.autocommit = False
        cur = self.db.cursor()
        cur.execute(f"SET LOCAL lock_timeout = '{int(self.busy_seconds * 1000)}ms'")

    def commit(self):
        self.db.commit()
        self.db.autocommit = True

    def rollback(self):
        if not self.db.closed:
            self.db.rollback()
            self.db.autocommit = True

    def execute(self, sql, params=()):
        cur = self.db.cursor()
        cur.execute(sql.replace("?", "%s"), params)
        return cur

    def tables(self):
        cur = self.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")
        return {r[0] for r in cur.fetchall()}

    def prepare(self):
        pass

    def translate(self, e):
        if getattr(e, "pgcode", None) in ("55P03", "57014"):  # lock_not_available, query_canceled
            return _locked(self)
        return StoreError(f"{self.name}: {self.words(e)}")

    def close(self):
        self.db.close()


# -------------------------------------------------------------- the store

class Store:
    """An open store; its methods may be called from several threads."""

    def __init__(self, backend):
        self.b = backend
        self.name = backend.name
        self.lock = threading.Lock()
        try:
            self.b.prepare()
            self._settle_schema()
        except StoreError:
            self.b.close()
            raise
        except Exception as e:
            self.b.rollback()
            error = self.b.translate(e) if self._database_error(e) else None
            self.b.close()
            if error:
                raise error
            raise

    def _database_error(self, e):
        if isinstance(e, sqlite3.Error):
            return True
        return self.b.kind == "postgresql" and isinstance(e, self.b.psycopg2.Error)

    def _transaction(self, work):
        """work() in one transaction; a StoreError for what went wrong. A
        PostgreSQL connection found lost (a restart of the server) is made
        again once and the work done in a new transaction: every work here
        may be done twice (a game recorded again replaces itself)."""
        with self.lock:
            try:
                return self._once(work)
            except StoreError:
                if not (self.b.kind == "postgresql" and self.b.lost()):
                    raise
            self.b.connect()
            return self._once(work)

    def _once(self, work):
        try:
            self.b.begin()
            result = work()
            self.b.commit()
            return result
        except StoreError:
            self.b.rollback()
            raise
        except Exception as e:
            if not self._database_error(e):
                self.b.rollback()
                raise
            try:
                self.b.rollback()
            except Exception:
                pass
            raise self.b.translate(e)

    def _settle_schema(self):
        """Creates the tables in a new store, migrates an older one; refuses
        one that is not ours or newer."""
        def work():
            if self.b.kind == "postgresql":
                # One creator or migrator at a time; the others then find it done.
                self.b.execute("SELECT pg_advisory_xact_lock(?)", (0x6E696D62,))
            tables = self.b.tables()
            if "meta" not in tables:
                ours = sorted(set(TABLES) & tables)
                if ours:
                    raise StoreError(f"{self.name} is not a league store: it has a table '{ours[0]}' but no "
                                     f"meta table naming {APPLICATION}; it is left as it is")
                if tables:
                    what = "an SQLite" if self.b.kind == "sqlite" else "a PostgreSQL"
                    raise StoreError(f"{self.name} is not a league store: {what} database of something "
                                     f"else (tables {', '.join(sorted(tables)[:3])}); it is left as it is")
                for sql in SCHEMA:
                    self.b.execute(sql.format(serial=self.b.serial))
                self.b.execute("INSERT INTO meta (key, value) VALUES (?, ?), (?, ?), (?, ?)",
                               ("application", APPLICATION, "schema_version", str(SCHEMA_VERSION),
                                "created", now()))
                return
            meta = dict(self.b.execute("SELECT key, value FROM meta").fetchall())
            if meta.get("application") != APPLICATION:
                raise StoreError(f"{self.name} is not a league store: its meta table names "
                                 f"{meta.get('application')!r}, not {APPLICATION}; it is left as it is")
            try:
                version = int(meta.get("schema_version"))
            except (TypeError, ValueError):
                raise StoreError(f"{self.name}: meta.schema_version is {meta.get('schema_version')!r}, "
                                 f"not a number; the store is left as it is")
            if version > SCHEMA_VERSION:
                raise StoreError(f"{self.name} is of schema version {version}, newer than this tool's "
                                 f"{SCHEMA_VERSION}: use the newer tools/match and tools/league that made it; "
                                 f"it is left as it is")
            if version < 1:
                raise StoreError(f"{self.name}: meta.schema_version is {version}; no such schema")
            while version < SCHEMA_VERSION:
                MIGRATIONS[version](self.b)
                version += 1
                self.b.execute("UPDATE meta SET value = ? WHERE key = ?", (str(version), "schema_version"))
        self._transaction(work)

    # ------------------------------------------------------------ writing

    def _id(self, sql_select, params, sql_insert, insert_params):
        """The id of a row, inserted when missing (another writer may insert
        it meanwhile: the insert then does nothing)."""
        row = self.b.execute(sql_select, params).fetchone()
        if row:
            return row[0]
        self.b.execute(sql_insert + " ON CONFLICT DO NOTHING", insert_params)
        return self.b.execute(sql_select, params).fetchone()[0]

    def _participant(self, name):
        return self._id("SELECT id FROM participants WHERE name = ?", (name,),
                        "INSERT INTO participants (name) VALUES (?)", (name,))

    def _version(self, participant_id, identity):
        key = identity.get("id") if isinstance(identity.get("id"), str) else common.version_id(identity)
        return self._id("SELECT id FROM versions WHERE key = ?", (key,),
                        "INSERT INTO versions (participant, key, identity, commit_id, first_seen) VALUES (?, ?, ?, ?, ?)",
                        (participant_id, key, common.json_text(identity, sort_keys=True), identity.get("commit"), now()))

    def begin_run(self, uuid, settings, commit=None, host=None, started=None):
        """Adds the run (or, for a resumed run, marks it as playing again)."""
        def work():
            row = self.b.execute("SELECT id FROM runs WHERE uuid = ?", (uuid,)).fetchone()
            if row:
                self.b.execute("UPDATE runs SET ended = ?, finished = NULL, commit_id = COALESCE(?, commit_id), "
                               "host = COALESCE(?, host) WHERE id = ?", ("playing", commit, host, row[0]))
            else:
                self.b.execute("INSERT INTO runs (uuid, started, commit_id, host, settings, ended) "
                               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                               (uuid, started or now(), commit, host, common.json_text(settings, sort_keys=True),
                                "playing"))
        self._transaction(work)

    def end_run(self, uuid, ended, finished=None):
        self._transaction(lambda: self.b.execute("UPDATE runs SET ended = ?, finished = ? WHERE uuid = ?",
                                                 (ended, finished or now(), uuid)))

    def record_game(self, uuid, game):
        """Writes one game of the run (tools/match's game record) in one
        transaction; the same run and job again replaces it."""
        def work():
            run = self.b.execute("SELECT id FROM runs WHERE uuid = ?", (uuid,)).fetchone()
            if run is None:
                raise StoreError(f"{self.name}: no run {uuid}")
            self._write_game(run[0], game)
        self._transaction(work)

    def _write_game(self, run_id, g):
        problem = record_problem(g)
        if problem:
            raise BadRecord(problem)
        seats = g.get("seats") if g.get("outcome") != "failed" and isinstance(g.get("seats"), list) else []
        winner = None
        w = g.get("winner_index")
        if isinstance(w, int) and 0 <= w < len(seats):
            winner = seat_name(seats[w])
        attempts = len(g["attempts"]) if isinstance(g.get("attempts"), list) else None
        values = (attempts, _text(g.get("seed")), g.get("lineup"),
                  g.get("outcome"), winner, _int(g.get("ticks")), g.get("reason"), _real(g.get("wall_seconds")),
                  game_load(g), g.get("replay"), g.get("abnormal"), g.get("host"), now(), common.json_text(g, sort_keys=True))
        row = self.b.execute("SELECT id, outcome FROM games WHERE run = ? AND job = ?",
                             (run_id, str(g["job"]))).fetchone()
        if row and row[1] != "failed" and g.get("outcome") == "failed":
            return  # a played game is never replaced by a failed attempt at it
        if row:
            game_id = row[0]
            self.b.execute("UPDATE games SET attempt = ?, seed = ?, lineup = ?, outcome = ?, winner = ?, ticks = ?, "
                           "reason = ?, wall_seconds = ?, load = ?, replay = ?, abnormal = ?, host = ?, recorded = ?, "
                           "record = ? WHERE id = ?", (*values, game_id))
            self.b.execute("DELETE FROM seats WHERE game = ?", (game_id,))
        else:
            game_id = self.b.execute(
                "INSERT INTO games (attempt, seed, lineup, outcome, winner, ticks, reason, wall_seconds, load, "
                "replay, abnormal, host, recorded, record, run, job) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "RETURNING id", (*values, run_id, str(g["job"]))).fetchone()[0]
        places = seat_places(g)
        for i, s in enumerate(seats):
            if not isinstance(s, dict):
                continue
            participant = self._participant(seat_name(s))
            identity = s.get("version") if isinstance(s.get("version"), dict) else None
            version = self._version(participant, identity) if identity else None
            self.b.execute("INSERT INTO seats (game, seat, participant, version, vapor, place) "
                           "VALUES (?, ?, ?, ?, ?, ?)", (game_id, i, participant, version, _real(s.get("vapor")),
                                                         places.get(i)))

    # ------------------------------------------------------------ reading

    def query(self, sql, params=()):
        with self.lock:
            try:
                return self.b.execute(sql, params).fetchall()
            except Exception as e:
                if self._database_error(e):
                    self.b.rollback()
                    raise self.b.translate(e)
                raise

    def close(self):
        with self.lock:
            self.b.close()


def seat_places(g):
    """{seat index: place} from a game's finishing order (1 the best)."""
    order = g.get("order")
    if g.get("outcome") == "failed" or not isinstance(order, list):
        return {}
    return {i: k + 1 for k, group in enumerate(order) if isinstance(group, list)
            for i in group if isinstance(i, int)}


def game_load(g):
    """Games at once per core of the game's host, or None when unknown."""
    at_once, cores = _real(g.get("games_at_once")), _real(g.get("host_cores"))
    return at_once / cores if at_once and cores else None


def _migrate_1(b):
    """1 -> 2: each game's load and each seat's place, from the records."""
    b.execute("ALTER TABLE games ADD COLUMN load REAL")
    b.execute("ALTER TABLE seats ADD COLUMN place INTEGER")
    for game_id, record in b.execute("SELECT id, record FROM games").fetchall():
        try:
            g = json.loads(record)
        except ValueError:
            continue
        if not isinstance(g, dict):
            continue
        b.execute("UPDATE games SET load = ? WHERE id = ?", (game_load(g), game_id))
        for seat, place in seat_places(g).items():
            b.execute("UPDATE seats SET place = ? WHERE game = ? AND seat = ?", (place, game_id, seat))


# The migration from each older schema version to the next.
MIGRATIONS = {1: _migrate_1}


def seat_name(seat):
    """The participant a seat is counted for: its version's name (the bot's
    command as given, where the run named it A or B), else the seat's."""
    v = seat.get("version")
    if isinstance(v, dict) and isinstance(v.get("participant"), str):
        return v["participant"]
    return str(seat.get("participant") or seat.get("kind") or "?")


def _text(x):
    return None if x is None else str(x)


def _int(x):
    return int(x) if isinstance(x, (int, float)) and not isinstance(x, bool) and abs(x) < 2 ** 62 else None


def _real(x):
    return float(x) if isinstance(x, (int, float)) and not isinstance(x, bool) else None
