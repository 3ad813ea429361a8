"""tools/match in lockstep against the real arena and nimbro-lab: a kept
game played again gives the same replay byte for byte, and a shipped bot,
which plays in real time only, is refused with the way to play its record.
The programs come from the environment (ARENA, NIMBRO_LAB), set by CTest."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARENA = os.environ.get("ARENA", os.path.join(ROOT, "build", "arena", "arena"))
LAB = os.environ.get("NIMBRO_LAB", os.path.join(ROOT, "build", "src", "control", "nimbro-lab"))
MATCH = os.path.join(ROOT, "tools", "match")


class LockstepMatch(unittest.TestCase):
    def match(self, *args, timeout=240):
        return subprocess.run([sys.executable, MATCH, "--arena", ARENA, *args],
                              capture_output=True, text=True, timeout=timeout)

    def test_a_kept_game_plays_again_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as tmp:
            record = os.path.join(tmp, "tuned.json")
            with open(record, "w") as f:
                subprocess.run([LAB, "--show", "nimbro-tuned"], stdout=f, check=True, timeout=30)
            pages, docs = [], []
            for run in ("first", "again"):
                out = os.path.join(tmp, run)
                os.makedirs(out)
                r = self.match("--bot", f"lab={LAB} --strategy {record}", "--lockstep", "--compute-fraction", "0.25",
                               "--seeds", "3..4", "--jobs", "2", "--arena-args", "--max-ticks 900",
                               "--replays", os.path.join(out, "replays"), "--replays-all",
                               "--json", os.path.join(out, "run.json"))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("in lockstep (compute fraction 0.25)", r.stdout)
                replays = os.path.join(out, "replays")
                names = sorted(os.listdir(replays))
                self.assertEqual(len(names), 2, names)
                pages.append({n: open(os.path.join(replays, n), "rb").read() for n in names})
                with open(os.path.join(out, "run.json")) as f:
                    docs.append(json.load(f))
        self.assertEqual(pages[0].keys(), pages[1].keys())
        for name in pages[0]:
            self.assertTrue(pages[0][name] == pages[1][name], f"{name} differs between the two runs")
        doc = docs[0]
        self.assertEqual(doc["lockstep"], {"compute_fraction": 0.25})
        for g in doc["games"]:
            self.assertEqual(g["outcome"] in ("win", "loss", "draw"), True, g)
            self.assertEqual(g["lockstep"], {"compute_fraction": 0.25})
            self.assertFalse(g["crowded"])
            self.assertIn("--lockstep --compute-fraction 0.25", g["command"])
        self.assertEqual([(g["seed"], g["ticks"], g["winner"]) for g in docs[0]["games"]],
                         [(g["seed"], g["ticks"], g["winner"]) for g in docs[1]["games"]])

    def test_a_shipped_bot_is_refused_in_lockstep(self):
        cases = [  # arguments, words of the message
            (["--bot", "nimbro-tuned", "--lockstep"], "nimbro-lab --show nimbro-tuned"),
            (["--lineup", "nimbro,greedy", "--arena-args=--lockstep"], "nimbro-lab --show nimbro"),
            (["--compute-fraction", "0.5"], "--compute-fraction is for --lockstep"),
            (["--lockstep", "--compute-fraction", "0"], "--compute-fraction"),
            (["--lockstep", "--compute-fraction", "nan"], "--compute-fraction"),
        ]
        for args, words in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                r = self.match("--games", "1", "--json", os.path.join(tmp, "m.json"), *args, timeout=60)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "m.json")))


if __name__ == "__main__":
    unittest.main()
