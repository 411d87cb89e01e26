// Wire form of the floor-plan stanzas: what each class reads from a station
// and what it writes back (and so what every other station receives).
#include <QtTest>
#include <memory>

#include "floor/zvfloorstanzas.h"
#include "teststation.h"

namespace {
// Turns the class name in a test row into a fresh stanza object that the caller owns. An unknown
// name gives a null pointer, which roundTrip checks before it parses, so a mistyped row fails
// cleanly instead of crashing.
std::unique_ptr<QXmppIq> make(const QString &name)
{
    if (name == "table") return std::make_unique<ZVTableIq>();
    if (name == "room") return std::make_unique<ZVRoomIq>();
    if (name == "house") return std::make_unique<ZVHouseIq>();
    if (name == "usertable") return std::make_unique<ZVUserTableIq>();
    if (name == "roomtable") return std::make_unique<ZVRoomTableIq>();
    if (name == "houseroom") return std::make_unique<ZVHouseRoomIq>();
    if (name == "stationhouse") return std::make_unique<ZVStationHouseIq>();
    if (name == "layout") return std::make_unique<ZVLayoutIq>();
    if (name == "waitlist") return std::make_unique<ZVWaitListIq>();
    if (name == "reservation") return std::make_unique<ZVReservationIq>();
    if (name == "coordinate") return std::make_unique<ZVCoordinateIq>();
    if (name == "tablesearch") return std::make_unique<ZVTableSearchIq>();
    if (name == "waitlistsearch") return std::make_unique<ZVWaitListSearchIq>();
    if (name == "coordinatesearch") return std::make_unique<ZVCoordinateSearchIq>();
    return nullptr;
}

// The `query` element as the class writes it.
QString written(const QXmppIq &iq)
{
    // Writes the whole iq and cuts the text from the first "<query" to the last "</iq>". The
    // attributes of the iq itself therefore never enter the comparison, while anything written
    // after the query would still be caught.
    QString out;
    QXmlStreamWriter w(&out);
    iq.toXml(&w);
    const int from = out.indexOf("<query");
    const int to = out.lastIndexOf("</iq>");
    return out.mid(from, to - from);
}
}

class TestFloorStanzas : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the class, the query as a station sends it, and the exact text expected back.
    // The comparison is on text, so the order of attributes and the choice between leaving out and
    // writing empty both count.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");

        // The input has title first and id fourth; the output starts with id and ends with title.
        // The empty name is gone from the item, yet store and version appear empty on the query
        // although the station sent neither.
        QTest::newRow("table: writer order, empty texts left out, query attributes always")
            << "table" << "<query xmlns='urn:xmpp:zvtable'><item title='T' store='s' name='' id='1' status='x'/></query>"
            << "<query xmlns=\"urn:xmpp:zvtable\" store=\"\" version=\"\"><item id=\"1\" status=\"x\" store=\"s\" title=\"T\"/></query>";
        // The note comes before the first item and is skipped. The row element comes after it, so
        // it is read like an item and written back as one: three children in, A and B out.
        QTest::newRow("table: rows from the first item on, whatever their tag")
            << "table" << "<query xmlns='urn:xmpp:zvtable' store='s' version='v'><note id='0'/><item id='A'/><row id='B'/></query>"
            << "<query xmlns=\"urn:xmpp:zvtable\" store=\"s\" version=\"v\"><item id=\"A\"/><item id=\"B\"/></query>";
        // Without an item to start from, the row element is not reached, and the query closes
        // itself with no children.
        QTest::newRow("table: no item child, no rows")
            << "table" << "<query xmlns='urn:xmpp:zvtable'><row id='B'/></query>"
            << "<query xmlns=\"urn:xmpp:zvtable\" store=\"\" version=\"\"/>";
        QTest::newRow("room: no title on the wire")
            << "room" << "<query xmlns='urn:xmpp:zvroom'><item id='R' title='T' name='N'/></query>"
            << "<query xmlns=\"urn:xmpp:zvroom\" store=\"\" version=\"\"><item id=\"R\" name=\"N\"/></query>";
        QTest::newRow("house")
            << "house" << "<query xmlns='urn:xmpp:zvhouse' store='s'><item id='H' name='N' store='s' status='on'/></query>"
            << "<query xmlns=\"urn:xmpp:zvhouse\" store=\"s\" version=\"\"><item id=\"H\" name=\"N\" status=\"on\" store=\"s\"/></query>";
        // Status is read as a number and then reduced to 0 or 1. The text 'true' is no number and
        // gives 0, while 2 gives 1. The version is a number here too, so 'x' becomes 0, and the id
        // 'z' is not carried over.
        QTest::newRow("user table: status true/absent, version malformed reads 0, no id")
            << "usertable" << "<query xmlns='urn:xmpp:zvusertable' version='x'><item id='z' user='u' table_id='t' status='true'/><item status='2'/></query>"
            << "<query xmlns=\"urn:xmpp:zvusertable\" store=\"\" version=\"0\"><item user=\"u\" table_id=\"t\" status=\"0\"/><item status=\"1\"/></query>";
        // The version is signed: -1 comes back as -1 and is not clamped to 0.
        QTest::newRow("room table: negative version kept")
            << "roomtable" << "<query xmlns='urn:xmpp:zvroomtable' version='-1'><item room_id='r' table_id='t' status='1' store='s'/></query>"
            << "<query xmlns=\"urn:xmpp:zvroomtable\" store=\"\" version=\"-1\"><item room_id=\"r\" table_id=\"t\" status=\"1\" store=\"s\"/></query>";
        // Any status other than zero counts as set, so -1 is written as 1. The absent version is
        // written as 0, not as empty text as for tables and rooms.
        QTest::newRow("house room")
            << "houseroom" << "<query xmlns='urn:xmpp:zvhouseroom'><item store='s' status='-1' house_id='h' room_id='r'/></query>"
            << "<query xmlns=\"urn:xmpp:zvhouseroom\" store=\"\" version=\"0\"><item room_id=\"r\" house_id=\"h\" status=\"1\" store=\"s\"/></query>";
        QTest::newRow("station house: house before station")
            << "stationhouse" << "<query xmlns='urn:xmpp:zvstationhouse'><item station='S1' house_id='H1' status='1'/></query>"
            << "<query xmlns=\"urn:xmpp:zvstationhouse\" store=\"\" version=\"0\"><item house_id=\"H1\" station=\"S1\" status=\"1\"/></query>";
        // A malformed number gives 0 as a whole: y='1,5' is not cut to 1. The absent width is
        // written as 0, and the negative height stays. Unlike the link tables above, the version
        // here is text, so it is written empty.
        QTest::newRow("layout: numbers always written, comma is not a number, no id")
            << "layout" << "<query xmlns='urn:xmpp:zvlayout'><item id='q' master_id='m' item_id='i' x='12.5' y='1,5' height='-90' rotation='0.1'/></query>"
            << "<query xmlns=\"urn:xmpp:zvlayout\" store=\"\" version=\"\"><item master_id=\"m\" item_id=\"i\" x=\"12.5\" y=\"0\" width=\"0\" height=\"-90\" rotation=\"0.1\"/></query>";
        // Only num_of_adult was sent, so the other three counts and ewt come out as 0. Both times
        // leave in the form with a space, whichever form they arrived in. The sequence 'A7' would
        // be lost if it were read as a number.
        QTest::newRow("wait list: counts always, times in either documented form, sequence as text")
            << "waitlist" << "<query xmlns='urn:xmpp:zvwaitlist' store='s'><item id='w' name='Ann' num_of_adult='2' arrival='2024-05-01 18:30:00' served='2024-05-01T19:00:00' sequence='A7'/></query>"
            << "<query xmlns=\"urn:xmpp:zvwaitlist\" store=\"s\"><item id=\"w\" name=\"Ann\" num_of_adult=\"2\" num_of_senior=\"0\" num_of_kid=\"0\" num_of_free=\"0\" arrival=\"2024-05-01 18:30:00\" served=\"2024-05-01 19:00:00\" ewt=\"0\" sequence=\"A7\"/></query>";
        // Sending both desk='9' and table='12' shows which one counts: the output holds 12 and no
        // desk.
        QTest::newRow("reservation: table travels as table, desk is not read")
            << "reservation" << "<query xmlns='urn:xmpp:zvreservation'><item id='r' desk='9' table='12' phone='555' bjid='b@x'/></query>"
            << "<query xmlns=\"urn:xmpp:zvreservation\" store=\"\"><item id=\"r\" bjid=\"b@x\" num_of_adult=\"0\" num_of_senior=\"0\" num_of_kid=\"0\" num_of_free=\"0\" table=\"12\" phone=\"555\"/></query>";
        // The store sent on the query is dropped. The absent latitude is written as 0, and 71.6161
        // must come back digit for digit, without rounding or an exponent.
        QTest::newRow("coordinate: no query attributes")
            << "coordinate" << "<query xmlns='urn:xmpp:zvcoordinate' store='s'><item longitude='71.6161' id='c' kind='home'/></query>"
            << "<query xmlns=\"urn:xmpp:zvcoordinate\"><item id=\"c\" kind=\"home\" latitude=\"0\" longitude=\"71.6161\"/></query>";
        // The day-first date is not an accepted form, so start is written empty instead of being
        // guessed. The x element precedes the first item and is skipped, while the item without
        // attributes still counts as a row.
        QTest::newRow("table search: sql, start and end always, malformed start empty")
            << "tablesearch" << "<query xmlns='urn:xmpp:zvtablesearch' start='01/05/2024 10:00:00'><x id='skip'/><item/><item id='B'/></query>"
            << "<query xmlns=\"urn:xmpp:zvtablesearch\" sql=\"\" start=\"\" end=\"\"><item/><item id=\"B\"/></query>";
        // The milliseconds are accepted on input and dropped on output, and the T becomes a space.
        QTest::newRow("table search: start in the form with T is the instant it names")
            << "tablesearch" << "<query xmlns='urn:xmpp:zvtablesearch' start='2024-05-01T10:00:00.000'/>"
            << "<query xmlns=\"urn:xmpp:zvtablesearch\" sql=\"\" start=\"2024-05-01 10:00:00\" end=\"\"/>";
        QTest::newRow("wait-list search keeps a valid period")
            << "waitlistsearch" << "<query xmlns='urn:xmpp:zvwaitlistsearch' sql='SELECT id FROM wait_list_tb' start='2024-05-01 10:00:00' end='2024-05-01 12:00:00'/>"
            << "<query xmlns=\"urn:xmpp:zvwaitlistsearch\" sql=\"SELECT id FROM wait_list_tb\" start=\"2024-05-01 10:00:00\" end=\"2024-05-01 12:00:00\"/>";
        // A start sent to this class is not written back, unlike in the table and wait-list
        // searches.
        QTest::newRow("coordinate search: sql only")
            << "coordinatesearch" << "<query xmlns='urn:xmpp:zvcoordinatesearch' start='2024-05-01 10:00:00'/>"
            << "<query xmlns=\"urn:xmpp:zvcoordinatesearch\" sql=\"\"/>";
    }

    void roundTrip()
    {
        QFETCH(QString, cls);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        // A new object for each row matters, because parsing into a used one adds to the rows it
        // already holds, as parsingAppends shows.
        std::unique_ptr<QXmppIq> iq = make(cls);
        QVERIFY(iq);
        iq->parse(TestStation::parse("<iq type='set' id='a1'>" + query + "</iq>"));
        QCOMPARE(iq->type(), QXmppIq::Set);
        QCOMPARE(written(*iq), expected);
    }

    void typeDefaultsToGet()
    {
        // An unknown type text is read as a get, so a station's misspelt set is not taken for a
        // write.
        ZVTableIq iq;
        iq.parse(TestStation::parse("<iq id='a' type='bogus'><query xmlns='urn:xmpp:zvtable'/></iq>"));
        QCOMPARE(iq.type(), QXmppIq::Get);
    }

    void parsingAppends()
    {
        // Parsing twice into one object keeps the first row and adds the second, while store and
        // version take the later values. Code that wants only the new rows must start from a new
        // object.
        ZVTableIq iq;
        iq.parse(TestStation::parse("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='a'><item id='1'/></query></iq>"));
        iq.parse(TestStation::parse("<iq type='set'><query xmlns='urn:xmpp:zvtable' store='b' version='v'><item id='2'/></query></iq>"));
        QCOMPARE(iq.items().size(), 2);
        QCOMPARE(iq.store(), QStringLiteral("b"));
        QCOMPARE(iq.version(), QStringLiteral("v"));
    }

    void versionTextSurvivesTheWire()
    {
        ZVLayoutIq iq;
        // The text has quotes, line breaks and leading spaces. XML turns a bare line break inside
        // an attribute into a space when it is read, so the text survives only because the writer
        // escapes the breaks as character references.
        const QString text = "{\n    \"shop/layout_tb\": 3\n}\n";
        iq.setVersion(text);
        iq.setType(QXmppIq::Result);
        QString out;
        QXmlStreamWriter w(&out);
        iq.toXml(&w);
        ZVLayoutIq back;
        back.parse(TestStation::parse(out));
        QCOMPARE(back.version(), text);
    }

    void namespaceTests()
    {
        // Wraps the given children in a get, so that each check below differs only in the query
        // element or what stands before it.
        auto el = [](const QString &inner) { return TestStation::parse("<iq type='get'>" + inner + "</iq>"); };
        QVERIFY(ZVTableIq::isTableIq(el("<query xmlns='urn:xmpp:zvtable'/>")));
        // The namespace must match as a whole: zvtablesearch begins with zvtable and would pass a
        // test on the prefix. The same trap is checked below for wait lists, reservations and
        // coordinates.
        QVERIFY(!ZVTableIq::isTableIq(el("<query xmlns='urn:xmpp:zvtablesearch'/>")));
        QVERIFY(!ZVTableIq::isTableIq(el("<query xmlns='urn:xmpp:zvTable'/>")));
        QVERIFY(!ZVTableIq::isTableIq(el("<x xmlns='urn:xmpp:zvtable'/>")));
        // Only the first child decides. A matching query in second place does not make the stanza
        // a table stanza.
        QVERIFY(!ZVTableIq::isTableIq(el("<query xmlns='urn:xmpp:zvroom'/><query xmlns='urn:xmpp:zvtable'/>")));
        QVERIFY(ZVWaitListIq::isWaitListIq(el("<query xmlns='urn:xmpp:zvwaitlist'/>")));
        QVERIFY(!ZVWaitListIq::isWaitListIq(el("<query xmlns='urn:xmpp:zvwaitlistsearch'/>")));
        QVERIFY(!ZVReservationIq::isReservationIq(el("<query xmlns='urn:xmpp:zvreservationsearch'/>")));
        QVERIFY(ZVReservationSearchIq::isReservationSearchIq(el("<query xmlns='urn:xmpp:zvreservationsearch'/>")));
        QVERIFY(ZVStationHouseIq::isStationHouseIq(el("<query xmlns='urn:xmpp:zvstationhouse'/>")));
        QVERIFY(ZVCoordinateSearchIq::isCoordinateSearchIq(el("<query xmlns='urn:xmpp:zvcoordinatesearch'/>")));
        QVERIFY(!ZVCoordinateIq::isCoordinateIq(el("<query xmlns='urn:xmpp:zvcoordinatesearch'/>")));
    }
};

QTEST_GUILESS_MAIN(TestFloorStanzas)
#include "tst_floorstanzas.moc"
