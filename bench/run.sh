#!/usr/bin/env bash
# Benchmarks of the order road, the fan-out, logins and memory, against a
# throw-away MariaDB and the server on loopback, with a standard XMPP
# server's group chat as the fan-out peer. Prints one line per figure.
# Usage: bash bench/run.sh [smoke]   ("smoke": tiny sizes, a few seconds)
#        ZV_BENCH_ONLY=growth bash bench/run.sh   (the growth of a large
#        installation: fills a million orders; never part of the default run)
#        ZV_BENCH_ONLY=ownstore bash bench/run.sh   (one store growing to a
#        million orders of its own; never part of the default run)
#        ZV_BENCH_ONLY=floods, ZV_BENCH_ONLY=stop   (other stations' pings
#        through floods; a SIGTERM under steady traffic; only when named)
#        ZV_BENCH_ONLY=turns   (the processor time of the event loop's
#        turns under a large answer, crowds of handshakes, floods and large
#        input, as the tests measure it in process; only when named)
#        ZV_BENCH_ONLY=soak   (the server's memory through a busy day of
#        many stores, minute by minute; only when named)
#        ZV_BENCH_ONLY=yearreports   (a store's reports over a year of
#        200,000 orders, 20,000 of them with an authorisation captured
#        under another payment id; only when named)
#        ZV_BENCH_ONLY=cardsales   (one till's card sales: the statements
#        of one and their round trip, and the statements of a cash
#        payment; only when named)
# Settings from the environment: ZV_BENCH_ONLY (figures to take),
# ZV_BENCH_ORDER_STATIONS, ZV_BENCH_ORDER_COUNT (order sets per till),
# ZV_BENCH_THREADS (the server's request threads), ZV_BENCH_SCALE_*,
# ZV_BENCH_FAN_COUNT (changes per fan-out size, 1000),
# ZV_BENCH_LOGIN_ROUNDS (storms of 200 logins, 5; the median round's rate),
# ZV_BENCH_FLOODS (which floods of the floods step, all by default),
# ZV_BENCH_CARD_COUNT (card sales of the cardsales step's round trip, 500),
# ZV_BENCH_SOAK_MINUTES (10), ZV_BENCH_SOAK_STORES (20),
# ZV_BENCH_SOAK_STATIONS (111), ZV_BENCH_SOAK_RATE (requests a second of
# each station, 3: about 12,800 writes a minute of 111 stations), ZV_BENCH_SOAK_TLS (set: the stations log in over
# STARTTLS) for the soak step, ZV_BENCH_SERVER (the server program of
# another build to measure, e.g. an older commit's; the load program stays
# this build's), ZV_BENCH_OTHER_SERVER (another build's server measured
# side by side with this one: ZV_BENCH_PAIRS runs of each, alternately,
# and each figure with its ratio; see below),
# ZV_BENCH_PERF (profile the server with perf into that file) or
# ZV_BENCH_WRAP (a command to run the server under, e.g. valgrind),
# ZV_BENCH_CALLGRIND (set: the server of the order runs runs under
# valgrind's callgrind, and each order run prints the server's
# instructions per order set, which do not swing with the machine's load;
# the server runs some fifty times slower: best with ZV_BENCH_ONLY=orders
# and a smaller ZV_BENCH_ORDER_COUNT),
# ZV_BENCH_SERVER_CPUS and ZV_BENCH_LOAD_CPUS (CPU lists for taskset: the
# servers and the database on the first, the load program on the second,
# as on a small server machine whose stations are other devices).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

SMOKE="${1:-}"
# Thousands of stations: a socket each, in the server and in the load program.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ -z "${ZV_BENCH_NO_BUILD:-}" ]; then
    install_packages tests
    [ "$SMOKE" = smoke ] || install_missing prosody
    [ -z "${ZV_BENCH_CALLGRIND:-}" ] || install_missing valgrind
    build ON
fi
BENCH="$BUILD_DIR/bench/zvbench"
# ZV_BENCH_SERVER: the server of another build to measure (an older commit's).
SERVER="${ZV_BENCH_SERVER:-$BUILD_DIR/zvserver}"

# ZV_BENCH_OTHER_SERVER: the server of another build measured side by side
# with this one: the steps chosen (ZV_BENCH_ONLY, the order road by default)
# run ZV_BENCH_PAIRS times (3) with each server, alternately, the other
# first, each run on a database of its own with the same load program;
# then every figure of every pair with its ratio (this build's over the
# other's), and the medians. A figure printed more than once in a run (the
# order road's of 1 and of 16 tills) is told by its place: name#2, name#3.
if [ -n "${ZV_BENCH_OTHER_SERVER:-}" ] && [ -z "${ZV_BENCH_PAIR_RUN:-}" ]; then
    PAIRS="${ZV_BENCH_PAIRS:-3}"
    PAIRDIR="$(mktemp -d /tmp/zv-bench-pairs.XXXXXX)"
    trap 'rm -rf "$PAIRDIR"' EXIT
    pair_status=0
    for i in $(seq 1 "$PAIRS"); do
        for side in other this; do
            server="$SERVER"
            [ "$side" = other ] && server="$ZV_BENCH_OTHER_SERVER"
            echo "pair $i: $side ($server)" >&2
            rm -f /tmp/zv-order-statements.sql /tmp/zv-login-statements.sql /tmp/zv-card-statements.sql \
                /tmp/zv-cash-statements.sql
            ZV_BENCH_PAIR_RUN=1 ZV_BENCH_NO_BUILD=1 ZV_BENCH_SERVER="$server" ZV_BENCH_ONLY="${ZV_BENCH_ONLY:-orders}" \
                bash "${BASH_SOURCE[0]}" "$@" >"$PAIRDIR/$side$i" || pair_status=1
            # The statements of one order set and of one login, by side.
            for f in order login card cash; do
                [ -f "/tmp/zv-$f-statements.sql" ] && cp "/tmp/zv-$f-statements.sql" "/tmp/zv-$f-statements-$side.sql"
            done
        done
    done
    # Each figure keyed by its name and its place among the figures of that name.
    for f in "$PAIRDIR"/*; do
        awk '$2 ~ /^-?[0-9.]+$/ { n = ++seen[$1]; print (n > 1 ? $1 "#" n : $1), $2 }' "$f" >"$f.keyed"
    done
    awk -v pairs="$PAIRS" '
        function median(a, n,    i, j, t) {
            for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        {
            split(FILENAME, p, "/"); name = p[length(p)]; sub(/\.keyed$/, "", name)
            match(name, /[0-9]+$/); i = substr(name, RSTART); side = substr(name, 1, RSTART - 1)
            v[side, $1, i] = $2
            if (!($1 in known)) { known[$1] = 1; order[++keys] = $1 }
        }
        END {
            for (k = 1; k <= keys; k++) {
                key = order[k]; no = nt = nr = 0; line = ""
                for (i = 1; i <= pairs; i++) {
                    if (!(("other", key, i) in v) || !(("this", key, i) in v)) continue
                    o = v["other", key, i]; t = v["this", key, i]
                    os[++no] = o; ts[++nt] = t
                    r = o != 0 ? sprintf("%.2f", t / o) : "?"
                    if (o != 0) rs[++nr] = t / o
                    line = line sprintf(" | %s %s %s", o, t, r)
                }
                if (no == 0) continue
                printf "pair %s other/this/ratio%s | median %s %s %s\n", key, line, median(os, no), median(ts, nt),
                    nr ? sprintf("%.2f", median(rs, nr)) : "?"
            }
        }' "$PAIRDIR"/other*.keyed "$PAIRDIR"/this*.keyed
    exit "$pair_status"
fi

TMP="$(mktemp -d /tmp/zv-bench.XXXXXX)"
# pin PID: the process and its threads (and those it starts later) on the
# servers' CPUs, when they are set.
pin() { [ -z "${ZV_BENCH_SERVER_CPUS:-}" ] || taskset -a -pc "$ZV_BENCH_SERVER_CPUS" "$1" >/dev/null; }
if [ -n "${ZV_BENCH_LOAD_CPUS:-}" ]; then
    printf '#!/bin/sh\nexec taskset -c %s %q "$@"\n' "$ZV_BENCH_LOAD_CPUS" "$BENCH" >"$TMP/zvbench"
    chmod +x "$TMP/zvbench"
    BENCH="$TMP/zvbench"
fi
DBPORT="$(free_port)"
XPORT="$(free_port)"
PEERPORT="$(free_port)"
export ZV_ROOT_PASSWORD=zvbench
SERVER_PID="" PEER_PID="" IDLE_PID="" CONTROL_PID="" CONTROL_DB="" CALLGRIND_OUT="" CALLGRIND_DUMPS=0
# stop PID: ends a process this script started and waits for it.
stop() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# Whatever the mode and however the script ends: the load program, the
# server, the peer server, and the database (ours, or our database on the
# test command's MariaDB).
cleanup() {
    stop "$IDLE_PID"
    stop "$CONTROL_PID"
    stop "$SERVER_PID"
    stop "$PEER_PID"
    if [ -n "${ZV_TEST_DB_PORT:-}" ]; then
        SQL -e "DROP DATABASE IF EXISTS $DBNAME" 2>/dev/null || true
        [ -z "$CONTROL_DB" ] || SQL -e "DROP DATABASE IF EXISTS $CONTROL_DB" 2>/dev/null || true
    else
        stop_mariadb "$TMP/data"
    fi
    rm -rf "$TMP"
}
trap cleanup EXIT

DBNAME=zvbench
if [ -n "${ZV_TEST_DB_PORT:-}" ]; then
    # Under the test command: its MariaDB, a database of our own.
    DBPORT="$ZV_TEST_DB_PORT"
    DBPASS="$ZV_TEST_DB_PASSWORD"
    DBNAME="zvbench_$$"
    SQL() { mariadb --no-defaults -h127.0.0.1 -P"$DBPORT" -uroot -p"$DBPASS" "$@"; }
else
    DBPASS=zvbench
    start_mariadb "$TMP/data" "$TMP/mysqld.sock" "$DBPORT"
    pin "$(cat "$TMP/data/mariadbd.pid")"
    mariadb --no-defaults --socket="$TMP/mysqld.sock" -uroot -e "ALTER USER 'root'@'localhost' IDENTIFIED BY 'zvbench'; CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'zvbench'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;" 2>/dev/null || true
    SQL() { mariadb --no-defaults --socket="$TMP/mysqld.sock" -uroot -pzvbench "$@"; }
fi

DOMAIN=bench.local
STORE="store1@$DOMAIN"
if [ "$SMOKE" = smoke ]; then
    N_IDLE=20; N_LOGIN=10; R_LOGIN=1; N_FAN="5"; N_ORDERS16=2; C_ORDERS=5; C_FAN=5; C_SEARCH=5
    N_SCALE_STORES=3; N_SCALE_TILLS=2; C_SCALE=3
    N_STEPS=40; C_STEP=20; N_STEP_STORE=10
else
    N_IDLE=1000; N_LOGIN=200; R_LOGIN=${ZV_BENCH_LOGIN_ROUNDS:-5}; N_FAN="10 50 200"; N_ORDERS16=16; C_ORDERS=${ZV_BENCH_ORDER_COUNT:-300}; C_FAN=${ZV_BENCH_FAN_COUNT:-1000}; C_SEARCH=2000
    N_SCALE_STORES=${ZV_BENCH_SCALE_STORES:-50}; N_SCALE_TILLS=${ZV_BENCH_SCALE_TILLS:-4}; C_SCALE=${ZV_BENCH_SCALE_COUNT:-50}
    N_STEPS=${ZV_BENCH_STEPS_STATIONS:-10000}; C_STEP=${ZV_BENCH_STEPS_STEP:-1000}; N_STEP_STORE=1000
fi
MAXN=$(( N_IDLE > 201 ? N_IDLE : 201 ))

EXTRA_CONFIG=""
[ -n "${ZV_BENCH_THREADS:-}" ] && EXTRA_CONFIG=", \"request_threads\": $ZV_BENCH_THREADS"
TLS_CONFIG='"certificate": "", "key": ""'
# The floods step's crowd of TLS handshakes, and the soak step's STARTTLS
# logins (ZV_BENCH_SOAK_TLS): TLS offered, not required (the flooded server
# and the control alike).
WANT_TLS=""
case " ${ZV_BENCH_ONLY:-} " in *" floods "*) WANT_TLS=1 ;; *" soak "*) WANT_TLS="${ZV_BENCH_SOAK_TLS:-}" ;; esac
if [ -n "$WANT_TLS" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$DOMAIN" -keyout "$TMP/key.pem" \
        -out "$TMP/cert.pem" 2>/dev/null
    TLS_CONFIG="\"certificate\": \"$TMP/cert.pem\", \"key\": \"$TMP/key.pem\", \"tls_required\": false"
fi
# The soak step's day settles cards as a store's does: the timer on, every minute.
SETTLE_CONFIG='"credit_card_settle_interval": 900000, "enable_credit_card_settle": false'
case " ${ZV_BENCH_ONLY:-} " in
*" soak "*) SETTLE_CONFIG='"credit_card_settle_interval": 60000, "enable_credit_card_settle": true' ;;
esac
cat >"$TMP/config.json" <<JSON
{
    $TLS_CONFIG,
    $SETTLE_CONFIG,
    "database_name": "$DBNAME",
    "database_password": "$DBPASS",
    "database_user": "root@127.0.0.1:$DBPORT",
    "enable_out_of_band_server": false,
    "enable_report_generation": false,
    "port": $XPORT,
    "server": "$DOMAIN",
    "log_output_path": "$TMP"$EXTRA_CONFIG
}
JSON

start_server() {
    if [ -n "${ZV_BENCH_PERF:-}" ]; then
        # Profile the server into the given file (perf record -g, or the
        # options in ZV_BENCH_PERF_ARGS).
        perf record ${ZV_BENCH_PERF_ARGS:--g} -o "$ZV_BENCH_PERF" "$SERVER" "$TMP/config.json" >"$TMP/server.out" 2>&1 &
    elif [ -n "${ZV_BENCH_WRAP:-}" ]; then
        $ZV_BENCH_WRAP "$SERVER" "$TMP/config.json" >"$TMP/server.out" 2>&1 &
    elif [ -n "$CALLGRIND_OUT" ]; then
        valgrind --tool=callgrind --callgrind-out-file="$CALLGRIND_OUT" "$SERVER" "$TMP/config.json" \
            >"$TMP/server.out" 2>&1 &
    else
        "$SERVER" "$TMP/config.json" >"$TMP/server.out" 2>&1 &
    fi
    SERVER_PID=$!
    pin "$SERVER_PID"
    # A first start creates the database: under a loaded machine (the test
    # suite runs beside it) that can take well over ten seconds.
    # Up when it says it listens (a probe of the port could reach another
    # program that holds it).
    # (Under callgrind a start takes many times as long.)
    for _ in $(seq 1 "$([ -n "$CALLGRIND_OUT" ] && echo 6000 || echo 600)"); do
        grep -q "listening for stations on port $XPORT" "$TMP/server.out" 2>/dev/null && return 0
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    # Under the test suite another test may have taken the port since it was
    # picked: a server that cannot listen stops at once; try another port.
    if grep -q "cannot listen for stations" "$TMP/server.out" && [ "${START_TRIES:-0}" -lt 3 ]; then
        START_TRIES=$(( ${START_TRIES:-0} + 1 ))
        XPORT="$(free_port)"
        sed -i "s/\"port\": [0-9]*/\"port\": $XPORT/" "$TMP/config.json"
        [ ${#COMMON[@]} -gt 1 ] && COMMON[1]="$XPORT"
        start_server
        return
    fi
    echo "server did not start:" >&2
    tail -n 5 "$TMP/server.out" >&2 || true
    return 1
}

# First start creates the database; then the accounts and stations of the store.
COMMON=()
start_server
for _ in $(seq 1 100); do
    SQL -N -e "SELECT 1 FROM $DBNAME.cashdrawer_tb LIMIT 1" >/dev/null 2>&1 && break
    sleep 0.2
done
{
    echo "INSERT INTO user_tb (gid, status, password) VALUES ('$STORE', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));"
    for i in $(seq 1 "$MAXN"); do
        echo "INSERT INTO user_tb (gid, status, password) VALUES ('st$i@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));"
        # The stations of the store: as many as the largest fan-out.
        if [ "$i" -le 201 ]; then
            echo "INSERT INTO station_tb (store, station, status) VALUES ('$STORE', 'st$i@$DOMAIN', 'CONNECT');"
        fi
    done
    # The stores of the scale run, and their tills: till i belongs to store
    # (i - 1) % stores + 1.
    for k in $(seq 1 "$N_SCALE_STORES"); do
        echo "INSERT INTO user_tb (gid, status, password) VALUES ('scale$k@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));"
    done
    for i in $(seq 1 $(( N_SCALE_STORES * N_SCALE_TILLS ))); do
        echo "INSERT INTO user_tb (gid, status, password) VALUES ('sc$i@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));"
        echo "INSERT INTO station_tb (store, station, status) VALUES ('scale$(( (i - 1) % N_SCALE_STORES + 1 ))@$DOMAIN', 'sc$i@$DOMAIN', 'CONNECT');"
    done
} | SQL "$DBNAME"

COMMON=(--port "$XPORT" --domain "$DOMAIN" --store "$STORE" --password pw --prefix st)
ONLY="${ZV_BENCH_ONLY:-orders scale searches fanout peer logins memory steps}"
want() { [[ " $ONLY " == *" $1 "* ]]; }
# The stations of the login steps (ls1 ..), the first N_STEP_STORE of them
# registered for one store.
if want steps; then
    SQL "$DBNAME" -e "INSERT INTO user_tb (gid, status, password) SELECT CONCAT('ls', seq, '@$DOMAIN'), 'ACTIVE',
          AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd') FROM seq_1_to_$N_STEPS;
        INSERT INTO user_tb (gid, status, password) VALUES ('big@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));
        INSERT INTO station_tb (store, station, status) SELECT 'big@$DOMAIN', CONCAT('ls', seq, '@$DOMAIN'), 'CONNECT'
          FROM seq_1_to_$N_STEP_STORE;"
fi
# The stores of the soak step and their stations: station i belongs to
# store (i - 1) % stores + 1.
SOAK_STORES=${ZV_BENCH_SOAK_STORES:-20}
SOAK_STATIONS=${ZV_BENCH_SOAK_STATIONS:-111}
if want soak; then
    SQL "$DBNAME" -e "INSERT INTO user_tb (gid, status, password) SELECT CONCAT('soak', seq, '@$DOMAIN'), 'ACTIVE',
          AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd') FROM seq_1_to_$SOAK_STORES;
        INSERT INTO user_tb (gid, status, password) SELECT CONCAT('sk', seq, '@$DOMAIN'), 'ACTIVE',
          AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd') FROM seq_1_to_$SOAK_STATIONS;
        INSERT INTO station_tb (store, station, status) SELECT CONCAT('soak', (seq - 1) % $SOAK_STORES + 1, '@$DOMAIN'),
          CONCAT('sk', seq, '@$DOMAIN'), 'CONNECT' FROM seq_1_to_$SOAK_STATIONS;
        INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, use_test_gateway, status)
          SELECT CONCAT('soak-gw', seq), 'BluePay', 'own', CONCAT('soak', seq, '@$DOMAIN'), CONCAT('ACC-SOAK', seq),
          CONCAT('SOAK-SECRET-', seq), 'TEST', 0, 'ACTIVE' FROM seq_1_to_$SOAK_STORES;"
fi
status=0
run() { "$BENCH" "$@" "${COMMON[@]}" || status=1; }
# value KEY FILE: the figure KEY printed into FILE.
value() { awk -v k="$1" '$1 == k { print $2 }' "$2" | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
# cpu_ticks: user and system time of the server so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat"; }
# db_ticks: the same for the database this script started (none under the
# test command, whose database other tests share).
db_ticks() { [ -f "$TMP/data/mariadbd.pid" ] && awk '{ print $14 + $15 }' "/proc/$(cat "$TMP/data/mariadbd.pid")/stat" 2>/dev/null || true; }
# loop_ticks: the same for the event loop's thread alone.
loop_ticks() { awk '{ print $14 + $15 }' "/proc/$SERVER_PID/task/$SERVER_PID/stat"; }

# ours_after_mark LOG LEAVE: the statements the database's general log LOG
# holds after the line with zvbench-mark (up to one with zvbench-mark-end),
# leaving out those that match the extended expression LEAVE (and the
# marks', the log's own, SET and SELECT 1): only those of the server's own
# connections (those that opened or chose this database; under the test
# command other tests share the database server and its log), so the
# server must have started with the log on.
ours_after_mark() {
    LC_ALL=C awk -v db="$DBNAME" '
        match($0, /[0-9]+ (Connect|Query|Execute|Init DB)\t/) {
            split(substr($0, RSTART, RLENGTH - 1), head, " ")
            id = head[1]; cmd = head[2]; arg = substr($0, RSTART + RLENGTH)
            if (cmd == "Connect") { if (index(arg, " on " db " ") > 0) ours[id] = 1; else delete ours[id]; next }
            if (cmd == "Init") { if (arg == db) ours[id] = 1; else delete ours[id]; next }
            if (index(arg, "zvbench-mark-end") > 0) { marked = 0; next }
            if (index(arg, "zvbench-mark") > 0) { marked = 1; next }
            if (marked && (id in ours)) print arg
        }' "$1" \
        | grep -a -v -i -E "zvbench-mark|general_log|^SET |^SELECT 1\$|information_schema${2:+|$2}" || true
}

# 1. Order road, with the direct-database baseline of the same statements;
# then many stores on the one process (the scale run).
if want orders || want scale; then
# The database logs the values of a prepared statement only when the log was
# on as it was prepared: log from the start of a fresh server, send one order
# set to get past the one-time reads (schema, station list), then take the
# statements of the second one, without the login's own (account, roster and
# presence look-ups). The server is restarted afterwards, so the measured
# runs do not pay for the log.
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
SQL -e "SET GLOBAL general_log_file='$TMP/general.log'; SET GLOBAL general_log=1;"
start_server
"$BENCH" orders --stations 1 --count 1 "${COMMON[@]}" >/dev/null || true
SQL -e "SELECT 'zvbench-mark'" >/dev/null
"$BENCH" orders --stations 1 --count 1 "${COMMON[@]}" >/dev/null || true
SQL -e "SET GLOBAL general_log=0;"
# The run that held the store then: the statements name it (a build that
# confirms its writes against the store's holder row).
held_run() { SQL -N "$DBNAME" -e "SELECT run FROM store_holder_tb WHERE store = '$STORE'" 2>/dev/null || true; }
CAPTURED_RUN="$(held_run)"
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
[ -z "${ZV_BENCH_CALLGRIND:-}" ] || CALLGRIND_OUT="$TMP/callgrind.out"
start_server
# One more order set: the process started again holds the store from here
# on (the replays below name its run).
"$BENCH" orders --stations 1 --count 1 "${COMMON[@]}" >/dev/null || true
cp "$TMP/general.log" /tmp/zv-general.log 2>/dev/null || true
# Left out: the login's and the stream's end (the account, roster and
# presence reads, where the stream is, and the ROLLBACK that ends those
# reads once their request thread is idle: its connection runs without
# autocommit), and what runs on its own timer (the relay's reads, the
# leases). An order set that is stored rolls nothing back.
ours_after_mark "$TMP/general.log" \
    'user_tb|roaster_tb|presence_tb|stream_place_tb|stream_jid_tb|relay_tb|relay_place_tb|lease_until|^ROLLBACK$' \
    >"$TMP/statements.sql"
cp "$TMP/statements.sql" /tmp/zv-order-statements.sql 2>/dev/null || true
orders_run() {
    local before after loop_before loop_after
    [ -z "$CALLGRIND_OUT" ] || callgrind_control -z "$SERVER_PID" >/dev/null
    before=$(cpu_ticks)
    loop_before=$(loop_ticks)
    "$BENCH" orders --stations "$1" --count "$C_ORDERS" "${COMMON[@]}" | tee "$2" || status=1
    after=$(cpu_ticks)
    loop_after=$(loop_ticks)
    if [ -n "$CALLGRIND_OUT" ]; then
        # Every thread of the server from the run's start to its end (the
        # tills' logins included); each dump holds what ran since the last.
        callgrind_control -d "orders$1" "$SERVER_PID" >/dev/null
        CALLGRIND_DUMPS=$(( CALLGRIND_DUMPS + 1 ))
        echo "orders_server_instructions_per_order_$1 $(awk -v n=$(( $1 * C_ORDERS )) \
            '$1 == "summary:" { printf "%.0f", $2 / n }' "$CALLGRIND_OUT.$CALLGRIND_DUMPS")"
    fi
    echo "orders_server_cpu_ms_per_order_$1 $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n=$(( $1 * C_ORDERS )) 'BEGIN { printf "%.3f", t * 1000 / hz / n }')"
    echo "orders_event_loop_cpu_ms_per_order_$1 $(awk -v t=$((loop_after - loop_before)) -v hz="$(getconf CLK_TCK)" -v n=$(( $1 * C_ORDERS )) 'BEGIN { printf "%.3f", t * 1000 / hz / n }')"
}
# The baseline runs right before each order run and again right after it:
# this machine's speed drifts over minutes (on a virtual machine shared with
# other work, a round trip's time varies with what else runs), and the ratio
# should compare like with like; it is taken against the mean of the two. Its statements
# store orders of their own (new ids, running numbers from the database, the
# captured daily number); they are removed after it, by their running
# numbers, so the checks below count only the orders of the runs.
# replay STATEMENTS COUNT: the statements replayed directly, COUNT times.
# The replay names the run that holds the store now (the server started
# again since the statements were taken), so its confirmations hold.
replay() {
    local run statements="$1"
    run="$(held_run)"
    if [ -n "$CAPTURED_RUN" ] && [ -n "$run" ] && [ "$run" != "$CAPTURED_RUN" ]; then
        sed "s/$CAPTURED_RUN/$run/g" "$1" >"$1.now"
        statements="$1.now"
    fi
    "$BENCH" baseline --statements "$statements" --db-host 127.0.0.1 --db-port "$DBPORT" --db-user root \
        --db-password "$DBPASS" --db-name "$DBNAME" --count "$2"
}
# remove_orders CONDITION: the orders the condition (on o) picks, with their lines.
remove_orders() {
    SQL "$DBNAME" -e "DELETE d FROM order_detail_tb d JOIN order_tb o ON o.order_id = d.order_id WHERE $1;
        DELETE o FROM order_tb o WHERE $1;"
}
baseline_run() {
    local last
    last=$(SQL -N "$DBNAME" -e "SELECT IFNULL(MAX(sequence), 0) FROM order_tb")
    replay "$TMP/statements.sql" "$C_ORDERS" >"$TMP/baseline$1" || status=1
    remove_orders "o.sequence > $last"
    sed -E "s/^([a-z_]+) /\1_$1 /" "$TMP/baseline$1"
}
ORDER_RUNS=""
want orders && ORDER_RUNS="${ZV_BENCH_ORDER_STATIONS:-1 $N_ORDERS16}"
# mean_baseline NAME: the mean of the replay before and after the run NAME.
mean_baseline() {
    awk -v a="$(value baseline_orders_per_second "$TMP/baseline$1")" -v b="$(value baseline_orders_per_second "$TMP/baseline${1}_after")" \
        'BEGIN { printf "%.1f", (a + b) / 2 }'
}
# The replay while the tills of a run send (the run of more than one till):
# the same statements on one connection of its own, for rows of another
# store, started once the tills are logged in and sending, and short enough
# to end before them. What one connection does on this machine while the
# server serves the stations (their streams, pushes and traffic log take the
# processors and wake-ups the quiet replay has to itself); the ratio to it
# says how close the store's writes come to one connection under the same
# load. Its rows are removed after the run.
DURING_STORE="during@$DOMAIN"
sed "s/$STORE/$DURING_STORE/g" "$TMP/statements.sql" >"$TMP/statements_during.sql"
# Held by the same run as the store (a build with holder rows), so that
# the replay's confirmations hold.
SQL "$DBNAME" -e "INSERT IGNORE INTO store_holder_tb (store, holder, run, taken_on, lease_until)
    SELECT '$DURING_STORE', holder, run, taken_on, lease_until FROM store_holder_tb WHERE store = '$STORE'" \
    >/dev/null 2>&1 || true
during_run() {
    sleep "$2"
    replay "$TMP/statements_during.sql" "$1" | sed -E 's/^baseline_([a-z_]+) /baseline_during_\1 /'
}
for n in $ORDER_RUNS; do
    baseline_run "$n"
    during_pid=""
    if [ "$n" -gt 1 ]; then
        # About a tenth of the run's order sets, after its logins.
        during_run "$(( n * C_ORDERS / 10 > 20 ? n * C_ORDERS / 10 : 20 ))" 2 >"$TMP/during$n" &
        during_pid=$!
    fi
    orders_run "$n" "$TMP/orders$n"
    if [ -n "$during_pid" ]; then
        wait "$during_pid" || status=1
        sed -E "s/^([a-z_]+) /\1_$n /" "$TMP/during$n"
        remove_orders "o.store = '$DURING_STORE'"
        SQL "$DBNAME" -e "DELETE FROM daily_sequence_tb WHERE store = '$DURING_STORE'"
        echo "orders_ratio_to_baseline_during_$n $(ratio "$(value orders_per_second "$TMP/orders$n")" "$(value baseline_during_orders_per_second "$TMP/during$n")")"
    fi
    baseline_run "${n}_after"
    echo "baseline_orders_per_second_mean_$n $(mean_baseline "$n")"
    echo "orders_ratio_to_baseline_$n $(ratio "$(value orders_per_second "$TMP/orders$n")" "$(mean_baseline "$n")")"
done
# The scale run: every till of every store sends order sets at once; the
# figure against the same statements sent directly over one connection.
if want scale; then
    baseline_run scale
    n_scale=$(( N_SCALE_STORES * N_SCALE_TILLS ))
    before=$(cpu_ticks)
    loop_before=$(loop_ticks)
    "$BENCH" scale --stations "$n_scale" --stores "$N_SCALE_STORES" --store-prefix scale --count "$C_SCALE" \
        --port "$XPORT" --domain "$DOMAIN" --password pw --prefix sc >"$TMP/scale" || status=1
    after=$(cpu_ticks)
    loop_after=$(loop_ticks)
    cat "$TMP/scale"
    echo "scale_server_cpu_ms_per_order $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n=$(( n_scale * C_SCALE )) 'BEGIN { printf "%.3f", t * 1000 / hz / n }')"
    echo "scale_event_loop_cpu_ms_per_order $(awk -v t=$((loop_after - loop_before)) -v hz="$(getconf CLK_TCK)" -v n=$(( n_scale * C_SCALE )) 'BEGIN { printf "%.3f", t * 1000 / hz / n }')"
    baseline_run scale_after
    echo "baseline_orders_per_second_mean_scale $(mean_baseline scale)"
    echo "scale_ratio_to_baseline $(ratio "$(value scale_per_second "$TMP/scale")" "$(mean_baseline scale)")"
fi
# Every acknowledged order set is in the database once, with its five lines,
# and every order got its own daily number (a new order asks for one).
acknowledged=3 # the two order sets of the statement capture and the one after it
for n in $ORDER_RUNS; do
    acknowledged=$(( acknowledged + $(value orders_done "$TMP/orders$n") ))
done
if want scale; then
    scale_done=$(value scale_done "$TMP/scale")
    acknowledged=$(( acknowledged + ${scale_done:-0} ))
fi
stored=$(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb" 2>/dev/null || echo '?')
lines=$(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_detail_tb d JOIN order_tb o ON o.order_id = d.order_id" 2>/dev/null || echo '?')
unique=$(SQL -N "$DBNAME" -e "SELECT COUNT(*) = COUNT(DISTINCT store, DATE(created_on), daily_sequence) AND MIN(daily_sequence) > 0 FROM order_tb" 2>/dev/null || echo '?')
echo "orders_acknowledged $acknowledged"
echo "orders_in_database $stored"
echo "order_lines_in_database $lines"
echo "orders_unique_daily_numbers $unique"
if [ "$stored" != "$acknowledged" ] || [ "$lines" != "$(( acknowledged * 5 ))" ] || [ "$unique" != 1 ]; then
    echo "orders_check_failed 1"
    status=1
fi

fi

# 1b. Station-written searches over the store's orders (after the order runs,
# so there are orders to find): each text is checked and read limited to the
# sender's stores.
if want searches; then
    run searches --count "$C_SEARCH"
fi

# 1c. Card sales (only when named: ZV_BENCH_ONLY=cardsales): one till's
# card sales through its store's gateway account (the built-in test
# gateway), one after another, each waiting for its answer. The statements
# the server sends for one sale: the database's general log over
# CARD_LOGGED sales (after CARD_WARM, on a server started with the log on;
# the account and presence reads of the logged run's login and the timers'
# statements left out), and the same for as many payments in cash; then the
# round trip of CARD_COUNT sales, the log off, on a server started again.
if want cardsales; then
    CARD_WARM=30; CARD_LOGGED=100; CARD_COUNT=${ZV_BENCH_CARD_COUNT:-500}
    if [ "$SMOKE" = smoke ]; then CARD_WARM=2; CARD_LOGGED=5; CARD_COUNT=10; fi
    SQL "$DBNAME" -e "INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, use_test_gateway,
        status) VALUES ('bench-gw', 'BluePay', 'own', '$STORE', 'ACC-BENCH', 'BENCH-SECRET', 'TEST', 0, 'ACTIVE')"
    kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
    SQL -e "SET GLOBAL general_log_file='$TMP/cards.log'; SET GLOBAL general_log=1;"
    start_server
    "$BENCH" cardsales --count "$CARD_WARM" --figures cardsales_warm "${COMMON[@]}" >/dev/null || status=1
    SQL -e "SELECT 'zvbench-mark'" >/dev/null
    "$BENCH" cardsales --count "$CARD_LOGGED" --figures cardsales_logged "${COMMON[@]}" >"$TMP/cards_logged" || status=1
    SQL -e "SELECT 'zvbench-mark-end'" >/dev/null
    # The same for payments in cash (a payment that moves no money), in the
    # same log (its connections are named there): counted as the
    # statements of both marked runs less those of the first.
    SQL -e "SELECT 'zvbench-mark'" >/dev/null
    "$BENCH" cashpayments --count "$CARD_LOGGED" "${COMMON[@]}" >/dev/null || status=1
    SQL -e "SELECT 'zvbench-mark-end'" >/dev/null
    SQL -e "SET GLOBAL general_log=0;"
    leave='user_tb|roaster_tb|presence_tb|stream_place_tb|stream_jid_tb|relay_tb|relay_place_tb|lease_until|^ROLLBACK$'
    awk '{ print } index($0, "zvbench-mark-end") { exit }' "$TMP/cards.log" >"$TMP/cards_only.log"
    ours_after_mark "$TMP/cards_only.log" "$leave" >"$TMP/cards.sql"
    ours_after_mark "$TMP/cards.log" "$leave" | tail -n +"$(( $(wc -l <"$TMP/cards.sql") + 1 ))" >"$TMP/cash.sql"
    cp "$TMP/cards.sql" /tmp/zv-card-statements.sql 2>/dev/null || true
    cp "$TMP/cash.sql" /tmp/zv-cash-statements.sql 2>/dev/null || true
    echo "cardsales_statements_per_sale $(awk -v n="$(wc -l <"$TMP/cards.sql")" -v c="$CARD_LOGGED" \
        'BEGIN { printf "%.2f", n / c }')"
    echo "cashpayments_statements_per_payment $(awk -v n="$(wc -l <"$TMP/cash.sql")" -v c="$CARD_LOGGED" \
        'BEGIN { printf "%.2f", n / c }')"
    kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
    start_server
    before=$(cpu_ticks)
    run cardsales --count "$CARD_COUNT"
    after=$(cpu_ticks)
    echo "cardsales_server_cpu_ms_per_sale $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$CARD_COUNT" \
        'BEGIN { printf "%.3f", t * 1000 / hz / n }')"
fi

# 2. Fan-out to the stations of the store.
want fanout && for n in $N_FAN; do
    "$BENCH" fanout --stations "$n" --count "$C_FAN" "${COMMON[@]}" | tee "$TMP/fanout$n" || status=1
done

# The peer: a standard XMPP server with the same accounts; its group chat
# is the fan-out's comparison, its logins the logins'.
PEER_STARTED=""
start_peer() {
    [ -n "$PEER_STARTED" ] && return 0
    [ "$SMOKE" != smoke ] && command -v prosody >/dev/null || return 1
    mkdir -p "$TMP/prosody/data/peer%2elocal/accounts"
    for i in $(seq 1 201); do
        echo 'return { ["password"] = "pw"; };' >"$TMP/prosody/data/peer%2elocal/accounts/st$i.dat"
    done
    cat >"$TMP/prosody/prosody.cfg.lua" <<LUA
run_as_root = true
pidfile = "$TMP/prosody/prosody.pid"
data_path = "$TMP/prosody/data"
plugin_paths = {}
modules_enabled = { "roster"; "saslauth"; "disco"; "ping"; }
modules_disabled = { "s2s"; "limits"; "offline"; }
c2s_ports = { $PEERPORT }
s2s_ports = {}
interfaces = { "127.0.0.1" }
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
authentication = "internal_plain"
storage = "internal"
log = { error = "$TMP/prosody/error.log" }
VirtualHost "peer.local"
Component "conference.peer.local" "muc"
    max_history_messages = 0
    muc_room_locking = false
LUA
    prosody -F --config "$TMP/prosody/prosody.cfg.lua" >"$TMP/prosody/out.log" 2>&1 &
    PEER_PID=$!
    pin "$PEER_PID"
    sleep 2
    PEER_STARTED=1
}

# The peer's group chat, one occupant posts.
if want peer && start_peer; then
    for n in $N_FAN; do
        "$BENCH" fanout-peer --port "$PEERPORT" --domain peer.local --prefix st --password pw \
            --stations "$n" --count "$C_FAN" --room "bench$n@conference.peer.local" | tee "$TMP/peer$n" || status=1
        if [ -f "$TMP/fanout$n" ]; then
            echo "fanout_ratio_to_peer_last_p50_$n $(ratio "$(value fanout_last_p50_ms "$TMP/fanout$n")" "$(value fanout_peer_last_p50_ms "$TMP/peer$n")")"
            echo "fanout_ratio_to_peer_last_p99_$n $(ratio "$(value fanout_last_p99_ms "$TMP/fanout$n")" "$(value fanout_peer_last_p99_ms "$TMP/peer$n")")"
            echo "fanout_ratio_to_peer_deliveries_$n $(ratio "$(value fanout_deliveries_per_second "$TMP/fanout$n")" "$(value fanout_peer_deliveries_per_second "$TMP/peer$n")")"
        fi
    done
fi

# 3. Logins while a connected station pings; then the same storm against the
# peer (SASL, bind and a roster get).
if want logins; then
    # The statements of one login, as the database logs them (a server
    # started with the log on; one station logs in and out first, so what is
    # prepared once is out of the way): from the moment the station connects
    # until its login is done (its session, its roster and its first
    # presence) and half a second more, the relay's reads and the leases
    # that run meanwhile on their timers included; then the server starts
    # again without the log.
    if [ "$SMOKE" != smoke ]; then
        kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
        SQL -e "SET GLOBAL general_log_file='$TMP/login.log'; SET GLOBAL general_log=1;"
        start_server
        "$BENCH" idle --stations 1 --hold-ms 500 "${COMMON[@]}" >/dev/null || true
        SQL -e "SELECT 'zvbench-mark'" >/dev/null
        "$BENCH" idle --stations 1 --hold-ms 2000 --port "$XPORT" --domain "$DOMAIN" --password pw --prefix st2 \
            --store "$STORE" >"$TMP/login.out" &
        login_pid=$!
        for _ in $(seq 1 100); do grep -q idle_stations "$TMP/login.out" 2>/dev/null && break; sleep 0.1; done
        sleep 0.5
        SQL -e "SELECT 'zvbench-mark-end'" >/dev/null
        wait "$login_pid" || true
        SQL -e "SET GLOBAL general_log=0;"
        kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
        start_server
        ours_after_mark "$TMP/login.log" >"$TMP/login.sql"
        cp "$TMP/login.sql" /tmp/zv-login-statements.sql 2>/dev/null || true
        echo "login_statements $(wc -l <"$TMP/login.sql")"
        echo "login_statements_on_timers $(grep -a -c -i -E 'relay_tb|relay_place_tb|lease_until' "$TMP/login.sql" || true)"
    fi
    before=$(cpu_ticks)
    db_before=$(db_ticks)
    run logins --stations "$N_LOGIN" --count "$R_LOGIN" >"$TMP/logins"
    after=$(cpu_ticks)
    db_after=$(db_ticks)
    cat "$TMP/logins"
    # The processor time of the server and of the database per login, its
    # logout (between rounds) included, and the pinging station's share.
    echo "logins_server_cpu_ms_per_login $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n=$((N_LOGIN * R_LOGIN)) 'BEGIN { printf "%.3f", t * 1000 / hz / n }')"
    [ -z "$db_before" ] || echo "logins_database_cpu_ms_per_login $(awk -v t=$((db_after - db_before)) -v hz="$(getconf CLK_TCK)" -v n=$((N_LOGIN * R_LOGIN)) 'BEGIN { printf "%.3f", t * 1000 / hz / n }')"
    if start_peer; then
        # One storm: the standard server limits an address that logs in
        # again and again (its later storms ran at a fifth of the first's).
        "$BENCH" logins-peer --port "$PEERPORT" --domain peer.local --prefix st --password pw \
            --stations "$N_LOGIN" --count 1 | tee "$TMP/logins-peer" || status=1
        echo "logins_ratio_to_peer $(ratio "$(value logins_per_second "$TMP/logins")" "$(value logins_peer_per_second "$TMP/logins-peer")")"
    fi
fi

# 4. Memory of idle logged-in stations.
if want memory; then
rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
before=$(rss)
"$BENCH" idle --stations "$N_IDLE" --hold-ms 4000 "${COMMON[@]}" >"$TMP/idle.out" &
IDLE_PID=$!
sleep 3
for _ in $(seq 1 200); do grep -q idle_stations "$TMP/idle.out" 2>/dev/null && break; sleep 0.2; done
during=$(rss)
cat "$TMP/idle.out"
wait "$IDLE_PID" || status=1
IDLE_PID=""
echo "memory_idle_stations $N_IDLE"
echo "memory_rss_before_kib $before"
echo "memory_rss_with_idle_kib $during"
echo "memory_per_station_kib $(( (during - before) / N_IDLE ))"
fi

# 4b. Logins step by step up to N_STEPS stations (C_STEP a step): each
# step's rate and the server's processor time, the memory per station after
# the first step and at the end, and a change pushed to a store of
# N_STEP_STORE of them.
if want steps; then
    "$BENCH" login-steps --stations "$N_STEPS" --count "$C_STEP" --server-pid "$SERVER_PID" \
        --store-stations "$N_STEP_STORE" --port "$XPORT" --domain "$DOMAIN" --password pw --prefix ls \
        --store "big@$DOMAIN" | tee "$TMP/steps" || status=1
    echo "login_steps_open_files_limit $(ulimit -n)"
fi

# 4d. A busy day (only when named: ZV_BENCH_ONLY=soak): SOAK_STATIONS
# stations of SOAK_STORES stores send a till's day (orders, their lines,
# kitchen statuses, payments in cash and by card through each store's
# gateway account, settle-now requests, cash, gift cards, chat, presence,
# searches and reports whose texts carry their own values; each logs out and
# in again now and then; settlement on its timer every minute) for
# ZV_BENCH_SOAK_MINUTES minutes. The server's resident memory before,
# at the end of each minute, its slope over the second half of the day
# (least squares, MiB a minute), and ten seconds after every stream closed.
if want soak; then
    soak_minutes=${ZV_BENCH_SOAK_MINUTES:-10}
    soak_rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
    echo "soak_rss_before_kib $(soak_rss)"
    "$BENCH" day --stations "$SOAK_STATIONS" --stores "$SOAK_STORES" --store-prefix soak --prefix sk \
        --seconds $(( soak_minutes * 60 )) --rate "${ZV_BENCH_SOAK_RATE:-3}" --port "$XPORT" --domain "$DOMAIN" \
        --password pw ${ZV_BENCH_SOAK_TLS:+--tls} >"$TMP/soak" &
    soak_pid=$!
    for _ in $(seq 1 1200); do grep -q day_started "$TMP/soak" 2>/dev/null && break; sleep 0.1; done
    echo "soak_rss_logged_in_kib $(soak_rss)"
    : >"$TMP/soak_rss"
    for m in $(seq 1 "$soak_minutes"); do
        sleep 60
        echo "$m $(soak_rss)" >>"$TMP/soak_rss"
        echo "soak_rss_minute_${m}_kib $(soak_rss)"
    done
    wait "$soak_pid" || status=1
    grep -v day_started "$TMP/soak"
    awk -v from="$(( soak_minutes / 2 ))" '$1 >= from { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
        END { if (n > 1 && n * sxx != sx * sx) printf "soak_rss_slope_second_half_mib_per_minute %.2f\n",
              (n * sxy - sx * sy) / (n * sxx - sx * sx) / 1024; else print "soak_rss_slope_second_half_mib_per_minute ?" }' \
        "$TMP/soak_rss"
    sleep 10
    echo "soak_rss_after_close_kib $(soak_rss)"
fi

# 4c. Floods of one connection (only when named: ZV_BENCH_ONLY=floods): another
# station's pings (p50, p99, the slowest) while one stream without login
# sends tiny stanzas without end (four of them) or 40,000 in one write, while
# a logged-in stream sends 40,000 pings or messages in one write, and through
# bursts of 16 gets of 475 KB and 32 of 1 MB sent at once, and while a
# crowd of 450 clients of three addresses starts TLS and closes once the
# handshake is done, again and again (with a till's STARTTLS logins on both
# servers meanwhile), and the same crowd without TLS; against the pings
# of a station of a second, idle server (the control: the same build, a port
# and a database of its own on the same database server) sent at the same
# moments, so both share the machine's load.
if want floods; then
    CONTROL_DB="${DBNAME}_control"
    CONTROL_PORT="$(free_port)"
    sed -e "s/\"database_name\": \"$DBNAME\"/\"database_name\": \"$CONTROL_DB\"/" \
        -e "s/\"port\": [0-9]*/\"port\": $CONTROL_PORT/" \
        -e "s|\"log_output_path\": \"$TMP\"|\"log_output_path\": \"$TMP/control\"|" \
        "$TMP/config.json" >"$TMP/control.json"
    mkdir -p "$TMP/control"
    "$SERVER" "$TMP/control.json" >"$TMP/control.out" 2>&1 &
    CONTROL_PID=$!
    pin "$CONTROL_PID"
    for _ in $(seq 1 600); do
        grep -q "listening for stations on port $CONTROL_PORT" "$TMP/control.out" 2>/dev/null && break
        kill -0 "$CONTROL_PID" 2>/dev/null || break
        sleep 0.1
    done
    for _ in $(seq 1 100); do
        SQL -N -e "SELECT 1 FROM $CONTROL_DB.cashdrawer_tb LIMIT 1" >/dev/null 2>&1 && break
        sleep 0.2
    done
    # The control's one station: the same account as the flooded server's pinger.
    SQL "$CONTROL_DB" -e "INSERT INTO user_tb (gid, status, password) VALUES ('st1@$DOMAIN', 'ACTIVE',
        AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));"
    "$BENCH" floods --control-port "$CONTROL_PORT" "${COMMON[@]}" | tee "$TMP/floods" || status=1
    kill -0 "$CONTROL_PID" 2>/dev/null || { echo "control_server_died 1"; status=1; }
    stop "$CONTROL_PID"
    CONTROL_PID=""
    SQL -e "DROP DATABASE IF EXISTS $CONTROL_DB"
fi

# 4d. The event loop's turns (only when named: ZV_BENCH_ONLY=turns): the
# processor time of the loop's longest turn (of a crowd's turns, the median
# and p99 too) under the loads the tests make in process, where the loop's
# own measure can be read: a 40 MiB answer written to a till in clear and
# over TLS (tst_largeanswer), a crowd of TLS handshakes and one without TLS
# (tst_handshakes), floods and large input of one stream (tst_streamturns,
# tst_streambounds, tst_inputcost). Those tests assert what the server
# decides (bytes, stanzas and steps a turn) and print these figures; the
# bounds are here, since a test that runs beside the rest of the suite
# cannot hold processor time to one. Each test runs alone (pinned to
# ZV_BENCH_SERVER_CPUS when set) against this script's database server;
# every figure is printed as turns_<name>, one past its bound (below, in
# microseconds, times ZV_BENCH_TURN_SCALE, 1 by default) adds
# turns_<name>_over_bound and fails the step, and so does a test that fails.
if want turns; then
    TURN_BOUNDS="large_answer_longest_turn_us 5000
handshakes_tls_turn_p50_us 4000
handshakes_tls_turn_p99_us 16000
handshakes_tls_longest_turn_us 50000
handshakes_clear_turn_p50_us 2000
handshakes_clear_turn_p99_us 8000
stream_turns_longest_slice_us 30000
stream_bounds_longest_slice_us 30000
input_cost_longest_slice_us 30000"
    turn_run() {
        local program="$BUILD_DIR/tests/$1"
        shift
        if [ ! -x "$program" ]; then
            echo "turns_$(basename "$program")_missing 1"
            status=1
            return
        fi
        local cpus=()
        [ -z "${ZV_BENCH_SERVER_CPUS:-}" ] || cpus=(taskset -c "$ZV_BENCH_SERVER_CPUS")
        if ! ZV_TEST_DB_HOST=127.0.0.1 ZV_TEST_DB_PORT="$DBPORT" ZV_TEST_DB_USER=root ZV_TEST_DB_PASSWORD="$DBPASS" \
            QT_QPA_PLATFORM=offscreen "${cpus[@]}" "$program" "$@" >"$TMP/turns.out" 2>&1; then
            echo "turns_$(basename "$program")_failed 1"
            grep -E "^FAIL!" "$TMP/turns.out" | head -n 5 >&2 || true
            status=1
        fi
        sed -n -E 's/^figure ([a-z0-9_]+) (-?[0-9]+)$/\1 \2/p' "$TMP/turns.out" | while read -r name value; do
            echo "turns_$name $value"
            bound=$(awk -v n="$name" -v scale="${ZV_BENCH_TURN_SCALE:-1}" \
                'index(n, $1) == 1 && length($1) > best { best = length($1); b = $2 * scale } END { print b }' \
                <<<"$TURN_BOUNDS")
            if [ -n "$bound" ] && [ "$value" -gt "${bound%.*}" ]; then
                echo "turns_${name}_over_bound ${bound%.*}"
                touch "$TMP/turns.over"
            fi
        done
    }
    rm -f "$TMP/turns.over"
    turn_run tst_largeanswer othersServedBetweenPieces
    turn_run tst_handshakes
    turn_run tst_streamturns
    turn_run tst_streambounds
    turn_run tst_inputcost pingsAnsweredMeanwhile
    [ ! -f "$TMP/turns.over" ] || status=1
fi

# settle_pages: waits (up to two minutes) until the database has written out
# the pages of a bulk fill.
settle_pages() {
    local dirty
    for _ in $(seq 1 120); do
        dirty=$(SQL -N -e "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'" | awk '{ print $2 }')
        [ "${dirty:-0}" -lt 200 ] && break
        sleep 1
    done
}

# 5. Growth (only when named: ZV_BENCH_ONLY=growth): a station's reads of its
# own store (20 orders) on an empty installation, then with the rows of
# 1,000 other stores put in by bulk statements (ZV_BENCH_GROWTH_ORDERS orders,
# 1,000,000 by default, and in proportion: five lines, two statuses, a note,
# a payment and half a card transaction per order, gift cards with their
# entries, task logs, salary rows, change-list rows); their ratios; the order
# road of another store's till while 8 stations read whole stores; the
# day-end totals per store.
if want growth; then
G_ORDERS=${ZV_BENCH_GROWTH_ORDERS:-1000000}
G_STORES=1000
G_COUNT=${ZV_BENCH_GROWTH_COUNT:-15}
DAY0="$(date '+%Y-%m-%d') 00:00:00"
DAY1="$(date '+%Y-%m-%d') 23:59:59"
# Store 1's own rows: 20 orders of today with their lines, statuses, notes,
# payments, card transactions, a gift card with entries, and the rest.
SQL "$DBNAME" <<SQLEOF
SET SESSION foreign_key_checks = 0;
INSERT INTO order_tb (order_id, store, status, open, price_with_tax, price_no_tax, tax_price, kind, cashier, created_on)
  SELECT CONCAT('own', seq), '$STORE', 'PAID', 0, 12.5, 11, 1.5, 'DELIVERY', 'st1@$DOMAIN', NOW() - INTERVAL seq MINUTE FROM seq_1_to_20;
INSERT INTO order_detail_tb (id, order_id, name, unit_price, count, store, status, created_on)
  SELECT CONCAT('own', o.seq, '-', l.seq), CONCAT('own', o.seq), 'dish', 2.5, 1, '$STORE', 'PAID', DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s')
  FROM seq_1_to_20 o, seq_1_to_5 l;
INSERT INTO order_status_tb (id, order_id, status, store, created_on)
  SELECT CONCAT('own-st', seq), CONCAT('own', seq DIV 2 + 1), 'READY', '$STORE', NOW() FROM seq_0_to_39;
INSERT INTO order_details_note_tb (id, order_details_id, count, note, status)
  SELECT CONCAT('own-n', seq), CONCAT('own', seq, '-1'), 1, 'no salt', 'OK' FROM seq_1_to_20;
INSERT INTO payment_tb (id, status, store, total, amount, tip, action, method, card_type, cashier, order_id, created_on)
  SELECT CONCAT('own-p', seq), 'APPROVED', '$STORE', 12.5, 12.5, 1, 'SALE', 'CREDIT', 'VISA', 'st1@$DOMAIN', CONCAT('own', seq),
  DATE_FORMAT(NOW() - INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s') FROM seq_1_to_20;
INSERT INTO credit_card_tb (id, store, action, order_id, amount, status, created_on)
  SELECT CONCAT('own-c', seq), '$STORE', 'SALE', CONCAT('own', seq), 12.5, 'APPROVED', DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s') FROM seq_1_to_10;
INSERT INTO gift_card_tb (card_number, store, status, balance) SELECT CONCAT('owncard', seq), '$STORE', 'ACTIVE', 50 FROM seq_1_to_5;
INSERT INTO gift_card_status_tb (id, card_number, status, store, value, created_on)
  SELECT CONCAT('own-g', seq), 'owncard1', 'LOAD', '$STORE', '10', NOW() FROM seq_1_to_10;
INSERT INTO customer_tb (id, kind, bjid, store) SELECT CONCAT('own-cu', seq), 'MEMBER', CONCAT('cust', seq, '@$DOMAIN'), '$STORE' FROM seq_1_to_10;
INSERT INTO cash_tb (id, store, cashier, status, created_on) SELECT CONCAT('own-ca', seq), '$STORE', 'st1@$DOMAIN', 'IN', NOW() FROM seq_1_to_5;
INSERT INTO task_log_tb (user_gid, store, name, start, end, uuid, created_on)
  SELECT 'st1@$DOMAIN', '$STORE', 'cook', NOW() - INTERVAL 2 HOUR, NOW() - INTERVAL 1 HOUR, CONCAT('own-t', seq), NOW() FROM seq_1_to_10;
INSERT INTO salary_tb (id, user_gid, store, minutes, after_tax_pay, created_on)
  SELECT CONCAT('own-s', seq), 'st1@$DOMAIN', '$STORE', 60, 20, NOW() FROM seq_1_to_10;
INSERT INTO change_list_tb (item_id, name, value, store, created_on)
  SELECT CONCAT('own', seq), 'order_tb', 'x', '$STORE', NOW() FROM seq_1_to_20;
INSERT INTO menurows_tb (id, kind, \`rows\`, store, status) SELECT CONCAT('own', seq), 'MENU', '{}', '$STORE', 'ACTIVE' FROM seq_1_to_10;
INSERT INTO expense_tb (id, name, store, amount, submit_by, time_stamp) SELECT CONCAT('own-e', seq), 'rent', '$STORE', 3, 'st1@$DOMAIN', NOW() FROM seq_1_to_5;
SQLEOF
# The readers of the load run (st2..st9) also belong to the first other store.
{
echo "INSERT INTO user_tb (gid, status) VALUES ('other1@$DOMAIN', 'ACTIVE');"
for i in 2 3 4 5 6 7 8 9; do
    echo "INSERT INTO station_tb (store, station, status) VALUES ('other1@$DOMAIN', 'st$i@$DOMAIN', 'CONNECT');"
done
} | SQL "$DBNAME"
GROWTH_ARGS=(--day-start "$DAY0" --day-end "$DAY1" --count "$G_COUNT")
"$BENCH" growth-reads --figures growth_empty "${GROWTH_ARGS[@]}" "${COMMON[@]}" | tee "$TMP/growth_empty" || status=1
# The other stores' history: orders spread over a year (about 31 s apart),
# store k = order number % 1000.
fill_start=$(date +%s.%N)
SQL "$DBNAME" <<SQLEOF
SET SESSION foreign_key_checks = 0;
SET SESSION unique_checks = 0;
INSERT INTO order_tb (order_id, store, status, open, price_with_tax, price_no_tax, tax_price, kind, cashier, created_on)
  SELECT CONCAT('g', seq), CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 'PAID', 0, 20, 18, 2, 'DINE_IN', 'x@$DOMAIN',
  NOW() - INTERVAL seq * 31 SECOND FROM seq_1_to_$G_ORDERS;
INSERT INTO order_detail_tb (id, order_id, name, unit_price, count, store, status, created_on)
  SELECT CONCAT('g', seq), CONCAT('g', seq DIV 5 + 1), 'dish', 4, 1, CONCAT('other', (seq DIV 5 + 1) % $G_STORES + 1, '@$DOMAIN'), 'PAID',
  DATE_FORMAT(NOW() - INTERVAL (seq DIV 5 + 1) * 31 SECOND, '%Y-%m-%d %H:%i:%s') FROM seq_0_to_$(( G_ORDERS * 5 - 1 ));
INSERT INTO order_status_tb (id, order_id, status, store, created_on)
  SELECT CONCAT('g', seq), CONCAT('g', seq DIV 2 + 1), 'READY', CONCAT('other', (seq DIV 2 + 1) % $G_STORES + 1, '@$DOMAIN'),
  NOW() - INTERVAL (seq DIV 2 + 1) * 31 SECOND FROM seq_0_to_$(( G_ORDERS * 2 - 1 ));
INSERT INTO order_details_note_tb (id, order_details_id, count, note, status)
  SELECT CONCAT('g', seq), CONCAT('g', seq * 5), 1, 'note', 'OK' FROM seq_1_to_$G_ORDERS;
INSERT INTO payment_tb (id, status, store, total, amount, tip, action, method, card_type, cashier, order_id, created_on)
  SELECT CONCAT('g', seq), 'APPROVED', CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 20, 20, 2, 'SALE', 'CASH', 'CASH', 'x@$DOMAIN',
  CONCAT('g', seq), DATE_FORMAT(NOW() - INTERVAL seq * 31 SECOND, '%Y-%m-%d %H:%i:%s') FROM seq_1_to_$G_ORDERS;
INSERT INTO credit_card_tb (id, store, action, order_id, amount, status, created_on)
  SELECT CONCAT('g', seq), CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 'SALE', CONCAT('g', seq), 20, 'APPROVED',
  DATE_FORMAT(NOW() - INTERVAL seq * 31 SECOND, '%Y-%m-%d %H:%i:%s') FROM seq_1_to_$(( G_ORDERS / 2 ));
INSERT INTO gift_card_tb (card_number, store, status, balance)
  SELECT CONCAT('gc', seq), CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 'ACTIVE', 10 FROM seq_1_to_$(( G_ORDERS / 10 ));
INSERT INTO gift_card_status_tb (id, card_number, status, store, value, created_on)
  SELECT CONCAT('g', seq), CONCAT('gc', seq DIV 5 + 1), 'LOAD', CONCAT('other', (seq DIV 5 + 1) % $G_STORES + 1, '@$DOMAIN'), '5',
  NOW() - INTERVAL seq * 31 SECOND FROM seq_0_to_$(( G_ORDERS / 2 - 1 ));
INSERT INTO customer_tb (id, kind, bjid, store)
  SELECT CONCAT('g', seq), 'MEMBER', CONCAT('c', seq, '@$DOMAIN'), CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN') FROM seq_1_to_$(( G_ORDERS / 10 ));
INSERT INTO cash_tb (id, store, cashier, status, created_on)
  SELECT CONCAT('g', seq), CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 'x@$DOMAIN', 'IN', NOW() - INTERVAL seq * 310 SECOND
  FROM seq_1_to_$(( G_ORDERS / 10 ));
INSERT INTO task_log_tb (user_gid, store, name, start, end, uuid, created_on)
  SELECT 'x@$DOMAIN', CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 'cook', NOW() - INTERVAL seq * 155 SECOND,
  NOW() - INTERVAL seq * 155 SECOND + INTERVAL 1 HOUR, CONCAT('g', seq), NOW() - INTERVAL seq * 155 SECOND FROM seq_1_to_$(( G_ORDERS / 5 ));
INSERT INTO salary_tb (id, user_gid, store, minutes, after_tax_pay, created_on)
  SELECT CONCAT('g', seq), 'x@$DOMAIN', CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 60, 20, NOW() - INTERVAL seq * 155 SECOND
  FROM seq_1_to_$(( G_ORDERS / 5 ));
INSERT INTO change_list_tb (item_id, name, value, store, created_on)
  SELECT CONCAT('g', seq), 'order_tb', 'x', CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), NOW() - INTERVAL seq * 31 SECOND
  FROM seq_1_to_$G_ORDERS;
INSERT INTO menurows_tb (id, kind, \`rows\`, store, status)
  SELECT CONCAT('g', seq), 'MENU', '{}', CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 'ACTIVE' FROM seq_1_to_$(( G_ORDERS / 10 ));
INSERT INTO expense_tb (id, name, store, amount, submit_by, time_stamp)
  SELECT CONCAT('g', seq), 'rent', CONCAT('other', seq % $G_STORES + 1, '@$DOMAIN'), 3, 'x@$DOMAIN', NOW() - INTERVAL seq * 310 SECOND
  FROM seq_1_to_$(( G_ORDERS / 10 ));
ANALYZE TABLE order_tb, order_detail_tb, order_status_tb, order_details_note_tb, payment_tb, credit_card_tb, gift_card_tb,
  gift_card_status_tb, customer_tb, cash_tb, task_log_tb, salary_tb, change_list_tb, menurows_tb, expense_tb;
SQLEOF
echo "growth_fill_seconds $(awk -v a="$fill_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
echo "growth_orders_in_database $(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb")"
echo "growth_lines_in_database $(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_detail_tb")"
# The database writes the new pages out and purges behind a bulk fill for a
# while: the reads are measured once that has settled, after one pass that
# brings store 1's pages back into memory.
settle_pages
"$BENCH" growth-reads --figures growth_warm "${GROWTH_ARGS[@]}" "${COMMON[@]}" >/dev/null || true
"$BENCH" growth-reads --figures growth_full "${GROWTH_ARGS[@]}" "${COMMON[@]}" | tee "$TMP/growth_full" || status=1
awk '$1 ~ /^growth_empty_.*_ms$/ { k = substr($1, 14); e[k] = $2 } $1 ~ /^growth_full_.*_ms$/ { k = substr($1, 13); f[k] = $2 }
     END { for (k in e) if (k in f && e[k] > 0) printf "growth_ratio_%s %.2f\n", substr(k, 1, length(k) - 3), f[k] / e[k] }' \
    "$TMP/growth_empty" "$TMP/growth_full" | sort
# The order road of another store's till, idle and while 8 stations read
# whole stores back to back.
"$BENCH" growth-load --port "$XPORT" --domain "$DOMAIN" --password pw --prefix sc --store "scale1@$DOMAIN" \
    --stations 8 --reader-prefix st --read-store "other1@$DOMAIN" --count "${ZV_BENCH_GROWTH_ORDER_SETS:-300}" \
    --day-start "$DAY0" --day-end "$DAY1" | tee "$TMP/growth_load" || status=1
echo "growth_orders_p99_ratio_under_reads $(ratio "$(value growth_orders_under_reads_rtt_p99_ms "$TMP/growth_load")" "$(value growth_orders_idle_rtt_p99_ms "$TMP/growth_load")")"
# Day-end totals, per store, over the 1,000 stores.
"$BENCH" dayend --db-name "$DBNAME" --db-user "root@127.0.0.1:$DBPORT" --db-password "$DBPASS" --store-prefix other \
    --domain "$DOMAIN" --stores "$G_STORES" || status=1
echo "growth_cores $(nproc)"
fi

# 6. A store's own growth (only when named: ZV_BENCH_ONLY=ownstore): beside
# ZV_BENCH_OWN_OTHERS (1,000) other stores of 1,000 orders each, one store
# grows in three stages to 1.5 %, 15 % and all of ZV_BENCH_OWN_ORDERS
# (1,000,000) orders of its own, about a minute apart back from the step's
# start, each with a payment; after each stage a till of the store and a
# manager of three stores read its newest 20 orders, a day's orders and a
# day's payments ZV_BENCH_OWN_COUNT (20) times each: the median round trips,
# and the ratio of the last stage to the first.
if want ownstore; then
OS_ORDERS=${ZV_BENCH_OWN_ORDERS:-1000000}
OS_OTHERS=${ZV_BENCH_OWN_OTHERS:-1000}
OS_COUNT=${ZV_BENCH_OWN_COUNT:-20}
OS_STORE="ownstore@$DOMAIN"
OS_STAGES=($(( OS_ORDERS * 3 / 200 )) $(( OS_ORDERS * 15 / 100 )) "$OS_ORDERS")
if [ "$OS_ORDERS" = 1000000 ]; then OS_LABELS=(15k 150k 1m); else OS_LABELS=("${OS_STAGES[@]}"); fi
# The other stores' orders spread over about a year.
OS_SPACING=$(( 31536000 / (OS_OTHERS * 1000) ))
[ "$OS_SPACING" -gt 0 ] || OS_SPACING=1
OS_NOW_S=$(date +%s)
OS_NOW="$(date -d "@$OS_NOW_S" '+%Y-%m-%d %H:%M:%S')"
# The day read: the day in the middle of the first stage's history (the
# store's newest orders), which every stage covers whole when that stage
# holds two days (2,880 orders) or more.
OS_DAY="$(date -d "@$(( OS_NOW_S - OS_STAGES[0] * 30 ))" '+%Y-%m-%d')"
OS_DAY0="$OS_DAY 00:00:00"
OS_DAY1="$(date -d "$OS_DAY + 1 day" '+%Y-%m-%d') 00:00:00"
echo "ownstore_day $OS_DAY"
# Two million orders and payments do not fit the pool the other steps run
# with: a larger one for this step (ZV_BENCH_OWN_BUFFER_POOL, 2G), the
# earlier size again after it.
pool_was=$(SQL -N -e "SELECT @@innodb_buffer_pool_size")
dirty_pct_was=$(SQL -N -e "SELECT @@innodb_max_dirty_pages_pct")
pool_want=$(numfmt --from=iec "${ZV_BENCH_OWN_BUFFER_POOL:-2G}")
if [ "$pool_want" -gt "$pool_was" ]; then
    SQL -e "SET GLOBAL innodb_buffer_pool_size = $pool_want"
    for _ in $(seq 1 120); do
        pages=$(SQL -N -e "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_total'" | awk '{ print $2 }')
        [ $(( ${pages:-0} * 16384 )) -ge $(( pool_want * 9 / 10 )) ] && break
        sleep 0.5
    done
fi
echo "ownstore_buffer_pool_mb $(( $(SQL -N -e "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_total'" | awk '{ print $2 }') * 16384 / 1048576 ))"
# The store, its till, and a manager who is an employee of it and of two
# other stores.
SQL "$DBNAME" <<SQLEOF
INSERT INTO user_tb (gid, status, password) VALUES
  ('$OS_STORE', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd')),
  ('ostill1@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd')),
  ('osmgr1@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));
INSERT INTO user_tb (gid, status) SELECT CONCAT('osother', seq, '@$DOMAIN'), 'ACTIVE' FROM seq_1_to_$OS_OTHERS;
INSERT INTO station_tb (store, station, status) VALUES ('$OS_STORE', 'ostill1@$DOMAIN', 'CONNECT');
INSERT INTO store_employee_tb (store, employee, status) VALUES ('$OS_STORE', 'osmgr1@$DOMAIN', 'ACTIVE'),
  ('osother1@$DOMAIN', 'osmgr1@$DOMAIN', 'ACTIVE'), ('osother2@$DOMAIN', 'osmgr1@$DOMAIN', 'ACTIVE');
SQLEOF
# The other stores' orders, each with a payment: store k = order number % stores + 1.
fill_start=$(date +%s.%N)
SQL "$DBNAME" <<SQLEOF
SET SESSION foreign_key_checks = 0;
SET SESSION unique_checks = 0;
INSERT INTO order_tb (order_id, store, status, open, price_with_tax, price_no_tax, tax_price, kind, cashier, created_on)
  SELECT CONCAT('osx', seq), CONCAT('osother', seq % $OS_OTHERS + 1, '@$DOMAIN'), 'PAID', 0, 20, 18, 2, 'DINE_IN', 'x@$DOMAIN',
  TIMESTAMP '$OS_NOW' - INTERVAL seq * $OS_SPACING SECOND FROM seq_1_to_$(( OS_OTHERS * 1000 ));
INSERT INTO payment_tb (id, status, store, total, amount, tip, action, method, card_type, cashier, order_id, created_on)
  SELECT CONCAT('osxp', seq), 'APPROVED', CONCAT('osother', seq % $OS_OTHERS + 1, '@$DOMAIN'), 20, 20, 2, 'SALE', 'CASH', 'CASH',
  'x@$DOMAIN', CONCAT('osx', seq), DATE_FORMAT(TIMESTAMP '$OS_NOW' - INTERVAL seq * $OS_SPACING SECOND, '%Y-%m-%d %H:%i:%s')
  FROM seq_1_to_$(( OS_OTHERS * 1000 ));
SQLEOF
echo "ownstore_others_fill_seconds $(awk -v a="$fill_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
OS_ARGS=(--store "$OS_STORE" --prefix ostill --manager osmgr --key-prefix osown --count "$OS_COUNT"
         --day-start "$OS_DAY0" --day-end "$OS_DAY1" --port "$XPORT" --domain "$DOMAIN" --password pw)
os_have=0
for k in 0 1 2; do
    os_to=${OS_STAGES[$k]}
    label=${OS_LABELS[$k]}
    # The store's orders os_have + 1 .. os_to: order j a minute before j - 1,
    # its running number as the table gives it.
    fill_start=$(date +%s.%N)
    SQL "$DBNAME" >/dev/null <<SQLEOF
SET SESSION foreign_key_checks = 0;
SET SESSION unique_checks = 0;
INSERT INTO order_tb (order_id, store, status, open, price_with_tax, price_no_tax, tax_price, kind, cashier, created_on)
  SELECT CONCAT('osown', seq), '$OS_STORE', 'PAID', 0, 12.5, 11, 1.5, 'DELIVERY', 'ostill1@$DOMAIN',
  TIMESTAMP '$OS_NOW' - INTERVAL seq MINUTE FROM seq_$(( os_have + 1 ))_to_$os_to;
INSERT INTO payment_tb (id, status, store, total, amount, tip, action, method, card_type, cashier, order_id, created_on)
  SELECT CONCAT('osownp', seq), 'APPROVED', '$OS_STORE', 12.5, 12.5, 1, 'SALE', 'CREDIT', 'VISA', 'ostill1@$DOMAIN',
  CONCAT('osown', seq), DATE_FORMAT(TIMESTAMP '$OS_NOW' - INTERVAL seq MINUTE, '%Y-%m-%d %H:%i:%s') FROM seq_$(( os_have + 1 ))_to_$os_to;
ANALYZE TABLE order_tb, payment_tb;
SQLEOF
    echo "ownstore_${label}_fill_seconds $(awk -v a="$fill_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
    os_have=$os_to
    echo "ownstore_${label}_orders_of_store $(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb WHERE store = '$OS_STORE'")"
    echo "ownstore_${label}_orders_in_database $(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb")"
    echo "ownstore_${label}_tables_mb $(SQL -N -e "SELECT ROUND(SUM(data_length + index_length) / 1048576) FROM information_schema.tables
        WHERE table_schema = '$DBNAME' AND table_name IN ('order_tb', 'payment_tb')")"
    # With a pool this large the database keeps the fill's pages dirty for
    # good: it is told to write them all out, as a smaller pool makes it.
    SQL -e "SET GLOBAL innodb_max_dirty_pages_pct = 0"
    settle_pages
    SQL -e "SET GLOBAL innodb_max_dirty_pages_pct = $dirty_pct_was"
    "$BENCH" ownstore-reads --figures "ownstore_$label" "${OS_ARGS[@]}" | tee "$TMP/ownstore$k" || status=1
    echo "ownstore_${label}_load_average $(cut -d' ' -f1-3 /proc/loadavg)"
done
# Each read's last stage against its first.
awk -v first="ownstore_${OS_LABELS[0]}_" -v last="ownstore_${OS_LABELS[2]}_" '
    index($1, first) == 1 && $1 ~ /_ms$/ { k = substr($1, length(first) + 1); a[k] = $2 }
    index($1, last) == 1 && $1 ~ /_ms$/ { k = substr($1, length(last) + 1); b[k] = $2 }
    END { for (k in a) { n = substr(k, 1, length(k) - 3)
              if ((k in b) && a[k] > 0 && b[k] > 0) printf "ownstore_ratio_%s %.2f\n", n, b[k] / a[k]
              else printf "ownstore_ratio_%s ?\n", n } }' \
    "$TMP/ownstore0" "$TMP/ownstore2" | sort
if [ "$pool_want" -gt "$pool_was" ]; then SQL -e "SET GLOBAL innodb_buffer_pool_size = $pool_was"; fi
fi

# 6b. A busy store's year (only when named: ZV_BENCH_ONLY=yearreports): one
# store with ZV_BENCH_YEAR_ORDERS (200,000) delivery orders spread evenly
# over 2025, each with a payment, two lines (two burgers at 2.5, a soda at
# 1.5) and a driver, put in by bulk statements; every tenth order still open;
# ZV_BENCH_YEAR_CAPTURES (20,000) of them also with an authorisation
# captured under another payment id, as the server records one (below).
# A till of the store asks each of its reports over the whole year
# ZV_BENCH_YEAR_COUNT (3) times: the median round trip, the server's
# resident memory at its highest above its level before the report and
# that peak over the answer's size, what each answer counts and its size.
# An answer that does not count the whole year fails the step; so do the
# plain and TOTAL order reports past ZV_BENCH_YEAR_BOUND_MS at their
# median: by default 5 s for each 70,000 orders (14 s for 200,000), 2 s at
# least (their time grows with the orders, not with their square), and an
# answer of a MiB or more whose peak passes ZV_BENCH_YEAR_PEAK_RATIO (2)
# times its size. Then the driver report five times in a row: the server's
# memory after each and once idle (the fifth past ZV_BENCH_YEAR_RSS_RATIO,
# 1.5, times the first fails); another store's station's pings while one
# and while three driver reports are sent (p99 past
# ZV_BENCH_YEAR_PING_P99_MS, 100, fails); and the seconds a stop takes
# right after.
if want yearreports; then
Y_ORDERS=${ZV_BENCH_YEAR_ORDERS:-200000}
Y_STORE="yearstore@$DOMAIN"
Y_BOUND=${ZV_BENCH_YEAR_BOUND_MS:-$(( Y_ORDERS * 5000 / 70000 > 2000 ? Y_ORDERS * 5000 / 70000 : 2000 ))}
Y_SPACING=$(( 31536000 / Y_ORDERS ))
[ "$Y_SPACING" -gt 0 ] || Y_SPACING=1
fill_start=$(date +%s.%N)
SQL "$DBNAME" >/dev/null <<SQLEOF
INSERT INTO user_tb (gid, status, password) VALUES
  ('$Y_STORE', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd')),
  ('yeartill1@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd')),
  ('yeartill2@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd')),
  ('yeartill3@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd')),
  ('yeardriver@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));
INSERT INTO store_tb (owner, store, status) VALUES ('$Y_STORE', '$Y_STORE', 'ACTIVATE');
INSERT INTO station_tb (store, station, status) VALUES ('$Y_STORE', 'yeartill1@$DOMAIN', 'CONNECT'),
  ('$Y_STORE', 'yeartill2@$DOMAIN', 'CONNECT'), ('$Y_STORE', 'yeartill3@$DOMAIN', 'CONNECT');
INSERT INTO store_employee_tb (store, employee, status) VALUES ('$Y_STORE', 'yeardriver@$DOMAIN', 'ACTIVE');
INSERT IGNORE INTO account_consent_tb (account, store, given_by)
  VALUES ('yeardriver@$DOMAIN', '$Y_STORE', 'yeardriver@$DOMAIN');
INSERT INTO vcard_tb (jid, first_name, last_name) VALUES ('yeardriver@$DOMAIN', 'Dan', 'Rue');
SET SESSION foreign_key_checks = 0;
SET SESSION unique_checks = 0;
INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, gratitude_by_credit, store, status, open,
  kind, cashier, num_of_adult, created_on)
  SELECT CONCAT('year', seq), 10, 10.5, 0.5, 0, '$Y_STORE', IF(seq MOD 10 = 0, 'OPEN', 'PAID'), seq MOD 10 = 0,
  'DELIVERY', 'yeartill1@$DOMAIN', 1, TIMESTAMP '2025-01-01 00:00:00' + INTERVAL seq * $Y_SPACING SECOND
  FROM seq_1_to_$Y_ORDERS;
INSERT INTO payment_tb (id, status, card_type, action, method, total, amount, tender, tip, refund, order_id, cashier,
  store, master_id, created_on)
  SELECT CONCAT('yearp', seq), 'APPROVED', 'VISA', 'SALE', 'CREDIT', 11.5, 10.5, 0, 1, 0, CONCAT('year', seq),
  'yeartill1@$DOMAIN', '$Y_STORE', '', TIMESTAMP '2025-01-01 00:00:00' + INTERVAL seq * $Y_SPACING SECOND
  FROM seq_1_to_$Y_ORDERS;
INSERT INTO order_detail_tb (id, order_id, kind, name, unit_price, \`count\`, tax, status, store, created_on)
  SELECT CONCAT('yearl', seq, '-', k.n), CONCAT('year', seq), 'ITEM', IF(k.n = 1, 'Burger', 'Soda'),
  IF(k.n = 1, '2.5', '1.5'), IF(k.n = 1, '2', '1'), IF(k.n = 1, '0.08', ''), '', '$Y_STORE',
  DATE_FORMAT(TIMESTAMP '2025-01-01 00:00:00' + INTERVAL seq * $Y_SPACING SECOND, '%Y-%m-%d %H:%i:%s')
  FROM seq_1_to_$Y_ORDERS, (SELECT 1 AS n UNION ALL SELECT 2) AS k;
INSERT INTO relation_tb (id, lhs, rhs, store, kind, status)
  SELECT CONCAT('yearr', seq), 'yeardriver@$DOMAIN', CONCAT('year', seq), '$Y_STORE', 'DRIVER_2_ORDER', 1
  FROM seq_1_to_$Y_ORDERS;
ANALYZE TABLE order_tb, payment_tb, order_detail_tb, relation_tb;
SQLEOF
# The authorisations captured under another payment id, as the server
# records them: the store's till authorises 10.00 on the test gateway's
# card through the store's account (the built-in test gateway) and captures
# it with a tip of 2.00 under a payment of its own; the four rows the
# server recorded (the two payments and their card rows) are copied, by
# bulk statements, onto the first ZV_BENCH_YEAR_CAPTURES (20,000; at most
# the year's orders) orders, at each order's time.
Y_CAPTURES=${ZV_BENCH_YEAR_CAPTURES:-20000}
[ "$Y_CAPTURES" -le "$Y_ORDERS" ] || Y_CAPTURES=$Y_ORDERS
SQL "$DBNAME" -e "INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, use_test_gateway,
    status) VALUES ('year-gw', 'BluePay', 'own', '$Y_STORE', 'ACC-YEAR', 'YEAR-SECRET', 'TEST', 0, 'ACTIVE')"
"$BENCH" year-capture --port "$XPORT" --domain "$DOMAIN" --password pw --prefix yeartill --store "$Y_STORE" \
    --key-prefix yeartemplate || status=1
# copy_rows TABLE ID COLUMN=EXPRESSION...: Y_CAPTURES copies of TABLE's row
# ID (`t`), copy `seq` holding each column as the row does but those named.
copy_rows() {
    local table="$1" id="$2" columns values c e kv
    shift 2
    columns=$(SQL -N "$DBNAME" -e "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM
        information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '$table'")
    values=""
    for c in ${columns//,/ }; do
        e="t.\`$c\`"
        for kv in "$@"; do [ "${kv%%=*}" = "$c" ] && e="${kv#*=}"; done
        values="$values${values:+, }$e"
    done
    SQL "$DBNAME" -e "INSERT INTO $table (\`${columns//,/\`, \`}\`) SELECT $values FROM $table t,
        seq_1_to_$Y_CAPTURES WHERE t.id = '$id'"
}
if [ "$Y_CAPTURES" -gt 0 ]; then
    y_time="TIMESTAMP '2025-01-01 00:00:00' + INTERVAL seq * $Y_SPACING SECOND"
    y_order="order_id=CONCAT('year', seq)"
    copy_rows payment_tb yeartemplate-auth "id=CONCAT('yearpa', seq)" "transaction_id=CONCAT('yearca', seq)" \
        "$y_order" "created_on=$y_time"
    copy_rows payment_tb yeartemplate-cap "id=CONCAT('yearpc', seq)" "transaction_id=CONCAT('yearcc', seq)" \
        "$y_order" "created_on=$y_time"
    copy_rows credit_card_tb "$(SQL -N "$DBNAME" -e "SELECT transaction_id FROM payment_tb WHERE id = 'yeartemplate-auth'")" \
        "id=CONCAT('yearca', seq)" "payment_id=CONCAT('yearpa', seq)" "transaction_id=CONCAT(t.transaction_id, '-', seq)" \
        "$y_order"
    copy_rows credit_card_tb "$(SQL -N "$DBNAME" -e "SELECT transaction_id FROM payment_tb WHERE id = 'yeartemplate-cap'")" \
        "id=CONCAT('yearcc', seq)" "payment_id=CONCAT('yearpc', seq)" "master_id=CONCAT('yearca', seq)" \
        "transaction_id=CONCAT(t.transaction_id, '-', seq)" "$y_order"
    SQL "$DBNAME" -e "ANALYZE TABLE payment_tb, credit_card_tb" >/dev/null
fi
echo "year_fill_seconds $(awk -v a="$fill_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
echo "year_orders_of_store $(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb WHERE store = '$Y_STORE'")"
echo "year_captures_under_another_id $(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM credit_card_tb c JOIN payment_tb a
    ON a.transaction_id = c.master_id WHERE c.store = '$Y_STORE' AND c.action = 'CAPTURE' AND c.recorded_by <> ''
    AND c.payment_id <> a.id AND a.created_on LIKE '2025-%'")"
settle_pages
"$BENCH" year-reports --figures year --port "$XPORT" --domain "$DOMAIN" --password pw --prefix yeartill \
    --store "$Y_STORE" --count "${ZV_BENCH_YEAR_COUNT:-3}" --server-pid "$SERVER_PID" \
    --day-start "2025-01-01 00:00:00" --day-end "2025-12-31 23:59:59" --bound-ms "$Y_BOUND" \
    --peak-ratio "${ZV_BENCH_YEAR_PEAK_RATIO:-2}" --rss-ratio "${ZV_BENCH_YEAR_RSS_RATIO:-1.5}" \
    --ping-p99-ms "${ZV_BENCH_YEAR_PING_P99_MS:-100}" \
    | tee "$TMP/year" || status=1
# Each answer counts the whole year: every order with its payment (and an
# authorisation captured under another payment once, as its capture), its
# three items (two burgers and a soda) and its driver; every tip (1.00 of
# each order, 2.00 of each capture); the driver report lists every payment
# row of the orders, both of each capture's.
Y_P=$(( Y_ORDERS + Y_CAPTURES ))
Y_O="${Y_ORDERS}_orders_${Y_P}_payments"
for expected in "order_report $Y_O" "order_report_total $Y_O" "order_report_driver $Y_O" \
    "payment_report ${Y_P}_payments" "tip_report ${Y_P}_tips" "item_sales_report $(( Y_ORDERS * 3 ))_items" \
    "driver_report ${Y_ORDERS}_orders_${Y_ORDERS}_drivers_$(( Y_ORDERS + 2 * Y_CAPTURES ))_payments"; do
    got=$(awk -v k="year_${expected%% *}_counted" '$1 == k { print $2 }' "$TMP/year")
    if [ "$got" != "${expected#* }" ]; then
        echo "year_${expected%% *}_miscounted ${got:-none} (not ${expected#* })"
        status=1
    fi
done
echo "year_load_average $(cut -d' ' -f1-3 /proc/loadavg)"
# A stop right after the reports, whatever they left in the log: the
# seconds from SIGTERM to the server's exit (then it starts again for the
# steps after this one).
stop_start=$(date +%s.%N)
kill -TERM "$SERVER_PID" 2>/dev/null || true
wait "$SERVER_PID" 2>/dev/null && stop_code=0 || stop_code=$?
echo "year_stop_seconds $(awk -v a="$stop_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
echo "year_stop_exit_code $stop_code"
[ "$stop_code" = 0 ] || status=1
SERVER_PID=""
start_server
fi

# 7. A stop under steady traffic (only when named: ZV_BENCH_ONLY=stop): the
# tills of the scale run (200: four of each of 50 stores) send order sets
# back to back; a few seconds into it, SIGTERM: the seconds until the server
# has exited (stop_seconds_under_<n>_stations) and its exit code. The server
# is started again afterwards.
if want stop; then
    n_stop=$(( N_SCALE_STORES * N_SCALE_TILLS ))
    stored_before=$(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb")
    "$BENCH" scale --stations "$n_stop" --stores "$N_SCALE_STORES" --store-prefix scale --count 1000000 \
        --port "$XPORT" --domain "$DOMAIN" --password pw --prefix sc >"$TMP/stop_load" 2>&1 &
    stop_load_pid=$!
    # Until the tills are sending, then three seconds of it.
    for _ in $(seq 1 600); do
        [ "$(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb")" -gt $(( stored_before + n_stop )) ] && break
        sleep 0.1
    done
    sleep 3
    echo "stop_orders_stored_before_stop $(( $(SQL -N "$DBNAME" -e "SELECT COUNT(*) FROM order_tb") - stored_before ))"
    stop_start=$(date +%s.%N)
    kill -TERM "$SERVER_PID"
    stop_rc=0
    wait "$SERVER_PID" || stop_rc=$?
    echo "stop_seconds_under_${n_stop}_stations $(awk -v a="$stop_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
    echo "stop_exit_code $stop_rc"
    [ "$stop_rc" = 0 ] || status=1
    SERVER_PID=""
    stop "$stop_load_pid"
    start_server
fi

kill -0 "$SERVER_PID" 2>/dev/null || { echo "server_died 1"; status=1; }
if [ -n "${ZV_BENCH_PERF:-}" ]; then kill -INT "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""; fi
exit $status
