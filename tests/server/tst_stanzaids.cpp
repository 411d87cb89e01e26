// Stanzas the server makes on several threads at once (the request threads
// build order answers, daily numbers, the companions' rows and announcements
// beside the event loop) each carry an id of their own on the wire: none
// relies on the XMPP library's default id, whose counter is a plain integer
// that threads running side by side hand out twice.
#include <QBuffer>
#include <QSet>
#include <QThread>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

#include <functional>

#include "orders/zvorderiq.h"
#include "orders/zvorderstanzas.h"
#include "protocol/zvbaseiq.h"
#include "protocol/zventityiq.h"

namespace {
// The id attribute of a stanza as it is written to a stream.
QString wireId(const QXmppStanza &stanza)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter writer(&buffer);
    stanza.toXml(&writer);
    QXmlStreamReader reader(buffer.data());
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.attributes().value(QStringLiteral("id")).toString();
    }
    return QString();
}

const ZVStanzaDesc &rowsWire()
{
    static const ZVStanzaDesc d{QStringLiteral("urn:xmpp:zvorderstatus"), {}, {}};
    return d;
}
}

class TestStanzaIds : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each kind of stanza, made and written on four threads at once.
    void noDuplicateIdOnTheWire_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("order") << 0;
        QTest::newRow("daily number") << 1;
        QTest::newRow("order lines") << 2;
        QTest::newRow("entity rows") << 3;
        QTest::newRow("all kinds together") << 4;
    }
    void noDuplicateIdOnTheWire()
    {
        QFETCH(int, kind);
        constexpr int kThreads = 4;
        constexpr int kEach = 20000;
        const std::function<QString(int)> make = [kind](int i) {
            switch (kind == 4 ? i % 4 : kind) {
            case 0: {
                ZVOrderIq iq;
                iq.setType(QXmppIq::Result);
                return wireId(iq);
            }
            case 1: {
                ZVDailySequenceIq iq;
                return wireId(iq);
            }
            case 2: {
                ZVOrderDetailsIq iq;
                return wireId(iq);
            }
            default: {
                ZVEntityIq iq(&rowsWire());
                return wireId(iq);
            }
            }
        };
        QVector<QStringList> ids(kThreads);
        QList<QThread *> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads << QThread::create([&ids, &make, t] {
                QStringList &mine = ids[t];
                mine.reserve(kEach);
                for (int i = 0; i < kEach; ++i)
                    mine << make(i);
            });
        }
        for (QThread *th : threads)
            th->start();
        for (QThread *th : threads) {
            QVERIFY(th->wait(120000));
            delete th;
        }
        QSet<QString> seen;
        int duplicates = 0;
        for (const QStringList &list : ids) {
            for (const QString &id : list) {
                QVERIFY(!id.isEmpty());
                if (seen.contains(id))
                    ++duplicates;
                seen.insert(id);
            }
        }
        QCOMPARE(duplicates, 0);
        QCOMPARE(seen.size(), kThreads * kEach);
    }
};

QTEST_GUILESS_MAIN(TestStanzaIds)
#include "tst_stanzaids.moc"
