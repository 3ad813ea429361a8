"""The count of games (and their client processes) running on a host at
once, each registered for as long as it runs, and whether a game was
crowded.
"""

import fcntl
import os
import stat
import tempfile
import time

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
