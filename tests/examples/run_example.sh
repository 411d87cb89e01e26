#!/usr/bin/env bash
# Runs one of examples/*.py against a real server: zvserver started with a
# temporary configuration and self-signed certificate (TLS required, the
# registration server on), on a fresh database of the test MariaDB. The
# example makes its accounts on the registration server (--register).
# With ZV_EXAMPLE_PROCESSES=2 a second server process runs on the same
# database (its own port, passed as --other-port), as several processes of
# one installation do.
# ZV_EXAMPLE_LEASE_SECONDS, when set, is the processes' store_lease_seconds;
# ZV_EXAMPLE_IDLE_SECONDS and ZV_EXAMPLE_PING_SECONDS their idle_timeout and
# ping_timeout.
# The script finds the server program, the second process's id and its
# configuration in ZV_EXAMPLE_SERVER, ZV_EXAMPLE_SECOND_PID and
# ZV_EXAMPLE_SECOND_CONFIG (to stop, kill or start it again itself).
# Usage: run_example.sh ZVSERVER SOURCE_DIR EXAMPLE.py [ARGUMENT...]
# (EXAMPLE.py is a file of examples/, or a path from SOURCE_DIR with a
# slash in it: a test script written like the examples). The script finds
# the name of the server's database in ZV_EXAMPLE_DB.
set -euo pipefail
ZVSERVER="$1"
SOURCE="$2"
EXAMPLE="$3"
shift 3
source "$SOURCE/scripts/common.sh"

for v in ZV_TEST_DB_HOST ZV_TEST_DB_PORT ZV_TEST_DB_USER; do
    [ -n "${!v:-}" ] || { echo "FAIL: $v is not set (run through scripts/test.sh)"; exit 1; }
done
if ! /usr/bin/python3 -c "import slixmpp" 2>/dev/null; then
    echo "FAIL: python3-slixmpp is not installed (scripts/test.sh installs it)"
    exit 1
fi

TMP="$(mktemp -d /tmp/zv-example.XXXXXX)"
DB="zv_example_$(date +%s)_$$"
SERVER=""
SECOND=""
cleanup() {
    for pid in "$SERVER" "$SECOND"; do
        if [ -n "$pid" ]; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    mariadb --no-defaults -h "$ZV_TEST_DB_HOST" -P "$ZV_TEST_DB_PORT" -u "$ZV_TEST_DB_USER" \
        -p"${ZV_TEST_DB_PASSWORD:-}" -e "DROP DATABASE IF EXISTS \`$DB\`; DROP DATABASE IF EXISTS \`${DB}_station\`; DROP DATABASE IF EXISTS \`${DB}_station_all\`" 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT

# The certificate's name is the domain, as the recipe of docs/operations.md
# (TLS first) makes it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zorvik \
    -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1

# Under the test command another test may take a port between its choice
# and the server's start: a server that cannot listen stops at once, and
# starts again on other ports.
# start_server NAME REGISTRATION: the process NAME (its configuration,
# standard error and log under $TMP), with the registration server on or
# off; its port in PORT, its process id in PID.
EXTRA_SETTINGS=""
[ -n "${ZV_EXAMPLE_LEASE_SECONDS:-}" ] && EXTRA_SETTINGS="\"store_lease_seconds\": $ZV_EXAMPLE_LEASE_SECONDS, "
[ -n "${ZV_EXAMPLE_IDLE_SECONDS:-}" ] && EXTRA_SETTINGS="$EXTRA_SETTINGS\"idle_timeout\": $ZV_EXAMPLE_IDLE_SECONDS, "
[ -n "${ZV_EXAMPLE_PING_SECONDS:-}" ] && EXTRA_SETTINGS="$EXTRA_SETTINGS\"ping_timeout\": $ZV_EXAMPLE_PING_SECONDS, "
start_server() {
    local name="$1" registration="$2" ready
    PORT=""
    for _ in $(seq 1 50); do
        p="$(free_port)"
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$((p + 1))") 2>/dev/null; then PORT="$p"; break; fi
    done
    [ -n "$PORT" ] || { echo "FAIL: no two free ports"; exit 1; }
    mkdir -p "$TMP/$name"

    cat >"$TMP/$name.json" <<JSON
{
    "database_name": "$DB",
    "database_user": "$ZV_TEST_DB_USER@$ZV_TEST_DB_HOST:$ZV_TEST_DB_PORT",
    "database_password": "${ZV_TEST_DB_PASSWORD:-}",
    "server": "zorvik",
    "port": $PORT,
    "process_address": "127.0.0.1:$PORT",
    "certificate": "$TMP/cert.pem",
    "key": "$TMP/key.pem",
    "enable_out_of_band_server": $registration,
    "log_output_path": "$TMP/$name",
    ${EXTRA_SETTINGS}"card_gateway_ledger": ""
}
JSON

    "$ZVSERVER" "$TMP/$name.json" 2>"$TMP/$name.err" &
    PID=$!
    ready="listening for stations on port $PORT"
    [ "$registration" = true ] && ready="listening for registrations"
    for _ in $(seq 1 240); do
        grep -q "$ready" "$TMP/$name.err" && return 0
        kill -0 "$PID" 2>/dev/null || break
        sleep 0.5
    done
    if ! kill -0 "$PID" 2>/dev/null && grep -q "cannot listen" "$TMP/$name.err"; then
        wait "$PID" 2>/dev/null || true
        PID=""
        return 2
    fi
    echo "FAIL: the server $name did not start"
    cat "$TMP/$name.err"
    exit 1
}
cat >"$TMP/passwords.json" <<JSON
{"store1": "store1-$$-password", "till1": "till1-$$-password", "till2": "till2-$$-password",
 "kitchen1": "kitchen1-$$-password", "pax1": "pax1-$$-password"}
JSON
started=""
for _ in 1 2 3; do
    if start_server server true; then started=1; break; fi
done
[ -n "$started" ] || { echo "FAIL: the server could not listen on three pairs of ports"; cat "$TMP/server.err"; exit 1; }
SERVER="$PID"
FIRST_PORT="$PORT"
OTHER=()
if [ "${ZV_EXAMPLE_PROCESSES:-1}" = 2 ]; then
    started=""
    for _ in 1 2 3; do
        if start_server second false; then started=1; break; fi
    done
    [ -n "$started" ] || { echo "FAIL: the second server could not listen"; cat "$TMP/second.err"; exit 1; }
    SECOND="$PID"
    OTHER=(--other-port "$PORT")
fi
PORT="$FIRST_PORT"

status=0
# The examples import examples/zvstation.py: no byte code in the source tree.
export PYTHONDONTWRITEBYTECODE=1
SCRIPT="$SOURCE/examples/$EXAMPLE"
case "$EXAMPLE" in */*) SCRIPT="$SOURCE/$EXAMPLE" ;; esac
export ZV_EXAMPLE_DB="$DB"
export ZV_EXAMPLE_SERVER="$ZVSERVER" ZV_EXAMPLE_SECOND_PID="$SECOND" ZV_EXAMPLE_SECOND_CONFIG="$TMP/second.json"
/usr/bin/python3 "$SCRIPT" --host 127.0.0.1 --port "$PORT" --domain zorvik \
    --cafile "$TMP/cert.pem" --password-file "$TMP/passwords.json" --register "${OTHER[@]}" "$@" || status=$?
if [ "$status" != 0 ]; then
    echo "--- server standard error"
    cat "$TMP/server.err"
    if [ -n "$SECOND" ]; then
        echo "--- second server standard error"
        cat "$TMP/second.err"
        # What each process did with the other's streams is in its log
        # only: its place, the places it took for ended, what it announced.
        for name in server second; do
            echo "--- $name: its place and the streams of other processes (from its log)"
            grep -h -E "delivery to the other processes as|streams of .* are gone|announced (unavailable|available)|has stopped" \
                "$TMP/$name"/log/*.txt 2>/dev/null | cut -c1-300 | tail -n 30 || true
        done
    fi
fi
exit "$status"
