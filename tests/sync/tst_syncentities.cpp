// Store settings, stations, stores, translations, per-user settings,
// metadata, relations, global information and server time through real
// stations: store s1 with station a, store s2 with station x.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "protocol/zvclock.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "sync/ssynchandlers.h"
#include "sync/sstoreinfomanager.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::itemValues;
// Returns the namespace of the payload inside the iq. A document parsed without namespace
// processing has an empty namespaceURI() and keeps xmlns as a plain attribute, so the attribute is
// the fallback; stanzas of both kinds then compare alike.
QString ns(const QDomElement &iq)
{
    const QDomElement q = query(iq);
    return q.namespaceURI().isEmpty() ? q.attribute("xmlns") : q.namespaceURI();
}
// Hands over what a station has received so far and leaves its list empty for the next check.
// Tests use it both to look at pushes and just to throw them away.
QList<QDomElement> collect(TestStation *st)
{
    // The result is dropped on purpose: stanzas arriving here are no failure, they are what the
    // caller wants. Without this step before takeAll(), a push still on its way would be missed
    // now and turn up in a later check.
    st->receivesNothing(250);
    return st->takeAll();
}
// Keeps the order of arrival and keeps duplicates, so comparing the list checks the number and the
// sequence of stanzas as well as their kinds.
QStringList namespaces(const QList<QDomElement> &stanzas)
{
    QStringList out;
    for (const QDomElement &e : stanzas)
        out << ns(e);
    return out;
}
// Reads a version attribute that maps "store/table" keys to numbers, such as "s1.../i18n_tb". Text
// that is not a JSON object, such as the bare "0" that store settings answer with, gives an empty
// map.
QJsonObject versionMap(const QDomElement &iq)
{
    return QJsonDocument::fromJson(query(iq).attribute("version").toUtf8()).object();
}
}

// Qt Test runs the slots in the order they are declared, here against one server and one database
// started once. Rows and versions written by one test stay for the next: storeInfo expects version
// -1 because nothing was written before it, and perUserSettings expects exactly two settings of
// station a, which settingNamesThatHoldAWord adds to later. Moving a test can therefore change the
// expected numbers.
class TestSyncEntities : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    // Filled through their addresses by the login list in initTestCase, and null until then. a and
    // b share store s1, x is in s2, and op has a row in neither store.
    TestStation *m_a = nullptr, *m_b = nullptr, *m_x = nullptr, *m_op = nullptr;
    // Full jids of the two stores, not the short account names; the tests put them into store
    // attributes and compare them with database columns.
    QString s1, s2;
    QString jid(const char *u) { return m_server->jid(QString::fromLatin1(u)); }
    // Sends a request and returns its reply, with %1 standing for store s1 and %2 for store s2 in
    // the XML. Both are replaced in one pass. Texts that need other values, such as an id or a
    // domain, call request() directly with their own arguments.
    QDomElement ask(TestStation *st, const QString &xml) { return st->request(xml.arg(s1, s2)); }

private Q_SLOTS:
    void initTestCase()
    {
        // Only op is an operator, which the tests of global information rely on. The station rows
        // decide who hears of a change: b hears of a's writes, x does not.
        m_server = m_stores.start(StoreTills::Plan()
                                      .operators({"op"})
                                      .accounts({"s1", "s2", "op"})
                                      .stationRows("s1", {"a", "b"})
                                      .stationRows("s2", {"x"})
                                      .logins({{&m_a, "a"}, {&m_b, "b"}, {&m_x, "x"}, {&m_op, "op"}}));
        // The jids carry the server's domain, so they can be read only once start() has run.
        s1 = m_stores.server()->jid("s1");
        s2 = m_stores.server()->jid("s2");
    }
    void cleanupTestCase() { m_stores.stop(); }
    // Runs after every test and every data row, also when a check failed and left the test early.
    // It drops leftover pushes, so that a test comparing the exact stanzas received does not see
    // those of the one before.
    void cleanup()
    {
        for (TestStation *st : {m_a, m_b, m_x, m_op})
            collect(st);
    }

    void storeInfo()
    {
        QDomElement r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // -1 means that the store has no version for this table yet; the first successful set
        // below brings it to 0.
        QCOMPARE(query(r).attribute("version"), QStringLiteral("-1"));
        QVERIFY(itemValues(r, "name").isEmpty());
        // Two rows of one name: the second wins; a row naming another store writes the query's.
        r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'>"
                     "<item name='timezone' value='1'/><item name='timezone' value='2' store='%2'/>"
                     "<item name='daily_start_sequence' value='100'/><item name='enable_global_gateway' value='1'/>"
                     "</query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(query(r).attribute("version"), QStringLiteral("0"));
        // The reply gives the rows back as they were sent, with "" for a row without a store
        // attribute. The foreign store s2 is echoed here although the row was written under s1,
        // which the count on the next line confirms.
        QCOMPARE(itemValues(r, "store"), (QStringList{"", s2, "", ""}));
        QCOMPARE(m_server->database().count("store_info_tb", "store=?", {s2}), 0);
        // b: push, copy, second push; a: push, (reply), second push; x: nothing.
        QCOMPARE(namespaces(collect(m_b)),
                 (QStringList{"urn:xmpp:zvversion", "urn:xmpp:zvstoreinfo", "urn:xmpp:zvversion"}));
        // x belongs to the other store, so neither the push nor the copy may reach it, even though
        // one row named its store.
        QCOMPARE(namespaces(collect(m_x)), QStringList{});
        // The version is stored under the store's jid, not under that of the station that wrote.
        // Four rows in one set raised it by a single step, from -1 to 0.
        QCOMPARE(m_server->database().scalar("SELECT version FROM version_tb WHERE bjid=? AND table_name='store_info_tb'",
                                             {s1}).toInt(), 0);
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'/></iq>");
        QCOMPARE(query(r).attribute("version"), QStringLiteral("0"));
        // Rows come back sorted by name, not in the order sent. The two timezone rows have become
        // one, holding the later value 2.
        QCOMPARE(itemValues(r, "name"), (QStringList{"daily_start_sequence", "enable_global_gateway", "timezone"}));
        QCOMPARE(itemValues(r, "value"), (QStringList{"100", "1", "2"}));
        // Readers of other subsystems.
        const QSqlDatabase db = m_server->server()->database();
        // The timezone setting is in hours and the reader answers in minutes: 2 * 60 = 120.
        QCOMPARE(SStoreInfoManager::timezoneMinutes(db, s1), 120);
        // The day is the store's local one: 22:30 UTC on 9 March plus 120 minutes is 00:30 on 10
        // March.
        QCOMPARE(SStoreInfoManager::storeDay(db, s1, QDateTime(QDate(2024, 3, 9), QTime(22, 30), Qt::UTC)),
                 QStringLiteral("2024-03-10"));
        QCOMPARE(SStoreInfoManager::dailyStartSequence(db, s1), 100);
        QVERIFY(SStoreInfoManager::enableGlobalGateway(db, s1));
        // Store s2 has no settings rows at this point, so these three lines check the defaults:
        // sequence 1, gateway off, offset 0.
        QCOMPARE(SStoreInfoManager::dailyStartSequence(db, s2), 1);
        QVERIFY(!SStoreInfoManager::enableGlobalGateway(db, s2));
        QCOMPARE(SStoreInfoManager::timezoneMinutes(db, s2), 0);
        // Written directly to the table to test how the readers parse text: fractions of an hour
        // count, so 1.5 gives 90 minutes, while the gateway is on for "1" but not for the word
        // "true".
        m_server->database().exec("INSERT INTO store_info_tb (store, name, value) VALUES (?, 'timezone', '1.5'), "
                                  "(?, 'enable_global_gateway', 'true')", {s2, s2});
        QCOMPARE(SStoreInfoManager::timezoneMinutes(db, s2), 90);
        QVERIFY(!SStoreInfoManager::enableGlobalGateway(db, s2));
    }

    // A station's version read is its first request after login: it runs
    // off the event loop. While it waits for the database, another station
    // is answered, and the read completes once the database answers.
    void versionReadLeavesTheEventLoopFree()
    {
        // Gives the read a known answer, 7, whether or not the version row exists already. No
        // other test here writes menu_tb, so this number disturbs none of their version checks.
        QVERIFY(m_server->database().exec(
            "INSERT INTO version_tb (bjid, table_name, version, status) VALUES (?, 'menu_tb', 7, 'ACTIVE') "
            "ON DUPLICATE KEY UPDATE version = 7", {s1}));
        // The lock has to be held before the request goes out, hence the wait; otherwise the read
        // could finish at once and the test would show nothing about blocking.
        TableLock lock(m_server->database().name(), QStringLiteral("version_tb"), kAnswerWaitMs);
        QVERIFY(lock.waitLocked());
        // sendXml() returns the id without waiting for the reply, which lets the test do other
        // things while the read hangs.
        const QString id = m_a->sendXml(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvversion' store='%1'>"
                                                       "<item bjid='%1' table_name='menu_tb'/></query></iq>").arg(s1));
        // No reply within 300 ms shows that the read is really held up by the lock, which the rest
        // of the test depends on.
        QVERIFY(m_a->waitReply(id, 300).isNull());
        // The ping comes from another connection while the read is pending. If the read ran on the
        // event loop, the loop would be stuck on the lock and this request could not be answered.
        const QDomElement pong = m_x->request(
            QStringLiteral("<iq type='get' to='%1'><ping xmlns='urn:xmpp:ping'/></iq>").arg(m_server->domain()));
        QCOMPARE(pong.attribute("type"), QStringLiteral("result"));
        // Still waiting for the lock, which the test now lets go.
        QVERIFY(m_a->waitReply(id, 0).isNull());
        lock.release();
        // The version 7 shows that the delayed read went on to a proper result after the release,
        // rather than ending in an error or an empty reply.
        const QDomElement r = m_a->waitReply(id);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "version"), QStringList{"7"});
    }

    void stationsAndStores()
    {
        // The middle row names a station the store does not have. It is left out of the reply
        // without turning it into an error, so two of the three rows come back.
        QDomElement r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                 "<item store='%1' station='a@zorvik'/><item store='%1' station='nobody@zorvik'/>"
                                 "<item store='%1' station='b@zorvik'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "station"), (QStringList{"a@zorvik", "b@zorvik"}));
        QCOMPARE(itemValues(r, "status"), (QStringList{"CONNECT", "CONNECT"}));
        // The store registers a station without an account: nothing stored, reply error.
        TestStation store;
        // Logs in with the store's own account rather than one of its stations, because the writes
        // below are made by the store itself.
        QVERIFY(store.login("s1", m_server->domain(), "pw", m_server->port()));
        r = store.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                         "<item store='%1' station='ghost@zorvik' status='CONNECT'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The failure is also marked on the row: its status comes back as ERROR in place of the
        // CONNECT that was sent.
        QCOMPARE(itemValues(r, "status"), QStringList{"ERROR"});
        QCOMPARE(m_server->database().count("station_tb", "station='ghost@zorvik'"), 0);
        // Nothing was stored: no other station hears of it.
        QVERIFY(collect(m_b).isEmpty());
        // Searches carry a SELECT in the sql attribute and return its id column, so other columns
        // are renamed with AS id. The attribute stands in double quotes because the SQL uses
        // single ones, and ORDER BY makes the comparison independent of the database's row order.
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvstationsearch' "
                     "sql=\"SELECT station AS id FROM station_tb WHERE store='%1' ORDER BY station\"/></iq>");
        QCOMPARE(itemValues(r, "id"), (QStringList{"a@zorvik", "b@zorvik"}));

        // Stores: the store writes its own row.
        r = store.request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstore'>"
                                         "<item owner='%1' store='%1' status='ACTIVATE'/></query></iq>").arg(s1));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Store rows are not versioned per store, so the reply carries neither attribute.
        QVERIFY(!query(r).hasAttribute("store") && !query(r).hasAttribute("version"));
        QVERIFY(collect(m_b).isEmpty()); // not forwarded
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvstore'><item owner='%1' store='%1'/>"
                     "<item store='%1'/></query></iq>");
        // Two rows were asked for but only one comes back: the one that names just the store,
        // without an owner, finds nothing.
        QCOMPARE(itemValues(r, "status"), QStringList{"ACTIVATE"});
        // A station of the store may not promote itself to owner either.
        r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvstore'><item owner='a@zorvik' store='%1'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
    }

    // A station its store withdraws (DELETE or INACTIVE) is no member from
    // the next request on: gets and searches of the store's rows are
    // refused or find nothing, its store's changes no longer reach it, and
    // it cannot set itself back; the store can.
    void withdrawnStation_data()
    {
        QTest::addColumn<QString>("status");
        // Both statuses must have the same effect, so the whole scenario runs once for each. The
        // status also goes into the account name and the record id, which keeps the two runs apart
        // in the shared database.
        QTest::newRow("DELETE") << "DELETE";
        QTest::newRow("INACTIVE") << "INACTIVE";
    }
    void withdrawnStation()
    {
        QFETCH(QString, status);
        const QString user = QStringLiteral("w-") + status.toLower();
        QVERIFY(m_server->createAccount(user, "pw"));
        const QString w = m_server->jid(user);
        // The membership and a record of the store are put straight into the database as a
        // starting point. The record is what the station can read as a member and must lose sight
        // of afterwards.
        QVERIFY(m_server->database().exec("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')",
                                          {s1, w}));
        QVERIFY(m_server->database().exec("INSERT INTO table_tb (id, name, store) VALUES (?, 'T', ?)",
                                          {QStringLiteral("tbl-") + user, s1}));
        TestStation *st = m_server->loggedIn(user, this);
        QVERIFY(st);
        // The same get and search texts are sent before and after the withdrawal, so a different
        // answer can come only from the station's status.
        const QString get = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvtable' store='%1'><item id='tbl-%2'/></query></iq>")
                                .arg(s1, user);
        const QString search = QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvtablesearch' "
                                              "sql=\"SELECT id FROM table_tb WHERE id='tbl-%1'\"/></iq>")
                                   .arg(user);
        // Reading must work first; without this baseline the refusals further down could have some
        // other cause, such as a wrong id.
        QDomElement r = st->request(get);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), QStringList{"tbl-" + user});
        QCOMPARE(itemValues(st->request(search), "id"), QStringList{"tbl-" + user});

        TestStation store;
        QVERIFY(store.login("s1", m_server->domain(), "pw", m_server->port()));
        // Left with its three places open, because it is used by the store to withdraw, by the
        // station to try to return, and by the store to restore.
        const QString setStatus = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                                                 "<item store='%1' station='%2' status='%3'/></query></iq>");
        r = store.request(setStatus.arg(s1, w, status));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Takes away what the withdrawal itself sent to these two, so that the checks below see
        // only the stanzas caused by b's change.
        collect(st);
        collect(m_a);

        // No member now: nothing of the store is read.
        r = st->request(get);
        // The two kinds of read turn the station away differently: the get answers with an error,
        // while the search merely finds no rows.
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(itemValues(r, "id").isEmpty());
        QVERIFY(itemValues(st->request(search), "id").isEmpty());
        // A change of the store reaches the other stations, not this one.
        r = m_b->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                        "<item id='tbl-%2' name='T2' store='%1'/></query></iq>").arg(s1, user));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Station a having received something proves that the change was sent out at all; only
        // then does the empty list of the withdrawn station mean anything.
        QVERIFY(!collect(m_a).isEmpty());
        QVERIFY(collect(st).isEmpty());
        // It cannot bring itself back.
        r = st->request(setStatus.arg(s1, w, QStringLiteral("ACTIVE")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The status is read from the database as well, since an error reply alone would not show
        // that the row was left untouched.
        QCOMPARE(m_server->database().scalar("SELECT status FROM station_tb WHERE store=? AND station=?", {s1, w}).toString(),
                 status);
        QCOMPARE(st->request(get).attribute("type"), QStringLiteral("error"));
        // The store can.
        r = store.request(setStatus.arg(s1, w, QStringLiteral("CONNECT")));
        // Membership is looked up per request, so the station reads again on the connection it
        // already has, without a new login.
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = st->request(get);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), QStringList{"tbl-" + user});
        // Ends this run's extra station before the next data row logs in its own.
        delete st;
        collect(m_a);
        collect(m_b);
    }

    void translations()
    {
        QDomElement r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvi18n' store='%1'>"
                                 "<item store='%1' path='p' name='Hi' language='fr' value='Salut' extra='e'/>"
                                 "<item store='%1' path='p' name='hi' language='fr' value='salut'/>"
                                 "<item store='%1' path='p' name='Hi' language='fr' value='Bonjour'/>"
                                 "<item store='%1' name='bare' value='v'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // An attribute that is not part of a translation still comes back on the row that sent it,
        // and the others show "".
        QCOMPARE(itemValues(r, "extra"), (QStringList{"e", "", "", ""}));
        QCOMPARE(versionMap(r).value(s1 + "/i18n_tb").toInt(), 0);
        // Four rows end as three: the last one replaces the first, as both are path p, name Hi,
        // language fr. The second differs from them only in case, hi against Hi, and stays a row
        // of its own.
        QCOMPARE(m_server->database().count("i18n_tb", "store=?", {s1}), 3);
        // BINARY makes the comparison case-sensitive. A plain name='Hi' could also match the row
        // hi under a case-insensitive collation and return salut.
        QCOMPARE(m_server->database().scalar("SELECT value FROM i18n_tb WHERE BINARY name='Hi'").toString(),
                 QStringLiteral("Bonjour"));
        // A row sent without a path is accepted, and its path reads back as empty text.
        QCOMPARE(m_server->database().scalar("SELECT path FROM i18n_tb WHERE name='bare'").toString(), QString(""));
        QCOMPARE(namespaces(collect(m_b)), (QStringList{"urn:xmpp:zvversion", "urn:xmpp:zvi18n"}));
        // Get: every translation of the row's store; the reply's store is empty; the version
        // text is the indented one-member map.
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvi18n' store='%1'><item store='%1'/></query></iq>");
        // One row that names only the store is enough to fetch all its translations; no path, name
        // or language is needed.
        QCOMPARE(itemValues(r, "name").size(), 3);
        QCOMPARE(query(r).attribute("store"), QString());
        // Compares the raw text, so the four-space indent and the final line break count. The
        // number is still 0: reading does not raise a version.
        QCOMPARE(query(r).attribute("version"), QStringLiteral("{\n    \"%1/i18n_tb\": 0\n}\n").arg(s1));
        // Without rows: no rows, still the version.
        r = m_x->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvi18n' store='%1'/></iq>").arg(s2));
        QVERIFY(itemValues(r, "name").isEmpty());
        // Store s2 has had no translation written, so its version is the -1 of a table without
        // one.
        QCOMPARE(versionMap(r).value(s2 + "/i18n_tb").toInt(), -1);
    }

    void perUserSettings()
    {
        // Settings belong to the jid in bjid, and the query has no store. Besides its own
        // settings, a station may write those of its store, as the third row does.
        QDomElement r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvsettings'>"
                                 "<item name='theme' value='dark' bjid='a@zorvik'/><item name='empty' bjid='a@zorvik'/>"
                                 "<item name='store-wide' value='1' bjid='%1'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvsettings'><item name='theme' value='light' bjid='a@zorvik'/>"
                     "<item value='no name' bjid='a@zorvik'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error")); // the row without name failed
        // Rows are handled one by one: "light" is stored although the reply as a whole is an
        // error, as the get below confirms. The reply lists the failed row too.
        QCOMPARE(itemValues(r, "value"), (QStringList{"light", "no name"}));
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvsettings'><item name='theme' bjid='a@zorvik'/>"
                     "<item name='empty' bjid='a@zorvik'/><item name='missing' bjid='a@zorvik'/></query></iq>");
        // The unknown name is left out. The setting stored without a value is still found, so
        // existing without a value differs from not existing.
        QCOMPARE(itemValues(r, "name"), (QStringList{"theme", "empty"}));
        QCOMPARE(itemValues(r, "value"), (QStringList{"light", ""}));
        // itemValues() gives "" both for an empty and for an absent attribute, so the absence has
        // to be checked on the element itself.
        QVERIFY(!query(r).lastChildElement("item").hasAttribute("value"));
        // Settings are private to the account: even b, in the same store, gets neither a push nor
        // a copy.
        QVERIFY(collect(m_b).isEmpty());
        // Another account's settings (not of one's store): refused.
        r = ask(m_x, "<iq type='get'><query xmlns='urn:xmpp:zvsettings'><item name='theme' bjid='a@zorvik'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = ask(m_x, "<iq type='set'><query xmlns='urn:xmpp:zvsettings'><item name='theme' value='x' bjid='a@zorvik'/>"
                     "</query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvsettingssearch' "
                     "sql=\"SELECT name AS id FROM settings_tb WHERE bjid='a@zorvik' ORDER BY name\"/></iq>");
        // Exactly two names remain, so neither the nameless row nor the refused write from x left
        // anything behind under this jid.
        QCOMPARE(itemValues(r, "id"), (QStringList{"empty", "theme"}));
    }

    void metadata()
    {
        QDomElement r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvmeta' store='%1'>"
                                 "<item name='Gold' kind='CIRCLE' store='%1' icon='i' crud='C'/>"
                                 "<item name='Silver' store='%1'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QStringList ids = itemValues(r, "id");
        QCOMPARE(ids.size(), 2);
        // Rows sent without an id get one from the server, in the braced form of a UUID, and the
        // reply is how the sender learns it.
        QVERIFY(ids.at(0).startsWith('{') && ids.at(1).startsWith('{'));
        // crud is echoed to the sender but not stored; the NULL in the first record's column below
        // is the other half of this check.
        QCOMPARE(itemValues(r, "crud"), (QStringList{"C", ""}));
        QCOMPARE(versionMap(r).value(s1 + "/meta_tb").toInt(), 0);
        // The second row bound its own (absent) kind and icon, not the first row's.
        QVERIFY(m_server->database().scalar("SELECT kind FROM meta_tb WHERE id=?", {ids.at(1)}).isNull());
        QVERIFY(m_server->database().scalar("SELECT icon FROM meta_tb WHERE id=?", {ids.at(1)}).isNull());
        QVERIFY(m_server->database().scalar("SELECT crud FROM meta_tb WHERE id=?", {ids.at(0)}).isNull());
        QCOMPARE(namespaces(collect(m_b)), (QStringList{"urn:xmpp:zvversion", "urn:xmpp:zvmeta"}));
        // Here an unknown id does make the reply an error, unlike an unknown station in a station
        // query, yet the record that was found is still delivered with it.
        r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmeta' store='%1'><item id='%2'/>"
                                        "<item id='nope'/></query></iq>").arg(s1, ids.at(0)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(itemValues(r, "name"), QStringList{"Gold"});
        QCOMPARE(query(r).attribute("store"), QString());
        QCOMPARE(versionMap(r).value(s1 + "/meta_tb").toInt(), 0);
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvmetasearch' "
                     "sql=\"SELECT id FROM meta_tb WHERE kind='CIRCLE'\"/></iq>");
        QCOMPARE(itemValues(r, "id"), QStringList{ids.at(0)});
        // Another store cannot read or overwrite the record by its id.
        r = m_x->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmeta' store='%1'><item id='%2'/>"
                                        "</query></iq>").arg(s2, ids.at(0)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(itemValues(r, "name").isEmpty());
        // The row names x's own store, so only the owner of the stored record can be the reason to
        // refuse. The name is then read back to show that Gold was not overwritten.
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvmeta' store='%1'>"
                                        "<item id='%2' name='stolen' store='%1'/></query></iq>").arg(s2, ids.at(0)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().scalar("SELECT name FROM meta_tb WHERE id=?", {ids.at(0)}).toString(),
                 QStringLiteral("Gold"));
    }

    void relations()
    {
        // Two rows of the same link without ids end as one stored row.
        QDomElement r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvrelation' store='%1' is_versioned='1'>"
                                 "<item lhs='c1' rhs='m1' kind='A' store='%1' status='1'/>"
                                 "<item lhs='c1' rhs='m1' kind='A' store='%1' status='1'/>"
                                 "<item lhs='c1' rhs='m2' kind='B' store='%1' status='0'/>"
                                 "<item lhs='c1' rhs='m3' kind='A' store='%1' status='1' created_on='2024-01-02 03:04:05'/>"
                                 "</query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QStringList ids = itemValues(r, "id");
        // Both copies of the link are answered with the same id. The list therefore has four
        // entries for three stored rows, and ids.at(3) is the link to m3.
        QCOMPARE(ids.at(0), ids.at(1));
        QCOMPARE(m_server->database().count("relation_tb", "lhs='c1'"), 3);
        const QJsonObject map = versionMap(r);
        // Relations are versioned per kind, so the key has the kind as a third part. Kind A had
        // three rows in this set, but its version still moves a single step, to 0.
        QCOMPARE(map.keys(), (QStringList{s1 + "/relation_tb/A", s1 + "/relation_tb/B"}));
        QCOMPARE(map.value(s1 + "/relation_tb/A").toInt(), 0);
        QVERIFY(!r.hasAttribute("from")); // asked of no one
        // The stations get the two pushes, then the copy.
        QCOMPARE(namespaces(collect(m_b)),
                 (QStringList{"urn:xmpp:zvversion", "urn:xmpp:zvversion", "urn:xmpp:zvrelation"}));
        // An id that matches none of the link's rows takes the stored row's id.
        r = ask(m_a, "<iq type='set'><query xmlns='urn:xmpp:zvrelation' store='%1'>"
                     "<item id='other' lhs='c1' rhs='m1' kind='A' store='%1' status='0'/></query></iq>");
        // A link is recognised by its ends and kind, not by the id sent. This set therefore
        // updates the c1 to m1 row, switching its status to 0, and creates no second one.
        QCOMPARE(itemValues(r, "id"), QStringList{ids.at(0)});
        QCOMPARE(query(r).attribute("version"), QString()); // not versioned
        QCOMPARE(m_server->database().count("relation_tb", "id='other'"), 0);
        // Get by ids; versioned map of the kinds found.
        r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvrelation' store='%1' is_versioned='1'>"
                                        "<item id='%2'/><item id='%3'/></query></iq>").arg(s1, ids.at(0), ids.at(3)));
        QCOMPARE(itemValues(r, "id").size(), 2);
        QCOMPARE(query(r).attribute("store"), QString());
        QCOMPARE(query(r).attribute("is_versioned"), QStringLiteral("1"));
        // Both links asked for are of kind A, so B is not in the map although the store has a
        // version for it.
        QCOMPARE(versionMap(r).keys(), QStringList{s1 + "/relation_tb/A"});
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvrelation' store='%1' is_versioned='1'/></iq>");
        // A versioned get without rows finds no kinds, and its map is empty but still present as
        // text.
        QCOMPARE(query(r).attribute("version"), QStringLiteral("{\n}\n"));
        // Search with a period, and the look-up of active links.
        r = ask(m_a, "<iq type='get'><query xmlns='urn:xmpp:zvrelationsearch' sql=\"SELECT rhs AS id FROM relation_tb "
                     "WHERE lhs='c1'\" start='2024-01-01 00:00:00' end='2024-01-31 00:00:00'/></iq>");
        // start and end limit the rows by their creation time. m3 was sent with 2 January 2024,
        // inside the period; m1 and m2 were sent without a date and fall outside.
        QCOMPARE(itemValues(r, "id"), QStringList{"m3"});
        // Other server code calls this look-up directly, so the test fetches the handler from the
        // registry instead of sending a stanza.
        auto *search = m_server->server()->registry()->handlerAs<SRelationSearchHandler>("SRelationSearch");
        QVERIFY(search);
        // Of the links of c1, m2 is of kind B and m1 now has status 0, which leaves m3. The list
        // is sorted because no order is promised.
        QStringList active = search->rhsIds("c1", "A", s1);
        active.sort();
        QCOMPARE(active, QStringList{"m3"}); // m1 was set inactive
        QVERIFY(search->rhsIds("c1", "A", s2).isEmpty());
        // Another store cannot reach the row by its id.
        r = m_x->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvrelation' store='%1'>"
                                        "<item id='%2' lhs='z' rhs='z' kind='A' store='%1'/></query></iq>")
                             .arg(s2, ids.at(3)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The stored store is checked too: a set accepted by id alone could have moved the row
        // over to s2.
        QCOMPARE(m_server->database().scalar("SELECT store FROM relation_tb WHERE id=?", {ids.at(3)}).toString(), s1);
    }

    void globalInformation()
    {
        const QString d = m_server->domain();
        // Only operators write; the operator's rows of another domain are refused.
        QDomElement r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                                    "<item name='motd' value='hi' domain='%1'/></query></iq>").arg(d));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(m_server->database().count("global_info_tb", "name='motd'"), 0);
        // Four rows in one set: the same name twice, a domain that is not the server's, and a
        // value holding a secret. Each is judged by itself, so one refusal makes the reply an
        // error while the good rows are still stored.
        r = m_op->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                         "<item name='motd' value='one' domain='%1'/><item name='motd' value='two' domain='%1'/>"
                                         "<item name='motd' value='x' domain='elsewhere'/>"
                                         "<item name='dropbox' value='{\"key\": \"k\", \"secret\": \"s\"}' domain='%1'/>"
                                         "</query></iq>").arg(d));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The secret value sent is not answered back, even to the operator.
        QCOMPARE(itemValues(r, "value"), (QStringList{"one", "two", QString()}));
        // Searches the whole reply as text, so the value would be noticed wherever it appeared,
        // not only in the value attribute.
        QVERIFY(!TestStation::toText(r).contains("secret"));
        QCOMPARE(m_server->database().scalar("SELECT value FROM global_info_tb WHERE name='motd' AND domain=?", {d})
                     .toString(), QStringLiteral("two"));
        QCOMPARE(m_server->database().count("global_info_tb", "domain='elsewhere'"), 0);
        // Reads: ordinary rows for everyone, the secret row only for operators.
        r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                        "<item name='motd' domain='%1'/><item name='none' domain='%1'/></query></iq>").arg(d));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The unknown name is simply left out, and the reply stays a result.
        QCOMPARE(itemValues(r, "value"), QStringList{"two"});
        QCOMPARE(query(r).attribute("domain"), QString());
        r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                        "<item name='dropbox' domain='%1'/></query></iq>").arg(d));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(!TestStation::toText(r).contains("secret"));
        r = m_op->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                         "<item name='dropbox' domain='%1'/><item name='motd' domain='other'/></query></iq>").arg(d));
        QCOMPARE(r.attribute("type"), QStringLiteral("error")); // the other domain's row
        // The error comes from the second row alone; the operator still receives the secret row
        // asked for in the same query.
        QCOMPARE(itemValues(r, "name"), QStringList{"dropbox"});
    }

    // Secret rows are read by operators only; a name is a secret's by its
    // words, not by what it happens to contain.
    void globalInformationSecretNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("secret");
        // These names contain key, token or secret only as part of a longer word and must stay
        // readable for everyone.
        QTest::newRow("keyboard_layout") << "keyboard_layout" << false;
        QTest::newRow("monkey") << "monkey" << false;
        QTest::newRow("hotkeys") << "hotkeys" << false;
        QTest::newRow("tokenizer") << "tokenizer" << false;
        QTest::newRow("secretary") << "secretary" << false;
        // From here on the names count as secret. Words are told apart by underscore, hyphen, dot
        // or a change of case, as in apiKey and APIKey. dbpassword and apikey have no such
        // boundary and count all the same, whereas monkey and hotkeys above do not.
        QTest::newRow("dropbox") << "dropbox" << true;
        QTest::newRow("api_key") << "api_key" << true;
        QTest::newRow("apiKey") << "apiKey" << true;
        QTest::newRow("APIKey") << "APIKey" << true;
        QTest::newRow("secret_key") << "secret_key" << true;
        QTest::newRow("token_secret") << "token_secret" << true;
        QTest::newRow("access-token") << "access-token" << true;
        QTest::newRow("smtp.password") << "smtp.password" << true;
        QTest::newRow("dbpassword") << "dbpassword" << true;
        // The row is labelled key but sends KEY, which checks that case does not matter.
        QTest::newRow("key") << "KEY" << true;
        QTest::newRow("apikey") << "apikey" << true;
        QTest::newRow("dropbox_local") << "dropbox_local" << true;
    }

    void globalInformationSecretNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, secret);
        const QString d = m_server->domain();
        // The prefix makes the value differ from the name. The name itself appears in the replies,
        // so looking for it alone would find a match even when the value was held back.
        const QString value = QStringLiteral("v-") + name;
        QDomElement r = m_op->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                                     "<item name='%1' value='%2' domain='%3'/></query></iq>")
                                          .arg(name, value, d));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // The operator's own answer carries a secret value it sent no more.
        QCOMPARE(TestStation::toText(r).contains(value), !secret);
        r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                        "<item name='%1' domain='%2'/></query></iq>").arg(name, d));
        QCOMPARE(r.attribute("type"), secret ? QStringLiteral("error") : QStringLiteral("result"));
        // For a secret name the refusal must not carry the value either, which the error type
        // alone would not show.
        QCOMPARE(TestStation::toText(r).contains(value), !secret);
        if (!secret)
            QCOMPARE(itemValues(r, "value"), QStringList{value});
        r = m_op->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                         "<item name='%1' domain='%2'/></query></iq>").arg(name, d));
        // The operator reads the value in both cases, so a secret row is stored in full and only
        // its delivery is restricted.
        QCOMPARE(itemValues(r, "value"), QStringList{value});
        // A value that is a JSON object with a secret member is a secret too.
        const QString json = QStringLiteral("{\"%1\": \"x\"}").arg(name);
        // The JSON is escaped because it stands inside an XML attribute. Each data row overwrites
        // held, so the read below sees the value of its own run.
        r = m_op->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                         "<item name='held' value='%1' domain='%2'/></query></iq>")
                              .arg(json.toHtmlEscaped(), d));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvglobalinfo'>"
                                        "<item name='held' domain='%1'/></query></iq>").arg(d));
        QCOMPARE(r.attribute("type"), secret ? QStringLiteral("error") : QStringLiteral("result"));
        // Names the database takes for one (apiKey, APIKey) are one key:
        // each row goes before the next.
        QVERIFY(m_server->database().exec("DELETE FROM global_info_tb WHERE name=?", {name}));
    }

    // A setting is the account's own whatever its name.
    void settingNamesThatHoldAWord()
    {
        // Both names contain the letters of key without being secrets, and each goes through the
        // account's settings, the settings search and the store's settings.
        for (const char *name : {"keyboard_layout", "monkey"}) {
            QDomElement r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvsettings'>"
                                                        "<item name='%1' value='on' bjid='a@zorvik'/></query></iq>")
                                             .arg(QLatin1String(name)));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QCOMPARE(itemValues(r, "value"), QStringList{"on"});
            r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsettings'>"
                                            "<item name='%1' bjid='a@zorvik'/></query></iq>").arg(QLatin1String(name)));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QCOMPARE(itemValues(r, "value"), QStringList{"on"});
            r = m_a->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsettingssearch' "
                                            "sql=\"SELECT name AS id FROM settings_tb WHERE name='%1'\"/></iq>")
                                 .arg(QLatin1String(name)));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            // The search does not limit the account, and still just one row is found.
            QCOMPARE(itemValues(r, "id"), QStringList{QLatin1String(name)});
            // The store's own setting of that name.
            r = m_a->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'>"
                                            "<item name='%2' value='on' store='%1'/></query></iq>").arg(s1, QLatin1String(name)));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            // Read by b, not by the station that wrote it, to show that this setting belongs to
            // the store.
            r = m_b->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'>"
                                            "<item name='%2' store='%1'/></query></iq>").arg(s1, QLatin1String(name)));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            // Looks for the name among others, since the store also has the settings written by
            // storeInfo.
            QVERIFY(itemValues(r, "name").contains(QLatin1String(name)));
        }
    }

    void serverTime()
    {
        // Fixes the server's clock at 12:00 with an offset of 3600 seconds, so that both parts of
        // the reply can be compared exactly.
        ZVClock::setNow(QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 3600));
        QDomElement r = m_a->request(QStringLiteral("<iq type='get' to='%1'><time xmlns='urn:xmpp:time'/></iq>")
                                         .arg(m_server->domain()));
        // Put back before the first check, because a failing check leaves the function at once and
        // the fixed time would then stay in force for whatever runs next.
        ZVClock::reset();
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        const QDomElement t = r.firstChildElement("time");
        QCOMPARE(t.firstChildElement("tzo").text(), QStringLiteral("+01:00"));
        // The UTC part has the offset taken off: 12:00 at +01:00 is 11:00Z.
        QCOMPARE(t.firstChildElement("utc").text(), QStringLiteral("2024-06-01T11:00:00Z"));
        // The time can only be asked for, not set. The request brings its own id to check that the
        // error can be matched to it.
        r = m_a->request(QStringLiteral("<iq type='set' id='t-set' to='%1'><time xmlns='urn:xmpp:time'/></iq>")
                             .arg(m_server->domain()));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(r.attribute("id"), QStringLiteral("t-set"));
        // The error may repeat the time element, but without tzo or utc inside.
        QVERIFY(r.firstChildElement("time").firstChildElement().isNull());
    }
};

// Runs the tests under a QCoreApplication: they need an event loop for the network but no display.
QTEST_GUILESS_MAIN(TestSyncEntities)
#include "tst_syncentities.moc"
