#!/usr/bin/env bash
# Set-up and the whole test suite against a throw-away MariaDB on loopback.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages tests
build ON

start_test_database
status=0
# Twice as many test files at once as processors: most of a test's time is
# spent waiting for stations, processes and databases, and the suite is its
# own load (on two processors, one at a time each took half an hour in all).
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(($(nproc) * 2))" "$@") || status=$?
if [ "$status" -ne 0 ] && [ -f "$BUILD_DIR/Testing/Temporary/LastTest.log" ]; then
    # The failures alone, last: a failed test's own output above may be
    # long (a server's start-up) and cut where it is shown.
    echo "What the failed tests reported:"
    awk '/^(FAIL!|QFATAL|XPASS)/ { shown = 1; print; next } shown && /^   / { print; next } { shown = 0 }' \
        "$BUILD_DIR/Testing/Temporary/LastTest.log" | cut -c1-600 | head -n 160 || true
fi
exit $status
