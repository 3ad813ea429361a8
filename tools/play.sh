#!/usr/bin/env bash
# Plays one game on this machine: nimbro (or with --tuned, nimbro-tuned, or
# with --bot CMD any bot) against the arena's two greedy opponents. Sets up,
# builds the two programs, runs them, shows the arena's progress and ends
# with the result. Leaves no process behind. `bash tools/play.sh --help`
# tells more.
#
# Nothing changes folder: a bot's path, and the paths of the arena options,
# are taken from the folder play.sh is run in, and the bot runs there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
port=1986

# The shipped bots' names, from the one list of them (kBuiltInStrategies).
shipped_bots() {
    /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from nimbro_tools import common
print(" ".join(common.SHIPPED_BOTS))' "$root/tools"
}

usage() {
    cat <<EOF
Usage: bash tools/play.sh [--tuned | --bot CMD] [--build DIR] [--out DIR] [arena options]

Plays one game on 127.0.0.1:$port: nimbro (or nimbro-tuned, or your bot)
against the arena's two greedy opponents. It installs what is missing
(tools/setup.sh), builds the arena and the bot (tools/test.sh builds the
rest), starts them, shows the arena's progress and ends with the result.

Its own options come first:
  --tuned      play nimbro-tuned instead of nimbro
  --bot CMD    play your bot: a path, or a program and its arguments split like
               a shell would: --bot "python3 mybot.py --name ME" (the
               names $(shipped_bots | sed 's/ /, /g') are the build's
               bots). The path of an existing
               file is taken whole, blanks and all. Paths are taken from the
               folder you run play.sh in, and the bot runs there.
  --build DIR  the build folder (default: the tree's build/); configured when
               it holds no build yet
  --out DIR    where the game's outputs go (default: the build folder)
  -h, --help   show this help

Every other option goes to the arena; play.sh sets --port, --players and
--bots itself. With --quiet it prints only the result line.
EOF
    local arena="$build/arena/arena"
    if [ -x "$arena" ]; then
        echo
        echo "The arena's options ($arena --help):"
        # Its option list without the options play.sh sets itself; an entry
        # is its first line and the more deeply indented lines under it.
        "$arena" --help 2>/dev/null | awk '
            /^Options:/ { on = 1; next }
            !on { next }
            /^  [^ ]/ { skip = ($0 ~ /^  (-h,)?--(help|port|players|bots)[ =:]|^  -h,--help/) }
            !skip && NF { print }'
    else
        echo
        echo "The arena's options (all of them in the arena's --help, once it is built), e.g.:"
        echo "  --seed N, --max-ticks N, --tick-rate R, --clouds N, --storm-vapor V,"
        echo "  --cloud-vapor MIN,MAX, --join-timeout S, --replay FILE, --client-log DIR,"
        echo "  --quiet, --view, --view-linger S"
    fi
    cat <<EOF

Outputs, in the build folder (or that of --out): arena.log (the arena's output), nimbro.log,
nimbro-tuned.log or bot.log (the bot's output), last-game.json (the result
line). A bot that ends before it joins, or with an error during the game,
is reported with the end of its output.

Exit codes: 0 when the game was played and the bot ended well; 1 when the
bot or the arena failed; 2 for bad options (play.sh's or the arena's); the
arena's own codes otherwise (3: the bot did not join in time, 4: an output
was lost).
EOF
}

die() {
    echo "play: $1" >&2
    exit "${2:-2}"
}

# play.sh's own options come first; the first other word starts the arena's.
player=nimbro
tuned=0
bot_command=""
have_bot=0
help=0
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) help=1; shift ;;
        --tuned) tuned=1; shift ;;
        --bot | --build | --out)
            if [ $# -lt 2 ] || [ -z "$2" ]; then
                if [ "$1" = --bot ]; then
                    die "--bot needs a command, e.g. --bot \"python3 mybot.py\""
                fi
                die "$1 needs a folder"
            fi
            case "$1" in
                --bot) bot_command="$2"; have_bot=1 ;;
                --build) build="$2" ;;
                *) out="$2" ;;
            esac
            shift 2 ;;
        --bot=*) bot_command="${1#--bot=}"; have_bot=1; shift ;;
        --build=*) build="${1#--build=}"; shift ;;
        --out=*) out="${1#--out=}"; [ -n "$out" ] || die "--out needs a folder"; shift ;;
        *) break ;;
    esac
done
if [ -z "$build" ]; then
    die "--build needs a folder"
fi
case "$build" in
    /*) ;;
    *) build="$PWD/$build" ;;
esac
out="${out:-$build}"
case "$out" in
    /*) ;;
    *) out="$PWD/$out" ;;
esac
# What this script sets itself, or its own options after the arena's, are
# refused before the build, with their reason (the arena would only say
# "At Most 1 required" or "The following argument was not expected").
quiet=0
arena_args=()
for arg in "$@"; do
    case "$arg" in
        -h | --help) help=1 ;;
        --tuned | --bot | --bot=* | --build | --build=* | --out | --out=*)
            die "${arg%%=*} must come first, before the arena options: bash tools/play.sh [--tuned | --bot CMD] [--build DIR] [--out DIR] [arena options]" ;;
        --port | --port=* | --players | --players=* | --bots | --bots=*)
            die "${arg%%=*} is set by play.sh itself (one bot on port $port against greedy,greedy)" ;;
        --quiet) quiet=1 ;;  # the arena's log keeps every line; play.sh shows only the result
        *) arena_args+=("$arg") ;;
    esac
done
if [ "$help" -eq 1 ]; then
    usage
    exit 0
fi
if [ "$tuned" -eq 1 ] && [ "$have_bot" -eq 1 ]; then
    die "--tuned and --bot each choose the bot: give one of them"
fi
if [ "$have_bot" -eq 1 ] && [ -z "$bot_command" ]; then
    die "--bot needs a command, e.g. --bot \"python3 mybot.py\""
fi
if [ "$tuned" -eq 1 ]; then
    player=nimbro-tuned
fi

say() {
    if [ "$quiet" -eq 0 ]; then echo "play: $*"; fi
}

# The bot's words, split like tools/match splits them (the path of an
# existing file whole, else like a shell would, without running a shell).
bot=()
bot_problem() {
    /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from nimbro_tools import common
sys.stdout.reconfigure(errors="surrogateescape")  # a path as it was given, any bytes
print(common.program_problem(sys.argv[2]) or "")' "$root/tools" "$1"
}
if [ "$have_bot" -eq 1 ]; then
    split='import os, sys; sys.path.insert(0, sys.argv[1]); from nimbro_tools import common
try:
    words = common.entry_argv(sys.argv[2])
except ValueError as e:
    sys.exit(f"play: --bot {sys.argv[2]!r}: {e}")
sys.stdout.buffer.write(b"".join(os.fsencode(w) + b"\0" for w in words))'
    /usr/bin/python3 -c "$split" "$root/tools" "$bot_command" >/dev/null || exit 2
    mapfile -d '' bot < <(/usr/bin/python3 -c "$split" "$root/tools" "$bot_command")
    if [ "${#bot[@]}" -eq 0 ]; then
        die "--bot needs a command, e.g. --bot \"python3 mybot.py\""
    fi
    # A bot of the build by its name, as tools/match takes it; a file of this
    # folder named without a '/' is that file (not a program on the PATH).
    shipped=" $(shipped_bots) "
    case "${bot[0]}" in
        */*) ;;
        *) if [[ "$shipped" == *" ${bot[0]} "* ]]; then
               if [ ! -e "${bot[0]}" ]; then bot[0]="$build/src/control/${bot[0]}"; fi
           elif [ -f "${bot[0]}" ]; then bot[0]="./${bot[0]}"; fi ;;
    esac
    # A program the build makes is checked once it is built.
    program_abs="$(realpath -m -- "${bot[0]}")"
    build_abs="$(realpath -m -- "$build")"
    if [ -e "${bot[0]}" ] || [ "${program_abs#"$build_abs"/}" = "$program_abs" ]; then
        problem="$(bot_problem "${bot[0]}")"
        if [ -n "$problem" ]; then
            # Words that together name a file: a path with blanks, followed
            # by arguments, and not quoted.
            joined="${bot[0]}"
            for word in "${bot[@]:1}"; do
                joined+=" $word"
                if [ -e "$joined" ]; then
                    problem+=" (the command was split at its blanks, but '$joined' is a file: quote it inside the command, e.g. --bot \"'$joined' --verbose\")"
                    break
                fi
            done
            die "--bot: $problem"
        fi
    fi
    player="$bot_command"
fi

arena_pid=""
bot_pid=""
tail_pid=""
events=""  # the arena's events (arena --events): what this script reads of it
cleanup() {
    trap - EXIT INT TERM
    for pid in "$bot_pid" "$arena_pid" "$tail_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
        fi
    done
    for pid in "$bot_pid" "$arena_pid" "$tail_pid"; do
        if [ -n "$pid" ]; then
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [ -n "$events" ]; then rm -f -- "$events"; fi
}
trap cleanup EXIT
trap 'echo; echo "play: interrupted"; exit 130' INT TERM

say "setting up"
bash "$root/tools/setup.sh"
# Only what the game runs is built: the arena, and the bot when the build
# makes it (a shipped bot, or a program of the build folder named after its
# target, as every program of this tree is). The tests and the benchmarks
# are left for tools/test.sh.
targets=(arena)
if [ "$have_bot" -eq 0 ]; then
    targets+=("$player")
elif [ "${program_abs#"$build_abs"/}" != "$program_abs" ]; then
    targets+=("$(basename -- "$program_abs")")
fi
# A folder that holds a build keeps its settings; cmake --build configures
# it again itself when the tree's CMake files changed.
run_build() {
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
    fi
    # A file of the build folder that no target makes is the user's own:
    # only the arena is built for it.
    if [ "${#targets[@]}" -gt 1 ]; then
        local known
        known="$(cmake --build "$build" --target help 2>/dev/null | sed -e 's/^\.\.\. //' -e 's/: .*//')" || true
        if ! grep -qxF -- "${targets[1]}" <<<"$known"; then targets=(arena); fi
    fi
    say "building ${targets[*]} into $build"
    cmake --build "$build" --target "${targets[@]}"
}
# The build's output is shown, or with --quiet kept and shown only when it fails.
if [ "$quiet" -eq 0 ]; then
    run_build || die "the build in $build failed" 1
else
    build_out="$(mktemp)"
    if ! run_build >"$build_out" 2>&1; then
        cat "$build_out" >&2
        rm -f "$build_out"
        die "the build in $build failed" 1
    fi
    rm -f "$build_out"
fi

arena="$build/arena/arena"
if [ "$have_bot" -eq 0 ]; then
    bot=("$build/src/control/$player")
    botlog="$out/$player.log"
else
    problem="$(bot_problem "${bot[0]}")"
    if [ -n "$problem" ]; then
        die "--bot: $problem"
    fi
    botlog="$out/bot.log"
fi
log="$out/arena.log"
result="$out/last-game.json"
mkdir -p -- "$out" 2>/dev/null || die "--out $out: cannot make that folder" 1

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
    say "the game is shown in the arena's window"
fi

: >"$log"
events="$(mktemp)"
"$arena" --port "$port" --players 1 --bots greedy,greedy "${view[@]}" "${arena_args[@]}" --events "$events" \
    >"$log" 2>&1 &
arena_pid=$!

# One event of the arena's came (docs/arena.md, Events).
has_event() {
    grep -q "\"event\":\"$1\"" "$events"
}

# Wait until the arena listens (or gives up).
for _ in $(seq 1 100); do
    if has_event listening; then break; fi
    if ! kill -0 "$arena_pid" 2>/dev/null; then break; fi
    sleep 0.1
done
if ! has_event listening; then
    status=0
    if kill -0 "$arena_pid" 2>/dev/null; then
        kill "$arena_pid" 2>/dev/null || true
    fi
    wait "$arena_pid" 2>/dev/null || status=$?
    arena_pid=""
    cat "$log" >&2
    if grep -q '"exit":1,"problem":"listen"' "$events"; then
        echo "play: port $port is busy; stop the program using it and try again." >&2
    elif [ "$status" -eq 2 ]; then
        echo "play: the arena refused its options (above); see bash tools/play.sh --help" >&2
    else
        echo "play: the arena did not start (its output is above and in $log)" >&2
    fi
    if [ "$status" -eq 0 ]; then status=1; fi
    exit "$status"
fi

"${bot[@]}" >"$botlog" 2>&1 </dev/null &
bot_pid=$!
say "$player started (its output goes to $botlog)"

# The end of the bot's output, and what a script with Windows line ends
# (CRLF) needs: its '#!' line then names a program such as 'python3\r'.
show_bot_log() {
    echo "play: the end of its output ($botlog):" >&2
    tail -n 20 "$botlog" | sed 's/^/    /' >&2
    local program="${bot[0]}"
    if [ -f "$program" ] && [ -r "$program" ] && head -n 1 "$program" | grep -q $'\r$'; then
        echo "play: $program has Windows line ends (CRLF), so the system looks for a program whose name ends in" \
            "a carriage return; convert it with: sed -i 's/\r\$//' '$program'" >&2
    fi
}

# The arena's progress as it comes; the raw result line is kept for the end.
if [ "$quiet" -eq 0 ]; then
    tail -n +1 -f --pid="$arena_pid" "$log" | grep --line-buffered -v '^{' &
    tail_pid=$!
fi

# Wait for the arena in short steps, watching the bot: one that ends before
# it joined would leave the arena waiting out its join timeout. Waiting in
# the shell lets a signal reach the traps.
bot_status=""
while kill -0 "$arena_pid" 2>/dev/null; do
    if [ -n "$bot_pid" ] && ! kill -0 "$bot_pid" 2>/dev/null; then
        bot_status=0
        wait "$bot_pid" || bot_status=$?
        bot_pid=""
        sleep 0.5  # what it sent before it ended reaches the arena's log
        if ! has_event joined; then
            kill "$arena_pid" 2>/dev/null || true
            wait "$arena_pid" 2>/dev/null || true
            arena_pid=""
            if [ -n "$tail_pid" ]; then wait "$tail_pid" 2>/dev/null || true; fi
            tail_pid=""
            echo "play: $player ended (exit code $bot_status) before it joined the game; the game was not played" >&2
            show_bot_log
            exit 1
        fi
    fi
    sleep 0.2
done
status=0
wait "$arena_pid" || status=$?
arena_pid=""
if [ -n "$tail_pid" ]; then
    wait "$tail_pid" 2>/dev/null || true  # the progress ends within a second of the arena
    tail_pid=""
fi

# The bot leaves once the arena has closed its connection.
if [ -n "$bot_pid" ] && [ "$status" -eq 0 ]; then
    for _ in $(seq 1 50); do
        kill -0 "$bot_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! kill -0 "$bot_pid" 2>/dev/null; then
        bot_status=0
        wait "$bot_pid" || bot_status=$?
        bot_pid=""
    fi
fi
# The result event's object: the same bytes as the result line (the keys of
# an event come in alphabetical order, docs/arena.md).
sed -n 's/^{"event":"result","result":\(.*\),"version":1}$/\1/p' "$events" | tail -n 1 >"$result" || true
cleanup

if [ "$status" -eq 3 ]; then
    echo "play: $player did not join within the arena's join timeout; the game was not played" >&2
    show_bot_log
    exit "$status"
fi
if [ "$status" -ne 0 ] || [ ! -s "$result" ]; then
    echo "play: the arena ended with code $status; see $log" >&2
    if [ "$status" -eq 0 ]; then status=1; fi
    exit "$status"
fi
if [ "$quiet" -eq 1 ]; then
    cat "$result"
else
    echo "play: result saved as $result"
fi

# What a first game shows and nothing else explains: the refused winds of
# the standard nimbro, and the lines every shipped bot prints.
shipped_played=""
if [ "$have_bot" -eq 0 ]; then
    shipped_played="$player"
elif [ "$(dirname -- "$program_abs")" = "$build_abs/src/control" ] \
    && [[ " $(shipped_bots) " == *" $(basename -- "$program_abs") "* ]]; then
    shipped_played="$(basename -- "$program_abs")"
fi
if [ "$quiet" -eq 0 ] && [ -n "$shipped_played" ] && [ "${bot_status:-0}" -eq 0 ]; then
    if [ "$shipped_played" = nimbro ]; then
        # "refused of commands" of the client's seat in the result line.
        winds="$(/usr/bin/python3 -c 'import json, sys
seat = next(p for p in json.load(open(sys.argv[1]))["players"] if p["kind"] == "client")
print("%d of its %d here" % (seat["refused"], seat["commands"]))' "$result" 2>/dev/null || true)"
        echo "play: nimbro plays the standard strategy, whose winds are often stronger than the arena allows" \
            "(more than half the storm's vapor; below 2 vapor none is allowed), so the arena refuses them${winds:+ ($winds)};" \
            "bash tools/play.sh --tuned plays nimbro-tuned, the stronger variant."
    fi
    echo "play: in $botlog, \"WSAStartup result: 0\" is the bot's start-up line and \"recieved OK\" or" \
        "\"recieved REFUSED\" the arena's reply to a wind, spelt as the bot has always printed it (docs/design.md)."
fi
if [ -n "$bot_status" ] && [ "$bot_status" -ne 0 ]; then
    echo "play: $player failed: it ended with exit code $bot_status while the game was played" >&2
    show_bot_log
    exit 1
fi
