#!/usr/bin/env bash
# Two server processes over a three-node MariaDB Galera cluster on loopback:
# starts the cluster (ports of its own, Debian's galera-4), runs the
# two-process order-set test with its first process on node 1 and its second
# on node 2, prints how many order sets were acknowledged, how many of those
# are stored as answered, and how many were refused (answered as errors),
# then the numbers' test with its second process on node 2 (wait-list
# numbers handed out once, and every entry stored with its number over 40 s
# of twelve tills), then a paused holder's store taken over (its taker on
# node 2, then both on node 1: the taker is served while the holder stays
# paused), then the station-SQL test of two servers on two
# nodes (each store's texts read only their store), then starts server processes at the same
# moment on a new database, spread over the three nodes (all must start and
# find the schema complete); then, with a server on node 1, ends the session
# that confirms a request's commit there (KILL CONNECTION), and crashes node 1
# (SIGKILL) three times under eight sending tills, starting it again 1.5 s
# later (it joins the cluster again): what is answered is what is stored, and
# once the node answers again every store is served within 2 s. Then it
# stops the cluster. Not part of the test suite.
# Usage: bash scripts/galera.sh [order sets per till, default 100]
# ZV_GALERA_NO_BUILD=1 uses the build as it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SETS="${1:-100}"
install_packages tests
install_missing galera-4 rsync lsof
if [ -z "${ZV_GALERA_NO_BUILD:-}" ]; then
    ZV_TARGETS="zvserver tst_twoprocesses tst_numbersonce tst_stationsql tst_startatonce tst_lostsession tst_dbrestart tst_givenupstores" build ON
fi
PROVIDER="$(dpkg -L galera-4 | grep -m1 'libgalera_smm.so$')"

TMP="$(mktemp -d /tmp/zv-galera.XXXXXX)"
PASS=zvgalera
# Per node: the SQL port, the group-communication port, the incremental and
# the full state-transfer ports; all distinct.
declare -a DB GC IST SST
taken=" "
pick() {
    local p
    while :; do
        p="$(free_port)"
        [[ "$taken" == *" $p "* ]] || break
    done
    echo "$p"
}
for i in 1 2 3; do
    DB[$i]=$(pick); taken+="${DB[$i]} "
    GC[$i]=$(pick); taken+="${GC[$i]} "
    IST[$i]=$(pick); taken+="${IST[$i]} "
    SST[$i]=$(pick); taken+="${SST[$i]} "
done
CLUSTER="gcomm://127.0.0.1:${GC[1]},127.0.0.1:${GC[2]},127.0.0.1:${GC[3]}"

stop_node() {
    local dir="$TMP/n$1" pid
    [ -f "$dir/mariadbd.pid" ] || return 0
    pid="$(cat "$dir/mariadbd.pid")"
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 120); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.5
    done
    kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
    # Joiners first, the first node last.
    for i in 3 2 1; do stop_node "$i"; done
    [ -n "${ZV_GALERA_KEEP:-}" ] || rm -rf "$TMP"
}
trap cleanup EXIT

SQL() { local i="$1"; shift; mariadb --no-defaults -h127.0.0.1 -P"${DB[$i]}" -uroot -p"$PASS" "$@"; }

# start_node N [bootstrap]: a node on its own data folder (the joiner's is
# written by the state transfer; the folder and its parent must be writable).
start_node() {
    local i="$1" dir="$TMP/n$1" extra=()
    [ "${2:-}" = bootstrap ] && extra+=(--wsrep-new-cluster)
    mkdir -p "$dir" "$dir/tmp"
    if [ ! -d "$dir/data/mysql" ]; then
        mariadb-install-db --no-defaults --datadir="$dir/data" --user=root --tmpdir="$dir/tmp" \
            --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
    fi
    # The state transfer's rsync daemon writes as "nobody".
    chmod 755 "$TMP"
    chmod -R a+rwX "$dir"
    log "starting Galera node $i on 127.0.0.1:${DB[$i]}"
    # The same again, to join the cluster after a crash (never its bootstrap;
    # the state transfer writes, and sets the modes of, the folder's files
    # as "nobody").
    printf 'chown -R nobody %q && chmod -R a+rwX %q\n' "$dir" "$dir" >"$dir/start.sh"
    # (What the crashed node started, its state transfer's helpers, may hold
    # its port for a moment.)
    printf 'for _ in $(seq 1 100); do lsof -iTCP:%s -sTCP:LISTEN >/dev/null 2>&1 || break; sleep 0.1; done\n' \
        "${DB[$i]}" >>"$dir/start.sh"
    printf '%q ' mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="${DB[$i]}" \
        --bind-address=127.0.0.1 --user=root --pid-file="$dir/mariadbd.pid" --log-error="$dir/mariadbd.err" \
        --tmpdir="$dir/tmp" --skip-name-resolve --innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=128M \
        --max-connections=500 --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
        --wsrep-on=ON --wsrep-provider="$PROVIDER" --wsrep-cluster-name=zvgalera \
        --wsrep-cluster-address="$CLUSTER" --wsrep-node-name="n$i" --wsrep-node-address="127.0.0.1:${GC[$i]}" \
        --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:${GC[$i]};ist.recv_addr=127.0.0.1:${IST[$i]};gcache.size=64M" \
        --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:${SST[$i]}" >>"$dir/start.sh"
    echo '>/dev/null 2>&1 &' >>"$dir/start.sh"
    mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="${DB[$i]}" \
        --bind-address=127.0.0.1 --user=root --pid-file="$dir/mariadbd.pid" --log-error="$dir/mariadbd.err" \
        --tmpdir="$dir/tmp" \
        --skip-name-resolve --innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=128M \
        --max-connections=500 --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
        --wsrep-on=ON --wsrep-provider="$PROVIDER" --wsrep-cluster-name=zvgalera \
        --wsrep-cluster-address="$CLUSTER" --wsrep-node-name="n$i" --wsrep-node-address="127.0.0.1:${GC[$i]}" \
        --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:${GC[$i]};ist.recv_addr=127.0.0.1:${IST[$i]};gcache.size=64M" \
        --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:${SST[$i]}" \
        "${extra[@]}" >/dev/null 2>&1 &
    for _ in $(seq 1 240); do
        local ready
        ready="$(mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -p"$PASS" -N \
            -e "SHOW STATUS LIKE 'wsrep_ready'" 2>/dev/null \
            || mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -N -e "SHOW STATUS LIKE 'wsrep_ready'" 2>/dev/null \
            || true)"
        [[ "$ready" == *ON* ]] && return 0
        sleep 0.5
    done
    log "node $i did not join:"
    tail -n 30 "$dir/mariadbd.err" >&2 || true
    return 1
}

start_node 1 bootstrap
mariadb --no-defaults --socket="$TMP/n1/mysqld.sock" -uroot \
    -e "ALTER USER 'root'@'localhost' IDENTIFIED BY '$PASS'; CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$PASS'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;"
start_node 2
start_node 3
log "cluster size: $(SQL 1 -N -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | awk '{ print $2 }'), auto-increment step: $(SQL 2 -N -e 'SELECT @@auto_increment_increment')"

status=0
ZV_TEST_DB_HOST=127.0.0.1 ZV_TEST_DB_PORT="${DB[1]}" ZV_TEST_DB_USER=root ZV_TEST_DB_PASSWORD="$PASS" \
    ZV_TWOPROC_SECOND_DB="127.0.0.1:${DB[2]}" ZV_TWOPROC_SETS="$SETS" QT_QPA_PLATFORM=offscreen \
    "$BUILD_DIR/tests/tst_twoprocesses" >"$TMP/test.out" 2>&1 || status=$?
figures="$(grep -o 'order sets: acknowledged [0-9]* stored [0-9]* refused [0-9]*' "$TMP/test.out" | tail -n 1)"
if [ -z "$figures" ]; then
    cat "$TMP/test.out" >&2
    echo "galera_run_failed 1"
    exit 1
fi
read -r acknowledged stored refused <<<"$(awk '{ print $4, $6, $8 }' <<<"$figures")"
echo "galera_order_sets $(( SETS * 4 ))"
echo "galera_acknowledged $acknowledged"
echo "galera_stored $stored"
echo "galera_refused $refused"
echo "galera_lost $(( acknowledged - stored ))"
if [ "$status" -ne 0 ]; then
    grep -E 'FAIL!|Loc:' "$TMP/test.out" >&2 || true
    echo "galera_check_failed 1"
fi

# check NAME COMMAND...: runs a test of the suite against node 1 (its
# output in $TMP/NAME.out) and prints galera_NAME 1 when it passed, else 0
# with its failures.
check() {
    local name="$1" rc=0
    shift
    ZV_TEST_DB_HOST=127.0.0.1 ZV_TEST_DB_PORT="${DB[1]}" ZV_TEST_DB_USER=root ZV_TEST_DB_PASSWORD="$PASS" \
        QT_QPA_PLATFORM=offscreen timeout 600 "$@" >"$TMP/$name.out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
        echo "galera_$name 1"
    else
        grep -E 'FAIL!|Loc:' "$TMP/$name.out" >&2 || tail -n 30 "$TMP/$name.out" >&2
        echo "galera_$name 0"
        status=1
    fi
}
# A number is handed out once with the two servers on two nodes: wait-list
# entries of eight stores at once, and a refused row beside a held one.
ZV_TWOPROC_SECOND_DB="127.0.0.1:${DB[2]}" check numbers_once "$BUILD_DIR/tests/tst_numbersonce"
# Every wait-list entry stored has its number: twelve tills of six stores on
# two servers on two nodes add entries for 40 s (numbers taken at once on
# two nodes are refused at commit, and taken again).
ZV_TWOPROC_SECOND_DB="127.0.0.1:${DB[2]}" ZV_NUMBERS_SECONDS=40 check every_entry_numbered \
    "$BUILD_DIR/tests/tst_numbersonce" everyEntryStoredHasItsNumber
grep -o 'wait-list entries: .*' "$TMP/every_entry_numbered.out" | sed 's/^/galera_/' || true
# A process paused with a transaction open (its store's daily counter
# raised) holds nothing from the process that takes its store over: the
# taker on node 2 (the cluster rolls the paused one's transaction back when
# the taker's commit reaches node 1), and both on node 1 (the taker ends the
# paused one's sessions there, also one that keeps the store's holder row).
ZV_GIVENUP_FIXTURES_DB=1 ZV_TWOPROC_SECOND_DB="127.0.0.1:${DB[2]}" check paused_holder_other_node \
    "$BUILD_DIR/tests/tst_givenupstores" pausedHolderHoldsNothingFromTheTaker
ZV_GIVENUP_FIXTURES_DB=1 check paused_holder_same_node "$BUILD_DIR/tests/tst_givenupstores" \
    pausedHolderHoldsNothingFromTheTaker lapsedHolderInTheMiddleOfACommit
# Station-written SQL keeps to its store with the two servers on two nodes:
# the scope of a connection is kept by the node it runs on.
ZV_TWOPROC_SECOND_DB="127.0.0.1:${DB[2]}" check station_scope_held "$BUILD_DIR/tests/tst_stationsql" \
    twoServersOnOneDatabase scopeTakenOnAnotherNode
# Processes started at once on a new database, one on each node (and more):
# the set-up lock is a row every node decides alike, so one sets the
# database up and the others find it made.
ZV_STARTATONCE_NODES="127.0.0.1:${DB[1]},127.0.0.1:${DB[2]},127.0.0.1:${DB[3]}" check started_at_once \
    "$BUILD_DIR/tests/tst_startatonce" allStartAndTheSchemaIsComplete:"nothing, a folder each"
# A lost session costs the request in flight only, on node 1: the session
# that confirms a request's commit ended there, then node 1 crashed and
# started again three times under eight tills.
lost=0
ZV_TEST_DB_HOST=127.0.0.1 ZV_TEST_DB_PORT="${DB[1]}" ZV_TEST_DB_USER=root ZV_TEST_DB_PASSWORD="$PASS" \
    QT_QPA_PLATFORM=offscreen timeout 300 "$BUILD_DIR/tests/tst_lostsession" >"$TMP/lost.out" 2>&1 || lost=$?
ZV_TEST_DB_HOST=127.0.0.1 ZV_TEST_DB_PORT="${DB[1]}" ZV_TEST_DB_USER=root ZV_TEST_DB_PASSWORD="$PASS" \
    ZV_CRASH_NODE_PIDFILE="$TMP/n1/mariadbd.pid" ZV_CRASH_NODE_START="bash $TMP/n1/start.sh" \
    QT_QPA_PLATFORM=offscreen timeout 600 "$BUILD_DIR/tests/tst_dbrestart" crashesUnderEightTills -maxwarnings 0 \
    >"$TMP/crash.out" 2>&1 || lost=$?
grep -o 'crash [0-9]: .*' "$TMP/crash.out" | sed 's/^/galera_/' || true
if [ "$lost" -eq 0 ]; then
    echo "galera_lost_session_costs_its_request 1"
else
    grep -E 'FAIL!|Loc:' "$TMP/lost.out" "$TMP/crash.out" >&2 || tail -n 30 "$TMP/crash.out" >&2
    echo "galera_lost_session_costs_its_request 0"
    status=1
fi
exit "$status"
