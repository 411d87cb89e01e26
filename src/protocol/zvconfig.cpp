#include "protocol/zvconfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextCodec>
#include <cmath>
#include <limits>

#include "protocol/zvlog.h"

namespace {
// Settings that replaced values the server had built in, and the later
// settings; the default keeps existing data working.
struct Default
{
    const char *key;
    const char *value;
    bool numeric; // read as a number by its user
};
const Default kDefaults[] = {
    {"store_access", "members", false},
    // Seconds a station's read (search, report) may run.
    {"station_read_seconds", "10", true},
    {"station_sql_time_limit", "", true}, // its name in earlier versions
    // Threads that write orders and their lines (0: all on the event loop).
    {"request_threads", "4", true},
    // Seconds a station's statement waits for a row or table another
    // session holds before it gives up (the request is answered with an
    // error); whole seconds, at least 1.
    {"database_lock_wait_seconds", "5", true},
    // Seconds a request thread waits for the database to answer at all (to
    // connect, or for one statement's answer) before it gives the connection
    // up; longer than any statement a station may run.
    {"database_read_timeout_seconds", "60", true},
    // Bytes one client stream may send in a single stanza (1 MiB).
    {"stream_input_limit", "1048576", true},
    // The same until the stream has logged in (8 KiB): the login steps
    // are far smaller.
    {"stream_input_limit_before_login", "8192", true},
    // Elements in a single stanza (itself and all inside it), and attributes
    // on any one element of it.
    {"stream_element_limit", "65536", true},
    {"stream_attribute_limit", "64", true},
    // Bytes of output a client stream may have waiting for its peer to read
    // them (4 MiB); past it the stream is closed.
    {"output_buffer_limit", "4194304", true},
    // A log file is followed by a new one at this size (64 MiB; 0: only
    // the hourly switch), and this many log files are kept (0: all).
    {"log_file_max_bytes", "67108864", true},
    {"log_files_kept", "72", true},
    // Bytes the lines waiting for the log's writer may hold (16 MiB; 0: no
    // bound); past it debug and traffic lines are dropped and counted.
    {"log_queue_max_bytes", "16777216", true},
    // Seconds a client stream may take to complete its login.
    {"login_timeout", "30", true},
    // Logins a client stream may try (RFC 6120 6.4.5): a refused one leaves
    // the stream open for the next, the last refused closes it.
    {"login_attempts", "3", true},
    // Seconds a refused login's answer waits at most once its address has
    // had a few refusals within a minute (0: none waits).
    {"login_refusal_delay_seconds", "4", true},
    // Seconds a logged-in client stream may be silent (send nothing, read
    // none of its output) before the server pings it (0: never), and
    // seconds it then has to answer before it is closed (0: no ping, a
    // silent stream is closed at once).
    {"idle_timeout", "120", true},
    {"ping_timeout", "30", true},
    // Streams without login kept open per peer address.
    {"streams_without_login_per_address", "256", true},
    // Streams without login kept open in all (the oldest closed beyond).
    {"streams_without_login", "1024", true},
    {"password_key", "an_opaque_phrase_for_pwd", false},
    {"operator_domain", "zorvik", false},
    // The operator's test gateway account, seeded into a new database.
    {"test_gateway_account_id", "583907164830", false},
    {"test_gateway_secret_key", "HN7DVQ2AXLJB8FWT4RGY9MKE6ZCN1UH/", false},
    // The operator's file-storage account, seeded into global_info_tb.
    {"file_storage_app_key", "b3nwq8rxt2hv5ca", false},
    {"file_storage_app_secret", "t7wz2kdabe4xrun", false},
    {"file_storage_token", "hq5tewmc9lsakvyj", false},
    {"file_storage_token_secret", "k41nrxc7e09pqfa", false},
    {"smtp_host", "smtp.invalid", false},
    {"smtp_port", "465", true},
    {"smtp_ca_file", "", false},
    {"smtp_timeout", "30", true},
    {"smtp_user", "", false},
    {"smtp_password", "", false},
    {"card_gateway_url", "https://gateway.invalid/transact", false},
    {"card_gateway_ledger", "test_gateway_ledger.json", false},
    // How far above its authorisation the built-in test gateway captures
    // (a tip added after the authorisation), as a ratio of it.
    {"card_test_gateway_capture_ratio", "1.25", true},
    {"credit_card_terminal_wait", "60000", true},
    // Whether a client stream must start TLS before it logs in; empty: when
    // a certificate and a key are configured.
    {"tls_required", "", false},
    // The address (host:port) at which stations reach this process, by
    // which it holds its stores; empty: this host's name and `port`. Each
    // process has its own.
    {"process_address", "", false},
    // Seconds a process's hold on its stores lasts unless renewed (it
    // renews every third of it): a killed process's stores are taken over
    // by another within this time.
    {"store_lease_seconds", "30", true},
};

const Default *defaultFor(const QString &key)
{
    for (const Default &d : kDefaults) {
        if (key == QLatin1String(d.key))
            return &d;
    }
    return nullptr;
}

// The original keys and the JSON type they are read as.
enum class Typed { Text, Integer, Boolean };
struct TypedKey
{
    const char *key;
    Typed type;
};
const TypedKey kTypedKeys[] = {
    {"database_name", Typed::Text},
    {"server", Typed::Text},
    {"database_user", Typed::Text},
    {"database_password", Typed::Text},
    {"certificate", Typed::Text},
    {"key", Typed::Text},
    {"log_output_path", Typed::Text},
    {"port", Typed::Integer},
    {"credit_card_settle_interval", Typed::Integer},
    {"enable_credit_card_settle", Typed::Boolean},
    {"enable_report_generation", Typed::Boolean},
    {"enable_out_of_band_server", Typed::Boolean},
    {"use_free_checker", Typed::Boolean},
};

QString typeName(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("text");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("undefined");
    }
}

QString numberText(double d)
{
    if (std::floor(d) == d && std::fabs(d) < 1e15)
        return QString::number(qint64(d));
    return QString::number(d, 'g', 15);
}

// The value of a setting as text; null when it cannot be used.
QString settingText(const QJsonValue &v, bool numeric)
{
    switch (v.type()) {
    case QJsonValue::String: {
        if (!numeric)
            return v.toString();
        bool ok = false;
        v.toString().trimmed().toDouble(&ok);
        return ok ? v.toString().trimmed() : QString();
    }
    case QJsonValue::Double:
        return numberText(v.toDouble());
    case QJsonValue::Bool:
        // A switch has no meaning as a count or a time.
        return numeric ? QString() : QString::fromLatin1(v.toBool() ? "true" : "false");
    default:
        return QString();
    }
}
}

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
    if (std::floor(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return 0;
    return int(d);
}

QString ZVConfig::setting(const QString &key) const
{
    const Default *d = defaultFor(key);
    const QJsonValue v = m_obj.value(key);
    if (!v.isUndefined()) {
        const QString t = settingText(v, d && d->numeric);
        if (!t.isNull())
            return t;
    }
    return d ? QString::fromUtf8(d->value) : QString();
}

QStringList ZVConfig::warnings() const
{
    QStringList out;
    for (const TypedKey &k : kTypedKeys) {
        const QJsonValue v = m_obj.value(QLatin1String(k.key));
        if (v.isUndefined())
            continue;
        const char *expected = nullptr;
        const char *reading = nullptr;
        switch (k.type) {
        case Typed::Text:
            if (!v.isString()) {
                expected = "text";
                reading = "empty text";
            }
            break;
        case Typed::Integer:
            if (!v.isDouble() || integer(QLatin1String(k.key)) != v.toDouble()) {
                expected = "a whole number";
                reading = "0";
            }
            break;
        case Typed::Boolean:
            if (!v.isBool()) {
                expected = "true or false";
                reading = "false";
            }
            break;
        }
        if (expected)
            out << QStringLiteral("configuration: \"%1\" is %2, %3 is expected; it reads as %4")
                       .arg(QLatin1String(k.key), typeName(v), QLatin1String(expected), QLatin1String(reading));
    }
    for (const Default &d : kDefaults) {
        const QJsonValue v = m_obj.value(QLatin1String(d.key));
        if (v.isUndefined() || !settingText(v, d.numeric).isNull())
            continue;
        const bool secret = ZVLog::maskSecrets(QStringLiteral("\"%1\": \"x\"").arg(QLatin1String(d.key)))
            != QStringLiteral("\"%1\": \"x\"").arg(QLatin1String(d.key));
        out << QStringLiteral("configuration: \"%1\" is %2, which cannot be used%3; the default %4 applies")
                   .arg(QLatin1String(d.key), typeName(v),
                        QLatin1String(d.numeric && v.isString() ? " as a number" : ""),
                        secret ? QStringLiteral("***") : QStringLiteral("\"%1\"").arg(QLatin1String(d.value)));
    }
    const QJsonValue tls = m_obj.value(QStringLiteral("tls_required"));
    const QString tlsText = setting(QStringLiteral("tls_required"));
    if (!tls.isUndefined() && !settingText(tls, false).isNull() && tlsText != QLatin1String("true")
        && tlsText != QLatin1String("false"))
        out << QStringLiteral("configuration: \"tls_required\" is %1, true or false is expected")
                   .arg(tls.isString() ? QStringLiteral("\"%1\"").arg(tlsText) : typeName(tls));
    const QJsonValue ops = m_obj.value(QStringLiteral("operator_accounts"));
    if (!ops.isUndefined() && !ops.isArray() && !ops.isString())
        out << QStringLiteral("configuration: \"operator_accounts\" is %1, an array of accounts is expected; "
                              "no operator account applies")
                   .arg(typeName(ops));
    return out;
}

bool ZVConfig::tlsRequired() const
{
    const QString value = setting(QStringLiteral("tls_required"));
    if (value == QLatin1String("true"))
        return true;
    if (value == QLatin1String("false"))
        return false;
    return !text(QStringLiteral("certificate")).isEmpty() && !text(QStringLiteral("key")).isEmpty();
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
        for (const QJsonValue &e : doc.array())
            if (e.isString() && !e.toString().isEmpty())
                out << e.toString();
    }
    return out;
}

QJsonObject ZVConfig::defaultObject()
{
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

namespace {
// A whole number of seconds of at least one from a numeric setting.
int wholeSeconds(const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < 1)
        return 1;
    return int(std::ceil(qMin(v, 365.0 * 24 * 3600)));
}
}

int ZVConfig::databaseLockWaitSeconds() const
{
    return wholeSeconds(setting(QStringLiteral("database_lock_wait_seconds")));
}

int ZVConfig::databaseReadTimeoutSeconds() const
{
    return wholeSeconds(setting(QStringLiteral("database_read_timeout_seconds")));
}

int ZVConfig::requestReadSeconds() const
{
    const double readLimit = setting(QStringLiteral("station_read_seconds")).toDouble();
    return qMax(databaseReadTimeoutSeconds(), databaseLockWaitSeconds() + int(std::ceil(qMax(0.0, readLimit))) + 2);
}
