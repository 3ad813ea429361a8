#!/usr/bin/env python3
"""A starter bot for the arena, in plain Python 3 (standard library only).

Strategy, kept simple on purpose:
  * flee: a larger storm close by is the one danger; steer straight away from it;
  * chase: otherwise head for the smaller body that pays best (its vapor per
    unit of distance), aiming a little ahead of where it drifts;
  * blow little: only when the course is off, at most every BLOW_EVERY ticks,
    never more than SPEND of the storm's vapor, never below strength 1 and
    never more than the storm can pay.
It stays connected until the arena closes the connection, also after its
storm is out of the game (leaving early does not end the game).

Run it against an arena on 127.0.0.1:1986 (docs/writing-a-bot.md):
    build/arena/arena &  examples/python/starter_bot.py --verbose
With --lockstep it plays in a lockstep arena (arena --lockstep), releasing
every tick once it has looked at it:
    build/arena/arena --lockstep &  examples/python/starter_bot.py --lockstep
"""

import argparse
import math
import socket
import sys
import time

SPEED = 4.0          # wanted chasing speed, field units per 10 ticks (as velocities are sent)
FLEE_SPEED = 5.5     # wanted speed away from a danger: faster than a chaser
BLOW_EVERY = 20      # ticks between two winds at least
SPEND = 0.05         # largest share of the storm's vapor one wind may cost
MIN_STRENGTH = 1.05  # winds below strength 1 are refused; keep clear of rounding
DANGER = 200.0       # a larger storm whose edge is this close to ours is fled


class Body:
    def __init__(self, words):
        self.x, self.y, self.vx, self.vy, self.vapor = map(float, words)
        self.r = math.sqrt(self.vapor)


class Link:
    """The connection: one request line out, its reply lines in."""

    def __init__(self, host, port, verbose):
        self.sock = socket.create_connection((host, port))
        self.file = self.sock.makefile("r", encoding="ascii", newline="\n")
        self.verbose = verbose

    def send(self, line):
        if self.verbose:
            print(">", line, flush=True)
        self.sock.sendall((line + "\n").encode("ascii"))

    def line(self):
        """The next reply line, or None at the end of stream (the game is over)."""
        text = self.file.readline()
        if not text:
            return None
        text = text.rstrip("\r\n")
        if self.verbose:
            print("<", text, flush=True)
        return text

    def state(self):
        """(tick, own storm, other storms, rainclouds), or None once the game is over."""
        self.send("GET_STATE")
        first = self.line()
        if first is None or not first.startswith("BEGIN_STATE"):
            return None  # end of stream, or "ERROR game is over"
        tick = int(first.split()[1])
        you, storms, clouds = 0, [], []
        while True:
            words = self.line()
            if words is None:
                return None
            words = words.split()
            if words[0] == "END_STATE":
                break
            if words[0] == "YOU":
                you = int(words[1])
            elif words[0] == "THUNDERSTORM":
                storms.append(Body(words[1:]))
            elif words[0] == "RAINCLOUD":
                clouds.append(Body(words[1:]))
        own = storms.pop(you)
        return tick, own, storms, clouds

    def wind(self, wx, wy):
        """Blows; True for OK, False for REFUSED, None once the game is over."""
        # repr() keeps every digit, so the arena sees the strength we computed.
        self.send(f"WIND {wx!r} {wy!r}")
        reply = self.line()
        return None if reply is None or reply.startswith("ERROR") else reply == "OK"

    def step(self, tick):
        """Lockstep: lets the world advance to tick; the tick reached, or None once the game is over."""
        self.send(f"STEP {tick}")
        reply = self.line()
        if reply is None or not reply.startswith("TICK "):
            return None
        reached = int(reply.split()[1])
        return reached if reached >= tick else None  # short of it: the game ended there


def gap(a, b):
    """Distance between the edges of two discs (negative when they overlap)."""
    return math.hypot(b.x - a.x, b.y - a.y) - a.r - b.r


def wanted_velocity(own, storms, clouds):
    """Where to go: away from the nearest larger storm, else at the best prey."""
    threats = [s for s in storms if s.vapor >= own.vapor and gap(own, s) < DANGER]
    if threats:
        t = min(threats, key=lambda s: gap(own, s))
        dx, dy = own.x - t.x, own.y - t.y
        speed = FLEE_SPEED
    else:
        prey = [b for b in storms + clouds if b.vapor < own.vapor * 0.9]
        if not prey:
            return None
        target = max(prey, key=lambda b: b.vapor / (max(gap(own, b), 0.0) + 30.0))
        # Lead the target: where it will be when we get there at SPEED.
        ticks = 10.0 * max(gap(own, target), 0.0) / SPEED
        dx = target.x + target.vx * ticks / 10.0 - own.x
        dy = target.y + target.vy * ticks / 10.0 - own.y
        speed = SPEED
    d = math.hypot(dx, dy) or 1.0
    return dx / d * speed, dy / d * speed


def choose_wind(own, storms, clouds):
    """The wind that best turns our velocity into the wanted one, or None."""
    want = wanted_velocity(own, storms, clouds)
    if want is None:
        return None
    dvx, dvy = want[0] - own.vx, want[1] - own.vy
    if math.hypot(dvx, dvy) < 0.5:
        return None  # on course: save the vapor
    # A wind w changes the velocity by w * 5 / sqrt(vapor left).
    wx, wy = dvx * math.sqrt(own.vapor) / 5.0, dvy * math.sqrt(own.vapor) / 5.0
    strength = math.hypot(wx, wy)
    most = min(SPEND * own.vapor, 0.5 * own.vapor)  # never more than the storm can pay
    if most < MIN_STRENGTH:
        return None  # too small to blow at all
    scale = min(1.0, most / strength)
    scale = max(scale, MIN_STRENGTH / strength)
    return wx * scale, wy * scale


def play(link, name, lockstep=False):
    link.send("NAME " + name)
    welcome = link.line()  # waits until the game starts
    if welcome is None or not welcome.startswith("WELCOME"):
        print("not admitted:", welcome, file=sys.stderr)
        return 1
    last_tick, last_blow = -1, -BLOW_EVERY
    while True:
        state = link.state()
        if state is None:
            break  # the game is over and the arena closed the connection
        tick, own, storms, clouds = state
        if lockstep:
            # Out of the game nothing is left to look at: release every tick.
            wind = choose_wind(own, storms, clouds) if own.vapor >= 1.0 and tick - last_blow >= BLOW_EVERY else None
            if wind is not None:
                if link.wind(*wind) is None:
                    break
                last_blow = tick
            if link.step(tick + 1 if own.vapor >= 1.0 else 1 << 40) is None:
                break
            continue
        if tick == last_tick:
            time.sleep(0.005)  # nothing new yet: wait for the next tick
            continue
        last_tick = tick
        if own.vapor < 1.0:
            time.sleep(0.1)  # out of the game: stay connected until the end
            continue
        if tick - last_blow < BLOW_EVERY:
            continue
        wind = choose_wind(own, storms, clouds)
        if wind is not None:
            if link.wind(*wind) is None:
                break
            last_blow = tick
    return 0


def port_number(text):
    """An argparse type: a TCP port, 1 to 65535."""
    port = int(text) if text.isascii() and text.isdigit() else None
    if port is None or not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"must be a whole number from 1 to 65535, got {text!r}")
    return port


def player_name(text):
    """An argparse type: a name the arena shows as given, printable ASCII
    (it shows any other character as '?'; a line break would end the request)."""
    if not text.strip():
        raise argparse.ArgumentTypeError("needs a name")
    bad = [c for c in text if not " " <= c <= "~"]
    if bad:
        raise argparse.ArgumentTypeError(f"{text!r}: the arena takes letters, digits, blanks and punctuation "
                                         f"of ASCII only, not {bad[0]!r}")
    return text


def main():
    p = argparse.ArgumentParser(description="A starter bot for the arena: chase smaller bodies, "
                                            "flee larger storms, blow little.")
    p.add_argument("--host", default="127.0.0.1", help="arena address (default: %(default)s)")
    p.add_argument("--port", type=port_number, default=1986, help="arena port (default: %(default)s)")
    p.add_argument("--name", type=player_name, default="STARTER-PY", help="player name (default: %(default)s)")
    p.add_argument("--verbose", action="store_true", help="print every line sent (>) and received (<)")
    p.add_argument("--lockstep", action="store_true",
                   help="play in a lockstep arena (arena --lockstep): release each tick with STEP")
    args = p.parse_args()
    try:
        link = Link(args.host, args.port, args.verbose)
    except OSError as e:
        print(f"starter_bot: cannot connect to {args.host}:{args.port}: {e.strerror or e}", file=sys.stderr)
        return 1
    try:
        return play(link, args.name, args.lockstep)
    except (ConnectionError, BrokenPipeError):
        return 0  # the arena closed the connection: the game is over


if __name__ == "__main__":
    sys.exit(main())
