/*
 * Turns the configuration text into a JSON object once, then answers each lookup from that object
 * by key and JSON type. Lookups come in two kinds: the typed readers give an empty or zero value
 * when the key does not fit, while setting() falls back to a table of defaults. Nothing is
 * reported at lookup, so only isValid() tells a file that failed to parse from one that leaves its
 * keys out. The default file is built here too, and carries none of the keys of that table.
 */
#include "app/zvconfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextCodec>
#include <cmath>
#include <limits>

#include "protocol/zvlog.h"

namespace {
// Settings that replaced values the server had built in; the default keeps
// existing data working.
struct Default
{
    const char *key;
    const char *value;
};
// Numbers are held as text as well, since setting() compares and returns strings only.
const Default kDefaults[] = {
    {"store_access", "members"},
    {"station_sql_time_limit", "5"},
    // Threads that write orders and their lines (0: all on the event loop).
    {"request_threads", "4"},
    // Bytes one client stream may send in a single stanza (1 MiB).
    {"stream_input_limit", "1048576"},
    {"password_key", "an_opaque_phrase_for_pwd"},
    {"operator_domain", "zorvik"},
    // The operator's test gateway account, seeded into a new database.
    {"test_gateway_account_id", "583907164830"},
    {"test_gateway_secret_key", "HN7DVQ2AXLJB8FWT4RGY9MKE6ZCN1UH/"},
    // The operator's file-storage account, seeded into global_info_tb.
    {"file_storage_app_key", "b3nwq8rxt2hv5ca"},
    {"file_storage_app_secret", "t7wz2kdabe4xrun"},
    {"file_storage_token", "hq5tewmc9lsakvyj"},
    {"file_storage_token_secret", "k41nrxc7e09pqfa"},
    {"smtp_host", "smtp.invalid"},
    {"smtp_port", "465"},
    {"smtp_ca_file", ""},
    {"smtp_timeout", "30"},
    {"smtp_user", ""},
    {"smtp_password", ""},
    {"card_gateway_url", "https://gateway.invalid/transact"},
    {"card_gateway_ledger", "test_gateway_ledger.json"},
    {"credit_card_terminal_wait", "60000"},
};
}

// Text that is not JSON, or whose top level is an array, gives an object with no keys and
// isValid() false; setting() still answers with its defaults then.
ZVConfig ZVConfig::fromText(const QString &text, bool utf8)
{
    ZVConfig c;
    const QByteArray bytes = utf8 ? text.toUtf8() : text.toLocal8Bit();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) {
        c.m_obj = doc.object();
        c.m_valid = true;
    }
    return c;
}

QString ZVConfig::text(const QString &key) const
{
    const QJsonValue v = m_obj.value(key);
    return v.isString() ? v.toString() : QString();
}

bool ZVConfig::boolean(const QString &key) const
{
    const QJsonValue v = m_obj.value(key);
    return v.isBool() ? v.toBool() : false;
}

int ZVConfig::integer(const QString &key) const
{
    const QJsonValue v = m_obj.value(key);
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The range is checked before the cast because converting a double that does not fit an int is
    // undefined. So 900000 is returned, while 2.5 and 3000000000 both read as 0.
    if (std::floor(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return 0;
    return int(d);
}

QString ZVConfig::setting(const QString &key) const
{
    // A string in the file wins even when empty. A JSON number does not count: request_threads
    // given as 8 without quotes still yields the default "4".
    if (m_obj.value(key).isString())
        return m_obj.value(key).toString();
    for (const Default &d : kDefaults) {
        if (key == QLatin1String(d.key))
            return QString::fromUtf8(d.value);
    }
    return QString();
}

QStringList ZVConfig::operatorAccounts() const
{
    QStringList out;
    const QJsonValue v = m_obj.value(QStringLiteral("operator_accounts"));
    if (v.isArray()) {
        for (const QJsonValue &e : v.toArray())
            if (e.isString() && !e.toString().isEmpty())
                out << e.toString();
    } else if (v.isString()) {
        // Also accepted: the array written as JSON text.
        const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
        // Text that does not parse to an array makes this loop run zero times, so no account is
        // listed.
        for (const QJsonValue &e : doc.array())
            if (e.isString() && !e.toString().isEmpty())
                out << e.toString();
    }
    return out;
}

QJsonObject ZVConfig::defaultObject()
{
    // QJsonObject keeps its keys sorted, so the written file does not follow the order of these
    // inserts.
    QJsonObject o;
    o.insert(QStringLiteral("database_name"), QStringLiteral("n2"));
    o.insert(QStringLiteral("server"), QStringLiteral("zorvik"));
    o.insert(QStringLiteral("port"), 6666);
    o.insert(QStringLiteral("database_user"), QStringLiteral("root"));
    o.insert(QStringLiteral("database_password"), QStringLiteral("581047"));
    o.insert(QStringLiteral("enable_credit_card_settle"), true);
    o.insert(QStringLiteral("enable_report_generation"), true);
    o.insert(QStringLiteral("certificate"), QString());
    o.insert(QStringLiteral("key"), QString());
    o.insert(QStringLiteral("credit_card_settle_interval"), 900000);
    o.insert(QStringLiteral("enable_out_of_band_server"), false);
    return o;
}

QString ZVConfig::defaultText()
{
    return QString::fromUtf8(QJsonDocument(defaultObject()).toJson(QJsonDocument::Indented));
}

QString ZVConfig::maskedText(const QString &text)
{
    return ZVLog::maskSecrets(text);
}
