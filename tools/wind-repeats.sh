#!/usr/bin/env bash
# Plays seeded games of nimbro against two greedy arena opponents and sums up
# how the bot spent its winds: wins, game length, WIND lines per game, the
# share the arena refused and the share that repeat the previous WIND line
# exactly. Each game runs in a private network namespace of its own, so games
# run side by side on the fixed port 1986. Leaves no process behind.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: tools/wind-repeats.sh [options]

  --build DIR    build directory holding arena/arena and src/control/nimbro
                 (default: build)
  --seeds A..B   seeds to play, inclusive (default: 1..24)
  --jobs N       games at once, 1 to 5 (default: 5)
  --out DIR      directory for the per-game logs (default: a new temporary one)
  --arena-args S extra arena options, e.g. "--max-ticks 4200"
  --no-play      only sum up the games already logged in --out
  --help         show this text

Per game DIR/S.result holds the arena's JSON result line, DIR/S.bot the bot's
standard output and DIR/S.err its standard error. Prints one line per game,
then the totals.
EOF
}

build=build
seeds=1..24
jobs=5
out=""
arena_args=""
play=1
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2"; shift 2 ;;
        --seeds) seeds="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --arena-args) arena_args="$2"; shift 2 ;;
        --no-play) play=0; shift ;;
        --help|-h) usage; exit 0 ;;
        *) echo "wind-repeats: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done

if ! [[ "$seeds" =~ ^([0-9]+)\.\.([0-9]+)$ ]]; then
    echo "wind-repeats: --seeds wants A..B, got '$seeds'" >&2; exit 2
fi
first="${BASH_REMATCH[1]}"; last="${BASH_REMATCH[2]}"
if ! [[ "$jobs" =~ ^[1-5]$ ]]; then
    echo "wind-repeats: --jobs must be 1 to 5, got '$jobs'" >&2; exit 2
fi
arena="$(cd "$build" && pwd)/arena/arena"
bot="$(cd "$build" && pwd)/src/control/nimbro"
for exe in "$arena" "$bot"; do
    [ -x "$exe" ] || { echo "wind-repeats: $exe not found; build first" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "wind-repeats: needs jq" >&2; exit 2; }
if [ -z "$out" ]; then out="$(mktemp -d /tmp/wind-repeats.XXXXXX)"; fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
if [ "$(id -u)" -eq 0 ]; then netns=(unshare -n); else netns=(unshare -rn); fi

# One game inside its own network namespace: the arena first, then the bot
# once the arena listens. Both die with the namespace's shell on a signal.
game() {
    local seed="$1"
    "${netns[@]}" bash -c '
        set -u
        ip link set lo up
        arena="$1"; bot="$2"; out="$3"; seed="$4"; shift 4
        "$arena" --players 1 --bots greedy,greedy --seed "$seed" --quiet "$@" >"$out/$seed.result" 2>"$out/$seed.arena-err" &
        apid=$!
        trap "kill $apid 2>/dev/null; kill \$bpid 2>/dev/null" INT TERM
        for _ in $(seq 50); do
            ss -Hltn "sport = :1986" | grep -q . && break
            sleep 0.1
        done
        "$bot" >"$out/$seed.bot" 2>"$out/$seed.err" &
        bpid=$!
        wait "$apid"; wait "$bpid"
    ' game "$arena" "$bot" "$out" "$seed" $arena_args
}
export -f game
export arena bot out arena_args
export netns_cmd="${netns[*]}"

if [ "$play" -eq 1 ]; then
    echo "wind-repeats: $((last - first + 1)) games, $jobs at once, logs in $out" >&2
    seq "$first" "$last" | xargs -P "$jobs" -I{} bash -c 'netns=($netns_cmd); game "$@"' _ {}
fi

# Per game: seed, won, ticks, WIND lines printed by the bot, WIND commands the
# arena received and refused, and WIND lines identical to the one before.
printf '%5s %4s %6s %6s %8s %8s %8s\n' seed won ticks winds commands refused repeats
rows="$out/summary.tsv"
: >"$rows"
for seed in $(seq "$first" "$last"); do
    result="$out/$seed.result"
    line="$(grep '^{' "$result" | tail -1 || true)"
    if [ -z "$line" ]; then echo "$seed: no result (see $out/$seed.arena-err)" >&2; continue; fi
    won="$(jq -r '(.winner == "NIMBRO") | if . then 1 else 0 end' <<<"$line")"
    ticks="$(jq -r '.ticks' <<<"$line")"
    refused="$(jq -r '.players[] | select(.kind == "client") | .refused' <<<"$line")"
    commands="$(jq -r '.players[] | select(.kind == "client") | .commands' <<<"$line")"
    read -r winds repeats < <(awk '/^sending WIND /{n++; if ($0 == prev) r++; prev = $0} END {print n + 0, r + 0}' "$out/$seed.bot")
    printf '%5s %4s %6s %6s %8s %8s %8s\n' "$seed" "$won" "$ticks" "$winds" "$commands" "$refused" "$repeats"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$seed" "$won" "$ticks" "$winds" "$commands" "$refused" "$repeats" >>"$rows"
done

# Sorted by game length, so that the median can be read off in awk.
sort -t$'\t' -k3,3n "$rows" | awk -F'\t' '
    { games++; wins += $2; t[games] = $3; winds += $4; commands += $5; refused += $6; repeats += $7 }
    END {
        if (games == 0) { print "no games"; exit 1 }
        median = (games % 2) ? t[(games + 1) / 2] : (t[games / 2] + t[games / 2 + 1]) / 2
        printf "games %d, wins %d, median ticks %g, WIND lines per game %.1f, refused %.1f %%, identical repeats %.1f %%\n",
            games, wins, median, winds / games, commands ? 100 * refused / commands : 0, winds ? 100 * repeats / winds : 0
    }'
