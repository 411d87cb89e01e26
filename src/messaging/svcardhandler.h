#pragma once

#include <QDateTime>
#include <QDomElement>
#include <QList>
#include <functional>

#include <QXmppIq.h>

#include "protocol/zvidsearchiq.h"
#include "frame/sidsearchhandler.h"

#include <QXmppVCardIq.h>

class QSqlDatabase;
class QSqlQuery;
class ZVItem;
class QJsonObject;

// A vCard as the server sends it: the library's vCard with each phone entry
// written twice, as the standard "TEL" and as a "PHONE" element, the name
// the stations read.
class ZVVCardIq : public QXmppVCardIq
{
public:
    ZVVCardIq() : QXmppVCardIq(QString()) {}
    explicit ZVVCardIq(const QXmppVCardIq &other) : QXmppVCardIq(other) {}

protected:
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;
};

// vCards (vcard-temp) kept in vcard_tb, vcard_phone_tb and
// vcard_address_tb. Anyone reads a vCard; a vCard is changed only by its
// owner: a set is addressed to the sender's own JID (or to the server) and
// is stored under the sender's bare JID, all of it or nothing. A get reads
// the vCard of the bare JID it is addressed to.
class SVCardHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;

    // Parses a vCard IQ; phone entries are read both as "TEL" and "PHONE"
    // (a "PHONE" that repeats a "TEL" is the same phone).
    static void parseVCard(QXmppVCardIq &iq, const QDomElement &stanza);
    // Why a vCard's photo cannot be stored (empty: it can): the photo
    // column keeps a short text, not an image.
    static QString photoLeftOut(const QByteArray &photo);

Q_SIGNALS:
    void vcardChanged(QXmppVCardIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(const QXmppVCardIq &request);
    void set(const QXmppVCardIq &request);
    // Each false when its statement failed.
    bool readVCard(QXmppVCardIq &reply, const QString &jid);
    // A person's phones and addresses: only when the sender reaches the
    // person (or the scope is every row); else none.
    bool readPhones(QXmppVCardIq &reply, const QString &jid, const struct SqlScope &scope);
    bool readAddresses(QXmppVCardIq &reply, const QString &jid, const struct SqlScope &scope);
    // Why a value of the card cannot be stored (a character its column
    // cannot hold), naming the field; empty when all can.
    static QString valueRefused(const QSqlDatabase &db, const QXmppVCardIq &card);
    // Each false when a row failed, `*error` the database's reason of the
    // first that did.
    bool writeVCard(const QXmppVCardIq &request, const QString &jid, QString *error);
    bool writePhones(const QXmppVCardIq &request, const QString &jid, QString *error);
    bool writeAddresses(const QXmppVCardIq &request, const QString &jid, QString *error);
    // Reads the rows of one vCard table for a JID (with a scope: those of a
    // person the scope reaches); false when the statement failed.
    bool readRows(const QString &table, const QString &jid, const std::function<void(const QSqlQuery &)> &each,
                  const struct SqlScope *scope = nullptr);
    // Writes rows with the table's upsert (a vCard row with the photo's
    // bytes); false when one of them failed (each failure is logged).
    bool writeRows(const QString &table, const QList<ZVItem> &rows, const QByteArray *photo = nullptr,
                   QString *error = nullptr);
    // The card to each friend of `owner`, as that friend's get gives it.
    void pushToFriends(const QXmppVCardIq &iq, const QString &owner);
};

// urn:xmpp:zvvcardsearch: the station's id search over the vCard tables, or
// the delivery-address look-ups by phone number or street. An id search
// stanza with a `kind`, which is written right after `sql`.
class ZVVCardSearchIq : public ZVIdSearchIq
{
public:
    ZVVCardSearchIq();
    static const ZVSearchWire &wire();

    QString kind() const { return m_kind; }
    void setKind(const QString &k) { m_kind = k; }

    static bool isVCardSearchIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QString m_kind;
};

// The id search is the frame's statement over the vCard tables (with the
// period on `created_on`); the address look-ups are bound statements of
// their own.
class SVCardSearchHandler : public SIdSearchHandler
{
    Q_OBJECT
public:
    SVCardSearchHandler(SHost *server, SPersonManager *personManager, QObject *parent);
    static SSearchDesc searchDesc();

    // The word-start pattern of a street look-up: the station's text with
    // every regular-expression character taken literally.
    static QString streetPattern(const QString &text);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void search(const ZVVCardSearchIq &request);
    void idSearch(const ZVVCardSearchIq &request);
    void addressByPhone(const ZVVCardSearchIq &request);
    void addressByStreet(const ZVVCardSearchIq &request);
    // Runs one look-up (its statement binds what to match, then the limit)
    // for the store the request names, over the addresses of the people the
    // sender reaches (`column` names the address's account), and sends the
    // reply.
    void addressLookup(const ZVVCardSearchIq &request, const QString &statement, const QString &column,
                       const std::function<QString(const QJsonObject &)> &match);
    // Runs a prepared look-up and adds one address item per row; false when
    // the statement failed.
    bool addressRowsToItems(ZVVCardSearchIq &reply, QSqlQuery &query);
};
