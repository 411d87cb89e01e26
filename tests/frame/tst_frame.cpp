// The entity registry, the generic frame handlers, the row helpers, the id
// searches on the guard, and the store access rule, through real stations.
#include <QSqlQuery>
#include <QtTest>

#include <QXmppServerExtension.h>

#include "database/zvsql.h"
#include "protocol/zvbaseiq.h"
#include "protocol/zvnamespaces.h"
#include "road/srelayedrequests.h"
#include "road/sunservediq.h"
#include "server/inbandserver.h"
#include "frame/sentityextension.h"
#include "frame/sentityregistry.h"
#include "frame/shandler.h"
#include "logcapture.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

namespace {
using zvstanza::query;
using zvstanza::itemValues;
QString q(const QString &xml) { return xml; }

// The namespace table, in its documented order.
const QStringList kNamespaces = {
    "urn:xmpp:zvcashdrawer", "urn:xmpp:zvvcardsearch", "urn:xmpp:zvreport", "urn:xmpp:zvbatchsearch",
    "urn:xmpp:zvbatch", "urn:xmpp:zvcalleridsearch", "urn:xmpp:zvcallerid", "urn:xmpp:zvpax",
    "urn:xmpp:zvdailysequence", "urn:xmpp:zvcustomercirclereport", "urn:xmpp:zvcustomersearch",
    "urn:xmpp:zvcustomer", "urn:xmpp:zvglobalbalancesearch", "urn:xmpp:zvtransfer", "urn:xmpp:zvglobalbalance",
    "urn:xmpp:zvglobalgatewaysearch", "urn:xmpp:zvglobalgateway", "urn:xmpp:zvlocalprinter",
    "urn:xmpp:zvgatewayinfo", "urn:xmpp:zvmenurowssearch", "urn:xmpp:zvmenurows",
    "urn:xmpp:zvcreditcardsettleschedulesearch", "urn:xmpp:zvcreditcardsettleschedule",
    "urn:xmpp:zvcreditcardsettle", "urn:xmpp:zvmetasearch", "urn:xmpp:zvmeta", "urn:xmpp:zvvouchersearch",
    "urn:xmpp:zvvoucher", "urn:xmpp:zvdiscount", "urn:xmpp:zvtimerange", "urn:xmpp:zvprofile", "urn:xmpp:zvquantity",
    "urn:xmpp:zvcouponsearch", "urn:xmpp:zvcoupon", "urn:xmpp:zvidentsearch", "urn:xmpp:zvident",
    "urn:xmpp:zvcoordinatesearch", "urn:xmpp:zvcoordinate", "urn:xmpp:zvorderreasonsearch",
    "urn:xmpp:zvrelationsearch", "urn:xmpp:zvrelation", "urn:xmpp:zvopentabsearch", "urn:xmpp:zvopentab",
    "urn:xmpp:zvmenugroup", "urn:xmpp:zvdropbox", "urn:xmpp:zvqrcodesearch", "urn:xmpp:zvqrcode",
    "urn:xmpp:zvmyonlinesearch", "urn:xmpp:zvmyonline", "urn:xmpp:zvsettingssearch", "urn:xmpp:zvsettings",
    "urn:xmpp:zvprint", "urn:xmpp:zvstationsearch", "urn:xmpp:zvstoresearch", "urn:xmpp:zvemail",
    "urn:xmpp:zvemployeesearch", "urn:xmpp:zvuserssn", "urn:xmpp:zvstationhouse", "urn:xmpp:zvhouseroom",
    "urn:xmpp:zvhousesearch", "urn:xmpp:zvhouse", "urn:xmpp:zvlayout", "urn:xmpp:zvroomtable",
    "urn:xmpp:zvroomsearch", "urn:xmpp:zvtablesearch", "urn:xmpp:zvroom", "urn:xmpp:zvreservationsearch",
    "urn:xmpp:zvreservation", "urn:xmpp:zvtimechartsearch", "urn:xmpp:zvtimechart", "urn:xmpp:zvmenuschedulesearch",
    "urn:xmpp:zvmenuschedule", "urn:xmpp:zvscheduler", "urn:xmpp:zvexpensereport", "urn:xmpp:zvexpensesearch",
    "urn:xmpp:zvexpense", "urn:xmpp:zvcashcount", "urn:xmpp:zvovertimesearch", "urn:xmpp:zvovertime",
    "urn:xmpp:zvgatewaysearch", "urn:xmpp:zvgateway", "urn:xmpp:zvcreditcardsearch", "urn:xmpp:zvwaitlistsearch",
    "urn:xmpp:zvwaitlist", "urn:xmpp:zvchangelistsearch", "urn:xmpp:zvchangelist", "urn:xmpp:zvmodifier",
    "urn:xmpp:zvcreditcard", "urn:xmpp:zvusertable", "urn:xmpp:zvtable", "urn:xmpp:zvdineinpagemenu",
    "urn:xmpp:zvorderdetailreport", "urn:xmpp:zvtrainingpathsearch", "urn:xmpp:zvtrainingpath",
    "urn:xmpp:zvtrainingdetailsearch", "urn:xmpp:zvtrainingsearch", "urn:xmpp:zvtrainingdetail",
    "urn:xmpp:zvtraining", "urn:xmpp:zvpaymentreport", "urn:xmpp:zvcashsearch", "urn:xmpp:zvcash",
    "urn:xmpp:zvpaymentsearch", "urn:xmpp:zvgiftcardstatussearch", "urn:xmpp:zvgiftcardsearch",
    "urn:xmpp:zvorderdetailssearch", "urn:xmpp:zvorderstatussearch", "urn:xmpp:zvsalarysearch",
    "urn:xmpp:zvusersearch", "urn:xmpp:zvsalaryreport", "urn:xmpp:zvsalary", "urn:xmpp:zvtasklogreport",
    "urn:xmpp:zvtasklogsearch", "urn:xmpp:zvtasklog", "urn:xmpp:zvi18n", "urn:xmpp:zvsuperuser", "urn:xmpp:zvpage",
    "urn:xmpp:zvgroupauthor", "urn:xmpp:zvusergroup", "urn:xmpp:zvgroup", "urn:xmpp:zvgiftcardstatus",
    "urn:xmpp:zvgiftcard", "urn:xmpp:zvstation", "urn:xmpp:zvpayment", "urn:xmpp:zvuser", "urn:xmpp:zvstore",
    "urn:xmpp:zvglobalinfo", "urn:xmpp:zvstoreinfo", "urn:xmpp:zvusercode", "urn:xmpp:zvusercard",
    "urn:xmpp:zvorderreport", "urn:xmpp:zvordersearch", "urn:xmpp:zvorderreason", "urn:xmpp:zvorderstatus",
    "urn:xmpp:zvorderdetailsnotesearch", "urn:xmpp:zvorderdetailsnote", "urn:xmpp:zvorderdetails",
    "urn:xmpp:zvorder", "urn:xmpp:zvorderid", "urn:xmpp:zvquantitysearch", "urn:xmpp:zvmenusearch",
    "urn:xmpp:zvmenu", "urn:xmpp:zvemployee", "urn:xmpp:zvauthor", "urn:xmpp:zvfilesearch", "urn:xmpp:zvfile",
    "urn:xmpp:zvmessagestatussearch", "urn:xmpp:zvmessagestatus", "urn:xmpp:zvmessagesearch", "urn:xmpp:zvmessage",
    "urn:xmpp:zvthreadrostersearch", "urn:xmpp:zvthreadroster", "urn:xmpp:zvthread", "urn:xmpp:zvsearch",
    "urn:xmpp:zvcredit", "urn:xmpp:zvversionsearch", "urn:xmpp:zvversion"};

// The documented dispatch list of the in-band server: the server base's ping
// and user extensions, then every entity extension in the order added.
const QStringList kDispatch = {
    "XEP0199Ping", "SUser", "SVersion", "SVersionSearch", "SMeta", "SMetaSearch", "SCreditCardSettle",
    "SCreditCardSettleSchedule", "SRoasterIq", "SZVSearchIq", "SPresence", "SMessage", "SMessageSearch",
    "SMessageStatus", "SMessageStatusSearch", "SSettings", "SSettingsSearch", "SThread", "SThreadRoster",
    "SThreadRosterSearch", "SFile", "SFileSearch", "SVCard", "SMenu", "SMenuSearch", "SQuantitySearch", "SOrder",
    "SOrderDetails", "SOrderDetailsNote", "SOrderDetailsNoteSearch", "SOrderStatus", "SOrderReason",
    "SStoreInfoManager", "SOrderSearch", "SEmployee", "SAuthor", "SUserCard", "SUserCode", "SPayment", "SReport",
    "SGiftCard", "SGiftCardStatus", "SGroup", "SUserGroup", "SGroupAuthor", "SPage", "SSuperUser", "SStation",
    "SStore", "SI18n", "STaskLog", "STaskLogSearch", "STaskLogReport", "SOrderReport", "SSalary", "SSalaryReport",
    "SUserSearch", "SSalarySearch", "SGiftCardSearch", "SGiftCardStatusSearch", "SOrderDetailsSearch",
    "SOrderStatusSearch", "SPaymentSearch", "SCash", "SCashSearch", "SPaymentReport", "STraining", "STrainingDetail",
    "STrainingSearch", "STrainingDetailSearch", "STrainingPath", "STrainingPathSearch", "SOrderDetailReport",
    "SDineInPageMenu", "STable", "SUserTable", "SCreditCard", "SModifier", "SChangeList", "SChangeListSearch",
    "SWaitList", "SWaitListSearch", "SCreditCardSearch", "SGateWay", "SGateWaySearch", "SOverTime",
    "SOverTimeSearch", "SCashCount", "SExpense", "SExpenseSearch", "SExpenseReport", "SScheduler", "SMenuSchedule",
    "SMenuScheduleSearch", "STimeChart", "STimeChartSearch", "SReservation", "SReservationSearch", "SRoom",
    "STableSearch", "SRoomSearch", "SRoomTable", "SLayout", "SHouse", "SHouseSearch", "SHouseRoom", "SStationHouse",
    "SUserSsn", "SEmployeeSearch", "SEmail", "SStoreSearch", "SStationSearch", "SPrint", "SPax", "SMyOnline",
    "SMyOnlineSearch", "SQRCode", "SQRCodeSearch", "SDropbox", "SMenuGroup", "SOpenTab", "SOpenTabSearch",
    "SRelation", "SRelationSearch", "SOrderReasonSearch", "SCoordinate", "SCoordinateSearch", "SIdent",
    "SIdentSearch", "SCoupon", "SQuantity", "SProfile", "STimeRange", "SDiscount", "SEntityTime",
    "SCreditCardSettleScheduleSearch", "SMenuRows", "SMenuRowsSearch", "SVoucher", "SVoucherSearch", "SGatewayInfo",
    "SGlobalGateway", "SGlobalGatewaySearch", "SGlobalBalance", "SGlobalBalanceSearch", "STransfer", "SCustomer",
    "SCustomerCircleReport", "SCustomerSearch", "SVCardSearch", "SGlobalInfo", "SBatch", "SBatchSearch", "SCallerId",
    "SCallerIdSearch", "SCashDrawer"};

// The namespace an extension accepts: "urn:xmpp:zv" and its class name
// without the leading S in lower case, but for the standard stanzas and
// two named exceptions.
QString documentedNamespace(const QString &ext)
{
    // Built once, on the first call, and read-only after that. SPresence maps to an empty string,
    // so it never equals an entry of the namespace table. A name missing from this map falls
    // through to the rule in the return line.
    static const QMap<QString, QString> exceptions = {
        {"XEP0199Ping", "urn:xmpp:ping"}, {"SRoasterIq", "jabber:iq:roster"}, {"SPresence", ""},
        {"SVCard", "vcard-temp"},         {"SEntityTime", "urn:xmpp:time"},   {"SZVSearchIq", "urn:xmpp:zvsearch"},
        {"SStoreInfoManager", "urn:xmpp:zvstoreinfo"}};
    // For example SOrderStatus loses its first letter, becomes orderstatus and gives
    // urn:xmpp:zvorderstatus. The rule does not check that the name is known; a misspelt extension
    // simply yields a namespace that no table entry equals.
    return exceptions.value(ext, QStringLiteral("urn:xmpp:zv") + ext.mid(1).toLower());
}

// The registry's own table of extensions and handlers, read in one place.
const QList<SExtensionEntry> &registryTable() { return SEntityRegistry::extensionTable(); }

}

// Qt Test runs the private slots in the order they are declared, and a slot whose name ends in
// _data supplies the rows for the test of the same name. One server and one database serve the
// whole run, so rows written by one test are still there for the next. Some tests compare complete
// lists of ids and depend on what ran before them; check those before moving a test or adding rows
// for store s1.
class TestFrame : public QObject
{
    Q_OBJECT
private:
    // Starts the server in initTestCase and stops it in cleanupTestCase. Nothing in this class
    // deletes m_server, which is just the pointer that start() handed back.
    StoreTills m_stores;
    TestServer *m_server = nullptr;

    // Accounts: store s1 with station t1, store s2 with station t2.

    // Every row of a table as text, in a fixed order: any write shows.
    QString tableText(const QString &table)
    {
        QStringList lines;
        // The table name goes into the text because SQL cannot bind an identifier. Callers pass
        // names fixed in the test data, never text that came from a stanza.
        for (const QVariantMap &r : m_server->database().rows(QStringLiteral("SELECT * FROM `%1`").arg(table))) {
            QStringList cells;
            // A QVariantMap iterates in key order, so the cells of a row come out in the same
            // order on each call. Null is spelled out because toString() would turn it into an
            // empty string, and a change from null to empty would then go unnoticed.
            for (auto it = r.cbegin(); it != r.cend(); ++it)
                cells << it.key() + QLatin1Char('=') + (it.value().isNull() ? QStringLiteral("NULL") : it.value().toString());
            lines << cells.join(QLatin1Char('|'));
        }
        // The SELECT has no ORDER BY, so the database may return the same rows in another order
        // the second time. Sorting the finished lines keeps that from looking like a write.
        lines.sort();
        return QString::number(lines.size()) + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
    }

private Q_SLOTS:
    // Runs once before the first test. Logins elsewhere rely on the accounts planned here: s1 with
    // t1 and t1b, s2 with t2. Tests that need an account with a different history create their
    // own, such as e1, t3 and s4.
    void initTestCase()
    {
        // A second station of s1, logged in where a test needs one.
        m_server = m_stores.start(
            StoreTills::Plan().store("s1", {"t1"}).store("s2", {"t2"}).stationRows("s1", {"t1b"}));
    }
    void cleanupTestCase() { m_stores.stop(); }

    // What the server sends goes to the streams of its addressee: a full JID
    // to that stream, a bare JID to the account's streams, and nowhere for
    // an account that is not logged in, another resource or the domain.
    void sentStanzasReachTheirAddressee_data()
    {
        // The column names must match the QFETCH names in the test, since Qt Test looks them up by
        // text. The %1 stands for the server's domain, which the test fills in when it runs.
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("reaches");
        QTest::newRow("full JID") << "t1@%1/station" << true;
        QTest::newRow("bare JID") << "t1@%1" << true;
        QTest::newRow("another resource") << "t1@%1/elsewhere" << false;
        QTest::newRow("account not logged in") << "t2@%1/station" << false;
        QTest::newRow("the domain") << "%1" << false;
        QTest::newRow("another domain") << "t1@elsewhere.example/station" << false;
    }
    void sentStanzasReachTheirAddressee()
    {
        QFETCH(QString, to);
        QFETCH(bool, reaches);
        // The scoped pointer drops the station at the end of each data row, also when a check
        // returns early, so the next row starts with a fresh login. No one logs in t2 here, which
        // is what the row for an absent account needs.
        QScopedPointer<TestStation> t1(m_server->loggedIn("t1"));
        QVERIFY(t1);
        QXmppIq iq(QXmppIq::Result);
        iq.setId(QStringLiteral("route-1"));
        iq.setTo(to.arg(m_server->domain()));
        // The return value and the actual arrival are checked separately: sendStanza could report
        // success although nothing reached the stream, or the reverse.
        QCOMPARE(m_server->server()->sendStanza(iq), reaches);
        // Absence can be shown only by waiting, so the rows that expect nothing use the short
        // limit of 300, while those that expect the stanza allow 5000 for a slow machine. The id
        // route-1 keeps other traffic on the stream from being mistaken for it.
        const bool arrived = !t1->waitReply(QStringLiteral("route-1"), reaches ? 5000 : 300).isNull();
        QCOMPARE(arrived, reaches);
    }

    // The namespace table, the dispatch order and which extension takes
    // which namespace, against their documented lists.
    void dispatchOrderAndNamespaces()
    {
        SEntityRegistry *reg = m_server->server()->registry();
        QVERIFY(reg);
        QStringList table;
        // Copied into a list so that a single comparison covers the length, the spelling and the
        // order of the table.
        for (int n = 0; n < entityNamespaceCount; ++n)
            table << QString::fromLatin1(entityNamespaces[n]);
        QCOMPARE(table, kNamespaces);

        // The server base's own extensions come first, then the list in order.
        QCOMPARE(kDispatch.size(), 156);
        // (The login gate stands before them all; after them all, the chat
        // messages between accounts, the check of replies between stations
        // and the answer to a request no one serves.)
        const QList<QXmppServerExtension *> all = m_server->server()->extensions();
        // One extension stands in front and three behind, so with 156 documented names the server
        // must hold 160.
        QCOMPARE(all.size(), 4 + kDispatch.size());
        QVERIFY(qobject_cast<SUnservedIq *>(all.last()));
        QVERIFY(qobject_cast<SRelayedRequests *>(all.at(all.size() - 2)));
        QCOMPARE(QString::fromLatin1(all.at(all.size() - 3)->metaObject()->className()), QStringLiteral("SChatMessage"));
        // The first three are the login gate, ping and user extensions, and the last three are
        // those checked just above. Of 160 entries this leaves 160 - 6 = 154, the 156 documented
        // names less the two of the server base, which the registry does not list.
        QList<QXmppServerExtension *> tail = all.mid(3, all.size() - 6);
        // This compares pointers, so the server must hold the very instances the registry lists,
        // in the same order. The names are compared separately below.
        QCOMPARE(tail, reg->dispatchOrder());
        QStringList added;
        for (QXmppServerExtension *e : reg->dispatchOrder())
            added << e->objectName();
        QCOMPARE(added, kDispatch.mid(2));

        // Every namespace of the table but the four unused and the server
        // base's user entry belongs to exactly one extension: the one whose
        // name it carries. The daily sequence's extension exists but is never
        // offered a stanza.
        QStringList owners = kDispatch.mid(2);
        // Added by hand because it is missing from the dispatch list, though its namespace is in
        // the table. Without it urn:xmpp:zvdailysequence would have no taker and fail the check
        // for exactly one.
        owners << QStringLiteral("SDailySequence");
        const QStringList unused = {"urn:xmpp:zvlocalprinter", "urn:xmpp:zvcouponsearch", "urn:xmpp:zvorderid",
                                    "urn:xmpp:zvcredit", "urn:xmpp:zvuser"};
        for (const QString &ns : kNamespaces) {
            QDomElement iq = TestStation::parse(QStringLiteral("<iq type='get'><query xmlns='%1'/></iq>").arg(ns));
            QStringList takers;
            for (const QString &name : owners) {
                auto *ext = qobject_cast<SEntityExtension *>(reg->extension(name));
                // An extension that is not an SEntityExtension cannot be asked through accepts(),
                // so its documented namespace stands in for the answer. A name the registry does
                // not know would take the same path, because the cast of a null pointer is null;
                // the loop further down therefore checks that each name exists.
                if (ext ? ext->accepts(iq) : documentedNamespace(name) == ns)
                    takers << name;
            }
            if (unused.contains(ns)) {
                QVERIFY2(takers.isEmpty(), qPrintable(ns + ": " + takers.join(',')));
                continue;
            }
            // Two takers would make the answer depend on dispatch order, and none would leave the
            // namespace unserved. The message lists the takers found, so a failure names the
            // extensions that clash.
            QVERIFY2(takers.size() == 1, qPrintable(ns + ": " + takers.join(',')));
            QCOMPARE(documentedNamespace(takers.first()), ns);
        }
        // And every extension of the list takes its own namespace.
        for (const QString &name : owners) {
            auto *ext = qobject_cast<SEntityExtension *>(reg->extension(name));
            QVERIFY2(reg->extension(name), qPrintable(name));
            const QString ns = documentedNamespace(name);
            // Existence is required of all names, but acceptance is tried just for entity
            // extensions with a zv namespace; roster, vCard, time and presence are left out by the
            // prefix. The stanza is a set here and a get in the loop above, so acceptance is shown
            // for both request types.
            if (ext && ns.startsWith(QLatin1String("urn:xmpp:zv")))
                QVERIFY2(ext->accepts(TestStation::parse(QStringLiteral("<iq type='set'><query xmlns='%1'/></iq>").arg(ns))),
                         qPrintable(name));
        }
        // Each extension but the self-answering ones reaches a handler.
        for (const auto &s : registryTable()) {
            QObject *h = reg->handler(s.extension);
            // An entry with an empty handler name answers by itself, so there is no handler to
            // look for.
            if (QString::fromLatin1(s.handler).isEmpty())
                continue;
            QVERIFY2(h, s.extension);
            QCOMPARE(h->objectName(), QString::fromLatin1(s.handler));
        }
        // A namespace differing in case only is refused.
        auto *order = qobject_cast<SEntityExtension *>(reg->extension("SOrder"));
        // XML names and namespaces are case-sensitive: neither zvOrder in the namespace nor IQ as
        // the tag may match. The third stanza shows that an unrelated element before the query, or
        // a second query after it, does not keep SOrder from taking the request.
        QVERIFY(!order->accepts(TestStation::parse("<iq type='get'><query xmlns='urn:xmpp:zvOrder'/></iq>")));
        QVERIFY(!order->accepts(TestStation::parse("<IQ type='get'><query xmlns='urn:xmpp:zvorder'/></IQ>")));
        QVERIFY(order->accepts(TestStation::parse(
            "<iq type='get'><x/><query xmlns='urn:xmpp:zvorder'/><query xmlns='urn:xmpp:zvmenu'/></iq>")));
    }

    void unusedNamespaceGetsLibraryAnswer()
    {
        TestStation st;
        QVERIFY(st.login("t1", m_server->domain(), "pw", m_server->port()));
        // This namespace is in the table, but the dispatch test lists it among those no entity
        // extension takes. The sender must still get an error rather than silence, or it would
        // wait for a reply that never comes.
        const QDomElement r = st.request(QStringLiteral("<iq type='get' to='%1'><query xmlns='urn:xmpp:zvorderid'/></iq>")
                                             .arg(m_server->domain()));
        QVERIFY(!r.isNull());
        QCOMPARE(r.attribute("type"), QStringLiteral("error"));
        // The error has to be the single answer; a second extension replying to the same request
        // would show up here.
        QVERIFY(st.receivesNothing(300));
    }

    // A result or error a station sends in an entity's namespace, and a set
    // to a search or report that only answers gets, is taken and dropped:
    // no answer, nothing written, nothing forwarded. One row per namespace.
    void strayStanzaGetsNoAnswer_data()
    {
        // The second column names the table that is compared before and after the stanza, so for
        // the kinds that carry data it should be the one a mistaken write would change. The text
        // {D} is replaced by the server's domain when the row runs.
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("table");
        const QString s1 = QStringLiteral("s1@zorvik");
        QTest::newRow("group result") << "<iq type='result'><query xmlns='urn:xmpp:zvgroup'><item id='x' store='" + s1 + "'/></query></iq>"
                                      << "group_tb";
        QTest::newRow("group error") << "<iq type='error'><query xmlns='urn:xmpp:zvgroup'><item id='x' store='" + s1 + "'/></query></iq>"
                                     << "group_tb";
        QTest::newRow("wait list result") << "<iq type='result'><query xmlns='urn:xmpp:zvwaitlist' store='" + s1 + "'/></iq>"
                                          << "wait_list_tb";
        QTest::newRow("file result") << "<iq type='result'><query xmlns='urn:xmpp:zvfile'><item local_name='x'/></query></iq>"
                                     << "file_tb";
        QTest::newRow("payment result") << "<iq type='result' id='r1'><query xmlns='urn:xmpp:zvpayment'/></iq>"
                                        << "payment_tb";
        QTest::newRow("settlement result")
            << "<iq type='result' id='r-settle'><query xmlns='urn:xmpp:zvcreditcardsettle'/></iq>" << "credit_card_settle_tb";
        QTest::newRow("user search set") << "<iq type='set' id='s3'><query xmlns='urn:xmpp:zvsearch' search='t1'/></iq>"
                                         << "user_tb";
        QTest::newRow("order search set")
            << "<iq type='set'><query xmlns='urn:xmpp:zvordersearch' sql='SELECT order_id FROM order_tb'/></iq>" << "order_tb";
        QTest::newRow("gift card search set")
            << "<iq type='set'><query xmlns='urn:xmpp:zvgiftcardsearch' sql='SELECT card_number FROM gift_card_tb'/></iq>"
            << "gift_card_tb";
        QTest::newRow("circle report set") << "<iq type='set'><query xmlns='urn:xmpp:zvcustomercirclereport' store='" + s1
                                                  + "' circle_id='c-none' kind='HEADCOUNT'/></iq>"
                                           << "voucher_tb";
        QTest::newRow("expense report set") << "<iq type='set' id='x1'><query xmlns='urn:xmpp:zvexpensereport'/></iq>"
                                            << "expense_tb";
        // A global balance of s1 on record: the set must leave it as it is.
        QTest::newRow("global balance set")
            << "<iq type='set'><query xmlns='urn:xmpp:zvglobalbalance'><item id='{frame-balance}' balance='0'/></query></iq>"
            << "global_balance_tb";
        QTest::newRow("server time result") << "<iq type='result' to='{D}'><time xmlns='urn:xmpp:time'/></iq>"
                                            << "version_tb";
    }

    void strayStanzaGetsNoAnswer()
    {
        QFETCH(QString, xml);
        QFETCH(QString, table);
        TestStation t1, t1b;
        QVERIFY(t1.login("t1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(t1b.login("t1b", m_server->domain(), "pw", m_server->port()));
        // The result is ignored on purpose: the call just gives stanzas caused by the two logins
        // time to arrive, so that clear() can discard them. Without this pause they could be
        // counted later as an answer to the stray stanza.
        t1.receivesNothing(100);
        t1.clear();
        t1b.clear();
        // This runs again for each data row, and IGNORE keeps the row already stored under the
        // fixed id. The global balance case sends balance 0 for that id, so a write that got
        // through would change 12371.17 and show in the comparison.
        QVERIFY(m_server->database().exec(
            "INSERT IGNORE INTO global_balance_tb (id, bjid, balance, accumulated, kind, status) "
            "VALUES ('{frame-balance}', ?, 12371.17, 12371.17, 'USD', 'ACTIVE')",
            {m_server->jid("s1")}));
        // Taken after the insert above; taken earlier, the test's own row would appear as a
        // change.
        const QString before = tableText(table);
        t1.sendXml(QString(xml).replace(QLatin1String("{D}"), m_server->domain()));
        // The sender must get no reply and the other station of the store no forwarded copy. The
        // table is read after both waits, which gives a delayed write time to show.
        QVERIFY(t1.receivesNothing(300));
        QVERIFY(t1b.receivesNothing(100));
        QCOMPARE(tableText(table), before);
    }

    void genericSetGetAndFanOut()
    {
        TestStation store, t1, t2;
        QVERIFY(store.login("s1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(t1.login("t1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(t2.login("t2", m_server->domain(), "pw", m_server->port()));
        const QString s1 = m_server->jid("s1");
        const QDomElement reply = store.request(QStringLiteral(
            "<iq type='set'><query xmlns='urn:xmpp:zvgroup' store='%1'>"
            "<item group='Kitchen' store='%1' status='ACTIVE' unit_price='12345.67' sequence='3'/></query></iq>").arg(s1));
        QCOMPARE(reply.attribute("type"), QStringLiteral("result"));
        const QString id = itemValues(reply, "id").value(0);
        // The item was sent without an id, so the server had to make one. A UUID in braces has 32
        // hex digits, 4 hyphens and 2 braces, 38 characters in all.
        QVERIFY(id.startsWith('{') && id.size() == 38);
        // The stanza's group attribute is stored in the column called name, so this checks the
        // mapping as well as the write.
        QCOMPARE(m_server->database().scalar("SELECT name FROM group_tb WHERE id=?", {id}).toString(),
                 QStringLiteral("Kitchen"));
        // The other station of the store sees the change; the other store's does not.
        const QDomElement pushed = t1.waitFor([](const QDomElement &e) {
            // Depending on whether the element was parsed with namespace processing, the namespace
            // appears as an xmlns attribute or as the namespace URI, so both are tried.
            return query(e).attribute("xmlns") == QLatin1String("urn:xmpp:zvgroup") || query(e).namespaceURI() == "urn:xmpp:zvgroup";
        });
        QVERIFY(!pushed.isNull());
        QCOMPARE(itemValues(pushed, "id"), QStringList{id});
        QVERIFY(t2.receivesNothing(200));

        const QDomElement got = t1.request(QStringLiteral(
            "<iq type='get'><query xmlns='urn:xmpp:zvgroup'><item store='%1'/></query></iq>").arg(s1));
        QCOMPARE(got.attribute("type"), QStringLiteral("result"));
        // The list must hold this one id, so s1 may have no other group yet. The row helper test
        // below stores more groups for s1 and has to stay after this one. The price is compared as
        // text, which would show rounding or a changed number of decimals.
        QCOMPARE(itemValues(got, "id"), QStringList{id});
        QCOMPARE(itemValues(got, "unit_price"), QStringList{"12345.67"});
    }

    // Store access decisions are kept between requests; a membership taken
    // away counts on the very next request, on the event loop and on the
    // request threads alike.
    void accessRevokedAtOnce()
    {
        QVERIFY(m_server->createAccount("e1", "pw"));
        QVERIFY(m_server->createAccount("t3", "pw"));
        const QString s1 = m_server->jid("s1"), e1 = m_server->jid("e1"), t3 = m_server->jid("t3");
        TestStation store, employee, till;
        QVERIFY(store.login("s1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(employee.login("e1", m_server->domain(), "pw", m_server->port()));
        QVERIFY(till.login("t3", m_server->domain(), "pw", m_server->port()));
        auto readGroups = [&](TestStation &st) {
            return st.request(QStringLiteral(
                "<iq type='get'><query xmlns='urn:xmpp:zvgroup'><item store='%1'/></query></iq>").arg(s1))
                .attribute("type");
        };
        // The order road echoes a stored order set with type set.
        auto orderSet = [&](TestStation &st, const QString &orderId) {
            // The two-argument arg() fills both places in one pass, so a percent sign inside a
            // value is not expanded again. Each call below uses a new order id, which lets the
            // counts at the end tell admitted orders from refused ones.
            return st.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'><item store='%1' order_id='%2'/></query></iq>")
                .arg(s1, orderId)).attribute("type");
        };
        auto setEmployee = [&](const QString &status) {
            return store.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvemployee' store='%1'>"
                "<item store='%1' employee='%2' status='%3'/></query></iq>").arg(s1, e1, status))
                .attribute("type");
        };

        // An employee taken on, then let go by the store.
        QCOMPARE(readGroups(employee), QStringLiteral("error"));
        QCOMPARE(setEmployee("ACTIVE"), QStringLiteral("result"));
        QCOMPARE(readGroups(employee), QStringLiteral("result"));
        QCOMPARE(orderSet(employee, "revoke-e1"), QStringLiteral("set"));
        // By now both the group read and the order set have been admitted once, so a decision in
        // favour may be kept on either path when the store lets the employee go.
        QCOMPARE(readGroups(employee), QStringLiteral("result"));
        QCOMPARE(setEmployee("DELETE"), QStringLiteral("result"));
        QCOMPARE(readGroups(employee), QStringLiteral("error"));
        QCOMPARE(orderSet(employee, "revoke-e2"), QStringLiteral("error"));

        // A station registered through the server, then removed from the
        // store by a statement of the server's own connection (as any
        // handler's write would be), first in a transaction rolled back.
        QCOMPARE(store.request(QStringLiteral(
                     "<iq type='set'><query xmlns='urn:xmpp:zvstation' store='%1'>"
                     "<item store='%1' station='%2' status='CONNECT'/></query></iq>").arg(s1, t3))
                     .attribute("type"),
                 QStringLiteral("result"));
        QCOMPARE(orderSet(till, "revoke-t1"), QStringLiteral("set"));
        QCOMPARE(readGroups(till), QStringLiteral("result"));
        // A QSqlDatabase is a handle, so this copy works on the server's own connection and not on
        // a new one.
        QSqlDatabase own = m_server->server()->database();
        QVERIFY(own.transaction());
        {
            // The block ends the query before the transaction is closed, so no statement is still
            // open on the connection. The bound values follow the order of the question marks,
            // store first and then station.
            QSqlQuery del(own);
            QVERIFY(del.prepare("DELETE FROM station_tb WHERE store=? AND station=?"));
            del.addBindValue(s1);
            del.addBindValue(t3);
            QVERIFY(del.exec());
        }
        QVERIFY(own.rollback());
        // The rollback leaves the station row in place, so both paths must still admit the till. A
        // refusal remembered from inside the transaction would fail here.
        QCOMPARE(readGroups(till), QStringLiteral("result"));
        QCOMPARE(orderSet(till, "revoke-t2"), QStringLiteral("set"));
        {
            QSqlQuery del(own);
            QVERIFY(del.prepare("DELETE FROM station_tb WHERE store=? AND station=?"));
            del.addBindValue(s1);
            del.addBindValue(t3);
            QVERIFY(del.exec());
        }
        // The order goes first here, whereas the employee's removal was followed by a read first.
        // Each path is thus once the very first request after a membership is lost, and neither
        // can lean on the other having refreshed the decision.
        QCOMPARE(orderSet(till, "revoke-t3"), QStringLiteral("error"));
        QCOMPARE(readGroups(till), QStringLiteral("error"));
        // A refused order must leave no row, not merely return an error. The three admitted ones
        // are e1, t1 and t2.
        QCOMPARE(m_server->database().count("order_tb", "order_id IN ('revoke-e2', 'revoke-t3')"), 0);
        QCOMPARE(m_server->database().count("order_tb", "order_id IN ('revoke-e1', 'revoke-t1', 'revoke-t2')"), 3);
        // The id search test expects o-1 to be the one order of s1, so these rows must not outlive
        // this test.
        QVERIFY(m_server->database().exec("DELETE FROM order_tb WHERE order_id LIKE 'revoke-%'"));
    }

    // A store's settings are kept between requests too; a setting written
    // through the server counts on the next order (read on a request thread).
    void storeSettingsFollowTheirWrites()
    {
        // A store of its own keeps the changed setting and the removed counters away from s1 and
        // s2, which other tests use.
        QVERIFY(m_server->enrol("s4", {"t4"}));
        const QString s4 = m_server->jid("s4");
        TestStation store, till;
        QVERIFY(store.login("s4", m_server->domain(), "pw", m_server->port()));
        QVERIFY(till.login("t4", m_server->domain(), "pw", m_server->port()));
        auto setStart = [&](const QString &start) {
            return store.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvstoreinfo' store='%1'>"
                "<item name='daily_start_sequence' value='%2'/></query></iq>").arg(s4, start))
                .attribute("type");
        };
        // The order asks for a number by sending -1 and the reply carries the one assigned. If the
        // reply has no item, value(0) gives an empty string and the comparison fails without
        // reading past the end of the list.
        auto dailyNumber = [&](const QString &orderId) {
            const QDomElement r = till.request(QStringLiteral(
                "<iq type='set'><query xmlns='urn:xmpp:zvorder' store='%1'>"
                "<item store='%1' order_id='%2' daily_sequence='-1'/></query></iq>").arg(s4, orderId));
            return itemValues(r, "daily_sequence").value(0);
        };
        // No start has been set yet, so counting begins at 1. This order also makes the server
        // look at the settings of s4 before they are written, which is the state the next steps
        // need.
        QCOMPARE(dailyNumber("st-1"), QStringLiteral("1"));
        // Removes the count already begun for s4, so that the next number has to come from the
        // setting.
        QVERIFY(m_server->database().exec("DELETE FROM daily_sequence_tb WHERE store=?", {s4}));
        QCOMPARE(setStart("40"), QStringLiteral("result"));
        QCOMPARE(dailyNumber("st-2"), QStringLiteral("40"));
        QVERIFY(m_server->database().exec("DELETE FROM daily_sequence_tb WHERE store=?", {s4}));
        // The step to 40 replaced a missing setting; this one replaces a value that has already
        // been used, so a server still holding the old start would answer 40.
        QCOMPARE(setStart("70"), QStringLiteral("result"));
        QCOMPARE(dailyNumber("st-3"), QStringLiteral("70"));
    }

    void rowHelpersMarkTheFailingRow()
    {
        InBandServer *srv = m_server->server();
        // The helpers are called directly on the test's thread with no station or stanza involved.
        // The last two constructor arguments stay null, so the calls below must manage without
        // them.
        SHandler helper(srv, nullptr, nullptr);
        ZVBaseIq request("urn:xmpp:zvgroup"), reply("urn:xmpp:zvgroup");
        reply.setType(QXmppIq::Result);
        const QString s1 = m_server->jid("s1");
        // The middle name, 300 characters long, is the row that has to fail. It stands between two
        // good ones to show that an error neither undoes the row before it nor stops the row after
        // it.
        for (const QString &name : {QStringLiteral("one"), QString(300, QLatin1Char('x')), QStringLiteral("three")}) {
            ZVItem row;
            row.setValue("name", name);
            row.setValue("store", s1);
            row.setBjid(s1);
            request.addItem(row);
        }
        // Counted beforehand because earlier tests may have left such entries; the check below
        // then asks for exactly one more.
        const int journal = m_server->database().count("change_list_tb", "name='HANDLER INSERT ERROR'");
        helper.saveItems(request, reply, ZVSql::upsert("group_tb"));
        // The reply was set to Result above, so saveItems itself must turn it into an error. It
        // still returns three items in request order, and the status ERROR on item 1 tells the
        // sender which row was not stored.
        QCOMPARE(reply.type(), QXmppIq::Error);
        QCOMPARE(reply.items().size(), 3);
        QCOMPARE(reply.items().at(0).value("name"), QStringLiteral("one"));
        QCOMPARE(reply.items().at(1).getStatus(), QStringLiteral("ERROR"));
        QCOMPARE(reply.items().at(2).value("name"), QStringLiteral("three"));
        QCOMPARE(m_server->database().count("change_list_tb", "name='HANDLER INSERT ERROR'"), journal + 1);
        QCOMPARE(m_server->database().scalar("SELECT store FROM change_list_tb WHERE name='HANDLER INSERT ERROR'").toString(), s1);

        // Load by a list of ids: bound, a quote in an id changes nothing.
        ZVBaseIq ids("urn:xmpp:zvgroup"), found("urn:xmpp:zvgroup");
        // Pasted into the SQL text, the second id would close the string and make the condition
        // true for all rows, and at least two groups exist by now. Finding one item shows that it
        // was compared as a plain value.
        for (const QString &id : {reply.items().at(0).getId(), QStringLiteral("x' OR '1'='1")}) {
            ZVItem r;
            r.setId(id);
            ids.addItem(r);
        }
        helper.loadItemsByIds(ids, found, ZVSql::select("group_tb"));
        QCOMPARE(found.items().size(), 1);
        ZVItem one;
        one.setId(reply.items().at(2).getId());
        // loadItem takes the id from the item and fills the same item in place. Reading back the
        // name three proves that the row after the failed one really reached the table.
        QVERIFY(SHandler::loadItem(one, ZVSql::select("group_tb"), srv->database()));
        QCOMPARE(one.value("name"), QStringLiteral("three"));
    }

    void idSearchesRunGuardedText_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("type");
        QTest::newRow("served") << "SELECT order_id FROM order_tb WHERE store='%1'" << "result";
        // The text is an ordinary SELECT that the guard lets through, and the database then
        // rejects the unknown column. That separates a failed statement from a refused one.
        QTest::newRow("failing statement") << "SELECT order_id FROM order_tb WHERE no_such_column=1" << "error";
    }
    void idSearchesRunGuardedText()
    {
        QFETCH(QString, sql);
        QFETCH(QString, type);
        const QString s1 = m_server->jid("s1");
        // Runs for both data rows; IGNORE leaves the order from the first run alone.
        m_server->database().exec("INSERT IGNORE INTO order_tb (order_id, store) VALUES ('o-1', ?)", {s1});
        TestStation st;
        QVERIFY(st.login("t1", m_server->domain(), "pw", m_server->port()));
        // Created before the request, so that a refusal logged while it is being served would be
        // captured.
        LogCapture log;
        // Built as a DOM tree because the SQL contains apostrophes, which would end an attribute
        // written between apostrophes. Serialising the tree takes care of the escaping.
        QDomDocument doc;
        QDomElement iq = doc.createElement("iq");
        iq.setAttribute("type", "get");
        QDomElement qe = doc.createElement("query");
        qe.setAttribute("xmlns", "urn:xmpp:zvordersearch");
        qe.setAttribute("sql", sql.contains("%1") ? sql.arg(s1) : sql);
        iq.appendChild(qe);
        const QDomElement r = st.request(TestStation::toText(iq));
        QCOMPARE(r.attribute("type"), type);
        if (type == QLatin1String("result"))
            QCOMPARE(itemValues(r, "order_id"), QStringList{"o-1"});
        else // a failure of the database, not a refusal of the text
            QVERIFY(!log.contains("station sql refused:"));
        // After either outcome the order table must still hold its row.
        QVERIFY(m_server->database().count("order_tb") >= 1);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include that follows
// is required because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
