#!/usr/bin/env bash
# Set-up and the server in the foreground on its default configuration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
build OFF

CONFIG="${1:-$BUILD_DIR/config/config.json}"
if [ ! -e "$CONFIG" ]; then
    # The server writes the same default file itself; the set-up needs its
    # database account first.
    mkdir -p "$(dirname "$CONFIG")"
    cat >"$CONFIG" <<'JSON'
{
    "certificate": "",
    "credit_card_settle_interval": 900000,
    "database_name": "n2",
    "database_password": "581047",
    "database_user": "root",
    "enable_credit_card_settle": true,
    "enable_out_of_band_server": false,
    "enable_report_generation": true,
    "key": "",
    "port": 6666,
    "server": "zorvik"
}
JSON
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
            ZV_ROOT_PASSWORD="$DB_PASSWORD" start_mariadb "$ROOT/data/mariadb" "$SOCKET" 3306
        fi
        mariadb --no-defaults --socket="$SOCKET" -uroot -e "
            CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
            ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
            GRANT ALL ON *.* TO '$DB_USER'@'localhost' WITH GRANT OPTION;
            FLUSH PRIVILEGES;" 2>/dev/null || true
    fi
fi

log "starting the server with $CONFIG"
exec "$BUILD_DIR/zvserver" "$CONFIG"
