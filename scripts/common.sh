#!/usr/bin/env bash
# Shared steps of the two set-up commands: packages, build, local MariaDB.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${ZV_BUILD_DIR:-$ROOT/build}"
PACKAGES=(cmake g++ make pkg-config qtbase5-dev libqt5sql5-mysql libmariadb-dev libqxmpp-dev libcurl4-openssl-dev mariadb-server mariadb-client openssl)
# What the tests need besides: a local SMTP server with TLS, the XMPP library
# of the reference till (examples/), a second standard XMPP library that
# matches answers by sender and id (tests/examples/answer_senders.py,
# standard_clients.py), and
# clang with its libFuzzer runtime for the fuzz target.
TEST_PACKAGES=(python3-aiosmtpd python3-slixmpp python3-aioxmpp clang libclang-rt-14-dev)

log() { echo "[zv] $*" >&2; }

install_packages() {
    local wanted=("${PACKAGES[@]}")
    [ "${1:-}" = tests ] && wanted+=("${TEST_PACKAGES[@]}")
    install_missing "${wanted[@]}"
}

# install_missing PACKAGE...: installs those of the Debian packages that are not.
install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

build() {
    local tests="${1:-ON}"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS="$tests" >/dev/null
    if [ -n "${ZV_TARGETS:-}" ]; then
        # Only these targets (a developer's quick loop); CI builds everything.
        cmake --build "$BUILD_DIR" -j "$(nproc)" --target $ZV_TARGETS
    else
        cmake --build "$BUILD_DIR" -j "$(nproc)"
    fi
}

# A TCP port nothing listens on, below the system's range of local ports
# for outgoing connections (a port a connection of another test holds
# cannot be listened on).
free_port() {
    local p first=32768 lo=20000
    [ -r /proc/sys/net/ipv4/ip_local_port_range ] && read -r first _ </proc/sys/net/ipv4/ip_local_port_range
    [ "$first" -gt 12000 ] || first=40000
    [ "$first" -gt $(( lo + 2000 )) ] || lo=10000
    for _ in $(seq 1 200); do
        p=$(( lo + RANDOM % (first - lo) ))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# start_mariadb DATADIR SOCKET PORT: initialises the folder when empty and
# starts mariadbd on loopback in the background; waits until it answers.
start_mariadb() {
    local datadir="$1" socket="$2" port="$3"
    # A temporary folder of its own, for the install and the server: in a
    # shared /tmp, servers that run at once (the tests start some of their
    # own) clash on their temporary tables' files.
    mkdir -p "$datadir" "$(dirname "$socket")" "$datadir.tmp"
    if [ ! -d "$datadir/mysql" ]; then
        log "initialising MariaDB in $datadir"
        mariadb-install-db --no-defaults --datadir="$datadir" --user=root --tmpdir="$datadir.tmp" \
            --auth-root-authentication-method=normal --skip-test-db >"$datadir.install.log" 2>&1
    fi
    log "starting MariaDB on 127.0.0.1:$port"
    mariadbd --no-defaults --datadir="$datadir" --socket="$socket" --port="$port" \
        --bind-address=127.0.0.1 --user=root --pid-file="$datadir/mariadbd.pid" --tmpdir="$datadir.tmp" \
        --log-error="$datadir/mariadbd.err" --skip-name-resolve --skip-log-bin \
        --innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=256M \
        --max-connections=1000 >/dev/null 2>&1 &
    local pid=$!
    # Up to three minutes while it runs: a loaded machine (builds and test
    # runs beside it) can take long over its first start.
    for _ in $(seq 1 360); do
        if mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1 \
            || mariadb-admin --no-defaults --socket="$socket" -uroot -p"${ZV_ROOT_PASSWORD:-}" ping >/dev/null 2>&1; then
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
    done
    log "MariaDB did not start; the end of $datadir/mariadbd.err:"
    tail -n 20 "$datadir/mariadbd.err" >&2 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    return 1
}

stop_mariadb() {
    local datadir="$1"
    if [ -f "$datadir/mariadbd.pid" ]; then
        local pid
        pid=$(cat "$datadir/mariadbd.pid")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 60); do
            kill -0 "$pid" 2>/dev/null || return 0
            sleep 0.5
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
}

# Value of a string or number key of a flat JSON file.
json_value() {
    local file="$1" key="$2"
    sed -n "s/^[[:space:]]*\"$key\"[[:space:]]*:[[:space:]]*\"\{0,1\}\([^\",]*\)\"\{0,1\}[[:space:]]*,\{0,1\}[[:space:]]*$/\1/p" "$file" | head -n 1
}

# test_database_crashes: the crash report of the test MariaDB, if it
# crashed during the run (its log goes with its folder).
test_database_crashes() {
    local log="$TEST_DB_TMP/data/mariadbd.err"
    if [ -f "$log" ] && grep -q -E "got signal|hit a bug" "$log"; then
        echo "--- the test database crashed; its log from the crash on:" >&2
        sed -n '/got signal/,$p' "$log" | head -n 200 >&2
    fi
}

# start_test_database: a throw-away MariaDB on a free loopback port whose
# root has the password "zvtest", stopped and removed when the calling script
# exits; exports the ZV_TEST_DB_* settings the tests read.
start_test_database() {
    TEST_DB_TMP="$(mktemp -d /tmp/zv-test-db.XXXXXX)"
    local port
    port="$(free_port)"
    export ZV_ROOT_PASSWORD="zvtest"
    trap 'test_database_crashes; stop_mariadb "$TEST_DB_TMP/data"; rm -rf "$TEST_DB_TMP"' EXIT
    # The port was free when picked; another program may take it before the
    # database listens: then it stops at once, and starts on another port.
    local tries=1
    until start_mariadb "$TEST_DB_TMP/data" "$TEST_DB_TMP/mysqld.sock" "$port"; do
        [ "$tries" -lt 3 ] || return 1
        tries=$((tries + 1))
        port="$(free_port)"
    done
    mariadb --no-defaults --socket="$TEST_DB_TMP/mysqld.sock" -uroot \
        -e "ALTER USER 'root'@'localhost' IDENTIFIED BY 'zvtest'; CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'zvtest'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;"
    export ZV_TEST_DB_HOST=127.0.0.1 ZV_TEST_DB_PORT="$port" ZV_TEST_DB_USER=root ZV_TEST_DB_PASSWORD=zvtest
}
