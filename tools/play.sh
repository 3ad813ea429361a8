#!/usr/bin/env bash
# Plays one game on this machine: nimbro (or with --tuned, nimbro-tuned, or
# with --bot CMD any bot) against the arena's two greedy opponents. Sets up,
# builds, runs both programs, shows the arena's progress and ends with the
# result. Leaves no process behind.
#
# Usage: bash tools/play.sh [--tuned | --bot CMD] [extra arena options, e.g. --seed 7 --max-ticks 4200]
#   --bot CMD  the bot's command: a path, or a program and its arguments,
#              split like a shell would: --bot "python3 mybot.py --name ME"
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="$root/build"
port=1986

player=nimbro
bot_command=""
if [ "${1:-}" = "--tuned" ]; then
    player=nimbro-tuned
    shift
elif [ "${1:-}" = "--bot" ]; then
    if [ -z "${2:-}" ]; then
        echo "play: --bot needs a command, e.g. --bot \"python3 mybot.py\"" >&2
        exit 2
    fi
    bot_command="$2"
    shift 2
fi

# The bot's words, split like a shell would (without running a shell), and
# why its program cannot be started, if it cannot.
bot=()
if [ -n "$bot_command" ]; then
    split='import shlex, sys
try:
    words = shlex.split(sys.argv[1])
except ValueError as e:
    sys.exit(f"play: --bot {sys.argv[1]!r}: {e}")
sys.stdout.write("".join(w + "\0" for w in words))'
    /usr/bin/python3 -c "$split" "$bot_command" >/dev/null || exit 2
    mapfile -d '' bot < <(/usr/bin/python3 -c "$split" "$bot_command")
    if [ "${#bot[@]}" -eq 0 ]; then
        echo "play: --bot needs a command" >&2
        exit 2
    fi
    problem="$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import matchlib
print(matchlib.program_problem(sys.argv[2]) or "")' "$root/tools" "${bot[0]}")"
    if [ -n "$problem" ]; then
        echo "play: --bot: $problem" >&2
        exit 2
    fi
    player="$bot_command"
fi
# What this script sets itself is refused before the build, with its reason
# (the arena would only say "At Most 1 required").
for arg in "$@"; do
    case "$arg" in
        --tuned) echo "play: --tuned must come first: bash tools/play.sh --tuned [arena options]" >&2; exit 2 ;;
        --port | --port=* | --players | --players=* | --bots | --bots=*)
            echo "play: ${arg%%=*} is set by play.sh itself (one nimbro on port $port against greedy,greedy)" >&2
            exit 2 ;;
    esac
done

arena_pid=""
bot_pid=""
cleanup() {
    trap - EXIT INT TERM
    for pid in "$bot_pid" "$arena_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
        fi
    done
    for pid in "$bot_pid" "$arena_pid"; do
        if [ -n "$pid" ]; then
            wait "$pid" 2>/dev/null || true
        fi
    done
}
trap cleanup EXIT
trap 'echo; echo "play: interrupted"; exit 130' INT TERM

echo "play: setting up"
bash "$root/tools/setup.sh"
echo "play: building into $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"

arena="$build/arena/arena"
if [ "${#bot[@]}" -eq 0 ]; then
    bot=("$build/src/control/$player")
fi
log="$build/arena.log"
botlog="$build/$player.log"
if [ -n "$bot_command" ]; then
    botlog="$build/bot.log"
fi
result="$build/last-game.json"

# nimbro always dials 127.0.0.1:1986: someone else listening there would get
# the bot instead of our arena.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "play: port $port on 127.0.0.1 is already in use by another program." >&2
    echo "play: the bots dial that port; stop the other program and try again." >&2
    exit 1
fi

# The live view when there is a display to show it on.
view=()
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    view=(--view)
    echo "play: the game is shown in the arena's window"
fi

: >"$log"
"$arena" --port "$port" --players 1 --bots greedy,greedy "${view[@]}" "$@" >"$log" 2>&1 &
arena_pid=$!

# Wait until the arena listens (or gives up).
for _ in $(seq 1 100); do
    if grep -q "listening on" "$log"; then break; fi
    if ! kill -0 "$arena_pid" 2>/dev/null; then break; fi
    sleep 0.1
done
if ! grep -q "listening on" "$log"; then
    cat "$log" >&2
    if grep -q "port $port" "$log"; then
        echo "play: port $port is busy; stop the program using it and try again." >&2
    else
        echo "play: the arena did not start" >&2
    fi
    exit 1
fi

"${bot[@]}" >"$botlog" 2>&1 </dev/null &
bot_pid=$!
echo "play: $player started (its output goes to $botlog)"

# The arena's progress as it comes; the raw result line is kept for the end.
# Waiting in the shell (not in the pipeline) lets a signal reach the traps.
tail -n +1 -f --pid="$arena_pid" "$log" | grep --line-buffered -v '^{' &
status=0
wait "$arena_pid" || status=$?
arena_pid=""
wait || true  # the progress pipeline ends within a second of the arena

# The bot leaves once the arena has closed its connection.
for _ in $(seq 1 50); do
    kill -0 "$bot_pid" 2>/dev/null || break
    sleep 0.1
done
cleanup

grep '^{' "$log" | tail -n 1 >"$result" || true
if [ "$status" -ne 0 ] || [ ! -s "$result" ]; then
    echo "play: the arena ended with code $status; see $log" >&2
    exit 1
fi
echo "play: result saved as $result"
