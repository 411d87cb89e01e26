#!/usr/bin/env bash
# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (a build folder of its own, build-sanitize, or $ZV_SANITIZE_BUILD_DIR) and
# run against a throw-away MariaDB, as the test command does. Not part of CI:
# it is several times slower. Extra args go to ctest (e.g. -R tst_orders).
#
#   bash scripts/sanitize.sh            address and undefined behaviour
#   bash scripts/sanitize.sh thread     ThreadSanitizer instead (build-tsan);
#                                       meaningful only with Qt and the XMPP
#                                       library built with it too, so that
#                                       their locks are seen; scripts/tsan.supp
#                                       names the one known race of the library
#
# The suite's fuzz_smoke runs the fuzz target (always built with
# AddressSanitizer, see fuzz/) for 25 seconds over its corpus, whole client
# streams included.
#
# ZV_SANITIZE_JOBS: tests run at once (2 by default: sanitized tests are slow,
# and time limits of the tests still apply).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

MODE=address
if [ "${1:-}" = thread ]; then
    MODE=thread
    shift
fi
if [ "$MODE" = thread ]; then
    export ZV_BUILD_DIR="${ZV_SANITIZE_BUILD_DIR:-$ROOT/build-tsan}"
    FLAGS="-fsanitize=thread -g -O1"
    export TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
else
    export ZV_BUILD_DIR="${ZV_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
    FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
    # Leaks at exit of the libraries' own singletons are not the server's.
    export ASAN_OPTIONS="detect_leaks=0 abort_on_error=1 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
fi

install_packages tests
log "building with $MODE sanitizers in $ZV_BUILD_DIR"
cmake -S "$ROOT" -B "$ZV_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" >/dev/null
cmake --build "$ZV_BUILD_DIR" -j "${ZV_SANITIZE_BUILD_JOBS:-$(nproc)}" ${ZV_TARGETS:+--target $ZV_TARGETS}

start_test_database
status=0
(cd "$ZV_BUILD_DIR" && ctest --output-on-failure -j "${ZV_SANITIZE_JOBS:-2}" "$@") || status=$?
exit $status
