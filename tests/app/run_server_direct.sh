#!/usr/bin/env bash
# The README's "Your own database, without the script": a built server
# started with its configuration as the one argument, its database over TCP
# (`user@host:port`), the relative paths of the configuration read from the
# working directory. Started from the folder the paths are relative to, it
# listens with TLS required, logs under data/log and stops cleanly on
# SIGTERM; started from another folder, the same configuration does not
# start (its certificate is not found there).
# Usage: run_server_direct.sh ZVSERVER SOURCE_DIR
set -euo pipefail
ZVSERVER="$1"
SOURCE="$2"
source "$SOURCE/scripts/common.sh"

for v in ZV_TEST_DB_HOST ZV_TEST_DB_PORT ZV_TEST_DB_USER; do
    [ -n "${!v:-}" ] || { echo "FAIL: $v is not set (run through scripts/test.sh)"; exit 1; }
done

TMP="$(mktemp -d /tmp/zv-direct.XXXXXX)"
DB="zv_direct_$(date +%s)_$$"
SERVER=""
cleanup() {
    if [ -n "$SERVER" ]; then
        kill -TERM "$SERVER" 2>/dev/null || true
        wait "$SERVER" 2>/dev/null || true
    fi
    mariadb --no-defaults -h "$ZV_TEST_DB_HOST" -P "$ZV_TEST_DB_PORT" -u "$ZV_TEST_DB_USER" \
        -p"${ZV_TEST_DB_PASSWORD:-}" -e "DROP DATABASE IF EXISTS \`$DB\`; DROP DATABASE IF EXISTS \`${DB}_station\`; DROP DATABASE IF EXISTS \`${DB}_station_one\`; DROP DATABASE IF EXISTS \`${DB}_station_all\`" 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$TMP/err" ] && { echo "--- server standard error"; cat "$TMP/err"; }; exit 1; }

mkdir -p "$TMP/project/data" "$TMP/elsewhere"
cd "$TMP/project"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zorvik \
    -keyout data/key.pem -out data/cert.pem >/dev/null 2>&1
PORT="$(free_port)"
cat >data/config.json <<JSON
{
    "database_name": "$DB",
    "database_user": "$ZV_TEST_DB_USER@$ZV_TEST_DB_HOST:$ZV_TEST_DB_PORT",
    "database_password": "${ZV_TEST_DB_PASSWORD:-}",
    "server": "zorvik",
    "port": $PORT,
    "certificate": "data/cert.pem",
    "key": "data/key.pem",
    "log_output_path": "data",
    "card_gateway_ledger": ""
}
JSON

# From another folder the relative certificate path names nothing.
(cd "$TMP/elsewhere" && "$ZVSERVER" "$TMP/project/data/config.json" >/dev/null 2>"$TMP/err.elsewhere") && \
    fail "started from another folder with the certificate's relative path"
grep -q "zvserver: not started:.*data/cert.pem" "$TMP/err.elsewhere" || { cat "$TMP/err.elsewhere"; fail "no 'not started' line from another folder"; }

# From the project's folder, as the README says.
"$ZVSERVER" data/config.json 2>"$TMP/err" &
SERVER=$!
for _ in $(seq 1 240); do
    grep -q "listening for stations" "$TMP/err" && break
    kill -0 "$SERVER" 2>/dev/null || break
    sleep 0.5
done
grep -q "listening for stations on port $PORT (domain zorvik, TLS required)" "$TMP/err" \
    || fail "the server does not listen with TLS required"
ls data/log/Global_Log_* >/dev/null 2>&1 || fail "no log under data/log"
[ -f data/station_account.json ] || fail "no station_account.json beside the configuration"

kill -TERM "$SERVER"
status=0
wait "$SERVER" || status=$?
SERVER=""
[ "$status" = 0 ] || fail "exit code $status after SIGTERM"
grep -q "server stopped" "$TMP/err" || fail "no 'server stopped' line"
echo "PASS: started from its folder over TCP ($ZV_TEST_DB_HOST:$ZV_TEST_DB_PORT), stopped cleanly"
