#!/usr/bin/env bash
# Soak run (outside the suite): 50 stations send mixed requests (order sets,
# changes fanned out to the other stations, fresh logins) against the server
# on loopback for ten minutes. Every round must get every reply; the server's
# memory and open file handles are sampled after each round and must stay
# flat (the last sample within 20% + 8 MiB of the first after warm-up, and
# no more than 20 handles more).
# Usage: bash tests/robustness/soak.sh [SECONDS]   (default 600)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
DURATION="${1:-600}"
STATIONS=50

install_packages tests
ZV_TARGETS="zvserver zvbench" build ON
BENCH="$BUILD_DIR/bench/zvbench"
SERVER="$BUILD_DIR/zvserver"

TMP="$(mktemp -d /tmp/zv-soak.XXXXXX)"
DBPORT="$(free_port)"
XPORT="$(free_port)"
export ZV_ROOT_PASSWORD=zvsoak
SERVER_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    stop_mariadb "$TMP/data"
    rm -rf "$TMP"
}
trap cleanup EXIT
start_mariadb "$TMP/data" "$TMP/mysqld.sock" "$DBPORT"
mariadb --no-defaults --socket="$TMP/mysqld.sock" -uroot -e "ALTER USER 'root'@'localhost' IDENTIFIED BY 'zvsoak'; CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'zvsoak'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;"
SQL() { mariadb --no-defaults --socket="$TMP/mysqld.sock" -uroot -pzvsoak "$@"; }

DOMAIN=soak.local
STORE="store1@$DOMAIN"
cat >"$TMP/config.json" <<JSON
{
    "certificate": "", "key": "",
    "credit_card_settle_interval": 900000,
    "database_name": "zvsoak",
    "database_password": "zvsoak",
    "database_user": "root@127.0.0.1:$DBPORT",
    "enable_credit_card_settle": false,
    "enable_out_of_band_server": false,
    "enable_report_generation": false,
    "port": $XPORT,
    "server": "$DOMAIN",
    "log_output_path": "$TMP"
}
JSON
"$SERVER" "$TMP/config.json" >"$TMP/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 100); do
    SQL -N -e "SELECT 1 FROM zvsoak.cashdrawer_tb LIMIT 1" >/dev/null 2>&1 && break
    sleep 0.2
done
{
    echo "INSERT INTO user_tb (gid, status, password) VALUES ('$STORE', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));"
    for i in $(seq 1 $((STATIONS + 1))); do
        echo "INSERT INTO user_tb (gid, status, password) VALUES ('st$i@$DOMAIN', 'ACTIVE', AES_ENCRYPT('pw', 'an_opaque_phrase_for_pwd'));"
        echo "INSERT INTO station_tb (store, station, status) VALUES ('$STORE', 'st$i@$DOMAIN', 'CONNECT');"
    done
} | SQL zvsoak

COMMON=(--port "$XPORT" --domain "$DOMAIN" --store "$STORE" --password pw --prefix st)
rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
fds() { ls "/proc/$SERVER_PID/fd" | wc -l; }
status=0 round=0 first_rss="" first_fds=""
end=$(( $(date +%s) + DURATION ))
while [ "$(date +%s)" -lt "$end" ]; do
    round=$((round + 1))
    # Every reply must arrive and none may be an error (the program's own
    # exit status also fails on a surplus reply, reported separately).
    "$BENCH" orders --stations "$STATIONS" --count 200 "${COMMON[@]}" >"$TMP/round.out" 2>&1 || true
    done_=$(awk '/^orders_done /{print $2}' "$TMP/round.out"); errors=$(awk '/^orders_errors /{print $2}' "$TMP/round.out")
    [ "${done_:-0}" -ge $((STATIONS * 200)) ] && [ "${errors:-1}" -eq 0 ] || { echo "round $round: orders lost replies"; cat "$TMP/round.out"; status=1; }
    [ "${done_:-0}" -le $((STATIONS * 200)) ] || echo "round $round: $((done_ - STATIONS * 200)) surplus order replies"
    "$BENCH" fanout --stations $((STATIONS - 1)) --count 50 "${COMMON[@]}" >>"$TMP/round.out" 2>&1 || { echo "round $round: fan-out incomplete"; status=1; }
    "$BENCH" logins --stations "$STATIONS" "${COMMON[@]}" >>"$TMP/round.out" 2>&1 || { echo "round $round: logins failed"; status=1; }
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "server died in round $round"; exit 1; }
    r=$(rss) f=$(fds)
    echo "round $round rss_kib $r open_fds $f $(grep -E '^orders_(done|errors|rtt_p99_ms) ' "$TMP/round.out" | tr '\n' ' ')"
    # The first two rounds warm caches up; the baseline is the second.
    if [ "$round" -eq 2 ]; then first_rss=$r first_fds=$f; fi
    last_rss=$r last_fds=$f
done
if [ -n "$first_rss" ]; then
    limit=$(( first_rss * 12 / 10 + 8192 ))
    [ "$last_rss" -le "$limit" ] || { echo "memory grew: $first_rss -> $last_rss KiB"; status=1; }
    [ "$last_fds" -le $((first_fds + 20)) ] || { echo "handles grew: $first_fds -> $last_fds"; status=1; }
fi
echo "soak_rounds $round soak_status $status"
exit $status
