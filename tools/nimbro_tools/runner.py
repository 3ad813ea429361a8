"""How tools/match runs its games: through GNU parallel, on this machine or
over ssh on the hosts of a hosts file, with every job accounted for.

Each round hands a list of jobs to one parallel process. Parallel tags every
line a job prints with the job's number ({#}, its line in the list), writes
a job log (host, exit code and signal of each job) and sends its own and
ssh's messages to its standard error, which goes to the run's log file, not
to the terminal. A job that printed its JSON line is done, whatever its
game's end; one that printed none is an attempt that failed, kept with its
host, exit code and the tail of its error output, and is tried again in a
later round on another host. When the host is to blame (ssh failed, the host
went away, the build or perl is missing there) the attempt is the host's,
not the game's: it spends none of the game's retries, and the host is left
out of the round at once (parallel re-reads its hosts file), so that it
cannot fail the round's other jobs. Between rounds the hosts on which
attempts failed are checked again and left out when they fail; a host that
fails jobs on its own fault in two rounds is left out for good.

The host check runs the same path the jobs do: one job of parallel over
ssh, so that what parallel needs on the host (perl) is checked too.
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from nimbro_tools import common

TAIL_LINES = 8           # error lines kept per failed attempt
CHECK_SECONDS = 30       # a host that has not answered its check by then is left out
LOCAL = ":"              # GNU parallel's name for this machine
LOGIN_RE = re.compile(r"[A-Za-z0-9_.%@\[\]:-]+")
# Never a prompt; a host that stops answering (hung, not down: its kernel
# still holds the connection) ends its sessions after about 10 s instead of
# stalling the run for good.
SSH_OPTIONS = ["-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=3",
               "-o", "ServerAliveCountMax=3"]
# Exit codes of a job that tell that its host, not its game, failed: ssh's
# own failure, match-game's "this host cannot play", and the shell's "cannot
# run" and "not found" (the tree or perl is missing there).
HOST_FAULT_EXITS = {255, 3, 126, 127}
# parallel's ssh command is wrapped: when a job's ssh ends with one of
# those codes, the wrapper notes the job and its login in a file that the
# runner watches, which then takes the host out of the round, and holds
# the job's slot a little, so that parallel (which re-reads its hosts file
# at most once a second) does not hand that host the next job meanwhile.
# Only jobs have PARALLEL_SEQ; parallel's own logins (its probe of how many
# logins sshd takes) are passed through as they are.
HOLD_SECONDS = 3
SSH_WRAPPER = f"""faults=$1; shift; "$@"; code=$?
case $code in {'|'.join(map(str, sorted(HOST_FAULT_EXITS)))})
  if [ -n "${{PARALLEL_SEQ-}}" ]; then
    printf '%s\\t%s\\t%s\\n' "$PARALLEL_SEQ" "$PARALLEL_SSHLOGIN" "$code" >> "$faults"; sleep {HOLD_SECONDS}
  fi;;
esac
exit $code"""
# What parallel says when a host's sshd takes fewer logins at once than the
# host's slots (sshd's MaxStartups); it then uses one connection less.
LOGIN_LIMIT_RE = re.compile(r"ssh to (.+?) only allows for (\d+) simultaneous logins")


# ----------------------------------------------------------------- hosts

def parse_hosts(path):
    """The hosts of a hosts file: one per line, `[N/]login`, where login is
    [user@]host (an ssh host or an alias of ~/.ssh/config) or ':' for this
    machine; blank lines and '#' comments are skipped. Returns a list of
    {"login", "slots" (None when not given), "line"}; raises ValueError with
    the line's number for a line of another form."""
    hosts = []
    with common.open_input(path) as f:
        for number, raw in enumerate(f, 1):
            try:
                raw = raw.decode("utf-8")
            except UnicodeDecodeError as e:
                raise ValueError(f"{path}:{number}: not UTF-8 text (byte {e.start + 1} of the line)")
            text = raw.split("#", 1)[0].strip()
            if not text:
                continue
            m = re.fullmatch(r"(?:(\d+)/)?(\S+)", text)
            if not m or not LOGIN_RE.fullmatch(m.group(2)) or m.group(2).startswith("-"):
                raise ValueError(f"{path}:{number}: expected [N/]login, e.g. 4/user@host, got '{text}'")
            slots = int(m.group(1)) if m.group(1) else None
            if slots == 0:
                raise ValueError(f"{path}:{number}: a host runs at least 1 game at once")
            if any(h["login"] == m.group(2) for h in hosts):
                raise ValueError(f"{path}:{number}: {m.group(2)} is listed twice")
            hosts.append({"login": m.group(2), "slots": slots, "line": number})
    if not hosts:
        raise ValueError(f"{path}: no hosts in the file")
    return hosts


def ssh_reason(code, stderr, login):
    """Why an ssh command failed, in words, from its exit code and messages."""
    text = stderr.strip()
    last = text.splitlines()[-1] if text else ""
    if "Host key verification failed" in text or "No ED25519 host key is known" in text \
            or "host key is not known" in text.lower():
        return f"its host key is not known here (accept it once with: ssh {login} true)"
    if "REMOTE HOST IDENTIFICATION HAS CHANGED" in text:
        return "its host key has changed since it was accepted"
    if "Permission denied" in text:
        return "the login was refused (is this machine's key in its authorized_keys?)"
    for cue in ("Connection refused", "timed out", "No route to host", "Could not resolve",
                "Name or service not known", "Connection closed", "Connection reset"):
        if cue in text:
            return f"unreachable: {last}"
    perl = re.search(r"^.*\bperl\b.*(not found|No such file).*$", text, re.M)
    if perl:
        return (f"perl is missing there, which GNU parallel runs on every host (Debian package "
                f"'perl'): {perl.group(0).strip()}")
    if code == 127 or "not found" in text or "No such file" in text:
        return f"the tree is missing there: {last}"
    if code is None:
        return f"no answer within {CHECK_SECONDS} s"
    return f"ssh ended with code {code}{': ' + last if last else ''}"


def read_joblog(path):
    """The entries of parallel's job log so far: {job index from 0: {"host",
    "exit", "signal"}}; a line still being written is left out."""
    logged = {}
    try:
        with open(path) as f:
            next(f, None)
            for line in f:
                if not line.endswith("\n"):
                    break  # being written
                cols = line.rstrip("\n").split("\t")
                if len(cols) >= 8 and cols[0].isdigit():
                    try:
                        logged[int(cols[0]) - 1] = {"host": cols[1], "exit": int(cols[6]), "signal": int(cols[7])}
                    except ValueError:
                        continue
    except OSError:
        pass
    return logged


class Checks:
    """The host checks under way: a stop ends them at once, and a check
    that ends after the stop says so instead of blaming its host. Each
    check runs in a session of its own, so that a Ctrl-C on the terminal
    reaches the runner only, which then calls stop()."""

    def __init__(self):
        self.lock = threading.Lock()
        self.procs = set()
        self.stopped = False

    def run(self, argv, timeout, stdin_text=None):
        """Runs argv to its end: (exit code or None when it timed out or was
        stopped, stdout, stderr)."""
        with self.lock:
            if self.stopped:
                return None, "", ""
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin_text else subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    errors="replace", start_new_session=True,
                                    env=dict(os.environ, PARALLEL_SHELL="/bin/sh"))
            self.procs.add(proc)
        try:
            out, err = proc.communicate(stdin_text, timeout=timeout)
            code = proc.returncode
        except subprocess.TimeoutExpired:
            kill_session(proc.pid)
            out, err = proc.communicate()
            code = None
        finally:
            with self.lock:
                self.procs.discard(proc)
        return (None if self.stopped else code), out, err

    def stop(self):
        with self.lock:
            self.stopped = True
            procs = list(self.procs)
        for proc in procs:
            kill_session(proc.pid)


def kill_session(sid):
    """SIGKILLs every process of session sid: the check and whatever it
    started, so that nothing holds its pipes open. That is ssh, and also
    the helpers parallel starts as it begins (it forks `sleep` processes
    to count how many it may start, and kills them itself a moment later):
    a helper forked while /proc was being looked through is not in that
    look, and would hold the pipes for hours. So the session is looked
    through again until no process of it is left but the dead ones (its
    leader, once killed, starts no more)."""
    for _ in range(200):  # a second or so at most, even for a process that is slow to die
        alive = [pid for pid, state in session_members(sid) if state not in "ZX"]
        if not alive:
            return
        for pid in alive:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.005)


def process_stats():
    """(pid, the fields of its /proc/PID/stat after the command's name: 0
    the state letter, 1 the parent, 2 the process group, 3 the session) of
    every process now; a process that ends meanwhile is left out. The name,
    in parentheses, may hold blanks and parentheses: the fields are counted
    after its last ')'."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        yield int(entry), fields


def session_members(sid):
    """The (pid, state letter) of every process of session sid now."""
    return [(pid, fields[0]) for pid, fields in process_stats() if len(fields) > 3 and fields[3] == str(sid)]


def stop_leftovers(proc, grace=5.0):
    """After a stop: once parallel (proc, the leader of a session of its
    own) has ended, the jobs it left in its session get SIGTERM, and what
    still runs grace seconds later SIGKILL. A job that parallel forked just
    as the stop came is not yet among the jobs it stops, and would hold the
    round's output open until its game ended."""
    proc.wait()
    alive = [pid for pid, state in session_members(proc.pid) if state not in "ZX"]
    if not alive:
        return
    for pid in alive:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(state not in "ZX" for _, state in session_members(proc.pid)):
        time.sleep(0.05)
    kill_session(proc.pid)


def _processes_where(field, value):
    """The pids of the processes whose /proc stat field (after the name: 0
    the state, 1 the parent, 2 the process group) is value now."""
    return [pid for pid, fields in process_stats() if len(fields) > field and fields[field] == str(value)]


def children_of(pid):
    """The pids of the processes whose parent is pid now."""
    return _processes_where(1, pid)


def group_members(pgid):
    """The pids of the processes of process group pgid now."""
    return _processes_where(2, pgid)


def build_identity(root, programs):
    """What a host would run: the tree's commit (None without git) and the
    SHA-256 of each program's contents (None when it cannot be read)."""
    files = {path: common.file_digest(path if os.sep in path else (shutil.which(path) or path))
             for path in programs}
    return {"commit": common.git_head(root), "files": files}


def build_label(identity):
    """A short name of a build for the game records: the commit's first
    12 digits and a digest of the programs' contents."""
    if not isinstance(identity, dict):
        return None
    files = identity.get("files") if isinstance(identity.get("files"), dict) else {}
    digest = hashlib.sha256(json.dumps(sorted(files.items()), default=str).encode()).hexdigest()
    commit = identity.get("commit") if isinstance(identity.get("commit"), str) else "unknown"
    return {"commit": commit, "programs": digest[:16]}


def build_difference(there, here):
    """What differs between a host's build and this machine's, in words;
    None when they are the same."""
    if not isinstance(there, dict):
        return "its check did not say which build it runs (its tree is older than this one)"
    differs = []
    if there.get("commit") and here.get("commit") and there["commit"] != here["commit"]:
        differs.append(f"its tree is at commit {str(there['commit'])[:12]}, this one at {here['commit'][:12]}")
    theirs = there.get("files") if isinstance(there.get("files"), dict) else {}
    for path, digest in here.get("files", {}).items():
        if theirs.get(path) != digest:
            differs.append(f"{path} differs from this machine's")
    return "; ".join(differs) or None


def ran_difference(ran, here):
    """What differs between the programs a game ran (match-game's record of
    them: each program's SHA-256) and this run's build, in words; None when
    it ran this run's build. The contents decide, not the tree's commit (a
    commit made during the run changes no program), and only the programs
    the game ran are compared: a line-up runs some of the run's bots."""
    if not isinstance(ran, dict) or not isinstance(ran.get("files"), dict) or not ran["files"]:
        return "it did not say which programs it ran (its host's tree is older than this one)"
    differs = []
    ours = here.get("files", {})
    for path, digest in ran["files"].items():
        if path not in ours:
            differs.append(f"it ran {str(path)[:200]}, which is none of this run's programs")
        elif digest != ours[path]:
            differs.append(f"{path} differs from this machine's")
    return "; ".join(differs) or None


def check_reply(stdout):
    """The last JSON object line of a check's output, or None."""
    record = None
    for line in stdout.splitlines():
        if line.startswith("{"):
            try:
                value = json.loads(line)
            except (json.JSONDecodeError, RecursionError):
                continue
            if isinstance(value, dict):
                record = value
    return record


def reply_problem(record):
    """Why a check's reply cannot be used (a field of the wrong kind), or None."""
    cores = record.get("cores")
    if cores is not None and (not isinstance(cores, int) or isinstance(cores, bool) or cores < 1):
        return f"its check replied with cores {json.dumps(cores)[:40]}, not a whole number of 1 or more"
    if record.get("host") is not None and not isinstance(record.get("host"), str):
        return f"its check replied with host {json.dumps(record.get('host'))[:40]}, not a name"
    return None


def check_argv_for(host, ssh_argv, check_argv, parallel, workdir):
    """The command that checks a host: for this machine the check itself,
    for a host one job of parallel over ssh, as the games run; and the
    job log's path (None locally)."""
    if host["login"] == LOCAL:
        return check_argv, None
    joblog = os.path.join(workdir, f"check-{abs(hash(host['login']))}-{time.monotonic_ns()}")
    return [parallel, "--will-cite", "--joblog", joblog, "--sshlogin", f"1/{host['login']}",
            "--ssh", shlex.join(ssh_argv + SSH_OPTIONS)], joblog


def check_host(host, ssh_argv, check_argv, checks=None, parallel=None, workdir="/tmp"):
    """Runs match-game --check on the host. Returns the host with "cores",
    "hostname", "machine" and "build" filled in, or with "reason" when it
    cannot play, or with "stopped" when a stop ended the check."""
    host = dict(host)
    checks = checks or Checks()
    parallel = parallel or shutil.which("parallel") or "parallel"
    argv, joblog = check_argv_for(host, ssh_argv, check_argv, parallel, workdir)
    try:
        code, out, err = checks.run(argv, CHECK_SECONDS, shlex.join(check_argv) + "\n" if joblog else None)
    except OSError as e:
        host["reason"] = f"cannot run {argv[0]}: {e}"
        return host
    if checks.stopped:
        host["stopped"] = True
        return host
    if joblog and code is not None:
        # parallel's own exit code counts failed jobs; the job's is in its log.
        code = read_joblog(joblog).get(0, {}).get("exit", code)
        try:
            os.unlink(joblog)
        except OSError:
            pass
    record = check_reply(out)
    problem = reply_problem(record) if record else None
    if problem:
        host["reason"] = problem
    elif code == 0 and record and record.get("ok"):
        host["cores"] = record.get("cores")
        host["hostname"] = record.get("host")
        host["machine"] = record.get("machine")
        host["build"] = record.get("build")
    elif record and record.get("problem"):
        host["reason"] = str(record["problem"])
    else:
        host["reason"] = ssh_reason(code, err, host["login"])
    return host


def check_hosts(hosts, ssh_argv, check_argv, checks=None, parallel=None):
    """Checks every host at once. Returns (good, bad, stopped): lists of
    hosts; stopped is True when a stop ended the checks (their results then
    tell nothing about the hosts)."""
    checks = checks or Checks()
    with ThreadPoolExecutor(max_workers=min(32, len(hosts))) as pool:
        try:
            with tempfile.TemporaryDirectory(prefix="match-check-") as workdir:
                checked = list(pool.map(lambda h: check_host(h, ssh_argv, check_argv, checks, parallel,
                                                              workdir), hosts))
        except BaseException:
            checks.stop()  # a Ctrl-C: end the checks before the pool waits for them
            raise
    if checks.stopped or any(h.get("stopped") for h in checked):
        return [], [], True
    return [h for h in checked if "reason" not in h], [h for h in checked if "reason" in h], False


def same_machines(hosts):
    """Groups the hosts that are one machine under several logins (the same
    host name, machine id and boot): {first login: [the other hosts]}."""
    first, others = {}, {}
    for h in hosts:
        key = (h.get("hostname"), json.dumps(h.get("machine"), sort_keys=True))
        if h.get("hostname") is None:
            continue
        if key in first:
            others.setdefault(first[key]["login"], []).append(h)
        else:
            first[key] = h
    return others


def slots_of(host, default):
    """Games at once on a host: its N/, else the default, else its cores less one."""
    if host.get("slots"):
        return host["slots"]
    if default:
        return default
    return max(1, (host.get("cores") or 2) - 1)


# ----------------------------------------------------------------- rounds

FAULT_WORDS = {
    255: "ssh failed there (the host is down, unreachable, or stopped answering)",
    3: "a job found the build missing there, or no network namespace allowed",
    126: "a job could not run a program there (the tree or perl)",
    127: "a job found a program missing there (the tree or perl)",
}


def host_fault(attempt):
    """Whether a failed attempt is its host's fault rather than its game's."""
    return not attempt["played"] and attempt.get("exit") in HOST_FAULT_EXITS


class Round:
    """One parallel process running a list of jobs. Calls on_record(job,
    record) for each JSON line as it arrives, and on_host_fault(login,
    reason, others) when a job's host failed it (the host is then out of the
    round already; others tells whether hosts are left in it); after
    wait(), `attempts` maps each job's id to its attempt: host, exit code,
    signal, error tail, and whether it printed its record.
    `login_limits` maps a login to the games at once parallel could start
    there when its sshd took fewer logins than the host's slots."""

    def __init__(self, parallel, jobs, hosts, jobs_at_once, ssh, log, on_record, workdir,
                 on_host_fault=None):
        self.jobs = jobs
        self.on_record = on_record
        self.on_host_fault = on_host_fault
        self.log = log
        self.tails = {}
        self.records = {}
        self.login_limits = {}
        self.hosts = list(hosts) if hosts is not None else None
        self.left_out = set()   # logins taken out of this round
        self.no_host_left = False
        self.stopped = False    # stop() was called
        self.lock = threading.Lock()
        self.joblog = os.path.join(workdir, f"joblog-{time.monotonic_ns()}")
        cmd = [parallel, "--will-cite", "--tagstring", "{#}", "--joblog", self.joblog]
        if hosts is None:
            cmd += ["--jobs", str(jobs_at_once)]
        else:
            self.loginfile = os.path.join(workdir, f"hosts-{time.monotonic_ns()}")
            self._write_logins()
            self.faults = self.loginfile + ".faults"
            wrapped = ["sh", "-c", SSH_WRAPPER, "match-ssh", self.faults, *ssh, *SSH_OPTIONS]
            # N/ is read as the host's cores, and 100% of them run at once
            # (an absolute --jobs would override every N/).
            cmd += ["--sshloginfile", self.loginfile, "--jobs", "100%", "--ssh", shlex.join(wrapped)]
        self.cmd = cmd

    def _write_logins(self):
        with open(self.loginfile + ".new", "w") as f:
            for h in self.hosts:
                if h["login"] not in self.left_out:
                    f.write(f"{h['slots']}/{h['login']}\n")
        os.replace(self.loginfile + ".new", self.loginfile)
        # parallel re-reads the file when its time stamp moved on by more
        # than a second from the first one it saw: step it 10 s a change.
        if self.left_out:
            stamp = self.first_stamp + 10 * len(self.left_out)
            os.utime(self.loginfile, (stamp, stamp))
        else:
            self.first_stamp = os.stat(self.loginfile).st_mtime

    def leave_out(self, login):
        """Starts no more of the round's jobs on login: the other hosts take
        them; with no host left, parallel starts no new job (SIGHUP) and
        the round ends when the running ones do. True when it was in."""
        with self.lock:
            if self.hosts is None or login in self.left_out or login not in {h["login"] for h in self.hosts}:
                return False
            self.left_out.add(login)
            if len(self.left_out) < len(self.hosts):
                self._write_logins()
            else:
                self.no_host_left = True
                if self.proc.poll() is None:
                    self.proc.send_signal(signal.SIGHUP)
            return True

    def stop(self):
        """Stops the round at once: parallel stops its running jobs (SIGINT),
        and what it leaves behind is ended by stop_leftovers."""
        # Called by the runner's signal handler too: no lock is taken.
        if self.stopped:
            return
        self.stopped = True
        self.proc.send_signal(signal.SIGINT)
        threading.Thread(target=stop_leftovers, args=(self.proc,), daemon=True).start()

    def start(self, preexec_fn=None):
        # The job lines are quoted for a POSIX shell: run them with one,
        # whatever the user's login shell is.
        env = dict(os.environ, PARALLEL_SHELL="/bin/sh")
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True, env=env,
                                     preexec_fn=preexec_fn, text=True, errors="replace")
        # The job list is fed from a thread: a long list fills the pipe
        # before parallel reads it all, and parallel stops reading while its
        # own output waits to be read, so writing it all first would stall.
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.errors = threading.Thread(target=self._read_errors, daemon=True)
        self.watcher = threading.Thread(target=self._watch_faults, daemon=True)
        self.feeder.start()
        self.errors.start()
        if self.hosts is not None:
            self.watcher.start()
        return self.proc

    def _watch_faults(self):
        """Takes a host out of the round as soon as the ssh wrapper notes
        that one of its jobs failed on the host's fault."""
        seen = 0
        while True:
            ended = self.proc.poll() is not None
            try:
                with open(self.faults) as f:
                    lines = f.read().splitlines()
            except OSError:
                lines = []
            for line in lines[seen:]:
                cols = line.split("\t")
                if len(cols) == 3 and cols[2].isdigit() and self.leave_out(cols[1]) and self.on_host_fault:
                    self.on_host_fault(cols[1], FAULT_WORDS.get(int(cols[2]), f"a job there ended with code {cols[2]}"),
                                       not self.no_host_left)
            seen = len(lines)
            if ended:
                return
            time.sleep(0.1)

    def _feed(self):
        try:
            self.proc.stdin.write("".join(j["command"] + "\n" for j in self.jobs))
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass  # parallel ended early (interrupted); its exit tells the rest

    def _read_errors(self):
        for line in self.proc.stderr:
            self.log.write(line)
            self.log.flush()
            limit = LOGIN_LIMIT_RE.search(line)
            if limit and self.hosts is not None:
                # parallel names the login as given; it then uses one less.
                allowed = int(limit.group(2))
                for h in self.hosts:
                    if limit.group(1).strip() in (h["login"], f"{h['slots']}/{h['login']}"):
                        self.login_limits[h["login"]] = max(1, allowed - 1)
            seq, sep, text = line.rstrip("\n").partition("\t")
            if sep and seq.isdigit() and text.strip():
                tail = self.tails.setdefault(int(seq), [])
                tail.append(text.strip())
                del tail[:-TAIL_LINES]

    def read(self):
        """Reads the jobs' output until parallel closes it."""
        for line in self.proc.stdout:
            seq, sep, text = line.strip().partition("\t")
            if not sep or not seq.isdigit() or not text.startswith("{"):
                if line.strip():
                    self.log.write(f"job output: {line}")
                continue
            index = int(seq) - 1
            try:
                record = json.loads(text)
            except json.JSONDecodeError:
                self.log.write(f"job {seq}: output that is not JSON: {text[:200]}\n")
                continue
            if not 0 <= index < len(self.jobs):
                continue
            self.records[index] = record
            self.on_record(self.jobs[index], record)

    def cancel(self):
        """Stops the round's running jobs and starts no more: parallel gets
        SIGHUP (no new job), and the processes of each job's process group
        (parallel gives every job one, led by the job's shell) SIGTERM: the
        game (or, with --hosts, its ssh) takes it as a stop and reports it.
        The shell is spared, so that the job ends when its game has stopped
        and parallel logs it. Looked through again until parallel ends, for
        a job it started just before the SIGHUP and a process started since."""
        if self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGHUP)

        def stop_jobs():
            stopped = set()
            while self.proc.poll() is None:
                for leader in children_of(self.proc.pid):
                    for pid in group_members(leader):
                        if pid != leader and pid not in stopped:
                            stopped.add(pid)
                            try:
                                os.kill(pid, signal.SIGTERM)
                            except OSError:
                                pass  # ended meanwhile
                time.sleep(0.2)

        threading.Thread(target=stop_jobs, daemon=True).start()

    def wait(self):
        self.proc.wait()
        self.feeder.join()
        self.errors.join()
        if self.watcher.is_alive() or self.watcher.ident:
            self.watcher.join()
        logged = read_joblog(self.joblog)
        self.attempts = {}
        for index, job in enumerate(self.jobs):
            entry = logged.get(index)
            attempt = {"host": entry["host"] if entry else None,
                       "exit": entry["exit"] if entry else None,
                       "signal": entry["signal"] if entry else None,
                       "played": index in self.records, "started": entry is not None}
            if not attempt["played"]:
                attempt["error"] = " | ".join(self.tails.get(index + 1, [])) or (
                    "the job printed no result" if entry else "the job did not run")
            self.attempts[job["id"]] = attempt
        return self.proc.returncode
