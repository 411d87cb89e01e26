#!/usr/bin/env bash
# Set-up and the server in the foreground on its default configuration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A configuration named on the command line must exist: only the default one
# is written when missing (a mistyped path would otherwise start a second
# installation with a fresh database password).
if [ -n "${1:-}" ] && [ ! -e "$1" ]; then
    echo "run-server.sh: not started: the configuration $1 does not exist" >&2
    exit 1
fi

install_packages
build OFF

# The configuration, the logs and the database live under data/, which a
# clean rebuild leaves alone.
DATA="$ROOT/data"
CONFIG="${1:-$DATA/config.json}"
if [ ! -e "$CONFIG" ] && [ -z "${1:-}" ] && [ -e "$BUILD_DIR/config/config.json" ]; then
    # The configuration of an earlier layout, kept under build/.
    mkdir -p "$DATA"
    cp "$BUILD_DIR/config/config.json" "$CONFIG"
    log "moved the configuration to $CONFIG"
fi
if [ ! -e "$CONFIG" ]; then
    # The server writes a default file itself; the set-up needs its
    # database account first, with a password of its own.
    mkdir -p "$(dirname "$CONFIG")"
    PASSWORD="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
    cat >"$CONFIG" <<JSON
{
    "certificate": "",
    "credit_card_settle_interval": 900000,
    "database_name": "n2",
    "database_password": "$PASSWORD",
    "database_user": "root",
    "enable_credit_card_settle": true,
    "enable_out_of_band_server": false,
    "enable_report_generation": true,
    "key": "",
    "log_output_path": "$DATA",
    "card_gateway_ledger": "$DATA/test_gateway_ledger.json",
    "port": 6666,
    "server": "zorvik"
}
JSON
    chmod 600 "$CONFIG"
    log "wrote $CONFIG with a generated database password"
fi

DB_USER_TEXT="$(json_value "$CONFIG" database_user)"
DB_PASSWORD="$(json_value "$CONFIG" database_password)"
DB_USER="${DB_USER_TEXT%%@*}"
SOCKET=/run/mysqld/mysqld.sock

if [ "$DB_USER_TEXT" = "$DB_USER" ]; then
    # A local database on the default socket: start one in the project's
    # data folder when none answers, with the account the configuration names.
    if ! mariadb-admin --no-defaults --socket="$SOCKET" -u"$DB_USER" -p"$DB_PASSWORD" ping >/dev/null 2>&1; then
        if mariadb-admin --no-defaults --socket="$SOCKET" -uroot ping >/dev/null 2>&1 \
            || [ -S "$SOCKET" ] && mariadb-admin --no-defaults --socket="$SOCKET" ping 2>&1 | grep -q "Access denied"; then
            log "a MariaDB answers on $SOCKET but refuses $DB_USER; fix the account or the configuration"
        else
            ZV_ROOT_PASSWORD="$DB_PASSWORD" start_mariadb "$DATA/mariadb" "$SOCKET" 3306
            STARTED_DB=1
        fi
        mariadb --no-defaults --socket="$SOCKET" -uroot -e "
            CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
            ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
            GRANT ALL ON *.* TO '$DB_USER'@'localhost' WITH GRANT OPTION;
            FLUSH PRIVILEGES;" 2>/dev/null || true
    fi
fi

log "starting the server with $CONFIG"
if [ "${STARTED_DB:-0}" != 1 ]; then
    exec "$BUILD_DIR/zvserver" "$CONFIG"
fi
# The MariaDB started here stops with the server.
"$BUILD_DIR/zvserver" "$CONFIG" &
SERVER=$!
trap 'kill -TERM "$SERVER" 2>/dev/null || true' TERM INT
while kill -0 "$SERVER" 2>/dev/null; do
    wait "$SERVER" || true # a signal ends the wait early
done
status=0
wait "$SERVER" || status=$?
log "stopping the MariaDB in $DATA/mariadb"
stop_mariadb "$DATA/mariadb"
exit "$status"
