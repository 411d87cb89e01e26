#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The parsed configuration file. The original keys keep their typed reading:
// a key that is absent or of another JSON type reads as empty text, false or
// 0. Settings with a default (`setting`) take text, numbers and booleans
// alike and read as their documented default when absent or unusable.
// `warnings` names every known key whose value cannot be used as written.
class ZVConfig
{
public:
    ZVConfig() = default;
    static ZVConfig fromText(const QString &text, bool utf8 = true);

    bool isValid() const { return m_valid; }
    bool has(const QString &key) const { return m_obj.contains(key); }
    QJsonObject object() const { return m_obj; }

    QString text(const QString &key) const;
    bool boolean(const QString &key) const;
    int integer(const QString &key) const;

    // Settings with a default value when absent; a number or a boolean is
    // read as its text ("2525", "1.5", "true").
    QString setting(const QString &key) const;
    // One line per known key whose value has a type (or, for a numeric
    // setting, a text) that cannot be used; logged at start.
    QStringList warnings() const;
    QStringList operatorAccounts() const;
    // Whether client streams must start TLS before they log in: the setting
    // tls_required, by default true when a certificate and a key are named.
    bool tlsRequired() const;
    // How long a station session waits for a lock (database_lock_wait_seconds)
    // and for the database to answer (database_read_timeout_seconds): whole
    // seconds, at least one.
    int databaseLockWaitSeconds() const;
    int databaseReadTimeoutSeconds() const;
    // How long a request thread's session waits for the database to answer
    // a statement: the read time, and at least a lock wait and a station's
    // longest read (station_read_seconds) more, so that those end first.
    int requestReadSeconds() const;
    bool storeAccessOpen() const { return setting(QStringLiteral("store_access")) == QLatin1String("open"); }

    // The default configuration file as it is written when none exists.
    static QJsonObject defaultObject();
    static QString defaultText();

    // The configuration text with every secret value replaced by "***".
    static QString maskedText(const QString &text);

private:
    QJsonObject m_obj;
    bool m_valid = false;
};
