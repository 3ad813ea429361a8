"""The sshd test hosts: each answers as itself with its own /tmp and home, a
host can lack the tree, ssh refuses an unknown host key and a closed port at
once, a frozen host times out, and stopping, killing or closing the hosts
leaves no sshd, session or mount."""

import os
import subprocess
import tempfile
import time
import unittest
import uuid

from sshd_hosts import SshdHosts, check_can_run, kept_paths

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pid_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def pids_where(predicate):
    """Pids of the running processes for which predicate(pid, cmdline) holds."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if predicate(int(entry), cmdline):
            found.append(int(entry))
    return found


def wait_until_gone(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    left = pids_where(predicate)
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = pids_where(predicate)
    return left


class Hosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hosts = SshdHosts(["h1", "h2", "h3"], without_tree={"h2": ROOT}, unknown=["h3"])
        cls.hosts.start()

    @classmethod
    def tearDownClass(cls):
        cls.hosts.close()

    def ssh(self, name, command):
        return self.hosts.run(name, command, timeout=60)

    def test_each_host_has_its_own_name_and_tmp(self):
        mark = uuid.uuid4().hex
        # The tree and the build stay visible where they are: a clone under
        # /tmp or the home shows its first folder there, nothing else does.
        home = os.path.expanduser("~root")
        kept = {"/tmp": set(), home: set()}
        for path in self.hosts.visible:
            for folder in kept:
                if path.startswith(folder + "/"):
                    kept[folder].add(path[len(folder) + 1:].split("/")[0])
        with tempfile.NamedTemporaryFile(dir="/tmp", prefix=f"here-{mark}") as here:
            for name in ("h1", "h2"):
                with self.subTest(host=name):
                    r = self.ssh(name, f"hostname; ls -A ~ | wc -l; touch /tmp/{name}-{mark}; ls -a /tmp")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = r.stdout.split()
                    self.assertEqual(lines[:2], [f"nimbro-test-{name}", str(len(kept[home]))],
                                     "own name, a home with only the kept paths")
                    # Only this host's own file: neither the other host's
                    # nor this machine's.
                    self.assertEqual(sorted(lines[2:]), sorted([".", "..", f"{name}-{mark}", *kept["/tmp"]]))
            self.assertTrue(os.path.exists(here.name))
        self.assertFalse(os.path.exists(f"/tmp/h1-{mark}"))

    def test_the_host_without_tree_lacks_the_project(self):
        probe = f"test -f {ROOT}/CMakeLists.txt && echo tree || echo none; ls -A {ROOT} | wc -l"
        r1, r2 = self.ssh("h1", probe), self.ssh("h2", probe)
        self.assertEqual(r1.stdout.split()[0], "tree", r1.stderr)
        self.assertEqual(r2.stdout.split(), ["none", "0"], r2.stderr)
        for var in ("ARENA", "NIMBRO"):
            if os.environ.get(var):
                with self.subTest(build=var):
                    r = self.ssh("h1", f"test -x {os.environ[var]} && echo build")
                    self.assertEqual(r.stdout, "build\n", r.stderr)


    def test_refusals_fail_at_once_with_ssh_exit_255(self):
        cases = [  # alias, what ssh says
            ("h3", "Host key verification failed"),
            (self.hosts.closed, "Connection refused"),
        ]
        for name, message in cases:
            with self.subTest(host=name):
                r = self.ssh(name, "echo reached")
                self.assertEqual(r.returncode, 255)
                self.assertIn(message, r.stderr)
                self.assertNotIn("continue connecting", r.stderr)  # no yes/no prompt
                self.assertEqual(r.stdout, "")


class Visible(unittest.TestCase):
    def test_which_paths_stay_visible(self):
        cases = [  # paths, hidden folders, the paths bound back
            (["/tmp/a/tree", "/tmp/a/tree/build"], ["/tmp"], ["/tmp/a/tree"]),
            (["/root/src/n", "/tmp/b/build", "/srv/n"], ["/tmp", "/root"], ["/root/src/n", "/tmp/b/build"]),
            (["/tmp", "/tmpfoo/x", "/srv/n"], ["/tmp"], []),
        ]
        for paths, hidden, kept in cases:
            with self.subTest(paths=paths):
                self.assertEqual(kept_paths(paths, hidden), kept)

    def test_a_tree_under_tmp_and_the_home_stays_visible(self):
        check_can_run()  # skips, as the hosts do, before making a folder in root's home
        home = os.path.expanduser("~root")
        with tempfile.TemporaryDirectory(dir="/tmp") as in_tmp, \
                tempfile.TemporaryDirectory(dir=home) as in_home:
            for folder in (in_tmp, in_home):
                with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
                    f.write(folder)
            with SshdHosts(["h1", "h2"], without_tree={"h2": in_home}, visible=[in_tmp, in_home]) as hosts:
                for name, seen in (("h1", [in_tmp, in_home]), ("h2", [in_tmp])):
                    with self.subTest(host=name):
                        r = hosts.run(name, f"cat {in_tmp}/CMakeLists.txt; echo; "
                                            f"cat {in_home}/CMakeLists.txt; echo; ls -A /tmp | wc -l")
                        self.assertEqual(r.stdout.split()[:-1], seen, r.stderr)
                        self.assertEqual(r.stdout.split()[-1], "1", "only the kept folder in /tmp")
            # A host without perl, and one whose file is replaced by another.
            with SshdHosts(["h1"], without_perl=["h1"], replaced={"h1": {f"{in_tmp}/CMakeLists.txt":
                                                                         f"{in_home}/CMakeLists.txt"}},
                           visible=[in_tmp, in_home]) as hosts:
                r = hosts.run("h1", f"perl -e 1; echo $?; cat {in_tmp}/CMakeLists.txt")
                self.assertEqual(r.stdout.split(), ["127", in_home], r.stderr)
                self.assertIn("perl: command not found", r.stderr)

class Teardown(unittest.TestCase):
    def test_stop_kill_and_close_leave_no_process_or_mount(self):
        mark = f"{uuid.uuid4().int % 10**8:08d}"  # digits: part of a sleep time
        # A session in the foreground and a daemon that left its session,
        # on every host; every host ends in a different way.
        with SshdHosts(["h1", "h2", "h3"]) as hosts:
            state = hosts.state
            # An open namespace file keeps its inode number from being given
            # to a namespace that another test's hosts make after these end.
            held = [os.open(f"/proc/{hosts.sshd_pid(name)}/ns/pid", os.O_RDONLY)
                    for name in hosts.names]
            self.addCleanup(lambda: [os.close(fd) for fd in held])
            namespaces = {pid_namespace(hosts.sshd_pid(name)) for name in hosts.names}
            self.assertEqual(len(namespaces), 3)
            sessions = {}
            for i, name in enumerate(hosts.names):
                daemon = f"setsid sleep 601.{i}{mark} </dev/null >/dev/null 2>&1 &"
                sessions[name] = subprocess.Popen(
                    hosts.ssh_argv + [name, f"{daemon} exec sleep 600.{i}{mark}"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    text=True)
            sleeps = lambda i: lambda pid, cmd: cmd.startswith("sleep ") and f".{i}{mark}" in cmd
            deadline = time.monotonic() + 30
            while (any(len(pids_where(sleeps(i))) < 2 for i in range(3))
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            for i in range(3):
                self.assertEqual(len(pids_where(sleeps(i))), 2, "a session and a daemon per host")

            hosts.kill("h1")
            hosts.stop("h2")
            for i, name in enumerate(("h1", "h2")):
                with self.subTest(host=name):
                    self.assertEqual(wait_until_gone(sleeps(i)), [])
                    _, err = sessions[name].communicate(timeout=30)
                    self.assertEqual(sessions[name].returncode, 255, err)
                    self.assertFalse(hosts.running(name))
            self.assertTrue(hosts.running("h3"))
        sessions["h3"].communicate(timeout=30)

        in_namespaces = lambda pid, cmd: pid_namespace(pid) in namespaces
        self.assertEqual(wait_until_gone(in_namespaces), [])
        self.assertEqual(wait_until_gone(lambda pid, cmd: state in cmd or mark in cmd), [])
        self.assertFalse(os.path.exists(state))
        with open("/proc/self/mountinfo") as f:
            self.assertNotIn("nimbro-test-", f.read())

    def test_a_frozen_host_times_out_and_still_closes(self):
        # Short time-outs so that ssh gives up within a second or two.
        quick = ["-o", "ConnectTimeout=1", "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1"]
        with SshdHosts(["h1"]) as hosts:
            state = hosts.state
            namespace = pid_namespace(hosts.sshd_pid("h1"))
            session = subprocess.Popen(hosts.ssh_argv + quick + ["h1", "echo up; exec sleep 600"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            self.assertEqual(session.stdout.readline(), "up\n")
            hosts.freeze("h1")
            _, err = session.communicate(timeout=30)
            self.assertEqual(session.returncode, 255)
            self.assertIn("not responding", err)
            r = subprocess.run(hosts.ssh_argv + quick + ["h1", "true"], capture_output=True,
                               text=True, stdin=subprocess.DEVNULL, timeout=30)
            self.assertEqual(r.returncode, 255)
            self.assertIn("timed out", r.stderr)
        self.assertEqual(wait_until_gone(lambda pid, cmd: pid_namespace(pid) == namespace), [])
        self.assertFalse(os.path.exists(state))


if __name__ == "__main__":
    unittest.main()
