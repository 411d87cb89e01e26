#!/usr/bin/env bash
# Set-up and the whole test suite against a throw-away MariaDB on loopback.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages tests
build ON

start_test_database
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?
exit $status
