// Failures answered as failures: a read or write whose statement fails is
// answered with IQ type error and logged, through real stations. A table
// renamed away while the server runs makes the statements fail.
#include <QJsonArray>
#include <QtTest>

#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class TestFailures : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation m_t1; // station of s1
    TestStation m_op; // operator account
    QString m_renamed;

    void rename(const QString &from, const QString &to)
    {
        QVERIFY(m_server->database().exec(QStringLiteral("RENAME TABLE %1 TO %2").arg(from, to)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(
            StoreTills::Plan().operators({"op"}).accounts({"s1", "op"}).stationRows("s1", {"t1"}));
        if (!m_server)
            return;
        // A training of s1 for the steps to belong to.
        QVERIFY(m_server->database().exec("INSERT INTO training_tb (id, store, name) VALUES ('tr-s1', ?, 'Fryer')",
                                          {m_server->jid("s1")}));
        QVERIFY(m_t1.login("t1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(m_op.login("op", m_server->domain(), "pw", m_server->port()));
    }
    void cleanup()
    {
        if (!m_renamed.isEmpty())
            rename(m_renamed + "_away", m_renamed);
        m_renamed.clear();
    }
    void cleanupTestCase() { m_stores.stop(); }

    void failedStatementIsAnError_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("xml"); // %1: the store s1
        QTest::addColumn<int>("echoed");  // rows in the error reply
        QTest::addColumn<QString>("logged");

        // Gets by ids through the shared read: "no such row" is a result,
        // a read that failed is not.
        QTest::newRow("customer get") << "customer_tb" << "t1"
                                      << "<iq type='get'><query xmlns='urn:xmpp:zvcustomer'><item id='c1'/></query></iq>"
                                      << 0 << "select failed:";
        QTest::newRow("payment get") << "payment_tb" << "t1"
                                     << "<iq type='get'><query xmlns='urn:xmpp:zvpayment'><item id='p1'/></query></iq>"
                                     << 0 << "select failed:";
        QTest::newRow("cash-drawer log get")
            << "cashdrawer_tb" << "t1"
            << "<iq type='get'><query xmlns='urn:xmpp:zvcashdrawer' store='%1'><item id='d1'/></query></iq>" << 0
            << "select failed:";
        QTest::newRow("settlement log get")
            << "credit_card_settle_tb" << "t1"
            << "<iq type='get'><query xmlns='urn:xmpp:zvcreditcardsettle'><item id='x1'/></query></iq>" << 0
            << "select failed:";
        QTest::newRow("global gateway get")
            << "global_gateway_tb" << "op"
            << "<iq type='get'><query xmlns='urn:xmpp:zvglobalgateway'><item id='g1'/></query></iq>" << 0
            << "select failed:";
        QTest::newRow("gateway account get")
            << "gate_way_tb" << "t1"
            << "<iq type='get'><query xmlns='urn:xmpp:zvgateway'><item id='gw1'/></query></iq>" << 0
            << "select failed:";
        QTest::newRow("gateway list")
            << "gateway_info_tb" << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvgatewayinfo'/></iq>" << 0
            << "select failed:";
        QTest::newRow("vCard get")
            << "vcard_phone_tb" << "t1" << "<iq type='get' to='zorvik'><vCard xmlns='vcard-temp'/></iq>" << 0
            << "select failed:";
        QTest::newRow("roster get")
            << "roaster_tb" << "t1" << "<iq type='get'><query xmlns='jabber:iq:roster'/></iq>" << 0
            << "select failed:";
        QTest::newRow("training path get")
            << "training_path_tb" << "t1"
            << "<iq type='get'><query xmlns='urn:xmpp:zvtrainingpath' store='%1'><item id='tp1'/></query></iq>" << 0
            << "select failed:";
        QTest::newRow("file-storage token get")
            << "dropbox_tb" << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvdropbox'><item bjid='t1@zorvik'/></query></iq>"
            << 0 << "select failed:";
        // A file get answers the request's own rows before the records found.
        QTest::newRow("file record get")
            << "file_tb" << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvfile'><item global_id='1'/></query></iq>"
            << 1 << "select failed:";
        QTest::newRow("mail get")
            << "email_tb" << "t1" << "<iq type='get'><query xmlns='urn:xmpp:zvemail'><item id='m1'/></query></iq>" << 0
            << "select failed:";

    }
    void failedStatementIsAnError()
    {
        QFETCH(QString, table);
        QFETCH(QString, who);
        QFETCH(QString, xml);
        QFETCH(int, echoed);
        QFETCH(QString, logged);
        TestStation &station = who == "op" ? m_op : m_t1;
        const QString text = xml.arg(m_server->jid("s1"));

        // With the table in place the same request is answered as a result.
        QDomElement r = station.request(text);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));

        rename(table, table + "_away");
        m_renamed = table;
        LogCapture log;
        r = station.request(text);
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::items(r).size(), echoed);
        QVERIFY2(log.contains(logged), qPrintable(log.all()));
        // The answer names the cause: the database's words.
        QVERIFY2(zvstanza::errorText(r).contains(QLatin1String("doesn't exist")), qPrintable(zvstanza::errorText(r)));
    }

    // A statement prepared for the first time while its table is away: the
    // preparing fails, and the answer still names why (the database's words),
    // as it does for a statement prepared before. An order set naming three
    // orders looks them up in one statement of its own; so does a stored
    // report's search.
    void firstPreparedStatementNamesItsCause_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("xml"); // %1: the store s1
        QTest::addColumn<QString>("head");
        QTest::newRow("order look-up")
            << "order_tb"
            << "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item order_id='la' store='%1'/>"
               "<item order_id='lb' store='%1'/><item order_id='lc' store='%1'/></query></iq>"
            << "order look-up failed: ";
        QTest::newRow("stored report look-up")
            << "order_report_tb"
            << "<iq type='get'><query xmlns='urn:xmpp:zvreport' store='%1'><item request='{\"action\": "
               "\"search_and_get\", \"kind\": \"DAY\", \"tables\": [\"order\"], \"items\": [{\"start\": "
               "\"2024-05-01\", \"end\": \"2024-05-01\"}]}'/></query></iq>"
            << "report look-up failed: ";
    }
    void firstPreparedStatementNamesItsCause()
    {
        QFETCH(QString, table);
        QFETCH(QString, xml);
        QFETCH(QString, head);
        rename(table, table + "_away");
        m_renamed = table;
        const QDomElement r = m_t1.request(xml.arg(m_server->jid("s1")));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        const QString why = zvstanza::errorText(r);
        QVERIFY2(why.startsWith(head) && why.contains(QLatin1String("doesn't exist")), qPrintable(why));
    }

    // Training material: a row whose write fails (a value too long for its
    // column) is still echoed, in an error.
    void failedTrainingRowIsEchoedInAnError_data()
    {
        QTest::addColumn<QString>("xml"); // %1: the store s1, %2: a text too long for any column
        QTest::addColumn<QString>("logged");
        QTest::newRow("training") << "<iq type='set'><query xmlns='urn:xmpp:zvtraining' store='%1'>"
                                     "<item id='tr1' name='%2' store='%1' status='ON'/></query></iq>"
                                  << "error inserting training item ...";
        QTest::newRow("training step") << "<iq type='set'><query xmlns='urn:xmpp:zvtrainingdetail' store='%1'>"
                                          "<item id='td1' training_id='tr-s1' detail='x' status='%2' sequence='1'/></query></iq>"
                                       << "error inserting training item ...";
        QTest::newRow("training path") << "<iq type='set'><query xmlns='urn:xmpp:zvtrainingpath' store='%1'>"
                                          "<item id='tp1' store='%1' path='/start' name='%2' training_id='tr1'/></query></iq>"
                                       << "error inserting training path ...";
    }
    void failedTrainingRowIsEchoedInAnError()
    {
        QFETCH(QString, xml);
        QFETCH(QString, logged);
        LogCapture log;
        const QDomElement r = m_t1.request(xml.arg(m_server->jid("s1"), QString(600, QLatin1Char('x'))));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(zvstanza::items(r).size(), 1);
        QVERIFY2(log.contains(logged), qPrintable(log.all()));
    }
};

QTEST_GUILESS_MAIN(TestFailures)
#include "tst_failures.moc"
