// Tills of two stores write rows with the same new key at once (pipelined
// after one barrier, several rounds): one store's write goes in, the other
// is answered as the refusal a write gets when the row is there before it
// (type error, forbidden, the refusal's text, no rows), the stored row is
// the first store's as it wrote it, and only that store's stations hear of
// it, each with a copy equal to the stored row. Rows of a store's own, of a
// parent row's store and of a person alike.
#include <QtTest>

#include "atonce.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
using zvstanza::query;

QString errorText(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("error")).firstChildElement(QStringLiteral("text")).text();
}
}

class TestWriteRace : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QList<TestStation *> m_a, m_b; // three stations of store sa, three of sb
    QString m_sa, m_sb;

    TestDatabase &db() { return m_server->database(); }

    void drain()
    {
        m_a.first()->receivesNothing(100);
        for (TestStation *st : m_a + m_b)
            st->clear();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(StoreTills::Plan().store("sa", {"a1", "a2", "a3"}).store("sb", {"b1", "b2", "b3"}));
        m_sa = m_stores.server()->jid("sa");
        m_sb = m_stores.server()->jid("sb");
        if (!m_server)
            return;
        // An order line of each store, for notes that belong to a line's store.
        QVERIFY(db().exec("INSERT INTO order_detail_tb (id, order_id, store) VALUES ('line-a', 'oa', ?), "
                          "('line-b', 'ob', ?)",
                          {m_sa, m_sb}));
        m_stores.logInto(&m_a, {"a1", "a2", "a3"});
        m_stores.logInto(&m_b, {"b1", "b2", "b3"});
    }

    void cleanupTestCase()
    {
        m_stores.stop();
    }

    void sameNewKey_data()
    {
        // %1 the writer's store, %2 the key, %3 a text of the writer's own;
        // {LINE} the writer's store's order line.
        QTest::addColumn<QString>("stanza");
        QTest::addColumn<QString>("check");   // the stored row by key: its `text`, and the `owner` it rests on
        QTest::addColumn<QString>("refusal"); // the loser's answer
        QTest::addColumn<bool>("copied");     // the winner's other stations get a copy

        const QString storeRefusal = QStringLiteral("store access refused: the sender does not belong to the store");
        QTest::newRow("table") << "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                  "<item id='%2' name='%3' store='%1'/></query></iq>"
                               << "SELECT name AS text, store AS owner FROM table_tb WHERE id=?" << storeRefusal << true;
        QTest::newRow("reservation") << "<iq type='set'><query xmlns='urn:xmpp:zvreservation' store='%1'>"
                                        "<item id='%2' name='%3' store='%1'/></query></iq>"
                                     << "SELECT name AS text, store AS owner FROM reservation_tb WHERE id=?" << storeRefusal << true;
        // A record of a person: each till writes one of its store's.
        QTest::newRow("coordinate") << "<iq type='set'><query xmlns='urn:xmpp:zvcoordinate'>"
                                       "<item id='%2' kind='%3' bjid='%1' latitude='1' longitude='2'/></query></iq>"
                                    << "SELECT kind AS text, bjid AS owner FROM coordinate_tb WHERE id=?"
                                    << "account access refused: row 1 (id=" << false;
        // Order lines, through the generic row writer of the frame.
        QTest::newRow("order line") << "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
                                       "<item id='%2' order_id='o-%2' name='%3' store='%1'/></query></iq>"
                                    << "SELECT name AS text, store AS owner FROM order_detail_tb WHERE id=?"
                                    << storeRefusal << true;
        // A wait-list entry, numbered where it is written.
        QTest::newRow("wait list") << "<iq type='set'><query xmlns='urn:xmpp:zvwaitlist' store='%1'>"
                                      "<item id='%2' name='%3' store='%1'/></query></iq>"
                                   << "SELECT name AS text, store AS owner FROM wait_list_tb WHERE id=?" << storeRefusal << true;
        // A note belongs to the store of its line.
        QTest::newRow("line note")
            << "<iq type='set'><query xmlns='urn:xmpp:zvorderdetailsnote' store='%1'>"
               "<item id='%2' order_details_id='{LINE}' count='1' note='%3'/></query></iq>"
            << "SELECT n.note AS text, l.store AS owner FROM order_details_note_tb n JOIN order_detail_tb l ON l.id = n.order_details_id "
               "WHERE n.id=?"
            << storeRefusal << true;
    }

    void sameNewKey()
    {
        QFETCH(QString, stanza);
        QFETCH(QString, check);
        QFETCH(QString, refusal);
        QFETCH(bool, copied);
        const int keys = 12;
        int overwritten = 0, bothAnswered = 0;
        for (int round = 0; round < 4; ++round) {
            drain();
            struct Race
            {
                QString key;
                TestStation *a, *b;
                QString idA, idB;
            };
            QList<Race> races;
            for (int k = 0; k < keys; ++k) {
                Race r;
                r.key = QStringLiteral("{race-%1-%2-%3}").arg(QString::fromLatin1(QTest::currentDataTag())).arg(round).arg(k);
                r.key.replace(QLatin1Char(' '), QLatin1Char('-'));
                r.a = m_a.at(k % 3);
                r.b = m_b.at(k % 3);
                races << r;
            }
            // Every write goes out before any answer is read; the two stores
            // take turns at being first on the wire.
            for (int k = 0; k < races.size(); ++k) {
                Race &r = races[k];
                QString forA = stanza.arg(m_sa, r.key, QStringLiteral("by-a"));
                QString forB = stanza.arg(m_sb, r.key, QStringLiteral("by-b"));
                forA.replace(QLatin1String("{LINE}"), QLatin1String("line-a"));
                forB.replace(QLatin1String("{LINE}"), QLatin1String("line-b"));
                if (k % 2 == 0) {
                    r.idA = r.a->sendXml(forA);
                    r.idB = r.b->sendXml(forB);
                } else {
                    r.idB = r.b->sendXml(forB);
                    r.idA = r.a->sendXml(forA);
                }
            }
            QMap<QString, QString> winner; // key -> "a" or "b"
            for (Race &r : races) {
                const QDomElement ra = r.a->waitReply(r.idA, 20000);
                const QDomElement rb = r.b->waitReply(r.idB, 20000);
                QVERIFY2(!ra.isNull() && !rb.isNull(), "no answer");
                const QList<QVariantMap> rows = db().rows(check, {r.key});
                QCOMPARE(rows.size(), 1);
                const QString text = rows.first().value("text").toString();
                const QString owner = rows.first().value("owner").toString();
                // The stored row is whole: one writer's text under that writer's store.
                QVERIFY2((text == QLatin1String("by-a") && owner == m_sa) || (text == QLatin1String("by-b") && owner == m_sb),
                         qPrintable(text + QLatin1Char(' ') + owner));
                const bool aWon = owner == m_sa;
                winner.insert(r.key, aWon ? QStringLiteral("a") : QStringLiteral("b"));
                const QDomElement won = aWon ? ra : rb;
                const QDomElement lost = aWon ? rb : ra;
                if (ra.attribute("type") == QLatin1String("result") && rb.attribute("type") == QLatin1String("result"))
                    ++bothAnswered;
                if (lost.attribute("type") == QLatin1String("result"))
                    ++overwritten;
                QCOMPARE(won.attribute("type"), QStringLiteral("result"));
                if (lost.attribute("type") == QLatin1String("result"))
                    continue; // counted, and reported after the round
                QCOMPARE(lost.attribute("type"), QStringLiteral("error"));
                QVERIFY(!lost.firstChildElement("error").firstChildElement("forbidden").isNull());
                if (refusal.startsWith(QLatin1String("store access"))) {
                    QCOMPARE(errorText(lost), refusal);
                    QCOMPARE(items(lost).size(), 0);
                } else {
                    // A record of a person: that row's error, the row
                    // answered as the loser sent it, nothing of the winner's.
                    QVERIFY2(errorText(lost).startsWith(refusal), qPrintable(errorText(lost)));
                    QVERIFY(!errorText(lost).contains(aWon ? m_sa : m_sb));
                    QCOMPARE(items(lost).size(), 1);
                    QCOMPARE(items(lost).first().attribute("kind"), aWon ? QStringLiteral("by-b") : QStringLiteral("by-a"));
                }
            }
            QVERIFY2(overwritten == 0, qPrintable(QStringLiteral("round %1: %2 of %3 rows taken over by the other "
                                                                 "store (%4 answered result to both)")
                                                      .arg(round).arg(overwritten).arg(keys).arg(bothAnswered)));
            // Copies: only to the winner's store, and equal to the stored row.
            m_a.first()->receivesNothing(200);
            for (TestStation *st : m_a + m_b) {
                const bool ofA = m_a.contains(st);
                for (const QDomElement &e : st->takeAll()) {
                    for (const QDomElement &item : items(e)) {
                        const QString key = item.attribute("id");
                        if (!winner.contains(key))
                            continue;
                        QVERIFY2(winner.value(key) == (ofA ? QLatin1String("a") : QLatin1String("b")),
                                 qPrintable(QStringLiteral("%1 of the other store was told of %2")
                                                .arg(st->bareJid(), key)));
                        QVERIFY(copied);
                        const QString mine = ofA ? QStringLiteral("by-a") : QStringLiteral("by-b");
                        QVERIFY2(TestStation::toText(item).contains(mine), qPrintable(TestStation::toText(item)));
                    }
                }
            }
        }
    }

    // Tills of one store write one new key in two spellings the database
    // takes for one (letter case, a trailing blank), at once: one row is
    // stored, its writer answered; the other is refused with conflict naming
    // the stored key, and the stored row holds the first writer's text. The
    // same on every road that writes a key.
    void spellingsOfOneKey_data()
    {
        // %1 the store, %2 the key, %3 the writer's text, %4 a running number
        QTest::addColumn<QString>("stanza");
        QTest::addColumn<QString>("check"); // the stored row by key: its id and the writer's `text`
        QTest::newRow("table") << "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                  "<item id='%2' name='%3' store='%1'/></query></iq>"
                               << "SELECT id, name AS text FROM table_tb WHERE id=?";
        QTest::newRow("order line") << "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%1'>"
                                       "<item id='%2' order_id='o-%2' name='%3' store='%1'/></query></iq>"
                                    << "SELECT id, name AS text FROM order_detail_tb WHERE id=?";
        QTest::newRow("voucher") << "<iq type='set'><query xmlns='urn:xmpp:zvvoucher' store='%1'>"
                                    "<item id='%2' code='%3-%4' amount='5' store='%1'/></query></iq>"
                                 << "SELECT id, code AS text FROM voucher_tb WHERE id=?";
        QTest::newRow("quantity") << "<iq type='set'><query xmlns='urn:xmpp:zvquantity' store='%1'>"
                                     "<item id='%2' kind='%3' quantity='4' store='%1'/></query></iq>"
                                  << "SELECT id, kind AS text FROM quantity_tb WHERE id=?";
        QTest::newRow("wait list") << "<iq type='set'><query xmlns='urn:xmpp:zvwaitlist' store='%1'>"
                                      "<item id='%2' name='%3' store='%1'/></query></iq>"
                                   << "SELECT id, name AS text FROM wait_list_tb WHERE id=?";
        QTest::newRow("numbered batch") << "<iq type='set'><query xmlns='urn:xmpp:zvbatch' store='%1'>"
                                           "<item id='%2' kind='%3' sequence='%4' store='%1'/></query></iq>"
                                        << "SELECT id, kind AS text FROM batch_tb WHERE id=?";
    }

    void spellingsOfOneKey()
    {
        QFETCH(QString, stanza);
        QFETCH(QString, check);
        int both = 0;
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        for (int round = 0; round < 6; ++round) {
            drain();
            const QString key = QStringLiteral("spelled-%1-%2").arg(tag).arg(round);
            const QString other = round % 2 ? key.toUpper() : key + QLatin1Char(' ');
            const int number = 7000 + 10 * round + 100 * QString::fromLatin1(QTest::currentDataTag()).size();
            const QList<QDomElement> answers = atonce::sendAtOnce(
                {{m_a.at(0), stanza.arg(m_sa, key, QStringLiteral("first"), QString::number(number))},
                 {m_a.at(1), stanza.arg(m_sa, other, QStringLiteral("second"), QString::number(number + 1))}});
            QVERIFY(!answers.at(0).isNull() && !answers.at(1).isNull());
            const QList<QVariantMap> rows = db().rows(check, {key});
            QCOMPARE(rows.size(), 1);
            const bool firstWon = rows.first().value("id").toString() == key;
            QVERIFY2(rows.first().value("text").toString().startsWith(firstWon ? QStringLiteral("first")
                                                                               : QStringLiteral("second")),
                     qPrintable(rows.first().value("text").toString()));
            const QDomElement won = answers.at(firstWon ? 0 : 1);
            const QDomElement lost = answers.at(firstWon ? 1 : 0);
            QCOMPARE(won.attribute("type"), QStringLiteral("result"));
            if (lost.attribute("type") != QLatin1String("error")) {
                ++both;
                continue;
            }
            QCOMPARE(zvstanza::errorCondition(lost), QStringLiteral("conflict"));
            QVERIFY2(errorText(lost).contains(QStringLiteral("id '%1'").arg(rows.first().value("id").toString())),
                     qPrintable(errorText(lost)));
        }
        QCOMPARE(both, 0);
    }

    // A stored row changed by every till of its store and, at the same
    // moment, claimed by a till of another store naming its own: the
    // store's tills are each answered and one of their rows is stored, the
    // other store's till is refused and its stations hear nothing of it.
    void storedRowChangedAtOnce_data()
    {
        // %1 the writer's store, %2 the key, %3 the writer's text
        QTest::addColumn<QString>("stanza");
        QTest::addColumn<QString>("check"); // the stored row by key: its `text` and `owner`
        QTest::newRow("table") << "<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                  "<item id='%2' name='%3' store='%1'/></query></iq>"
                               << "SELECT name AS text, store AS owner FROM table_tb WHERE id=?";
        QTest::newRow("order status") << "<iq type='set'><query xmlns='urn:xmpp:zvorderstatus' store='%1'>"
                                         "<item id='%2' order_id='o-%2' status='%3' store='%1'/></query></iq>"
                                      << "SELECT status AS text, store AS owner FROM order_status_tb WHERE id=?";
    }

    void storedRowChangedAtOnce()
    {
        QFETCH(QString, stanza);
        QFETCH(QString, check);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        for (int round = 0; round < 6; ++round) {
            const QString key = QStringLiteral("changed-%1-%2").arg(tag).arg(round);
            QCOMPARE(m_a.at(0)->request(stanza.arg(m_sa, key, QStringLiteral("a-first"))).attribute("type"),
                     QStringLiteral("result"));
            drain();
            QList<QPair<TestStation *, QString>> writes;
            for (int i = 0; i < m_a.size(); ++i)
                writes << qMakePair(m_a.at(i), stanza.arg(m_sa, key, QStringLiteral("a-%1").arg(i)));
            // The other store's till goes first on the wire in every other round.
            writes.insert(round % 2 ? 0 : writes.size(), qMakePair(m_b.at(0), stanza.arg(m_sb, key, QStringLiteral("b-0"))));
            const QList<QDomElement> answers = atonce::sendAtOnce(writes);
            for (int i = 0; i < writes.size(); ++i) {
                const QDomElement &answer = answers.at(i);
                QVERIFY(!answer.isNull());
                if (writes.at(i).first == m_b.at(0)) {
                    QCOMPARE(answer.attribute("type"), QStringLiteral("error"));
                    QCOMPARE(zvstanza::errorCondition(answer), QStringLiteral("forbidden"));
                } else {
                    QCOMPARE(answer.attribute("type"), QStringLiteral("result"));
                }
            }
            const QList<QVariantMap> rows = db().rows(check, {key});
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first().value("owner").toString(), m_sa);
            QVERIFY2(rows.first().value("text").toString().startsWith(QStringLiteral("a-")),
                     qPrintable(rows.first().value("text").toString()));
            for (int i = 1; i < m_b.size(); ++i)
                QVERIFY(m_b.at(i)->waitFor([&key](const QDomElement &e) { return zvstanza::itemValues(e, "id").contains(key); },
                                           200)
                            .isNull());
        }
    }

    // One till alone meets a row of the other store: the answer is the
    // refusal of old (the check before the write sees it), and a row of its
    // own store under a taken key is written over as before.
    void oneAtATime()
    {
        drain();
        const QString set = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='%1'>"
                                           "<item id='%2' name='%3' store='%1'/></query></iq>");
        QDomElement r = m_a.at(0)->request(set.arg(m_sa, "one-a", "first"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_a.at(1)->request(set.arg(m_sa, "one-a", "second"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().scalar("SELECT name FROM table_tb WHERE id='one-a'").toString(), QStringLiteral("second"));
        r = m_b.at(0)->request(set.arg(m_sb, "one-a", "taken"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(!r.firstChildElement("error").firstChildElement("forbidden").isNull());
        QCOMPARE(items(r).size(), 0);
        QCOMPARE(db().scalar("SELECT CONCAT(name, ' ', store) FROM table_tb WHERE id='one-a'").toString(),
                 QStringLiteral("second ") + m_sa);
        // Nobody is told of the refused write.
        for (TestStation *st : m_b)
            QVERIFY(st->receivesNothing(100));
    }
};

QTEST_GUILESS_MAIN(TestWriteRace)
#include "tst_writerace.moc"
