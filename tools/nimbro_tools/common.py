"""What tools/match, tools/match-game, tools/tune and tools/wind-repeats
share: the statistics of proportions, the checks of counts and seed ranges
on their command lines, line-ups and their bots, the namespace set-ups that let many
games dial 127.0.0.1:1986 at once, and the count of games running on a host.
"""

import argparse
import errno
import fcntl
import hashlib
import json
import math
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import time

# The tree: this package lives in its tools/ folder.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAX_SEED = 2 ** 64 - 1   # the arena's seeds: 0 to 2^64-1

# The arena's built-in opponents; every other line-up entry is a client bot.
BUILTIN_KINDS = ("idle", "greedy", "random")
# The bot's header that lists the shipped bots (kBuiltInStrategies).
STRATEGY_HEADER = os.path.join(ROOT, "src", "planner", "strategy.h")


def read_shipped_bots(path=STRATEGY_HEADER):
    """The shipped bots' names from kBuiltInStrategies, the one list of them,
    read as the build reads it: each entry {"name", &record} on a line of its
    own. Empty where the header is missing (a host given only the tools and a
    build: its games name their bots by path)."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return ()
    block = re.search(r"kBuiltInStrategies\[\] = \{[^;]*\};", text)
    if block is None:
        return ()
    return tuple(re.findall(r'\n +\{"([^"]+)", &k[A-Za-z]+\},', block.group(0)))


SHIPPED_BOTS = read_shipped_bots()
# Client bots known by name: their path inside a build directory.
NAMED_CLIENTS = {name: os.path.join("src", "control", name) for name in (*SHIPPED_BOTS, "nimbro-lab")}


# ---------------------------------------------------------------- statistics

# ------------------------------------------------------- command-line values

def whole_number_at_least(text, least, words):
    """An argparse value: a whole number of at least `least`; `words` says
    that bound in the refusal."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number")
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {words}, got {value}")
    return value


def positive_int(text):
    """An argparse type: a whole number of at least 1."""
    return whole_number_at_least(text, 1, "at least 1")


def non_negative_int(text):
    """An argparse type: a whole number of 0 or more."""
    return whole_number_at_least(text, 0, "0 or more")


SEEDS_RE = re.compile(r"\s*([0-9]+)\s*\.\.\s*([0-9]+)\s*")


def seeds_error(text):
    """What is wrong with a seed range A..B; None when it is fine."""
    m = SEEDS_RE.fullmatch(text)
    if not m:
        return f"expected A..B (e.g. 1..20), got '{text}'"
    a, b = int(m.group(1)), int(m.group(2))
    if b > MAX_SEED:
        return f"seeds go from 0 to {MAX_SEED}, got '{text}'"
    if a > b:
        return f"the first seed is larger than the last in '{text}'"
    return None


def seed_range(text):
    """An argparse type: a seed range A..B as the pair (A, B)."""
    error = seeds_error(text)
    if error:
        raise argparse.ArgumentTypeError(error)
    m = SEEDS_RE.fullmatch(text)
    return (int(m.group(1)), int(m.group(2)))


# ------------------------------------------------------------------ line-ups

def split_lineup(text):
    """The entries of a line-up: its text split at the commas that stand
    outside shell quotes, so that an entry's command may hold a quoted
    comma (`./bot.py --mix 'a,b',greedy`). ValueError for an unclosed quote."""
    entries, current, quote, escaped = [], "", None, False
    for c in text:
        if escaped:
            escaped = False
        elif c == "\\" and quote != "'":
            escaped = True
        elif quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == ",":
            entries.append(current.strip())
            current = ""
            continue
        current += c
    if quote or escaped:
        raise ValueError("an unclosed quote")
    entries.append(current.strip())
    return entries


# A short name before the command: NAME=COMMAND. A name is one word without
# blanks, quotes, backslashes, '/', '=' or ',' that does not start with '-',
# so that a path (./a=b/bot) or an option (--level=3) is never taken for one.
NAMED_ENTRY_RE = re.compile(r"([^\s=,/'\"\\-][^\s=,/'\"\\]*)=(.*)", re.S)


def entry_name(entry):
    """A line-up entry or --bot split into (its name or None, its command).
    The path of an existing file is a command whole, '=' and all."""
    m = NAMED_ENTRY_RE.fullmatch(entry)
    if m is None or os.path.isfile(entry):
        return None, entry
    return m.group(1), m.group(2).strip()


def name_error(name):
    """What is wrong with a participant's name, or None."""
    if not name.isprintable():
        return f"the name {name!r} holds a character that is not printable"
    if name in BUILTIN_KINDS or name in NAMED_CLIENTS:
        return f"the name '{name}' is a bot's own name ({', '.join((*BUILTIN_KINDS, *NAMED_CLIENTS))}); choose another"
    return None


def entry_argv(entry):
    """A line-up entry or --bot as a command: its words, split like a shell
    would; the path of an existing file is a program alone, blanks and all.
    A name before the command (NAME=COMMAND) is left out."""
    entry = entry_name(entry)[1]
    if os.path.isfile(entry):
        return [entry]
    return shlex.split(entry)


NAME_RE = re.compile(r"[^\s=,/'\"\\-][^\s=,/'\"\\]*")


class _AnyName:
    """A set of names that holds every name: for a line-up read before the
    run's other line-ups, whose names it may use."""

    def __contains__(self, name):
        return True


ANY_NAME = _AnyName()


def bare_name(entry):
    """Whether an entry is a lone word that can only be a participant's short
    name (given with its command, NAME=ENTRY, elsewhere in the run): no
    built-in, bot of the build or file of this folder."""
    return (NAME_RE.fullmatch(entry) is not None and entry not in BUILTIN_KINDS and entry not in NAMED_CLIENTS
            and not is_path(entry))


def lineup_error(text, names=()):
    """What is wrong with a line-up's text, or None. Entries are built-in
    kinds, named client bots, or commands: the path of an executable (with a
    '/') or, when arguments follow, any program on the PATH, each with its
    arguments split like a shell would; an entry that is one of `names`
    alone stands for the participant of that name."""
    try:
        entries = split_lineup(text)
    except ValueError as e:
        return f"'{text}': {e}"
    if not text or any(not e for e in entries):
        return f"expected a comma-separated list of bots, got '{text}'"
    for e in entries:
        if any((ord(c) < 32 and c != "\t") or ord(c) == 127 for c in e):
            return f"'{e}': a line-up entry holds no control characters"
        if bare_name(e) and e in names:
            continue
        name, command = entry_name(e)
        if name is not None:
            if name_error(name):
                return f"'{e}': {name_error(name)}"
            if not command:
                return f"'{e}': the name {name} stands for no command"
            e = command
        try:
            argv = entry_argv(e)
        except ValueError as error:
            return f"'{e}': {error}"
        if not argv:
            return f"expected a comma-separated list of bots, got '{text}'"
        program = argv[0]
        if program.startswith("-"):
            return f"'{e}': a line-up entry does not start with '-'"
        if program in BUILTIN_KINDS and len(argv) > 1:
            return f"'{e}': a built-in bot takes no arguments"
        if len(argv) == 1 and program in (*BUILTIN_KINDS, *NAMED_CLIENTS) and e != program:
            # The arena and the runner know these by their bare names only.
            return f"the entry {e} names {program} in quotes or with backslashes: write it as {program}"
        if program not in BUILTIN_KINDS and program not in NAMED_CLIENTS and not is_path(program) and len(argv) == 1:
            return (f"'{e}' is neither a built-in bot ({', '.join(BUILTIN_KINDS)}), a bot of the "
                    f"build ({', '.join(NAMED_CLIENTS)}), a path (with a '/', e.g. ./mybot.py) "
                    f"nor a command with arguments (e.g. 'python3 mybot.py')")
    return None


def lineup_key(text, build=""):
    """What makes two line-ups the same games: their entries' bots (as
    command_key finds them), so that names, blanks around the commas or
    between words and other spellings of one path do not count."""
    return tuple(command_key(e, build) for e in split_lineup(text))


def _path_key(word):
    return os.path.normpath(os.path.abspath(word))


def command_key(entry, build):
    """What makes two entries one bot: its command's words with its program
    found as resolve_command finds it and every path in them (the program,
    an argument that is a file) made absolute and normalised, so that
    ./x.py, x.py and dir/../x.py taken from the run's folder are one.
    A built-in is its kind."""
    argv = entry_argv(entry)
    if argv and argv[0] in BUILTIN_KINDS:
        return (argv[0],)
    argv = entry_argv(resolve_command(entry, build))
    words = [_path_key(argv[0]) if is_path(argv[0]) else argv[0]]
    words += [_path_key(w) if os.path.isfile(w) else w for w in argv[1:]]
    return tuple(words)


def participant_names(entries, build):
    """{entry: its participant's name} for the entries of a run (its --bot
    and the entries of its line-ups, in the order given). A named entry is
    known by its name, and so is every other spelling of its bot; an
    unnamed one by its text as first spelled (./x.py and x.py are one bot).
    Raises ValueError naming both sides when one name stands for two bots
    or one bot is given two names."""
    key_of = {e: command_key(e, build) for e in entries}
    named = {}    # bot's key: (name, entry)
    by_name = {}  # name: (bot's key, entry)
    for e in entries:
        name, _ = entry_name(e)
        if name is None:
            continue
        key = key_of[e]
        other = by_name.setdefault(name, (key, e))
        if other[0] != key:
            raise ValueError(f"the name {name} stands for two bots: '{other[1]}' and '{e}'")
        other = named.setdefault(key, (name, e))
        if other[0] != name:
            raise ValueError(f"one bot has two names: '{other[1]}' and '{e}'")
    first = {}
    out = {}
    for e in entries:
        key = key_of[e]
        if key in named:
            out[e] = named[key][0]
        else:
            out[e] = first.setdefault(key, e)
    return out


def control_character(text):
    """The first control character in text (a tab is none), or None: a
    game's command line is one line of a job list, which cannot carry them."""
    return next((c for c in text if (ord(c) < 32 and c != "\t") or ord(c) == 127), None)


def is_client(entry):
    return entry_argv(entry)[0] not in BUILTIN_KINDS


def executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def runnable_problem(path):
    """Why the program at `path` cannot be started as a bot, naming the fix;
    None when it can."""
    if os.path.isdir(path):
        return f"{path}: not an executable file (a folder)"
    if not os.path.isfile(path):
        return f"{path}: not an executable file (there is no such file)"
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError as e:
        return f"{path}: cannot be read: {e.strerror}"
    native = head == b"\x7fELF"
    script = head[:2] == b"#!"
    interpreter = f"or run it through its interpreter: 'python3 {path}' (quoted as one --bot or line-up entry)"
    if not os.access(path, os.X_OK):
        first = "" if native or script else " and give it a first line such as '#!/usr/bin/env python3'"
        return f"{path}: not an executable file: make it one with 'chmod +x {path}'{first}, {interpreter}"
    if not native and not script:
        return (f"{path}: has no '#!' first line, so the system cannot start it (Exec format error): "
                f"add one such as '#!/usr/bin/env python3', {interpreter}")
    return None


def program_problem(program):
    """runnable_problem for a path; for a bare name not found on the PATH, that."""
    if os.sep in program or os.path.exists(program):
        return runnable_problem(program)
    if shutil.which(program):
        return None
    return f"{program}: no such program on the PATH"


def is_path(program):
    """Whether a command's program is a path: it holds a '/', or it names a
    file of this folder (x.py is ./x.py, not a program on the PATH)."""
    return "/" in program or os.path.isfile(program)


def resolve_command(entry, build):
    """The command of a client entry with its program made absolute: a bot of
    the build by its name, a path from here (a file of this folder named
    without a '/' too), another program from the PATH."""
    argv = entry_argv(entry)
    program = argv[0]
    if program in NAMED_CLIENTS:
        program = os.path.join(build, NAMED_CLIENTS[program])
    elif is_path(program):
        program = os.path.abspath(program)
    else:
        program = shutil.which(program) or program
    return shlex.join([program, *argv[1:]])


def command_program(command):
    return entry_argv(command)[0]


def command_files(entry, build):
    """The existing files a client entry or --bot runs or names: its program
    (as resolve_command finds it) and every argument, or value after '=' of
    an option, that is a file (a script, its configuration)."""
    argv = entry_argv(resolve_command(entry, build))
    words = [argv[0]]
    for w in argv[1:]:
        words.append(w)
        if w.startswith("-") and "=" in w:
            words.append(w.split("=", 1)[1])
    return [w for w in words if w and os.path.isfile(w)]


# The arena's defaults that a game's length depends on (docs/arena.md).
ARENA_MAX_TICKS = 10500
ARENA_TICK_RATE = 70.0
JOIN_SECONDS = 30.0   # match-game's wait for each client's NAME


def arena_option(arena_argv, name):
    """The value of the arena option `name` in arena_argv (its last one,
    given as 'NAME VALUE' or 'NAME=VALUE'), or None."""
    value = None
    for i, a in enumerate(arena_argv):
        if a == name and i + 1 < len(arena_argv):
            value = arena_argv[i + 1]
        elif a.startswith(name + "="):
            value = a[len(name) + 1:]
    return value


def default_time_limit(arena_argv, clients):
    """Seconds of wall time a game may take: twice its tick limit at its
    tick rate, the clients' joins and a minute to spare (a busy machine
    runs the ticks late). Values the arena would refuse count as its
    defaults; the arena's own check names them."""
    def number(name, default, kind):
        try:
            value = kind(arena_option(arena_argv, name) or default)
        except ValueError:
            return default
        return value if math.isfinite(value) and value > 0 else default
    ticks = number("--max-ticks", ARENA_MAX_TICKS, int)
    rate = number("--tick-rate", ARENA_TICK_RATE, float)
    return 2.0 * ticks / rate + JOIN_SECONDS * clients + 60.0


def positive_seconds(text):
    """An argparse type: a finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds")
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds above 0, got '{text}'")
    return value


# The least wall time a game may be given: the arena must start and every
# client join within it, which takes about a second on an idle machine.
MIN_GAME_SECONDS = 1.0


def game_seconds(text):
    """An argparse type: a game's wall-time limit, finite and at least
    MIN_GAME_SECONDS (a smaller one would fail every game before it began,
    and below a millisecond it would be passed on as 0)."""
    value = positive_seconds(text)
    if value < MIN_GAME_SECONDS:
        raise argparse.ArgumentTypeError(f"must be at least {MIN_GAME_SECONDS:g} s (a game's arena and "
                                         f"clients take about that to start), got '{text}'")
    return value


def seconds_text(value):
    """Seconds for a command line: plain digits, at most three decimals."""
    return f"{value:.3f}".rstrip("0").rstrip(".")


def rotated(items, by):
    """items rotated left by `by` places."""
    if not items:
        return list(items)
    by %= len(items)
    return list(items[by:]) + list(items[:by])


# ---------------------------------------------------------------- namespaces

# Namespace set-ups and their unshare options. With a PID namespace the
# kernel removes every process of the game when the job ends, and the game
# gets a /proc of its own (tools that read /proc/PID, such as the leak
# checker of a sanitizer build, would read another process's entries in the
# host's); with a network namespace alone match-game stops its children
# itself.
NAMESPACE_MODES = {
    "root": ["-n", "-p", "--fork", "--kill-child", "--mount-proc"],
    "user": ["-r", "-n", "-p", "--fork", "--kill-child", "--mount-proc"],
    "root-net": ["-n"],
    "user-net": ["-r", "-n"],
}


def probe(mode):
    unshare = shutil.which("unshare")
    if not unshare:
        return False
    try:
        return subprocess.run([unshare, *NAMESPACE_MODES[mode], "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def pick_isolation(requested="auto"):
    """The namespace mode to use: the requested one, or with auto the best that works."""
    if requested != "auto":
        return requested
    order = ["root", "user"] if os.geteuid() == 0 else ["user", "root"]
    order += [m + "-net" for m in order]
    for mode in order:
        if probe(mode):
            return mode
    return "none"


# ------------------------------------------------------------------ runners

# The environment variable that names the runner a game was started for
# (RUNNER_ENV=PID:START@PLACE, see runner_identity): a game whose runner has
# ended stops, even when the processes between them (parallel, the job's
# shell) are gone too.
RUNNER_ENV = "NIMBRO_MATCH_RUNNER"


def process_identity(pid):
    """PID:START for a running process (START: its start time in clock
    ticks since boot, so that a later process given the same pid is not
    taken for it), or None when there is no such process or it has ended
    and waits to be reaped (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat_line = f.read()
        # The command's name, in parentheses, may hold blanks: count after it.
        fields = stat_line[stat_line.rindex(b")") + 2:].split()
        if fields[0] in (b"Z", b"X"):
            return None
        return f"{pid}:{int(fields[19])}"
    except (OSError, ValueError, IndexError):
        return None


def process_ended(identity):
    """Whether the process named PID:START has ended."""
    pid = identity.split(":", 1)[0]
    return not pid.isdigit() or process_identity(int(pid)) != identity


def process_place():
    """Where this process sees the others from: the machine's boot and its
    PID namespace, as BOOT_ID/NAMESPACE; None when /proc cannot tell. Two
    processes of one place see each other's pids, so that from there a
    pid that is missing is a process that has ended."""
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot = f.read().strip()
        return f"{boot}/{os.stat('/proc/self/ns/pid').st_ino}" if boot else None
    except OSError:
        return None


def runner_identity(pid):
    """The RUNNER_ENV value that names process pid: PID:START@PLACE, or
    None when it cannot be told."""
    identity, place = process_identity(pid), process_place()
    return f"{identity}@{place}" if identity and place else None


def runner_seen_here(value):
    """The PID:START of the runner a RUNNER_ENV value names when this
    process sees the runner's pids (same machine, same PID namespace), so
    that a runner missing from /proc has ended, even one that ended before
    this process looked; None for no runner or one seen from elsewhere
    (another machine, a container), whose end cannot be seen from here."""
    identity, _, place = (value or "").partition("@")
    return identity if identity and place == process_place() else None


def journal_holders(path):
    """The processes that hold the file open or locked, as 'PID (command)'
    texts: those still keeping another run's journal busy. Empty when
    /proc cannot tell (another user's processes are hidden)."""
    try:
        st = os.stat(path)
    except OSError:
        return []
    pids = set()
    key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    try:
        with open("/proc/locks") as f:
            for line in f:
                words = line.split()
                at = next((i for i, w in enumerate(words) if w.count(":") == 2), None)
                if at is not None and words[at] == key and words[at - 1].isdigit():
                    pids.add(int(words[at - 1]))
    except OSError:
        pass
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            for fd in os.listdir(f"/proc/{name}/fd"):
                try:
                    there = os.stat(f"/proc/{name}/fd/{fd}")
                except OSError:
                    continue
                if (there.st_dev, there.st_ino) == (st.st_dev, st.st_ino):
                    pids.add(int(name))
                    break
        except OSError:
            continue
    out = []
    for pid in sorted(pids):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = [w.decode("utf-8", "replace") for w in f.read().split(b"\0") if w]
        except OSError:
            continue  # ended meanwhile
        text = " ".join(shlex.join(words).split())  # on one line
        out.append(f"{pid} ({text if len(text) <= 120 else text[:117] + '...'})")
    return out


# ------------------------------------------------------------ games at once

def host_uid():
    """This process's user id as the host knows it. Inside a user namespace
    (a game's 'unshare -r') the process is root (0) but its files belong to
    the user who made the namespace: /proc/self/uid_map maps the one to the
    other ("inside outside count" a line). Outside any, the id itself."""
    uid = os.getuid()
    try:
        with open("/proc/self/uid_map") as f:
            lines = f.read(1 << 16).splitlines()
    except OSError:
        return uid
    for line in lines:
        try:
            inside, outside, count = (int(x) for x in line.split())
        except ValueError:
            continue
        if inside <= uid < inside + count:
            return outside + (uid - inside)
    return uid


def _registry():
    """This user's folder of running games, or None when it is not safe to
    use (not a folder of ours: another user's, or a link). It is named by
    the user's id on the host, so that the games in user namespaces (where
    every user is root) and those outside count each other, and never use
    root's folder."""
    path = os.path.join(tempfile.gettempdir(), f"nimbro-match-games-{host_uid()}")
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        return None
    return path


def register_game(clients=0):
    """Marks a game of `clients` client processes as running on this host
    for as long as this process holds the returned descriptor (a file
    locked in the registry, holding that count; the lock goes with the
    process, however it ends). None when there is no registry."""
    folder = _registry()
    if folder is None:
        return None
    name = f"{os.getpid()}-{time.monotonic_ns()}"
    # Locked under a temporary name first, so that a count never sees the
    # file unlocked and takes it for a stale one.
    temp = os.path.join(folder, "." + name)
    try:
        fd = os.open(temp, os.O_CREAT | os.O_EXCL | os.O_RDWR | os.O_NOFOLLOW, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, f"{int(clients)}\n".encode())
        os.rename(temp, os.path.join(folder, name))
    except OSError:
        return None
    return fd


def games_running():
    """Games running on this host now (those registered and alive); stale
    entries of ended games are removed. None when there is no registry."""
    load = load_running()
    return None if load is None else load[0]


def load_running():
    """(games, client processes) running on this host now: the games
    registered and alive, and the clients they registered with (a game of
    an older runner counts none). Stale entries of ended games are removed.
    None when there is no registry."""
    folder = _registry()
    if folder is None:
        return None
    count = clients = 0
    for name in os.listdir(folder):
        if name.startswith("."):
            continue
        path = os.path.join(folder, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            count += 1
            try:
                clients += max(0, int(os.pread(fd, 32, 0).decode() or 0))
            except (OSError, ValueError):
                pass
        else:
            try:
                os.unlink(path)  # its game has ended
            except OSError:
                pass
        finally:
            os.close(fd)
    return count, clients


def crowded(game):
    """Whether a game ran while more client processes (of all the games on
    its host) than its host's cores ran at once, so that its bots had less
    time to plan. A record without the count of clients (an older run's)
    is crowded when more games than cores less one ran at once."""
    def whole(x):
        return isinstance(x, int) and not isinstance(x, bool)
    if game.get("lockstep"):
        return False  # timed by the compute clock: the load cannot change it
    cores = game.get("host_cores")
    if not whole(cores) or cores < 1:
        return False
    clients = game.get("clients_at_once")
    if whole(clients):
        return clients > cores
    games = game.get("games_at_once")
    return whole(games) and games > max(1, cores - 1)


def usable_cores():
    """Cores this process may run on (taskset and cgroup cpusets count)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def same_file(a, b):
    """Whether two paths name one file: the same device and inode when both
    exist (links and other spellings included), else the same real path."""
    try:
        sa, sb = os.stat(a), os.stat(b)
        return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


# ------------------------------------------------------------------- inputs

# The most a tool reads of one input file, in bytes (a run's JSON or
# journal, a hosts file): a run of the 100,000-game limit writes a few
# hundred MB; a file beyond this is no run of ours, and reading it whole
# would exhaust the memory first.
INPUT_LIMIT = 1 << 30


class InputError(ValueError):
    """An input file that is not read: what it is instead, in words."""


def _kind(mode):
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a regular file"


def input_error(path):
    """Why path is not an input a tool reads, or None: it must be a regular
    file (links followed). A named pipe would block the open until a writer
    comes, and a device such as /dev/zero never ends."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        return e.strerror or str(e)
    if not stat.S_ISREG(mode):
        kind = _kind(mode)
        return kind if kind.startswith("not") else f"it is {kind}, not a regular file"
    return None


def open_input(path, limit=INPUT_LIMIT):
    """A regular file opened for reading (binary), or InputError saying why
    not: not a regular file, or larger than limit bytes. The open itself
    never blocks (O_NONBLOCK, in case the name became a pipe after the
    check), and the open file is checked again."""
    why = input_error(path)
    if why:
        raise InputError(why)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise InputError(e.strerror or str(e))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise InputError(f"it is {_kind(info.st_mode)}, not a regular file")
        if info.st_size > limit:
            raise InputError(too_large(limit))
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def too_large(limit):
    return f"larger than the {limit:,} bytes an input may have"


def read_input(path, limit=INPUT_LIMIT):
    """The bytes of a regular file of at most limit bytes (open_input); a
    file that grows beyond the limit while it is read is refused too."""
    try:
        with open_input(path, limit) as f:
            data = f.read(limit + 1)
    except InputError:
        raise
    except OSError as e:
        raise InputError(e.strerror or str(e))
    if len(data) > limit:
        raise InputError(too_large(limit))
    return data


def json_text(value, **options):
    """json.dumps as standard JSON: a float that is not finite (which JSON
    has no word for) is written as null rather than as NaN or Infinity."""
    try:
        return json.dumps(value, allow_nan=False, **options)
    except ValueError:
        return json.dumps(_finite(value), allow_nan=False, **options)


def _finite(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def write_whole(path, data):
    """Writes bytes to path whole or not at all: a regular file (or a name
    not yet taken) through a new file beside it, renamed over it once
    complete, so that a failed or interrupted run leaves what stood there;
    a device or pipe (/dev/stdout) is written directly and never replaced.
    A symbolic link is followed and stays a link. A replaced file's
    permission bits carry over to the new one (a private file stays
    private); a new name gets the umask's mode. Raises OSError naming
    path."""
    path = os.fspath(path)
    target = os.path.realpath(path)
    try:
        if os.path.exists(target) and not os.path.isfile(target):
            if os.path.isdir(target):
                raise IsADirectoryError(errno.EISDIR, "it is a folder")
            with open(target, "wb") as f:
                f.write(data)
            return
        temp = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{os.getpid()}.tmp")
        try:
            old_mode = os.stat(target).st_mode
        except FileNotFoundError:
            old_mode = None
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            with os.fdopen(fd, "wb") as f:
                if old_mode is not None and stat.S_ISREG(old_mode):
                    os.fchmod(f.fileno(), old_mode & 0o777)
                f.write(data)
            os.replace(temp, target)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
    except OSError as e:
        raise OSError(e.errno, e.strerror or str(e), path) from e


def output_error(path, folder=False):
    """Why an output cannot go to path, or None: checked before any game so
    that no result is played in vain. A file must not be a folder and must
    be writable, or creatable in an existing writable folder (tried by
    creating and removing a file beside it); a folder (folder=True) is made
    when missing and must be writable."""
    path = os.fspath(path)
    if not path:
        return "an empty name"
    target = os.path.realpath(path)
    try:
        if folder:
            if os.path.exists(target) and not os.path.isdir(target):
                return "it is not a folder"
            os.makedirs(target, exist_ok=True)
            probe_dir = target
        elif os.path.isdir(target):
            return "it is a folder"
        elif os.path.exists(target) and not os.path.isfile(target):
            with open(target, "ab"):
                return None  # a device or pipe: written directly
        else:
            probe_dir = os.path.dirname(target)
            if not os.path.isdir(probe_dir):
                return f"no folder {probe_dir}"
        fd, probe_path = tempfile.mkstemp(prefix=".write-check-", dir=probe_dir)
        os.close(fd)
        os.unlink(probe_path)
    except OSError as e:
        return e.strerror or str(e)
    return None


# ------------------------------------------------------------- file kinds

# What an output may find where it is to be written, and replace: a file of
# its own kind only (or nothing, an empty file, a device such as /dev/null).
# Everything else (another run's journal, a league store, a program, another
# tool's file) is refused, naming what it is.
FILE_KIND_WORDS = {
    "folder": "a folder",
    "device": "a device or pipe",
    "empty": "an empty file",
    "journal": "the journal of a tools/match run (the games of a run that is playing or did not finish)",
    "store": "an SQLite database, such as a league store",
    "run": "the JSON of a tools/match run",
    "page": "an HTML page",
    "program": "a program (an executable file or a script)",
    "source": "a program's source file",
    "json": "a JSON file of another kind than a run's (such as a strategy record)",
    "text": "a text file",
    "data": "a file of binary data",
}
# The kinds each kind of output replaces.
OUTPUT_REPLACES = {
    "json": ("empty", "device", "run"),
    "page": ("empty", "device", "page"),
    "log": ("empty", "device", "text"),
    "store": ("empty", "store"),
}
OUTPUT_KIND_WORDS = {"json": "a run's JSON", "page": "a page", "log": "a log (a text file)",
                     "store": "a league store"}
SOURCE_SUFFIXES = (".py", ".sh", ".c", ".cc", ".cpp", ".h", ".hpp", ".js", ".pl", ".rb", ".go", ".rs", ".java")
_KIND_HEAD_BYTES = 1 << 16   # enough for a journal's first line of ordinary settings
_KIND_WHOLE_JSON = 1 << 20   # a JSON this small is read whole to tell a run's from another
_RUN_JSON_START = re.compile(rb'\A\s*\{\s*"settings"\s*:\s*\{')
_JOURNAL_START = re.compile(rb'\A\{\s*"journal"\s*:\s*"match"')


def _journal_line(line):
    try:
        record = json.loads(line)
    except (ValueError, RecursionError):
        return False
    return isinstance(record, dict) and (record.get("journal") == "match"
                                         or (isinstance(record.get("game"), dict) and "elapsed" in record))


def file_kind(path):
    """What kind of file stands at path (a key of FILE_KIND_WORDS), or None
    when nothing does. A symbolic link is followed. Only the first bytes
    of a regular file are read; anything else is never opened, so that a
    pipe cannot block the check."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError:
        return "data"  # there, but unreadable: no output replaces it blindly
    if stat.S_ISDIR(st.st_mode):
        return "folder"
    if not stat.S_ISREG(st.st_mode):
        return "device"
    if st.st_size == 0:
        return "empty"
    try:
        with open(path, "rb") as f:
            head = f.read(_KIND_HEAD_BYTES)
    except OSError:
        return "data"
    if head.startswith(b"SQLite format 3\x00"):
        return "store"
    if head.startswith((b"\x7fELF", b"#!")):
        return "program"
    # A journal: any whole line of its start is a part line or a game line
    # (its first line may be the damaged one).
    if _JOURNAL_START.match(head) or any(_journal_line(line) for line in head.split(b"\n")[:-1]
                                         if line.strip()[:1] == b"{"):
        return "journal"
    text = head.lstrip(b"\xef\xbb\xbf \t\r\n")
    if text[:15].lower().startswith((b"<!doctype html", b"<html")):
        return "page"
    if text[:1] in (b"{", b"["):
        if _RUN_JSON_START.match(head):
            return "run"
        if st.st_size <= _KIND_WHOLE_JSON:
            try:
                with open(path, "rb") as f:
                    doc = json.load(f)
                if isinstance(doc, dict) and isinstance(doc.get("settings"), dict) and "games" in doc:
                    return "run"
                return "json"
            except (OSError, ValueError, RecursionError):
                pass
        else:
            return "json"
        first = head.split(b"\n", 1)[0]
        try:
            json.loads(first)
            return "json"  # JSON lines of another kind (an arena's replay)
        except (ValueError, RecursionError):
            pass
    # Told by their content first, so that a file system that marks every
    # file executable still has runs' JSON and pages.
    if path.lower().endswith(SOURCE_SUFFIXES):
        return "source"
    if st.st_mode & 0o111:
        return "program"
    if b"\0" in head:
        return "data"
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.start < len(head) - 4:  # not only a character cut at the end of what was read
            return "data"
    return "text"


def held_by_a_run(path):
    """Whether another process holds a lock on the file (a live run holds
    its journal so). Only regular files are looked at."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
    return False


def replace_error(path, output):
    """Why an output of the kind `output` (a key of OUTPUT_REPLACES) may not
    replace what stands at path, or None when nothing stands there or a file
    it may replace does. Checked before the run and again just before the
    file is written, so that a file that took the name meanwhile is kept."""
    path = os.fspath(path)
    kind = file_kind(path)
    if kind is None:
        return None
    if held_by_a_run(path):
        return f"another process holds it (a live run's file: {FILE_KIND_WORDS[kind]}); it is left as it is"
    if kind in OUTPUT_REPLACES[output]:
        return None
    return (f"it is {FILE_KIND_WORDS[kind]}, not {OUTPUT_KIND_WORDS[output]}, and is left as it is; "
            f"name another file")


# ------------------------------------------------------------------ versions

def file_digest(path):
    """The SHA-256 of a file's contents, or None when it cannot be read."""
    try:
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        return digest.hexdigest()
    except OSError:
        return None


def build_commit(program):
    """The commit of the tree a program was built from, when it lies in a
    CMake build folder (its CMakeCache.txt names the source tree) of a git
    checkout; None otherwise."""
    folder = os.path.dirname(os.path.abspath(program))
    for _ in range(6):
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            try:
                with open(cache, errors="replace") as f:
                    source = next((line.split("=", 1)[1].strip() for line in f
                                   if line.startswith("CMAKE_HOME_DIRECTORY:")), None)
            except OSError:
                return None
            git = shutil.which("git")
            if not source or not git:
                return None
            try:
                p = subprocess.run([git, "-c", f"safe.directory={source}", "-C", source, "rev-parse", "HEAD"],
                                   capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
            except (OSError, subprocess.TimeoutExpired):
                return None
            head = p.stdout.strip()
            return head if p.returncode == 0 and re.fullmatch(r"[0-9a-f]{40,64}", head) else None
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    return None


def version_identity(participant, command):
    """What a client participant is when it plays: its name, the command
    that ran (its program absolute), the content of every file the command
    names (program, script, configuration) and, for a program built in a
    CMake build folder of a git checkout, the commit of that build. Its id
    digests what makes it that version (the name, the contents and the
    other arguments, the commit), not where its files lie: a rebuilt or
    edited bot is a new version of the same participant."""
    argv = entry_argv(command)
    files, contents = {}, []
    for i, word in enumerate(argv):
        path = word if i or os.sep in word else (shutil.which(word) or word)
        if os.path.isfile(path):
            files[word] = file_digest(path)
            contents.append({"file": files[word]})
        else:
            contents.append({"word": word})
    program = argv[0] if os.sep in argv[0] else (shutil.which(argv[0]) or argv[0])
    commit = build_commit(program) if os.path.isfile(program) else None
    identity = {"participant": participant, "command": command, "files": files, "contents": contents,
                "commit": commit}
    identity["id"] = version_id(identity)
    return identity


def version_id(identity):
    """The id of a version: a digest of its name, its contents and words,
    and its commit."""
    key = {k: identity.get(k) for k in ("participant", "contents", "commit")}
    return hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()


def version_label(identity):
    """A version's short name: its id's first 12 digits, and its commit's
    first 8 for a build."""
    if not isinstance(identity, dict) or not isinstance(identity.get("id"), str):
        return "?"
    commit = identity.get("commit")
    return identity["id"][:12] + (f" @{commit[:8]}" if isinstance(commit, str) else "")


# ------------------------------------------------------------------ seating

# How a run seats each line-up on a seed (its settings.seating):
# "rotated", the whole line-up, built-ins included, rotated by one place per
# seed; "mirror", every seating of the two compared bots; "clients", the
# client bots rotated and the built-ins after them (runs made before the
# other two, resumed as they were played).
SEATINGS = ("rotated", "mirror", "clients")


def seat_orders(entries, clients, seating, turn):
    """The seat orders of one line-up on one seed, each a list of indices
    into entries. clients: whether each entry is a client bot. With
    "mirror" the first two clients (A and B) take every pair of seats, the
    other entries the seats left in their written order."""
    n = len(entries)
    if seating == "clients":
        mine = [i for i in range(n) if clients[i]]
        return [rotated(mine, turn) + [i for i in range(n) if not clients[i]]]
    if seating == "rotated":
        return [rotated(list(range(n)), turn)]
    a, b = [i for i in range(n) if clients[i]][:2]
    rest = [i for i in range(n) if i not in (a, b)]
    orders = []
    for sa in range(n):
        for sb in range(n):
            if sa != sb:
                others = iter(rest)
                orders.append([a if s == sa else b if s == sb else next(others) for s in range(n)])
    return orders


def client_seats(job):
    """The seats of a job's client bots, in the order they join: the first
    seats unless the job says otherwise (jobs of earlier runs do not)."""
    return job.get("client_seats") or list(range(job["clients"]))
