#include "messaging/svcardhandler.h"

#include <QDebug>
#include <QDomDocument>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QXmlStreamWriter>

#include <QXmppVCardIq.h>

#include "protocol/zventityiq.h"
#include "protocol/zvsqlconditions.h"
#include "protocol/zvutils.h"
#include "server/inbandserver.h"
#include "server/saccess.h"
#include "server/sentityregistry.h"
#include "server/spersonmanager.h"
#include "server/sqlguard.h"

namespace {
const QString kSearchNs = QStringLiteral("urn:xmpp:zvvcardsearch");

QString text(const QSqlQuery &q, const QString &column)
{
    const QVariant v = q.value(column);
    return v.isNull() ? QString(QLatin1String("")) : v.toString();
}

// The two lines of a failed vCard write: the statement and its bound values.
void logWriteFailed(const QSqlQuery &q)
{
    qDebug() << q.lastQuery() << q.lastError().text();
    const QVariantList values = q.boundValues().values();
    qDebug() << values;
}
}

namespace {
// Writes a parsed element and everything in it.
void writeElement(QXmlStreamWriter *writer, const QDomElement &element)
{
    writer->writeStartElement(element.tagName());
    const QDomNamedNodeMap attrs = element.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        const QDomAttr a = attrs.item(i).toAttr();
        writer->writeAttribute(a.name(), a.value());
    }
    for (QDomNode n = element.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.isElement())
            writeElement(writer, n.toElement());
        else if (n.isText() || n.isCDATASection())
            writer->writeCharacters(n.nodeValue());
    }
    writer->writeEndElement();
}
}

void ZVVCardIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    // The library writes the vCard; only the name of the phone entries changes.
    QString text;
    {
        QXmlStreamWriter own(&text);
        QXmppVCardIq::toXmlElementFromChild(&own);
    }
    QDomDocument doc;
    if (!doc.setContent(text)) {
        QXmppVCardIq::toXmlElementFromChild(writer);
        return;
    }
    const QDomElement card = doc.documentElement();
    for (QDomElement e = card.firstChildElement(QStringLiteral("TEL")); !e.isNull();) {
        QDomElement next = e.nextSiblingElement(QStringLiteral("TEL"));
        e.setTagName(QStringLiteral("PHONE"));
        e = next;
    }
    writeElement(writer, card);
}

SVCardHandler::SVCardHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SVCardHandler::parseVCard(QXmppVCardIq &iq, const QDomElement &stanza)
{
    iq.parse(stanza);
    // The library reads phones as "TEL"; stations may also write "PHONE".
    QList<QXmppVCardPhone> phones = iq.phones();
    const QDomElement card = stanza.firstChildElement(QStringLiteral("vCard"));
    bool extra = false;
    for (QDomElement e = card.firstChildElement(QStringLiteral("PHONE")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("PHONE"))) {
        QXmppVCardPhone phone;
        phone.parse(e);
        phones << phone;
        extra = true;
    }
    if (extra)
        iq.setPhones(phones);
}

void SVCardHandler::handleIq(QDomElement stanza)
{
    QXmppVCardIq request{QString()};
    parseVCard(request, stanza);
    if (request.type() == QXmppIq::Get)
        get(request);
    else if (request.type() == QXmppIq::Set)
        set(request);
}

void SVCardHandler::get(const QXmppVCardIq &request)
{
    ZVVCardIq reply;
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    const bool own = request.to() == m_server->domain();
    reply.setFrom(own ? QString() : request.to());
    // A vCard belongs to an account: a get to one of its streams (a full
    // JID) reads the vCard a set from that stream stored, the bare JID's.
    const QString jid = own ? sender(request) : SStoreAccess::bare(request.to());
    const bool read = readVCard(reply, jid) & readPhones(reply, jid) & readAddresses(reply, jid);
    if (!read) {
        // A failed read is not an empty vCard.
        ZVVCardIq failed;
        failed.setId(request.id());
        failed.setTo(request.from());
        failed.setFrom(reply.from());
        failed.setType(QXmppIq::Error);
        failed.setError(QXmppStanza::Error(QXmppStanza::Error::Wait, QXmppStanza::Error::InternalServerError,
                                           QStringLiteral("vCard read failed")));
        send(failed);
        return;
    }
    send(reply);
}

bool SVCardHandler::readVCard(QXmppVCardIq &reply, const QString &jid)
{
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT * FROM vcard_tb WHERE jid=?"));
    q.addBindValue(jid);
    qDebug() << q.lastQuery() << jid;
    if (!q.exec()) {
        qDebug() << "select failed: vcard_tb" << q.lastError().text();
        return false;
    }
    if (!q.next())
        return true;
    QByteArray photo = q.value(QStringLiteral("photo")).toString().toUtf8();
    const int zero = photo.indexOf('\0');
    if (zero >= 0)
        photo.truncate(zero);
    reply.setPhoto(photo);
    reply.setFirstName(text(q, QStringLiteral("first_name")));
    reply.setLastName(text(q, QStringLiteral("last_name")));
    reply.setNickName(text(q, QStringLiteral("nick_name")));
    QXmppVCardEmail email;
    email.setType(QXmppVCardEmail::Internet);
    email.setAddress(text(q, QStringLiteral("email")));
    reply.setEmails({email});
    return true;
}

bool SVCardHandler::readPhones(QXmppVCardIq &reply, const QString &jid)
{
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT * FROM vcard_phone_tb WHERE jid=?"));
    q.addBindValue(jid);
    qDebug() << q.lastQuery() << jid;
    QList<QXmppVCardPhone> phones;
    if (!q.exec()) {
        qDebug() << "select failed: vcard_phone_tb" << q.lastError().text();
        return false;
    }
    {
        while (q.next()) {
            QXmppVCardPhone phone;
            phone.setNumber(text(q, QStringLiteral("number")));
            phone.setType(QXmppVCardPhone::Type(q.value(QStringLiteral("type")).toInt()));
            phones << phone;
        }
    }
    reply.setPhones(phones);
    return true;
}

bool SVCardHandler::readAddresses(QXmppVCardIq &reply, const QString &jid)
{
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT * FROM vcard_address_tb WHERE jid=?"));
    q.addBindValue(jid);
    qDebug() << q.lastQuery() << jid;
    QList<QXmppVCardAddress> addresses;
    if (!q.exec()) {
        qDebug() << "select failed: vcard_address_tb" << q.lastError().text();
        return false;
    }
    {
        while (q.next()) {
            QXmppVCardAddress a;
            a.setCountry(text(q, QStringLiteral("country")));
            a.setLocality(text(q, QStringLiteral("locality")));
            a.setPostcode(text(q, QStringLiteral("postcode")));
            a.setRegion(text(q, QStringLiteral("region")));
            a.setStreet(text(q, QStringLiteral("street")));
            a.setType(QXmppVCardAddress::Type(q.value(QStringLiteral("type")).toInt()));
            addresses << a;
        }
    }
    reply.setAddresses(addresses);
    return true;
}

void SVCardHandler::set(const QXmppVCardIq &request)
{
    const QString owner = sender(request);
    // Only the owner changes a vCard: the set names the sender's own JID
    // (or the server, which stands for the sender).
    if (request.to() != m_server->domain() && SStoreAccess::bare(request.to()) != owner) {
        qDebug() << "vcard refused:" << owner << "to" << request.to();
        ZVVCardIq refusal;
        refusal.setId(request.id());
        refusal.setTo(request.from());
        refusal.setType(QXmppIq::Error);
        refusal.setError(QXmppStanza::Error(QXmppStanza::Error::Auth, QXmppStanza::Error::Forbidden,
                                            QStringLiteral("not the owner of the vCard")));
        send(refusal);
        return;
    }
    // The three tables change together or not at all.
    QSqlDatabase db = database();
    const bool tx = db.transaction();
    bool ok = writeVCard(request, owner);
    ok = writePhones(request, owner) && ok;
    ok = writeAddresses(request, owner) && ok;
    if (tx) {
        if (ok)
            db.commit();
        else
            db.rollback();
    }
    if (!ok) {
        ZVVCardIq failure;
        failure.setId(request.id());
        failure.setFrom(owner);
        failure.setTo(request.from());
        failure.setType(QXmppIq::Error);
        failure.setError(QXmppStanza::Error(QXmppStanza::Error::Modify, QXmppStanza::Error::NotAcceptable,
                                            QStringLiteral("vCard not stored")));
        send(failure);
        return;
    }

    ZVVCardIq copy(request);
    if (request.from() != owner) {
        copy.setFrom(owner);
        copy.setTo(owner);
        send(copy);
    }
    copy.setFrom(owner);
    copy.setTo(request.from());
    send(copy);
    pushToFriends(copy);
    Q_EMIT vcardChanged(copy);
}

bool SVCardHandler::writeVCard(const QXmppVCardIq &request, const QString &jid)
{
    QSqlQuery q(database());
    q.prepare(QStringLiteral("INSERT INTO vcard_tb (jid, photo, first_name, last_name, nick_name, email) "
                             "VALUES (:jid, :photo, :first_name, :last_name, :nick_name, :email) "
                             "ON DUPLICATE KEY UPDATE photo=VALUES(photo), first_name=VALUES(first_name), "
                             "last_name=VALUES(last_name), nick_name=VALUES(nick_name), email=VALUES(email)"));
    q.bindValue(QStringLiteral(":jid"), jid);
    q.bindValue(QStringLiteral(":photo"), request.photo());
    q.bindValue(QStringLiteral(":first_name"), request.firstName());
    q.bindValue(QStringLiteral(":last_name"), request.lastName());
    q.bindValue(QStringLiteral(":nick_name"), request.nickName());
    const QList<QXmppVCardEmail> emails = request.emails();
    q.bindValue(QStringLiteral(":email"), emails.isEmpty() ? QString(QLatin1String("")) : emails.first().address());
    if (q.exec())
        return true;
    logWriteFailed(q);
    return false;
}

bool SVCardHandler::writePhones(const QXmppVCardIq &request, const QString &jid)
{
    bool ok = true;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("INSERT INTO vcard_phone_tb (jid, number, type) VALUES (:jid, :number, :type) "
                             "ON DUPLICATE KEY UPDATE number=VALUES(number) "));
    for (const QXmppVCardPhone &phone : request.phones()) {
        q.bindValue(QStringLiteral(":jid"), jid);
        q.bindValue(QStringLiteral(":number"), phone.number());
        q.bindValue(QStringLiteral(":type"), int(phone.type()));
        if (!q.exec()) {
            logWriteFailed(q);
            ok = false;
        }
    }
    return ok;
}

bool SVCardHandler::writeAddresses(const QXmppVCardIq &request, const QString &jid)
{
    bool ok = true;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("INSERT INTO vcard_address_tb (jid, country, locality, postcode, region, street, type) "
                             "VALUES (:jid, :country, :locality, :postcode, :region, :street, :type) "
                             "ON DUPLICATE KEY UPDATE country=VALUES(country), locality=VALUES(locality), "
                             "postcode=VALUES(postcode), region=VALUES(region), street=VALUES(street) "));
    for (const QXmppVCardAddress &a : request.addresses()) {
        q.bindValue(QStringLiteral(":jid"), jid);
        q.bindValue(QStringLiteral(":country"), a.country());
        q.bindValue(QStringLiteral(":locality"), a.locality());
        q.bindValue(QStringLiteral(":postcode"), a.postcode());
        q.bindValue(QStringLiteral(":region"), a.region());
        q.bindValue(QStringLiteral(":street"), a.street());
        q.bindValue(QStringLiteral(":type"), int(a.type()));
        if (!q.exec()) {
            logWriteFailed(q);
            ok = false;
        }
    }
    return ok;
}

void SVCardHandler::pushToFriends(const QXmppVCardIq &iq)
{
    if (!m_personManager)
        return;
    const QStringList friends = m_personManager->personFor(iq.from())->friends();
    if (friends.isEmpty())
        return;
    ZVVCardIq copy(iq);
    copy.setType(QXmppIq::Result);
    m_server->sendToEach(copy, friends);
}

// ---------------------------------------------------------------- vCard search

ZVVCardSearchIq::ZVVCardSearchIq() : QXmppIq(QXmppIq::Get) {}

bool ZVVCardSearchIq::isVCardSearchIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, kSearchNs);
}

void ZVVCardSearchIq::parseElementFromChild(const QDomElement &element)
{
    const QDomElement query = element.firstChildElement(QStringLiteral("query"));
    for (QDomElement e = query.firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement())
        m_items.append(Row{e.attribute(QStringLiteral("id"))});
    m_kind = query.attribute(QStringLiteral("kind"));
    m_sql = query.attribute(QStringLiteral("sql"));
    m_tail = query.attribute(QStringLiteral("tail"));
    m_start = ZVUtils::stringToDate(query.attribute(QStringLiteral("start")));
    m_end = ZVUtils::stringToDate(query.attribute(QStringLiteral("end")));
}

void ZVVCardSearchIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), kSearchNs);
    writer->writeAttribute(QStringLiteral("sql"), m_sql);
    writer->writeAttribute(QStringLiteral("kind"), m_kind);
    writer->writeAttribute(QStringLiteral("tail"), m_tail);
    writer->writeAttribute(QStringLiteral("start"), ZVUtils::dateToString(m_start));
    writer->writeAttribute(QStringLiteral("end"), ZVUtils::dateToString(m_end));
    for (const Row &r : m_items) {
        writer->writeStartElement(QStringLiteral("item"));
        if (!r.id.isEmpty())
            writer->writeAttribute(QStringLiteral("id"), r.id);
        writer->writeEndElement();
    }
    writer->writeEndElement();
}

SVCardSearchHandler::SVCardSearchHandler(InBandServer *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
}

void SVCardSearchHandler::handleIq(QDomElement stanza)
{
    ZVVCardSearchIq request;
    request.parse(stanza);
    if (request.type() == QXmppIq::Get)
        search(request);
}

void SVCardSearchHandler::search(const ZVVCardSearchIq &request)
{
    if (request.kind() == QLatin1String("ADDRESSBYPHONE"))
        addressByPhone(request);
    else if (request.kind() == QLatin1String("ADDRESSBYSTRING"))
        addressByStreet(request);
    else
        idSearch(request);
}

namespace {
void startReply(ZVVCardSearchIq &reply, const ZVVCardSearchIq &request)
{
    reply.setId(request.id());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
}

// A whole number within the signed 32-bit range; 0 otherwise.
int limitOf(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (d != double(qint64(d)) || d < -2147483648.0 || d > 2147483647.0)
        return 0;
    return int(d);
}
}

void SVCardSearchHandler::idSearch(const ZVVCardSearchIq &request)
{
    ZVVCardSearchIq reply;
    startReply(reply, request);
    SqlGuardRule rule;
    rule.tables = QStringList{QStringLiteral("vcard_tb"), QStringLiteral("vcard_phone_tb"),
                              QStringLiteral("vcard_address_tb")};
    QString refused;
    QString error;
    bool ok = true;
    if (!request.sql().isEmpty()) {
        refused = SqlGuard::check(request.sql(), rule);
        if (refused.isEmpty()) {
            const QString text = request.sql() + createdOnCondition(request.start(), request.end());
            SEntityRegistry *reg = registry();
            ok = reg && reg->stationSql()
                && reg->stationSql()->run(
                    database(), text, rule, scopeOf(request),
                    [&](const QSqlQuery &q) {
                        const int idx = q.record().indexOf(QStringLiteral("id"));
                        reply.addItem(ZVVCardSearchIq::Row{idx < 0 ? QString() : q.value(idx).toString()});
                    },
                    &refused, &error);
        }
    }
    if (!refused.isEmpty()) {
        qDebug() << "station sql refused:" << sender(request) << refused << request.sql();
        refuse(request, kSearchNs, QStringLiteral("refused: ") + refused, false);
        return;
    }
    if (!ok) {
        qDebug() << "search failed:" << error;
        reply.setType(QXmppIq::Error);
    }
    send(reply);
}

void SVCardSearchHandler::addressByPhone(const ZVVCardSearchIq &request)
{
    ZVVCardSearchIq reply;
    startReply(reply, request);
    const QJsonDocument doc = QJsonDocument::fromJson(request.sql().toUtf8());
    if (doc.isObject()) {
        const QJsonObject params = doc.object();
        const QString store = params.value(QStringLiteral("store")).toString();
        if (!allowStores(request, {store})) {
            refuse(request, kSearchNs, QStringLiteral("store access"));
            return;
        }
        QSqlQuery q(database());
        q.prepare(QStringLiteral("SELECT vcard_address_tb.* FROM vcard_address_tb INNER JOIN vcard_phone_tb "
                                 "on vcard_address_tb.jid=vcard_phone_tb.jid "
                                 "WHERE (vcard_phone_tb.number=? AND vcard_address_tb.street<>'') "
                                 "ORDER BY vcard_address_tb.created_on DESC LIMIT ?"));
        q.addBindValue(params.value(QStringLiteral("phone")).toString());
        q.addBindValue(limitOf(params.value(QStringLiteral("limit"))));
        if (!addressRowsToItems(reply, q))
            reply.setType(QXmppIq::Error);
    }
    send(reply);
}

QString SVCardSearchHandler::streetPattern(const QString &text)
{
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    QString escaped;
    for (const QChar c : text) {
        if (special.contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    // The start of a word, in a form MariaDB and MySQL 8 both accept.
    return QStringLiteral("(^|[^[:alnum:]_])") + escaped;
}

void SVCardSearchHandler::addressByStreet(const ZVVCardSearchIq &request)
{
    ZVVCardSearchIq reply;
    startReply(reply, request);
    const QJsonDocument doc = QJsonDocument::fromJson(request.sql().toUtf8());
    if (doc.isObject()) {
        const QJsonObject params = doc.object();
        const QString store = params.value(QStringLiteral("store")).toString();
        if (!allowStores(request, {store})) {
            refuse(request, kSearchNs, QStringLiteral("store access"));
            return;
        }
        // One row per street: the newest address row of it.
        QSqlQuery q(database());
        q.prepare(QStringLiteral(
            "SELECT a.* FROM vcard_address_tb a WHERE a.street REGEXP ? AND NOT EXISTS ("
            "SELECT 1 FROM vcard_address_tb b WHERE b.street = a.street AND (b.created_on > a.created_on "
            "OR (b.created_on = a.created_on AND (b.jid > a.jid OR (b.jid = a.jid AND b.type > a.type))))) "
            "ORDER BY a.created_on DESC LIMIT ?"));
        q.addBindValue(streetPattern(params.value(QStringLiteral("str")).toString()));
        q.addBindValue(limitOf(params.value(QStringLiteral("limit"))));
        if (!addressRowsToItems(reply, q))
            reply.setType(QXmppIq::Error);
    }
    send(reply);
}

bool SVCardSearchHandler::addressRowsToItems(ZVVCardSearchIq &reply, QSqlQuery &query)
{
    qDebug() << "search str: " + query.lastQuery() << query.boundValues().values();
    if (!query.exec()) {
        qDebug() << query.lastError().text();
        return false;
    }
    while (query.next()) {
        QJsonObject address;
        address.insert(QStringLiteral("bjid"), text(query, QStringLiteral("jid")));
        address.insert(QStringLiteral("city"), text(query, QStringLiteral("locality")));
        address.insert(QStringLiteral("country"), text(query, QStringLiteral("country")));
        address.insert(QStringLiteral("state"), text(query, QStringLiteral("region")));
        address.insert(QStringLiteral("street"), text(query, QStringLiteral("street")));
        address.insert(QStringLiteral("zip"), text(query, QStringLiteral("postcode")));
        reply.addItem(ZVVCardSearchIq::Row{QString::fromUtf8(QJsonDocument(address).toJson(QJsonDocument::Indented))});
    }
    return true;
}
