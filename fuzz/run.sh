#!/usr/bin/env bash
# Runs the fuzz target for a bounded time over the committed corpus (real
# stanzas, stream bytes and station SQL), then replays every kept
# regression case. New inputs go to a temporary folder, never the corpus.
# Usage: bash fuzz/run.sh PATH/TO/zvfuzz [SECONDS]
set -euo pipefail
FUZZ="$1"
SECONDS_TOTAL="${2:-25}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="$(mktemp -d /tmp/zv-fuzz.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=offscreen
# Known findings first: each must pass now.
if compgen -G "$HERE/regressions/*" >/dev/null; then
    "$FUZZ" "$HERE/regressions"/* >"$WORK/regressions.log" 2>&1 || { cat "$WORK/regressions.log"; exit 1; }
fi
"$FUZZ" -max_total_time="$SECONDS_TOTAL" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$WORK/" -print_final_stats=1 "$WORK" "$HERE/corpus" >"$WORK/fuzz.log" 2>&1 || {
    tail -n 60 "$WORK/fuzz.log"
    for f in "$WORK"/crash-* "$WORK"/leak-* "$WORK"/timeout-* "$WORK"/oom-*; do
        [ -f "$f" ] && { echo "finding: $f"; base64 -w0 "$f"; echo; }
    done
    exit 1
}
grep -E "stat::number_of_executed_units|Done" "$WORK/fuzz.log" || true

