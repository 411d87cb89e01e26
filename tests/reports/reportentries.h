#pragma once
// The groups of a report's answer as text, to compare in one line: each
// entry as "name count sum".
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace reportentries {

// "name count sum" of every entry of a group, joined by "; ".
inline QString entries(const QJsonArray &group, const char *sumKey = "sum")
{
    QStringList out;
    for (const QJsonValue &v : group) {
        const QJsonObject o = v.toObject();
        out << QStringLiteral("%1 %2 %3")
                   .arg(o.value("name").toString())
                   .arg(o.value("count").toDouble(), 0, 'g', 15)
                   .arg(o.value(QLatin1String(sumKey)).toDouble(), 0, 'g', 15);
    }
    return out.join(QStringLiteral("; "));
}

// The entry of that name, as entries() writes it; empty when absent.
inline QString entry(const QJsonArray &group, const QString &name, const char *sumKey = "sum")
{
    for (const QJsonValue &v : group)
        if (v.toObject().value("name").toString() == name)
            return entries(QJsonArray{v}, sumKey);
    return QString();
}

} // namespace reportentries
