"""tools/play.sh for real: it sets up, builds (the tests' own build, up to
date, so nothing is compiled) and plays whole games of the arena against a
bot, each in a private network namespace where the machine allows one (the
fixed port 1986). Covered: its help and refusals, --quiet, a bot's path
from the caller's folder (blanks and all), a bot that ends before it joins
and one that fails during the game, the lines that end a shipped bot's
game, and a first game from a fresh build folder, which builds only the
arena and the bot. The arena comes from the environment (ARENA), set by
CTest; its build folder is the one played with."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLAY = os.path.join(ROOT, "tools", "play.sh")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(ARENA)))
FAST = ["--tick-rate", "1000", "--max-ticks", "1500"]


def private_network():
    """The unshare options of a private network namespace this machine allows,
    or None (then CTest runs these tests one at a time on the host's port)."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    for options in (["-rn"], ["-n"]) if os.geteuid() != 0 else (["-n"], ["-rn"]):
        if subprocess.run([unshare, *options, "true"], capture_output=True).returncode == 0:
            return [unshare, *options]
    return None


NETNS = private_network()

# Run in the fresh namespace: brings its loopback up (it starts down), then
# becomes the command given.
LOOPBACK_UP = """import fcntl, os, socket, struct, sys
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    req = struct.pack("16sH22x", b"lo", 0)
    flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, req))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 0x1 | 0x40))  # SIOCSIFFLAGS: up, running
os.execvp(sys.argv[1], sys.argv[1:])
"""

# A client bot that joins and idles to the end; it notes the folder it runs in.
IDLER = """#!/usr/bin/python3
import os, socket
with open("cwd.txt", "w") as f:
    f.write(os.getcwd())
s = socket.create_connection(("127.0.0.1", 1986))
s.sendall(b"NAME idler\\n")
while s.recv(4096):
    pass
"""
# A client bot that joins and then fails with a traceback.
CRASHER = """#!/usr/bin/python3
import socket
s = socket.create_connection(("127.0.0.1", 1986))
s.sendall(b"NAME crasher\\n")
s.recv(100)
raise RuntimeError("boom in the middle of the game")
"""


def play(args, cwd, timeout=120, out=None):
    """Runs play.sh with args from folder cwd (in a network namespace of its
    own, its loopback up), its outputs in folder out (by default cwd, the
    test's own); the finished process."""
    argv = ["bash", PLAY, "--build", BUILD, "--out", out or cwd, *args]
    if NETNS:
        argv = [*NETNS, "/usr/bin/python3", "-c", LOOPBACK_UP, *argv]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    # A session of its own, so that a run cut by the timeout leaves no arena behind.
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    return subprocess.CompletedProcess(argv, p.returncode, out, err)


def script(folder, name, text, newline="\n"):
    path = os.path.join(folder, name)
    with open(path, "w", newline=newline) as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class Play(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="play-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_help_and_refused_options(self):
        cases = [  # arguments, exit code, words on stdout, words on stderr
            (["--help"], 0, ["--bot CMD", "--tuned", "--build DIR", "The arena's options", "--seed", "--quiet"], []),
            (["--seed", "3", "-h"], 0, ["--bot CMD"], []),
            (["--seed", "3", "--bot", "x"], 2, [], ["--bot must come first, before the arena options"]),
            (["--tuned", "--bot", "./x"], 2, [], ["--tuned and --bot", "give one of them"]),
            (["--tick-rate", "fast"], 2, [], ["--tick-rate", "the arena refused its options"]),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = play(args, self.tmp)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                for words in out:
                    self.assertIn(words, r.stdout)
                for words in err:
                    self.assertIn(words, r.stderr)
                self.assertNotIn("did not start", r.stderr)
                if args[0] == "--help":
                    self.assertNotIn("--players INT", r.stdout, "an option play.sh sets itself is offered")
                    self.assertNotIn("setting up", r.stdout)

    def test_quiet_prints_only_the_result_line(self):
        for bot, name in (([], "NIMBRO"), (["--bot", "nimbro-tuned"], "NIMBRO-TUNED"),
                          (["--bot", "nimbro-tuned-1"], "NIMBRO-TUNED-1")):
            with self.subTest(bot=bot):
                r = play([*bot, "--quiet", *FAST, "--seed", "5"], self.tmp)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(len(lines), 1, r.stdout)
                self.assertEqual(json.loads(lines[0])["players"][0]["name"], name)
                self.assertEqual(r.stderr, "")

    def test_a_bot_path_is_taken_from_the_callers_folder_whole(self):
        folder = os.path.join(self.tmp, "my bots")
        os.makedirs(folder)
        script(folder, "idle bot.py", IDLER)
        for cwd, bot in ((self.tmp, "my bots/idle bot.py"), (folder, "idle bot.py")):
            with self.subTest(cwd=cwd, bot=bot):
                r = play(["--bot", bot, *FAST, "--replay", "game.jsonl"], cwd)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("result saved as", r.stdout)
                with open(os.path.join(cwd, "cwd.txt")) as f:
                    self.assertEqual(os.path.realpath(f.read()), os.path.realpath(cwd), "the bot ran elsewhere")
                self.assertTrue(os.path.exists(os.path.join(cwd, "game.jsonl")), "the replay went elsewhere")
                with open(os.path.join(cwd, "last-game.json")) as f:
                    self.assertEqual(json.load(f)["players"][0]["name"], "idler")
        # A path with blanks followed by arguments is split like a shell
        # would; the fix is named when its words name a file.
        for bot, hint in (("./idle bot.py --fast", "but './idle bot.py' is a file: quote it"),
                          ("./idle bots.py --fast", None)):
            with self.subTest(bot=bot):
                r = play(["--bot", bot], folder)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("./idle: not an executable file (there is no such file)", r.stderr)
                if hint:
                    self.assertIn(hint, r.stderr)
                else:
                    self.assertNotIn("quote it", r.stderr)

    def test_a_bot_that_ends_before_it_joins_is_reported_at_once(self):
        bad = script(self.tmp, "bad.py", "print('starting'\n")
        crlf = script(self.tmp, "crlf.py", "#!/usr/bin/env python3\nprint('hello')\n", newline="\r\n")
        done = script(self.tmp, "done.py", "#!/usr/bin/python3\nprint('nothing to do')\n")
        cases = [  # the bot, words of the report
            (f"python3 {bad}", ["exit code 1", "SyntaxError"]),
            (crlf, ["exit code 127", "No such file", "Windows line ends (CRLF)", f"sed -i 's/\\r$//' '{crlf}'"]),
            (done, ["exit code 0", "nothing to do"]),
        ]
        for bot, words in cases:
            with self.subTest(bot=bot):
                # A join timeout far beyond the run's own timeout: only a bot's
                # end noticed at once ends the run in time.
                r = play(["--bot", bot, "--join-timeout", "600"], self.tmp, timeout=90)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("before it joined the game", r.stderr)
                self.assertIn(os.path.join(self.tmp, "bot.log"), r.stderr)
                for w in words:
                    self.assertIn(w, r.stderr)
                self.assertNotIn("arena.log", r.stderr)
        # One that runs on without joining is shown the same way once the join timeout ends.
        waiter = script(self.tmp, "waiter.py", "#!/usr/bin/python3\nimport time\nprint('dialling nowhere', "
                                               "flush=True)\ntime.sleep(120)\n")
        r = play(["--bot", waiter, "--join-timeout", "1"], self.tmp, timeout=90)
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn("did not join within the arena's join timeout", r.stderr)
        self.assertIn("dialling nowhere", r.stderr)

    def test_a_bot_that_fails_during_the_game_fails_the_play(self):
        crasher = script(self.tmp, "crasher.py", CRASHER)
        r = play(["--bot", crasher, *FAST], self.tmp)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("result saved as", r.stdout)
        self.assertIn("failed: it ended with exit code 1 while the game was played", r.stderr)
        self.assertIn("RuntimeError: boom in the middle of the game", r.stderr)

    def test_a_shipped_bot_s_game_ends_with_what_it_showed(self):
        idler = script(self.tmp, "idler.py", IDLER)
        cases = [  # play.sh's bot options, the refused winds said, the bot's log whose lines are said
            ([], True, "nimbro.log"),
            (["--bot", "nimbro"], True, "bot.log"),
            (["--tuned"], False, "nimbro-tuned.log"),
            (["--bot", idler], False, None),
        ]
        for bot, refused, log in cases:
            with self.subTest(bot=bot):
                r = play([*bot, *FAST, "--seed", "7"], self.tmp)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(os.path.join(self.tmp, "last-game.json")) as f:
                    seat = json.load(f)["players"][0]
                # The explanation comes last, after the result.
                end = r.stdout[r.stdout.index("result saved as"):].splitlines()[1:]
                self.assertEqual(len(end), refused + bool(log), r.stdout)
                if refused:
                    self.assertIn("winds are often stronger than the arena allows", end[0])
                    self.assertIn(f"({seat['refused']} of its {seat['commands']} here)", end[0])
                    self.assertIn("bash tools/play.sh --tuned plays nimbro-tuned", end[0])
                if log:
                    self.assertIn(f"in {os.path.join(self.tmp, log)}, \"WSAStartup result: 0\" is the bot's start-up line",
                                  end[-1])
                    self.assertIn('"recieved REFUSED"', end[-1])
        r = play(["--quiet", *FAST, "--seed", "7"], self.tmp)
        self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)

    def test_a_fresh_build_makes_only_the_game_s_programs_and_no_compiler_note(self):
        fresh = os.path.join(self.tmp, "fresh build")
        r = play(["--build", fresh, *FAST, "--seed", "3"], self.tmp, timeout=280)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        made = {os.path.relpath(os.path.join(folder, name), fresh)
                for folder, _, names in os.walk(fresh) for name in names
                if os.access(os.path.join(folder, name), os.X_OK) and not name.endswith((".sh", ".py"))
                and "CMakeFiles" not in folder}
        self.assertEqual(made, {"arena/arena", "src/control/nimbro"})
        self.assertIn("play: building arena nimbro into", r.stdout)
        for words in ("note:", "warning:"):
            self.assertNotIn(words, r.stdout + r.stderr)
        # A bot of the build folder is built by its target's name; a file
        # there that no target makes is the user's, and only the arena is built.
        script(fresh, "idle bot.py", IDLER)
        cases = [  # the bot, what is built
            (os.path.join(fresh, "examples", "starter-bot-cpp"), "arena starter-bot-cpp"),
            (os.path.join(fresh, "idle bot.py"), "arena"),
        ]
        for bot, built in cases:
            with self.subTest(bot=bot):
                # Quoted: a program not built yet is no file whose path is taken whole.
                r = play(["--build", fresh, "--bot", shlex.quote(bot), *FAST], self.tmp, timeout=280)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(f"play: building {built} into {fresh}\n", r.stdout)
                self.assertTrue(os.access(bot, os.X_OK))


if __name__ == "__main__":
    unittest.main()
