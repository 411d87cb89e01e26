// Records of a person (coupons, QR codes, identities, coordinates) are
// written row by row: a row the sender may not write (one that names no
// account, one of an account the sender does not reach, one stored under
// such an account) is that row's error, and the request's other rows are
// stored and answered. The answer is of type error, names the refused row,
// and never names the account a stored row belongs to.
#include <QtTest>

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
}

class TestPersonRows : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr; // station of s1
    QString m_s1, m_t1Jid, m_t2Jid;

    QString sub(QString text) const
    {
        text.replace(QLatin1String("{S1}"), m_s1);
        text.replace(QLatin1String("{T1}"), m_t1Jid);
        text.replace(QLatin1String("{T2}"), m_t2Jid);
        return text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(
            StoreTills::Plan().store("s1", {"t1"}).store("s2", {"t2"}).logins({{&m_t1, "t1"}}));
        m_s1 = m_stores.server()->jid("s1");
        m_t1Jid = m_stores.server()->jid("t1");
        m_t2Jid = m_stores.server()->jid("t2");
        if (!m_server)
            return;
        // A QR code and an identity of the other store's station.
        QVERIFY(m_server->database().exec("INSERT INTO qrcode_tb (id, bjid, prop, status) VALUES ('qr-t2', ?, 'p', 'ON')",
                                          {m_t2Jid}));
        QVERIFY(m_server->database().exec("INSERT INTO ident_tb (id, gid, ident, kind) VALUES ('id-t2', ?, 'x', 'K')",
                                          {m_t2Jid}));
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
};

QTEST_GUILESS_MAIN(TestPersonRows)
#include "tst_personrows.moc"
