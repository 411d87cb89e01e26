#pragma once

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

class QDomElement;
class QVariant;
class QXmlStreamWriter;

// One row of data: an ordered map of text keys to text values. Keys are kept
// in UTF-16 code-unit order, and every walk over the row (XML, JSON, SQL
// binding) follows that order.
class ZVItem : public QObject
{
    Q_OBJECT
public:
    explicit ZVItem(QObject *parent = nullptr);
    ZVItem(const ZVItem &other);
    ZVItem &operator=(const ZVItem &other);
    ~ZVItem() override = default;

    QString value(const QString &key) const { return m_map.value(key); }
    void setValue(const QString &key, const QString &value) { m_map.insert(key, value); }
    bool contains(const QString &key) const { return m_map.contains(key); }
    // The value of a key the row has, or null (one look-up for both).
    const QString *find(const QString &key) const
    {
        const auto it = m_map.constFind(key);
        return it == m_map.constEnd() ? nullptr : &it.value();
    }
    void remove(const QString &key) { m_map.remove(key); }
    QMap<QString, QString> toMap() const { return m_map; }
    int size() const { return m_map.size(); }

    void toXml(QXmlStreamWriter *writer) const;
    void fromXml(const QDomElement &element);

public Q_SLOTS:
    QString toJson() const;
    QJsonObject toJsonObj() const;
    void fromJson(QString j_str);
    void fromJson(QJsonObject &obj);
    bool isSame(ZVItem &b) const;
    QString getId() const { return value(QStringLiteral("id")); }
    void setId(QString v) { setValue(QStringLiteral("id"), v); }
    QString getBjid() const { return value(QStringLiteral("bjid")); }
    void setBjid(QString v) { setValue(QStringLiteral("bjid"), v); }
    QString getStatus() const { return value(QStringLiteral("status")); }
    void setStatus(QString v) { setValue(QStringLiteral("status"), v); }
    QString getCrud() const { return value(QStringLiteral("crud")); }
    void setCrud(QString v) { setValue(QStringLiteral("crud"), v); }
    void clear() { m_map.clear(); }

private:
    QMap<QString, QString> m_map;
};

// Text form of a floating-point value on the wire and in JSON: 15
// significant digits, so amounts keep every cent and no binary leftovers show.
QString zvNumber(double v);

// A stored column as a row carries it, the one rule of every answer, copy and
// push: SQL NULL is the empty text, which no row writes as an attribute (a
// row sent back as it was read leaves the column out: where a column left
// out binds NULL, it stays NULL, never 0); a floating-point number in its
// 15-digit form; a date-time in the wire form, or where `ownDateTimeText`,
// in its own text form ("2026-12-13T15:32:50.000").
QString zvColumnText(const QVariant &value, bool ownDateTimeText = false);
