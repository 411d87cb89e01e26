#pragma once

#include <QMap>
#include <QStringList>

#include "protocol/zvbaseiq.h"

// Type of a row or query attribute on the wire.
enum class ZVFieldType { Text, Int, Double, Bool, DateTime };

struct ZVField
{
    QString attr;             // attribute name on the wire
    ZVFieldType type = ZVFieldType::Text;
    QString column;           // table column; empty means the same as attr
    bool always = false;      // written also when empty (a number as 0)
    QString col() const { return column.isEmpty() ? attr : column; }
};

// How an entity's stanza looks on the wire.
struct ZVStanzaDesc
{
    QString ns;
    // Row attributes in writer order. Empty: rows carry every attribute they
    // were given, written in key order (the generic row form).
    QList<ZVField> fields;
    // Query attributes in writer order; always written, also when empty.
    QList<ZVField> queryAttrs;
};

// An entity stanza: rows plus query attributes, read and written after a
// description. Text values that were absent on the wire stay absent in the
// row, so they bind as SQL NULL; numbers read as 0 when missing or empty.
// A row value that is empty (a column stored NULL, see zvColumnText) is
// written by no attribute, whatever its type.
class ZVEntityIq : public ZVBaseIq
{
public:
    explicit ZVEntityIq(const ZVStanzaDesc *desc);

    const ZVStanzaDesc *desc() const { return m_desc; }

    QString query(const QString &attr) const { return m_query.value(attr); }
    void setQuery(const QString &attr, const QString &value) { m_query.insert(attr, value); }
    QString store() const { return query(QStringLiteral("store")); }
    void setStore(const QString &store) { setQuery(QStringLiteral("store"), store); }

    // Normalises a value of the given type as it is held in a row.
    static QString normalise(ZVFieldType type, const QString &raw, bool present);
    // Whether a non-empty text is a value of the type: a whole number, a
    // number, a date-time (ZVUtils::rowDate). A row read from the wire
    // keeps a value that is not as it was sent, for the handler to refuse.
    static bool readable(ZVFieldType type, const QString &text);

    // True when the first `query` child of the element is in `ns`.
    static bool hasQueryNamespace(const QDomElement &element, const QString &ns);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    const ZVStanzaDesc *m_desc;
    QMap<QString, QString> m_query;
};
