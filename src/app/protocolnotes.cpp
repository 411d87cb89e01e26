#include "app/protocolnotes.h"

#include <QByteArray>
#include <QHash>

namespace {
// What each namespace is for, by the class name of its extension.
const QHash<QString, QString> &purposes()
{
    static const QHash<QString, QString> p = {
        {"SUser", "Accounts: creates an account (`bjid`, `passcode`) or changes its password"},
        {"SVersion", "Version counters of a store's tables: a station reads them after login to see what changed since it last synchronised"},
        {"SMeta", "Free-form metadata rows of a store"},
        {"SCreditCardSettle", "Card settlement runs of a store and their outcome"},
        {"SCreditCardSettleSchedule", "When a store's card transactions are settled"},
        {"SRoasterIq", "The account's contact list (standard XMPP roster)"},
        {"SZVSearchIq", "Free search over the server's own records"},
        {"SPresence", "Online state between accounts (standard XMPP presence)"},
        {"SMessage", "Chat messages of a thread"},
        {"SMessageStatus", "Read status of a chat message per member"},
        {"SSettings", "Settings of one account (name and value)"},
        {"SThread", "Chat threads"},
        {"SThreadRoster", "Members of a chat thread"},
        {"SFile", "Uploaded files of an account"},
        {"SVCard", "The account's profile card (standard vCard)"},
        {"SMenu", "Menu items of a store (dishes, drinks, categories)"},
        {"SOrder", "Orders (a till's check): writes the order rows and hands out the running number and the daily number"},
        {"SOrderDetails", "Order lines: the items of an order"},
        {"SOrderDetailsNote", "Notes on an order line (kitchen remarks)"},
        {"SOrderStatus", "Status changes of an order (sent to kitchen, paid, closed)"},
        {"SOrderReason", "Reasons recorded with an order (void, discount, refund)"},
        {"SStoreInfoManager", "Store information (name-value pairs of a store) and the store's version counters"},
        {"SEmployee", "Employees of a store"},
        {"SAuthor", "Rights an account holds in a store"},
        {"SUserCard", "Login cards of an account (card number masked in answers)"},
        {"SUserCode", "Login codes of an account"},
        {"SPayment", "Payments of an order"},
        {"SReport", "Day-end report control: runs or reads the store's generated reports"},
        {"SGiftCard", "Gift cards of a store"},
        {"SGiftCardStatus", "Balance movements of a gift card"},
        {"SGroup", "Staff groups of a store"},
        {"SUserGroup", "Members of a staff group"},
        {"SGroupAuthor", "Rights of a staff group"},
        {"SPage", "Pages of a store's screens"},
        {"SSuperUser", "Managers allowed to override at a till"},
        {"SStation", "Stations (tills, kitchen screens, terminals) registered for a store"},
        {"SStore", "Owners of a store: which account owns which store account"},
        {"SI18n", "Translations of a store's texts"},
        {"STaskLog", "Clock-in and task records of staff"},
        {"STaskLogReport", "Staff time report over a period"},
        {"SOrderReport", "Sales report over a period"},
        {"SSalary", "Pay records of staff"},
        {"SSalaryReport", "Pay report over a period"},
        {"SCash", "Cash movements of a drawer"},
        {"SPaymentReport", "Payments report over a period"},
        {"STraining", "Training courses of a store"},
        {"STrainingDetail", "Steps of a training course"},
        {"STrainingPath", "Which course a role follows"},
        {"SOrderDetailReport", "Item sales report over a period"},
        {"SDineInPageMenu", "Menu items placed on a dine-in page"},
        {"STable", "Tables of a store's floor"},
        {"SUserTable", "Which server serves which table"},
        {"SCreditCard", "Card transactions (authorisation, capture, refund) through the card gateway"},
        {"SModifier", "Modifiers of menu items (extra cheese, no onions)"},
        {"SChangeList", "The change journal of a store: failed rows and changes to replay"},
        {"SWaitList", "The waiting list of a store (parties waiting for a table)"},
        {"SGateWay", "Card gateway (merchant) accounts of a store"},
        {"SOverTime", "Overtime rules of a store"},
        {"SCashCount", "Drawer counts at shift end"},
        {"SExpense", "Expenses paid out of a store"},
        {"SExpenseReport", "Expense report over a period"},
        {"SScheduler", "Staff shifts"},
        {"SMenuSchedule", "When a menu is offered"},
        {"STimeChart", "Opening hours and time charts of a store"},
        {"SReservation", "Table reservations"},
        {"SRoom", "Rooms of a store's floor"},
        {"SRoomTable", "Tables placed in a room"},
        {"SLayout", "Floor layouts"},
        {"SHouse", "Buildings of a store"},
        {"SHouseRoom", "Rooms of a building"},
        {"SStationHouse", "Which station serves which building"},
        {"SUserSsn", "Social-security numbers of staff (never answered to other stations)"},
        {"SEmail", "Mail to send through the configured SMTP account"},
        {"SPrint", "A print job handed from one station to another (a till to a kitchen printer)"},
        {"SPax", "A request handed from a till to a card terminal of its store"},
        {"SMyOnline", "Online flags of accounts"},
        {"SQRCode", "QR codes issued for tables or orders"},
        {"SDropbox", "File-storage settings of an account"},
        {"SMenuGroup", "Groups of menu items"},
        {"SOpenTab", "Open bar tabs (card number masked in answers)"},
        {"SRelation", "Relations between accounts (customer, supplier)"},
        {"SCoordinate", "Positions of delivery drivers"},
        {"SIdent", "Identification records of customers"},
        {"SCoupon", "Coupons"},
        {"SQuantity", "Stock quantities of menu items"},
        {"SProfile", "Profiles of customers"},
        {"STimeRange", "Time ranges (happy hours)"},
        {"SDiscount", "Discounts"},
        {"SEntityTime", "The server's time (standard XMPP entity time)"},
        {"SMenuRows", "Rows of a menu screen"},
        {"SVoucher", "Vouchers"},
        {"SGatewayInfo", "The card gateways a store may choose from (installation-wide)"},
        {"SGlobalGateway", "The operator's own gateway accounts (installation-wide)"},
        {"SGlobalBalance", "Balances of stored-value accounts across stores"},
        {"STransfer", "Transfers of orders between tables or stations"},
        {"SCustomer", "Customers of a store"},
        {"SCustomerCircleReport", "Customer groups by a condition the station writes"},
        {"SGlobalInfo", "Installation-wide information (operator settings)"},
        {"SBatch", "Card settlement batches"},
        {"SCallerId", "Calls received by a store (caller id)"},
        {"SCashDrawer", "Opening a cash drawer: handed from the requester to the station named in `to`"},
    };
    return p;
}

struct Details
{
    const char *extension;
    bool custom; // replaces the generated part
    const char *text;
};

// What differs from the frame's description, and the stanzas of a shape of
// their own.
const Details kDetails[] = {
    {"SUser", true,
     "- Requests: set (and get of an account's own row). One `item` per account: `bjid` (the bare JID), "
     "`passcode` (its password, stored encrypted, never answered), `id` to change an existing one.\n"
     "- Rule: on the registration server (`port`+1) it only creates accounts that do not exist. On the client "
     "port a password is read or changed by the account itself, an operator account, or by a store (or its owner) "
     "for an employee of that store only.\n"
     "- Answer: type `result` (`error` when a row is refused), the rows as sent without `passcode`. "
     "Pushed: nothing.\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"u1\"><query xmlns=\"urn:xmpp:zvuser\"><item bjid=\"store1@zorvik\" passcode=\"a-long-password\"/></query></iq>\n"
     "<iq type=\"result\" id=\"u1\" to=\"{&quot;NAME&quot;:&quot;setup&quot;}@zorvik/setup\"><query xmlns=\"urn:xmpp:zvuser\"><item bjid=\"store1@zorvik\"/></query></iq>\n"
     "```"},
    {"SRoasterIq", true,
     "- The standard roster (RFC 6121): get answers the account's contacts; set adds or removes one. Only "
     "accounts of this server are kept.\n"
     "\n```xml\n"
     "<iq type=\"get\" id=\"r1\"><query xmlns=\"jabber:iq:roster\"/></iq>\n"
     "<iq type=\"result\" id=\"r1\" to=\"till1@zorvik/till\"><query xmlns=\"jabber:iq:roster\"><item jid=\"store1@zorvik\" subscription=\"both\"/></query></iq>\n"
     "```"},
    {"SPresence", true,
     "- The standard presence (RFC 6121): an available presence after login is sent to the account's contacts; "
     "a subscription to an address that is no account of this server is dropped.\n"
     "\n```xml\n"
     "<presence/>\n"
     "<presence from=\"store1@zorvik/office\" to=\"till1@zorvik/till\"/>\n"
     "```"},
    {"SVCard", true,
     "- The standard vCard (XEP-0054): get reads an account's card, set writes the sender's own; a set is pushed "
     "to the stations of every store the sender works for.\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"v1\"><vCard xmlns=\"vcard-temp\"><FN>Anna</FN></vCard></iq>\n"
     "<iq type=\"result\" id=\"v1\" to=\"anna@zorvik/till\"/>\n"
     "```"},
    {"SEntityTime", true,
     "- The standard entity time (XEP-0202): get answers the server's time and zone.\n"
     "\n```xml\n"
     "<iq type=\"get\" id=\"t1\" to=\"zorvik\"><time xmlns=\"urn:xmpp:time\"/></iq>\n"
     "<iq type=\"result\" id=\"t1\" to=\"till1@zorvik/till\"><time xmlns=\"urn:xmpp:time\"><tzo>+00:00</tzo><utc>2024-05-01T12:00:00Z</utc></time></iq>\n"
     "```"},
    {"SOrder", true,
     "- Requests: get and set. One `item` per order: `store`, `order_id`, `status`, the prices and taxes "
     "(numbers), `open`, `kind`, `sequence` (handed out by the database when absent), `daily_sequence` (the "
     "store's number of the day, handed out when -1 or absent), `table_id`, `server`, `cashier`, the guest counts "
     "and `created_on`.\n"
     "- Table `order_tb`, key `order_id`. Store rule: the `store` of the query and of each row, and the stored "
     "store of every order it names.\n"
     "- Answer to a set: type `set` (not `result`), `from` the requester's own address. Pushed: the same stanza "
     "to every other logged-in station of the store.\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"o1\"><query xmlns=\"urn:xmpp:zvorder\" store=\"store1@zorvik\"><item store=\"store1@zorvik\" order_id=\"7f3c\" status=\"OPEN\" price_with_tax=\"12.5\" daily_sequence=\"-1\"/></query></iq>\n"
     "<iq type=\"set\" id=\"o1\" to=\"till1@zorvik\" from=\"till1@zorvik/till\"><query xmlns=\"urn:xmpp:zvorder\" store=\"store1@zorvik\"><item store=\"store1@zorvik\" order_id=\"7f3c\" status=\"OPEN\" price_no_tax=\"0\" price_with_tax=\"12.5\" tax_price=\"0\" tax=\"0\" discount_by_percentage=\"0\" discount_by_credit=\"0\" gratitude_by_percentage=\"0\" gratitude_by_credit=\"0\" open=\"0\" sequence=\"1\" daily_sequence=\"1\" num_of_adult=\"0\" num_of_senior=\"0\" num_of_kid=\"0\" num_of_free=\"0\" created_on=\"2024-05-01 12:00:00\"/></query></iq>\n"
     "```"},
    {"SOrderDetails", true,
     "- Requests: get and set. One `item` per line: `id`, `order_id`, `store`, `menu_id`, `name`, `count`, "
     "`unit_price`, `tax`, `kind`, `status`, `owner`, `category_id`, `content_id`, `icon`, `ext_info`, "
     "`created_on`.\n"
     "- Table `order_detail_tb`, key `id`. Store rule: the `store` of the query and rows, and the stored store of "
     "each line and of its order.\n"
     "- Answer to a set: type `result`, `from` the requester's own address. Pushed: to every other logged-in "
     "station of the store.\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"d1\"><query xmlns=\"urn:xmpp:zvorderdetails\" store=\"store1@zorvik\"><item id=\"l1\" order_id=\"7f3c\" store=\"store1@zorvik\" menu_id=\"m1\" name=\"Soup\" count=\"1\" unit_price=\"4.5\"/></query></iq>\n"
     "<iq type=\"result\" id=\"d1\" to=\"till1@zorvik\" from=\"till1@zorvik/till\">...</iq>\n"
     "```"},
    {"SStoreInfoManager", true,
     "- Requests: get and set of a store's name-value pairs (`item name value store`), query attributes "
     "`store` and `version`. The sender must belong to the store.\n"
     "- It also sends every change of the other namespaces to the store's stations (the fan-out).\n"
     "- Pushed: the store's new versions (`urn:xmpp:zvversion`).\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"i1\"><query xmlns=\"urn:xmpp:zvstoreinfo\" store=\"store1@zorvik\"><item name=\"title\" value=\"Main street\" store=\"store1@zorvik\"/></query></iq>\n"
     "<iq type=\"result\" id=\"i1\" to=\"till1@zorvik\"><query xmlns=\"urn:xmpp:zvstoreinfo\" store=\"store1@zorvik\" version=\"0\"><item name=\"title\" value=\"Main street\" store=\"store1@zorvik\"/></query></iq>\n"
     "```"},
    {"SZVSearchIq", true,
     "- Requests: get, answered by the server itself with what it finds; a station's text passes the search "
     "guard and reads only rows of its stores.\n"
     "\n```xml\n"
     "<iq type=\"get\" id=\"q1\"><query xmlns=\"urn:xmpp:zvsearch\"/></iq>\n"
     "<iq type=\"result\" id=\"q1\" to=\"till1@zorvik/till\"><query xmlns=\"urn:xmpp:zvsearch\"/></iq>\n"
     "```"},
    {"SFile", true,
     "- Requests: get and set of the sender's own file records (`item jid local_name extension global_path "
     "global_id status`); a record is written only by the account it names.\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"f1\"><query xmlns=\"urn:xmpp:zvfile\"><item jid=\"till1@zorvik\" local_name=\"logo\" extension=\"png\"/></query></iq>\n"
     "<iq type=\"result\" id=\"f1\" to=\"till1@zorvik/till\"><query xmlns=\"urn:xmpp:zvfile\"><item jid=\"till1@zorvik\" local_name=\"logo\" extension=\"png\" global_path=\"\" global_id=\"901\" status=\"\"/></query></iq>\n"
     "```"},
    {"SReport", true,
     "- Requests: get and set of report control rows (`item` with JSON texts `request` and `response`); "
     "query attribute `store`. Operator accounts only.\n"
     "\n```xml\n"
     "<iq type=\"get\" id=\"g1\"><query store=\"store1@zorvik\" xmlns=\"urn:xmpp:zvreport\"/></iq>\n"
     "<iq type=\"result\" id=\"g1\" to=\"ops@zorvik/desk\"><query store=\"store1@zorvik\" xmlns=\"urn:xmpp:zvreport\"/></iq>\n"
     "```"},
    {"SPrint", true,
     "- Requests: set, addressed (`to`) to a station of the sender's store; the server hands it on and answers "
     "the sender. Refused (type `error`, \"store access\") for a station of another store.\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"p1\" to=\"kitchen1@zorvik/printer\"><query xmlns=\"urn:xmpp:zvprint\" json=\"{}\"/></iq>\n"
     "<iq type=\"result\" id=\"p1\" to=\"till1@zorvik/till\"/>\n"
     "```"},
    {"SPax", true,
     "- Requests: set, addressed (`to`) to a card terminal of the sender's store, with the request as JSON text "
     "(`json`); the server hands it on (type `set`, `from` the till) and answers the till whether it was handed "
     "on. The terminal's own answer is sent back the same way.\n"
     "\n```xml\n"
     "<iq type=\"set\" id=\"x1\" to=\"pax1@zorvik/terminal\"><query xmlns=\"urn:xmpp:zvpax\" json=\"{}\"/></iq>\n"
     "<iq type=\"result\" id=\"x1\" to=\"till1@zorvik/till\" from=\"till1@zorvik/till\"><query xmlns=\"urn:xmpp:zvpax\" json=\"\"/></iq>\n"
     "```"},
    {"SCustomerCircleReport", true,
     "- Requests: get. Query attributes `sql`, `start`, `end`, `report`, `store`, `circle_id`, `kind` "
     "(`HEADCOUNT` counts the customers of the circle's conditions, `PUSH_VOUCHER` also sends them a voucher). "
     "The conditions stay inside the query's store, which the sender must belong to; the answer carries the "
     "figures as JSON text in `report`.\n"
     "\n```xml\n"
     "<iq type=\"get\" id=\"c1\"><query xmlns=\"urn:xmpp:zvcustomercirclereport\" sql=\"\" start=\"\" end=\"\" report=\"\" store=\"store1@zorvik\" circle_id=\"c7\" kind=\"HEADCOUNT\"/></iq>\n"
     "<iq type=\"result\" id=\"c1\" to=\"till1@zorvik/till\"><query xmlns=\"urn:xmpp:zvcustomercirclereport\" sql=\"\" start=\"\" end=\"\" report=\"{...}\" store=\"store1@zorvik\" circle_id=\"c7\" kind=\"HEADCOUNT\"/></iq>\n"
     "```"},
    {"SMessage", false, "- Rule: only members of the message's thread write and read it; each written row goes to the "
                        "thread's other members."},
    {"SMessageStatus", false, "- Rule: only members of the message's thread."},
    {"SThread", false, "- Rule: only members of the thread."},
    {"SThreadRoster", false, "- Rule: only members of the thread; each written row goes to the thread's other members."},
    {"SSettings", false, "- Rule: an account's settings are read and written by that account (`bjid`) only."},
    {"SOrderDetailsNote", false, "- Rule: the store is the order line's."},
    {"STrainingDetail", false, "- Rule: the store is the training course's (`training_id`)."},
    {"SGlobalInfo", false, "- Rule: written by operator accounts only; secret values are answered to operator "
                           "accounts only."},
    {"SGatewayInfo", false, "- Rule: written by operator accounts only."},
    {"SCashDrawer", false, "- The answered set goes to the station named in `to` (a relay)."},
};
}

ProtocolNote protocolNote(const QString &extension)
{
    ProtocolNote note;
    note.purpose = purposes().value(extension);
    for (const Details &d : kDetails) {
        if (extension == QLatin1String(d.extension)) {
            note.details = QString::fromUtf8(d.text);
            note.custom = d.custom;
        }
    }
    return note;
}

QString protocolIntroduction()
{
    // The registration login's SASL PLAIN message: no authorisation
    // identity, the JSON login name, an empty password.
    const QByteArray plain = QByteArray("\0{\"NAME\":\"setup\"}\0", 18).toBase64();
    QString text = QStringLiteral(
        "# Station protocol\n"
        "\n"
        "Printed by `zvserver --protocol` from the server's own descriptions; a test compares this file with "
        "what the code prints, so edit the code, not this file.\n"
        "\n"
        "Stations are XMPP clients (RFC 6120) of the domain in the setting `server` (`zorvik` below). Every "
        "request is an `iq` with one `query` in one of the namespaces below; rows are `item` elements whose "
        "attributes are the row's values. Dates are `yyyy-MM-dd hh:mm:ss`.\n"
        "\n"
        "## Answers and pushes\n"
        "\n"
        "What a station receives differs from what a standard XMPP library expects. These shapes are what the "
        "stations speak and stay as they are; a library must be set up for them.\n"
        "\n"
        "- **Who answers.** The server answers every request itself, under the request's `id`, to the "
        "requester. A request that is refused or fails is answered with type `error`.\n"
        "- **From which address.** Answers to a get come without `from` (that is, from the server). Answers to a "
        "set of most namespaces carry `from` = the requester's own full address (each namespace below says "
        "which): a library that matches answers by id and the server's address misses them. Match an answer by "
        "its `id` alone.\n"
        "- **Of which type.** An answer is type `result`, but the answer to a set of `urn:xmpp:zvorder` and of "
        "`urn:xmpp:zvorderreason` is type `set`. Treat an `iq` of type `set` that carries the id of your own "
        "pending request as its answer.\n"
        "- **Pushes.** After a set, the same answered stanza goes to every other logged-in station of the store "
        "(\"Pushed\" below): same `id` (the requester's), same type (`result`, or `set` for orders), `from` the "
        "requester, `to` re-addressed to each station. A station never answers a push: not with a result, not "
        "with an error. A library that answers an unknown `iq` of type `set` with `feature-not-implemented` (as "
        "RFC 6120 asks) sends that error to the till that made the change, under its request's id, where it "
        "reads as the failure of that request. Register a handler for every namespace you receive that takes "
        "the stanza and sends nothing.\n"
        "\n"
        "## Login and TLS\n"
        "\n"
        "SASL PLAIN (and DIGEST-MD5) with the account's bare name and password, then resource binding. When the "
        "server has a certificate and `tls_required` is on (the default with a certificate), the first stream "
        "offers only STARTTLS (`<required/>`); a login attempt before it is answered with "
        "`<failure><encryption-required/></failure>` and the stream is closed.\n"
        "\n"
        "## The registration login (raw XML)\n"
        "\n"
        "The registration server (`enable_out_of_band_server`, port `port`+1) takes any login name that is a JSON "
        "object with a text `NAME` (`{\"NAME\":\"setup\"}`) and an empty password, and only creates accounts. "
        "Such a name is no valid XMPP user name, so a standard library refuses it: send the login as raw XML "
        "(after STARTTLS where TLS is configured). The PLAIN message is zero byte, name, zero byte, empty "
        "password, in base64:\n"
        "\n"
        "```xml\n"
        "<stream:stream to=\"zorvik\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" version=\"1.0\">\n"
        "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">%1</auth>\n"
        "  <!-- <success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/> -->\n"
        "<stream:stream to=\"zorvik\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" version=\"1.0\">\n"
        "<iq type=\"set\" id=\"b1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><resource>setup</resource></bind></iq>\n"
        "<iq type=\"set\" id=\"a1\"><query xmlns=\"urn:xmpp:zvuser\"><item bjid=\"store1@zorvik\" passcode=\"a-long-password\"/><item bjid=\"till1@zorvik\" passcode=\"another-password\"/></query></iq>\n"
        "```\n"
        "\n"
        "## The first records of a store (raw XML)\n"
        "\n"
        "Once its account exists, the store's account (`store1@zorvik`) logs in on the client port and names its "
        "owner and registers its tills; a till then belongs to the store and logs in with its own account.\n"
        "\n"
        "```xml\n"
        "<iq type=\"set\" id=\"s1\"><query xmlns=\"urn:xmpp:zvstore\" store=\"store1@zorvik\"><item owner=\"owner1@zorvik\" store=\"store1@zorvik\" status=\"ACTIVE\"/></query></iq>\n"
        "<iq type=\"set\" id=\"t1\"><query xmlns=\"urn:xmpp:zvstation\" store=\"store1@zorvik\"><item store=\"store1@zorvik\" station=\"till1@zorvik\" status=\"ACTIVE\"/></query></iq>\n"
        "<!-- answer -->\n"
        "<iq type=\"result\" id=\"t1\" to=\"store1@zorvik/office\"><query xmlns=\"urn:xmpp:zvstation\" store=\"store1@zorvik\"><item store=\"store1@zorvik\" station=\"till1@zorvik\" status=\"ACTIVE\"/></query></iq>\n"
        "```\n"
        "\n");
    return text.arg(QString::fromLatin1(plain));
}
