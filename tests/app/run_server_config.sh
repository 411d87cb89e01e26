#!/usr/bin/env bash
# scripts/run-server.sh with a configuration path that does not exist
# refuses to start: one line on standard error, exit code 1, nothing written
# at that path and nothing built or started.
set -u
RUN_SERVER="$1"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
MISSING="$TMP/typo/config.json"

status=0
ZV_BUILD_DIR="$TMP/build" bash "$RUN_SERVER" "$MISSING" >"$TMP/out" 2>"$TMP/err" || status=$?
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$TMP/out"; echo "--- stderr"; cat "$TMP/err"; exit 1; }
[ "$status" = 1 ] || fail "exit code $status, expected 1"
[ "$(wc -l <"$TMP/err")" = 1 ] || fail "expected exactly one line on standard error"
grep -q "not started: the configuration $MISSING does not exist" "$TMP/err" || fail "the line does not name the path"
[ ! -s "$TMP/out" ] || fail "standard output is not empty"
[ ! -e "$MISSING" ] && [ ! -e "$TMP/typo" ] || fail "something was written at the missing path"
[ ! -e "$TMP/build" ] || fail "it built before refusing"
echo "PASS: $(cat "$TMP/err")"
