"""Processes told apart across pid reuse: a runner named to the games it
starts, so that they stop once it has ended, and the processes that hold
a file.
"""

import os
import shlex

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
