"""The starter bots of examples/ against the real arena: the C++ one plays a
whole game through tools/match-game, the Python one a small tools/match
given as a command with arguments, its client logs kept; and tools/play.sh
names the fix for a bot it cannot start. The arena and the C++ bot come from
the environment (ARENA, STARTER_CPP), set by CTest."""

import glob
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
STARTER_CPP = os.environ.get("STARTER_CPP", os.path.join(ROOT, "build", "examples", "starter-bot-cpp"))
STARTER_PY = os.path.join(ROOT, "examples", "python", "starter_bot.py")
# A fast game that still leaves the bots time to play: 3000 ticks at 500 a second.
FAST = "--tick-rate 500 --max-ticks 3000"


class StarterBots(unittest.TestCase):
    def test_cpp_bot_plays_a_whole_game(self):
        r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "match-game"), "--arena", ARENA,
                            "--bot", f"{STARTER_CPP} --name CPP", "--seed", "2", "--bots", "greedy,random",
                            "--", *FAST.split()], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rec = json.loads(r.stdout.strip().splitlines()[-1])
        seat = rec["result"]["players"][0]
        self.assertEqual((seat["name"], seat["kind"]), ("CPP", "client"))
        self.assertGreater(seat["commands"], 3, "the bot never steered")
        self.assertEqual(seat["refused"], 0, "the bot blew a wind the arena refused")
        # It stayed to the end and left once the arena closed its connection.
        self.assertIsNone(seat["left_tick"])
        self.assertEqual(rec["clients"][0]["exit"], 0)

    def test_python_bot_plays_a_small_match_as_a_command(self):
        entry = f"python3 {STARTER_PY} --name 'PY BOT'"
        with tempfile.TemporaryDirectory() as tmp:
            out, logs = os.path.join(tmp, "match.json"), os.path.join(tmp, "logs")
            r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "match"), "--arena", ARENA,
                                "--games", "2", "--lineup", f"{entry},greedy,idle", "--jobs", "2",
                                "--arena-args", FAST, "--json", out, "--logs", logs],
                               capture_output=True, text=True, timeout=150)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                doc = json.load(f)
            client_logs = sorted(glob.glob(os.path.join(logs, "games", "*.clients", "client-1-PY_BOT.log")))
            self.assertEqual(len(client_logs), 2, os.listdir(os.path.join(logs, "games")))
            with open(client_logs[0]) as f:
                log = f.read()
        self.assertEqual(len(doc["games"]), 2)
        for g in doc["games"]:
            self.assertEqual(g["outcome"], "played")
            [seat] = [s for s in g["seats"] if s["kind"] == "client"]  # its seat rotates with the seed
            self.assertEqual((seat["participant"], seat["name"]), (entry, "PY BOT"))
            self.assertEqual(seat["refused"], 0)
            self.assertIsNone(seat["left_tick"])
        self.assertIn("0 > WELCOME PY BOT\n", log)
        self.assertIn(" < WIND ", log)
        self.assertIn(" > OK\n", log)
        self.assertIn(" # connection closed\n", log)

    def test_both_bots_play_the_same_lockstep_game(self):
        """The two starters follow one strategy: in a lockstep arena, where
        the wall clock plays no part, they play the same game tick for tick."""
        frames = {}
        for bot, command in self.bots().items():
            with tempfile.TemporaryDirectory() as tmp:
                replay = os.path.join(tmp, "game.jsonl")
                r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "match-game"), "--arena", ARENA,
                                    "--bot", " ".join([*command, "--lockstep"]), "--seed", "4",
                                    "--", "--lockstep", "--max-ticks", "3000", "--replay", replay],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                seat = json.loads(r.stdout.strip().splitlines()[-1])["result"]["players"][0]
                self.assertGreater(seat["commands"], 3, f"{bot}: the bot never steered")
                self.assertEqual((seat["errors"], seat["dropped"]), (0, None), bot)
                with open(replay) as f:
                    frames[bot] = [line for line in f if '"type":"frame"' in line]
        self.assertGreater(len(frames["cpp"]), 100)
        self.assertEqual(frames["python"], frames["cpp"])

    def bots(self):
        return {"python": [sys.executable, STARTER_PY], "cpp": [STARTER_CPP]}

    def test_bad_options_are_refused_with_their_reason(self):
        cases = [  # arguments, words of the message
            (["--port", "99999"], "--port"), (["--port", "0"], "--port"), (["--port", "80x"], "--port"),
            (["--port", "-5"], "--port"), (["--port", "9" * 30], "--port"),
            (["--name", "Zoë"], "--name"), (["--name", "A\nGET_STATE"], "--name"), (["--name", " "], "--name"),
        ]
        for bot, command in self.bots().items():
            for args, words in cases:
                with self.subTest(bot=bot, args=args):
                    r = subprocess.run([*command, *args], capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertNotIn("cannot connect", r.stderr)

    def test_the_connection_is_made_by_host_name_or_its_error_named(self):
        for bot, command in self.bots().items():
            with self.subTest(bot=bot, case="refused"):
                with socket.socket() as s:  # a port that was free a moment ago and is closed now
                    s.bind(("127.0.0.1", 0))
                    port = s.getsockname()[1]
                r = subprocess.run([*command, "--port", str(port)], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"cannot connect to 127.0.0.1:{port}: Connection refused", r.stderr)
            with self.subTest(bot=bot, case="unknown host"):
                r = subprocess.run([*command, "--host", "no-such-host.invalid"], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("cannot connect to no-such-host.invalid:1986: ", r.stderr)
                self.assertNotIn("Success", r.stderr)
            with self.subTest(bot=bot, case="localhost"):
                with socket.create_server(("127.0.0.1", 0)) as server:
                    server.settimeout(30)
                    port = server.getsockname()[1]
                    p = subprocess.Popen([*command, "--host", "localhost", "--port", str(port), "--name", "ME"],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        conn, _ = server.accept()
                        with conn, conn.makefile("rb") as f:
                            self.assertEqual(f.readline(), b"NAME ME\n")
                            conn.sendall(b"ERROR game is full\n")
                        _, err = p.communicate(timeout=30)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                self.assertEqual(p.returncode, 1, err)
                self.assertIn("not admitted: ERROR game is full", err)

    def test_play_names_the_fix_for_a_script_it_cannot_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "mybot.py")
            with open(path, "w") as f:
                f.write("print('no shebang')\n")
            os.chmod(path, 0o755)
            for command, words in [(path, ["no '#!' first line", "python3 "]),
                                   (f"{path} 'unclosed", ["No closing quotation"])]:
                r = subprocess.run(["bash", os.path.join(ROOT, "tools", "play.sh"), "--bot", command],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                for w in words:
                    self.assertIn(w, r.stderr)
                self.assertNotIn("building", r.stdout)


if __name__ == "__main__":
    unittest.main()
