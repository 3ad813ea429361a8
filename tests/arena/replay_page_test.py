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
import subprocess
import sys
import tempfile
import time
import unittest

ARENA, CONVERTER, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
GAME = ["--port", "0", "--players", "0", "--bots", "greedy,random,random", "--seed", "5",
        "--clouds", "40", "--tick-rate", "1000", "--max-ticks", "1500", "--quiet"]
HOSTILE_NAME = "</script><img src=x onerror=alert(1)>&amp;"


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


class Chromium:
    """Headless Chromium driven over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self):
        exe = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
        if not exe:
            raise unittest.SkipTest("chromium is not installed (Debian: chromium)")
        self.profile = tempfile.mkdtemp(prefix="nimbro-chromium-")
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile, "--remote-debugging-pipe", "--window-size=1320,1400",
                "--hide-scrollbars", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def fds():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=fds, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Runtime", "Log", "Page"):
            self.call(domain + ".enable", session=True)

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise TimeoutError("chromium did not answer")
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed the pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=False, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method, timeout=30):
        deadline = time.time() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read(deadline))

    def eval(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in r:
            raise RuntimeError("page script failed: " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def load(self, path):
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": "file://" + os.path.abspath(path)}, session=True)
        self.wait_event("Page.loadEventFired")

    def errors(self):
        found = []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                found.append(p["exceptionDetails"].get("text", "exception"))
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                found.append("console." + p["type"])
            elif m == "Log.entryAdded" and p["entry"].get("level") == "error":
                found.append(p["entry"].get("text", "log error"))
        return found

    def key(self, key, code):
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": code,
                                                 "windowsVirtualKeyCode": {"Space": 32, "ArrowLeft": 37,
                                                                           "ArrowRight": 39}[code]},
                      session=True)

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)
        shutil.rmtree(self.profile, ignore_errors=True)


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

    def test_page_in_chromium(self):
        browser = Chromium()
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
