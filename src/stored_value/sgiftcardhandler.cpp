#include "stored_value/sgiftcardhandler.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvpersonreach.h"
#include "database/zvquerycache.h"

namespace {
const ZVField text(const char *attr, const char *column = "")
{
    return ZVField{QString::fromLatin1(attr), ZVFieldType::Text, QString::fromLatin1(column)};
}

const QString kReadBalance = QStringLiteral("read_balance");

// A balance in cents, as money compares.
qint64 cents(double value)
{
    return qRound64(value * 100.0);
}
}

SGiftCardHandler::SGiftCardHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

void SGiftCardHandler::writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply)
{
    ZVItem marked(row);
    marked.setStatus(QStringLiteral("ERROR"));
    SEntityHandler::writeFailed(marked, query, reply);
}

void SGiftCardHandler::set(ZVEntityIq &request)
{
    bool fromRead = false;
    for (const ZVItem &row : request.itemsRef())
        fromRead = fromRead || !row.value(kReadBalance).isEmpty();
    if (!fromRead) {
        SEntityHandler::set(request);
        return;
    }
    if (!admitsWrite(request))
        return;
    ZVEntityIq reply = makeReply(request, true);
    reply.setType(m_desc.setReplyType);
    Written count;
    for (const ZVItem &row : request.itemsRef()) {
        if (row.value(kReadBalance).isEmpty()) {
            const Written one = writeRows(request, {row}, reply);
            count.written += one.written;
            count.refused += one.refused;
            if (count.refusal.isEmpty())
                count.refusal = one.refusal;
        } else {
            writeFromRead(request, row, reply, count);
        }
    }
    if (count.refused > 0 && count.written == 0 && reply.itemsRef().isEmpty()) {
        refuse(request, m_desc.wire.ns, count.refusal);
        return;
    }
    stampVersion(reply, request, count.written > 0);
    send(reply);
    // Each store's stations get the cards written (never a row refused), as
    // a set without read_balance reaches them: the answer's rows as stored.
    ZVEntityIq written = storedPart(reply);
    if (count.written == 0 || written.itemsRef().isEmpty())
        return;
    announceEach(request, written);
}

void SGiftCardHandler::announce(ZVEntityIq &reply)
{
    // The other stations get each card written as stored; a row the set did
    // not store goes to its sender alone, and a set that stored none goes
    // to no one.
    const ZVEntityIq written = storedPart(reply);
    if (someNotStored() && written.itemsRef().isEmpty())
        return;
    ZVEntityIq copy(written);
    copy.clearItems();
    QSqlQuery q = zvPrepared(database(), m_select + QStringLiteral(" WHERE card_number=?"));
    for (const ZVItem &row : written.itemsRef()) {
        q.addBindValue(row.value(QStringLiteral("card_number")));
        ZVEntityIq stored(&m_desc.wire);
        if (q.exec())
            readRows(q, stored);
        if (stored.itemsRef().isEmpty())
            copy.addItem(row);
        for (const ZVItem &r : stored.itemsRef())
            copy.addItem(r);
    }
    Q_EMIT dataChanged(copy.store(), copy);
}

void SGiftCardHandler::writeFromRead(const ZVEntityIq &request, const ZVItem &row, ZVEntityIq &reply,
                                     Written &count)
{
    // The card is locked while its stored balance is compared with the one
    // the till read and the new one written: tills that send at once are
    // taken one after another, and each compares with what the one before
    // it wrote.
    QSqlDatabase db = database();
    const QString number = row.value(QStringLiteral("card_number"));
    ZVItem answered(row);
    answered.remove(kReadBalance);
    if (!db.transaction()) {
        statementFailed(reply, QStringLiteral("gift card not written: no transaction"), db.lastError());
        return;
    }
    QSqlQuery lock = zvPrepared(db, QStringLiteral("SELECT balance FROM gift_card_tb WHERE card_number=? FOR UPDATE"));
    lock.addBindValue(number);
    if (!lock.exec()) {
        db.rollback();
        const int at = reply.itemsRef().size();
        writeFailed(answered, lock, reply);
        notStored(reply, at);
        return;
    }
    if (!lock.next()) {
        db.rollback();
        qDebug() << "gift card set from a read balance, no card:" << sender(request) << number;
        setFailure(reply, QXmppStanza::Error::ItemNotFound,
                   QStringLiteral("gift card not found: ") + number);
        return;
    }
    bool readable = false;
    const double read = row.value(kReadBalance).toDouble(&readable);
    if (!readable) {
        db.rollback();
        setFailure(reply, QXmppStanza::Error::BadRequest,
                   QStringLiteral("read_balance is not a number: ") + row.value(kReadBalance));
        return;
    }
    const double stored = lock.value(0).toDouble();
    if (cents(stored) != cents(read)) {
        db.rollback();
        qDebug() << "gift card set from a stale balance refused:" << sender(request) << number
                 << row.value(kReadBalance) << stored;
        answered.setValue(QStringLiteral("balance"), zvNumber(stored));
        answered.setStatus(QStringLiteral("ERROR"));
        setFailure(reply, QXmppStanza::Error::Conflict,
                   QStringLiteral("gift card balance changed: stored balance ") + zvNumber(stored)
                       + QStringLiteral(", read ") + row.value(kReadBalance));
        const int at = reply.itemsRef().size();
        reply.addItem(answered);
        notStored(reply, at);
        return;
    }
    const int at = reply.itemsRef().size();
    const Written one = writeRows(request, {answered}, reply);
    if (one.written > 0 && !db.commit()) {
        statementFailed(reply, QStringLiteral("gift card not written"), db.lastError());
        db.rollback();
        notStored(reply, at);
        return;
    }
    if (one.written == 0)
        db.rollback();
    count.written += one.written;
    count.refused += one.refused;
    if (count.refusal.isEmpty())
        count.refusal = one.refusal;
}

SEntityDesc SGiftCardHandler::entityDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvgiftcard");
    d.wire.fields = {text("bjid", "user_gid"), text("store"), text("card_number"), text("status"),
                     {QStringLiteral("balance"), ZVFieldType::Double, QString()},
                     // Text, so that it stays absent when not sent; a number.
                     {kReadBalance, ZVFieldType::Text, QString()}};
    d.wire.queryAttrs = {text("store")};
    d.table = QStringLiteral("gift_card_tb");
    d.getKeys = QStringList{QStringLiteral("card_number")};
    d.getReplyStore = true;
    d.setReplyFrom = false;
    d.newIdAttr.clear();
    d.keyAttrs = QStringList{QStringLiteral("card_number")};
    d.stampCreatedOn = false;
    d.failureLabel = QStringLiteral("error inserting gift card item ...");
    d.echoFailed = true;
    return d;
}

SGiftCardStatusHandler::SGiftCardStatusHandler(SHost *server, SPersonManager *personManager,
                                               QObject *parent)
    : SEntityHandler(server, personManager, parent, entityDesc())
{
}

SEntityDesc SGiftCardStatusHandler::entityDesc()
{
    SEntityDesc d;
    d.wire.ns = QStringLiteral("urn:xmpp:zvgiftcardstatus");
    d.wire.fields = {text("id"),    text("status"),      text("jid"),   text("station"), text("name"),
                     text("value"), text("card_number"), text("store"),
                     {QStringLiteral("time_stamp"), ZVFieldType::DateTime, QString()}};
    d.wire.queryAttrs = {text("store")};
    d.table = QStringLiteral("gift_card_status_tb");
    d.getKeys = QStringList{QStringLiteral("card_number")};
    d.getReplyStore = false;
    d.setReplyFrom = true;
    d.keyAttrs = QStringList{QStringLiteral("id")};
    d.stampCreatedOn = true; // created_on is the time the entry was stored
    d.failureLabel = QStringLiteral("error inserting gift status for order : ");
    return d;
}

void SGiftCardStatusHandler::get(ZVEntityIq &request)
{
    if (!checksStores(request)) {
        SEntityHandler::get(request);
        return;
    }
    ZVEntityIq reply = makeReply(request, false);
    // The entries of the sender's stores alone are read: the stores checked
    // are those the request names, never those of a card another store
    // holds under a number asked for.
    QStringList named{request.store()};
    for (const ZVItem &row : request.itemsRef())
        named << row.value(QStringLiteral("store"));
    if (!admits(request, named)) {
        refuseAccess(request);
        return;
    }
    QVariantList storeBinds;
    const QString ofSender = ZVStationViews::senderStores(sender(request), storeBinds);
    for (const ZVItem &row : request.itemsRef()) {
        const QString number = row.value(QStringLiteral("card_number"));
        if (number.isEmpty())
            continue;
        QSqlQuery q = zvPrepared(database(), m_select + QStringLiteral(" WHERE card_number=? AND store IN (")
                                                 + ofSender + QLatin1Char(')'));
        q.addBindValue(number);
        for (const QVariant &b : storeBinds)
            q.addBindValue(b);
        if (!q.exec()) {
            statementFailed(reply, QStringLiteral("select failed: ") + m_desc.table, q.lastError());
            break;
        }
        readRows(q, reply);
    }
    filterReply(reply, request);
    send(reply);
}

QStringList SGiftCardStatusHandler::storesOf(const ZVEntityIq &request)
{
    QStringList stores = SEntityHandler::storesOf(request);
    for (const ZVItem &row : request.itemsRef()) {
        if (row.value(QStringLiteral("card_number")).isEmpty())
            continue;
        // A store's entries of a card number are its own card's from its
        // first entry on: a card issued under that number by another store
        // since is that store's, and keeps neither from its own entries.
        const QString store = row.value(QStringLiteral("store")).isEmpty() ? request.store()
                                                                          : row.value(QStringLiteral("store"));
        QSqlQuery q(database());
        q.prepare(QStringLiteral("SELECT g.store FROM gift_card_tb g WHERE g.card_number=? AND NOT EXISTS "
                                 "(SELECT * FROM gift_card_status_tb s WHERE s.card_number = g.card_number "
                                 "AND s.store = ?)"));
        q.addBindValue(row.value(QStringLiteral("card_number")));
        q.addBindValue(store.isNull() ? QString(QLatin1String("")) : store);
        if (q.exec())
            while (q.next())
                stores << q.value(0).toString();
    }
    return stores;
}
