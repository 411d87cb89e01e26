#include "messaging/svcardhandler.h"

#include <QDebug>
#include <QDomDocument>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <functional>
#include <QTextCodec>
#include <QXmlStreamWriter>

#include <QXmppVCardIq.h>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "protocol/zventityiq.h"
#include "protocol/zvutils.h"
#include "frame/shost.h"
#include "streams/sstreamsrelay.h"
#include "streams/xep0199ping.h"
#include "access/saccess.h"
#include "frame/sentityregistry.h"
#include "access/spersonreach.h"
#include "access/sqlscope.h"
#include "frame/spersonmanager.h"
#include "frame/sschema.h"

namespace {
// Why the last read of a vCard's rows on this thread failed.
thread_local QString t_readFailure;
}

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
    QDomElement card = doc.documentElement();
    // Each phone twice: as the standard "TEL" (what a standard client reads
    // as its numbers) and right after it as "PHONE" (the name the stations
    // read).
    for (QDomElement e = card.firstChildElement(QStringLiteral("TEL")); !e.isNull();) {
        QDomElement next = e.nextSiblingElement(QStringLiteral("TEL"));
        QDomElement phone = e.cloneNode(true).toElement();
        phone.setTagName(QStringLiteral("PHONE"));
        card.insertAfter(phone, e);
        e = next;
    }
    writeElement(writer, card);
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
        // A card as the server writes it names each phone twice (TEL and
        // PHONE): one of them is the phone.
        bool twin = false;
        for (const QXmppVCardPhone &p : qAsConst(phones))
            twin = twin || (p.number() == phone.number() && p.type() == phone.type());
        if (twin)
            continue;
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
    // An address that is no account has no card: answered as a ping to it
    // is, from that address.
    if (!own) {
        QXmppStanza::Error none;
        bool refused = XEP0199Ping::noAccountByForm(request.to(), m_server->domain(), &none);
        bool unread = false;
        if (!refused && SStoreAccess::storedAccount(database(), jid, &unread).isEmpty()) {
            refused = true;
            none = unread ? XEP0199Ping::refusal(XEP0199Ping::accountUnreadText(), QXmppStanza::Error::InternalServerError)
                          : XEP0199Ping::refusal(XEP0199Ping::noAccountText());
        }
        if (refused) {
            ZVVCardIq answer;
            answer.setId(request.id());
            answer.setTo(request.from());
            answer.setFrom(request.to());
            answer.setType(QXmppIq::Error);
            answer.setError(none);
            send(answer);
            return;
        }
    }
    // Anyone reads the names; the phones and addresses of a person go only
    // to whom the person's records go (see SPersonReach).
    const SqlScope scope = scopeOf(request);
    const bool read = readVCard(reply, jid) & readPhones(reply, jid, scope) & readAddresses(reply, jid, scope);
    if (!read) {
        // A failed read is not an empty vCard.
        ZVVCardIq failed;
        failed.setId(request.id());
        failed.setTo(request.from());
        failed.setFrom(reply.from());
        failed.setType(QXmppIq::Error);
        failed.setError(QXmppStanza::Error(QXmppStanza::Error::Wait, QXmppStanza::Error::InternalServerError,
                                           QStringLiteral("vCard read failed: ") + t_readFailure));
        send(failed);
        return;
    }
    send(reply);
}

bool SVCardHandler::readRows(const QString &table, const QString &jid,
                            const std::function<void(const QSqlQuery &)> &each, const SqlScope *scope)
{
    // Limited to the people the sender reaches: the condition is on the
    // rows' own `jid`, so every spelling of the JID is read alike.
    QVariantList binds{jid};
    QString statement = ZVSql::select(table) + QStringLiteral(" WHERE jid=?");
    if (scope && !scope->all)
        statement += QStringLiteral(" AND jid IN (") + SPersonReach::accounts(*scope, binds) + QLatin1Char(')');
    QSqlQuery q = zvPrepared(database(), statement);
    for (const QVariant &v : qAsConst(binds))
        q.addBindValue(v);
    qDebug() << ZVSql::select(table) + QStringLiteral(" WHERE jid=?") << jid;
    if (!q.exec()) {
        qDebug() << "select failed:" << table << q.lastError().text();
        t_readFailure = table + QStringLiteral(": ") + ZVMariaDb::failureText(q.lastError());
        return false;
    }
    while (q.next())
        each(q);
    return true;
}

bool SVCardHandler::readVCard(QXmppVCardIq &reply, const QString &jid)
{
    return readRows(QStringLiteral("vcard_tb"), jid, [&](const QSqlQuery &q) {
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
    });
}

bool SVCardHandler::readPhones(QXmppVCardIq &reply, const QString &jid, const SqlScope &scope)
{
    QList<QXmppVCardPhone> phones;
    const bool ok = readRows(QStringLiteral("vcard_phone_tb"), jid, [&](const QSqlQuery &q) {
        QXmppVCardPhone phone;
        phone.setNumber(text(q, QStringLiteral("number")));
        phone.setType(QXmppVCardPhone::Type(q.value(QStringLiteral("type")).toInt()));
        phones << phone;
    }, &scope);
    if (ok)
        reply.setPhones(phones);
    return ok;
}

bool SVCardHandler::readAddresses(QXmppVCardIq &reply, const QString &jid, const SqlScope &scope)
{
    QList<QXmppVCardAddress> addresses;
    const bool ok = readRows(QStringLiteral("vcard_address_tb"), jid, [&](const QSqlQuery &q) {
        QXmppVCardAddress a;
        a.setCountry(text(q, QStringLiteral("country")));
        a.setLocality(text(q, QStringLiteral("locality")));
        a.setPostcode(text(q, QStringLiteral("postcode")));
        a.setRegion(text(q, QStringLiteral("region")));
        a.setStreet(text(q, QStringLiteral("street")));
        a.setType(QXmppVCardAddress::Type(q.value(QStringLiteral("type")).toInt()));
        addresses << a;
    }, &scope);
    if (ok)
        reply.setAddresses(addresses);
    return ok;
}

void SVCardHandler::set(const QXmppVCardIq &request)
{
    const QString owner = sender(request);
    // Only the owner changes a vCard: the set names the sender's own JID
    // (or the server, which stands for the sender).
    if (request.to() != m_server->domain() && !SStoreAccess::sameName(database(), SStoreAccess::bare(request.to()), owner)) {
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
    // The card as it is stored: a photo the card's column cannot hold is
    // left out (the rest of the card is stored).
    QXmppVCardIq stored(request);
    const QString photoRefused = photoLeftOut(request.photo());
    if (!photoRefused.isEmpty()) {
        qDebug() << "vCard photo of" << owner << "left out:" << photoRefused;
        stored.setPhoto(QByteArray());
        stored.setPhotoType(QString());
    }
    QSqlDatabase db = database();
    auto fail = [&](QXmppStanza::Error::Condition condition, const QString &why) {
        ZVVCardIq failure;
        failure.setId(request.id());
        failure.setFrom(owner);
        failure.setTo(request.from());
        setFailure(failure, condition, why);
        send(failure);
    };
    // A value its column cannot hold is refused before anything is
    // written, as in every other write: naming the field.
    const QString refused = valueRefused(db, stored);
    if (!refused.isEmpty()) {
        fail(QXmppStanza::Error::BadRequest, refused);
        return;
    }
    // The three tables change together or not at all.
    const bool tx = db.transaction();
    QString error;
    bool ok = writeVCard(stored, owner, &error);
    ok = writePhones(request, owner, &error) && ok;
    ok = writeAddresses(request, owner, &error) && ok;
    // The card as a get reads it from now on: the fields kept (not the
    // full name, birthday and the like), the phones and addresses of
    // earlier sets with the new ones. The answer and every push say that,
    // so no station keeps what the next get does not give.
    ZVVCardIq card;
    bool readBack = false;
    if (ok) {
        const SqlScope everything = SqlScope::everything();
        readBack = readVCard(card, owner) & readPhones(card, owner, everything) & readAddresses(card, owner, everything);
        ok = readBack;
    }
    if (tx && ok && !db.commit()) {
        // Refused at its commit (nothing of it stored), or its answer lost
        // with the session: the driver's words say which.
        const QSqlError failure = db.lastError();
        db.rollback();
        const QString why = ZVMariaDb::failureText(failure);
        fail(statementCondition(why), QStringLiteral("vCard commit failed: ") + why);
        return;
    }
    if (tx && !ok)
        db.rollback();
    if (!ok) {
        if (error.isEmpty() && !readBack) {
            fail(QXmppStanza::Error::InternalServerError,
                 QStringLiteral("vCard not stored: the card could not be read back: ") + t_readFailure);
            return;
        }
        // The database's reason decides (a value too long for its column
        // is the request's fault, and names the column).
        const QString why = QStringLiteral("vCard not stored");
        fail(statementCondition(error), error.trimmed().isEmpty() ? why : why + QStringLiteral(": ") + error.trimmed());
        return;
    }

    // The stored card, type set, to the owner's bare JID first (what the
    // stations take as the answer by its id), then the answer, type result,
    // to the requester's full address.
    card.setId(request.id());
    card.setType(QXmppIq::Set);
    ZVVCardIq copy(card);
    if (request.from() != owner) {
        copy.setFrom(owner);
        copy.setTo(owner);
        send(copy);
    }
    copy.setFrom(owner);
    copy.setTo(request.from());
    ZVVCardIq answer(copy);
    answer.setType(QXmppIq::Result);
    send(answer);
    pushToFriends(copy, owner);
    Q_EMIT vcardChanged(copy);
}

QString SVCardHandler::photoLeftOut(const QByteArray &photo)
{
    // The photo column holds a short text (a file's id or address): up to
    // 300 characters of the database's character set. An image itself is
    // no such text.
    if (photo.isEmpty())
        return QString();
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(photo.constData(), photo.size(), &state);
    if (state.invalidChars > 0 || photo.contains('\0'))
        return QStringLiteral("not text (an image is not stored: store the image elsewhere and give its address)");
    for (const QChar c : text)
        if (c.isSurrogate())
            return QStringLiteral("a character outside the database's character set");
    if (text.size() > 300)
        return QStringLiteral("longer than 300 characters");
    return QString();
}

QString SVCardHandler::valueRefused(const QSqlDatabase &db, const QXmppVCardIq &card)
{
    // Each value with the field that carries it, its column and where it is.
    struct Value
    {
        QString table, column, field, where, value;
    };
    const QString vcard = QStringLiteral("vcard_tb"), theCard = QStringLiteral("the vCard");
    QList<Value> values{{vcard, QStringLiteral("first_name"), QStringLiteral("N/GIVEN"), theCard, card.firstName()},
                        {vcard, QStringLiteral("last_name"), QStringLiteral("N/FAMILY"), theCard, card.lastName()},
                        {vcard, QStringLiteral("nick_name"), QStringLiteral("NICKNAME"), theCard, card.nickName()}};
    if (!card.emails().isEmpty())
        values << Value{vcard, QStringLiteral("email"), QStringLiteral("EMAIL/USERID"), theCard,
                        card.emails().first().address()};
    const QList<QXmppVCardPhone> phones = card.phones();
    for (int i = 0; i < phones.size(); ++i)
        values << Value{QStringLiteral("vcard_phone_tb"), QStringLiteral("number"), QStringLiteral("TEL/NUMBER"),
                        QStringLiteral("phone %1 of the vCard").arg(i + 1), phones.at(i).number()};
    const QList<QXmppVCardAddress> addresses = card.addresses();
    for (int i = 0; i < addresses.size(); ++i) {
        const QXmppVCardAddress &a = addresses.at(i);
        const QString t = QStringLiteral("vcard_address_tb");
        const QString where = QStringLiteral("address %1 of the vCard").arg(i + 1);
        values << Value{t, QStringLiteral("country"), QStringLiteral("ADR/CTRY"), where, a.country()}
               << Value{t, QStringLiteral("locality"), QStringLiteral("ADR/LOCALITY"), where, a.locality()}
               << Value{t, QStringLiteral("postcode"), QStringLiteral("ADR/PCODE"), where, a.postcode()}
               << Value{t, QStringLiteral("region"), QStringLiteral("ADR/REGION"), where, a.region()}
               << Value{t, QStringLiteral("street"), QStringLiteral("ADR/STREET"), where, a.street()};
    }
    for (const Value &v : qAsConst(values)) {
        const QList<SSchema::Column> *cols = SSchema::columns(db, v.table);
        if (!cols)
            continue;
        for (const SSchema::Column &c : *cols) {
            if (c.name != v.column)
                continue;
            const QString why = SSchema::valueRefusal(&c, v.value);
            if (why.isEmpty())
                break;
            QString shown = v.value.left(40);
            if (shown.size() < v.value.size())
                shown += QStringLiteral("...");
            return QStringLiteral("value refused: %1 (%2) of %3 %4: '%5'").arg(v.field, v.column, v.where, why, shown);
        }
    }
    return QString();
}

bool SVCardHandler::writeRows(const QString &table, const QList<ZVItem> &rows, const QByteArray *photo,
                              QString *error)
{
    const QSqlDatabase db = database();
    const QString upsert = ZVSql::upsert(table);
    QSqlQuery q = zvPrepared(db, upsert);
    bool ok = true;
    for (const ZVItem &row : rows) {
        bindRow(q, table, placeholders(upsert), row, db);
        // The photo goes in as the bytes the vCard carries.
        if (photo)
            q.bindValue(QStringLiteral(":photo"), *photo);
        if (!q.exec()) {
            logWriteFailed(q);
            if (ok && error && error->isEmpty())
                *error = ZVMariaDb::failureText(q.lastError());
            ok = false;
        }
    }
    return ok;
}

bool SVCardHandler::writeVCard(const QXmppVCardIq &request, const QString &jid, QString *error)
{
    ZVItem row;
    row.setValue(QStringLiteral("jid"), jid);
    row.setValue(QStringLiteral("first_name"), request.firstName());
    row.setValue(QStringLiteral("last_name"), request.lastName());
    row.setValue(QStringLiteral("nick_name"), request.nickName());
    const QList<QXmppVCardEmail> emails = request.emails();
    row.setValue(QStringLiteral("email"), emails.isEmpty() ? QString(QLatin1String("")) : emails.first().address());
    const QByteArray photo = request.photo();
    return writeRows(QStringLiteral("vcard_tb"), {row}, &photo, error);
}

bool SVCardHandler::writePhones(const QXmppVCardIq &request, const QString &jid, QString *error)
{
    QList<ZVItem> rows;
    for (const QXmppVCardPhone &phone : request.phones()) {
        ZVItem row;
        row.setValue(QStringLiteral("jid"), jid);
        row.setValue(QStringLiteral("number"), phone.number());
        row.setValue(QStringLiteral("type"), QString::number(int(phone.type())));
        rows << row;
    }
    return writeRows(QStringLiteral("vcard_phone_tb"), rows, nullptr, error);
}

bool SVCardHandler::writeAddresses(const QXmppVCardIq &request, const QString &jid, QString *error)
{
    QList<ZVItem> rows;
    for (const QXmppVCardAddress &a : request.addresses()) {
        ZVItem row;
        row.setValue(QStringLiteral("jid"), jid);
        row.setValue(QStringLiteral("country"), a.country());
        row.setValue(QStringLiteral("locality"), a.locality());
        row.setValue(QStringLiteral("postcode"), a.postcode());
        row.setValue(QStringLiteral("region"), a.region());
        row.setValue(QStringLiteral("street"), a.street());
        row.setValue(QStringLiteral("type"), QString::number(int(a.type())));
        rows << row;
    }
    return writeRows(QStringLiteral("vcard_address_tb"), rows, nullptr, error);
}

void SVCardHandler::pushToFriends(const QXmppVCardIq &iq, const QString &owner)
{
    if (!m_personManager)
        return;
    QStringList friends = m_personManager->personFor(owner)->friends();
    if (friends.isEmpty())
        return;
    // A push reaches only a friend with a stream: the others are not asked
    // about (so a roster of many friends costs what its online ones do).
    if (SStreamsRelay *relay = m_server->relay(); relay && relay->isRunning()) {
        bool ok = false;
        QStringList online;
        for (const SStreamsRelay::Place &p : relay->placesOf(database(), friends, &ok))
            if (!online.contains(p.account))
                online << p.account;
        if (ok)
            friends = online;
    } else {
        QStringList online;
        for (const QString &person : qAsConst(friends))
            if (m_server->hasStream(person))
                online << person;
        friends = online;
    }
    // Each friend gets what its own get of the card gives: the phones and
    // addresses only where it reaches the owner (see SPersonReach).
    SEntityRegistry *reg = registry();
    const SStoreAccess *access = reg ? reg->access() : nullptr;
    QStringList reached, others;
    for (const QString &person : friends) {
        SqlScope scope;
        scope.all = access && access->readsEveryStore(person);
        scope.sender = person;
        (SPersonReach::reaches(database(), scope, owner) ? reached : others) << person;
    }
    ZVVCardIq copy(iq);
    copy.setType(QXmppIq::Result);
    // Friends logged in to another process get it there.
    if (!reached.isEmpty())
        m_server->sendToEachAnywhere(copy, reached);
    if (others.isEmpty())
        return;
    copy.setPhones({});
    copy.setAddresses({});
    m_server->sendToEachAnywhere(copy, others);
}

// ---------------------------------------------------------------- vCard search

const ZVSearchWire &ZVVCardSearchIq::wire()
{
    static const ZVSearchWire w = [] {
        ZVSearchWire d;
        d.ns = kSearchNs;
        d.hasTail = true;
        d.hasPeriod = true;
        return d;
    }();
    return w;
}

ZVVCardSearchIq::ZVVCardSearchIq() : ZVIdSearchIq(&wire()) {}

bool ZVVCardSearchIq::isVCardSearchIq(const QDomElement &element)
{
    return ZVEntityIq::hasQueryNamespace(element, kSearchNs);
}

void ZVVCardSearchIq::parseElementFromChild(const QDomElement &element)
{
    ZVIdSearchIq::parseElementFromChild(element);
    m_kind = element.firstChildElement(QStringLiteral("query")).attribute(QStringLiteral("kind"));
}

void ZVVCardSearchIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    writer->writeStartElement(QStringLiteral("query"));
    writer->writeAttribute(QStringLiteral("xmlns"), kSearchNs);
    writer->writeAttribute(QStringLiteral("sql"), sql());
    writer->writeAttribute(QStringLiteral("kind"), m_kind);
    writer->writeAttribute(QStringLiteral("tail"), tail());
    writer->writeAttribute(QStringLiteral("start"), ZVUtils::dateToString(start()));
    writer->writeAttribute(QStringLiteral("end"), ZVUtils::dateToString(end()));
    for (const QString &id : ids()) {
        writer->writeStartElement(QStringLiteral("item"));
        if (!id.isEmpty())
            writer->writeAttribute(QStringLiteral("id"), id);
        writer->writeEndElement();
    }
    writer->writeEndElement();
}

SSearchDesc SVCardSearchHandler::searchDesc()
{
    SSearchDesc d;
    d.wire.ns = kSearchNs;
    d.shape = SSearchDesc::PlainPeriod;
    d.rule.tables = QStringList{QStringLiteral("vcard_tb"), QStringLiteral("vcard_phone_tb"),
                                QStringLiteral("vcard_address_tb")};
    return d;
}

SVCardSearchHandler::SVCardSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SIdSearchHandler(server, personManager, parent, searchDesc())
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
    if (!periodAccepted(request))
        return;
    // No text, no search: the period alone finds nothing.
    if (!request.sql().isEmpty()) {
        QString refused;
        const QString text = statement(request, &refused);
        if (!refused.isEmpty()) {
            qDebug() << "station sql refused:" << sender(request) << refused << request.sql();
            refuse(request, kSearchNs, QStringLiteral("refused: ") + refused, false);
            return;
        }
        QStringList keys;
        bool failed = false;
        QString error;
        if (!runStatement(request, request.sql(), text, keys, failed, &error))
            return;
        if (failed)
            setFailure(reply, statementCondition(error), QStringLiteral("search failed: ") + stationErrorText(error, request.sql()));
        for (const QString &key : qAsConst(keys))
            reply.addId(key);
    }
    send(reply);
}

// A look-up's parameters are a JSON object in the request's `sql`: the store
// asked for (the sender must belong to it), what to match and the limit.
// Whatever the text matches, only the addresses of the people the sender
// reaches are read (see SPersonReach): `statement` holds "%1" where
// that condition on `column` goes, after the match's placeholder and before
// the limit's.
void SVCardSearchHandler::addressLookup(const ZVVCardSearchIq &request, const QString &statement,
                                        const QString &column,
                                        const std::function<QString(const QJsonObject &)> &match)
{
    ZVVCardSearchIq reply;
    startReply(reply, request);
    const QJsonDocument doc = QJsonDocument::fromJson(request.sql().toUtf8());
    if (doc.isObject()) {
        const QJsonObject params = doc.object();
        const QString store = params.value(QStringLiteral("store")).toString();
        if (!allowStores(request, {store})) {
            refuseStores(request, kSearchNs);
            return;
        }
        QVariantList binds{match(params)};
        const SqlScope scope = scopeOf(request);
        const QString reached = scope.all ? QString()
                                          : QStringLiteral(" AND %1 IN (%2)").arg(column, SPersonReach::accounts(scope, binds));
        binds << limitOf(params.value(QStringLiteral("limit")));
        QSqlQuery q = zvPrepared(database(), statement.arg(reached));
        for (const QVariant &v : qAsConst(binds))
            q.addBindValue(v);
        if (!addressRowsToItems(reply, q))
            statementFailed(reply, QStringLiteral("address look-up failed"), q.lastError());
    }
    send(reply);
}

void SVCardSearchHandler::addressByPhone(const ZVVCardSearchIq &request)
{
    addressLookup(request,
                  QStringLiteral("SELECT vcard_address_tb.* FROM vcard_address_tb INNER JOIN vcard_phone_tb "
                                 "on vcard_address_tb.jid=vcard_phone_tb.jid "
                                 "WHERE (vcard_phone_tb.number=? AND vcard_address_tb.street<>'')%1 "
                                 "ORDER BY vcard_address_tb.created_on DESC LIMIT ?"),
                  QStringLiteral("vcard_address_tb.jid"),
                  [](const QJsonObject &params) { return params.value(QStringLiteral("phone")).toString(); });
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
    // One row per street among the addresses the sender reaches: the newest
    // address row of it.
    addressLookup(request,
                  QStringLiteral(
                      "SELECT x.* FROM (SELECT a.*, ROW_NUMBER() OVER (PARTITION BY a.street "
                      "ORDER BY a.created_on DESC, a.jid DESC, a.type DESC) AS street_rank "
                      "FROM vcard_address_tb a WHERE a.street REGEXP ?%1) x WHERE x.street_rank = 1 "
                      "ORDER BY x.created_on DESC LIMIT ?"),
                  QStringLiteral("a.jid"),
                  [](const QJsonObject &params) { return streetPattern(params.value(QStringLiteral("str")).toString()); });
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
        reply.addId(QString::fromUtf8(QJsonDocument(address).toJson(QJsonDocument::Indented)));
    }
    return true;
}
