#!/usr/bin/env python3
"""The HTML replay page in headless Chromium, and its frames against the JSON
Lines replay of the same game.

Usage: replay_page_test.py ARENA REPLAY_HTML WORKDIR
Set NIMBRO_SCREENSHOT_DIR to keep the page's screenshot as replay-page.png there.
"""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from chromium_pipe import Chromium  # noqa: E402  (after the path it is found on)

ARENA, CONVERTER, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
GAME = ["--port", "0", "--players", "0", "--bots", "greedy,random,random", "--seed", "5",
        "--clouds", "40", "--tick-rate", "1000", "--max-ticks", "1500", "--quiet"]
HOSTILE_NAME = "</script><img src=x onerror=alert(1)>&amp;"
BIG_SEED = 7100872789643123819  # above 2^53: a script's number would round it


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, content, mode="w"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        f.write(content)


def run_game(replay):
    done = subprocess.run([ARENA, *GAME, "--replay", replay], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def page_data(path):
    text = read(path)
    found = re.search(r'<script type="application/json" id="replay-data">(.*?)</script>', text, re.S)
    assert found, "no data block in " + path
    return json.loads(found.group(1))


def jsonl_frames(path):
    lines = [json.loads(l) for l in read(path).splitlines() if l.strip()]
    return lines, [l for l in lines if l["type"] == "frame"]


class ReplayPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.jsonl = os.path.join(WORK, "game.jsonl")
        cls.html = os.path.join(WORK, "game.html")
        cls.result = run_game(cls.jsonl)
        run_game(cls.html)
        cls.lines, cls.frames = jsonl_frames(cls.jsonl)

    def test_converter_writes_the_same_page_as_the_arena(self):
        out = os.path.join(WORK, "converted.html")
        done = subprocess.run([CONVERTER, self.jsonl, out], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        live, converted = page_data(self.html), page_data(out)
        # Only the measured play time differs between two runs of the same game.
        for d in (live, converted):
            d["result"].pop("seconds")
        self.assertEqual(live, converted)
        self.assertIn("--seed 5 --players 0 --bots greedy,random,random --clouds 40", live["command"])
        text = read(out)
        self.assertNotRegex(text, r'(src|href)\s*=\s*["\']?(https?:)?//', "the page loads something from outside")

    def test_converter_rejects_what_is_not_a_replay(self):
        cases = [("missing.jsonl", None, "cannot read"),
                 ("garbage.jsonl", "hello\n", "line 1 is not a replay line"),
                 ("noheader.jsonl", '{"type":"frame","tick":0,"storms":[],"clouds":[]}\n', "no header"),
                 ("noframes.jsonl", '{"type":"header","players":[]}\n', "no frames")]
        for name, content, message in cases:
            with self.subTest(name=name):
                path = os.path.join(WORK, name)
                if content is not None:
                    write(path, content)
                out = os.path.join(WORK, name + ".html")
                done = subprocess.run([CONVERTER, path, out], capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_replaced_output_keeps_its_mode(self):
        # The arena's replay (both forms) and replay-html's page, over a file
        # of a given mode or where none stood, under a given umask.
        def arena(out):
            return [ARENA, "--port", "0", "--players", "0", "--bots", "greedy", "--clouds", "5", "--max-ticks", "20",
                    "--quiet", "--replay", out]

        def convert(out):
            return [CONVERTER, self.jsonl, out]

        cases = [  # title, command, name, mode before (None: no file), umask, mode after
            ("arena, new replay, umask 077", arena, "new.jsonl", None, 0o077, 0o600),
            ("arena, new page, umask 022", arena, "new.html", None, 0o022, 0o644),
            ("arena, private replay", arena, "private.jsonl", 0o600, 0o022, 0o600),
            ("arena, group-readable page", arena, "group.html", 0o640, 0o077, 0o640),
            ("replay-html, new page, umask 027", convert, "new.html", None, 0o027, 0o640),
            ("replay-html, private page", convert, "private.html", 0o600, 0o022, 0o600),
            ("replay-html, read-only page, set-id bits dropped", convert, "ro.html", 0o4555, 0o022, 0o555),
        ]
        for title, command, name, before, umask, after in cases:
            with self.subTest(title):
                folder = os.path.join(WORK, "modes", title.replace(" ", "-").replace(",", ""))
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                out = os.path.join(folder, name)
                if before is not None:
                    write(out, "an earlier file\n")
                    os.chmod(out, before)
                done = subprocess.run(command(out), capture_output=True, text=True, timeout=60,
                                      preexec_fn=lambda: os.umask(umask))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotEqual(read(out), "an earlier file\n")
                self.assertEqual(oct(os.stat(out).st_mode & 0o7777), oct(after))
                self.assertEqual(os.listdir(folder), [name])

    def replay_with(self, name, header=None, cut=None):
        """The game's replay with header fields changed and, when cut is
        given, its last cut characters cut off (the line feed among them);
        its path."""
        lines = []
        for line in self.lines:
            if line["type"] == "header" and header:
                line = dict(line, **header)
            lines.append(json.dumps(line) + "\n")
        text = "".join(lines)
        path = os.path.join(WORK, name)
        write(path, text[:-cut] if cut else text)
        return path

    def test_odd_replays_make_a_page_that_says_so(self):
        # A last line cut off mid-write (a killed arena, a full disk) is left
        # out; a seed above 2^53 is shown exact; a tick rate of 0 shows no
        # clock times. title, header fields, characters cut, frames lost,
        # result kept, words on stderr, the page's notice.
        frames = len(self.frames)
        cases = [
            ("the result line cut", None, 40, 0, False, ["line %d, the last, was cut off" % len(self.lines),
                                                         "has no result line"], "incomplete"),
            ("the last frame cut", None, len(json.dumps(self.lines[-1])) + 30, 1, False,
             ["line %d, the last, was cut off" % (len(self.lines) - 1)], "incomplete"),
            ("a 64-bit seed", {"seed": BIG_SEED}, None, 0, True, [], ""),
            ("a tick rate of 0", {"tick_rate": 0}, None, 0, True, ["the tick rate 0 is not a rate"],
             "no tick rate"),
        ]
        browser = Chromium(width=1320, height=1000)
        try:
            for k, (title, header, cut, lost, has_result, words, notice) in enumerate(cases):
                with self.subTest(title):
                    path = self.replay_with(f"odd{k}.jsonl", header, cut)
                    page = os.path.join(WORK, f"odd{k}.html")
                    done = subprocess.run([CONVERTER, path, page], capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    for word in words:
                        self.assertIn(word, done.stderr)
                    if not words:
                        self.assertNotIn("warning", done.stderr)
                    browser.events.clear()
                    browser.load(page)
                    self.assertEqual(browser.errors(), [])
                    self.assertEqual(browser.eval("window.replayFrames.length"), frames - lost)
                    text = lambda i: browser.eval(f"document.getElementById('{i}').textContent")
                    seed = str(header["seed"]) if header and "seed" in header else "5"
                    self.assertTrue(text("heading").endswith(f"(seed {seed})"), text("heading"))
                    self.assertEqual(text("seed"), seed)
                    self.assertIn(f"--seed {seed} ", text("command"))
                    self.assertIn(notice, text("notice"))
                    self.assertEqual(text("notice") == "", notice == "")
                    browser.eval("const s = document.getElementById('scrub'); s.value = s.max;"
                                 "s.dispatchEvent(new Event('input'))")
                    counter = text("frame")
                    self.assertNotIn("NaN", counter)
                    self.assertNotIn("Infinity", counter)
                    self.assertEqual(bool(re.search(r"\d:\d\d\.\d$", counter)), not header or "tick_rate" not in header,
                                     counter)
                    shown = text("result")
                    self.assertEqual("ends without a result" in shown, not has_result, shown)
                    if header and "tick_rate" in header:
                        self.assertNotIn("--tick-rate", text("command"))
                        # Playing still goes on, at the arena's default rate.
                        browser.eval("const t = document.getElementById('scrub'); t.value = 0;"
                                     "t.dispatchEvent(new Event('input'))")
                        browser.key(" ", "Space")
                        time.sleep(0.5)
                        browser.key(" ", "Space")
                        self.assertGreater(int(re.match(r"frame (\d+)", text("frame")).group(1)), 1, text("frame"))
        finally:
            browser.close()

    def test_cut_lines_other_than_the_last_are_refused(self):
        cases = [  # title, replay text, the line named
            ("a last line that ends but is not JSON", "".join(json.dumps(l) + "\n" for l in self.lines) + "{\"ty\n",
             len(self.lines) + 1),
            ("a cut line in the middle", "".join(json.dumps(l)[:30 if i == 2 else None] + "\n"
                                                 for i, l in enumerate(self.lines)), 3),
        ]
        for title, text, line in cases:
            with self.subTest(title):
                path = os.path.join(WORK, "cut-middle.jsonl")
                write(path, text)
                out = os.path.join(WORK, "cut-middle.html")
                done = subprocess.run([CONVERTER, path, out], capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"line {line} is not a replay line", done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_stop_signal_leaves_no_temporary_page(self):
        # The converter reads its replay from a pipe that holds only the
        # header, so it is stopped while its page is being made.
        header = json.dumps(self.lines[0]) + "\n"
        rest = "".join(json.dumps(l) + "\n" for l in self.lines[1:])
        cases = [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGHUP, False),
                 (signal.SIGHUP, True)]  # started ignoring SIGHUP (nohup): it goes on
        for sig, ignored in cases:
            with self.subTest(signal=sig.name, ignored=ignored):
                folder = os.path.join(WORK, "stopped")
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                fifo, page = os.path.join(folder, "in.jsonl"), os.path.join(folder, "page.html")
                os.mkfifo(fifo)
                write(page, "an earlier page\n")

                def start():
                    if ignored:
                        signal.signal(signal.SIGHUP, signal.SIG_IGN)

                proc = subprocess.Popen([CONVERTER, fifo, page], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, preexec_fn=start)
                try:
                    with open(fifo, "w") as feed:
                        feed.write(header)
                        feed.flush()
                        deadline = time.time() + 30
                        while len(os.listdir(folder)) < 3 and time.time() < deadline:
                            time.sleep(0.02)
                        self.assertEqual(len(os.listdir(folder)), 3, "no temporary page appeared")
                        proc.send_signal(sig)
                        if ignored:
                            feed.write(rest)
                    out, err = proc.communicate(timeout=30)
                finally:
                    proc.kill()
                if ignored:
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertIn('id="replay-data"', read(page))
                else:
                    self.assertEqual(proc.returncode, -sig, err)
                    self.assertEqual(read(page), "an earlier page\n")
                self.assertEqual(sorted(os.listdir(folder)), ["in.jsonl", "page.html"])

    def test_page_in_chromium(self):
        browser = Chromium(width=1320, height=1400)
        try:
            self._check_game_page(browser)
            self._check_hostile_name(browser)
        finally:
            browser.close()

    def _check_game_page(self, b):
        b.load(self.html)
        self.assertEqual(b.errors(), [])
        # The page's decoded frames are the JSON Lines frames, to the page's rounding.
        frames = b.eval("window.replayFrames")
        self.assertEqual(len(frames), len(self.frames))
        for mine, theirs in zip(frames, self.frames):
            self.assertEqual(mine["tick"], theirs["tick"])
            for key, offset in (("storms", 1), ("clouds", 0)):
                self.assertEqual(len(mine[key]), len(theirs[key]), (theirs["tick"], key))
                for a, e in zip(mine[key], theirs[key]):
                    if offset:
                        self.assertEqual(a[0], e[0])
                    for k, (x, y) in enumerate(zip(a[offset:], e[offset:])):
                        self.assertAlmostEqual(x, y, delta=0.05 + 1e-9 if k < 2 else 0.005 + 1e-9,
                                               msg=(theirs["tick"], key))
        counter = lambda: b.eval("document.getElementById('frame').textContent")
        self.assertTrue(counter().startswith("frame 1 / %d" % len(frames)), counter())
        # Playing advances the frame counter; space pauses it.
        b.key(" ", "Space")
        time.sleep(1.0)
        b.key(" ", "Space")
        playing = int(re.match(r"frame (\d+)", counter()).group(1))
        self.assertGreater(playing, 1, counter())
        b.key("ArrowRight", "ArrowRight")
        self.assertTrue(counter().startswith("frame %d " % (playing + 1)), counter())
        self.assertEqual(b.eval("document.getElementById('result').textContent"), "")
        # The scrubber at its end shows the last frame and the result.
        b.eval("const s = document.getElementById('scrub'); s.value = s.max;"
               "s.dispatchEvent(new Event('input'))")
        self.assertTrue(counter().startswith("frame %d / %d" % (len(frames), len(frames))), counter())
        winner = self.result["winner"]
        shown = b.eval("document.getElementById('result').textContent")
        self.assertIn(self.result["reason"], shown)
        self.assertIn(winner if winner else "No winner", shown)
        self.assertEqual(b.errors(), [])
        shot = b.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}, session=True)
        png = os.path.join(WORK, "replay-page.png")
        write(png, base64.b64decode(shot["data"]), "wb")
        colours = subprocess.run(["convert", png, "-format", "%k", "info:"], capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(colours.returncode, 0, colours.stderr)
        self.assertGreater(int(colours.stdout.strip()), 20, "the screenshot is blank")
        keep = os.environ.get("NIMBRO_SCREENSHOT_DIR")
        if keep:
            shutil.copy(png, os.path.join(keep, "replay-page.png"))

    def _check_hostile_name(self, b):
        # A player name that tries to end the data block and add markup is shown as text.
        path = os.path.join(WORK, "hostile.jsonl")
        lines = []
        for line in self.lines:
            if line["type"] == "header":
                line = json.loads(json.dumps(line))
                line["players"][0]["name"] = HOSTILE_NAME
            lines.append(json.dumps(line) + "\n")
        write(path, "".join(lines))
        page = os.path.join(WORK, "hostile.html")
        done = subprocess.run([CONVERTER, path, page], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(page).count("</script>"), 2)
        b.events.clear()
        b.load(page)
        self.assertEqual(b.errors(), [])
        self.assertEqual(b.eval("document.querySelectorAll('img').length"), 0)
        self.assertIn(HOSTILE_NAME, b.eval("document.getElementById('heading').textContent"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
