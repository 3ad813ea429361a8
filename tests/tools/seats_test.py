"""Who holds each seat and how each client left, through real games:
tools/match-game checks that every seat it credits to a client is held by
that client's process (or a descendant), and calls a game abnormal, with
the reason, when a client took another's seat, got none, was dropped by the
arena or its process failed; tools/match shows that and the ERROR replies
in its table and JSON. The arena comes from the environment (ARENA), set by
CTest."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATCH = os.path.join(ROOT, "tools", "match")
MATCH_GAME = os.path.join(ROOT, "tools", "match-game")
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
# 600 ticks at 500 a second: 1.2 s while a client is connected.
GAME = ["--max-ticks", "600", "--tick-rate", "500"]

HEAD = """#!/usr/bin/python3
import os, signal, socket, sys, time
"""
BOTS = {
    # Opens two connections and sends NAME on both: it takes two seats.
    "twin.py": HEAD + """
a = socket.create_connection(("127.0.0.1", 1986))
b = socket.create_connection(("127.0.0.1", 1986))
a.sendall(b"NAME twin\\n"); b.sendall(b"NAME twin\\n")
while a.recv(4096):
    pass
""",
    # Joins a moment after it starts and stays until the arena closes.
    "idler.py": HEAD + """
time.sleep(0.3)
s = socket.create_connection(("127.0.0.1", 1986))
s.sendall(b"NAME idler\\n")
while s.recv(4096):
    pass
""",
    # Two bad requests, then states asked for as fast as it can, never
    # read: the arena drops it.
    "pipeliner.py": HEAD + """
s = socket.create_connection(("127.0.0.1", 1986))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
f = s.makefile("rwb")
f.write(b"NAME pipeliner\\n"); f.flush()
assert f.readline().startswith(b"WELCOME")
f.write(b"JUMP\\nWIND 1e400 0\\n"); f.flush()
f.readline(); f.readline()
try:
    while True:
        s.sendall(b"GET_STATE\\n" * 2000)
except OSError:
    pass
""",
    # Joins, gets one error, then fails: with an exit code, or killed.
    "crasher.py": HEAD + """
s = socket.create_connection(("127.0.0.1", 1986))
f = s.makefile("rwb")
f.write(b"NAME crasher\\n"); f.flush()
assert f.readline().startswith(b"WELCOME")
f.write(b"JUMP\\n"); f.flush()
f.readline()
if sys.argv[1:] == ["kill"]:
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(3)
""",
    # Joins, blows one wind and leaves: a normal client that quits early.
    "quitter.py": HEAD + """
s = socket.create_connection(("127.0.0.1", 1986))
f = s.makefile("rwb")
f.write(b"NAME quitter\\n"); f.flush()
assert f.readline().startswith(b"WELCOME")
f.write(b"WIND 2 0\\n"); f.flush()
f.readline()
""",
}


def write_bots(folder):
    for name, text in BOTS.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def match_game(folder, bots, logs=None, bot_seats=None, arena_args=()):
    argv = [sys.executable, MATCH_GAME, "--arena", ARENA, "--seed", "3", "--bots", "idle"]
    if bot_seats:
        argv += ["--bot-seats", bot_seats]
    for b in bots:
        argv += ["--bot", b]
    if logs:
        argv += ["--logs", logs]
    r = subprocess.run([*argv, "--", *GAME, *arena_args], capture_output=True, text=True, timeout=60, cwd=folder)
    lines = r.stdout.strip().splitlines()
    if not lines:
        raise AssertionError(f"no JSON line: {r.stderr}")
    return json.loads(lines[-1])


class MatchGame(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="seats-")
        write_bots(self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def bot(self, name):
        return os.path.join(self.tmp, name)

    def test_a_seat_belongs_to_the_process_that_holds_its_connection(self):
        twin, idler = self.bot("twin.py"), self.bot("idler.py")
        # Started through a shell that stays its parent: a descendant holds the seat.
        wrapped = f"/bin/sh -c '{sys.executable} {idler}; true'"
        cases = [  # bots, the built-in's seat, each seat's owner, the abnormal reasons
            ([twin, idler], None, [0, 0],
             [f"seat 1, credited to client 1 ({idler}), is held by the process of client 0 ({twin})",
              f"client 1 ({idler}) never got a seat"]),
            ([wrapped, idler], None, [0, 1], []),
            # The built-in first: the clients hold seats 1 and 2.
            ([twin, idler], "0", [0, 0],
             [f"seat 2, credited to client 1 ({idler}), is held by the process of client 0 ({twin})",
              f"client 1 ({idler}) never got a seat"]),
            ([wrapped, idler], "1", [0, 1], []),
        ]
        for bots, bot_seat, owners, reasons in cases:
            with self.subTest(bots=bots, bot_seat=bot_seat):
                rec = match_game(self.tmp, bots, bot_seats=bot_seat)
                self.assertNotIn("error", rec, rec)
                players = rec["result"]["players"]
                self.assertEqual([p["kind"] for p in players].index("idle"), int(bot_seat or len(bots)))
                ports = [p["port"] for p in players if p["kind"] == "client"]
                self.assertTrue(all(isinstance(p, int) and p > 0 for p in ports), ports)
                self.assertEqual([c["port"] for c in rec["clients"]], ports)
                self.assertEqual([c["seat_owner"] for c in rec["clients"]], owners, rec)
                self.assertEqual(rec["abnormal"], reasons)

    def test_the_arenas_events_steer_the_game_not_its_terminal_output(self):
        # With --quiet the arena prints only its result line: the joins, the
        # start and the result still come on its events.
        idler = self.bot("idler.py")
        rec = match_game(self.tmp, [idler, idler], arena_args=["--quiet"])
        self.assertNotIn("error", rec, rec)
        self.assertEqual([c["joined"] for c in rec["clients"]], [True, True])
        self.assertEqual([c["seat_owner"] for c in rec["clients"]], [0, 1], rec)
        self.assertEqual(rec["result"]["ticks"], 600)
        self.assertEqual(rec["abnormal"], [])

    def test_a_dropped_or_failed_client_makes_the_game_abnormal(self):
        pipeliner, crasher, quitter = self.bot("pipeliner.py"), self.bot("crasher.py"), self.bot("quitter.py")
        cases = [  # the bot, the abnormal reasons (starts), the end of its client log, its errors
            (pipeliner, [f"client 0 ({pipeliner}) left the game: it stopped reading: 64 KiB of its requests"],
             "# connection closed: dropped: it stopped reading: ", 2),
            (crasher, [f"client 0 ({crasher}) exited with code 3 during the game"],
             "# match-game: the client's process exited with code 3 during the game\n", 1),
            (f"{crasher} kill", [f"client 0 ({crasher} kill) was killed by signal SIGKILL during the game"],
             "# match-game: the client's process was killed by signal SIGKILL during the game\n", 1),
            (quitter, [], "# connection closed by the client\n", 0),
        ]
        for bot, reasons, log_end, errors in cases:
            with self.subTest(bot=bot):
                logs = os.path.join(self.tmp, "logs")
                shutil.rmtree(logs, ignore_errors=True)
                rec = match_game(self.tmp, [bot], logs=logs)
                self.assertNotIn("error", rec, rec)
                self.assertEqual(len(rec["abnormal"]), len(reasons), rec["abnormal"])
                for got, want in zip(rec["abnormal"], reasons):
                    self.assertTrue(got.startswith(want), got)
                seat = rec["result"]["players"][0]
                self.assertEqual(seat["errors"], errors, seat)
                self.assertIsNotNone(seat["left_tick"], seat)
                [log] = [f for f in os.listdir(os.path.join(logs, "seed3-game.clients")) if f.startswith("client-")]
                with open(os.path.join(logs, "seed3-game.clients", log)) as f:
                    text = f.read()
                self.assertIn(log_end, text[-300:])


class Match(unittest.TestCase):
    def test_the_table_and_the_json_show_errors_and_abnormal_games(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_bots(tmp)
            pipeliner = os.path.join(tmp, "pipeliner.py")
            out = os.path.join(tmp, "match.json")
            r = subprocess.run([sys.executable, MATCH, "--arena", ARENA, "--lineup", f"{pipeliner},idle",
                                "--games", "1", "--arena-args", " ".join(GAME), "--json", out],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out) as f:
                doc = json.load(f)
        [g] = doc["games"]
        self.assertIn(f"client 0 ({pipeliner}) left the game: it stopped reading", g["abnormal"])
        self.assertEqual(g["seats"][0]["errors"], 2)
        self.assertTrue(g["seats"][0]["dropped"].startswith("it stopped reading"), g["seats"][0])
        rows = {r["participant"]: r for r in doc["summary"]["rows"]}
        self.assertEqual((rows[pipeliner]["errors"], rows[pipeliner]["abnormal"]), (2, 1))
        self.assertEqual((rows["idle"]["errors"], rows["idle"]["abnormal"]), (0, 1))
        head = next(line for line in r.stdout.splitlines() if line.startswith("| bot "))
        self.assertIn("| refused | errors | abnormal |", head)
        self.assertRegex(r.stdout, rf"\| {pipeliner} +\|.*\| 2 +\| 1 +\|")
        self.assertIn("left the game: it stopped reading", r.stdout)


if __name__ == "__main__":
    unittest.main()
