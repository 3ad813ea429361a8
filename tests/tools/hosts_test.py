"""tools/match --hosts against real sshd hosts on loopback addresses (see
sshd_hosts.py): a plain run, a host whose port is closed, one killed in the
middle of a run, one without the build, perl or the right build, one whose
key is not known, one machine under two logins, slots per host and those
sshd lets parallel use, a stop during the check between rounds, --resume
after an interrupted run, the games kept by a runner killed with SIGKILL
(labelled with their login and build), and a host whose build changes
during the run. In every case every seed must end played
or failed, and with a healthy host left, played. The host check's replies
and the hosts file's errors are checked in-process (Replies)."""

import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import defaultdict

from sshd_hosts import SshdHosts, default_visible

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))
from nimbro_tools import runner  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATCH = os.path.join(ROOT, "tools", "match")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
NIMBRO = os.environ.get("NIMBRO", os.path.join(ROOT, "build", "src", "control", "nimbro"))
# Games of about two seconds: 700 ticks at 350 a second.
SHORT = "--max-ticks 700 --tick-rate 350"


def wait_for_games(hosts, names, count, timeout=120):
    """Waits until `count` games have started on the named hosts, seen in
    their registries of running games (each host has its own /tmp)."""
    seen = set()
    deadline = time.monotonic() + timeout
    while len(seen) < count and time.monotonic() < deadline:
        for name in names:
            r = hosts.run(name, "ls /tmp/nimbro-match-games-0 2>/dev/null", timeout=10)
            seen |= {(name, entry) for entry in r.stdout.split() if not entry.startswith(".")}
        time.sleep(0.2)
    return len(seen) >= count


def league_games(path):
    """The games in the SQLite league store at path so far (0 before it is made)."""
    if not os.path.exists(path):
        return 0
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=1) as db:
            return db.execute("SELECT count(*) FROM games").fetchone()[0]
    except sqlite3.Error:
        return 0  # not made yet, or busy: asked again


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def journal_lines(path):
    """The games of a journal's whole lines, in order (a game may have several)."""
    with open(path) as f:
        return [json.loads(line)["game"] for line in f if line.endswith("\n") and '"game"' in line]


def checks_of(runner, login):
    """The pids of the runner's host checks of login (each one job of
    parallel) now running."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        if parent == runner and b"--sshlogin" in argv and login.encode() in argv:
            found.append(int(entry))
    return found


class Hosts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbro-hosts-test-")
        self.out = os.path.join(self.tmp, "match.json")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def match(self, hosts, lines, *extra, games=8, start_only=False):
        path = os.path.join(self.tmp, "hosts.txt")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        cmd = [sys.executable, MATCH, "--arena", ARENA, "--bot", NIMBRO, "--games", str(games),
               "--lineup", "idle,idle", "--hosts", path, "--ssh", hosts.ssh, "--arena-args", SHORT,
               "--json", self.out, "--log", os.path.join(self.tmp, "ssh.log"), *extra]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        if start_only:
            return p
        out, err = p.communicate(timeout=240)
        return p.returncode, out, err

    def doc(self):
        with open(self.out) as f:
            return json.load(f)

    def assert_every_seed(self, doc, games, played):
        seeds = sorted(g["seed"] for g in doc["games"])
        self.assertEqual(seeds, list(range(1, games + 1)), "every seed is in the JSON once")
        self.assertEqual(sum(g["outcome"] != "failed" for g in doc["games"]), played)

    def test_two_hosts_share_the_games(self):
        with SshdHosts(["h1", "h2"]) as hosts:
            code, out, err = self.match(hosts, ["2/h1", "2/h2"])
        self.assertEqual(code, 0, err)
        self.assertIn("8 games: 8 played, 0 failed", out)
        doc = self.doc()
        self.assert_every_seed(doc, 8, 8)
        self.assertEqual({g["host"] for g in doc["games"]}, {"h1", "h2"})
        self.assertEqual([(h["login"], h["slots"], h["hostname"]) for h in doc["hosts"]],
                         [("h1", 2, "nimbro-test-h1"), ("h2", 2, "nimbro-test-h2")])
        self.assertEqual(doc["hosts_left_out"], [])
        for g in doc["games"]:
            self.assertEqual([a["host"] for a in g["attempts"]], [g["host"]])
        # Every game names the build that played it: the tree's commit and
        # a digest of the programs, the same on both hosts.
        builds = {json.dumps(g["build"], sort_keys=True) for g in doc["games"]}
        self.assertEqual(len(builds), 1, builds)
        build = doc["games"][0]["build"]
        self.assertRegex(build["programs"], r"^[0-9a-f]{16}$")
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True, text=True)
        if commit.returncode == 0:
            self.assertEqual(build["commit"], commit.stdout.strip())
        # ssh's messages never reach the terminal's progress lines.
        self.assertNotIn("ssh:", err)

    def test_bad_hosts_are_left_out_with_their_cause(self):
        # Another build of the bot: the same program with one byte more.
        other_bot = os.path.join(self.tmp, "other-nimbro")
        with open(NIMBRO, "rb") as f, open(other_bot, "wb") as g:
            g.write(f.read() + b"\0")
        os.chmod(other_bot, 0o755)
        cases = [  # hosts file, harness options, who is left out, text of the cause
            (["2/h1", "2/closed"], {}, "closed", "Connection refused"),
            (["2/h1", "2/h2"], {"without_tree": {"h2": ROOT}}, "h2", "missing"),
            (["2/h1", "2/h2"], {"unknown": ["h2"]}, "h2", "host key is not known"),
            # parallel's remote side needs perl: the check goes the jobs' way.
            (["2/h1", "2/h2"], {"without_perl": ["h2"]}, "h2", "perl is missing there"),
            # A stale host: what it would run is not this machine's build.
            (["2/h1", "2/h2"], {"replaced": {"h2": {NIMBRO: other_bot}}}, "h2",
             f"{NIMBRO} differs from this machine's"),
            # One machine under two logins counts once, under its first.
            (["2/h1", "3/root@h1"], {}, "root@h1", "the same machine as h1 (nimbro-test-h1)"),
        ]
        for lines, options, who, cause in cases:
            with self.subTest(cause=cause), SshdHosts(["h1", "h2"], visible=default_visible() + [self.tmp],
                                                      **options) as hosts:
                code, out, err = self.match(hosts, lines, games=4)
                self.assertEqual(code, 0, err)
                left_out = [line for line in err.splitlines() if "leaving out" in line]
                self.assertEqual(len(left_out), 1, err)
                self.assertIn(f"{who} (line 2", left_out[0])
                self.assertIn(cause, left_out[0])
                self.assertFalse(left_out[0].endswith(" | "), left_out[0])
                self.assertIn("4 games: 4 played, 0 failed", out)
                doc = self.doc()
                self.assert_every_seed(doc, 4, 4)
                self.assertEqual({g["host"] for g in doc["games"]}, {"h1"})
                self.assertEqual([h["login"] for h in doc["hosts"]], ["h1"])
                self.assertEqual([(h["login"], h["line"], h["when"]) for h in doc["hosts_left_out"]],
                                 [(who, 2, "start")])
                self.assertIn(cause, doc["hosts_left_out"][0]["reason"])

    def test_no_host_that_can_play_stops_the_run(self):
        with SshdHosts(["h1"], unknown=["h1"]) as hosts:
            code, out, err = self.match(hosts, ["2/h1", "2/closed"])
        self.assertEqual(code, 1, err)
        self.assertIn("no host can play", err)
        self.assertEqual(sum("leaving out" in line for line in err.splitlines()), 2)

    def h2_fails_mid_run(self, fail, games):
        """Runs games on h1 and h2, lets fail(hosts) strike h2 once a game is
        under way there, and checks that every game is played, those caught
        on h2 again on h1. No game has a retry: a host's failure spends
        none, and h2 is left out of the round at once."""
        with SshdHosts(["h1", "h2"]) as hosts:
            p = self.match(hosts, ["2/h1", "2/h2"], "--retries", "0", games=games, start_only=True)
            self.assertTrue(wait_for_games(hosts, ["h2"], 1), "a game under way on h2")
            fail(hosts)
            out, err = p.communicate(timeout=240)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn(f"{games} games: {games} played, 0 failed", out)
        doc = self.doc()
        self.assert_every_seed(doc, games, games)
        retried = [g for g in doc["games"] if len(g["attempts"]) > 1]
        self.assertTrue(retried, "games running on h2 when it failed were played again")
        for g in retried:
            self.assertEqual(g["attempts"][0]["host"], "h2")
            self.assertNotEqual(g["attempts"][0]["exit"], 0)
            self.assertTrue(all(a.get("host_fault") for a in g["attempts"][:-1]), g["attempts"])
            self.assertEqual(g["host"], "h1")
        self.assertIn("leaving out h2 for now", err)
        # Left out at once: h2 failed few of the games, not the round's rest.
        failed_on_h2 = sum(1 for g in doc["games"] for a in g["attempts"] if a["host"] == "h2" and a.get("host_fault"))
        self.assertLess(failed_on_h2, games // 2, doc["games"])
        self.assertEqual([(h["login"], h["when"]) for h in doc["hosts_left_out"]], [("h2", "run")])
        for g in doc["games"]:
            for a in g["attempts"]:
                self.assertFalse((a.get("error") or "").endswith(" | "), a)

    def test_games_kept_by_a_killed_runner_name_their_login_and_build(self):
        # The runner is SIGKILLed (alone, as the OOM killer would) in its
        # first round: no game has been settled yet, so what the journal
        # and the league hold is what was written as each result arrived.
        league = os.path.join(self.tmp, "league.db")
        journal = self.out[:-len(".json")] + ".journal.jsonl"
        with SshdHosts(["h1", "h2"]) as hosts:
            p = self.match(hosts, ["2/h1", "2/h2"], "--league", league, games=12, start_only=True)
            deadline = time.monotonic() + 120
            # A game goes to the journal first, then to the league: wait for
            # three in both, so that the kill never falls between the two.
            while time.monotonic() < deadline and p.poll() is None and not (
                    os.path.exists(journal) and len(journal_lines(journal)) >= 3
                    and league_games(league) >= 3):
                time.sleep(0.05)
            self.assertIsNone(p.poll(), "the run ended before it was killed")
            p.kill()
            p.communicate(timeout=60)
            kept = journal_lines(journal)
            self.assertGreaterEqual(len(kept), 3)
            build = None
            for g in kept:
                self.assertIn(g["host"], ("h1", "h2"), g)
                self.assertEqual([a["host"] for a in g["attempts"]], [g["host"]], g)
                self.assertEqual(g["attempts"][0]["exit"], 0, g)
                self.assertRegex(g["build"]["programs"], r"^[0-9a-f]{16}$")
                build = build or g["build"]
                self.assertEqual(g["build"], build, "one build for every game")
                self.assertEqual(g["ran"], {ARENA: sha256_of(ARENA), NIMBRO: sha256_of(NIMBRO)})
            with sqlite3.connect(league) as db:
                rows = db.execute("SELECT host, attempt, record FROM games").fetchall()
            self.assertGreaterEqual(len(rows), 3)
            for host, attempt, record in rows:
                self.assertIn(host, ("h1", "h2"))
                self.assertEqual(attempt, 1)
                self.assertEqual(json.loads(record)["build"], build)
            r = subprocess.run([sys.executable, MATCH, "--resume", self.out, "--hosts",
                                os.path.join(self.tmp, "hosts.txt"), "--ssh", hosts.ssh],
                               capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = self.doc()
        self.assert_every_seed(doc, 12, 12)
        for g in doc["games"]:
            self.assertIn(g["host"], ("h1", "h2"), g)
            self.assertEqual(g["build"], build, g)
            self.assertEqual(g["attempts"][-1]["host"], g["host"], g)

    def test_a_host_whose_build_changes_during_the_run_is_left_out(self):
        # The bot lives in the test's folder, seen by both hosts; once a game
        # runs on h2, another build of it is mounted over it there alone.
        bot = os.path.join(self.tmp, "bot", "nimbro")
        os.makedirs(os.path.dirname(bot))
        other = os.path.join(self.tmp, "other-nimbro")
        with open(NIMBRO, "rb") as f:
            data = f.read()
        for path, contents in ((bot, data), (other, data + b"\0")):
            with open(path, "wb") as f:
                f.write(contents)
            os.chmod(path, 0o755)
        with SshdHosts(["h1", "h2"], visible=default_visible() + [self.tmp]) as hosts:
            lines = os.path.join(self.tmp, "hosts.txt")
            with open(lines, "w") as f:
                f.write("2/h1\n2/h2\n")
            p = subprocess.Popen([sys.executable, MATCH, "--arena", ARENA, "--bot", bot, "--games", "12",
                                  "--lineup", "idle,idle", "--hosts", lines, "--ssh", hosts.ssh, "--retries", "0",
                                  "--arena-args", SHORT, "--json", self.out, "--log",
                                  os.path.join(self.tmp, "ssh.log")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
            self.assertTrue(wait_for_games(hosts, ["h2"], 1), "a game under way on h2")
            swap = hosts.run("h2", f"mount --bind {other} {bot}")
            self.assertEqual(swap.returncode, 0, swap.stderr)
            out, err = p.communicate(timeout=240)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("12 games: 12 played, 0 failed", out)
        doc = self.doc()
        self.assert_every_seed(doc, 12, 12)
        # No game is credited to the other build; those that ran it were
        # its host's fault, and were played again on h1.
        for g in doc["games"]:
            self.assertEqual(g["ran"][bot], sha256_of(bot), g)
        wrong = [a for g in doc["games"] for a in g["attempts"] if "another build" in (a.get("error") or "")]
        self.assertTrue(wrong, "a game ran on h2 after its build changed")
        for a in wrong:
            self.assertEqual((a["host"], a.get("host_fault")), ("h2", True), a)
            self.assertIn(f"{bot} differs from this machine's", a["error"])
        self.assertIn("leaving out h2 for now: a game there ran another build than this run's", err)
        self.assertEqual([(h["login"], h["when"]) for h in doc["hosts_left_out"]], [("h2", "run")])
        self.assertIn(f"{bot} differs", doc["hosts_left_out"][0]["reason"])

    def test_a_host_killed_mid_run_loses_no_game(self):
        self.h2_fails_mid_run(lambda hosts: hosts.kill("h2"), 12)

    def test_a_hung_host_loses_no_game(self):
        # A frozen machine still holds its connections: only ssh's keep-alive
        # tells that it stopped answering.
        self.h2_fails_mid_run(lambda hosts: hosts.freeze("h2"), 8)

    def test_without_a_healthy_host_the_games_fail_loudly(self):
        with SshdHosts(["h1"]) as hosts:
            p = self.match(hosts, ["2/h1"], "--retries", "1", games=8, start_only=True)
            self.assertTrue(wait_for_games(hosts, ["h1"], 3), "a game done on h1")
            hosts.kill("h1")
            out, err = p.communicate(timeout=240)
        self.assertEqual(p.returncode, 1, err)
        doc = self.doc()
        failed = [g for g in doc["games"] if g["outcome"] == "failed"]
        played = len(doc["games"]) - len(failed)
        self.assert_every_seed(doc, 8, played)
        self.assertTrue(failed)
        self.assertIn(f"8 games: {played} played, {len(failed)} failed", out)
        for g in failed:
            # A game that ran failed on h1; one that never got to run (h1 was
            # left out before) says that no host was left for it.
            if g["attempts"]:
                self.assertEqual({a["host"] for a in g["attempts"]}, {"h1"})
            if g["host"] is None:
                self.assertEqual(g["error"], "no host is left to play it")
            else:
                self.assertEqual(g["host"], "h1")
            self.assertTrue(g["error"])
            self.assertFalse(g["error"].endswith(" | "), g["error"])
            self.assertIn(g["command"], out)
        self.assertIn("leaving out h1 for now", err)
        # The only host: nothing can take its games meanwhile.
        self.assertIn("no other host is left, so its games wait until it has been checked again", err)
        self.assertNotIn("the other hosts", err)

    def test_slots_per_host_are_honoured(self):
        with SshdHosts(["h1", "h2"]) as hosts:
            code, out, err = self.match(hosts, ["1/h1", "3/h2"], games=12)
        self.assertEqual(code, 0, err)
        doc = self.doc()
        self.assert_every_seed(doc, 12, 12)
        most = defaultdict(int)  # each host counts the games in its own /tmp
        for g in doc["games"]:
            most[g["host"]] = max(most[g["host"]], g["games_at_once"])
        self.assertEqual(most["h1"], 1)
        self.assertGreaterEqual(most["h2"], 2)
        self.assertLessEqual(most["h2"], 3)
        self.assertEqual({h["login"]: h["slots"] for h in doc["hosts"]}, {"h1": 1, "h2": 3})

    def test_slots_beyond_what_sshd_takes_are_reported_as_used(self):
        # sshd takes 4 logins at once that are still authenticating;
        # parallel finds that out with a probe and runs fewer games there.
        with SshdHosts(["h1"], sshd_options={"h1": {"MaxStartups": "4"}}) as hosts:
            code, out, err = self.match(hosts, ["12/h1"], games=4)
        self.assertEqual(code, 0, err)
        doc = self.doc()
        self.assert_every_seed(doc, 4, 4)
        [host] = doc["hosts"]
        self.assertEqual(host["slots_listed"], 12)
        self.assertLess(host["slots"], 12)
        self.assertIn(f"h1 runs only {host['slots']} games at once, not 12", err)
        self.assertIn("MaxStartups", err)

    def test_a_stop_during_the_check_between_rounds_is_a_stop(self):
        cases = [  # the signal, sent to the runner alone or to its process group
            (signal.SIGTERM, False),
            (signal.SIGINT, True),
        ]
        for sig, group in cases:
            with self.subTest(signal=sig.name, group=group), SshdHosts(["h1", "h2"]) as hosts:
                p = self.match(hosts, ["2/h1", "2/h2"], games=8, start_only=True)
                self.assertTrue(wait_for_games(hosts, ["h2"], 1), "a game under way on h2")
                # Frozen, h2 fails its games once ssh's keep-alive gives up,
                # and its check after the round waits for ssh's time-out.
                hosts.freeze("h2")
                deadline = time.monotonic() + 120
                while not checks_of(p.pid, "1/h2") and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(checks_of(p.pid, "1/h2"), "the check of h2 between rounds")
                stopped = time.monotonic()
                if group:
                    os.killpg(p.pid, sig)
                else:
                    os.kill(p.pid, sig)
                out, err = p.communicate(timeout=60)
                # The check could take 10 s (ssh's ConnectTimeout); the stop
                # does not wait for it.
                self.assertLess(time.monotonic() - stopped, 8, err)
                self.assertEqual(p.returncode, 130, err)
                self.assertIn("interrupted", err)
                self.assertNotIn("(it failed games)", err)
                self.assertNotIn("code -", err)
                self.assertTrue(self.doc()["interrupted"])
                self.assertEqual(checks_of(p.pid, "1/h2"), [])

    def test_resume_plays_what_an_interrupted_run_left(self):
        with SshdHosts(["h1", "h2"]) as hosts:
            p = self.match(hosts, ["1/h1", "1/h2"], games=8, start_only=True)
            # Four games started on two slots: at least two are done.
            self.assertTrue(wait_for_games(hosts, ["h1", "h2"], 4))
            time.sleep(0.5)  # the runner has read their results
            os.killpg(p.pid, signal.SIGINT)
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 130, err)
            first = self.doc()
            self.assertTrue(first["interrupted"])
            done = {g["seed"]: g for g in first["games"] if g["outcome"] != "failed"}
            self.assertTrue(0 < len(done) < 8, out)
            r = subprocess.run([sys.executable, MATCH, "--resume", self.out, "--hosts",
                                os.path.join(self.tmp, "hosts.txt"), "--ssh", hosts.ssh],
                               capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"{len(done)} played before, {8 - len(done)} to play", r.stderr)
        merged = self.doc()
        self.assert_every_seed(merged, 8, 8)
        for g in merged["games"]:
            if g["seed"] in done:
                self.assertEqual(g["wall_seconds"], done[g["seed"]]["wall_seconds"], "kept as it was")
        self.assertEqual(merged["resumed_from"], self.out)


class Replies(unittest.TestCase):
    """The host check's replies, a stop of a check, the hosts file and the
    build comparison, in-process; the "check" is a real process on this
    machine (login ':')."""

    def check_reply(self, reply):
        return runner.check_host({"login": ":", "line": 1}, [], ["/bin/echo", reply])

    def test_a_reply_of_the_wrong_kind_leaves_the_host_out(self):
        cases = [  # the reply's cores, the words of the reason (None: usable)
            ('"4"', "cores \"4\", not a whole number"),
            ('"x"', "cores \"x\", not a whole number"),
            ("0", "cores 0, not a whole number of 1 or more"),
            ("true", "cores true"),
            ("2.5", "cores 2.5"),
            ("[1]", "cores [1]"),
            ("4", None),
        ]
        for cores, reason in cases:
            with self.subTest(cores=cores):
                host = self.check_reply(f'{{"ok": true, "host": "h", "cores": {cores}}}')
                if reason is None:
                    self.assertEqual((host.get("reason"), host["cores"]), (None, 4))
                    # slots_of then works on it as on any host
                    self.assertEqual(runner.slots_of(host, None), 3)
                else:
                    self.assertIn(reason, host["reason"])
        self.assertIn("not a name", self.check_reply('{"ok": true, "host": 7, "cores": 2}')["reason"])

    def test_a_hosts_file_that_is_not_utf8_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "hosts.txt")
            with open(path, "wb") as f:
                f.write(b"2/h1\n3/h\xe9\xff2\n")
            with self.assertRaises(ValueError) as caught:
                runner.parse_hosts(path)
            self.assertEqual(str(caught.exception), f"{path}:2: not UTF-8 text (byte 4 of the line)")
            # Refused before anything is built: the build folder named does not exist.
            r = subprocess.run([sys.executable, MATCH, "--hosts", path, "--games", "1",
                                "--build", os.path.join(tmp, "no-build")], capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(f"match: --hosts: {path}:2: not UTF-8 text", r.stderr)
            self.assertNotIn("Traceback", r.stderr)

    def test_a_build_that_differs_is_named(self):
        here = {"commit": "a" * 40, "files": {"/b/arena": "1" * 64, "/b/nimbro": "2" * 64}}
        cases = [  # the host's build, the words expected (None: the same)
            (dict(here), None),
            (dict(here, commit=None), None),  # no git there: the contents decide
            (dict(here, commit="b" * 40), "its tree is at commit bbbbbbbbbbbb, this one at aaaaaaaaaaaa"),
            (dict(here, files={"/b/arena": "1" * 64, "/b/nimbro": "3" * 64}),
             "/b/nimbro differs from this machine's"),
            (dict(here, files={"/b/arena": None, "/b/nimbro": "2" * 64}), "/b/arena differs"),
            (None, "did not say which build"),
            ("x", "did not say which build"),
        ]
        for there, words in cases:
            with self.subTest(there=there):
                differs = runner.build_difference(there, here)
                if words is None:
                    self.assertIsNone(differs)
                else:
                    self.assertIn(words, differs)
        # What one game ran: the programs of its line-up only, by contents.
        ran_cases = [  # the game's record of its programs, the words expected (None: this run's)
            ({"commit": "b" * 40, "files": {"/b/arena": "1" * 64}}, None),
            ({"files": {"/b/arena": "1" * 64, "/b/nimbro": "2" * 64}}, None),
            ({"files": {"/b/arena": "1" * 64, "/b/nimbro": "3" * 64}}, "/b/nimbro differs from this machine's"),
            ({"files": {"/b/arena": None}}, "/b/arena differs"),
            ({"files": {"/other/bot": "2" * 64}}, "it ran /other/bot, which is none of this run's programs"),
            ({"files": {}}, "did not say which programs it ran"),
            (None, "did not say which programs it ran"),
            ({"files": ["/b/arena"]}, "did not say which programs it ran"),
        ]
        for ran, words in ran_cases:
            with self.subTest(ran=ran):
                differs = runner.ran_difference(ran, here)
                if words is None:
                    self.assertIsNone(differs)
                else:
                    self.assertIn(words, differs)

    def test_a_stop_ends_a_check_that_is_still_starting_processes(self):
        # As parallel does when it begins: children that inherit the pipes
        # are forked and killed again all the time. A stop now must leave
        # none of them, or they would hold the pipes until the time-out.
        forking = "while :; do sleep 600 & a=$!; sleep 0.005; kill $a; wait; done"
        checks = runner.Checks()
        ended = []
        thread = threading.Thread(target=lambda: ended.append(checks.run(["sh", "-c", forking], 40)))
        thread.start()
        try:
            deadline = time.monotonic() + 20
            while not (checks.procs and len(runner.session_members(next(iter(checks.procs)).pid)) > 1) \
                    and time.monotonic() < deadline:
                time.sleep(0.01)
            [proc] = checks.procs
            checks.stop()
            thread.join(15)  # far less than the check's time-out
            self.assertFalse(thread.is_alive(), "the stopped check waited for its time-out")
            self.assertEqual([code for code, _, _ in ended], [None])
            self.assertEqual([m for m in runner.session_members(proc.pid) if m[1] not in "ZX"], [])
        finally:
            checks.stop()
            thread.join()

    def test_an_attempts_error_is_its_lines_without_blanks(self):
        # A real round of parallel on this machine: the jobs' error output,
        # blank lines and all, becomes the attempt's error.
        with tempfile.TemporaryDirectory() as tmp, open(os.path.join(tmp, "log"), "w") as log:
            jobs = [{"id": "1", "command": "printf 'first\\n\\n  \\nlast\\n\\n' >&2; exit 1"},
                    {"id": "2", "command": "echo >&2; exit 1"}]
            r = runner.Round("parallel", jobs, None, 2, [], log, lambda job, rec: None, tmp)
            r.start()
            r.read()
            r.wait()
        self.assertEqual(r.attempts["1"]["error"], "first | last")
        self.assertEqual(r.attempts["2"]["error"], "the job printed no result")


if __name__ == "__main__":
    unittest.main()
