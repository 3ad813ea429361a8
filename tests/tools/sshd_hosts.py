"""Real OpenSSH servers on loopback addresses, each one a test "host".

Every host is an sshd of its own on 127.0.0.N with its own host key and
config, started in the foreground inside new UTS, mount and PID namespaces:
it has its own hostname (nimbro-test-NAME), its own empty /tmp and home
(but for the tree and the build, which stay where they are, so that a clone
under /tmp or the home works too), and killing it (it is PID 1 of its namespace) ends every session process it
started, daemons included. The mounts exist only in that namespace, so they
vanish with it.

The client side is an ssh config naming each host by its alias, one user
key, a known_hosts of the harness's own, and the command to use:

    with SshdHosts(["h1", "h2"], without_tree={"h2": ROOT}) as hosts:
        subprocess.run(hosts.ssh_argv + ["h1", "hostname"])   # nimbro-test-h1
        hosts.kill("h1")     # or stop(), freeze()/thaw()

`hosts.ssh` is the same command as one string (for GNU parallel's --ssh);
`hosts.closed` is an alias whose port nothing listens on. Needs root, sshd
and unshare; raises unittest.SkipTest when one of them is missing or the
machine allows no namespaces.
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SSHD = "/usr/sbin/sshd"
# The hosts' state lives outside /tmp, which every host replaces with its own.
STATE_PARENT = "/var/tmp"
# Where sshd drops privileges; Debian's service creates it at boot, a
# container may lack it.
PRIVSEP_DIR = "/run/sshd"
READY_SECONDS = 15
ROOT_HOME = pwd.getpwuid(0).pw_dir
# The project's tree, which the hosts run from.
TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Inside the namespaces: name the host, give it a private /tmp and an empty
# home for root, put back the paths that must stay visible (the tree and the
# build, when they live there), hide the tree if asked, then become sshd.
# The empty home keeps this machine's shell start-up files out of the
# sessions: they differ between machines, slow every session down, and some
# take locks in the home that a killed session would leave behind for every
# later one. A kept path is bound to a stage folder outside /tmp and the home
# first, as the new mounts cover where it was.
INNER_SCRIPT = """set -e
hostname "$1"
home="$2" hide="$3" sshd="$4" log="$5" config="$6" stage="$7" noperl="$8" kept="$9"
shift 9
i=0
for keep in "$@"; do
  [ "$i" -lt "$kept" ] || break
  mkdir -p "$stage/$i"; mount --rbind "$keep" "$stage/$i"; i=$((i + 1))
done
mount -t tmpfs -o mode=1777 nimbro-test-tmp /tmp
mount -t tmpfs -o mode=700 nimbro-test-home "$home"
i=0
while [ "$i" -lt "$kept" ]; do mkdir -p "$1"; mount --rbind "$stage/$i" "$1"; i=$((i + 1)); shift; done
if [ -n "$hide" ]; then mount -t tmpfs -o mode=755 nimbro-test-no-tree "$hide"; fi
# The rest are pairs: a file bound over another one (e.g. another build).
while [ "$#" -ge 2 ]; do mount --bind "$1" "$2"; shift 2; done
if [ -n "$noperl" ]; then
  # An overlay whose whiteout removes perl from /usr/bin (and so /bin).
  mkdir -p "$noperl"
  mount -t tmpfs nimbro-test-no-perl "$noperl"
  mkdir "$noperl/upper" "$noperl/work"
  mknod "$noperl/upper/perl" c 0 0
  mount -t overlay nimbro-test-no-perl -o "lowerdir=/usr/bin,upperdir=$noperl/upper,workdir=$noperl/work" /usr/bin
fi
exec "$sshd" -D -E "$log" -f "$config"
"""


def _under(path, folder):
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def kept_paths(paths, hidden):
    """The paths of `paths` that lie under one of the `hidden` folders,
    without those inside another one (the binds are recursive), resolved."""
    real = sorted({os.path.realpath(p) for p in paths if p})
    real = [p for p in real if any(_under(p, os.path.realpath(h)) and p != os.path.realpath(h)
                                   for h in hidden)]
    return [p for p in real if not any(q != p and _under(p, q) for q in real)]


def default_visible():
    """The tree and the build's executables (named by $ARENA and $NIMBRO,
    as the tests get them), wherever they are."""
    paths = [TREE]
    for var in ("ARENA", "NIMBRO"):
        if os.environ.get(var):
            paths.append(os.path.dirname(os.path.abspath(os.environ[var])))
    return paths


def _free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def _pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def _pid_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def _set_parent_death_signal():
    """In the child: die with SIGKILL when the test process dies, so that an
    aborted test run leaves no sshd behind (unshare --kill-child passes it on)."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def check_can_run():
    """Raises unittest.SkipTest with the reason when the hosts cannot start here."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("sshd test hosts need root (namespaces, mounts, sshd)")
    for tool in (SSHD, "unshare", "ssh", "ssh-keygen", "hostname", "mount"):
        if not shutil.which(tool):
            raise unittest.SkipTest(f"sshd test hosts need '{tool}' (Debian: openssh-server, "
                                    "openssh-client, util-linux, hostname, mount)")
    probe = subprocess.run(["unshare", "--uts", "--mount", "--propagation", "private",
                            "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        raise unittest.SkipTest("this machine allows no UTS/mount/PID namespaces: "
                                + probe.stderr.strip())


class Host:
    """One sshd: its alias, address, port, files and process."""

    def __init__(self, name, index, state, without_tree, known, without_perl, replaced):
        self.name = name
        self.address = f"127.0.0.{2 + index}"
        self.hostname = f"nimbro-test-{name}"
        self.dir = os.path.join(state, name)
        self.key = os.path.join(self.dir, "ssh_host_ed25519_key")
        self.config = os.path.join(self.dir, "sshd_config")
        self.log = os.path.join(self.dir, "sshd.log")
        self.without_tree = without_tree
        self.known = known
        self.without_perl = without_perl
        self.replaced = replaced  # {path: file bound over it}
        self.port = None
        self.proc = None  # the unshare process; sshd is its only child


class SshdHosts:
    """Starts the named hosts on entering, removes every trace on leaving.

    names: the aliases, e.g. ["h1", "h2"].
    without_tree: {alias: path} mounts an empty tmpfs over path on that host,
        so that it lacks the build.
    unknown: aliases left out of known_hosts (ssh refuses them).
    without_perl: aliases on which perl is missing (GNU parallel's remote
        side needs it).
    replaced: {alias: {path: file}} binds file over path on that host, e.g.
        another build of an executable (a stale host).
    visible: the paths that stay visible although they lie under /tmp or
        the home (default: the tree and the folders of $ARENA and $NIMBRO).
    sshd_options: {alias: {keyword: value}} replaces or adds lines of that
        host's sshd_config, e.g. {"h1": {"MaxStartups": "10:30:100"}}.
    """

    def __init__(self, names, without_tree=None, unknown=(), sshd_options=None, without_perl=(),
                 replaced=None, visible=None):
        self.names = list(names)
        self.without_tree = dict(without_tree or {})
        self.unknown = set(unknown)
        self.sshd_options = dict(sshd_options or {})
        self.without_perl = set(without_perl)
        self.replaced = dict(replaced or {})
        self.visible = kept_paths(default_visible() if visible is None else visible, ["/tmp", ROOT_HOME])
        for alias in (list(self.without_tree) + list(self.unknown) + list(self.sshd_options)
                      + list(self.without_perl) + list(self.replaced)):
            if alias not in self.names:
                raise ValueError(f"unknown host alias {alias!r}")
        self.hosts = {}
        self.state = None
        self._closed_socket = None

    # ------------------------------------------------------------ life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        check_can_run()
        os.makedirs(PRIVSEP_DIR, mode=0o755, exist_ok=True)
        self.state = tempfile.mkdtemp(prefix="nimbro-sshd-", dir=STATE_PARENT)
        try:
            self._write_client_files()
            for i, name in enumerate(self.names):
                host = Host(name, i, self.state, self.without_tree.get(name), name not in self.unknown,
                            name in self.without_perl, self.replaced.get(name, {}))
                for hidden in (host.without_tree, ROOT_HOME):
                    if hidden and (self.state + os.sep).startswith(os.path.abspath(hidden) + os.sep):
                        raise ValueError(f"hiding {hidden} on the hosts would hide the harness's files")
                self.hosts[name] = host
                os.mkdir(host.dir)
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", host.hostname,
                                "-f", host.key], check=True)
                self._start(host)
            self._write_ssh_config()
        except BaseException:
            self.close()
            raise

    def close(self):
        """Kills every host (and so every session) and removes the files."""
        for name in list(self.hosts):
            self.kill(name)
        if self._closed_socket is not None:
            self._closed_socket.close()
            self._closed_socket = None
        if self.state:
            shutil.rmtree(self.state, ignore_errors=True)
            self.state = None

    def _start(self, host):
        for attempt in range(3):
            host.port = _free_port(host.address)
            options = {
                "ListenAddress": f"{host.address}:{host.port}",
                "HostKey": host.key,
                "PidFile": f"{host.dir}/sshd.pid",
                "AuthorizedKeysFile": f"{self.state}/authorized_keys",
                "PubkeyAuthentication": "yes",
                "PasswordAuthentication": "no",
                "KbdInteractiveAuthentication": "no",
                "UsePAM": "no",
                "PermitRootLogin": "prohibit-password",
                "StrictModes": "no",  # the temp dirs' modes do not matter here
                "UseDNS": "no",
                "PrintMotd": "no",
                "PrintLastLog": "no",
                # Many jobs log in at once; the defaults (10:30:100, 10) are
                # for the Internet, not for a test.
                "MaxStartups": "200",
                "MaxSessions": "200",
                "LogLevel": "VERBOSE",
            }
            options.update(self.sshd_options.get(host.name, {}))
            with open(host.config, "w") as f:
                f.writelines(f"{key} {value}\n" for key, value in options.items())
            # The set-up's errors go to the log too; sshd appends to it.
            with open(host.log, "a") as log_file:
                host.proc = subprocess.Popen(
                    ["unshare", "--uts", "--mount", "--propagation", "private", "--pid",
                     "--kill-child", "--mount-proc", "sh", "-c", INNER_SCRIPT, "sh",
                     host.hostname, ROOT_HOME, host.without_tree or "", SSHD, host.log,
                     host.config, os.path.join(host.dir, "kept"),
                     os.path.join(host.dir, "no-perl") if host.without_perl else "",
                     str(len(self.visible)), *self.visible,
                     *[p for target, source in host.replaced.items() for p in (source, target)]],
                    stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file,
                    preexec_fn=_set_parent_death_signal)
            if self._wait_ready(host):
                return
            self.kill(host.name)
            text = self.log(host.name)
            if "Bind to port" not in text and "Address already in use" not in text:
                break  # not a port race: trying again would fail the same way
        raise RuntimeError(f"sshd for {host.name} did not start: {self.log(host.name)[-2000:]}")

    def _wait_ready(self, host):
        """True once sshd sends its banner; False if it died or never did."""
        deadline = time.monotonic() + READY_SECONDS
        while time.monotonic() < deadline:
            if host.proc.poll() is not None:
                return False
            try:
                with socket.create_connection((host.address, host.port), timeout=1) as s:
                    if s.recv(64).startswith(b"SSH-"):
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    # ------------------------------------------------------------ client side

    def _write_client_files(self):
        self.user_key = os.path.join(self.state, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "nimbro-test",
                        "-f", self.user_key], check=True)
        shutil.copy(self.user_key + ".pub", os.path.join(self.state, "authorized_keys"))
        self.known_hosts = os.path.join(self.state, "known_hosts")
        self.config = os.path.join(self.state, "ssh_config")
        # A bound socket that never listens: connecting to it is refused at
        # once, and no other program can take its port meanwhile.
        self._closed_socket = socket.socket()
        self._closed_socket.bind(("127.0.0.2", 0))
        self.closed_port = self._closed_socket.getsockname()[1]

    def _write_ssh_config(self):
        known, blocks = [], []
        for host in self.hosts.values():
            if host.known:
                with open(host.key + ".pub") as f:
                    kind, blob = f.read().split()[:2]
                known.append(f"[{host.address}]:{host.port} {kind} {blob}\n")
            blocks.append((host.name, host.address, host.port))
        blocks.append(("closed", "127.0.0.2", self.closed_port))
        with open(self.known_hosts, "w") as f:
            f.writelines(known)
        with open(self.config, "w") as f:
            for name, address, port in blocks:
                f.write(f"""Host {name}
  HostName {address}
  Port {port}
""")
            f.write(f"""Host *
  User root
  IdentityFile {self.user_key}
  IdentitiesOnly yes
  UserKnownHostsFile {self.known_hosts}
  GlobalKnownHostsFile /dev/null
  UpdateHostKeys no
  BatchMode yes
  StrictHostKeyChecking yes
  ConnectTimeout 5
""")

    @property
    def closed(self):
        return "closed"

    @property
    def ssh_argv(self):
        """The ssh command as a list; OpenSSH as root ignores $HOME, so the
        config is passed explicitly."""
        return ["ssh", "-F", self.config]

    @property
    def ssh(self):
        return f"ssh -F {self.config}"

    def run(self, name, command, timeout=30, **kwargs):
        """Runs command on host name over ssh; returns the CompletedProcess."""
        return subprocess.run(self.ssh_argv + [name, command], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)

    # ------------------------------------------------------------ faults

    def sshd_pid(self, name):
        """The pid of host name's sshd (the only child of unshare), or None."""
        host = self.hosts[name]
        try:
            with open(f"/proc/{host.proc.pid}/task/{host.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def stop(self, name, timeout=10):
        """Stops host name as a shutdown does: SIGTERM to sshd; its namespace,
        and with it every session, ends when sshd does."""
        host = self.hosts[name]
        pid = self.sshd_pid(name)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
                host.proc.wait(timeout)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        self.kill(name)

    def kill(self, name):
        """SIGKILLs host name's sshd, which ends every process of its PID
        namespace: the sessions and anything they started in the background.
        The host's files stay until close(), so that its log can be read."""
        host = self.hosts[name]
        if host.proc is None:
            return
        if host.proc.poll() is None:
            pid = self.sshd_pid(name)
            if pid is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                host.proc.wait(10)
            except subprocess.TimeoutExpired:
                host.proc.kill()  # unshare --kill-child then kills sshd
                host.proc.wait()

    def freeze(self, name):
        """SIGSTOPs every process of host name: a hung machine, whose kernel
        still accepts connections and holds the open ones, but whose sshd
        and sessions never answer. kill() and close() end it all the same."""
        self._signal_namespace(name, signal.SIGSTOP)

    def thaw(self, name):
        self._signal_namespace(name, signal.SIGCONT)

    def _signal_namespace(self, name, sig):
        pid = self.sshd_pid(name)
        if pid is None:
            return
        namespace = os.readlink(f"/proc/{pid}/ns/pid")
        # sshd first, so that no new session starts; then again until no
        # process is new, in case a session forked meanwhile.
        done = set()
        pending = [pid]
        while pending:
            for p in pending:
                try:
                    os.kill(p, sig)
                except ProcessLookupError:
                    pass
                done.add(p)
            pending = [p for p in _pids() if p not in done and _pid_namespace(p) == namespace]

    def running(self, name):
        host = self.hosts[name]
        return host.proc is not None and host.proc.poll() is None

    def log(self, name):
        """sshd's log of host name (LogLevel VERBOSE)."""
        try:
            with open(self.hosts[name].log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""
