#!/usr/bin/env bash
# Set-up and the whole test suite against a throw-away MariaDB on loopback.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages tests
build ON

TMP="$(mktemp -d /tmp/zv-test-db.XXXXXX)"
PORT="$(free_port)"
export ZV_ROOT_PASSWORD="zvtest"
cleanup() { stop_mariadb "$TMP/data"; rm -rf "$TMP"; }
trap cleanup EXIT

start_mariadb "$TMP/data" "$TMP/mysqld.sock" "$PORT"
mariadb --no-defaults --socket="$TMP/mysqld.sock" -uroot \
    -e "ALTER USER 'root'@'localhost' IDENTIFIED BY 'zvtest'; CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'zvtest'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;"

export ZV_TEST_DB_HOST=127.0.0.1 ZV_TEST_DB_PORT="$PORT" ZV_TEST_DB_USER=root ZV_TEST_DB_PASSWORD=zvtest
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?
exit $status
