"""Plays one seeded game in the arena and prints one JSON line.

The client bots (none, one or several) join one after another, in the order
given, so that the k-th --bot holds seat k-1; the arena's built-in bots
follow. The game runs in a private network namespace, so that the bots can
dial their fixed address 127.0.0.1:1986 while other games run beside it, and
in a private PID namespace, so that nothing of it outlives the job: when
this program ends, however it ends, the kernel removes the arena and the
bots too.

This is one job of tools/match; run alone it replays a single game:

    tools/match-game --arena build/arena/arena --bot build/src/control/nimbro \\
        --seed 7 --bots greedy,greedy -- --max-ticks 4200
"""

import argparse
import ctypes
import errno
import fcntl
import json
import os
import queue
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from nimbro_tools import common
from nimbro_tools.arena_options import JOIN_SECONDS

PORT = 1986
SELF = os.path.join(common.ROOT, "tools", "match-game")  # started again inside the namespaces
EXIT_BAD_ARGUMENTS = 2          # the arena's code for bad arguments, passed on
EXIT_HOST_CANNOT_PLAY = 3       # the executables are missing here, or namespaces are not allowed
LOAD_SAMPLE_SECONDS = 2.0       # how often the games running on the host are counted
ARENA_OUTPUT_LOST = 4  # the arena's exit code: a game played, an output of it not completely written
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFF_RUNNING = 0x40


class Stopped(Exception):
    """A signal asked this game to stop."""

    def __init__(self, signum):
        super().__init__(f"stopped by signal {signal.Signals(signum).name}")
        self.signum = signum


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="match-game",
        description="Play one seeded game: the client bots join the arena one after another "
                    "(the k-th --bot holds seat k-1), then the built-in bots, in private network "
                    "and PID namespaces. Prints one JSON line with the arena's result.",
        epilog="Arguments after '--' go to the arena (e.g. -- --max-ticks 4200).")
    p.add_argument("--arena", required=True, help="the arena executable")
    p.add_argument("--bot", action="append", default=[], metavar="CMD",
                   help="a client bot's command: its path, or a program and its arguments, split "
                        "like a shell would; repeat for several clients, in seat order")
    p.add_argument("--seed", type=int, help="seed of the game (0 or more); required but with --check")
    p.add_argument("--bots", default="greedy,greedy",
                   help="the arena's built-in bots, 'none' for none (default: %(default)s)")
    p.add_argument("--bot-seats", metavar="LIST",
                   help="the seat of each built-in bot, counted from 0 (the arena's --bot-seats); "
                        "the clients take the seats left in --bot order (default: the bots after them)")
    p.add_argument("--label", default="", help="text echoed in the JSON line (to match results)")
    p.add_argument("--isolation", choices=["auto", *common.NAMESPACE_MODES, "none"], default="auto",
                   help="namespace set-up: auto picks the first that works of root, user (network "
                        "and PID namespaces), root-net, user-net (network only); none shares "
                        "the host's loopback (one game at a time!)")
    p.add_argument("--logs", metavar="DIR",
                   help="keep the arena's and the bots' output, and the arena's client logs, in DIR")
    p.add_argument("--replay", metavar="FILE.html", help="write the game's HTML replay page to FILE")
    p.add_argument("--keep-replay", choices=["lost", "all"], default="all",
                   help="with --replay: keep the page of every game, or only of games no client "
                        "bot won and abnormal ones (default: %(default)s)")
    p.add_argument("--time-limit", type=common.game_seconds, metavar="SECONDS",
                   help="wall time the game may take; then it is stopped and fails with that reason "
                        "(default: twice its tick limit at its tick rate, 30 s per client and 60 s)")
    p.add_argument("--check", action="store_true",
                   help="play nothing: check that this host can play such games (the executables "
                        "are there, namespaces are allowed) and print a JSON line saying so")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--log-stem", help=argparse.SUPPRESS)  # the names of the logs, chosen outside
    p.add_argument("arena_args", nargs="*", help="extra arena options, after '--'")
    args = p.parse_args(argv)
    for b in args.bot:
        try:
            if not common.entry_argv(b):
                p.error("--bot: an empty command")
        except ValueError as e:
            p.error(f"--bot '{b}': {e}")
    if args.bot_seats is not None and not all(x.isdigit() and x.isascii() for x in args.bot_seats.split(",")):
        p.error(f"--bot-seats: expected seats as whole numbers, comma-separated, got '{args.bot_seats}'")
    if args.seed is None and not args.check:
        p.error("--seed is required")
    if args.seed is not None and not 0 <= args.seed <= 2 ** 64 - 1:
        p.error(f"--seed must be a whole number from 0 to {2 ** 64 - 1}")
    if args.replay and not args.replay.endswith((".html", ".htm")):
        p.error("--replay: the page's name ends in .html")
    if args.logs and any(a.split("=", 1)[0] == "--client-log" for a in args.arena_args):
        p.error("--client-log is set by --logs, which keeps the client logs beside the game's other logs")
    if any(a.split("=", 1)[0] == "--events" for a in args.arena_args):
        p.error("--events is match-game's own channel to the arena")
    if args.time_limit is None:
        args.time_limit = common.default_time_limit(args.arena_args, len(args.bot))
    return args


def job_argv(arena, seed, bots, clients=(), bot_seats=None, label="", time_limit=None, isolation=None,
             logs=None, log_stem=None, replay=None, keep_replay=None, arena_args=(), inside=False):
    """match-game's command line for one game, the program left out: what
    parse_args reads back. `clients` are the --bot commands in seat order,
    `bots` the built-ins ("none" for none); the optional ones (None, empty)
    are left out; `time_limit` in seconds, to the millisecond."""
    argv = ["--inside"] if inside else []
    argv += ["--arena", arena]
    for command in clients:
        argv += ["--bot", command]
    argv += ["--seed", str(seed), "--bots", bots]
    if bot_seats:
        argv += ["--bot-seats", bot_seats]
    argv += ["--label", label]
    if time_limit is not None:
        argv += ["--time-limit", common.seconds_text(time_limit)]
    if isolation:
        argv += ["--isolation", isolation]
    if logs:
        argv += ["--logs", logs]
    if log_stem:
        argv += ["--log-stem", log_stem]
    if replay:
        argv += ["--replay", replay]
    if keep_replay:
        argv += ["--keep-replay", keep_replay]
    return argv + ["--", *arena_args]


def taken(path):
    """Whether a file stands at path (a link counts, even a broken one)."""
    return os.path.islink(path) or os.path.exists(path)


def fresh_page(path):
    """The replay page's name: path, or when a file stands there (a page
    kept from an earlier game, or anything else) the first free name
    NAME.2.html, NAME.3.html, ..., so that a game never replaces a file."""
    if not taken(path) or (os.path.exists(path) and not os.path.isfile(path)):
        return path  # free; or a device or pipe, written directly, or a folder, which the arena refuses
    base, ext = os.path.splitext(path)
    n = 2
    while taken(f"{base}.{n}{ext}"):
        n += 1
    return f"{base}.{n}{ext}"


def fresh_log_stem(args):
    """The logs' common name seedS-LABEL, or with a number added when a log
    of that name is there already, so that a game never writes over the
    logs of another."""
    def names(s):
        return [f"{s}.arena.log", f"{s}.clients", *(f"{s}.bot{k}.log" for k in range(len(args.bot)))]
    first = f"seed{args.seed}-{args.label or 'game'}"
    candidate, n = first, 1
    while any(taken(os.path.join(args.logs, name)) for name in names(candidate)):
        n += 1
        candidate = f"{first}.{n}"
    return candidate


def loopback_up():
    """Brings up 'lo' in this (fresh) network namespace, where it starts down."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP | IFF_RUNNING))


def stop(proc, grace=2.0):
    """Stops a child started in its own session, and everything it started."""
    if proc is None or proc.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


# Errors of a log that cannot be written because its disk is full (or the
# user's quota spent): the game is played all the same, its logs marked
# incomplete in its record.
DISK_FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)


def log_incomplete(record, why):
    """Notes in the record that a log of this game is incomplete, and why."""
    notes = record.setdefault("logs_incomplete", [])
    if why not in notes:
        notes.append(why)


def output_sink(logs, name, record=None):
    """Where a bot's output goes: its log, or nowhere (noted in the record)
    when the log cannot be made."""
    if not logs:
        return subprocess.DEVNULL
    try:
        os.makedirs(logs, exist_ok=True)
        return open(os.path.join(logs, name), "wb")
    except OSError as e:
        if record is None:
            raise
        log_incomplete(record, f"{name}: {e.strerror or e}")
        return subprocess.DEVNULL


def disk_full(folder):
    """Whether the folder cannot be made because its disk is full."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        return e.errno in DISK_FULL
    return False


def note_full_disk(args, record):
    """After the game: a disk under --logs with no block left means that the
    bots' own writes to their logs may have failed, unseen."""
    try:
        st = os.statvfs(args.logs)
    except OSError:
        return
    if st.f_bavail == 0:
        log_incomplete(record, f"the disk under {args.logs} is full: the logs may be cut short")


class ArenaOutput:
    """The arena's terminal output, for people: kept whole by a thread for
    the game's arena log and quoted when the arena fails. Nothing is read
    from it; what happens in the game comes on the events channel."""

    def __init__(self, proc):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def finish(self, timeout=5.0):
        """Every line, once the arena has ended (its output closed)."""
        self.thread.join(timeout)
        return list(self.lines)


def arena_event(raw):
    """One line of the arena's events (bytes) as its object, or None when it
    is no JSON object naming its event."""
    try:
        event = json.loads(raw.decode("utf-8", "replace"))
    except json.JSONDecodeError:
        return None
    return event if isinstance(event, dict) and isinstance(event.get("event"), str) else None


class ArenaEvents:
    """The arena's events (arena --events, docs/arena.md): one JSON object
    a line on a pipe, read by a thread so that waiting for one can also
    watch the clients and the clock."""

    def __init__(self, fd):
        self.events = []       # every event received, in order
        self.unreadable = []   # lines that are no JSON object
        self.ended = False
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(os.fdopen(fd, "rb"),), daemon=True)
        self.thread.start()

    def _read(self, stream):
        with stream:
            for raw in stream:
                event = arena_event(raw)
                if event is not None:
                    self.queue.put(event)
                else:
                    self.unreadable.append(raw.decode("utf-8", "replace").rstrip("\n"))
        self.queue.put(None)

    def next(self, timeout):
        """The next event; None at the end of the events (from then on);
        {} when none came in time."""
        if self.ended:
            return None
        try:
            event = self.queue.get(timeout=timeout)
        except queue.Empty:
            return {}
        if event is None:
            self.ended = True
        else:
            self.events.append(event)
        return event

    def drain(self):
        """Takes in every event left, once the arena has ended: to the end
        of the events, or until none came for 5 s."""
        while self.next(timeout=5.0):
            pass

    def named(self, name):
        return [e for e in self.events if e["event"] == name]


class Load:
    """The most games, and the most client processes of all games, seen
    running on this host during this game."""

    def __init__(self):
        self.most = self.most_clients = None
        self.take()

    def take(self):
        self.next = time.monotonic() + LOAD_SAMPLE_SECONDS
        now = common.load_running()
        if now is not None:
            self.most = max(now[0], self.most or 0)
            self.most_clients = max(now[1], self.most_clients or 0)

    def sample(self):
        if time.monotonic() >= self.next:
            self.take()


def loopback_clients(port):
    """The client ends of the open TCP connections to `port` in this network
    namespace: {the client's port: socket inode}. Closed ones (inode 0) are
    left out."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            try:
                local, remote, inode = fields[1], fields[2], int(fields[9])
                if int(remote.rsplit(":", 1)[1], 16) == port and inode:
                    found[int(local.rsplit(":", 1)[1], 16)] = inode
            except (IndexError, ValueError):
                continue
    return found


def socket_holders(inodes):
    """{socket inode: [pids holding it]} for the given inodes, from every
    process's descriptors this program may read."""
    wanted = {f"socket:[{i}]": i for i in inodes}
    holders = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target in wanted:
                holders.setdefault(wanted[target], []).append(int(pid))
    return holders


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The name in brackets may hold blanks and brackets: the parent
            # is the second field after the last ')'.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def client_of(pid, clients):
    """The index of the client whose process is pid or one of its ancestors; None."""
    seen = set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        if pid in clients:
            return clients[pid]
        pid = parent_of(pid)
    return None


def note_owners(owners, procs):
    """Adds to owners {client port: owner} the open connections to the
    arena: owner is the index of the client whose process (or a descendant)
    holds the connection, or the pids holding it when none of the clients'
    processes does. Looked up while the connections are open: a closed
    connection has no owner any more."""
    ports = loopback_clients(PORT)
    if not ports:
        return
    holders = socket_holders(ports.values())
    clients = {p.pid: k for k, p in enumerate(procs)}
    for port, inode in ports.items():
        pids = holders.get(inode, [])
        ks = {client_of(pid, clients) for pid in pids} - {None}
        if len(ks) == 1:
            owners[port] = ks.pop()
        elif pids:
            owners[port] = sorted(pids)


def join_clients(args, events, record, load, bot_env, owners):
    """Starts the clients one after another, each once the one before has
    sent NAME, and notes who holds each connection as they join. Returns
    the processes; sets record["error"] when one failed."""
    procs = []
    seen_listening = False
    while not seen_listening:
        event = events.next(timeout=1.0)
        load.sample()
        if event is None:
            return procs
        seen_listening = event.get("event") == "listening"
    for k, path in enumerate(args.bot):
        sink = output_sink(args.logs, f"{stem(args)}.bot{k}.log", record)
        # Its error messages are kept (in its log, else in an unnamed file)
        # so that a client that fails before it joins can say why.
        errors = sink if sink is not subprocess.DEVNULL else tempfile.TemporaryFile()
        try:
            procs.append(subprocess.Popen(common.entry_argv(path), stdout=sink,
                                          stderr=subprocess.STDOUT if errors is sink else errors,
                                          stdin=subprocess.DEVNULL, env=bot_env, start_new_session=True))
        finally:
            if sink is not subprocess.DEVNULL:
                sink.close()
        said = sink.name if sink is not subprocess.DEVNULL else errors
        record["clients"][k]["joined"] = False
        deadline = time.monotonic() + JOIN_SECONDS
        while True:
            event = events.next(timeout=0.2)
            load.sample()
            if event is None:
                record["error"] = f"the arena ended while client {k} ({path}) was joining"
                return procs
            if event.get("event") == "joined":
                note_owners(owners, procs)
                if (event.get("waiting"), event.get("players")) == (k + 1, len(args.bot)):
                    record["clients"][k]["joined"] = True
                    break
            if event.get("event") == "left":
                # Seats would no longer follow the start order.
                record["error"] = (f"a client left before the game started ({event.get('name')} "
                                   f"({event.get('waiting')} of {event.get('players')}))")
                return procs
            code = procs[-1].poll()
            if code is not None:
                words = first_lines(said)
                record["error"] = (f"client {k} ({path}) exited with code {code} before it joined"
                                   + (f": {words}" if words else ""))
                return procs
            if time.monotonic() > deadline:
                record["error"] = f"client {k} ({path}) did not send NAME within {JOIN_SECONDS:g} s"
                return procs
        if not isinstance(said, str):
            said.close()
    return procs


FIRST_LINES = 3         # of a failed client's messages, in the game's reason
FIRST_LINES_CHARS = 300


def first_lines(source):
    """The first few lines a client printed (source: its log's path or an
    open file of its messages), joined with ' | ' and cut to a length a
    game's reason can carry; "" when it printed nothing."""
    try:
        if isinstance(source, str):
            with open(source, "rb") as f:
                head = f.read(4096)
        else:
            source.seek(0)
            head = source.read(4096)
            source.close()
    except OSError:
        return ""
    lines = [line.strip() for line in head.decode("utf-8", "replace").splitlines() if line.strip()]
    text = " | ".join(lines[:FIRST_LINES])
    return text if len(text) <= FIRST_LINES_CHARS else text[:FIRST_LINES_CHARS - 3] + "..."


def stem(args):
    return args.log_stem or f"seed{args.seed}-{args.label or 'game'}"


class Watchdog:
    """Stops the arena once the game has taken its wall-time limit: SIGTERM
    to its process group, SIGKILL when it has not ended after a grace."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.fired = False
        self.done = threading.Event()
        self.proc = None

    def watch(self, proc):
        self.proc = proc
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        if self.done.wait(self.seconds):
            return
        self.fired = True
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                return
            if self.done.wait(5.0):
                return

    def message(self):
        return (f"the game took longer than its wall-time limit of {common.seconds_text(self.seconds)} s "
                f"(--time-limit) and was stopped")


def how_it_ended(code):
    """A client's exit status in words, "" for a clean exit."""
    if code == 0:
        return ""
    if code is None:
        return "did not leave after the game and was stopped"
    if code < 0:
        try:
            return f"was killed by signal {signal.Signals(-code).name}"
        except ValueError:
            return f"was killed by signal {-code}"
    return f"exited with code {code}"


def client_log_of(args, port):
    """The arena's client log of the connection from `port`, or None."""
    folder = os.path.join(args.logs, stem(args) + ".clients") if args.logs else None
    if not folder or not port or not os.path.isdir(folder):
        return None
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                first = f.readline()
        except OSError:
            continue
        if first.endswith(f" from port {port}\n".encode()):
            return path
    return None


def client_seats(args, clients):
    """The seat of each client, in --bot order: the first seats, or with
    --bot-seats the seats the built-ins leave."""
    if not args.bot_seats:
        return list(range(clients))
    bots = {int(x) for x in args.bot_seats.split(",")}
    return [i for i in range(clients + len(bots)) if i not in bots][:clients]


def check_clients(args, record, owners):
    """The game is abnormal when a client's seat is held by another
    process, a client got no seat, the arena dropped a client or its
    connection broke, or a client's process failed. Sets record["abnormal"]
    (the reasons, [] for none) and each client's seat facts; a failed
    process is noted in its client log too."""
    players = (record.get("result") or {}).get("players") or []
    clients = record["clients"]
    reasons = []
    holds = {k: [] for k in range(len(clients))}
    seat_of = client_seats(args, len(clients))
    for k, c in enumerate(clients):
        seat = players[seat_of[k]] if seat_of[k] < len(players) and isinstance(players[seat_of[k]], dict) else {}
        port = seat.get("port")
        owner = owners.get(port) if port else None
        c["port"] = port
        c["seat_owner"] = owner if isinstance(owner, int) else None
        who = f"client {k} ({c['path']})"
        if isinstance(owner, int):
            holds[owner].append(k)
            if owner != k:
                reasons.append(f"seat {seat_of[k]}, credited to {who}, is held by the process of client {owner} "
                               f"({clients[owner]['path']})")
        elif owner:
            reasons.append(f"seat {seat_of[k]}, credited to {who}, is held by a process that is none of the "
                           f"clients (pid {', '.join(map(str, owner))})")
        elif port:
            c["note"] = (c.get("note", "") + "; " if c.get("note") else "") + \
                "its connection had closed before its owner could be looked up"
        if seat.get("dropped"):
            reasons.append(f"{who} left the game: {seat['dropped']}")
        ended = how_it_ended(c.get("exit"))
        if ended and c.get("exit") is not None and owner in (k, None):
            # Its seat's connection tells when: gone before the end, or not.
            when = "during the game" if seat.get("left_tick") is not None else "after the game"
            reasons.append(f"{who} {ended} {when}")
            log = client_log_of(args, port)
            if log:
                try:
                    with open(log, "a") as f:
                        f.write(f"{record['result'].get('ticks')} # match-game: the client's process {ended} "
                                f"{when}\n")
                except OSError as e:
                    log_incomplete(record, f"{os.path.basename(log)}: {e.strerror or e}")
        elif ended:
            reasons.append(f"{who} {ended}")
    for k in range(len(clients)):
        credited = clients[k].get("seat_owner")
        if not holds[k] and (credited is not None or all(c.get("seat_owner") is not None for c in clients)):
            reasons.append(f"client {k} ({clients[k]['path']}) never got a seat")
    record["abnormal"] = reasons


def play(args, record, load):
    """Runs the arena and the clients; fills record; returns the exit code."""
    bots = args.bots if args.bots else "none"
    arena_cmd = [args.arena, "--port", str(PORT), "--players", str(len(args.bot)), "--bots", bots,
                 "--seed", str(args.seed)]
    if args.bot_seats:
        arena_cmd += ["--bot-seats", args.bot_seats]
    if args.replay:
        arena_cmd += ["--replay", args.replay]
    if args.logs:
        # Every line each client sent and received, with the tick (docs/arena.md).
        try:
            os.makedirs(args.logs, exist_ok=True)
            arena_cmd += ["--client-log", os.path.join(args.logs, stem(args) + ".clients")]
        except OSError as e:
            log_incomplete(record, f"{args.logs}: {e.strerror or e}; the game is played without its logs")
    arena_cmd += args.arena_args
    arena = None
    procs = []
    out = events = None
    owners = {}  # client port: the client index holding it, or the pids of another process
    bot_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    code = None
    watchdog = Watchdog(args.time_limit)
    try:
        # The arena's events come on a pipe of their own (--events fd:N).
        events_read, events_write = os.pipe()
        try:
            arena = subprocess.Popen([*arena_cmd, "--events", f"fd:{events_write}"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True,
                                     pass_fds=(events_write,))
        except OSError:
            os.close(events_read)
            raise
        finally:
            os.close(events_write)
        events = ArenaEvents(events_read)
        watchdog.watch(arena)
        out = ArenaOutput(arena)
        procs = join_clients(args, events, record, load, bot_env, owners)
        if "error" in record:
            stop(arena)
        while True:
            event = events.next(timeout=LOAD_SAMPLE_SECONDS)
            if event is None:
                break
            if event.get("event") == "started":
                note_owners(owners, procs)
            load.sample()
        code = arena.wait()
        watchdog.done.set()
        record["arena_exit"] = code
        if watchdog.fired:
            record["error"] = watchdog.message()
        # The clients leave once the arena has closed their connections.
        for k, proc in enumerate(procs):
            try:
                record["clients"][k]["exit"] = proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                record["clients"][k]["exit"] = None
                record["clients"][k]["note"] = "did not leave after the game; stopped"
    finally:
        watchdog.done.set()
        for proc in procs:
            stop(proc)
        stop(arena)
        lines = out.finish() if out else []
        if events:
            events.drain()
        lost = events.named("output_lost") if events else []
        if args.logs:
            write_arena_log(args, record, lines, lost)

    result = arena_result(events, record)
    if result is not None:
        record["result"] = result
    # The arena's exit code for a game played whose output could not all be
    # written: when only client logs were cut (a full disk under --logs), it
    # is a played game, its logs marked incomplete.
    logs_only = (code == ARENA_OUTPUT_LOST and record.get("logs_incomplete") and lost
                 and all(e.get("output") == "client_log" for e in lost))
    if (code != 0 and not logs_only) or "result" not in record:
        tail = [line for line in lines if not line.startswith("{")][-5:]
        record.setdefault("error", f"the arena ended with code {code}: " + " | ".join(tail))
        return EXIT_BAD_ARGUMENTS if code == EXIT_BAD_ARGUMENTS else 1
    check_clients(args, record, owners)
    return 0


def arena_result(events, record):
    """The result the arena wrote on its events channel, or None (then
    with record["error"] set when the channel held no result, or a line
    that is no event, unless an error is set already)."""
    if events is None or "error" in record:
        return None
    if events.unreadable:
        record["error"] = "the arena's event line is not JSON: " + events.unreadable[0][:200]
        return None
    results = events.named("result")
    return results[-1].get("result") if results else None


def write_arena_log(args, record, lines, lost):
    """The arena's output in its log. A log that cannot be written (a full
    disk) leaves the game a played game: the record says which log is
    incomplete and why, the client logs the arena lost (its output_lost
    events) among them."""
    for event in lost:
        if event.get("output") == "client_log":
            log_incomplete(record, event.get("message", "a client log"))
    try:
        with open(os.path.join(args.logs, stem(args) + ".arena.log"), "w") as f:
            f.write("\n".join(lines) + "\n")
    except OSError as e:
        log_incomplete(record, f"{stem(args)}.arena.log: {e.strerror or e}")
    note_full_disk(args, record)


def keep_replay(args, record):
    """With --keep-replay lost, removes the page of a game that a client won
    and that ended normally. Records where a kept page is."""
    if not args.replay or not os.path.exists(args.replay):
        return
    result = record.get("result") or {}
    winner = result.get("winner_index", -1)
    won_by_client = winner is not None and 0 <= winner < len(args.bot)
    clean = ("error" not in record and result.get("reason") != "interrupted"
             and all(c.get("exit") == 0 for c in record["clients"]) and not record.get("abnormal"))
    if args.keep_replay == "lost" and won_by_client and clean:
        os.unlink(args.replay)
        return
    record["replay"] = args.replay


def run_inside(args):
    record = {"label": args.label, "seed": args.seed, "bots": args.bots, "arena": args.arena,
              "clients": [{"path": b, "exit": None} for b in args.bot], "arena_args": args.arena_args,
              "host": socket.gethostname(), "isolation": args.isolation,
              "host_cores": common.usable_cores()}
    # As one job of GNU parallel: the login it ran this job on, as its job
    # log names it. With the exit code below it is this attempt at the
    # game, so that the game arrives whole (nimbro_tools.record) and the
    # run writes it once.
    if os.environ.get("PARALLEL_SSHLOGIN"):
        record["login"] = os.environ["PARALLEL_SSHLOGIN"]
    if args.logs:
        record["logs"] = os.path.join(args.logs, stem(args))  # the logs' common start

    def on_signal(signum, _frame):
        raise Stopped(signum)

    # As the first process of a PID namespace this program gets no signal it
    # does not handle; handling these lets a stopped game say so.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    started = time.monotonic()
    code = 1
    registration = load = None
    try:
        # Inside the try: a signal from here on is the game's stop.
        # What this game runs, read before it starts: a build replaced
        # during a run is told by its games, not only by the next check.
        from nimbro_tools import runner
        record["build"] = runner.build_identity(common.ROOT, [args.arena, *map(common.command_program, args.bot)])
        registration = common.register_game(len(args.bot))
        load = Load()
        if args.isolation != "none":
            loopback_up()
        code = play(args, record, load)
        keep_replay(args, record)
    except Stopped as e:
        record["error"] = str(e)
        code = 128 + e.signum
    except OSError as e:
        record["error"] = f"could not run the game: {e}"
        code = 1
    finally:
        record["wall_seconds"] = round(time.monotonic() - started, 3)
        record["games_at_once"] = load.most if load else None
        record["clients_at_once"] = load.most_clients if load else None
        record["exit"] = code  # what this program exits with (run_in_namespaces passes it on)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            sys.stdout.write(common.json_text(record, sort_keys=True) + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            # Its reader has ended (the runner, parallel): there is no one
            # to tell, and nothing more is to be said at exit either.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        if registration is not None:
            os.close(registration)
    return code


def read_first_line(path):
    try:
        with open(path, errors="replace") as f:
            return f.readline().strip() or None
    except OSError:
        return None


def check(args):
    """--check: whether this host can play the games, as one JSON line."""
    record = {"host": socket.gethostname(), "cores": common.usable_cores()}
    programs = [args.arena, *map(common.command_program, args.bot)]
    missing = [p for p in programs if not common.executable(p)]
    if missing:
        record["problem"] = "the build is missing there: " + ", ".join(missing)
    else:
        record["isolation"] = common.pick_isolation("auto")
        if record["isolation"] == "none":
            record["problem"] = ("no private network namespace is allowed there (neither "
                                 "'unshare -n' nor 'unshare -rn'), so games would collide on port 1986")
    if "problem" not in record:
        # Which machine this is (one machine may be listed under several
        # logins) and what it would run (a stale tree or build differs).
        from nimbro_tools import runner
        record["machine"] = {name: read_first_line(path) for name, path in
                             (("id", "/etc/machine-id"), ("boot", "/proc/sys/kernel/random/boot_id"))}
        record["build"] = runner.build_identity(common.ROOT, programs)
    record["ok"] = "problem" not in record
    print(common.json_text(record, sort_keys=True))
    return 0 if record["ok"] else EXIT_HOST_CANNOT_PLAY


RUNNER_POLL_SECONDS = 0.5


def reader_gone(fd):
    """Whether the reader of a pipe or socket has closed it (its writer
    then gets POLLERR or POLLHUP); False for anything else (a file, a
    terminal), which cannot tell."""
    try:
        mode = os.fstat(fd).st_mode
        if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
            return False
        poller = select.poll()
        poller.register(fd, 0)  # no events asked: only POLLERR, POLLHUP and POLLNVAL come back
        return bool(poller.poll(0))
    except (OSError, ValueError):
        return False


def stop_when_abandoned():
    """A thread that stops the game (SIGTERM to this process, the game's
    stop) once no one waits for its result: the runner that started it has
    ended (common.RUNNER_ENV names it, on this machine), or the reader of
    its standard output has closed it (parallel, or on another host the ssh
    session, gone). Killed, a runner's games would otherwise play on to
    their end, orphaned, whatever became of the processes between.
    Returns False, starting nothing, when the runner has ended already: a
    job parallel started just before both were killed is not to be played."""
    # The game's own processes need not know the runner.
    runner = common.runner_seen_here(os.environ.pop(common.RUNNER_ENV, None))
    if runner and common.process_ended(runner):
        return False

    def watch():
        while not (runner and common.process_ended(runner)) and not reader_gone(sys.stdout.fileno()):
            time.sleep(RUNNER_POLL_SECONDS)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch, daemon=True).start()
    return True


def main(argv):
    args = parse_args(argv)
    if args.check:
        return check(args)
    # Inside the namespaces the runner's pid is not to be seen: the outer
    # process watches it.
    if not args.inside and not stop_when_abandoned():
        print(f"match-game: on {socket.gethostname()}: the run that started this game has ended: "
              f"not played", file=sys.stderr)
        return 128 + signal.SIGTERM
    args.bot = [common.resolve_command(b, "") for b in args.bot]
    for what, path in [("arena", args.arena)] + [("bot", common.command_program(b)) for b in args.bot]:
        problem = common.program_problem(path)
        if problem:
            print(f"match-game: on {socket.gethostname()}: --{what} {problem}", file=sys.stderr)
            return EXIT_HOST_CANNOT_PLAY
    args.arena = os.path.abspath(args.arena)
    for name in ("logs", "replay"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    # The outputs' folders are made and checked before the game is played.
    outputs = [("--logs", args.logs)] if args.logs else []
    outputs += [("--replay", os.path.dirname(args.replay))] if args.replay else []
    for option, folder in outputs:
        if option == "--logs" and disk_full(folder):
            continue  # played all the same: its record marks the logs incomplete
        error = common.output_error(folder, folder=True)
        if error:
            print(f"match-game: on {socket.gethostname()}: {option}: cannot write in {folder}: {error}",
                  file=sys.stderr)
            return EXIT_BAD_ARGUMENTS
    if args.inside:
        return run_inside(args)
    # A game played again (a retry, or its command run by hand to look at
    # it) must not replace the page or the logs an earlier one left.
    if args.replay:
        page = fresh_page(args.replay)
        if page != args.replay:
            # Played again to be looked at: its page is kept, whoever wins.
            print(f"match-game: {args.replay} is there already and is left as it is; this game's "
                  f"replay is kept in {page}", file=sys.stderr)
            args.replay = page
            args.keep_replay = "all"
    if args.logs:
        args.log_stem = fresh_log_stem(args)
    args.isolation = common.pick_isolation(args.isolation)
    if args.isolation == "none":
        return run_inside(args)
    # Start again inside fresh namespaces; unshare stays as the parent and,
    # when it ends, takes the whole namespace with it.
    inner = [shutil.which("unshare"), *common.NAMESPACE_MODES[args.isolation], sys.executable, SELF,
             *job_argv(args.arena, args.seed, args.bots, args.bot, bot_seats=args.bot_seats, label=args.label,
                       time_limit=args.time_limit, isolation=args.isolation, logs=args.logs,
                       log_stem=args.log_stem, replay=args.replay, keep_replay=args.keep_replay,
                       arena_args=args.arena_args, inside=True)]
    return run_in_namespaces(inner)


def namespace_children(pid):
    """The processes unshare started: the first of the new PID namespace."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except (OSError, ValueError):
        return []


def run_in_namespaces(inner):
    """Runs this program again under unshare and waits for it. With a PID
    namespace unshare forks and ignores SIGINT and SIGTERM while it waits,
    so a signal sent to this process is passed on to the game's own first
    process, which stops the game and still prints its JSON line. Should
    this process be killed, unshare is killed too and takes the namespace
    with it. Returns the game's exit code."""
    forks = "--fork" in inner
    asked = []

    def on_signal(signum, _frame):
        asked.append(signum)

    parent = os.getpid()

    def die_with_parent():
        try:  # PR_SET_PDEATHSIG
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL if forks else signal.SIGTERM)
        except (OSError, AttributeError):
            pass
        # A parent killed before the line above is not seen by it: the game
        # would play on, orphaned, with no one to stop it.
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGKILL)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    proc = subprocess.Popen(inner, preexec_fn=die_with_parent)
    passed = 0
    while True:
        try:
            code = proc.wait(timeout=0.1)
            break
        except subprocess.TimeoutExpired:
            pass
        if passed == len(asked):
            continue
        children = namespace_children(proc.pid) if forks else [proc.pid]
        for signum in asked[passed:] if children else []:
            # The first process of a PID namespace ignores a signal it has
            # no handler for yet (this program while it starts): the signal
            # is passed on once it has one, or it would be lost and the
            # game would play on.
            if forks and not all(catches(child, signum) for child in children):
                break
            for child in children:
                try:
                    os.kill(child, signum)
                except ProcessLookupError:
                    pass
            passed += 1
    return 128 - code if code < 0 else code


def catches(pid, signum):
    """Whether process pid has a handler for signal signum (its SigCgt);
    True when that cannot be read (it has ended: the signal harms nothing)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except (OSError, ValueError, IndexError):
        pass
    return True
