// Records of a person (coupons, QR codes, identities, coordinates) are
// written row by row: a row the sender may not write (one that names no
// account, one of an account the sender does not reach, one stored under
// such an account) is that row's error, and the request's other rows are
// stored and answered. The answer is of type error, names the refused row,
// and never names the account a stored row belongs to.
//
// Every record that names its person (those above, file records, upload
// tokens, settings, caller ids, threads) is stored under the account as the
// database keeps it, whichever way the writer spelled it (its full JID,
// another letter case): the owner and its store's other till read it back
// by key and by search, another store's till does not; it reads them as it
// writes them. Records an earlier version stored under a full JID are given
// their bare JID once, at start.
#include <QtTest>

#include "database/zvownernames.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

QStringList ids(const QDomElement &iq)
{
    QStringList out;
    for (const QDomElement &row : items(iq))
        out << row.attribute(QStringLiteral("id"));
    return out;
}

// A record that names its person, written by its owner and read back.
// In the texts: {ID} the test row's own name, {P} the person as the writer
// spells it, {O} the owner as stored, {K} the key the set was answered
// with (in a set: the key of the first write, when it is the server's),
// {S} the reader's store.
struct PersonRecord
{
    const char *set;
    const char *get;
    const char *personAttr; // the row attribute that names the person
    const char *keyAttr;    // the attribute of the answered row that is its key
    const char *table;
    const char *column;     // the column that names the person
    const char *where;      // finds the stored row by {ID}
    const char *searchNs;   // the id search; none when empty
    const char *search;
    bool storeReads;        // the store's other till reads it too
    bool pushed;            // a set goes to the store's other stations
    bool writerOnly;        // written here for its writer alone (see below)
};

const QMap<QString, PersonRecord> &personRecords()
{
    static const QMap<QString, PersonRecord> m = {
        {"coupon",
         {"<query xmlns='urn:xmpp:zvcoupon'><item id='{ID}' bjid='{P}' status='ON'/></query>",
          "<query xmlns='urn:xmpp:zvcoupon'><item id='{K}'/></query>", "bjid", "id", "coupon_tb", "gid", "id = '{ID}'",
          "", "", true, false, false}},
        {"qr code",
         {"<query xmlns='urn:xmpp:zvqrcode'><item id='{ID}' bjid='{P}' prop='p'/></query>",
          "<query xmlns='urn:xmpp:zvqrcode'><item id='{K}'/></query>", "bjid", "id", "qrcode_tb", "bjid", "id = '{ID}'",
          "urn:xmpp:zvqrcodesearch", "SELECT id FROM qrcode_tb WHERE id = '{ID}'", true, false, false}},
        {"identity",
         {"<query xmlns='urn:xmpp:zvident'><item id='{ID}' bjid='{P}' ident='x' kind='K'/></query>",
          "<query xmlns='urn:xmpp:zvident'><item id='{K}'/></query>", "bjid", "id", "ident_tb", "gid", "id = '{ID}'",
          "urn:xmpp:zvidentsearch", "SELECT id FROM ident_tb WHERE id = '{ID}'", true, false, false}},
        {"coordinate",
         {"<query xmlns='urn:xmpp:zvcoordinate'><item id='{ID}' bjid='{P}' kind='till'/></query>",
          "<query xmlns='urn:xmpp:zvcoordinate'><item id='{K}'/></query>", "bjid", "id", "coordinate_tb", "bjid",
          "id = '{ID}'", "urn:xmpp:zvcoordinatesearch", "SELECT id FROM coordinate_tb WHERE id = '{ID}'", true, false, false}},
        {"file record",
         {"<query xmlns='urn:xmpp:zvfile'><item jid='{P}' local_name='{ID}'{K}/></query>",
          "<query xmlns='urn:xmpp:zvfile'><item global_id='{K}'/></query>", "jid", "global_id", "file_tb", "jid",
          "local_name = '{ID}'", "urn:xmpp:zvfilesearch",
          "SELECT global_id AS id FROM file_tb WHERE local_name = '{ID}'", true, false, true}},
        {"settings",
         {"<query xmlns='urn:xmpp:zvsettings'><item bjid='{P}' name='{ID}' value='v'/></query>",
          "<query xmlns='urn:xmpp:zvsettings'><item bjid='{O}' name='{K}'/></query>", "bjid", "name", "settings_tb",
          "bjid", "name = '{ID}'", "urn:xmpp:zvsettingssearch",
          "SELECT name AS id FROM settings_tb WHERE name = '{ID}'", true, false, false}},
        {"upload token",
         {"<query xmlns='urn:xmpp:zvdropbox'><item bjid='{P}' token='{ID}' secret='s' status='ON'/></query>",
          "<query xmlns='urn:xmpp:zvdropbox'><item bjid='{O}'/></query>", "bjid", "bjid", "dropbox_tb", "bjid",
          "token = '{ID}'", "", "", false, false, true}},
        {"caller id",
         {"<query xmlns='urn:xmpp:zvcallerid' store='{S1}'><item id='{ID}' status='NEW' bjid='{P}' number='555'/></query>",
          "<query xmlns='urn:xmpp:zvcallerid' store='{S}'><item id='{K}'/></query>", "bjid", "id", "callerid_tb",
          "bjid", "id = '{ID}'", "urn:xmpp:zvcalleridsearch", "WHERE id = '{ID}'", true, true, false}},
        // Threads stored their owner's bare JID before: the same rule.
        {"thread",
         {"<query xmlns='urn:xmpp:zvthread'><item id='{ID}' owner='{P}' name='n'/></query>",
          "<query xmlns='urn:xmpp:zvthread'><item id='{K}'/></query>", "owner", "id", "thread_tb", "owner",
          "id = '{ID}'", "", "", false, false, true}},
    };
    return m;
}
}

class TestPersonRows : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr;  // station of s1
    TestStation *m_t1b = nullptr; // another station of s1
    TestStation *m_t2 = nullptr;  // station of s2
    QString m_s1, m_s2, m_t1Jid, m_t2Jid, m_longJid, m_customerJid;
    int m_rowNumber = 0;

    QString sub(QString text) const
    {
        text.replace(QLatin1String("{S1}"), m_s1);
        text.replace(QLatin1String("{S2}"), m_s2);
        text.replace(QLatin1String("{T1}"), m_t1Jid);
        text.replace(QLatin1String("{T2}"), m_t2Jid);
        return text;
    }

    // The texts of a record's requests for one test row: `person` as the
    // writer spells it, `key` the key answered, `store` the reader's.
    QString fill(QString text, const QString &id, const QString &person, const QString &owner,
                 const QString &key = QString(), const QString &store = QString()) const
    {
        text.replace(QLatin1String("{ID}"), id);
        text.replace(QLatin1String("{P}"), person);
        text.replace(QLatin1String("{O}"), owner);
        text.replace(QLatin1String("{K}"), key);
        text.replace(QLatin1String("{S}"), store);
        return sub(text);
    }
    // The person column of the rows a record's `where` finds, byte for byte.
    QStringList storedPersons(const PersonRecord &r, const QString &id)
    {
        QStringList out;
        const QList<QVariantMap> rows = m_server->database().rows(
            QStringLiteral("SELECT CAST(`%1` AS BINARY) AS person FROM %2 WHERE %3")
                .arg(QLatin1String(r.column), QLatin1String(r.table), fill(QLatin1String(r.where), id, {}, {})));
        for (const QVariantMap &row : rows)
            out << QString::fromUtf8(row.value("person").toByteArray());
        return out;
    }
    // t1's JID with its user part in capitals.
    QString t1Upper() const { return QStringLiteral("T1") + m_t1Jid.mid(2); }

private Q_SLOTS:
    void initTestCase()
    {
        // A station of s1 whose bare JID is as long as the tables' account
        // columns (200 characters).
        const QString longUser = QString(200 - 1 - TestServer::Options().domain.size(), QLatin1Char('l'));
        m_server = m_stores.start(StoreTills::Plan()
                                      .store("s1", {"t1", "t1b", longUser})
                                      .store("s2", {"t2"})
                                      .logins({{&m_t1, "t1"}, {&m_t1b, "t1b"}, {&m_t2, "t2"}}));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
        m_t1Jid = m_stores.server()->jid("t1");
        m_t2Jid = m_stores.server()->jid("t2");
        m_longJid = m_stores.server()->jid(longUser);
        m_customerJid = m_stores.server()->jid("cust");
        if (!m_server)
            return;
        // A QR code and an identity of the other store's station.
        QVERIFY(m_server->database().exec("INSERT INTO qrcode_tb (id, bjid, prop, status) VALUES ('qr-t2', ?, 'p', 'ON')",
                                          {m_t2Jid}));
        QVERIFY(m_server->database().exec("INSERT INTO ident_tb (id, gid, ident, kind) VALUES ('id-t2', ?, 'x', 'K')",
                                          {m_t2Jid}));
        // A customer of s1: an account made for s1 through the server.
        QVERIFY(m_server->createAccount("cust", "pw"));
        QVERIFY(m_server->database().exec("INSERT INTO account_made_for_tb (account, store) VALUES (?, ?)",
                                          {m_customerJid, m_s1}));
        QVERIFY(m_server->database().exec("INSERT INTO customer_tb (id, bjid, store) VALUES ('cust-1', ?, ?)",
                                          {m_customerJid, m_s1}));
    }
    void cleanupTestCase() { m_stores.stop(); }

    // A set of three rows whose middle one is refused: the condition and a
    // piece of the text of the answer, the table and key column, and the
    // stored row that must stay as it was (if any).
    void oneRowRefused_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("personColumn");

        QTest::newRow("coupon without an account")
            << "<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='cp1' bjid='{S1}' status='ON'/>"
               "<item id='cp2' status='ON'/><item id='cp3' bjid='{T1}' status='ON'/></query></iq>"
            << "bad-request" << "row 2 (id=cp2) names no account (bjid)" << "coupon_tb" << "gid";
        QTest::newRow("coupon of another store's account")
            << "<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='cp4' bjid='{S1}' status='ON'/>"
               "<item id='cp5' bjid='{T2}' status='ON'/><item id='cp6' bjid='{T1}' status='ON'/></query></iq>"
            << "forbidden" << "row 2 (id=cp5)" << "coupon_tb" << "gid";
        QTest::newRow("qr code of another store's account")
            << "<iq type='set'><query xmlns='urn:xmpp:zvqrcode'><item id='qr1' bjid='{T1}' prop='a'/>"
               "<item id='qr2' bjid='{T2}' prop='b'/><item id='qr3' bjid='{S1}' prop='c'/></query></iq>"
            << "forbidden" << "row 2 (id=qr2)" << "qrcode_tb" << "bjid";
        QTest::newRow("qr code stored under another account")
            << "<iq type='set'><query xmlns='urn:xmpp:zvqrcode'><item id='qr4' bjid='{T1}' prop='a'/>"
               "<item id='qr-t2' bjid='{T1}' prop='taken'/><item id='qr5' bjid='{S1}' prop='c'/></query></iq>"
            << "forbidden" << "row 2 (id=qr-t2)" << "qrcode_tb" << "bjid";
        QTest::newRow("identity stored under another account")
            << "<iq type='set'><query xmlns='urn:xmpp:zvident'><item id='id1' bjid='{T1}' ident='a' kind='K'/>"
               "<item id='id-t2' bjid='{T1}' ident='taken' kind='K'/><item id='id2' bjid='{S1}' ident='c' kind='K'/>"
               "</query></iq>"
            << "forbidden" << "row 2 (id=id-t2)" << "ident_tb" << "gid";
    }
    void oneRowRefused()
    {
        QFETCH(QString, request);
        QFETCH(QString, condition);
        QFETCH(QString, text);
        QFETCH(QString, table);
        QFETCH(QString, personColumn);
        TestDatabase &db = m_server->database();
        const QList<QVariantMap> before = db.rows(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(table));
        const QDomElement r = m_t1->request(sub(request));
        QVERIFY2(!r.isNull(), "no answer");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY2(zvstanza::errorCondition(r) == condition, qPrintable(zvstanza::errorCondition(r) + QStringLiteral(": ") + zvstanza::errorText(r)));
        QVERIFY2(zvstanza::errorText(r).contains(text), qPrintable(zvstanza::errorText(r)));
        // Whose the stored row is stays unsaid.
        QVERIFY2(!zvstanza::errorText(r).contains(m_t2Jid) || request.contains(QLatin1String("bjid='{T2}'")), qPrintable(zvstanza::errorText(r)));
        // Every row is answered, in the request's order, the refused one with it.
        QDomDocument doc;
        QVERIFY(doc.setContent(sub(request)));
        QStringList sent;
        for (QDomElement e = doc.documentElement().firstChildElement().firstChildElement(); !e.isNull();
             e = e.nextSiblingElement())
            sent << e.attribute(QStringLiteral("id"));
        QCOMPARE(ids(r), sent);
        // The first and the last row are stored; the refused one is not
        // (or stays as it was).
        QCOMPARE(db.count(table, "id = ?", {sent.at(0)}), 1);
        QCOMPARE(db.count(table, "id = ?", {sent.at(2)}), 1);
        const QList<QVariantMap> after = db.rows(QStringLiteral("SELECT * FROM %1 WHERE id = ?").arg(table), {sent.at(1)});
        QVariantMap was;
        for (const QVariantMap &row : before)
            if (row.value(QStringLiteral("id")).toString() == sent.at(1))
                was = row;
        if (was.isEmpty()) {
            QVERIFY(after.isEmpty());
        } else {
            QCOMPARE(after.size(), 1);
            QCOMPARE(after.first(), was);
            QCOMPARE(after.first().value(personColumn).toString(), m_t2Jid);
        }
    }

    // New rows sent without an id: each is given one before it is judged,
    // and the refused one is answered under its id, as the row written is.
    void newRowRefusedKeepsTheIdItWasGiven_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("table");
        QTest::newRow("coupon without an account")
            << "<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item bjid='{S1}' status='ON'/>"
               "<item status='NO OWNER'/></query></iq>"
            << "coupon_tb";
        QTest::newRow("qr code of another store's account")
            << "<iq type='set'><query xmlns='urn:xmpp:zvqrcode'><item bjid='{T1}' prop='a'/>"
               "<item bjid='{T2}' prop='b'/></query></iq>"
            << "qrcode_tb";
    }
    void newRowRefusedKeepsTheIdItWasGiven()
    {
        QFETCH(QString, request);
        QFETCH(QString, table);
        const QDomElement r = m_t1->request(sub(request));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        const QStringList given = ids(r);
        QCOMPARE(given.size(), 2);
        for (const QString &id : given)
            QVERIFY2(id.startsWith('{') && id.endsWith('}') && id.size() == 38, qPrintable(id));
        QVERIFY(given.at(0) != given.at(1));
        QVERIFY2(zvstanza::errorText(r).contains(QStringLiteral("row 2 (id=%1)").arg(given.at(1))),
                 qPrintable(zvstanza::errorText(r)));
        QCOMPARE(m_server->database().count(table, "id = ?", {given.at(0)}), 1);
        QCOMPARE(m_server->database().count(table, "id = ?", {given.at(1)}), 0);
    }

    // A request whose every row is the sender's is answered as before.
    void allRowsWritten()
    {
        const QDomElement r = m_t1->request(sub("<iq type='set'><query xmlns='urn:xmpp:zvqrcode'><item id='qr9' bjid='{T1}'/>"
                                                "<item id='qr10' bjid='{S1}'/></query></iq>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(ids(r), (QStringList{"qr9", "qr10"}));
        QCOMPARE(m_server->database().count("qrcode_tb", "id IN ('qr9', 'qr10')"), 2);
    }

    // A get keeps its rule: a record of someone the sender does not reach
    // is not read; it is answered as a record no one holds.
    void getOfAnotherAccount()
    {
        const QDomElement r =
            m_t1->request("<iq type='get'><query xmlns='urn:xmpp:zvqrcode'><item id='qr-t2'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());
    }

    // Each record written by its owner's till with the owner's JID spelled
    // one way: the row is stored under the account's bare JID as the
    // database keeps it (one row, also when the same request comes again,
    // which is answered as the first), the answer and every copy carry
    // that; the owner and the other till of its store read it back by key
    // and by search, the other store's till finds nothing.
    void ownerAsStored_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<QString>("owner"); // the account as stored
        const QList<QPair<const char *, QString>> spellings = {
            {"full JID", QStringLiteral("{T1}/till")},
            {"bare JID", QStringLiteral("{T1}")},
            {"another letter case", QStringLiteral("{T1UP}")},
            {"another letter case, full", QStringLiteral("{T1UP}/Till")},
            {"empty resource", QStringLiteral("{T1}/")},
            {"resource with slashes", QStringLiteral("{T1}/a/b/")},
        };
        for (auto it = personRecords().cbegin(); it != personRecords().cend(); ++it) {
            for (const auto &s : spellings)
                QTest::newRow(qPrintable(it.key() + QStringLiteral(", ") + QLatin1String(s.first)))
                    << it.key() << s.second << QStringLiteral("{T1}");
            // File records and upload tokens are written by the account
            // they name alone, a thread by its owner's side.
            if (it->writerOnly)
                continue;
            // The full JID of an account of the store whose bare JID fills
            // the column, and of a customer of the store.
            QTest::newRow(qPrintable(it.key() + QStringLiteral(", the column's length")))
                << it.key() << QStringLiteral("{LONG}/till") << QStringLiteral("{LONG}");
            QTest::newRow(qPrintable(it.key() + QStringLiteral(", a customer of the store")))
                << it.key() << QStringLiteral("{CUSTUP}/phone") << QStringLiteral("{CUST}");
        }
    }
    void ownerAsStored()
    {
        QFETCH(QString, record);
        QFETCH(QString, spelling);
        QFETCH(QString, owner);
        const PersonRecord r = personRecords().value(record);
        for (QString *t : {&spelling, &owner}) {
            t->replace(QLatin1String("{T1UP}"), t1Upper());
            t->replace(QLatin1String("{LONG}"), m_longJid);
            t->replace(QLatin1String("{CUSTUP}"), m_customerJid.toUpper());
            t->replace(QLatin1String("{CUST}"), m_customerJid);
            *t = sub(*t);
        }
        const QString id = QStringLiteral("o%1").arg(++m_rowNumber);
        QString key;
        for (int round = 0; round < 2; ++round) {
            for (TestStation *st : {m_t1, m_t1b, m_t2})
                st->clear();
            // Written (and the same again: answered as the first). A file
            // record is numbered by the server: written again, it names its
            // number.
            const QString set = fill(QStringLiteral("<iq type='set'>%1</iq>").arg(QLatin1String(r.set)), id, spelling,
                                     owner, key.isEmpty() ? QString() : QStringLiteral(" global_id='%1'").arg(key));
            const QDomElement answer = m_t1->request(set);
            QVERIFY2(answer.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(answer)));
            QCOMPARE(items(answer).size(), 1);
            QCOMPARE(items(answer).first().attribute(r.personAttr), owner);
            key = items(answer).first().attribute(r.keyAttr);
            QVERIFY(!key.isEmpty());
            // One row, under the account's name as the database keeps it.
            QCOMPARE(storedPersons(r, id), QStringList{owner});
            // The copies of the write: to s1's stations where the namespace
            // is pushed, naming the stored owner; none to s2's.
            QVERIFY(m_t2->receivesNothing(200));
            int copies = 0;
            for (const QDomElement &copy : m_t1b->takeAll()) {
                QVERIFY2(copy.attribute("id") == answer.attribute("id"), qPrintable(TestStation::toText(copy)));
                ++copies;
                for (const QDomElement &row : items(copy))
                    QCOMPARE(row.attribute(r.personAttr), owner);
            }
            QCOMPARE(copies, r.pushed ? 1 : 0);
        }
        // Read back by key and by search: by the owner's till and the store's
        // other till, and not by another store's till.
        for (TestStation *reader : {m_t1, m_t1b, m_t2}) {
            const bool reads = reader == m_t1 || (reader == m_t1b && r.storeReads);
            const QDomElement got = reader->request(fill(QStringLiteral("<iq type='get'>%1</iq>").arg(QLatin1String(r.get)),
                                                         id, spelling, owner, key, reader == m_t2 ? m_s2 : m_s1));
            const QString text = TestStation::toText(got);
            QList<QDomElement> found;
            for (const QDomElement &row : items(got))
                if (row.attribute(r.keyAttr) == key && row.hasAttribute(r.personAttr))
                    found << row;
            if (reads) {
                QVERIFY2(got.attribute("type") == QLatin1String("result"), qPrintable(text));
                QCOMPARE(found.size(), 1);
                QCOMPARE(found.first().attribute(r.personAttr), owner);
            } else {
                QVERIFY2(found.isEmpty(), qPrintable(text));
            }
            if (*r.searchNs == '\0')
                continue;
            const QDomElement search = sqlSearch(reader, QLatin1String(r.searchNs), fill(QLatin1String(r.search), id, {}, {}));
            QVERIFY2(search.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(search)));
            QCOMPARE(zvstanza::itemValues(search, "id"), reads ? QStringList{key} : QStringList());
        }
    }

    // Another store's till naming s1's till, in its full JID or another
    // spelling, and a name that is a resource alone: refused with a reason,
    // nothing stored, no station of s1 told anything.
    void othersNameRefused_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("spelling");
        for (auto it = personRecords().cbegin(); it != personRecords().cend(); ++it)
            for (const char *s : {"{T1}/till", "{T1UP}/till", "/till"})
                QTest::newRow(qPrintable(it.key() + QStringLiteral(", ") + QLatin1String(s))) << it.key()
                                                                                            << QString::fromLatin1(s);
    }
    void othersNameRefused()
    {
        QFETCH(QString, record);
        QFETCH(QString, spelling);
        const PersonRecord r = personRecords().value(record);
        spelling = sub(spelling.replace(QLatin1String("{T1UP}"), t1Upper()));
        const QString id = QStringLiteral("o%1").arg(++m_rowNumber);
        const QList<QVariantMap> before = m_server->database().rows(QStringLiteral("SELECT * FROM %1").arg(QLatin1String(r.table)));
        for (TestStation *st : {m_t1, m_t1b, m_t2})
            st->clear();
        QString set = fill(QStringLiteral("<iq type='set'>%1</iq>").arg(QLatin1String(r.set)), id, spelling, m_t1Jid);
        set.replace(m_s1, m_s2); // a caller id under the writer's own store
        const QDomElement answer = m_t2->request(set);
        QVERIFY2(answer.attribute("type") == QLatin1String("error"), qPrintable(TestStation::toText(answer)));
        QVERIFY2(!zvstanza::errorText(answer).isEmpty(), qPrintable(TestStation::toText(answer)));
        QCOMPARE(m_server->database().rows(QStringLiteral("SELECT * FROM %1").arg(QLatin1String(r.table))), before);
        QVERIFY(m_t1->receivesNothing(200));
        QVERIFY(m_t1b->receivesNothing(50));
    }

    // Records an earlier version stored under a full JID (which the reads
    // narrowed to the persons a sender reaches no longer found) are given
    // their bare JID once at start, and read again by their owner; a row
    // whose bare JID would take a stored row's key stays as it was.
    void fullJidsOfEarlierVersionsMended()
    {
        TestDatabase &db = m_server->database();
        const QString full = m_t1Jid + QStringLiteral("/till");
        QVERIFY(db.exec("INSERT INTO coupon_tb (id, gid, status) VALUES ('old-cp', ?, 'ON')", {full}));
        QVERIFY(db.exec("INSERT INTO qrcode_tb (id, bjid, prop) VALUES ('old-qr', ?, 'p')", {t1Upper() + "/x"}));
        QVERIFY(db.exec("INSERT INTO file_tb (jid, local_name) VALUES (?, 'old-file')", {full}));
        QVERIFY(db.exec("INSERT INTO settings_tb (bjid, name, value) VALUES (?, 'old-a', 'full'), (?, 'old-b', 'full'), "
                        "(?, 'old-b', 'bare')",
                        {full, full, m_t1Jid}));
        QVERIFY(db.exec("INSERT INTO callerid_tb (id, status, bjid, number) VALUES ('old-call', 'NEW', ?, '555')", {full}));
        // The start's task, as at the first start of this version.
        QVERIFY(db.exec("DELETE FROM server_task_tb WHERE task LIKE 'records of a person%'"));
        QSqlDatabase conn = db.db();
        QCOMPARE(ZVOwnerNames::mendResources(conn), QString());
        QCOMPARE(db.count("coupon_tb", "id = 'old-cp' AND BINARY gid = ?", {m_t1Jid}), 1);
        QCOMPARE(db.count("qrcode_tb", "id = 'old-qr' AND BINARY bjid = ?", {t1Upper()}), 1);
        QCOMPARE(db.count("file_tb", "local_name = 'old-file' AND BINARY jid = ?", {m_t1Jid}), 1);
        QCOMPARE(db.count("settings_tb", "name = 'old-a' AND BINARY bjid = ?", {m_t1Jid}), 1);
        QCOMPARE(db.count("callerid_tb", "id = 'old-call' AND BINARY bjid = ?", {m_t1Jid}), 1);
        // The bare JID's own row stays, and the full JID's beside it.
        QCOMPARE(db.count("settings_tb", "name = 'old-b' AND value = 'bare' AND BINARY bjid = ?", {m_t1Jid}), 1);
        QCOMPARE(db.count("settings_tb", "name = 'old-b' AND value = 'full' AND BINARY bjid = ?", {full}), 1);
        // Read by key again by the owner's till.
        for (const QString &get : {QStringLiteral("<query xmlns='urn:xmpp:zvcoupon'><item id='old-cp'/></query>"),
                                   QStringLiteral("<query xmlns='urn:xmpp:zvqrcode'><item id='old-qr'/></query>"),
                                   QStringLiteral("<query xmlns='urn:xmpp:zvcallerid' store='{S1}'><item id='old-call'/></query>")}) {
            const QDomElement r = m_t1->request(sub(QStringLiteral("<iq type='get'>%1</iq>").arg(get)));
            QVERIFY2(r.attribute("type") == QLatin1String("result") && items(r).size() == 1, qPrintable(TestStation::toText(r)));
        }
        // Done for good: a later start leaves a row stored so by hand.
        QVERIFY(db.exec("UPDATE coupon_tb SET gid = ? WHERE id = 'old-cp'", {full}));
        QCOMPARE(ZVOwnerNames::mendResources(conn), QString());
        QCOMPARE(db.count("coupon_tb", "id = 'old-cp' AND BINARY gid = ?", {full}), 1);
    }
};

QTEST_GUILESS_MAIN(TestPersonRows)
#include "tst_personrows.moc"
