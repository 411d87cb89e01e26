// Relation links that several stations write at once: six stations of s1
// and two of s2 send the same links together, some with ids of their own
// and some without. Each link is stored once per store, and every station
// is answered the id of that one row. A fault shows in some rounds, not
// all, so every round is checked and the broken links are listed.
#include <QtTest>

#include "atonce.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;

const int kRounds = 8;
const int kLinks = 15;
}

class TestRelationRaces : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QList<TestStation *> m_s1, m_s2;

private Q_SLOTS:
    void initTestCase()
    {
        const QStringList a{"a1", "a2", "a3", "a4", "a5", "a6"}, x{"x1", "x2"};
        m_server = m_stores.start(StoreTills::Plan().setting("request_threads", 8).store("s1", a).store("s2", x));
        if (m_server && m_stores.logInto(&m_s1, a))
            m_stores.logInto(&m_s2, x);
    }
    void cleanupTestCase() { m_stores.stop(); }

    void linkStoredOnce()
    {
        QStringList broken;
        const QList<TestStation *> stations = m_s1 + m_s2;
        for (int round = 0; round < kRounds; ++round) {
            for (TestStation *st : stations)
                st->clear();
            QList<QPair<TestStation *, QString>> requests;
            for (int i = 0; i < stations.size(); ++i) {
                const QString store = m_server->jid(m_s1.contains(stations.at(i)) ? "s1" : "s2");
                QString rows;
                // Each station writes the links in an order of its own; every
                // other one gives each row an id of its own.
                for (int n = 0; n < kLinks; ++n) {
                    const int k = (n + i * 4) % kLinks;
                    const QString id = i % 2 ? QStringLiteral("id='st%1-%2-%3' ").arg(i).arg(round).arg(k) : QString();
                    rows += QStringLiteral("<item %1lhs='L%2-%3' rhs='R%3' kind='K%4' store='%5' status='1'/>")
                                .arg(id)
                                .arg(round)
                                .arg(k)
                                .arg(k % 3)
                                .arg(store);
                }
                requests << qMakePair(stations.at(i), QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvrelation' "
                                                                     "store='%1' is_versioned='1'>%2</query></iq>")
                                                          .arg(store, rows));
            }
            const QList<QDomElement> answers = atonce::sendAtOnce(requests);
            // The id each station was answered for each link, by store.
            QMap<QString, QSet<QString>> answered;
            for (int i = 0; i < answers.size(); ++i) {
                if (answers.at(i).attribute("type") != QLatin1String("result"))
                    broken << QStringLiteral("round %1: station %2 answered %3")
                                  .arg(round)
                                  .arg(i)
                                  .arg(answers.at(i).attribute("type"));
                for (const QDomElement &row : items(answers.at(i)))
                    answered[row.attribute("store") + ' ' + row.attribute("lhs")] << row.attribute("id");
            }
            for (const QString &store : {m_server->jid("s1"), m_server->jid("s2")}) {
                for (int k = 0; k < kLinks; ++k) {
                    const QString lhs = QStringLiteral("L%1-%2").arg(round).arg(k);
                    const QList<QVariantMap> stored = m_server->database().rows(
                        "SELECT id FROM relation_tb WHERE lhs=? AND rhs=? AND kind=? AND store=?",
                        {lhs, QStringLiteral("R%1").arg(k), QStringLiteral("K%1").arg(k % 3), store});
                    const QSet<QString> ids = answered.value(store + ' ' + lhs);
                    if (stored.size() != 1)
                        broken << QStringLiteral("round %1: %2 of %3 stored %4 times").arg(round).arg(lhs, store).arg(stored.size());
                    else if (ids != QSet<QString>{stored.first().value("id").toString()})
                        broken << QStringLiteral("round %1: %2 of %3 answered as %4 ids").arg(round).arg(lhs, store).arg(ids.size());
                }
            }
        }
        QVERIFY2(broken.isEmpty(), qPrintable(QStringLiteral("%1 broken links:\n").arg(broken.size()) + broken.join("\n")));
    }
};

QTEST_GUILESS_MAIN(TestRelationRaces)
#include "tst_relationraces.moc"
