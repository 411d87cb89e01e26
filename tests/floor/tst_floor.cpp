// The floor-plan entities through the real road: stations of a store draw
// and edit the floor plan, keep coordinates, take reservations and run the
// wait list; the other stations of the store receive every change.
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include "database/zvsql.h"

#include "floor/sfloorhandlers.h"
#include "road/srequestroad.h"
#include "server/inbandserver.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
QDomElement queryOf(const QDomElement &iq) { return iq.firstChildElement(QStringLiteral("query")); }

QString nsOf(const QDomElement &iq)
{
    const QDomElement q = queryOf(iq);
    return q.namespaceURI().isEmpty() ? q.attribute(QStringLiteral("xmlns")) : q.namespaceURI();
}

QList<QDomElement> itemsOf(const QDomElement &iq)
{
    QList<QDomElement> out;
    for (QDomElement e = queryOf(iq).firstChildElement(QStringLiteral("item")); !e.isNull(); e = e.nextSiblingElement())
        out << e;
    return out;
}

QStringList values(const QDomElement &iq, const QString &attr)
{
    QStringList out;
    for (const QDomElement &e : itemsOf(iq))
        out << e.attribute(attr);
    return out;
}

// The counter a reply carries: a number, or the one member of a version text.
int versionNumber(const QDomElement &iq, SEntityDesc::Version form, const QString &path)
{
    const QString v = queryOf(iq).attribute(QStringLiteral("version"));
    if (form == SEntityDesc::IntVersion)
        return v.toInt();
    const QJsonObject o = QJsonDocument::fromJson(v.toUtf8()).object();
    if (o.size() != 1 || !o.contains(path))
        return -1000;
    // The text itself is the indented one-member form.
    if (v != QStringLiteral("{\n    \"%1\": %2\n}\n").arg(path).arg(o.value(path).toInt()))
        return -2000;
    return o.value(path).toInt();
}


// What the floor entities are documented to be: namespace, table, version
// path and form, whether a row without id gets a new one, whether a get
// reply repeats the request's store, and the failure line of a refused row.
struct Documented
{
    QString ns, table, path;
    SEntityDesc::Version version;
    bool newId, getReplyStore;
    QString failureLabel;
};

Documented documented(const QString &ext)
{
    static const QMap<QString, Documented> all = {
        {"STable", {"urn:xmpp:zvtable", "table_tb", "/table_tb", SEntityDesc::TextVersion, true, true,
                    "error inserting table : "}},
        {"SRoom", {"urn:xmpp:zvroom", "room_tb", "/room_tb", SEntityDesc::TextVersion, true, true,
                   "error inserting room : "}},
        {"SHouse", {"urn:xmpp:zvhouse", "house_tb", "/house_tb", SEntityDesc::TextVersion, true, true,
                    "error inserting house : "}},
        {"SUserTable", {"urn:xmpp:zvusertable", "user_table_tb", "/usertable_tb", SEntityDesc::IntVersion, false,
                        false, "error inserting user table : "}},
        {"SRoomTable", {"urn:xmpp:zvroomtable", "room_table_tb", "/roomtable_tb", SEntityDesc::IntVersion, false,
                        false, "error inserting room table : "}},
        {"SHouseRoom", {"urn:xmpp:zvhouseroom", "house_room_tb", "/houseroom_tb", SEntityDesc::IntVersion, false,
                        false, "error inserting house room : "}},
        {"SStationHouse", {"urn:xmpp:zvstationhouse", "station_house_tb", "/stationhouse_tb", SEntityDesc::IntVersion,
                           false, false, "error inserting station house : "}},
        {"SLayout", {"urn:xmpp:zvlayout", "layout_tb", "/layout_tb", SEntityDesc::TextVersion, false, true,
                     "error inserting layout : "}},
        {"SWaitList", {"urn:xmpp:zvwaitlist", "wait_list_tb", "", SEntityDesc::NoVersion, true, false,
                       "error inserting wait list : "}},
        {"SReservation", {"urn:xmpp:zvreservation", "reservation_tb", "", SEntityDesc::NoVersion, true, false,
                          "error inserting reservation : "}},
    };
    return all.value(ext);
}

// Another writer of the wait list on its own connection (as a second server
// on the same database would be): takes the next number under the same
// lock, writes its entry and commits only after a pause.
class OtherWriter : public QThread
{
public:
    QString dbName;
    int taken = -1;
    QAtomicInt ready = 0;
    QAtomicInt committed = 0;
    QString error;

    void run() override
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("other_writer"));
            db.setHostName(TestDatabase::host());
            db.setPort(TestDatabase::port());
            db.setUserName(TestDatabase::user());
            db.setPassword(TestDatabase::password());
            db.setDatabaseName(dbName);
            if (!db.open()) {
                error = db.lastError().text();
                ready = 1;
                return;
            }
            // A number taken as a server takes it, its row not yet committed.
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("CALL zv_take_wait_list_number()"))
                || !q.exec(QStringLiteral("SELECT LAST_INSERT_ID()")) || !q.next()) {
                error = q.lastError().text();
                ready = 1;
                return;
            }
            taken = q.value(0).toInt();
            db.transaction();
            QSqlQuery ins(db);
            ins.prepare(QStringLiteral("INSERT INTO wait_list_tb (id, name, sequence) VALUES ('{other}', 'Other', ?)"));
            ins.addBindValue(taken);
            if (!ins.exec())
                error = ins.lastError().text();
            ready = 1;
            QThread::msleep(800);
            committed = 1;
            db.commit();
            // Written: the number is no longer out.
            q.exec(QStringLiteral("CALL zv_wait_list_number_settled(%1)").arg(taken));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("other_writer"));
    }
};
}

class TestFloor : public QObject
{
    Q_OBJECT
private:
    StoreTills m_stores;
    TestServer *m_server = nullptr;
    TestStation *m_t1 = nullptr; // station of s1 that writes
    TestStation *m_t2 = nullptr; // other station of s1
    TestStation *m_u1 = nullptr; // station of s2
    QString m_s1, m_s2;


    // The counter version_tb holds for store + path; -1 without a row.
    int storedVersion(const QString &store, const QString &path)
    {
        const QVariant v = m_server->database().scalar("SELECT version FROM version_tb WHERE bjid=? AND table_name=?", {store, path});
        return v.isValid() && !v.isNull() ? v.toInt() : -1;
    }

    QString iq(const QString &type, const QString &ns, const QString &store, const QString &items) const
    {
        return QStringLiteral("<iq type='%1'><query xmlns='%2' store='%3'>%4</query></iq>").arg(type, ns, store, items);
    }

    // Takes the stanza of a namespace that a station was sent, or a null element.
    static QDomElement pushed(TestStation *st, const QString &ns, int ms = 3000)
    {
        return st->waitFor([ns](const QDomElement &e) { return e.tagName() == "iq" && nsOf(e) == ns; }, ms);
    }

    // Nothing of the namespace reaches the station within the time.
    static bool nothingOf(TestStation *st, const QString &ns, int ms = 300)
    {
        return pushed(st, ns, ms).isNull();
    }

    void drain()
    {
        QTest::qWait(50);
        m_stores.clear();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = m_stores.start(
            StoreTills::Plan().accounts({"s1", "s2", "w1"}).store("s1", {"t1", "t2"}).store("s2", {"u1"}));
        m_s1 = m_stores.server()->jid("s1");
        m_s2 = m_stores.server()->jid("s2");
        if (!m_server)
            return;
        // A table, a room and a house of s1 for the links to name.
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("INSERT INTO table_tb (id, name, store) VALUES ('T1', 'One', ?)", {m_s1}));
        QVERIFY(db.exec("INSERT INTO room_tb (id, name, store) VALUES ('R1', 'Hall', ?)", {m_s1}));
        QVERIFY(db.exec("INSERT INTO room_tb (id, name, store) VALUES ('R2', 'Bar', ?)", {m_s1}));
        QVERIFY(db.exec("INSERT INTO house_tb (id, name, store) VALUES ('H1', 'Main', ?)", {m_s1}));
        QVERIFY(db.exec("INSERT INTO table_tb (id, name, store) VALUES ('T9', 'Other', ?)", {m_s2}));
        m_stores.logIn({{&m_t1, "t1"}, {&m_t2, "t2"}, {&m_u1, "u1"}});
    }

    void cleanupTestCase() { m_stores.stop(); }

    void setGetAndFanOut_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QString>("item"); // %1: the store
        QTest::newRow("tables") << "STable" << "<item name='T-A' title='Window' status='free' store='%1'/>";
        QTest::newRow("rooms") << "SRoom" << "<item name='Patio' status='open' store='%1'/>";
        QTest::newRow("houses") << "SHouse" << "<item name='Upstairs' store='%1'/>";
        QTest::newRow("user tables") << "SUserTable" << "<item user='w1@zorvik' table_id='T1' status='1' store='%1'/>";
        QTest::newRow("room tables") << "SRoomTable" << "<item room_id='R1' table_id='T1' status='1' store='%1'/>";
        QTest::newRow("house rooms") << "SHouseRoom" << "<item room_id='R1' house_id='H1' status='1' store='%1'/>";
        QTest::newRow("station houses") << "SStationHouse"
                                        << "<item house_id='H1' station='t1@zorvik' status='1' store='%1'/>";
        QTest::newRow("layout") << "SLayout"
                                << "<item master_id='R1' item_id='T1' status='on' store='%1' x='10.5' y='20' "
                                   "width='30' height='40' rotation='90'/>";
        QTest::newRow("wait list") << "SWaitList"
                                   << "<item name='Ann' store='%1' num_of_adult='2' num_of_senior='0' num_of_kid='1' "
                                      "num_of_free='0' arrival='2024-05-01 18:30:00' ewt='15' message='booth'/>";
        QTest::newRow("reservations") << "SReservation"
                                      << "<item bjid='guest@zorvik' name='Bob' store='%1' num_of_adult='4' num_of_senior='0' "
                                         "num_of_kid='0' num_of_free='0' arrival='2024-05-02 19:00:00' table='12' "
                                         "phone='555-0100'/>";
    }

    void setGetAndFanOut()
    {
        QFETCH(QString, ext);
        QFETCH(QString, item);
        drain();
        const Documented desc = documented(ext);
        const QString ns = desc.ns;
        const int before = m_server->database().count(desc.table, "store=?", {m_s1});
        const QDomElement sent = TestStation::parse(item.arg(m_s1));

        const QDomElement reply = m_t1->request(iq("set", ns, m_s1, item.arg(m_s1)));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        // Asked of no one (no `to`): answered without `from`.
        QVERIFY(!reply.hasAttribute("from"));
        QCOMPARE(queryOf(reply).attribute("store"), m_s1);
        QCOMPARE(itemsOf(reply).size(), 1);
        const QDomElement echoed = itemsOf(reply).first();
        const QDomNamedNodeMap attrs = sent.attributes();
        for (int i = 0; i < attrs.count(); ++i) {
            const QString name = attrs.item(i).nodeName();
            QCOMPARE(name + "=" + echoed.attribute(name), name + "=" + sent.attribute(name));
        }
        QString id;
        if (desc.newId) {
            id = echoed.attribute("id");
            QVERIFY(id.startsWith('{') && id.endsWith('}') && id.size() == 38);
        } else {
            QVERIFY(!echoed.hasAttribute("id"));
        }
        QCOMPARE(m_server->database().count(desc.table, "store=?", {m_s1}), before + 1);

        // Version: none, or the counter of store + path, as version_tb holds it.
        const QString path = m_s1 + desc.path;
        int setVersion = -1;
        if (desc.version == SEntityDesc::NoVersion) {
            QVERIFY(!queryOf(reply).hasAttribute("version"));
        } else {
            setVersion = versionNumber(reply, desc.version, path);
            QVERIFY2(setVersion >= 0, qPrintable(TestStation::toText(reply)));
            QCOMPARE(storedVersion(m_s1, path), setVersion);
        }

        // The other station of the store receives the reply; the other store does not.
        const QDomElement copy = pushed(m_t2, ns);
        QVERIFY(!copy.isNull());
        QCOMPARE(copy.attribute("type"), QStringLiteral("result"));
        QCOMPARE(copy.attribute("from"), m_t1->fullJid()); // the copy names its writer
        QCOMPARE(itemsOf(copy).size(), 1);
        QVERIFY(nothingOf(m_u1, ns));

        // Read back.
        QString getItem;
        if (!id.isEmpty())
            getItem = QStringLiteral("<item id='%1'/>").arg(id);
        else
            getItem = QStringLiteral("<item store='%1'/>").arg(m_s1);
        const QDomElement got = m_t2->request(iq("get", ns, m_s1, getItem));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        QVERIFY(!got.hasAttribute("from"));
        QCOMPARE(queryOf(got).attribute("store"), desc.getReplyStore ? m_s1 : QString());
        QDomElement match;
        for (const QDomElement &e : itemsOf(got)) {
            bool same = true;
            for (int i = 0; i < attrs.count(); ++i)
                same = same && e.attribute(attrs.item(i).nodeName()) == sent.attribute(attrs.item(i).nodeName());
            if (same && (id.isEmpty() || e.attribute("id") == id))
                match = e;
        }
        QVERIFY2(!match.isNull(), qPrintable(TestStation::toText(got)));
        if (desc.version != SEntityDesc::NoVersion)
            QCOMPARE(versionNumber(got, desc.version, path), setVersion);
    }

    void failedRowAnswersError_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QString>("bad");
        QTest::addColumn<QString>("good");
        QTest::newRow("table without name") << "STable" << "<item title='x' store='%1'/>" << "<item name='ok' store='%1'/>";
        QTest::newRow("room without name") << "SRoom" << "<item store='%1'/>" << "<item name='ok' store='%1'/>";
        QTest::newRow("house without name") << "SHouse" << "<item store='%1'/>" << "<item name='ok' store='%1'/>";
        QTest::newRow("user table, unknown table")
            << "SUserTable" << "<item user='w1@zorvik' table_id='NOPE' status='1' store='%1'/>"
            << "<item user='s1@zorvik' table_id='T1' status='0' store='%1'/>";
        QTest::newRow("room table, unknown room")
            << "SRoomTable" << "<item room_id='NOPE' table_id='T1' status='1' store='%1'/>"
            << "<item room_id='R2' table_id='T1' status='0' store='%1'/>";
        QTest::newRow("house room, unknown house")
            << "SHouseRoom" << "<item room_id='R1' house_id='NOPE' store='%1'/>"
            << "<item room_id='R2' house_id='H1' store='%1'/>";
        QTest::newRow("station house without house")
            << "SStationHouse" << "<item station='t2@zorvik' status='1' store='%1'/>"
            << "<item station='t2@zorvik' house_id='ANY' status='1' store='%1'/>";
        QTest::newRow("layout without master")
            << "SLayout" << "<item item_id='T1' store='%1'/>" << "<item master_id='R2' item_id='T1' store='%1'/>";
        QTest::newRow("wait list without name") << "SWaitList" << "<item store='%1'/>" << "<item name='ok' store='%1'/>";
        QTest::newRow("reservation without name") << "SReservation" << "<item store='%1'/>"
                                                  << "<item name='ok' store='%1'/>";
    }

    void failedRowAnswersError()
    {
        QFETCH(QString, ext);
        QFETCH(QString, bad);
        QFETCH(QString, good);
        drain();
        const Documented desc = documented(ext);
        const int before = m_server->database().count(desc.table);
        LogCapture log;
        // The good row follows the bad one: still written.
        const QString goodRow = good.arg(m_s1);
        const QDomElement reply = m_t1->request(iq("set", desc.ns, m_s1, bad.arg(m_s1) + goodRow));
        QCOMPARE(reply.attribute("type"), QStringLiteral("error"));
        QCOMPARE(itemsOf(reply).size(), 1);
        QCOMPARE(m_server->database().count(desc.table), before + 1);
        QCOMPARE(log.count(desc.failureLabel), 1);
        // The other station gets what was stored: the good row, as a
        // result without the writer's error.
        const QDomElement copy = pushed(m_t2, desc.ns);
        QVERIFY(!copy.isNull());
        QCOMPARE(copy.attribute("type"), QStringLiteral("result"));
        QVERIFY(copy.firstChildElement("error").isNull());
        QCOMPARE(itemsOf(copy).size(), 1);
    }

    void waitListNumbers()
    {
        drain();
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("DELETE FROM wait_list_tb"));
        const QString ns = "urn:xmpp:zvwaitlist";
        QDomElement r = m_t1->request(iq("set", ns, m_s1,
                                         QStringLiteral("<item name='a' store='%1'/><item name='b' store='%1' sequence=''/>").arg(m_s1)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "sequence"), (QStringList{"10", "20"}));
        // Given numbers are kept, 0 included, and not checked.
        r = m_t1->request(iq("set", ns, m_s1,
                             QStringLiteral("<item name='c' store='%1' sequence='5'/><item name='d' store='%1' sequence='0'/>"
                                            "<item name='e' store='%1' sequence='5'/>").arg(m_s1)));
        QCOMPARE(values(r, "sequence"), (QStringList{"5", "0", "5"}));
        // Another store's entries count: the table's greatest number plus 10.
        QVERIFY(db.exec("INSERT INTO wait_list_tb (id, name, store, sequence) VALUES ('{x}', 'x', ?, 70)", {m_s2}));
        r = m_t1->request(iq("set", ns, m_s1, QStringLiteral("<item name='f' store='%1'/>").arg(m_s1)));
        QCOMPARE(values(r, "sequence"), QStringList{"80"});
        // Re-sending an entry without a number gives it a new one.
        const QString id = values(r, "id").first();
        r = m_t1->request(iq("set", ns, m_s1, QStringLiteral("<item id='%2' name='f2' store='%1'/>").arg(m_s1, id)));
        QCOMPARE(values(r, "sequence"), QStringList{"90"});
        QCOMPARE(db.scalar("SELECT sequence FROM wait_list_tb WHERE id=?", {id}).toInt(), 90);
        // A failed row hands out nothing: the next row gets its number.
        r = m_t1->request(iq("set", ns, m_s1,
                             QStringLiteral("<item store='%1'/><item name='g' store='%1'/>").arg(m_s1)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "sequence"), QStringList{"100"});
        // A number that is not a number is refused by the column.
        r = m_t1->request(iq("set", ns, m_s1, QStringLiteral("<item name='h' store='%1' sequence='A1'/>").arg(m_s1)));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // Every column comes back on a get; no store on the query, no from.
        r = m_t2->request(iq("get", ns, m_s1, QStringLiteral("<item id='%1'/>").arg(id)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(queryOf(r).attribute("store"), QString());
        QVERIFY(!r.hasAttribute("from"));
        QCOMPARE(values(r, "sequence"), QStringList{"90"});
        QCOMPARE(values(r, "num_of_adult"), QStringList{"0"});
        QVERIFY(!itemsOf(r).first().hasAttribute("arrival"));
    }

    void waitListConcurrentStations()
    {
        drain();
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("DELETE FROM wait_list_tb"));
        const QString ns = "urn:xmpp:zvwaitlist";
        QString rows1, rows2;
        for (int i = 0; i < 4; ++i) {
            rows1 += QStringLiteral("<item name='a%2' store='%1'/>").arg(m_s1).arg(i);
            rows2 += QStringLiteral("<item name='b%2' store='%1'/>").arg(m_s1).arg(i);
        }
        // Both stations send before either reply arrives.
        const QString id1 = m_t1->sendXml(iq("set", ns, m_s1, rows1));
        const QString id2 = m_t2->sendXml(iq("set", ns, m_s1, rows2));
        const QDomElement r1 = m_t1->waitReply(id1);
        const QDomElement r2 = m_t2->waitReply(id2);
        QCOMPARE(r1.attribute("type"), QStringLiteral("result"));
        QCOMPARE(r2.attribute("type"), QStringLiteral("result"));
        QStringList handed = values(r1, "sequence") + values(r2, "sequence");
        QCOMPARE(handed.size(), 8);
        QCOMPARE(QSet<QString>(handed.begin(), handed.end()).size(), 8);
        QCOMPARE(db.scalar("SELECT COUNT(DISTINCT sequence) FROM wait_list_tb").toInt(), 8);
        QCOMPARE(db.scalar("SELECT MAX(sequence) FROM wait_list_tb").toInt(), 80);
    }

    // Another writer (another process) took a number and has not written
    // its row yet: the server hands out the next one, without waiting for
    // that writer.
    void waitListNumberTakenElsewhereIsNotHandedOutAgain()
    {
        drain();
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("DELETE FROM wait_list_tb"));
        QVERIFY(db.exec("INSERT INTO wait_list_tb (id, name, sequence) VALUES ('{first}', 'first', 10)"));
        OtherWriter other;
        other.dbName = db.name();
        other.start();
        QVERIFY(waitUntil([&] { return other.ready.loadAcquire() == 1; }, 5000));
        QVERIFY2(other.error.isEmpty(), qPrintable(other.error));
        QCOMPARE(other.taken, 20);
        const QDomElement r = m_t1->request(
            iq("set", "urn:xmpp:zvwaitlist", m_s1, QStringLiteral("<item name='mine' store='%1'/>").arg(m_s1)), 10000);
        QCOMPARE(other.committed.loadAcquire(), 0);
        QVERIFY(other.wait(5000));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "sequence"), QStringList{"30"});
        // Both stored, each number once.
        QCOMPARE(db.scalar("SELECT COUNT(DISTINCT sequence) FROM wait_list_tb").toInt(), 3);
    }

    // What a numbered entry costs the database (the server's own count of
    // what its requests sent), beside an entry that brings its number: the
    // number's hand-out and its end are one call each, and the number's
    // read-back one statement.
    void waitListEntryStatements()
    {
        drain();
        SRequestRoad *road = m_server->server()->road();
        auto sent = [&](const QString &item) {
            const quint64 before = road->statementsOfRequests();
            const QDomElement r = m_t1->request(iq("set", "urn:xmpp:zvwaitlist", m_s1, item.arg(m_s1)));
            return r.attribute("type") == QLatin1String("result") ? qint64(road->statementsOfRequests() - before) : -1;
        };
        // The first of each prepares the statements and reads what is kept.
        QVERIFY(sent("<item name='warm' store='%1'/>") > 0);
        QVERIFY(sent("<item name='warm' store='%1' sequence='7'/>") > 0);
        const qint64 numbered = sent("<item name='numbered' store='%1'/>");
        const qint64 given = sent("<item name='given' store='%1' sequence='7'/>");
        qInfo() << "statements of a wait-list entry: numbered" << numbered << "with its number" << given;
        QVERIFY(given > 0);
        QVERIFY2(numbered > 0 && numbered <= given + 4, qPrintable(QStringLiteral("%1 against %2").arg(numbered).arg(given)));
    }

    // The next wait-list number is read from an index: the statement reads
    // one index entry whatever the table holds, and locks no row of another
    // store, so a row of store s2 held by another session's transaction
    // does not hold up s1's numbered entry.
    void waitListNumberFromAnIndex()
    {
        drain();
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("DELETE FROM wait_list_tb"));
        QVERIFY(db.exec("INSERT INTO wait_list_tb (id, name, store, sequence) SELECT CONCAT('s2-', seq), 'p', ?, seq * 10 "
                        "FROM seq_1_to_20000", {m_s2}));
        QVERIFY(db.exec("ANALYZE TABLE wait_list_tb"));
        const QList<QVariantMap> plan = db.rows(QStringLiteral("EXPLAIN ") + QLatin1String(ZVSql::kNextWaitListSequence));
        QCOMPARE(plan.size(), 1);
        QCOMPARE(plan.first().value("Extra").toString(), QStringLiteral("Select tables optimized away"));

        QSqlDatabase holder = QSqlDatabase::cloneDatabase(db.db(), "wait_list_holder");
        QVERIFY(holder.open());
        QSqlQuery h(holder);
        QVERIFY(h.exec("START TRANSACTION"));
        QVERIFY(h.exec("SELECT * FROM wait_list_tb WHERE id = 's2-77' FOR UPDATE"));
        const QDomElement r = m_t1->request(
            iq("set", "urn:xmpp:zvwaitlist", m_s1, QStringLiteral("<item name='mine' store='%1'/>").arg(m_s1)), 15000);
        QVERIFY2(r.attribute("type") == QLatin1String("result"), qPrintable(TestStation::toText(r)));
        QCOMPARE(values(r, "sequence"), QStringList{"200010"});
        QVERIFY(h.exec("ROLLBACK"));
        holder.close();
        QSqlDatabase::removeDatabase("wait_list_holder");
        QVERIFY(db.exec("DELETE FROM wait_list_tb"));
    }

    void reservationsByPeriod()
    {
        drain();
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("DELETE FROM reservation_tb"));
        const QString ns = "urn:xmpp:zvreservation";
        const QDomElement r = m_t1->request(iq("set", ns, m_s1, QStringLiteral(
            "<item name='early' store='%1' arrival='2024-06-01 11:59:59'/>"
            "<item name='start' store='%1' arrival='2024-06-01 12:00:00' table='7'/>"
            "<item name='end' store='%1' arrival='2024-06-01 14:00:00'/>"
            "<item name='late' store='%1' arrival='2024-06-01 14:00:01'/>"
            "<item name='undated' store='%1'/>").arg(m_s1)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QMap<QString, QString> idOf;
        for (const QDomElement &e : itemsOf(r))
            idOf.insert(e.attribute("name"), e.attribute("id"));
        QVERIFY(!itemsOf(r).last().hasAttribute("arrival"));
        QVERIFY(db.scalar("SELECT arrival FROM reservation_tb WHERE id=?", {idOf["undated"]}).isNull());
        QCOMPARE(db.scalar("SELECT desk FROM reservation_tb WHERE id=?", {idOf["start"]}).toString(), QStringLiteral("7"));

        const QString search = "urn:xmpp:zvreservationsearch";
        auto find = [&](const QString &attrs) {
            return m_t2->request(QStringLiteral("<iq type='get'><query xmlns='%1' %2/></iq>").arg(search, attrs));
        };
        const QString sql = QStringLiteral("SELECT id FROM reservation_tb WHERE store='%1'").arg(m_s1);
        QDomElement found = find(QStringLiteral("sql=\"%1\" start='2024-06-01 12:00:00' end='2024-06-01 14:00:00'").arg(sql));
        QCOMPARE(found.attribute("type"), QStringLiteral("result"));
        QStringList ids = values(found, "id");
        ids.sort();
        QStringList want = {idOf["start"], idOf["end"]};
        want.sort();
        QCOMPARE(ids, want);
        QCOMPARE(queryOf(found).attribute("sql"), QString());
        QVERIFY(queryOf(found).hasAttribute("start") && queryOf(found).hasAttribute("end"));
        // Half a period is that bound: from the start on. A bound that is
        // no date is refused, naming it, never read as no bound.
        found = find(QStringLiteral("sql=\"%1\" start='2024-06-01 12:00:00'").arg(sql));
        ids = values(found, "id");
        ids.sort();
        want = QStringList{idOf["start"], idOf["end"], idOf["late"]};
        want.sort();
        QCOMPARE(ids, want);
        found = find(QStringLiteral("sql=\"%1\" start='2024-06-01 12:00:00' end='tomorrow'").arg(sql));
        QCOMPARE(found.attribute("type"), QStringLiteral("error"));
        QVERIFY(!found.firstChildElement("error").firstChildElement("bad-request").isNull());
        QVERIFY(found.firstChildElement("error").firstChildElement("text").text().startsWith("end is not a date"));
        // Tables outside the seating family are refused; a failing statement is an error.
        found = find(QStringLiteral("sql=\"SELECT gid AS id FROM user_tb\""));
        QCOMPARE(found.attribute("type"), QStringLiteral("error"));
        found = find(QStringLiteral("sql=\"SELECT id FROM reservation_tb WHERE nosuchcolumn=1\""));
        QCOMPARE(found.attribute("type"), QStringLiteral("error"));

        // The booking read back: table from desk, no desk attribute.
        const QDomElement got = m_t2->request(iq("get", ns, m_s1, QStringLiteral("<item id='%1'/>").arg(idOf["start"])));
        QCOMPARE(values(got, "table"), QStringList{"7"});
        QVERIFY(!itemsOf(got).first().hasAttribute("desk"));
        QCOMPARE(values(got, "num_of_kid"), QStringList{"0"});
        QCOMPARE(values(got, "arrival"), QStringList{"2024-06-01 12:00:00"});
    }

    void otherSearches_data()
    {
        QTest::addColumn<QString>("ns");
        QTest::addColumn<QString>("attrs");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("type");
        QTest::newRow("tables, period ignored")
            << "urn:xmpp:zvtablesearch"
            << "sql=\"SELECT id FROM table_tb WHERE id IN ('T1','T9')\" start='2020-01-01 00:00:00' end='2020-01-02 00:00:00'"
            << QStringList{"T1"} << "result"; // T9 is another store's
        QTest::newRow("rooms") << "urn:xmpp:zvroomsearch" << "sql=\"SELECT id FROM room_tb WHERE id='R1'\""
                               << QStringList{"R1"} << "result";
        QTest::newRow("houses") << "urn:xmpp:zvhousesearch" << "sql=\"SELECT id FROM house_tb WHERE id='H1'\""
                                << QStringList{"H1"} << "result";
        QTest::newRow("empty sql runs nothing") << "urn:xmpp:zvtablesearch" << "" << QStringList{} << "result";
        QTest::newRow("wait list by arrival")
            << "urn:xmpp:zvwaitlistsearch"
            << "sql=\"SELECT id FROM wait_list_tb WHERE name='Ann'\" start='2024-05-01 18:00:00' end='2024-05-01 19:00:00'"
            << QStringList{"ANN"} << "result";
        QTest::newRow("wait list outside the period")
            << "urn:xmpp:zvwaitlistsearch"
            << "sql=\"SELECT id FROM wait_list_tb WHERE name='Ann'\" start='2024-05-01 19:00:00' end='2024-05-01 20:00:00'"
            << QStringList{} << "result";
        QTest::newRow("coordinates") << "urn:xmpp:zvcoordinatesearch"
                                     << "sql=\"SELECT id FROM coordinate_tb WHERE id='C1'\"" << QStringList{"C1"}
                                     << "result";
    }

    void otherSearches()
    {
        QFETCH(QString, ns);
        QFETCH(QString, attrs);
        QFETCH(QStringList, ids);
        QFETCH(QString, type);
        TestDatabase &db = m_server->database();
        db.exec("INSERT IGNORE INTO wait_list_tb (id, name, store, arrival) VALUES ('ANN', 'Ann', ?, '2024-05-01 18:30:00')",
                {m_s1});
        db.exec("INSERT IGNORE INTO coordinate_tb (id, bjid) VALUES ('C1', ?)", {m_t1->bareJid()});
        const QDomElement r = m_t1->request(QStringLiteral("<iq type='get'><query xmlns='%1' %2/></iq>").arg(ns, attrs));
        QCOMPARE(r.attribute("type"), type);
        QStringList got = values(r, "id");
        got.sort();
        QCOMPARE(got, ids);
    }

    void layoutOfAStore()
    {
        drain();
        const QString ns = "urn:xmpp:zvlayout";
        QVERIFY(m_server->database().exec("DELETE FROM layout_tb"));
        QDomElement r = m_t1->request(iq("set", ns, m_s1, QStringLiteral(
            "<item master_id='M' item_id='A' store='%1' x='1234567.25' y='0.1'/>"
            "<item master_id='M' item_id='B' store='%1' x='1'/>").arg(m_s1)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        // Wire numbers keep 15 significant digits.
        QCOMPARE(values(r, "x"), (QStringList{"1234567.25", "1"}));
        QCOMPARE(values(r, "width"), (QStringList{"0", "0"}));
        QCOMPARE(m_server->database().scalar("SELECT x FROM layout_tb WHERE item_id='A'").toDouble(), 1234567.25);
        // The same key again updates the row.
        r = m_t1->request(iq("set", ns, m_s1, QStringLiteral(
            "<item master_id='M' item_id='A' store='%1' status='moved' x='5' rotation='45'/>").arg(m_s1)));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(m_server->database().count("layout_tb"), 2);
        // A get answers every row of its store; its own rows are not looked at.
        r = m_t2->request(iq("get", ns, m_s1, "<item master_id='nothing'/>"));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(queryOf(r).attribute("store"), m_s1);
        QStringList items = values(r, "item_id");
        items.sort();
        QCOMPARE(items, (QStringList{"A", "B"}));
        QVERIFY(values(r, "status").contains("moved"));
        QVERIFY(values(r, "rotation").contains("45"));
        // Another store's layout is empty for it.
        r = m_u1->request(iq("get", ns, m_s2, ""));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(itemsOf(r).isEmpty());
        QCOMPARE(versionNumber(r, SEntityDesc::TextVersion, m_s2 + "/layout_tb"), -1);
    }

    void versionsMove()
    {
        drain();
        const QString ns = "urn:xmpp:zvhouseroom";
        const QString path = m_s1 + "/houseroom_tb";
        const QDomElement a = m_t1->request(iq("set", ns, m_s1, ""));
        const QDomElement b = m_t1->request(iq("set", ns, m_s1, ""));
        const int first = versionNumber(a, SEntityDesc::IntVersion, path);
        QVERIFY(first >= 0);
        QCOMPARE(versionNumber(b, SEntityDesc::IntVersion, path), first + 1);
        QCOMPARE(storedVersion(m_s1, path), first + 1);
        // A set without rows is announced too.
        QVERIFY(!pushed(m_t2, ns).isNull());
    }

    void setWithoutRowsAndWithoutStore()
    {
        drain();
        // No rows: answered and announced.
        QDomElement r = m_t1->request(iq("set", "urn:xmpp:zvtable", m_s1, ""));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(itemsOf(r).isEmpty());
        QVERIFY(!pushed(m_t2, "urn:xmpp:zvtable").isNull());
        // No store on the query: the path alone, nothing forwarded.
        r = m_t1->request("<iq type='set'><query xmlns='urn:xmpp:zvroom'/></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(queryOf(r).attribute("store"), QString());
        const QJsonObject v = QJsonDocument::fromJson(queryOf(r).attribute("version").toUtf8()).object();
        QVERIFY(v.contains("/room_tb"));
        QVERIFY(nothingOf(m_t2, "urn:xmpp:zvroom"));
    }

    void coordinates()
    {
        drain();
        const QString ns = "urn:xmpp:zvcoordinate";
        QDomElement r = m_t1->request(QStringLiteral(
            "<iq type='set'><query xmlns='%1'><item bjid='t1@zorvik' kind='station' latitude='42.123456789'/></query></iq>").arg(ns));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QVERIFY(!queryOf(r).hasAttribute("store") && !queryOf(r).hasAttribute("version"));
        const QString id = values(r, "id").value(0);
        QCOMPARE(id.size(), 38);
        // Absent longitude is 0, not the column default.
        QCOMPARE(m_server->database().scalar("SELECT longitude FROM coordinate_tb WHERE id=?", {id}).toDouble(), 0.0);
        QCOMPARE(m_server->database().scalar("SELECT latitude FROM coordinate_tb WHERE id=?", {id}).toDouble(), 42.123456789);
        // Not forwarded.
        QVERIFY(nothingOf(m_t2, ns));
        r = m_t2->request(QStringLiteral("<iq type='get'><query xmlns='%1'><item id='%2' kind='ignored'/><item id='none'/></query></iq>")
                              .arg(ns, id));
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "kind"), QStringList{"station"});
        QCOMPARE(values(r, "latitude"), QStringList{"42.123456789"});
        QCOMPARE(values(r, "longitude"), QStringList{"0"});
        // A row the table refuses (an id longer than its column) turns the
        // reply into an error and is echoed in its place with the others;
        // the other rows are written.
        const QString longId = QString(60, QLatin1Char('x'));
        r = m_t1->request(QStringLiteral("<iq type='set'><query xmlns='%1'><item id='C3' bjid='t1@zorvik' kind='c'/>"
                                         "<item id='%2' bjid='t1@zorvik' kind='a'/>"
                                         "<item id='C2' bjid='t1@zorvik' kind='b'/></query></iq>")
                              .arg(ns, longId));
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        QCOMPARE(values(r, "id"), (QStringList{"C3", longId, "C2"}));
        QCOMPARE(values(r, "kind"), (QStringList{"c", "a", "b"}));
        QCOMPARE(m_server->database().count("coordinate_tb", "id=?", {"C3"}), 1);
        QCOMPARE(m_server->database().count("coordinate_tb", "id=?", {"C2"}), 1);
    }

    // A coordinate is a record of the person it names: by id, a station of
    // another store neither reads nor writes it (nothing changes; a get
    // answers its id as one no one holds, and the rows of the sender's own
    // people beside it), while a station of the person's own store does; a
    // row that would name someone the sender does not reach, or no one, is
    // refused as well.
    void coordinatesOfAPerson_data()
    {
        QTest::addColumn<QString>("who");   // t1, t2 (both of s1), u1 (of s2)
        QTest::addColumn<QString>("type");  // get or set
        QTest::addColumn<QString>("row");   // {ID}: the id of t1's coordinate
        QTest::addColumn<bool>("allowed");
        QTest::newRow("another store reads by id") << "u1" << "get" << "<item id='{ID}'/>" << false;
        QTest::newRow("another store reads by id among its own")
            << "u1" << "get" << "<item id='{OWN}'/><item id='{ID}'/>" << false;
        QTest::newRow("another store overwrites by id")
            << "u1" << "set" << "<item id='{ID}' bjid='t1@zorvik' latitude='0' longitude='0'/>" << false;
        QTest::newRow("another store takes it over by id")
            << "u1" << "set" << "<item id='{ID}' bjid='u1@zorvik' latitude='0' longitude='0'/>" << false;
        QTest::newRow("another store writes one for the person")
            << "u1" << "set" << "<item id='{NEW}' bjid='t1@zorvik' latitude='0'/>" << false;
        QTest::newRow("a row of no one") << "t1" << "set" << "<item id='{NEW}' latitude='0'/>" << false;
        QTest::newRow("the person reads") << "t1" << "get" << "<item id='{ID}'/>" << true;
        QTest::newRow("a station of the person's store reads") << "t2" << "get" << "<item id='{ID}'/>" << true;
        QTest::newRow("a station of the person's store writes")
            << "t2" << "set" << "<item id='{ID}' bjid='t1@zorvik' latitude='1.5' longitude='2.5'/>" << true;
    }
    void coordinatesOfAPerson()
    {
        QFETCH(QString, who);
        QFETCH(QString, type);
        QFETCH(QString, row);
        QFETCH(bool, allowed);
        drain();
        TestDatabase &db = m_server->database();
        QVERIFY(db.exec("REPLACE INTO coordinate_tb (id, bjid, kind, latitude, longitude) "
                        "VALUES ('co-t1', 't1@zorvik', 'driver', 42.5, 71.5), ('co-u1', 'u1@zorvik', 'driver', 1, 1)"));
        QVERIFY(db.exec("DELETE FROM coordinate_tb WHERE id='co-new'"));
        row.replace("{ID}", "co-t1").replace("{OWN}", "co-u1").replace("{NEW}", "co-new");
        TestStation *st = who == "t1" ? m_t1 : who == "t2" ? m_t2 : m_u1;
        LogCapture log;
        const QDomElement r = st->request(
            QStringLiteral("<iq type='%1'><query xmlns='urn:xmpp:zvcoordinate'>%2</query></iq>").arg(type, row));
        QCOMPARE(r.attribute("type"), allowed || type == "get" ? QStringLiteral("result") : QStringLiteral("error"));
        const QVariantMap stored = db.rows("SELECT bjid, latitude, longitude FROM coordinate_tb WHERE id='co-t1'").value(0);
        if (!allowed) {
            // A get answers the sender's own rows alone; a refused row of a
            // set is that row's error, answered as it was sent.
            QStringList answered;
            if (type != "get")
                answered << (row.contains("co-new") ? "co-new" : "co-t1");
            else if (row.contains("co-u1"))
                answered << "co-u1";
            QCOMPARE(values(r, "id"), answered);
            QVERIFY(!TestStation::toText(r).contains("42.5"));
            if (type != "get")
                QVERIFY(log.contains("access refused:"));
            QCOMPARE(stored.value("bjid").toString(), QStringLiteral("t1@zorvik"));
            QCOMPARE(stored.value("latitude").toDouble(), 42.5);
            QCOMPARE(db.count("coordinate_tb", "id='co-new'"), 0);
        } else if (type == "get") {
            QCOMPARE(values(r, "latitude"), QStringList{"42.5"});
        } else {
            QCOMPARE(stored.value("latitude").toDouble(), 1.5);
        }
    }

    // A get answers each id as it was asked for (the database compares ids
    // without regard to case).
    void coordinateIdAsAsked()
    {
        QVERIFY(m_server->database().exec("REPLACE INTO coordinate_tb (id, bjid, kind) VALUES ('co-case', 't1@zorvik', 'k')"));
        const QDomElement r = m_t2->request(
            "<iq type='get'><query xmlns='urn:xmpp:zvcoordinate'><item id='CO-Case'/></query></iq>");
        QCOMPARE(r.attribute("type"), QStringLiteral("result"));
        QCOMPARE(values(r, "id"), QStringList{"CO-Case"});
        QCOMPARE(values(r, "kind"), QStringList{"k"});
    }
};

QTEST_GUILESS_MAIN(TestFloor)
#include "tst_floor.moc"
