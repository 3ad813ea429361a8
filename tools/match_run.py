"""How tools/match runs its games: through GNU parallel, on this machine or
over ssh on the hosts of a hosts file, with every job accounted for.

Each round hands a list of jobs to one parallel process. Parallel tags every
line a job prints with the job's number ({#}, its line in the list), writes
a job log (host, exit code and signal of each job) and sends its own and
ssh's messages to its standard error, which goes to the run's log file, not
to the terminal. A job that printed its JSON line is done, whatever its
game's end; one that printed none (ssh failed, the host went away, the tree
is missing there, the job crashed) is an attempt that failed, kept with its
host, exit code and the tail of its error output, and is tried again in a
later round on another host while retries are left. Between rounds the hosts
on which attempts failed are checked again and left out when they fail.
"""

import json
import os
import re
import shlex
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

TAIL_LINES = 8           # error lines kept per failed attempt
CHECK_SECONDS = 30       # a host that has not answered its check by then is left out
LOCAL = ":"              # GNU parallel's name for this machine
LOGIN_RE = re.compile(r"[A-Za-z0-9_.%@\[\]:-]+")
# Never a prompt; a host that stops answering (hung, not down: its kernel
# still holds the connection) ends its sessions after about 10 s instead of
# stalling the run for good.
SSH_OPTIONS = ["-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=3",
               "-o", "ServerAliveCountMax=3"]


# ----------------------------------------------------------------- hosts

def parse_hosts(path):
    """The hosts of a hosts file: one per line, `[N/]login`, where login is
    [user@]host (an ssh host or an alias of ~/.ssh/config) or ':' for this
    machine; blank lines and '#' comments are skipped. Returns a list of
    {"login", "slots" (None when not given), "line"}; raises ValueError with
    the line's number for a line of another form."""
    hosts = []
    with open(path) as f:
        for number, raw in enumerate(f, 1):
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
    if code == 127 or "not found" in text or "No such file" in text:
        return f"the tree is missing there: {last}"
    if code is None:
        return f"no answer within {CHECK_SECONDS} s"
    return f"ssh ended with code {code}{': ' + last if last else ''}"


def check_host(host, ssh_argv, check_argv):
    """Runs match-game --check on the host. Returns the host with "cores"
    and "hostname" filled in, or with "reason" when it cannot play."""
    host = dict(host)
    if host["login"] == LOCAL:
        argv = check_argv
    else:
        argv = ssh_argv + SSH_OPTIONS + [host["login"], "--", shlex.join(check_argv)]
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=CHECK_SECONDS,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        host["reason"] = ssh_reason(None, "", host["login"])
        return host
    except OSError as e:
        host["reason"] = f"cannot run {argv[0]}: {e}"
        return host
    record = None
    for line in p.stdout.splitlines():
        if line.startswith("{"):
            try:
                record = json.loads(line)
            except json.JSONDecodeError:
                pass
    if p.returncode == 0 and record and record.get("ok"):
        host["cores"] = record.get("cores")
        host["hostname"] = record.get("host")
        return host
    if record and record.get("problem"):
        host["reason"] = record["problem"]
    else:
        host["reason"] = ssh_reason(p.returncode, p.stderr, host["login"])
    return host


def check_hosts(hosts, ssh_argv, check_argv):
    """Checks every host at once. Returns (good, bad), each a list of hosts."""
    with ThreadPoolExecutor(max_workers=min(32, len(hosts))) as pool:
        checked = list(pool.map(lambda h: check_host(h, ssh_argv, check_argv), hosts))
    return [h for h in checked if "reason" not in h], [h for h in checked if "reason" in h]


def slots_of(host, default):
    """Games at once on a host: its N/, else the default, else its cores less one."""
    if host.get("slots"):
        return host["slots"]
    if default:
        return default
    return max(1, (host.get("cores") or 2) - 1)


# ----------------------------------------------------------------- rounds

class Round:
    """One parallel process running a list of jobs. Calls on_record(job,
    record) for each JSON line as it arrives; after wait(), `attempts` maps
    each job's id to its attempt: host, exit code, signal, error tail, and
    whether it printed its record."""

    def __init__(self, parallel, jobs, hosts, jobs_at_once, ssh, log, on_record, workdir):
        self.jobs = jobs
        self.on_record = on_record
        self.log = log
        self.tails = {}
        self.records = {}
        self.joblog = os.path.join(workdir, f"joblog-{time.monotonic_ns()}")
        cmd = [parallel, "--will-cite", "--tagstring", "{#}", "--joblog", self.joblog]
        if hosts is None:
            cmd += ["--jobs", str(jobs_at_once)]
        else:
            loginfile = os.path.join(workdir, f"hosts-{time.monotonic_ns()}")
            with open(loginfile, "w") as f:
                for h in hosts:
                    f.write(f"{h['slots']}/{h['login']}\n")
            # N/ is read as the host's cores, and 100% of them run at once
            # (an absolute --jobs would override every N/).
            cmd += ["--sshloginfile", loginfile, "--jobs", "100%", "--ssh", shlex.join(ssh + SSH_OPTIONS)]
        self.cmd = cmd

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
        self.feeder.start()
        self.errors.start()
        return self.proc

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
            seq, sep, text = line.rstrip("\n").partition("\t")
            if sep and seq.isdigit():
                tail = self.tails.setdefault(int(seq), [])
                tail.append(text)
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

    def wait(self):
        self.proc.wait()
        self.feeder.join()
        self.errors.join()
        logged = {}
        try:
            with open(self.joblog) as f:
                next(f, None)
                for line in f:
                    cols = line.rstrip("\n").split("\t")
                    if len(cols) >= 8 and cols[0].isdigit():
                        logged[int(cols[0]) - 1] = {"host": cols[1], "exit": int(cols[6]),
                                                    "signal": int(cols[7])}
        except OSError:
            pass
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
