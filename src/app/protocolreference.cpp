/*
 * Builds the Markdown protocol reference as one string, mostly from the descriptors that the
 * server's own handlers carry. protocolReference() creates an InBandServer, walks the extension
 * table in order and picks a section builder by the handler's class, or by the entry's kind for
 * reports. Each builder turns descriptor flags into bullet lines, then fills request and answer
 * stanzas with sample values and serializes them, so the examples follow the iq classes' own
 * output. ProtocolNote supplies the purpose, extra text and overrides for sample values; a custom
 * note replaces the generated body altogether. Many bullet sentences are fixed text chosen by a
 * flag, so a change in server behaviour that no descriptor shows has to be made here as well.
 */
#include "app/protocolreference.h"

#include <QDateTime>
#include <QXmlStreamWriter>

#include <memory>

#include "app/protocolnotes.h"
#include "database/zvschema.h"
#include "protocol/zventityiq.h"
#include "protocol/zvidsearchiq.h"
#include "protocol/zvutils.h"
#include "reports/zvreportiqs.h"
#include "server/inbandserver.h"
#include "frame/sentityhandler.h"
#include "frame/sentityregistry.h"
#include "access/saccess.h"
#include "frame/sidsearchhandler.h"
#include "staff/suserhandler.h"

namespace {
// The one store all examples share. It is a bare JID, and it also serves as the front part of
// version paths, where an entity's path is appended to it directly.
const QString kStore = QStringLiteral("store1@zorvik");
// A full JID with a resource, because an answer goes to the connection that asked. Where a bare
// address is needed, the part from the slash on is cut off, giving till1@zorvik.
const QString kTill = QStringLiteral("till1@zorvik/till");

QString code(const QString &text) { return QLatin1Char('`') + text + QLatin1Char('`'); }

// The writer's auto-formatting stays off, so a stanza comes out on a single line without an XML
// declaration. reportSection also searches this text to find out which attributes a report writes.
QString xmlOf(const QXmppStanza &stanza)
{
    QString text;
    QXmlStreamWriter writer(&text);
    stanza.toXml(&writer);
    return text;
}

// The default covers plain text and any type without a case of its own.
QString typeName(ZVFieldType type)
{
    switch (type) {
    case ZVFieldType::Int: return QStringLiteral("whole number");
    case ZVFieldType::Double: return QStringLiteral("number");
    case ZVFieldType::Bool: return QStringLiteral("0 or 1");
    case ZVFieldType::DateTime: return QStringLiteral("date-time");
    default: return QStringLiteral("text");
    }
}

// Matches by prefix, so lengths and modifiers after the type name don't matter: DECIMAL(10,2)
// becomes Double and VARCHAR(64) falls through to Text. TINYINT counts as a whole number; this
// function never returns Bool, since the column type alone can't tell the two apart.
ZVFieldType typeOfColumn(const QString &sqlType)
{
    const QString t = sqlType.toUpper();
    if (t.startsWith(QLatin1String("INT")) || t.startsWith(QLatin1String("BIGINT"))
        || t.startsWith(QLatin1String("TINYINT")) || t.startsWith(QLatin1String("SMALLINT")))
        return ZVFieldType::Int;
    if (t.startsWith(QLatin1String("DOUBLE")) || t.startsWith(QLatin1String("DECIMAL"))
        || t.startsWith(QLatin1String("FLOAT")))
        return ZVFieldType::Double;
    if (t.startsWith(QLatin1String("DATETIME")) || t.startsWith(QLatin1String("TIMESTAMP"))
        || t.startsWith(QLatin1String("DATE")))
        return ZVFieldType::DateTime;
    return ZVFieldType::Text;
}

// The row attributes of an entity: its fields, or for the generic row form
// the table's columns but the hidden ones.
QList<ZVField> rowFields(const SEntityDesc &d)
{
    // Declared wire fields win outright; the schema is consulted only when there are none, and the
    // two are never merged.
    if (!d.wire.fields.isEmpty())
        return d.wire.fields;
    // A table the schema doesn't know leaves this list empty, which fieldList later prints as
    // "none".
    QList<ZVField> out;
    if (const ZVSchema::Table *table = ZVSchema::table(d.table)) {
        // Hidden columns are dropped here, so they reach neither the attribute list nor the
        // generated sample values. The column name in the new field is left empty because
        // attribute and column are the same, which keeps fieldList from naming it twice.
        for (const ZVSchema::Column &c : table->columns)
            if (!d.hiddenColumns.contains(c.name))
                out << ZVField{c.name, typeOfColumn(c.type), QString(), false};
    }
    return out;
}

// Picks a sample value by attribute name first, then by type, then by what looks like a key. The
// order matters: a store or employee attribute needs a JID whatever its declared type.
QString exampleValue(const ZVField &f, const SEntityDesc &d)
{
    // The entity's own store attribute may have another name than "store", so it is tested
    // separately. The check for an empty name keeps an entity without one from matching on
    // emptiness.
    if (!d.storeAttr.isEmpty() && f.attr == d.storeAttr)
        return kStore;
    if (f.attr == QLatin1String("store"))
        return kStore;
    if (f.attr == QLatin1String("station"))
        return QStringLiteral("till1@zorvik");
    if (f.attr == QLatin1String("bjid"))
        return QStringLiteral("till1@zorvik");
    if (f.attr == QLatin1String("employee") || f.attr == QLatin1String("owner") || f.attr == QLatin1String("user")
        || f.attr == QLatin1String("jid"))
        return QStringLiteral("anna@zorvik");
    // Typed fields return from this switch, so the key test below sees text fields only. A
    // whole-number id therefore gets 1, while a text attribute ending in _id gets k1.
    switch (f.type) {
    case ZVFieldType::Int: return QStringLiteral("1");
    case ZVFieldType::Double: return QStringLiteral("2.5");
    case ZVFieldType::Bool: return QStringLiteral("1");
    case ZVFieldType::DateTime: return QStringLiteral("2024-05-01 12:00:00");
    default: break;
    }
    if (d.keyAttrs.contains(f.attr) || f.attr == QLatin1String("id") || f.attr.endsWith(QLatin1String("_id")))
        return QStringLiteral("k1");
    if (f.attr == QLatin1String("status"))
        return QStringLiteral("ACTIVE");
    return QStringLiteral("text");
}

// Names the column only when it differs from the attribute: a Double attribute a stored in column
// b reads "a (number, column b)", with both names in backticks. An empty list gives "none", so the
// sentence around it still reads well.
QString fieldList(const QList<ZVField> &fields)
{
    QStringList parts;
    for (const ZVField &f : fields) {
        QString p = code(f.attr) + QStringLiteral(" (") + typeName(f.type);
        if (!f.column.isEmpty() && f.column != f.attr)
            p += QStringLiteral(", column ") + code(f.column);
        parts << p + QLatin1Char(')');
    }
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

// Unlike fieldList, an empty list gives an empty string here, so a caller whose list may be empty
// has to test it before building a sentence around it.
QString codeList(const QStringList &names)
{
    QStringList parts;
    for (const QString &n : names)
        parts << code(n);
    return parts.join(QStringLiteral(", "));
}

// Puts request and answer into one fenced block. entitySection writes its own fence instead,
// because its example can also hold version pushes and pushed copies.
QString example(const QString &request, const QString &answer)
{
    return QStringLiteral("\n```xml\n") + request + QStringLiteral("\n") + answer + QStringLiteral("\n```\n");
}

// Writes the bullets for a row entity, then a sample set with its answer and any pushes. The
// bullets and the example read the same descriptor, and a flag such as setReplyFrom is used in
// both halves, so a change to one usually needs the matching change in the other.
QString entitySection(const SExtensionEntry &entry, const SEntityDesc &d, const ProtocolNote &note)
{
    QString out;
    out += QStringLiteral("- Requests: get and set (iq type `get` reads rows, type `set` writes them).\n");
    out += QStringLiteral("- Table ") + code(d.table);
    // Without a schema entry or a primary key the phrase is simply left out.
    if (const ZVSchema::Table *table = ZVSchema::table(d.table))
        if (!table->primaryKey.isEmpty())
            out += QStringLiteral(", primary key (") + table->primaryKey.join(QStringLiteral(", ")) + QLatin1Char(')');
    out += QStringLiteral("; a set finds an existing row by ") + codeList(d.keyAttrs) + QStringLiteral(".\n");
    // There is no default case, so a new get mode adds no line until it is given a case here.
    switch (d.getMode) {
    case SEntityDesc::RowKey:
        out += QStringLiteral("- A get selects rows by the first of ") + codeList(d.getKeys)
            + QStringLiteral(" that each request row carries.\n");
        break;
    case SEntityDesc::RowAllKeys:
        out += QStringLiteral("- A get selects rows by ") + codeList(d.getKeys)
            + QStringLiteral(" of each request row together.\n");
        break;
    case SEntityDesc::QueryStore:
        out += QStringLiteral("- A get answers every row of the query's `store`.\n");
        break;
    case SEntityDesc::KeyList:
        out += QStringLiteral("- A get answers each stored row whose ") + code(d.getKeys.value(0))
            + QStringLiteral(" a request row names, once.\n");
        break;
    }
    const QList<ZVField> fields = rowFields(d);
    out += QStringLiteral("- Row attributes (`item`): ") + fieldList(fields)
        + (d.wire.fields.isEmpty() ? QStringLiteral("; the rows carry the table's columns as attributes")
                                   : QString())
        + QStringLiteral(".\n");
    out += QStringLiteral("- Query attributes: ") + fieldList(d.wire.queryAttrs) + QStringLiteral(".\n");
    if (!d.newIdAttr.isEmpty())
        out += QStringLiteral("- A new row without ") + code(d.newIdAttr) + QStringLiteral(" gets one from the server.\n");
    if (!d.hiddenColumns.isEmpty())
        out += QStringLiteral("- Never answered: ") + codeList(d.hiddenColumns) + QStringLiteral(".\n");
    // The first matching rule wins: operator-only writing comes before the store attribute, and
    // the entity's own refusal text is used only when neither applies.
    QString rule;
    if (d.operatorWrite)
        rule = QStringLiteral("written by operator accounts only (`operator_accounts`).");
    else if (!d.storeAttr.isEmpty())
        rule = QStringLiteral("the sender must belong to every store the request reaches: the ") + code(d.storeAttr)
            + QStringLiteral(" of the query and of each row, and the store of each existing row it names by a key. "
                             "A write that names no store is refused.");
    else
        rule = QStringLiteral("rows carry no `store`; the entity's own rule decides (see below), a refusal "
                              "answered with type `error` and the text \"")
            + d.refusal + QStringLiteral("\".");
    if (d.unownedOperatorsOnly)
        rule += QStringLiteral(" A stored row that names no store is read by operator accounts only.");
    out += QStringLiteral("- Store rule: ") + rule + QLatin1Char('\n');
    // The path shown is the store followed directly by the entity's path. A text version answers
    // with an object of such paths and their counters, any other version with a single number.
    if (d.version != SEntityDesc::NoVersion)
        out += QStringLiteral("- Versioned: a set raises the store's version at ") + code(QStringLiteral("<store>") + d.path)
            + (d.version == SEntityDesc::TextVersion
                   ? QStringLiteral(". The answer's `version` is a JSON object of the counters it raised (path to number), ")
                   : QStringLiteral(". The answer's `version` is the store's new counter (a whole number), "))
            + QStringLiteral("and version pushes (`urn:xmpp:zvversion`, ids `zv-N`) go to every station of the store, "
                             "the requester's bare JID included, usually before the answer.\n");
    QString answerShape = QStringLiteral("- Answer to a set: type ") + code(QXmppIq::Result == d.setReplyType ? "result" : "set")
        + QStringLiteral(", to the requester");
    // This form replaces the sentence begun above instead of extending it, which is why the type
    // is written out again.
    if (d.setReplyToAddressee)
        answerShape = QStringLiteral("- Answer to a set: type ") + code("result") + QStringLiteral(", to the request's addressee");
    if (d.setReplyToAddressee)
        answerShape += d.setReplyFrom ? QStringLiteral(", `from` the requester's own address") : QStringLiteral(", without `from`");
    else
        answerShape += QStringLiteral(", without `from` when sent without `to`, `from` the domain when sent to it");
    out += answerShape + QStringLiteral("; a row that fails turns it into type `error`.\n");
    // The fan-out follows the answer's store: an entity whose query names no
    // store pushes nothing.
    bool queryStore = false;
    for (const ZVField &f : d.wire.queryAttrs)
        if (f.attr == QLatin1String("store"))
            queryStore = true;
    // Both conditions must hold. The result decides the bullet below and also whether the pushed
    // copy appears at the end of the example, so the text and the XML agree.
    const bool pushed = entry.broadcast && queryStore;
    out += pushed
        ? QStringLiteral("- Pushed: after the answer, the same stanza (same id and type, ")
            + (d.setReplyFrom ? QStringLiteral("`from` the requester's own address") : QStringLiteral("without `from`"))
            + QStringLiteral(") goes to every station of the store at its bare JID: the requester's own copy first, then "
                             "the others.\n")
        : QStringLiteral("- Pushed: nothing.\n");

    const QString sender = note.sender.isEmpty() ? kTill : note.sender;
    ZVEntityIq request(&d.wire);
    request.setType(QXmppIq::Set);
    request.setId(QStringLiteral("a1"));
    ZVItem row;
    // Sample values are collected in three steps: a generated value for each field, then the
    // note's overrides, then the copy into the row. The hash serves only for lookup, as its order
    // is unspecified.
    QHash<QString, QString> values;
    for (const ZVField &f : fields)
        values.insert(f.attr, exampleValue(f, d));
    // An empty value and "~" both leave the attribute out of the request, but they differ in the
    // answer. For a key or new-id attribute, empty means the server assigns it, so the answer
    // shows 1; "~" leaves it out of the answer too, unless note.answered sets it.
    for (const auto &v : note.values) {
        if (v.second.isEmpty() || v.second == QLatin1String("~"))
            values.remove(v.first);
        else
            values.insert(v.first, v.second);
    }
    // Walks the fields and not the hash, so the row is filled in the declared order and the
    // generated document doesn't vary between runs.
    for (const ZVField &f : fields)
        if (values.contains(f.attr))
            row.setValue(f.attr, values.value(f.attr));
    // Adds note values for attributes that aren't among the fields. The contains test skips those
    // the loop above has already set.
    for (const auto &v : note.values)
        if (!v.second.isEmpty() && v.second != QLatin1String("~") && !row.contains(v.first))
            row.setValue(v.first, v.second);
    // Only the store and version_control get a real value; the other query attributes are set to
    // an empty string.
    for (const ZVField &f : d.wire.queryAttrs) {
        if (f.attr == QLatin1String("store"))
            request.setQuery(f.attr, kStore);
        else if (f.attr == QLatin1String("version_control"))
            request.setQuery(f.attr, QStringLiteral("1"));
        else
            request.setQuery(f.attr, QString());
    }
    request.addItem(row);
    // The answer takes over the request's id, since a requester matches an iq answer to its
    // request by that id.
    ZVEntityIq answer(&d.wire);
    answer.setType(d.setReplyType);
    answer.setId(request.id());
    answer.setTo(sender);
    // Sent without `to`: answered without `from`.
    if (d.setReplyFrom && d.setReplyToAddressee)
        answer.setFrom(sender);
    if (d.setReplyStore)
        answer.setStore(kStore);
    // A requested version_control of 1 is repeated in the answer.
    for (const ZVField &f : d.wire.queryAttrs)
        if (f.attr == QLatin1String("version_control"))
            answer.setQuery(f.attr, QStringLiteral("1"));
    // The sample counter is 1 in either form: a bare 1, or an object whose single key is the store
    // plus the entity's path. An entity whose query has no version attribute gets nothing here.
    if (d.version != SEntityDesc::NoVersion)
        for (const ZVField &f : d.wire.queryAttrs)
            if (f.attr == QLatin1String("version"))
                answer.setQuery(f.attr, d.version == SEntityDesc::TextVersion
                                            ? QStringLiteral("{\"") + kStore + d.path + QStringLiteral("\": 1}")
                                            : QStringLiteral("1"));
    // The answer: the row as sent, with the id the server gave it, without
    // the secret it carried.
    ZVItem answered(row);
    // Shows an id the server handed out: with an empty note value for the new-id attribute, the
    // request carries no id and the answer carries 1.
    for (const auto &v : note.values)
        if (v.second.isEmpty() && (v.first == d.newIdAttr || d.keyAttrs.contains(v.first)))
            answered.setValue(v.first, QStringLiteral("1"));
    for (const auto &v : note.answered) {
        // "error=<condition>|<text>": the example is answered with that error.
        if (v.first == QLatin1String("error")) {
            QXmppStanza::Error error;
            error.setType(QXmppStanza::Error::Cancel);
            // Only item-not-found is translated into a condition; any other name before the bar
            // leaves the condition unset. With "item-not-found|No such row" the text becomes "No
            // such row", and further bars stay part of it.
            if (v.second.section(QLatin1Char('|'), 0, 0) == QLatin1String("item-not-found"))
                error.setCondition(QXmppStanza::Error::ItemNotFound);
            error.setText(v.second.section(QLatin1Char('|'), 1));
            answer.setType(QXmppIq::Error);
            answer.setError(error);
            // Skips the assignment below, which would otherwise write an attribute named "error"
            // into the row.
            continue;
        }
        answered.setValue(v.first, v.second);
    }
    // Keyed by the extension's class name. These attributes stay in the sample request and are
    // taken out of the answer, so an extension with a secret of its own needs an entry here for
    // its section to say so.
    static const QHash<QString, QStringList> kSecretAttrs = {
        {QStringLiteral("SUserSsn"), {QStringLiteral("ssn")}},
        {QStringLiteral("SUserCard"), {QStringLiteral("card_number")}},
        {QStringLiteral("SUserCode"), {QStringLiteral("code_number")}},
        {QStringLiteral("SDropbox"), {QStringLiteral("token"), QStringLiteral("secret")}}};
    // Runs after note.answered has been applied, so an answered value for one of these attributes
    // is removed as well.
    const QStringList secrets = kSecretAttrs.value(QString::fromLatin1(entry.extension));
    if (!secrets.isEmpty()) {
        QStringList named;
        for (const QString &secret : secrets) {
            answered.remove(secret);
            named << code(secret);
        }
        // The extension name is a C string, so its contents are compared with qstrcmp; a plain ==
        // would compare pointers. SDropbox gets the shorter sentence, without the remark that a
        // get answers the secret.
        out += QStringLiteral("- The answer and the pushed copies leave out ") + named.join(QStringLiteral(" and "))
            + (qstrcmp(entry.extension, "SDropbox") == 0 ? QStringLiteral(".\n")
                                                                : QStringLiteral("; a get answers it to the store's stations.\n"));
    }
    answer.addItem(answered);
    QString text = xmlOf(request) + QLatin1Char('\n');
    // This push is written by hand and not by a stanza class, so a change to the version stanza
    // has to be repeated here. It goes before the answer's XML because the bullet above describes
    // it as usually arriving first.
    if (d.version != SEntityDesc::NoVersion && queryStore) {
        text += QStringLiteral("<!-- first the version pushes, to every station of the store (the requester's bare JID "
                               "too) -->\n<iq type=\"result\" id=\"zv-7\" to=\"")
            + SStoreAccess::bare(sender) + QStringLiteral("\"><query xmlns=\"urn:xmpp:zvversion\" store=\"") + kStore
            + QStringLiteral("\" version=\"3\"><item table_name=\"") + kStore + d.path
            + QStringLiteral("\" bjid=\"") + kStore
            + QStringLiteral("\" status=\"ACTIVE\" version=\"0\"/></query></iq>\n<!-- the answer -->\n");
    }
    // The answer has to be serialized before the block below, which readdresses the same object
    // for the pushed copy.
    text += xmlOf(answer);
    if (pushed) {
        // Pushes go to bare JIDs, so the resource is cut off: till1@zorvik/till becomes
        // till1@zorvik. Id, type and rows stay as they were in the answer.
        answer.setTo(SStoreAccess::bare(sender));
        if (d.setReplyFrom)
            answer.setFrom(sender);
        text += QStringLiteral("\n<!-- then the requester's own copy, and the same to every other station of the "
                               "store (to=\"till2@zorvik\") -->\n")
            + xmlOf(answer);
    }
    return out + QStringLiteral("\n```xml\n") + text + QStringLiteral("\n```\n");
}

// Describes an id search and makes up a statement that fits its shape. Table, selected column and
// condition are settled first, because both the bullets and the sample SQL depend on them.
QString searchSection(const SExtensionEntry &entry, const SSearchDesc &d)
{
    QString out;
    // The example reads the namespace's own table, or the first of its
    // family that holds the key column.
    QString table = QString::fromLatin1(entry.table);
    // A table missing from the schema counts as not having the column, so callers need no null
    // check of their own.
    const auto hasColumn = [](const QString &t, const QString &c) {
        const ZVSchema::Table *st = ZVSchema::table(t);
        return st && st->columnNames.contains(c);
    };
    // Searches the permitted tables only when the entry's own table lacks the key column. If none
    // of them has it either, the entry's table stays and an alias is used below.
    if (!hasColumn(table, d.keyColumn))
        for (const QString &t : d.rule.tables)
            if (hasColumn(t, d.keyColumn)) {
                table = t;
                break;
            }
    const ZVSchema::Table *t = ZVSchema::table(table);
    QString selected = d.keyColumn;
    // With a primary key id and a key column code this gives "id AS code", so the result still
    // carries the column name the search answers under.
    if (!hasColumn(table, d.keyColumn) && t && !t->primaryKey.isEmpty())
        selected = t->primaryKey.value(0) + QStringLiteral(" AS ") + d.keyColumn;
    out += QStringLiteral("- Requests: get. The station writes the search in `sql`; the answer lists the value of ")
        + code(d.keyColumn) + QStringLiteral(" of each row found as ") + code(QStringLiteral("item ") + d.wire.keyAttr)
        + QStringLiteral(" (none when nothing is found). The answer does not repeat the text: its `sql` is empty.\n");
    // Takes the part before the first space, so "id AS code" yields "id <> ''"; SQL doesn't allow
    // a select alias in WHERE. This is the fallback, replaced below when the table has a store
    // column or, failing that, a bjid column.
    QString condition = selected.section(QLatin1Char(' '), 0, 0) + QStringLiteral(" <> ''");
    if (hasColumn(table, QStringLiteral("store")))
        condition = QStringLiteral("store = '") + kStore + QLatin1Char('\'');
    else if (hasColumn(table, QStringLiteral("bjid")))
        condition = QStringLiteral("bjid = '") + kTill.section(QLatin1Char('/'), 0, 0) + QLatin1Char('\'');
    QString sql;
    if (d.shape == SSearchDesc::Prefix) {
        // Decides whether the station's text has to bring its own WHERE. If the prefix ends in
        // WHERE, the sample is just "store = 'store1@zorvik'"; otherwise it starts with "WHERE ".
        // Trimming matters, as a trailing space would defeat the test.
        const bool where = d.prefix.trimmed().endsWith(QLatin1String("WHERE"), Qt::CaseInsensitive);
        out += QStringLiteral("- `sql` is the rest of ") + code(d.prefix.trimmed())
            + QStringLiteral(" (a clause without UNION, INTO or a sub-select).\n");
        sql = where ? condition : QStringLiteral("WHERE ") + condition;
    } else {
        if (!hasColumn(table, d.keyColumn))
            out += QStringLiteral("- The table has no column ") + code(d.keyColumn)
                + QStringLiteral(": select another one under that name.\n");
        out += QStringLiteral("- `sql` is one SELECT of the key column.\n");
        sql = QStringLiteral("SELECT ") + selected + QStringLiteral(" FROM ") + table + QStringLiteral(" WHERE ")
            + condition;
    }
    // With textPeriod the column is wrapped in STR_TO_DATE, so the period is compared as dates and
    // not as text.
    const QString periodColumn = d.textPeriod ? QStringLiteral("STR_TO_DATE(") + d.periodColumn
            + QStringLiteral(", '%Y-%m-%d %H:%i:%s')")
                                              : d.periodColumn;
    if (d.shape == SSearchDesc::PlainPeriod || d.shape == SSearchDesc::Prefix)
        out += QStringLiteral("- `start` and `end` limit the rows the statement reads: both give ")
            + code(periodColumn + QStringLiteral(" BETWEEN 'start' AND 'end'"))
            + QStringLiteral(" (both ends included: a day is `00:00:00` to `23:59:59`), one alone ")
            + code(periodColumn + QStringLiteral(" >= 'start'")) + QStringLiteral(" or ")
            + code(periodColumn + QStringLiteral(" <= 'end'"))
            + QStringLiteral("; it is joined with AND to the statement's WHERE condition (or becomes its WHERE), "
                             "before any GROUP BY, HAVING, ORDER BY or LIMIT. Empty, they add nothing.\n");
    if (d.shape == SSearchDesc::PlainPeriod)
        out += QStringLiteral("- A period with an empty `sql`, or with a text that is not one SELECT, is answered "
                              "with type `error` saying why.\n");
    if (d.wire.hasTail)
        out += QStringLiteral("- ") + code(d.wire.tailAttr) + QStringLiteral(" is appended after the station's "
                                                                          "clause.\n");
    if (d.repeatPeriod)
        out += QStringLiteral("- The answer repeats `start` and `end`.\n");
    out += QStringLiteral("- Tables it may name: ") + codeList(d.rule.tables) + QStringLiteral(".\n");
    // The presence of message_tb among the permitted tables selects the conversation wording; no
    // separate flag in the descriptor is read for it.
    const bool conversation = d.rule.tables.contains(QStringLiteral("message_tb"));
    out += (conversation ? QStringLiteral("- Store rule: the text reads only messages of the conversations the sender "
                                          "is a member or the owner of (operator accounts: every row); it passes")
                         : QStringLiteral("- Store rule: the text reads only rows of the stores the sender belongs to "
                                          "(operator accounts: every row); it passes"))
        + QStringLiteral(" the search guard first (one SELECT, no comments, no "
                          "secret columns, a short list of functions), or the answer is type `error`.\n");
    out += QStringLiteral("- Pushed: nothing.\n");
    ZVIdSearchIq request(&d.wire);
    request.setType(QXmppIq::Get);
    request.setId(QStringLiteral("s1"));
    request.setSql(sql);
    // No sql is set on the answer, in line with the bullet above saying that it comes back empty.
    ZVIdSearchIq answer(&d.wire);
    answer.setType(QXmppIq::Result);
    answer.setId(request.id());
    answer.setTo(kTill);
    // Two ids, to show that the answer holds one item for each row found.
    answer.addId(QStringLiteral("k1"));
    answer.addId(QStringLiteral("k2"));
    return out + example(xmlOf(request), xmlOf(answer));
}

// A report asked for with attributes only: the request and its answer.
std::unique_ptr<ZVReportQueryIq> reportIq(const QString &ns)
{
    // Creates one object of each report class, keeps the first whose namespace matches and deletes
    // the rest, so the caller owns what is returned. An unknown namespace gives null. A new report
    // class must be added to this list, or its section gets no generated body.
    std::unique_ptr<ZVReportQueryIq> out;
    for (ZVReportQueryIq *iq : std::initializer_list<ZVReportQueryIq *>{
             new ZVOrderReportIq, new ZVPaymentReportIq, new ZVOrderDetailReportIq, new ZVSalaryReportIq,
             new ZVTaskLogReportIq, new ZVExpenseReportIq}) {
        if (iq->ns() == ns && !out)
            out.reset(iq);
        else
            delete iq;
    }
    return out;
}

QString reportSection(const QString &ns)
{
    std::unique_ptr<ZVReportQueryIq> request = reportIq(ns);
    // An empty body still leaves a section with its heading, purpose and any details from the
    // note.
    if (!request)
        return QString();
    const bool storeRepeated = ns == QLatin1String("urn:xmpp:zvorderdetailreport");
    QString out = QStringLiteral("- Requests: get. Query attributes only (every one is written, also when empty). "
                                 "The answer carries the figures as JSON text in `report`; its other attributes "
                                 "are written empty")
        + (storeRepeated ? QStringLiteral(" but `store`, which it repeats") : QString())
        + QStringLiteral(" (the answer does not say which period or store it counted).\n");
    request->setType(QXmppIq::Get);
    request->setId(QStringLiteral("r1"));
    // Set for each report alike; whether it appears in the XML depends on what the report's class
    // writes, which is tested below.
    request->setStore(kStore);
    // Together with the end this spans one whole day, 00:00:00 to 23:59:59, as the bullet on the
    // period explains.
    request->setStart(QDateTime(QDate(2024, 5, 1), QTime(0, 0)));
    request->setEnd(QDateTime(QDate(2024, 5, 1), QTime(23, 59, 59)));
    QString asked = xmlOf(*request);
    // Looks at the written XML to learn whether this report has a store attribute. The leading
    // space keeps a longer attribute name that merely ends in "store" from matching.
    const bool storeAttr = asked.contains(QLatin1String(" store="));
    out += (storeAttr ? QStringLiteral("- Store rule: the sender must belong to the query's `store`; a search text "
                                       "passes the search guard and reads only the sender's stores.\n")
                      : QStringLiteral("- Store rule: the query has no `store`: its `sql` names the store "
                                       "(`WHERE store = '...'`), and the sender must belong to it; the text passes "
                                       "the search guard and reads only the sender's stores.\n"))
        + QStringLiteral("- Pushed: nothing.\n");
    if (!storeAttr) {
        // No store attribute: the station's `sql` names the rows, as the
        // WHERE clause of the report's statement.
        out += QStringLiteral("- `sql` is the WHERE clause of the report's own statement and must name the store "
                              "(`WHERE store = '...'`); it may end in GROUP BY, ORDER BY or LIMIT.\n");
        request->setSql(QStringLiteral("WHERE store = '") + kStore + QLatin1Char('\''));
        // Serialized again, because the first text was taken before the sql was set.
        asked = xmlOf(*request);
    }
    out += QStringLiteral("- `start` and `end` limit the rows the report reads (both: the period from `start` to "
                          "`end`, both included, so a day is `00:00:00` to `23:59:59` of that day, as in the example; "
                          "one alone: from `start` on or up to `end`, none: all time), whatever the `sql` ends in.\n");
    if (ns == QLatin1String("urn:xmpp:zvorderdetailreport"))
        out += QStringLiteral("- `sql` is a WHERE clause over `order_detail_tb` for the lines of the orders found; "
                              "empty: every line of those orders. What it ends in (GROUP BY, ORDER BY, LIMIT) holds "
                              "once, for the lines of all those orders together.\n");
    // A fresh object and not the request reused, so the request's period, store and sql don't
    // carry over into the answer. It can't be null, since the same namespace was found above.
    std::unique_ptr<ZVReportQueryIq> answer = reportIq(ns);
    answer->setType(QXmppIq::Result);
    answer->setId(request->id());
    answer->setTo(kTill);
    answer->setReport(QStringLiteral("[...]"));
    if (storeRepeated)
        answer->setStore(kStore);
    if (ns == QLatin1String("urn:xmpp:zvorderreport")) {
        out += QStringLiteral("- `kind`: `DRIVER`, `TOTAL` or empty (see \"Values the server reads\"). `report` is a "
                              "JSON object of lists (`ORDER`, `SALE`, `TIP`, `REFUND`, `TIP_REFUND`, their `_SUM` lists, "
                              "`GRAND`), each entry `name`, `count`, `sum`.\n");
        // Replaces the list placeholder set above, because this report answers with an object and
        // not a list.
        answer->setReport(QStringLiteral("{...}"));
    }
    return out + example(asked, xmlOf(*answer));
}

// Gives the label shown in brackets after the purpose; a kind without a case of its own is called
// "own stanza".
QString kindName(SExtensionEntry::Kind kind)
{
    switch (kind) {
    case SExtensionEntry::Entity: return QStringLiteral("rows");
    case SExtensionEntry::Search: return QStringLiteral("id search");
    case SExtensionEntry::Report: return QStringLiteral("report");
    case SExtensionEntry::Relay: return QStringLiteral("relay between stations");
    case SExtensionEntry::Roster: return QStringLiteral("roster");
    case SExtensionEntry::Presence: return QStringLiteral("presence");
    case SExtensionEntry::VCard: return QStringLiteral("vCard");
    case SExtensionEntry::EntityTime: return QStringLiteral("entity time");
    default: return QStringLiteral("own stanza");
    }
}

// Assembles one section: heading, purpose with kind, generated body, then the note's details. An
// empty namespace is headed "presence", as presence stanzas have none. The extra line break before
// the details is added only when there is a body to separate them from.
QString section(const QString &ns, const QString &kind, const ProtocolNote &note, const QString &body)
{
    QString out = QStringLiteral("### ") + (ns.isEmpty() ? QStringLiteral("presence") : ns) + QStringLiteral("\n\n");
    out += note.purpose + QStringLiteral(" (") + kind + QStringLiteral(")\n\n");
    out += body;
    if (!note.details.isEmpty())
        out += (body.isEmpty() ? QString() : QStringLiteral("\n")) + note.details + QStringLiteral("\n");
    return out + QStringLiteral("\n");
}
}

QString protocolReference()
{
    QString out = protocolIntroduction();
    // Created for its registry, through which the handlers and their descriptors are reached, so
    // it stays in scope for the whole walk.
    InBandServer server;
    SEntityRegistry *registry = server.registry();

    out += QStringLiteral("## Namespaces\n\nIn the order the server tries them.\n\n");
    {
        // The account stanza is written ahead of the table walk. It passes an empty body, so
        // everything after the purpose comes from its note; the descriptor here only holds the
        // wire description that supplies the namespace.
        ProtocolNote note = protocolNote(QStringLiteral("SUser"));
        SEntityDesc d;
        d.wire = SUserHandler::wire();
        out += section(d.wire.ns, QStringLiteral("accounts, on both servers"), note, QString());
    }
    // For an entry that isn't added, two things are required: a non-empty namespace, which
    // *entry.ns tests by its first character, and a custom note. Added entries are always
    // described, even without a note.
    for (const SExtensionEntry &entry : SEntityRegistry::extensionTable()) {
        // A namespace whose handler is wired but not offered is described
        // when it has a note (a station may still send it).
        if (!entry.added && !(*entry.ns && protocolNote(QString::fromLatin1(entry.extension)).custom))
            continue;
        const QString name = QString::fromLatin1(entry.extension);
        const ProtocolNote note = protocolNote(name);
        // May be null, when there is no registry or no handler under that name. The casts below
        // then fail quietly, and only a report still gets a generated body.
        QObject *handler = registry ? registry->handler(name) : nullptr;
        QString body;
        ProtocolNote shown = note;
        if (shown.purpose.isEmpty() && entry.kind == SExtensionEntry::Search)
            shown.purpose = QStringLiteral("Finds rows of ") + code(QString::fromLatin1(entry.table))
                + QStringLiteral(" by a search the station writes");
        if (shown.purpose.isEmpty())
            shown.purpose = QStringLiteral("(undescribed)");
        if (!note.custom) {
            // The handler's class decides before the entry's kind, because the descriptor can only
            // be read from the handler. Reports need none and are built from their namespace.
            // Relays, roster, presence and the like match no branch unless their handler is one of
            // the two classes, and then rely on the note's details.
            if (auto *h = qobject_cast<SEntityHandler *>(handler))
                body = entitySection(entry, h->desc(), note);
            else if (auto *s = qobject_cast<SIdSearchHandler *>(handler))
                body = searchSection(entry, s->desc());
            else if (entry.kind == SExtensionEntry::Report)
                body = reportSection(QString::fromLatin1(entry.ns));
        }
        out += section(QString::fromLatin1(entry.ns), kindName(entry.kind), shown, body);
    }
    return out;
}
