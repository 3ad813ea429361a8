#!/usr/bin/env bash
# Fuzzes the server link for a bounded time; kept for old habits, see tools/fuzz.
# Usage: tools/fuzz-link.sh [seconds]
set -euo pipefail
exec "$(dirname "$0")/fuzz" link --time "${1:-30}"
