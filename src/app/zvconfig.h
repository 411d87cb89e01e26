#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The parsed configuration file. A key that is absent or of another JSON type
// reads as empty text, false or 0; the settings that replaced built-in
// secrets and the access switches read as their documented defaults.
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

    // Settings with a default value when absent.
    QString setting(const QString &key) const;
    QStringList operatorAccounts() const;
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
