// Rows that belong to no store, and rows another store reaches only through
// a tie, seen from the tills of two stores:
// - the parts of a coupon (discount, time range, profile) are reached only
//   through coupons of accounts the sender's stores reach; another store's
//   part answers as one that does not exist, and a new id can be created;
// - an account another store holds by an agreed tie is enrolled nowhere else;
// - rows whose parent is gone or belongs to no store, and rows keyed by an
//   empty store or account, are the operators' alone;
// - no road creates an account listed in operator_accounts;
// - a row without `store` under a query that names one is refused, naming
//   the row, never stored; or, where the entity's rows take the query's
//   store, stored under that store and read back by its tills.
#include <QJsonArray>
#include <QtTest>

#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::items;
using zvstanza::itemValues;

QString errorText(const QDomElement &iq)
{
    return iq.firstChildElement(QStringLiteral("error")).firstChildElement(QStringLiteral("text")).text();
}

QString condition(const QDomElement &iq)
{
    const QDomElement error = iq.firstChildElement(QStringLiteral("error"));
    for (QDomElement e = error.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (e.tagName() != QLatin1String("text"))
            return e.tagName();
    return QString();
}
}

class TestNoOnesRows : public QObject
{
    Q_OBJECT
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_tillA = nullptr;
    TestStation *m_tillB = nullptr;
    TestStation *m_empA = nullptr;
    TestStation *m_storeA = nullptr;
    TestStation *m_storeB = nullptr;
    TestStation *m_nobody = nullptr;
    TestStation *m_op = nullptr;
    QString A, B;

    TestDatabase &db() { return m_server->database(); }

    // Sends the request with %1 standing for store A and %2 for store B.
    QDomElement ask(TestStation *st, QString xml)
    {
        return st->request(xml.replace(QLatin1String("%1"), A).replace(QLatin1String("%2"), B));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestDatabase::available());
        TestServer::Options o;
        o.outOfBand = true;
        // "op2" is an operator account that does not exist yet.
        m_server = m_stores.start(StoreTills::Plan()
                                      .options(o)
                                      .operators({"op", "op2"})
                                      .twoStores()
                                      .logins({{&m_tillA, "tilla"}, {&m_tillB, "tillb"}, {&m_empA, "empa"},
                                               {&m_storeA, "storea"}, {&m_storeB, "storeb"}, {&m_nobody, "nobody"},
                                               {&m_op, "op"}}));
        A = m_stores.server()->jid("storea");
        B = m_stores.server()->jid("storeb");
        if (!m_server)
            return;

        // B's coupon and its parts, as B's till writes them: the coupon
        // first (its parts do not exist yet), then the parts.
        QDomElement r = ask(m_tillB, "<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='cb' bjid='%2' "
                                     "profile_id='pr-b' quantity_id='q-b' timerange_id='tr-b' discount_id='d-b' "
                                     "status='ON'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        for (const char *part :
             {"<iq type='set'><query xmlns='urn:xmpp:zvdiscount'><item id='d-b' discount_by_percentage='0.35'/>"
              "</query></iq>",
              "<iq type='set'><query xmlns='urn:xmpp:zvtimerange'><item id='tr-b' start='2024-06-01 11:00:00' "
              "end='2024-06-01 13:00:00'/></query></iq>",
              "<iq type='set'><query xmlns='urn:xmpp:zvprofile'><item id='pr-b' name='Lunch'/></query></iq>"}) {
            r = ask(m_tillB, QString::fromLatin1(part));
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
    }

    void cleanupTestCase() { m_stores.stop(); }

    // ---------------------------------------------------------------- coupon parts

    void couponPartsOfAnotherStore_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("overwrite"); // attributes of a set that would change it
        QTest::addColumn<QString>("column");    // what must stay as it was
        QTest::newRow("discount") << "urn:xmpp:zvdiscount" << "discount_tb" << "d-b"
                                  << "discount_by_percentage='0.99'" << "discount_by_percentage";
        QTest::newRow("time range") << "urn:xmpp:zvtimerange" << "time_range_tb" << "tr-b"
                                    << "start='2024-06-01 00:00:00' end='2024-06-01 23:59:59'" << "start";
        QTest::newRow("profile") << "urn:xmpp:zvprofile" << "profile_tb" << "pr-b" << "name='Mine'" << "name";
    }

    void couponPartsOfAnotherStore()
    {
        QFETCH(QString, ns);
        QFETCH(QString, table);
        QFETCH(QString, id);
        QFETCH(QString, overwrite);
        QFETCH(QString, column);
        const QString stored = QStringLiteral("SELECT CAST(`%1` AS CHAR) FROM %2 WHERE id=?").arg(column, table);
        const QString before = db().scalar(stored, {id}).toString();
        QVERIFY(!before.isEmpty());

        // B reads its own part through its coupon.
        QDomElement r = m_tillB->request(
            QStringLiteral("<iq type='get'><query xmlns='%1'><item id='%2'/></query></iq>").arg(ns, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), QStringList{id});

        // A reads it as a part that does not exist.
        const QDomElement missing = m_tillA->request(
            QStringLiteral("<iq type='get'><query xmlns='%1'><item id='no-such-part'/></query></iq>").arg(ns));
        r = m_tillA->request(QStringLiteral("<iq type='get'><query xmlns='%1'><item id='%2'/></query></iq>").arg(ns, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        QCOMPARE(condition(r), condition(missing));
        QCOMPARE(errorText(r), errorText(missing).replace(QLatin1String("no-such-part"), id));

        // A cannot rewrite it, nor reach it by a coupon of its own.
        r = m_tillA->request(
            QStringLiteral("<iq type='set'><query xmlns='%1'><item id='%2' %3/></query></iq>").arg(ns, id, overwrite));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        const QString attr = ns.endsWith("discount") ? "discount_id" : ns.endsWith("timerange") ? "timerange_id" : "profile_id";
        r = m_tillA->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='ca-%1' bjid='%2' "
                                            "%3='%1' status='ON'/></query></iq>")
                                 .arg(id, A, attr));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("coupon_tb", "id=?", {"ca-" + id}), 0);
        r = m_tillA->request(QStringLiteral("<iq type='get'><query xmlns='%1'><item id='%2'/></query></iq>").arg(ns, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().scalar(stored, {id}).toString(), before);

        // An operator keeps its reach.
        r = m_op->request(QStringLiteral("<iq type='get'><query xmlns='%1'><item id='%2'/></query></iq>").arg(ns, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), QStringList{id});
    }

    // A part with a new id is A's to create; parts first, then the coupon
    // that names them, and A reaches them from then on.
    void newPartsStayOpen()
    {
        QDomElement r = ask(m_tillA, "<iq type='set'><query xmlns='urn:xmpp:zvdiscount'>"
                                     "<item id='d-a' discount_by_percentage='0.1'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = ask(m_tillA, "<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='ca' bjid='%1' discount_id='d-a' "
                         "status='ON'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = ask(m_tillA, "<iq type='set'><query xmlns='urn:xmpp:zvdiscount'>"
                         "<item id='d-a' discount_by_percentage='0.2'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = ask(m_tillA, "<iq type='get'><query xmlns='urn:xmpp:zvdiscount'><item id='d-a'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "discount_by_percentage"), QStringList{"0.2"});
        // B neither reads nor changes A's.
        r = ask(m_tillB, "<iq type='get'><query xmlns='urn:xmpp:zvdiscount'><item id='d-a'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(items(r).isEmpty());
        r = ask(m_tillB, "<iq type='set'><query xmlns='urn:xmpp:zvdiscount'>"
                         "<item id='d-a' discount_by_percentage='0.99'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().scalar("SELECT discount_by_percentage FROM discount_tb WHERE id='d-a'").toDouble(), 0.2);
    }

    // A coupon of A names a part id before B creates it: B's new part would
    // be A's to read, so its creation under that id is refused.
    void partPlantedByAnotherStoresCoupon()
    {
        QDomElement r = ask(m_tillA, "<iq type='set'><query xmlns='urn:xmpp:zvcoupon'><item id='ca-plant' bjid='%1' "
                                     "discount_id='d-later' status='ON'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = ask(m_tillB, "<iq type='set'><query xmlns='urn:xmpp:zvdiscount'>"
                         "<item id='d-later' discount_by_percentage='0.5'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("discount_tb", "id='d-later'"), 0);
    }

    // ---------------------------------------------------------------- enrolment

    // B creates its cashier and enrols it; A enrols the same account as its
    // own employee (or registers it as its station): refused, and B keeps
    // its reach over the cashier.
    void heldAccountNotEnrolledElsewhere()
    {
        const QString cashier = m_server->jid("cashb");
        QDomElement r = m_storeB->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'>"
                                                         "<item bjid='%1' passcode='first'/></query></iq>")
                                              .arg(cashier));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = ask(m_storeB, QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%2'>"
                                         "<item store='%2' employee='%3' status='ACTIVE'/></query></iq>")
                              .replace("%3", cashier));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_storeB->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvsettings'>"
                                             "<item bjid='%1' name='drawer' value='2'/></query></iq>")
                                  .arg(cashier));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));

        const QString employee = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%2'>"
                                                "<item store='%2' employee='%3' status='ACTIVE'/></query></iq>");
        const QString station = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%2'>"
                                               "<item store='%2' station='%3' status='CONNECT'/></query></iq>");
        for (const QString &xml : {employee, station}) {
            r = m_storeA->request(QString(xml).replace("%2", A).replace("%3", cashier));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        }
        QCOMPARE(db().count("store_employee_tb", "employee=?", {cashier}), 1);
        QCOMPARE(db().count("station_tb", "station=?", {cashier}), 0);

        // B still resets the cashier's password and reads its rows.
        r = m_storeB->request(QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'>"
                                             "<item id='%1' bjid='%2' passcode='second'/></query></iq>")
                                  .arg(db().scalar("SELECT id FROM user_tb WHERE gid=?", {cashier}).toString(), cashier));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_tillB->request(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvsettings'>"
                                            "<item bjid='%1' name='drawer'/></query></iq>")
                                 .arg(cashier));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "value"), QStringList{"2"});

        // Once B lets the cashier go, A may take it on.
        r = m_storeB->request(QString(employee).replace("ACTIVE", "DELETE").replace("%2", B).replace("%3", cashier));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = m_storeA->request(QString(employee).replace("%2", A).replace("%3", cashier));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
    }

    // ---------------------------------------------------------------- rows of no one

    // B's order line and training are gone: their notes and steps belong to
    // no store, and only operators reach them.
    void rowsWhoseParentIsGone_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("parent");   // the parent's table
        QTest::addColumn<QString>("create");   // B's parent and child (requests, ';'-separated)
        QTest::addColumn<QString>("rewrite");  // A's change of the child
        QTest::addColumn<QString>("column");
        QTest::newRow("line note")
            << "urn:xmpp:zvorderdetailsnote" << "order_details_note_tb" << "order_detail_tb"
            << "<iq type='set'><query xmlns='urn:xmpp:zvorderdetails' store='%2'><item id='lb1' order_id='ob1' "
               "store='%2' name='Soup' count='1'/></query></iq>;"
               "<iq type='set'><query xmlns='urn:xmpp:zvorderdetailsnote' store='%2'><item id='nb1' "
               "order_details_id='lb1' count='1' note='no onions'/></query></iq>"
            << "<iq type='set'><query xmlns='urn:xmpp:zvorderdetailsnote' store='%1'><item id='nb1' "
               "order_details_id='lb1' count='1' note='taken'/></query></iq>"
            << "note";
        QTest::newRow("training step")
            << "urn:xmpp:zvtrainingdetail" << "training_detail_tb" << "training_tb"
            << "<iq type='set'><query xmlns='urn:xmpp:zvtraining' store='%2'><item id='trb1' name='Fryer' "
               "store='%2'/></query></iq>;"
               "<iq type='set'><query xmlns='urn:xmpp:zvtrainingdetail' store='%2'><item id='nb1' "
               "training_id='trb1' detail='hot oil' sequence='1'/></query></iq>"
            << "<iq type='set'><query xmlns='urn:xmpp:zvtrainingdetail' store='%1'><item id='nb1' "
               "training_id='trb1' detail='taken' sequence='1'/></query></iq>"
            << "detail";
    }

    void rowsWhoseParentIsGone()
    {
        QFETCH(QString, ns);
        QFETCH(QString, table);
        QFETCH(QString, parent);
        QFETCH(QString, create);
        QFETCH(QString, rewrite);
        QFETCH(QString, column);
        for (const QString &xml : create.split(QLatin1Char(';'))) {
            const QDomElement r = ask(m_tillB, xml);
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        }
        // Read by another store, or once no one's, the row is answered as an
        // id no one holds.
        const QString get = QStringLiteral("<iq type='get'><query xmlns='%1'><item id='nb1'/></query></iq>").arg(ns);
        QDomElement other = m_tillA->request(get);
        QCOMPARE(other.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(other).isEmpty());
        // B deletes the parent.
        QVERIFY(db().exec(QStringLiteral("DELETE FROM %1 WHERE id IN ('lb1', 'trb1')").arg(parent)));
        const QString stored = QStringLiteral("SELECT `%1` FROM %2 WHERE id='nb1'").arg(column, table);
        const QString before = db().scalar(stored).toString();

        for (TestStation *st : {m_tillA, m_tillB, m_nobody}) {
            QDomElement r = st->request(get);
            QCOMPARE(r.attribute("type"), QStringLiteral("result"));
            QVERIFY(items(r).isEmpty());
            r = ask(st, rewrite);
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        }
        QCOMPARE(db().scalar(stored).toString(), before);
        QDomElement r = m_op->request(get);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(itemValues(r, "id"), QStringList{"nb1"});
        QVERIFY(db().exec(QStringLiteral("DELETE FROM %1 WHERE id='nb1'").arg(table)));
    }

    // Steps of a training that does not exist yet, written by an account
    // of no store or by a till of A: refused, so a training B creates later
    // under that id has no steps it did not write.
    void stepsPlantedBeforeTheirTraining()
    {
        const QString plant = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvtrainingdetail'%1>"
                                             "<item id='%2' training_id='tr-future' detail='planted' sequence='1'/>"
                                             "</query></iq>");
        QDomElement r = m_nobody->request(plant.arg(QString(), "plant-1"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        r = m_tillA->request(plant.arg(QStringLiteral(" store='%1'").arg(A), "plant-2"));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(db().count("training_detail_tb", "training_id='tr-future'"), 0);

        r = ask(m_tillB, "<iq type='set'><query xmlns='urn:xmpp:zvtraining' store='%2'><item id='tr-future' "
                         "name='Grill' store='%2'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        r = sqlSearch(m_tillB, "urn:xmpp:zvtrainingdetailsearch",
                      "SELECT id FROM training_detail_tb WHERE training_id = 'tr-future'");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(items(r).isEmpty());
        // Its own steps are B's to write.
        r = ask(m_tillB, "<iq type='set'><query xmlns='urn:xmpp:zvtrainingdetail' store='%2'><item id='step-1' "
                         "training_id='tr-future' detail='clean' sequence='1'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
    }

    // Rows keyed by an empty store or account: no scratch area shared by
    // every station; an operator keeps them.
    void emptyKeysAreNoScratchArea_data()
    {
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("get");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("seed"); // such a row, left there before
        QTest::newRow("store information")
            << "<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store=''><item name='note' value='%1'/></query></iq>"
            << "<iq type='get'><query xmlns='urn:xmpp:zvstoreinfo' store=''/></iq>"
            << "store_info_tb" << "store='' AND name='note'"
            << "INSERT INTO store_info_tb (store, name, value) VALUES ('', 'note', '42')";
        QTest::newRow("version row")
            << "<iq type='set'><query xmlns='urn:xmpp:zvversion' store=''><item bjid='' table_name='note' "
               "version='%1' status='x'/></query></iq>"
            << "<iq type='get'><query xmlns='urn:xmpp:zvversion' store=''><item bjid='' table_name='note'/></query></iq>"
            << "version_tb" << "bjid='' AND table_name='note'"
            << "INSERT INTO version_tb (bjid, table_name, version, status) VALUES ('', 'note', 42, 'x')";
        QTest::newRow("setting")
            << "<iq type='set'><query xmlns='urn:xmpp:zvsettings'><item bjid='' name='note' value='%1'/></query></iq>"
            << "<iq type='get'><query xmlns='urn:xmpp:zvsettings'><item bjid='' name='note'/></query></iq>"
            << "settings_tb" << "bjid='' AND name='note'"
            << "INSERT INTO settings_tb (bjid, name, value) VALUES ('', 'note', '42')";
    }

    void emptyKeysAreNoScratchArea()
    {
        QFETCH(QString, set);
        QFETCH(QString, get);
        QFETCH(QString, table);
        QFETCH(QString, where);
        QFETCH(QString, seed);
        for (TestStation *st : {m_tillA, m_nobody}) {
            LogCapture log;
            const QDomElement r = st->request(set.arg(QStringLiteral("41")));
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QVERIFY(log.contains("access refused:"));
        }
        QCOMPARE(db().count(table, where), 0);
        // A row left there is read by an operator only.
        QVERIFY(db().exec(seed));
        for (TestStation *st : {m_tillB, m_nobody}) {
            const QDomElement r = st->request(get);
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QVERIFY(items(r).isEmpty());
        }
        const QDomElement r = m_op->request(get);
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QVERIFY(db().exec(QStringLiteral("DELETE FROM %1 WHERE %2").arg(table, where)));
    }

    // ---------------------------------------------------------------- operator accounts

    // No road creates an account listed as an operator: not the
    // registration port, not a station, in no letter case.
    void operatorAccountsAreNotCreated_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("bjid");
        QTest::newRow("registration port") << "registration" << "op2@zorvik";
        QTest::newRow("registration port, other case") << "registration" << "OP2@zorvik";
        QTest::newRow("till of a store") << "tilla" << "op2@zorvik";
        QTest::newRow("account of no store") << "nobody" << "Op2@Zorvik";
    }

    void operatorAccountsAreNotCreated()
    {
        QFETCH(QString, road);
        QFETCH(QString, bjid);
        const QString create = QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvuser'>"
                                              "<item bjid='%1' passcode='mine'/></query></iq>")
                                   .arg(bjid);
        QDomElement r;
        if (road == "registration") {
            TestStation reg;
            QVERIFY(reg.login("{\"NAME\":\"newcomer\"}", m_server->domain(), QString(), m_server->outOfBandPort()));
            r = reg.request(create);
        } else {
            r = (road == "tilla" ? m_tillA : m_nobody)->request(create);
        }
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QVERIFY(!TestStation::toText(r).contains("mine"));
        QCOMPARE(db().count("user_tb", "gid=?", {bjid}), 0);
        TestStation op2;
        QVERIFY(!op2.login("op2", m_server->domain(), "mine", m_server->port()));
    }

    // A registration login proves nothing about who it names: it reads no
    // password, not even of the account it is named after, nor as an
    // operator.
    void registrationReadsNoPassword_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("account");
        QTest::newRow("named after the account") << "tilla" << "tilla@zorvik";
        QTest::newRow("named after an operator") << "op" << "tillb@zorvik";
    }

    void registrationReadsNoPassword()
    {
        QFETCH(QString, name);
        QFETCH(QString, account);
        TestStation reg;
        QVERIFY(reg.login(QStringLiteral("{\"NAME\":\"%1\"}").arg(name), m_server->domain(), QString(),
                          m_server->outOfBandPort()));
        const QDomElement r = reg.request(
            QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvuser'><item bjid='%1'/></query></iq>").arg(account));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(items(r).size(), 1);
        QVERIFY(!items(r).first().hasAttribute("passcode"));
        QVERIFY(!TestStation::toText(r).contains("pw"));
    }

    // ---------------------------------------------------------------- rows without store

    void rowWithoutStoreUnderTheQueryStore_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("where");
        QTest::newRow("payment") << "urn:xmpp:zvpayment" << "<item id='ns-pay' status='PAID' method='CASH' amount='5'/>"
                                 << "payment_tb" << "id='ns-pay'";
        QTest::newRow("order status") << "urn:xmpp:zvorderstatus" << "<item id='ns-st' status='OPEN' order_id='o'/>"
                                      << "order_status_tb" << "id='ns-st'";
        QTest::newRow("gift card") << "urn:xmpp:zvgiftcard" << "<item card_number='ns-gc' balance='5'/>"
                                   << "gift_card_tb" << "card_number='ns-gc'";
        QTest::newRow("gift card status") << "urn:xmpp:zvgiftcardstatus"
                                          << "<item id='ns-gs' card_number='ns-gc' status='x'/>"
                                          << "gift_card_status_tb" << "id='ns-gs'";
        QTest::newRow("menu") << "urn:xmpp:zvmenu" << "<item id='ns-menu' name='Soup' kind='D'/>" << "menu_tb"
                              << "id='ns-menu'";
        QTest::newRow("expense") << "urn:xmpp:zvexpense" << "<item id='ns-ex' name='Soap' amount='3'/>"
                                 << "expense_tb" << "id='ns-ex'";
        QTest::newRow("table") << "urn:xmpp:zvtable" << "<item id='ns-tb' name='T9'/>" << "table_tb" << "id='ns-tb'";
    }

    void rowWithoutStoreUnderTheQueryStore()
    {
        QFETCH(QString, ns);
        QFETCH(QString, item);
        QFETCH(QString, table);
        QFETCH(QString, where);
        // With a row of the store first: the request is refused as a whole.
        const QString own = QString(item).replace("id='ns-", "id='own-").replace("number='ns-", "number='own-");
        LogCapture log;
        const QDomElement r = m_tillA->request(
            QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'>%3%4</query></iq>")
                .arg(ns, A, QString(own).replace("/>", QStringLiteral(" store='%1'/>").arg(A)), item));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(condition(r), QStringLiteral("bad-request"));
        QVERIFY2(errorText(r).contains("a row names no store"), qPrintable(errorText(r)));
        // The row is named.
        const QString key = item.section('\'', 1, 1);
        QVERIFY2(errorText(r).contains(key), qPrintable(errorText(r)));
        QVERIFY(log.contains("row names no store"));
        QCOMPARE(db().count(table, where), 0);
        QCOMPARE(db().count(table, QString(where).replace("ns-", "own-")), 0);
        QCOMPARE(db().count(table, "store IS NULL OR store=''"), 0);
    }

    // Every namespace whose table holds the store, sent a row that names
    // no store (but every other key its entity may be found by) under a
    // query that names store A: the row is refused and nothing is stored,
    // or it is stored under store A and each of A's stations reads it back.
    // Never answered and then stored under no store. (Not here: settle-now,
    // whose rows name payments and whose runs' rows are the server's own;
    // the gateway catalogue, which no set writes; the cash-drawer relay.)
    void rowUnderTheQueryStoreOnly_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("id");    // the row's id
        QTest::addColumn<QString>("get");   // stored under A: the get that reads it back (empty: refused)
        QTest::addColumn<QString>("where"); // ... and the stored row
        const char *refused[][2] = {
            {"zvmeta", "meta_tb"}, {"zvmenu", "menu_tb"}, {"zvorder", "order_tb"}, {"zvorderstatus", "order_status_tb"},
            {"zvemployee", "store_employee_tb"}, {"zvusercard", "user_card_tb"}, {"zvusercode", "user_code_tb"},
            {"zvpayment", "payment_tb"}, {"zvgiftcard", "gift_card_tb"}, {"zvgiftcardstatus", "gift_card_status_tb"},
            {"zvgroup", "group_tb"}, {"zvusergroup", "user_group_tb"}, {"zvgroupauthor", "group_author_tb"},
            {"zvpage", "page_tb"}, {"zvsuperuser", "super_user_tb"}, {"zvstation", "station_tb"},
            {"zvstore", "store_tb"}, {"zvi18n", "i18n_tb"}, {"zvtasklog", "task_log_tb"}, {"zvsalary", "salary_tb"},
            {"zvcash", "cash_tb"}, {"zvtraining", "training_tb"}, {"zvtrainingpath", "training_path_tb"},
            {"zvdineinpagemenu", "dineinpage_menu_tb"}, {"zvtable", "table_tb"}, {"zvusertable", "user_table_tb"},
            {"zvcreditcard", "credit_card_tb"}, {"zvmodifier", "modifier_tb"}, {"zvwaitlist", "wait_list_tb"},
            {"zvgateway", "gate_way_tb"}, {"zvovertime", "over_time_tb"}, {"zvcashcount", "cash_count_tb"},
            {"zvexpense", "expense_tb"}, {"zvscheduler", "scheduler_tb"}, {"zvmenuschedule", "menu_schedule_tb"},
            {"zvtimechart", "time_chart_tb"}, {"zvreservation", "reservation_tb"}, {"zvroom", "room_tb"},
            {"zvroomtable", "room_table_tb"}, {"zvlayout", "layout_tb"}, {"zvhouse", "house_tb"},
            {"zvhouseroom", "house_room_tb"}, {"zvstationhouse", "station_house_tb"}, {"zvuserssn", "user_ssn_tb"},
            {"zvemail", "email_tb"}, {"zvmyonline", "my_online_tb"}, {"zvmenugroup", "menu_group_tb"},
            {"zvopentab", "open_tab_tb"}, {"zvrelation", "relation_tb"}, {"zvquantity", "quantity_tb"},
            {"zvmenurows", "menurows_tb"}, {"zvvoucher", "voucher_tb"}, {"zvcustomer", "customer_tb"},
            {"zvbatch", "batch_tb"}};
        for (const auto &r : refused)
            QTest::newRow(r[0] + 2) << QStringLiteral("urn:xmpp:") + QLatin1String(r[0]) << QString::fromLatin1(r[1])
                                    << "qs-row" << QString() << QString();
        // Running numbers as ids.
        QTest::newRow("orderreason") << "urn:xmpp:zvorderreason" << "order_reason_tb" << "99001" << QString() << QString();
        QTest::newRow("changelist") << "urn:xmpp:zvchangelist" << "change_list_tb" << "99001" << QString() << QString();
        // Rows of these take the query's store.
        QTest::newRow("orderdetails")
            << "urn:xmpp:zvorderdetails" << "order_detail_tb" << "qs-row"
            << "<iq type='get'><query xmlns='urn:xmpp:zvorderdetails'><item id='qs-row'/></query></iq>" << "id='qs-row'";
        QTest::newRow("storeinfo") << "urn:xmpp:zvstoreinfo" << "store_info_tb" << "qs-row"
                                   << "<iq type='get'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'/></iq>"
                                   << "name='qs-row'";
        QTest::newRow("author") << "urn:xmpp:zvauthor" << "author_tb" << "qs-row"
                                << "<iq type='get'><query xmlns='urn:xmpp:zvauthor' store='%1'/></iq>"
                                << "page_name='qs-row'";
    }

    void rowUnderTheQueryStoreOnly()
    {
        QFETCH(QString, ns);
        QFETCH(QString, table);
        QFETCH(QString, id);
        QFETCH(QString, get);
        QFETCH(QString, where);
        const QString tillA = m_server->jid("tilla");
        const QString row = QStringLiteral("<item id='%1' name='qs-row' order_id='qs-order' card_number='qs-card' "
                                           "gid='%2' bjid='%2' jid='%2' employee='%2' station='%2' owner='%2' user='%2' "
                                           "user_gid='%2' page='qs-row' table_name='qs-row' status='1' value='1' "
                                           "amount='1' count='1' kind='k' sequence='1'/>")
                                .arg(id, tillA);
        const QString noStore = QStringLiteral("store IS NULL OR store=''");
        const int ownBefore = db().count(table, "store=?", {A});
        const int noneBefore = db().count(table, noStore);
        const QDomElement r = m_tillA->request(
            QStringLiteral("<iq type='set'><query xmlns='%1' store='%2'>%3</query></iq>").arg(ns, A, row));
        QCOMPARE(db().count(table, noStore), noneBefore);
        if (get.isEmpty()) {
            QCOMPARE(r.attribute("type"), QStringLiteral("error"));
            QCOMPARE(condition(r), QStringLiteral("bad-request"));
            QVERIFY2(errorText(r).contains("a row names no store"), qPrintable(errorText(r)));
            QCOMPARE(db().count(table, "store=?", {A}), ownBefore);
            return;
        }
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(db().scalar(QStringLiteral("SELECT store FROM %1 WHERE %2").arg(table, where)).toString(), A);
        for (TestStation *st : {m_tillA, m_empA}) {
            const QDomElement back = ask(st, get);
            QCOMPARE(back.attribute("type"), QStringLiteral("result"));
            QVERIFY2(TestStation::toText(back).contains("qs-row"), qPrintable(TestStation::toText(back)));
        }
        QVERIFY(db().exec(QStringLiteral("DELETE FROM %1 WHERE %2").arg(table, where)));
    }
};

QTEST_GUILESS_MAIN(TestNoOnesRows)
#include "tst_noonesrows.moc"
