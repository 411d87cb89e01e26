/*
 * Supplies the hand-written texts of the station protocol description and hands them out on
 * request. protocolNote gathers what three constant tables hold under one extension name: a
 * purpose, an example's sender and attribute values, and detail text. The tables are searched
 * independently, so a name missing from one leaves only that part of the note unfilled.
 * protocolIntroduction returns the opening text and puts one computed value into it, the encoded
 * registration login. The two functions share no changing state and need no call order. They are
 * tied by content, though: the examples use the accounts, stations and store which the
 * introduction sets up.
 */
#include "app/protocolnotes.h"

#include <QByteArray>
#include <QHash>

namespace {
// What each namespace is for, by the class name of its extension.
const QHash<QString, QString> &purposes()
{
    // The table is a function-local static, so it is built on the first call and not during
    // program start-up, and the language guarantees that this happens once even when two threads
    // call first together. Keys are compared exactly, letter case included: SGateWay and
    // SGatewayInfo are different entries with different spellings of the same word, and a lookup
    // must use the spelling shown here. If a key were listed twice, the later text would replace
    // the earlier one without any message, so look for an existing entry before adding one.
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
        {"SDailySequence", "The store's number of the day for orders"},
    };
    // The reference stays valid until the program's static objects are destroyed, so a caller may
    // keep it without copying the table. It refers to a const hash: callers can look up texts but
    // cannot insert, and a lookup of an unknown name leaves the table as it was.
    return p;
}

// One row of kDetails: a plain aggregate of two pointers and a flag. The pointers refer to string
// literals, which live as long as the program, so nothing here is owned or freed; a pointer to a
// temporary buffer must never be put in. Rows are filled by position, therefore the order of the
// three members is the order of the values in every initialiser of the table, and swapping the two
// pointer members would still compile.
struct Details
{
    // The lookup key, compared as a whole and with letter case by protocolNote. The spelling must
    // be the one callers ask with, odd ones included, such as SRoasterIq. A misspelt key raises no
    // error: its row is just not found, and the note for the intended name comes back without
    // details. The key need not exist in purposes(): SGiftCardStatusSearch, SVCardSearch and
    // SGlobalGatewaySearch have details but no purpose text.
    const char *extension;
    // When this is true the text has to stand by itself, so it describes the requests, the answer
    // and whatever is pushed, mostly with example stanzas: SUser and SOrder are written so. When
    // it is false the text only adds what the general description cannot say, as the single rule
    // of SDropbox does. Turning a row from false to true therefore means writing the full
    // description as well, and turning one to false means that its examples stand beside generated
    // ones.
    bool custom; // replaces the generated part
    // Markdown in UTF-8, handed on unchanged. Each text starts with a list bullet and ends without
    // a line break, so a new one should do the same to fit where the others fit, and whoever
    // prints it has to supply the break that follows. Inside the XML examples, characters that are
    // special in XML stay escaped, for example the quotes of the JSON login name in the address of
    // SUser's answer, because the reader sees the stanza as it goes over the stream.
    const char *text;
};

// One text shared by the rows of SProfile, STimeRange and SDiscount, so an edit here changes what
// all three say; a rule for just one of them needs a text of its own. SCoupon does not use it, but
// its rule describes the same relation from the coupon's side, and the two have to stay in
// agreement. The literals are joined by the compiler with nothing between them: each piece but the
// last ends in a blank, and without it two words would run together. The definition stands before
// kDetails because the rows there copy the pointer.
const char *const kPromotionPartRule =
    "- Rule: a row belongs to the stores its first writer (of the row itself, or of the first coupon "
    "(`urn:xmpp:zvcoupon`) that named its `id`) belonged to at that write: the members and stations of those stores "
    "of today read and write it and name it in their coupons, whoever wrote it; the writer no longer does once it "
    "has left them, and a later store of the writer gains nothing. A row first written by an account of no store is "
    "that account's, reached by it and by whom reaches that account; a row stored before the server kept its first "
    "writer is reached through a coupon that names it, of an account the sender reaches. Any other row is answered "
    "as a row that does not exist (`item-not-found`) and is not written, and a coupon naming it is refused. A new "
    "`id` may be created unless it belongs to someone else already. Operator accounts reach every row.";

// What differs from the frame's description, and the stanzas of a shape of
// their own.
const char *const kMenuCounters =
    "- The counters raised: besides the store's `<store>/menu_tb` (of the quantities `<store>/quantity_tb`), "
    "one for each `kind` of the rows answered, `<store>/menu_tb/<kind>` (`store1@zorvik/menu_tb/DRINK`; "
    "`<store>/quantity_tb/<kind>`), the row's own `store` before it, failed rows included: the answer's `version` "
    "names each with its new value, and each is pushed.";

// One row per extension, in no order the lookup depends on. Raw literals keep quotes and line
// breaks as typed and end only at the closing parenthesis followed by zv and a quote, so that
// sequence cannot occur in a text, and indenting a continuation line would indent the printed line
// too. Ordinary literals, as in SCustomerCircleReport, need each quote and line break escaped.
// SMenu and SQuantity share kMenuCounters. Keep names unique: with two rows of one name
// protocolNote would return the later one's text and flag, and the earlier would vanish unnoticed.
const Details kDetails[] = {
    {"SCreditCard", false,
     "- A row a station writes is stored as sent (its `masked_payment_account` masked, as a payment's: see "
     "`urn:xmpp:zvpayment`) and stays the station's record: a capture or post-authorisation it "
     "names in `master_id` is not captured by it (settlement captures it, a till's capture of it goes to the "
     "gateway), an approved sale under a payment `id` charges nothing (a card operation of that `id` goes to the "
     "gateway), and the reports count nothing of it. Only the rows the server recorded from a gateway's or a card "
     "terminal's answer (the card transactions of `urn:xmpp:zvpayment` and of the settlement) count; which rows are "
     "those is the server's own record, never answered. A station's row under the `id` of one of them is answered "
     "with type `error` (condition `conflict`, text `card row … is the server's record of a gateway's answer, "
     "CAPTURE DECLINED: a station's row does not replace it (write yours under an id of its own)`), not stored; so is "
     "a card terminal's result (`urn:xmpp:zvpayment`, `gateway_kind` `PAX`) whose `ID` is the `id` of a row the "
     "server recorded from a gateway's answer. A row stored before the server kept which rows are its own counts as "
     "it always did."},
    {"SWaitList", false, "- `sequence` is the entry's place number, over every store's entries: an entry sent without "
                         "one takes the greatest number of the table (or of those handed out whose entries may still "
                         "be written) plus 10, and the answer carries it; one sent is stored as sent, at most "
                         "1000000000 (see \"Numbers and dates as sent\"). An entry that could not be given its "
                         "number (the database refused the number's call, also after tries again) is not stored: "
                         "the answer is type `error` with why (`no place number taken for wait-list entry ...`)."},
    {"SBatch", false, "- `sequence` is the batch's running number, over every store's batches: handed out by the "
                      "database when absent; one sent is at most 1000000000 (see \"Numbers and dates as sent\") "
                      "and never another batch's."},
    {"SMenu", false, kMenuCounters},
    {"SQuantity", false, kMenuCounters},
    {"SOrderReport", false, R"zv(- The entries of `report` (names kept as they are; the payment report spells the same lists differently). Each list holds entries `{"name": …, "count": whole number, "sum": number}`:
  - `ORDER`, ten entries in this order: `Adult`, `Senior`, `Kid`, `Kid Free` (`count` the guests of the orders, `sum` 0), `Price with tax`, `Price no tax`, `Tax price`, `Gratitude` (`count` the orders, `sum` that money of theirs; `Gratitude` is `gratitude_by_credit`), `Service fee` (the orders whose menu rows carry a `fee`, and its total), `Open Orders` (the orders with `open` 1 and a price with tax above 0, and that price).
  - `SALE`, `REFUND`: one entry per `card_type` of the payments (an empty name for payments without one). `TIP`: per card type the tips, once under the card type and once more under the card type followed by `_GRAT` (tips of a `SALE`) or `_TIP` (of a `TIP_SALE`); a fee (`card_type` `SERVICE_FEE` or `FEE`) under the card type followed by the method (`SERVICE_FEECASH`). `TIP_REFUND`: always empty.
  - `SALE_SUM`, `TIP_SUM`, `REFUND_SUM`, `TIP_REFUND_SUM`: one entry per payment `method`; once payments are read, `CASH`, `CREDIT`, `GIFTCARD` and `VOUCHER` are always listed (0 when none).
  - `GRAND`: `Open Orders`, `Cash Sale`, `Cash Tip Sale`, `Credit Sale`, `Credit Tip Sale`, `Cash Refund`, `Cash Tip Refund`, `Credit Refund`, `Credit Tip Refund` (the `CASH` and `CREDIT` entries of the `_SUM` lists), `Cash Sale Total` (`Cash Sale` − `Cash Refund`), `Cash Tip Total`, `Credit Sale Total`, `Credit Tip Total` (likewise), `Credit Total (Sale + Tip)`, `Cash Total (Sale + Tip)`, `Cash Total (Sale + Tip) - Credit Tip Total`, `Cash Sale Total - Credit Tip Total`, `Grand Total` (`Cash Sale Total` + `Credit Sale Total`). A total's `count` adds the counts of every entry it is made of, also one it subtracts.)zv"},
    {"SPaymentReport", false, R"zv(- `request` empty: `report` is a JSON object of the lists of the order report under other names: `SALE`, `SALE_TIP` (the order report's `TIP`), `REFUND`, `REFUND_TIP` (`TIP_REFUND`, always empty), `SALE_SUM`, `SALE_TIP_SUM` (`TIP_SUM`), `REFUDN_SUM` (so spelt: `REFUND_SUM`), `REFUND_TIP_SUM` (`TIP_REFUND_SUM`), each entry `name`, `count`, `sum`. `request='{"call":"generateTipReport"}'`: `by_cashier`, an entry per `cashier` of the tipped sales: `name`, `count`, `sum` (the tips), `first_name`, `last_name` (from the cashier's vCard), `ssn`. `request='{"call":"generateDriverReport"}'`: `order_info`, `cust_info`, `driver_info`, `pay_info`, `fee_info`, the rows read. Any other `request`: an empty `report`.)zv"},
    {"SOrderDetailReport", false, R"zv(- `report` is a JSON object of six lists: `paid` and `unpaid` (lines of orders of `status` `PAID` and of every other status), `deleted` (`status` `DELETE`), `voided` (`VOID`), `taxed` (every line but discounts again, by its `tax` text: voided and deleted lines included, which the other lists keep apart) and `dicounted` (so spelt: the lines of `kind` `DISCOUNT`); each entry `{"name": the item name (for `taxed` the tax text), "count": the count, "sub_total": count × unit price}`.)zv"},
    {"SExpenseReport", false, R"zv(- `report` is a JSON object of two lists, `By Employee` (by `submit_by`) and `By Name` (by the expense's `name`), each entry `Name`, `Count`, `Amount`.)zv"},
    {"SSalaryReport", false, R"zv(- `report` is a JSON list of `{"name", "value"}`: `Total Minutes`, `Before Tax Pay`, `Federal Tax Pay`, `State Tax Pay`, `City Tax Pay`, `Unemployment Pension Pay`, `After Tax Pay`.)zv"},
    {"STaskLogReport", false, R"zv(- `report` is a JSON list of one entry per account, task name and rate: `Employee` (`user_gid`), `Position` (`name`), `Rate` (`unit_price`), `Minutes` (between `start` and `end`).)zv"},
    {"SGiftCardStatusSearch", false, R"zv(- A day's movements: the search takes no period; its `sql` names the day on `created_on`, which the server stamps at the write in its local time (not a row attribute: a get answers the station's `time_stamp`). A day is `00:00:00` to `23:59:59`, both included.
- Reading the movements found: a get of `urn:xmpp:zvgiftcardstatus` reads a card's movements by `card_number`, not by `id` (a row carrying only a found `id` answers no row). Search the card numbers (`SELECT card_number AS id FROM gift_card_status_tb WHERE ...`: each `item id` is then a card number), get each card's movements with `<item card_number="..."/>`, and keep those whose `id` the search by `id` found.

```xml
<iq id="s2" type="get"><query xmlns="urn:xmpp:zvgiftcardstatussearch" sql="SELECT id FROM gift_card_status_tb WHERE store = 'store1@zorvik' AND created_on BETWEEN '2024-05-01 00:00:00' AND '2024-05-01 23:59:59'"/></iq>
<iq id="s2" to="till1@zorvik/till" type="result"><query xmlns="urn:xmpp:zvgiftcardstatussearch" sql=""><item id="k1"/></query></iq>
```)zv"},
    {"SUser", true, R"zv(- Requests: set (and get of an account's own row). One `item` per account: `bjid` (the bare JID), `passcode` (its password, stored encrypted), `id` to change an existing one. A `passcode` is never answered, forwarded or logged.
- Rule: on the registration server (`port`+1) it only creates accounts that do not exist, and reads no password. No request, on either port, creates an account listed in `operator_accounts`. On the client port a password is read or changed by the account itself, an operator account, or by a store (or its owner) for an employee of that store only.
- Answer: type `result` to the requester (`error` when a row is refused), the rows as sent without `passcode`, each with the account's `id` (a whole number the database assigns). Pushed: nothing.

```xml
<iq type="set" id="u1"><query xmlns="urn:xmpp:zvuser"><item bjid="store2@zorvik" passcode="a-long-password"/></query></iq>
<iq type="result" id="u1" to="{&quot;NAME&quot;:&quot;setup&quot;}@zorvik/setup"><query xmlns="urn:xmpp:zvuser"><item id="9" bjid="store2@zorvik"/></query></iq>
```)zv"},
    {"SRoasterIq", true, R"zv(- The standard roster (RFC 6121), read both ways: the accounts the account's presences go to (its friends), those whose presences go to it, and those the account's own subscription request waits with. A request of another's that waits for the account's answer is no item of its roster until the account approves it (RFC 6121 3.1.3). Get answers each once, under its account's name as stored, with its `subscription` as it stands: `both` when presences go both ways (an accepted subscription makes both friends of each other), `from` when only the account's presences go to the contact (a contact the account added by a set), `to` when only the contact's go to the account, `none` when neither do and the account's request waits; `ask="subscribe"` besides while the account's own request waits and the contact's presences do not reach it yet. An account stays in the roster until nothing of these is left between the two. None for a till that subscribed to no one, added no one and was added by no one.
- Every change of an item reaches every stream of its owner's account as a push (type `set`, to the owner's bare JID, on whichever process it is logged in), the item as now stored: the account's own `subscribe` (`none` with `ask="subscribe"`), an approval, a revocation, a contact added by the other side's set. An item that did not change is not pushed.
- Set adds each `item` that is not in the roster yet as a friend: the account's presences go to it from then on, and the contact's roster gets a push naming the account with its item as it now stands there (`to`, or `both`). An item already in the roster (any `subscription` but `remove`) keeps its subscription as it stands (RFC 6121 2.1.5: a set changes the name and groups only): nothing is written, and the contact is pushed nothing. With `subscription="remove"` a set removes the item with `subscription="remove"`, which ends the subscription both ways (RFC 6121): neither one's presences go to the other any more, any waiting request between them goes, the contact is told as by the remover's `unsubscribed` and `unsubscribe` (each where it ended something), each sees the other's available streams go `unavailable`, and the contact gets a roster push naming the remover with `subscription="remove"`. Only accounts of this server are kept: the items are checked before any is written, and an item that names no account refuses the whole set: type `error` (`not-acceptable`), its `<text>` naming each such item by its place and address (`... nothing stored: item 2 (nobody@elsewhere)`), and nothing is stored. The roster push (type `set`, under the request's id) goes to the account's bare JID, every stream of it, the requester's included, and says what is stored: each contact with its `subscription` as now stored (`remove` for one removed). A contact's `name` and groups are not kept: the push and every later get carry none. Then the answer, type `result`, to the requester, and then the pushes to the contacts added.
- A `subscribe` pushes the requester's item of the addressee (`none` or `from`, with `ask="subscribe"`); the addressee's roster does not change. After an accepted subscription (see presence) each of the two gets a push of type `set` (an id of the server's) naming the other with `subscription="both"`. After a revoked one (or a refused request) each whose item changed gets a push of it as now stored, as the next get says it: `from`, `to` or `none` while a subscription one way or the owner's request is left (one side's `unsubscribe` leaves it `from` on its side and `to` on the other's), `remove` once nothing is left between the two (the other is then out of its roster); the side that refuses a request it never listed is pushed nothing. The `result` a standard library sends back for a push is taken and ignored.

```xml
<iq type="set" id="r0"><query xmlns="jabber:iq:roster"><item jid="store1@zorvik" name="Office"/></query></iq>
<!-- first the roster push, to every stream of the account (to="till1@zorvik"): what is stored, no name -->
<iq type="set" id="r0" to="till1@zorvik"><query xmlns="jabber:iq:roster"><item jid="store1@zorvik" subscription="from"/></query></iq>
<!-- then the answer -->
<iq type="result" id="r0" to="till1@zorvik/till"><query xmlns="jabber:iq:roster"/></iq>
```

```xml
<iq type="get" id="r1"><query xmlns="jabber:iq:roster"/></iq>
<iq type="result" id="r1" to="till1@zorvik/till"><query xmlns="jabber:iq:roster"><item jid="store1@zorvik" subscription="from"/></query></iq>
```)zv"},
    {"SPresence", true, R"zv(- The standard presence (RFC 6121): a presence to the server is sent to the account's friends (each once) and to the account's other available streams, from the stream's full address, without status, show or priority: available after login, `unavailable` as sent (a station that leaves says so); a stream is not sent its own. A stream's first presence (and its first after an `unavailable`) also brings that stream, and it alone, the presence of each available stream of the accounts whose presences go to it and of its own account's other available streams, from each stream's full address, wherever those are logged in. A stream that ends while available is announced `unavailable` to the friends then; so are the available streams of a process that stops, before it closes them, and those of a process that was killed, by another process once its lease lapsed. A process that was only paused past its lease announces those of its streams that it still serves once more when it runs again; the others were closed with the stores it lost, and are not announced `unavailable` a second time. A directed presence goes nowhere. Not a request: nothing answers it.
- Subscriptions between accounts: a `subscribe` to an account, in any spelling of its name, is relayed to it (kept until it logs in when it has no stream) under its name as stored, as from the requester's bare JID, and the requester's roster is pushed the request (`ask="subscribe"`); its `subscribed` makes the two friends of each other, each pair stored once, each gets a roster push with `subscription="both"`, and then the presence of each available stream of the other (RFC 6121 3.1.5); its `unsubscribed` refuses the request (the requester is told). A subscription is revoked by either side: `unsubscribed` ends the sender's presences to the addressee, `unsubscribe` the addressee's presences to the sender (and a request of the sender's still waiting). Each is relayed to the addressee, from the sender's bare JID, only when it ended something; where presences end, the available streams of the side whose presences they were are announced `unavailable` to the other, and each whose item changed gets a roster push of it as now stored. A `subscribed` that answers no request is dropped. A `subscribe` to an account whose presences already reach the requester is answered by the server at once with that account's `subscribed` and not relayed: two standard clients that answer every request with one of their own end after one round. A subscription to an address that is no account of this server is dropped.

```xml
<presence/>
<presence from="store1@zorvik/office" to="till1@zorvik/till"/>
```)zv"},
    {"SVCard", true, R"zv(- The standard vCard (XEP-0054): get reads an account's card (its phones and addresses only for the account itself, a store it is tied to by a tie it agreed to, a store whose customer it is, and operators; to anyone else the card comes without them); a get to an address that is no account is answered as a ping to it is: type `error`, `from` that address, condition `service-unavailable` (`remote-server-not-found` for another domain); set writes the sender's own, all of it or nothing: a value its column cannot hold is refused like in every other write, with type `error` (`bad-request`) and a `<text>` naming the field (`value refused: N/GIVEN (first_name) of the vCard holds a character the database cannot store ...` for an emoji; `vCard not stored: Data too long for column 'number' ...` for a phone number over 200 characters), and nothing of the card is stored.
- Customers: an account is a store's customer when a customer row of the store (`urn:xmpp:zvcustomer`, `bjid`) names it and the account was made through the server for that store (by the store, its owner, one of its stations or employees, at that moment), or agreed to a tie with the store. Such a customer stays the store's: its members and stations of today reach its phones and addresses, the station or employee who made it no longer once it has left the store, and a later store of theirs that names it gains nothing.
- Stored: the names (`N`: `GIVEN`, `FAMILY`), `NICKNAME`, the first `EMAIL`, the phones (one per kind: `HOME`, `WORK`, `CELL`…) and addresses (one per kind), and `PHOTO` when its `BINVAL` is a short text (a file's id or address: UTF-8, at most 300 characters). A photo that is not such a text (an image itself) is left out, logged with the reason, and the rest of the card is stored: store the image elsewhere (`urn:xmpp:zvfile`) and put its address in the card. `FN` and the other fields are not stored.
- Phones: the server writes each phone twice, as the standard `TEL` (with `NUMBER`) and right after it as `PHONE` (the same children), the name stations read; read one of the two. A set takes both names (a `PHONE` that repeats a `TEL` is the same phone).
- Answer to a set: the stored card goes first as type `set`, `from` the sender's bare JID, to the sender's bare JID and (at their bare JIDs) to the stations of every store the sender works for (without its phones and addresses to a store the sender never agreed to work for), and as type `result` to the sender's friends (without its phones and addresses to a friend whose get leaves them out); then the answer, type `result`, the stored card, to the sender's full address. The stored card is the card as a get reads it from then on: the fields that are kept, not `FN` and the others, and the phones and addresses of earlier sets with the new ones; each copy says what its receiver's own get of the card says. A station that takes the first stanza of its id as the answer gets the `set`; do not answer it.

```xml
<iq type="set" id="v1"><vCard xmlns="vcard-temp"><FN>Anna</FN><TEL><CELL/><NUMBER>555-0100</NUMBER></TEL></vCard></iq>
<!-- first to anna@zorvik and to every station of anna's stores (to="till1@zorvik") -->
<iq type="set" id="v1" to="anna@zorvik" from="anna@zorvik"><vCard xmlns="vcard-temp"><EMAIL><INTERNET/><USERID/></EMAIL><TEL><CELL/><NUMBER>555-0100</NUMBER></TEL><PHONE><CELL/><NUMBER>555-0100</NUMBER></PHONE><TITLE/><ROLE/></vCard></iq>
<!-- then the answer: the stored card (no FN, which is not kept) -->
<iq type="result" id="v1" to="anna@zorvik/till"><vCard xmlns="vcard-temp"><EMAIL><INTERNET/><USERID/></EMAIL><TEL><CELL/><NUMBER>555-0100</NUMBER></TEL><PHONE><CELL/><NUMBER>555-0100</NUMBER></PHONE><TITLE/><ROLE/></vCard></iq>
```)zv"},
    {"SEntityTime", true, R"zv(- The standard entity time (XEP-0202): get answers the server's time: `utc` in UTC and `tzo` the server's offset from UTC (`Z` for none). `utc` + `tzo` is the server's local time, the clock of every stamped date-time and of every period (see "Times and money"); a station sets its clock by it or converts. A set is answered with type `error` (`bad-request`).

```xml
<iq type="get" id="t1" to="zorvik"><time xmlns="urn:xmpp:time"/></iq>
<iq type="result" id="t1" to="till1@zorvik/till"><time xmlns="urn:xmpp:time"><tzo>+01:00</tzo><utc>2024-05-01T11:00:00.000Z</utc></time></iq>
```)zv"},
    {"SOrder", true, R"zv(- Requests: get and set. One `item` per order: `store`, `order_id`, `status`, the prices and taxes (numbers), `open`, `kind`, `sequence` (handed out by the database when absent; one sent is at most 1000000000, see "Numbers and dates as sent"), `daily_sequence`, `table_id`, `server`, `cashier`, the guest counts and `created_on`.
- `daily_sequence`: `-1` asks the server for the store's next number of the day (answered in the row); absent or empty is stored as `0` (no number); any other number is stored as sent.
- `status` is the station's own text; the day-end figures count `PAID`, `CANCEL` (as voided) and `REFUND` (as refunded) and every other status as open.
- Table `order_tb`, key `order_id`. Store rule: the `store` of the query and of each row, and the stored store of every order it names.
- Answer to a set: type `set` (not `result`), the rows with every stored column. Pushed: then the same stanza to every station of the store at its bare JID, the requester's own first, `from` the requester's own address. A get answers type `result`.
- A row that is not stored (the database refused a value, its `sequence` is another order's, its `order_id` is a stored order's of another spelling, or the request could not be committed) is answered in its place with `status` `ERROR`, the answer is type `error` with why, and the row is filed in the change journal (`urn:xmpp:zvchangelist`, name `HANDLER INSERT ERROR`); the other rows are stored and answered as usual. The other stations get the stored rows only (type `set`, no `<error>`), and nothing when none was stored. A request whose commit could not be confirmed (the store's holder row locked past the lock wait, the store taken by another process) answers each of its rows so, and its `<text>` says that: `the request's commit could not be confirmed against the holder row of store store1@zorvik (Lock wait timeout exceeded; try restarting transaction): nothing of it was stored`.

```xml
<iq type="set" id="o1"><query xmlns="urn:xmpp:zvorder" store="store1@zorvik"><item store="store1@zorvik" order_id="7f3c" status="OPEN" price_with_tax="4.5" daily_sequence="-1"/></query></iq>
<iq type="set" id="o1" to="till1@zorvik/till" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvorder" store="store1@zorvik"><item store="store1@zorvik" order_id="7f3c" status="OPEN" price_no_tax="0" price_with_tax="4.5" tax_price="0" tax="0" discount_by_percentage="0" discount_by_credit="0" gratitude_by_percentage="0" gratitude_by_credit="0" open="0" sequence="1" daily_sequence="1" num_of_adult="0" num_of_senior="0" num_of_kid="0" num_of_free="0" created_on="2024-05-01 12:00:00"/></query></iq>
<!-- then the requester's own copy, and the same to every other station of the store (to="till2@zorvik") -->
<iq type="set" id="o1" to="till1@zorvik" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvorder" store="store1@zorvik"><item store="store1@zorvik" order_id="7f3c" status="OPEN" price_no_tax="0" price_with_tax="4.5" tax_price="0" tax="0" discount_by_percentage="0" discount_by_credit="0" gratitude_by_percentage="0" gratitude_by_credit="0" open="0" sequence="1" daily_sequence="1" num_of_adult="0" num_of_senior="0" num_of_kid="0" num_of_free="0" created_on="2024-05-01 12:00:00"/></query></iq>
```

- Money is rounded to cents when written (halves upward) and `open` stores 1 for any number but 0 (see "Times and money"); a `created_on` sent is kept:

```xml
<iq type="set" id="o2"><query xmlns="urn:xmpp:zvorder" store="store1@zorvik"><item store="store1@zorvik" order_id="9a1d" status="OPEN" price_with_tax="0.125" open="2" created_on="2024-05-01 12:00:00"/></query></iq>
<iq type="set" id="o2" to="till1@zorvik/till" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvorder" store="store1@zorvik"><item store="store1@zorvik" order_id="9a1d" status="OPEN" price_no_tax="0" price_with_tax="0.13" tax_price="0" tax="0" discount_by_percentage="0" discount_by_credit="0" gratitude_by_percentage="0" gratitude_by_credit="0" open="1" sequence="2" daily_sequence="0" num_of_adult="0" num_of_senior="0" num_of_kid="0" num_of_free="0" created_on="2024-05-01 12:00:00"/></query></iq>
```)zv"},
    {"SOrderDetails", true, R"zv(- Requests: get and set. One `item` per line: `id`, `order_id`, `store`, `menu_id`, `name`, `count`, `unit_price`, `tax`, `kind`, `status`, `owner`, `category_id`, `content_id`, `icon`, `ext_info`, `created_on`. The day-end item figures leave out lines of `status` `VOID` or `DELETE` and count `kind` `DISCOUNT` as discounts.
- A get selects lines by `id` only, one stored line per request row that names its `id` (`<item id="l1"/>`): a get row that names only `order_id` answers no line. To read the lines of an order, find their ids with an id search (`urn:xmpp:zvorderdetailssearch`, `sql="SELECT id FROM order_detail_tb WHERE order_id = '7f3c'"`) and get those.
- Table `order_detail_tb`, key `id`. Store rule: the `store` of the query and rows, and the stored store of each line and of its order. A line that names no `store` of its own is a line of the query's `store`: stored, answered and pushed with that `store`. A line whose `store` is empty, or that names none under a query that names none, is refused (type `error`, `bad-request`).
- Answer to a set: type `result`. Pushed: then the same stanza to every station of the store at its bare JID (the requester's own copy first), `from` the requester's own address.
- Then a re-announcement of each order the lines belong to: a `urn:xmpp:zvorder` stanza under the lines request's id, type `result`, to every station of the store at its bare JID (the requester included), with the order's `order_id` and every other field at its default (`price_with_tax="0"`, `daily_sequence="-1"`). It names orders to fetch again (a get of `urn:xmpp:zvorder`); it is not data: a till that stores it as the order zeroes its order.

```xml
<iq type="set" id="d1"><query xmlns="urn:xmpp:zvorderdetails" store="store1@zorvik"><item id="l1" order_id="7f3c" store="store1@zorvik" menu_id="soup" name="Soup" count="1" unit_price="4.5"/></query></iq>
<iq type="result" id="d1" to="till1@zorvik/till"><query store="store1@zorvik" xmlns="urn:xmpp:zvorderdetails"><item count="1" id="l1" menu_id="soup" name="Soup" order_id="7f3c" store="store1@zorvik" unit_price="4.5"/></query></iq>
<!-- then the requester's own copy, and the same to every other station of the store (to="till2@zorvik") -->
<iq type="result" id="d1" to="till1@zorvik" from="till1@zorvik/till"><query store="store1@zorvik" xmlns="urn:xmpp:zvorderdetails"><item count="1" id="l1" menu_id="soup" name="Soup" order_id="7f3c" store="store1@zorvik" unit_price="4.5"/></query></iq>
<!-- then the re-announcement of the order, to every station of the store (the requester's bare JID too) -->
<iq type="result" id="d1" to="till1@zorvik" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvorder" store="store1@zorvik"><item order_id="7f3c" price_no_tax="0" price_with_tax="0" tax_price="0" tax="0" discount_by_percentage="0" discount_by_credit="0" gratitude_by_percentage="0" gratitude_by_credit="0" open="0" daily_sequence="-1" num_of_adult="0" num_of_senior="0" num_of_kid="0" num_of_free="0"/></query></iq>
```

- A set writes whole lines (see "A set replaces the whole row"): to mark a line done, read it and send it back whole with the new `status`. A line sent with only `id`, `order_id` and `status` is stored with no name, count or price.

```xml
<iq type="get" id="d2"><query xmlns="urn:xmpp:zvorderdetails" store="store1@zorvik"><item id="l1"/></query></iq>
<iq type="result" id="d2" to="till1@zorvik/till"><query store="" xmlns="urn:xmpp:zvorderdetails"><item count="1" id="l1" menu_id="soup" name="Soup" order_id="7f3c" store="store1@zorvik" unit_price="4.5"/></query></iq>
```

```xml
<iq type="set" id="d3"><query xmlns="urn:xmpp:zvorderdetails" store="store1@zorvik"><item id="l1" order_id="7f3c" store="store1@zorvik" menu_id="soup" name="Soup" count="1" unit_price="4.5" status="DONE"/></query></iq>
<iq type="result" id="d3" to="till1@zorvik/till"><query store="store1@zorvik" xmlns="urn:xmpp:zvorderdetails"><item count="1" id="l1" menu_id="soup" name="Soup" order_id="7f3c" status="DONE" store="store1@zorvik" unit_price="4.5"/></query></iq>
```)zv"},
    {"SStoreInfoManager", true, R"zv(- Requests: get and set of a store's name-value pairs (`item name value store`), query attributes `store` and `version`. The sender must belong to the store. Names the server reads: `timezone` (hours east of UTC, whole, halves or quarters: the store's day; see "Values the server reads"), `daily_start_sequence` (the first daily number), `enable_global_gateway` (1: the operator's gateway account).
- It also sends every change of the other namespaces to the store's stations (the fan-out).
- Answer to a set: type `result`, without `from`. Pushed: a version push (`urn:xmpp:zvversion`, id `zv-N`) to every station of the store before the answer; after it the same stanza to every station at its bare JID (the requester's own copy first), then a second version push.

```xml
<iq type="set" id="i1"><query xmlns="urn:xmpp:zvstoreinfo" store="store1@zorvik"><item name="title" value="Main street" store="store1@zorvik"/></query></iq>
<!-- first, to every station of the store at its bare JID -->
<iq type="result" id="zv-41" to="till1@zorvik"><query xmlns="urn:xmpp:zvversion" store="store1@zorvik" version="3"><item table_name="store1@zorvik/storeinfo_tb" bjid="store1@zorvik" status="ACTIVE" version="0"/></query></iq>
<!-- the answer -->
<iq type="result" id="i1" to="till1@zorvik/till"><query xmlns="urn:xmpp:zvstoreinfo" store="store1@zorvik" version="0"><item name="title" value="Main street" store="store1@zorvik"/></query></iq>
<!-- then the requester's own copy, and the same to every other station of the store (to="till2@zorvik") -->
<iq type="result" id="i1" to="till1@zorvik"><query xmlns="urn:xmpp:zvstoreinfo" store="store1@zorvik" version="0"><item name="title" value="Main street" store="store1@zorvik"/></query></iq>
<iq type="result" id="zv-42" to="till1@zorvik"><query xmlns="urn:xmpp:zvversion" store="store1@zorvik" version="4"><item table_name="store_info_tb" bjid="store1@zorvik" status="ACTIVE" version="0"/></query></iq>
```)zv"},
    {"SZVSearchIq", true, R"zv(- Requests: get, answered by the server itself (`from` the domain when sent to it, without `from` when sent without `to`): the accounts of this server whose bare JID contains the query's `search` text (all accounts when `search` is absent or empty), as `item jid`.

```xml
<iq type="get" id="q1"><query xmlns="urn:xmpp:zvsearch" search="till"/></iq>
<iq type="result" id="q1" to="till1@zorvik/till"><query xmlns="urn:xmpp:zvsearch"><item jid="till1@zorvik"/><item jid="till2@zorvik"/></query></iq>
```)zv"},
    {"SFile", true, R"zv(- Requests: get and set of the sender's own file records (`item jid local_name extension global_path global_id status`); a record is written only by the account it names, and read by whom reaches that account (a get by the `global_id` of another's record answers the request's row alone, as for a number no record has). The answer to a set carries the file's `global_id` and where to put it: `global_path` and `upload_cmd` (from the file-storage settings).

```xml
<iq type="set" id="f1"><query xmlns="urn:xmpp:zvfile"><item jid="till1@zorvik" local_name="logo" extension="png"/></query></iq>
<iq type="result" id="f1" to="till1@zorvik/till"><query xmlns="urn:xmpp:zvfile"><item jid="till1@zorvik" local_name="logo" extension="png" global_path="http://127.0.0.1:6060/uploads" global_id="1" upload_cmd="http://127.0.0.1:6060/upload"/></query></iq>
```)zv"},
    {"SReport", true, R"zv(- Requests: get and set of report control rows (`item` with JSON texts `request` and `response`); query attribute `store`. A get is answered to members of the query's `store` (a `request` of action `search_and_get` reads stored reports); a set (starting the report run) is written by operator accounts only. The answer's rows carry what was sent, with every secret in them (the `database_password` of an `init` above all) as `***`, as the log shows it.

```xml
<iq type="get" id="g1"><query store="store1@zorvik" xmlns="urn:xmpp:zvreport"/></iq>
<iq type="result" id="g1" to="till1@zorvik/till"><query store="store1@zorvik" xmlns="urn:xmpp:zvreport"/></iq>
```)zv"},
    {"SPrint", true, R"zv(- Requests: set, addressed (`to`) to a logged-in station of the sender's store, with the query's `store` and the job as JSON text (`json`). The server hands it on (type `set`, `from` the till) and answers the sender (type `result`, `from` the sender's own address, `json` empty). Refused (type `error`, "store access") without `store` or for a station of another store.

```xml
<iq type="set" id="p1" to="kitchen1@zorvik/printer"><query xmlns="urn:xmpp:zvprint" store="store1@zorvik" json="{}"/></iq>
<iq type="result" id="p1" to="till1@zorvik/till" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvprint" json="" store="store1@zorvik"/></iq>
<!-- to the printer -->
<iq type="set" id="p1" to="kitchen1@zorvik/printer" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvprint" json="{}" store="store1@zorvik"/></iq>
```)zv"},
    {"SPax", true, R"zv(- Requests: set, addressed (`to`) to a logged-in card terminal that shares a store with the sender, with the request as JSON text (`json`); the server hands it on (type `set`, `from` the till) and answers the till whether it was handed on (type `result`, `from` the till's own address, `json` empty: a library that matches answers by sender takes the terminal's own answer for the request's). The terminal's own answer (type `result`, to the till) is sent back the same way.

```xml
<iq type="set" id="x1" to="pax1@zorvik/terminal"><query xmlns="urn:xmpp:zvpax" json="{}"/></iq>
<iq type="result" id="x1" to="till1@zorvik/till" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvpax" json=""/></iq>
<!-- to the terminal -->
<iq type="set" id="x1" to="pax1@zorvik/terminal" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvpax" json="{}"/></iq>
```)zv"},
    {"SCashDrawer", true, R"zv(- Requests: set, addressed (`to`) to a logged-in station of the query's `store`, which the sender must belong to; rows `item id status bjid from_station to_station created_on ext_info`. Table `cashdrawer_tb`.
- The answered set goes to the station named in `to` (type `result`, `from` the sender); the sender receives no answer of its own when it is handed on. Refused (type `error`) for a station of another store.

```xml
<iq type="set" id="c1" to="till2@zorvik/till"><query xmlns="urn:xmpp:zvcashdrawer" store="store1@zorvik"><item id="cd1" status="OPEN" bjid="till1@zorvik" from_station="till1@zorvik" to_station="till2@zorvik"/></query></iq>
<!-- to till2 -->
<iq type="result" id="c1" to="till2@zorvik/till" from="till1@zorvik/till"><query xmlns="urn:xmpp:zvcashdrawer" store="store1@zorvik"><item bjid="till1@zorvik" from_station="till1@zorvik" id="cd1" status="OPEN" to_station="till2@zorvik"/></query></iq>
```)zv"},
    {"SGatewayInfo", true, R"zv(- Requests: get. The catalogue of card gateways (`item gateway_name id support_test_gateway`, table `gateway_info_tb`), the rows of status `ACTIVE`, to any station; the query's `store` is answered empty. The server fills the catalogue itself: a set writes nothing and is not answered.

```xml
<iq type="get" id="gi1"><query xmlns="urn:xmpp:zvgatewayinfo" store="store1@zorvik"/></iq>
<iq type="result" id="gi1" to="till1@zorvik/till"><query xmlns="urn:xmpp:zvgatewayinfo" store=""><item gateway_name="WORLD_PAY_XML" id="{006fb059-723d-4213-a7a6-67824b7bf63b}" support_test_gateway="1"/></query></iq>
```)zv"},
    {"SGlobalBalance", true, R"zv(- Requests: get of balances by `id` (`item id bjid kind balance accumulated status`, table `global_balance_tb`; `bjid` is the store a balance belongs to), each answered row with what the station put on it; a row asked for that does not exist turns the answer into type `error`. Only the server credits a balance: a set writes nothing and is not answered. A row of no store of the sender is read by operator accounts only.

```xml
<iq type="get" id="gb1"><query xmlns="urn:xmpp:zvglobalbalance"/></iq>
<iq type="result" id="gb1" to="ops@zorvik/desk"><query xmlns="urn:xmpp:zvglobalbalance"/></iq>
```)zv"},
    {"SVCardSearch", true, R"zv(- Requests: get. The station writes a SELECT of the key in `sql` over `vcard_tb`, `vcard_phone_tb`, `vcard_address_tb` (the key column is `jid`: select it as `id`); the answer lists each account found as `item id`, and carries `sql`, `kind`, `tail`, `start` and `end` empty. The text reads only the cards of accounts of the sender's stores. The address look-ups (`kind` `ADDRESSBYPHONE`, `ADDRESSBYSTRING`) find only the addresses whose card the sender reads whole, as for a get. Pushed: nothing.

```xml
<iq type="get" id="s1"><query xmlns="urn:xmpp:zvvcardsearch" sql="SELECT jid AS id FROM vcard_tb WHERE jid &lt;&gt; ''"/></iq>
<iq type="result" id="s1" to="till1@zorvik/till"><query xmlns="urn:xmpp:zvvcardsearch" sql="" kind="" tail="" start="" end=""><item id="anna@zorvik"/></query></iq>
```)zv"},
    {"SDailySequence", true, R"zv(- Not a request of its own: a get or set in this namespace is answered with type `error` (`feature-not-implemented`). A till takes the store's number of the day through an order (`daily_sequence="-1"` in `urn:xmpp:zvorder`); table `daily_sequence_tb` (`store`, `year_month_day`, `sequence`) holds the last number of each day, which the order searches may read.

```xml
<iq type="get" id="ds1"><query xmlns="urn:xmpp:zvdailysequence" store="store1@zorvik" year_month_day="2024-05-01"/></iq>
<iq type="error" id="ds1" to="till1@zorvik/till" from="zorvik"><error type="cancel"><feature-not-implemented xmlns="urn:ietf:params:xml:ns:xmpp-stanzas"/></error></iq>
```)zv"},
    {"SCustomerCircleReport", true,
     "- Requests: get. Query attributes `sql`, `start`, `end`, `report`, `store`, `circle_id`, `kind` "
     "(`HEADCOUNT` counts the customers of the circle's conditions, `PUSH_VOUCHER` also sends them a voucher). "
     "The conditions stay inside the query's store, which the sender must belong to (an operator account reads "
     "the headcount of any store, but `PUSH_VOUCHER` writes vouchers only for a store the sender belongs to; "
     "an empty `store` is that of customers of no store, the operators' alone). Each voucher is pushed "
     "(`urn:xmpp:zvvoucher`, type `result`, from the requester) to its customer on whichever process the "
     "customer is logged in to. The answer carries the "
     "figures as JSON text in `report` and repeats only `kind` (`store` and `circle_id` are answered empty).\n"
     "\n```xml\n"
     "<iq type=\"get\" id=\"c1\"><query xmlns=\"urn:xmpp:zvcustomercirclereport\" sql=\"\" start=\"\" end=\"\" report=\"\" store=\"store1@zorvik\" circle_id=\"c7\" kind=\"HEADCOUNT\"/></iq>\n"
     "<iq type=\"result\" id=\"c1\" to=\"till1@zorvik/till\"><query xmlns=\"urn:xmpp:zvcustomercirclereport\" sql=\"\" start=\"\" end=\"\" report=\"{...}\" store=\"\" circle_id=\"\" kind=\"HEADCOUNT\"/></iq>\n"
     "```"},
    {"SMessage", false, "- Rule: only members of the message's thread write and read it (a get of another thread's "
                        "message is answered as an id no message has); each written row goes to the thread's other "
                        "members."},
    {"SMessageStatus", false, "- Rule: only members of the message's thread. A status written names the thread of "
                              "its message (`thread_id`): a row without it is refused (`bad-request`, the `<text>` "
                              "naming `thread_id` and the row)."},
    {"SEmail", false,
     "- `message` is a JSON object: `SUBJECT`, `BODY`, `FROM_NAME`, `TO_NAME`. The answer comes once the mail "
     "was tried, each row's `status` saying how it went: `SENT`, `FAILED TO CONNECT TO HOST`, `FAILED TO LOGIN`, "
     "`FAILED TO SEND EMAIL`, or `Format Error` (a `message` that is no JSON object, as in the example, or an "
     "unusable `from` or `to`: nothing is sent)."},
    {"SGateWay", false,
     "- `kind` names the gateway: the `gateway_name` of a row of the catalogue (`urn:xmpp:zvgatewayinfo`, "
     "`BluePay` or `Authorize.Net`, for example); a row without `kind` is refused. `mode` `LIVE`, spelled so "
     "(capitals, nothing after them), asks the gateway for live transactions; any other text (`TEST`, `live`, "
     "none) for its test mode. `use_test_gateway` `1` sends to the catalogue row's test address where it has one "
     "(`support_test_gateway`). `account_id` and `secret_key` are what the gateway gave the merchant.\n"
     "- This build talks to no real card gateway (see `docs/limits.md`): an account reaches the built-in test "
     "gateway whatever its `mode`, a `LIVE` one too. The test gateway keeps the operations of each account and "
     "mode apart: a capture or refund finds the authorisation or sale it names only under the same account and "
     "mode. The operator's seeded account (`id` 0, `GLOBAL_TEST`) has the mode `TEST`.\n"
     "- A store's card payments (`use_gateway=\"1\"`) go through its account of `status` `ACTIVE` (or, with the store "
     "information `enable_global_gateway` 1, through the operator's global account).\n"
     "- `secret_key` is never answered: a row that has one is answered with `***`, and a set that sends `***` "
     "keeps the stored key."},
    {"SCashCount", false,
     "- The units a store counts its drawer in (denominations): one row per unit, `name` what the till shows "
     "(`20 bill`), `unit` its value (20), `status` the station's own text. A get row names a `store` (not an `id`): "
     "the answer holds every unit of that store."},
    {"SGiftCard", false,
     "- The server keeps the `balance` a station sends and computes nothing: there is no redeem or top-up "
     "operation. A till redeems by reading the card (a get with its `card_number`) and sending it with the "
     "lowered `balance`; the answer (and every station's copy) is the card as stored, with that balance. The "
     "movement itself is recorded as a row of `urn:xmpp:zvgiftcardstatus` (`name` and `value` are the "
     "station's own texts, for example `REDEEM` and the amount).\n"
     "- The safe redeem: a row may carry `read_balance`, the balance the till read: a number, written as "
     "`balance` is (the row attributes above list it as text: it is no column, only compared, never stored). "
     "The row is then "
     "written only while the stored balance is still that one (compared in cents, the card locked meanwhile): "
     "when another till changed it since, the set is refused with `conflict`, nothing is written, and the row "
     "comes back with `status` `ERROR` and the stored `balance` (the `<text>` names it too), to the sender alone; "
     "the cards a set wrote reach the store's other stations as stored, with or without `read_balance`; the till reads again, checks that the "
     "card still covers the amount and sends the redeem again. A card that is not stored is refused with "
     "`item-not-found`. Of tills that redeem one card at once, one set is written and each other one is told; "
     "no redeem is lost, and a till that checks the balance it read before it sends never takes the card below "
     "zero. A row without `read_balance` is stored as sent: of two tills that change one card at once the later "
     "set is kept, and nothing refuses a balance below zero.\n\n"
     "```xml\n"
     "<iq id=\"r1\" type=\"set\"><query xmlns=\"urn:xmpp:zvgiftcard\" store=\"store1@zorvik\"><item "
     "store=\"store1@zorvik\" card_number=\"k1\" status=\"ACTIVE\" balance=\"7\" read_balance=\"10\"/></query></iq>\n"
     "<!-- the card holds 2.5 by now: nothing written -->\n"
     "<iq id=\"r1\" to=\"till1@zorvik/till\" type=\"error\"><query xmlns=\"urn:xmpp:zvgiftcard\" "
     "store=\"store1@zorvik\"><item store=\"store1@zorvik\" card_number=\"k1\" status=\"ERROR\" balance=\"2.5\"/>"
     "</query><error type=\"cancel\"><conflict xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/><text "
     "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">gift card balance changed: stored balance 2.5, read 10</text>"
     "</error></iq>\n"
     "```"},
    {"SStore", false, "- Rule: an owner row is written by the store, one of its owners or an operator. It counts "
                      "once both sides agreed: a row the store's side writes for an account that neither wrote it "
                      "nor was made by the store through the server is kept as an invitation (answered `result`, "
                      "no owner yet, a get does not find it) until that account writes the same row itself. The "
                      "owner ends its tie (or declines) with its row's `status` \"DELETE\"; the store's side withdraws "
                      "an invitation the same way (a row \"DELETE\" for an account not yet an owner: the invitation "
                      "is gone, no owner row is written). `owner` is stored as the database keeps the account; a "
                      "name that is no account is refused."},
    {"SStation", false, "- Rule: who registers a station. A station is registered by the store (its own account), "
                        "an owner or an employee of the store. A station registers itself only: once its row exists "
                        "it changes its own `status`, but it registers no other station (a till does not register "
                        "the store's kitchen screen or card terminal). An account that is another store, an owner of "
                        "another store or a station of another store is not registered. A refusal is type `error` "
                        "(`forbidden`), its `<text>` saying why (`station registration refused: a station registers "
                        "itself only; another station is registered by the store, an owner or an employee of the "
                        "store`); nothing is written.\n"
                        "- Signing off and coming back. A till that closes for the night signs itself off with its "
                        "own row, `status` `INACTIVE` (or `DELETE`), under its store: it is no station of the store "
                        "until it comes back (it reads none of the store's rows, and the store's changes do not "
                        "reach it). The next morning it comes back by itself with the same row, `status` `ACTIVE` "
                        "(or `CONNECT`), spelled as stored: it is a station of the store again from its answer on, "
                        "and fetches what changed meanwhile by the store's versions. A station that the store, an "
                        "owner or an employee withdrew (`INACTIVE` or `DELETE` written by them, also after the "
                        "station signed itself off) stays out until one of them brings it back: its own row "
                        "`ACTIVE` is refused (`forbidden`, `station registration refused: the store withdrew this "
                        "station; the store, an owner or an employee of the store brings it back`); it may still "
                        "write its row `INACTIVE` or `DELETE`, which leaves it withdrawn by the store. The server "
                        "records who withdrew a registration when it is written; one withdrawn before that record "
                        "was kept counts as withdrawn by the store."},
    {"SThread", false, "- Rule: only members of the thread (a get of another's thread is answered as an id no thread "
                       "has). A new thread's `owner` (or a new owner) is the sender, "
                       "an account of a store the sender belongs to, or an account of no store that is a member by "
                       "its own row; it is stored as the database keeps the account, a name that is no account is "
                       "refused."},
    {"SThreadRoster", false, "- Rule: only members of the thread; each written row goes to the thread's other members. "
                             "`bjid` is stored as the database keeps the account; a name that is no account is refused.\n"
                             "- Who becomes a member: an account's own row makes it one (of a thread it takes part in "
                             "or was invited to); a member names an account of a store it belongs to itself as a "
                             "member directly. Any other account (of no store, or of a store the sender does not "
                             "belong to) is invited: the row is answered `result`, told to that account alone, and "
                             "makes no member (it reads nothing of the thread, gets none of its messages) until the "
                             "account writes the same row itself. A member row already stored is changed by any "
                             "member of the thread, whatever its store: in a thread of two stores a till of one "
                             "changes the status of a till of the other, and a set that sends the whole member list "
                             "again is written as sent. A status is the stations' own text: it makes no one a "
                             "member and takes no one out."},
    {"SSettings", false, "- Rule: an account's settings (`bjid`) are read and written by whom reaches that account "
                         "(see Records of a person); a get or set that names another account is refused. A get by "
                         "a full JID reads the settings of its bare JID. A setting another store made is that "
                         "row's error (`forbidden`); the other rows are stored."},
    {"SMenuRows", false, "- `version_control=\"1\"` raises the versions and pushes them; `0` raises none and answers "
                         "`version` as `{}`."},
    {"SOrderDetailsNote", false, "- Rule: the store is the order line's: a get reads the notes of the sender's "
                                "stores' lines, and another store's note is answered as an id no one holds. A note "
                                "whose line is gone, belongs to no store or is none is read and written by operator "
                                "accounts only; a write that would create one is refused."},
    {"STrainingDetail", false, "- Rule: the store is the training course's (`training_id`): a get reads the steps of "
                              "the sender's stores' courses, and another store's step is answered as an id no one "
                              "holds. A step whose course is gone, belongs to no store or is none is read and written "
                              "by operator accounts only; a write that would create one is refused."},
    {"SProfile", false, kPromotionPartRule},
    {"STimeRange", false, kPromotionPartRule},
    {"SDiscount", false, kPromotionPartRule},
    {"SCoupon", false, "- Rule: a coupon is a record of the account it names (`bjid`); it names a stored profile, "
                       "time range or discount only when the sender reaches it or no coupon names it yet."},
    {"SCallerId", false, "- Rule: `bjid` names the account whose call it is (the store's own, or a station's): a "
                         "record of a person (see Records of a person), written and read by key by whom reaches that "
                         "account; the query's `store` is one the sender belongs to, and its stations get the copy. "
                         "A caller id another store made is that row's error (`forbidden`)."},
    {"SDropbox", false, "- Rule: an account's upload token (`bjid`) is read and written by that account alone (see "
                        "Records of a person); a request that names another is refused (`not the owner`)."},
    {"SGlobalInfo", false, "- Rule: written by operator accounts only; a row whose name is a secret's (a word "
                           "`key`, `secret`, `token`, `password` in it: `api_key`, `smtpPassword`; the file-storage "
                           "account `dropbox`), or whose value is a JSON object with such a member, is answered to "
                           "operator accounts only (`keyboard_layout` is no secret)."},
    {"SGlobalGateway", false, "- Rule: read by every station (its id search reads the same rows); written by operator "
                              "accounts only."},
    {"SGlobalGatewaySearch", false, "- `global_gateway_tb` is read whole by every station, as the gets of "
                                    "`urn:xmpp:zvglobalgateway` answer it."},
};

// Generated examples that need another sender or other values to succeed
// on a store set up as the introduction shows: "attribute=value" pairs
// separated by ';' (an empty value leaves the attribute out and the answer
// shows the number the database gives it; "~" leaves it out of both).
struct ExampleSetup
{
    // The key protocolNote compares with the name asked for, the same class name that purposes()
    // and kDetails use. An extension needs a row only when its generated example would not succeed
    // with the usual sender and values; without a row the note carries no sender and no pairs.
    // SOrder, for example, has none, since its details bring complete examples of their own.
    const char *extension;
    // A full address with its resource, as a logged-in stream has it, for example
    // store1@zorvik/office. Most rows name none, and the introduction tells readers that
    // till1@zorvik/till sends the examples then. A sender is named where the rules given in
    // kDetails ask for more than a station's rights: the store registers its owner in SStore, and
    // only operator accounts write SGlobalGateway and SGlobalInfo, so those two use
    // ops@zorvik/desk. The resources office and desk are also the ones the introduction mentions.
    const char *sender;
    // The pair format has no escape character. A semicolon always ends a pair, so no value can
    // contain one; an equals sign inside a value is kept, because only the first one separates
    // name from value. Blanks are kept as well: created_on=2024-05-01 12:00:00 gives that whole
    // date and time, and name=20 bill gives a value with a blank. Blanks around a separator would
    // become part of a name or value, so none are written there. This code passes the tilde on
    // like any other value; giving it its meaning is left to the user of the note.
    const char *values;
    // Needed where the server answers something other than what was sent. SPayment sends status
    // OPEN and is answered APPROVED, because a payment without a gateway call is stored as
    // approved; SGateWay sends a key and is answered with asterisks. The default lets the other
    // rows stop after their third value and yields no pairs for them. It uses the same pair format
    // as the values, with the same limit: no semicolon inside a value.
    const char *answered = ""; // "attribute=value" pairs the answer shows instead
};

// Values depend on the set-up in the introduction and on one another. The addresses are accounts
// created there, and l1 in SOrderDetailsNote is the order line which the SOrderDetails example
// writes, so renaming one means changing the other. Reasons lie in the rules of kDetails:
// SGiftCard leaves read_balance out because a row with it is refused for a card that is not stored
// yet, and SEmail expects Format Error because its message is no JSON object. A row may have a
// sender and no pairs, as SGlobalGateway has.
const ExampleSetup kExampleSetups[] = {
    {"SThread", "", "owner=till1@zorvik"},
    {"SMessage", "", "id=;from=till1@zorvik;to=anna@zorvik"},
    {"SMessageStatus", "", "message_id=1"},
    {"SOrderReason", "", "id="},
    {"STaskLog", "", "log_id="},
    {"SChangeList", "", "id=~"},
    {"SOrderDetailsNote", "", "order_details_id=l1"},
    {"SWaitList", "", "sequence=1"},
    {"SMenuRows", "", "is_versioned=0"},
    {"SEmail", "", "from=store1@example.com;to=anna@example.com", "status=Format Error"},
    {"SQuantity", "", "action="},
    {"SCustomer", "", "info="},
    {"SStore", "store1@zorvik/office", "owner=owner1@zorvik"},
    {"SGlobalGateway", "ops@zorvik/desk", ""},
    {"SGlobalInfo", "ops@zorvik/desk", "domain=zorvik"},
    {"SPayment", "", "action=SALE;method=CASH;status=OPEN;card_type=;created_on=2024-05-01 12:00:00", "status=APPROVED"},
    {"SGateWay", "store1@zorvik/office", "kind=BluePay;mode=TEST;name=own account;account_id=MERCHANT-1;secret_key=merchant-secret;use_test_gateway=0",
     "secret_key=***"},
    {"SCashCount", "", "name=20 bill;unit=20"},
    {"SGiftCard", "", "read_balance="},
    {"SCreditCardSettle", "", "", "status=NOT_DUE;error=item-not-found|settle: nothing due: no named payment is an "
                                  "authorisation waiting for its capture"},
};
}

// Collects the note in three independent steps: a hash lookup for the purpose, then one pass over
// kExampleSetups and one over kDetails. For SGateWay this gives its purpose, the sender
// store1@zorvik/office, six request pairs, one answer pair, and a detail text that is not custom.
// For SOrder it gives a purpose and a custom text but no sender or pairs. An unknown name is no
// error: the result is a note without any of these texts, and the caller has to tell from the
// contents that nothing was found. The tables are only read, so repeated calls give equal notes.
ProtocolNote protocolNote(const QString &extension)
{
    // Starts from the defaults of ProtocolNote. Each step below writes only when its table knows
    // the name, so these defaults are what a caller sees for everything that was not found. A
    // field added to the note therefore needs a sensible default for extensions that have no row.
    ProtocolNote note;
    // A name that is not in the table gives an empty string and goes on to the other tables. That
    // happens for names that kDetails does list, such as SVCardSearch, so an empty purpose does
    // not mean that the extension is unknown or that the rest of the note is empty. The assignment
    // is unconditional, unlike those in the loops below.
    note.purpose = purposes().value(extension);
    // The loop runs to the end of the table even after a match. With one row per name, as now,
    // that makes no difference. If a name had two rows, the later sender would replace the earlier
    // one, even with none, while the pairs of both rows would be appended one after the other,
    // possibly with the same attribute twice. The table is short and scanned linearly, which is
    // why it needs no sorting and no index.
    for (const ExampleSetup &e : kExampleSetups) {
        // The whole name is compared, with letter case, so a prefix does not match: a request for
        // SMessage takes its own row and not that of SMessageStatus, and SStore is not confused
        // with SStoreInfoManager. QLatin1String wraps the literal without copying it into a string
        // object, so rows that do not match cost no allocation. It reads one character per byte,
        // which is right for the plain ASCII class names used as keys; a key with other characters
        // would not compare as intended.
        if (extension != QLatin1String(e.extension))
            continue;
        // The address is taken over whole, resource included, because answers go to the sender's
        // full address. Latin-1 is enough here since the senders in the table are plain ASCII,
        // unlike the detail texts below. A row that names no sender leaves this string empty, just
        // as a missing row does, so the two cases look the same to the caller.
        note.sender = QString::fromLatin1(e.sender);
        // Skipping empty parts makes a row without values give no pairs and would also tolerate a
        // trailing semicolon. Section 0 is the text before the first equals sign, and section 1
        // without an end is all the text after it, further equals signs included. SMessage becomes
        // id with an empty value, from with till1@zorvik, and to with anna@zorvik, in this order.
        // A part without an equals sign would read like one with an empty value. The list returned
        // by split lives for the whole loop and holds its own copies, so the temporary string it
        // came from may go.
        for (const QString &pair : QString::fromLatin1(e.values).split(QLatin1Char(';'), Qt::SkipEmptyParts))
            note.values << qMakePair(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        // The same splitting, into a separate list, so that an attribute can be sent with one
        // value and expected back with another. SCreditCardSettle gives two pairs: status with
        // NOT_DUE, and error with all the text from item-not-found to the end. The bar and the
        // colons in that text are not separators here and arrive as part of the value; taking the
        // condition and the wording apart is left to the user of the note. A change of the pair
        // format has to be made in both loops.
        for (const QString &pair : QString::fromLatin1(e.answered).split(QLatin1Char(';'), Qt::SkipEmptyParts))
            note.answered << qMakePair(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    }
    // A pass of its own, because the two tables do not list the same names: STaskLog has an
    // example row but no details, and SStation has details but no example row. It must not depend
    // on a match in the first loop. It also runs to the end of its table, so of two rows with one
    // name the last would win, with its text and its flag together.
    for (const Details &d : kDetails) {
        // Here too the full name has to match, which keeps the details of SGiftCard apart from
        // those of SGiftCardStatusSearch, and those of SVCard from those of SVCardSearch. When no
        // row matches, the details stay empty, which is the ordinary case for extensions that have
        // nothing special to tell, such as SRoom or SLayout.
        if (extension == QLatin1String(d.extension)) {
            // These texts must be read as UTF-8, not as Latin-1 like the addresses and pairs
            // above, because they contain characters beyond ASCII: the ellipsis in SCreditCard
            // takes three bytes, and the minus sign in SOrderReport and the multiplication sign in
            // SOrderDetailReport are multi-byte too. Read as Latin-1, one ellipsis would turn into
            // three wrong characters. It follows that this source file has to be saved as UTF-8
            // and compiled so that its literals keep those bytes.
            note.details = QString::fromUtf8(d.text);
            // Set together with the text because the flag only means something beside it: a note
            // marked custom without a text would describe nothing at all. Both come from the same
            // row, so they cannot be mixed between rows.
            note.custom = d.custom;
        }
    }
    // The note is returned by value and its strings hold their own characters, converted from the
    // literals, so a caller may change or keep it without touching the tables and without
    // affecting a later call for the same name.
    return note;
}

// Builds the text anew on each call. The login message starts with a zero byte, so its length has
// to be given: 1 zero byte, 16 characters of JSON and 1 zero byte make 18. Without the number the
// constructor would stop at the first zero byte and the message would be empty. A longer or
// shorter login name needs a new count, or the message loses its end or gains bytes. Encoding the
// 18 bytes gives 24 base64 characters without padding. Computing it here keeps the example in step
// with the login name written beside it.
QString protocolIntroduction()
{
    // The registration login's SASL PLAIN message: no authorisation
    // identity, the JSON login name, an empty password.
    const QByteArray plain = QByteArray("\0{\"NAME\":\"setup\"}\0", 18).toBase64();
    // One raw literal, so line breaks, quotes and blank lines are printed as typed and every line
    // must begin at the left margin. It closes with a blank line so that a section can follow
    // directly. The text contains a single percent marker, %1, for the login message; typing
    // another %1 anywhere in the text would have it replaced as well. The text itself says that
    // tests compare it with a printed copy and send its example requests to a server, so a change
    // of wording changes the expected copy, and a change of a stanza has to match what the server
    // answers.
    QString text = QStringLiteral(R"zv(# Station protocol

Printed by `zvserver --protocol` from the server's own descriptions; a test compares this file with what the code prints, so edit the code, not this file. Another test sets up a server as the two raw-XML sections below show and sends every example request of this file to it, comparing the answer's type, namespace, attribute names and values with the example answer (a value the server makes up, an id, a counter or a time, by its shape; `...` stands for the figures of a report). `examples/reference_till.py` is a till written with a standard XMPP library (slixmpp) that does a whole sale against a real server; `examples/kitchen_screen.py`, `examples/card_terminal.py` and `examples/gateway_sale.py` do the same for a kitchen screen, a card-terminal relay and a card sale through the store's gateway account.

Stations are XMPP clients (RFC 6120) of the domain in the setting `server` (`zorvik` below). Every request is an `iq` with one `query` in one of the namespaces below; rows are `item` elements whose attributes are the row's values. Dates are `yyyy-MM-dd hh:mm:ss` (menu rows and menus answer `created_on` as `yyyy-MM-ddThh:mm:ss.zzz`).

## Answers and pushes

What a station receives differs from what a standard XMPP library expects. These shapes are what the stations speak and stay as they are; a library must be set up for them.

- **Who answers.** The server answers every request itself, under the request's `id`, to the requester's full address. A request that is refused or fails is answered with type `error` and an `<error>` element with a defined condition (`bad-request`, `forbidden`, `item-not-found`, `not-authorized`, `internal-server-error`, `resource-constraint`…) and a `<text>` saying why; the `query` stays in the answer. A request in a namespace this file does not list is answered with type `error` (`feature-not-implemented`) and a `<text>` naming the element and namespace not served. A store refusal is `forbidden` and says which: "no store named" (the request or a row it reaches names none), "the sender does not belong to a store the request names", or, for a write or a report, that the store named is the sender's own account, in any spelling (a till or an employee names the store it belongs to, never its own address); a store that could not be read is a failure, not a refusal (`internal-server-error`, or `resource-constraint`: send again). A search or report whose own text names a column the table lacks is told which (`Unknown column 'x' in 'WHERE'`); other values in the database's words are masked (`'...'`).
- **Operators.** The accounts of the setting `operator_accounts` read the rows of every store, by id as well as by search or report; they write a store's rows only where they belong to the store.
- **Reads by key.** A get by any key (a whole key, a part of one, an id alone) reads the rows of the stores the sender belongs to, and only those: a key that another store (or no store) holds is answered as a key no one holds (no row, or `item-not-found` where the namespace answers a missing row so), the same whether or not another store keeps rows under it. A get that names a store the sender does not belong to (on the query or on a row) is refused (`forbidden`). Rows that name no store count alike, through what they belong to: an order line's notes (`urn:xmpp:zvorderdetailsnote`) are of the line's store, a training course's steps (`urn:xmpp:zvtrainingdetail`) of the course's, a thread (`urn:xmpp:zvthread`) and its messages (`urn:xmpp:zvmessage`) are read by the thread's owner and members, and the records of a person (coupons, QR codes, identities, coordinates, caller ids, uploaded files of `urn:xmpp:zvfile`) by whom reaches that person; a key of any other such row is answered as a key no one holds. Message and file numbers come from one numbering for the whole installation: a number of another's message or file is answered as a number no message or file has.
- **From which address.** An answer says who answered (RFC 6120 8.1.2.1): the answer to a request sent without `to` carries no `from` (the server answers for the account); to a request sent to the domain (`to="zorvik"`), `from` the domain; a ping from the address pinged. A library that matches an answer by its sender and its `id` (aioxmpp) takes each for its request; one that matches by `id` alone does too. The copies of a set that go to the store's stations (see below) are no answers: they carry the writer's address as `from` where the namespace says so.
- **Of which type.** An answer is type `result`, but the answer to a set of `urn:xmpp:zvorder` and of `urn:xmpp:zvorderreason` is type `set`. Treat an `iq` of type `set` that carries the id of your own pending request as its answer. The standard namespaces (`jabber:iq:roster`, `vcard-temp`) answer a set with type `result`, as RFC 6120 asks; before it, a stanza of type `set` under the same id goes to the requester's bare JID (the roster push, the stored card): a station that takes the first stanza of its id as the answer gets that one, a standard library waits for the `result`.
- **Pushes and the requester's own copy.** After a set of a pushed namespace ("Pushed" below), the answered stanza goes to every station of the store at its bare JID (`to="till2@zorvik"`): same `id` (the requester's), same type (`result`, or `set` for orders), same `from`. The requester is a station of the store too: after its answer (to its full address) it receives its own copy at its bare JID. Only the full address the answer went to is skipped. A till that applies every stanza it receives as data applies its own change twice; one that waits for "the answer" by id alone must take the first and drop the copy. A set with rows of several stores (sent by a station or a manager of each) is answered once, every row in the request's place, before the requester's copies of each store's rows. A row the set did not store (refused, or one the database would not take: answered in its place, marked `ERROR` where the namespace marks such rows) goes to the requester alone, and so does the error: the copies carry the rows stored, of the type a set of the namespace is answered with (`result`, `set` for orders) and without `<error>`, and a set that stored none of its rows goes to no other station (nor to the requester's own bare JID).
- **Re-announcements.** After a set of order lines (`urn:xmpp:zvorderdetails`), a `urn:xmpp:zvorder` stanza follows under the lines request's id, type `result`, to every station of the store (the requester's bare JID included): it names the orders whose lines changed (`order_id`), every other field at its default (`price_with_tax="0"`, `daily_sequence="-1"`). Fetch those orders again; never store it as the order.
- **A set replaces the whole row.** A row of a set is written whole: a column the row does not carry is stored empty (its default, 0 or none), not kept as it was. A kitchen screen that marks an order line done with only `id`, `order_id` and `status` wipes the line's `name`, `count` and `unit_price` (the sale drops out of the item report); an order set with only `order_id` and `status` stores its prices as 0, `daily_sequence` as 0 and takes a new running number (`sequence`). Tills rely on it (a row sent is the row stored). To change one value, such as a status, read the row (a get by its key), change that value and send the whole row back: `urn:xmpp:zvorderdetails` shows it for a line. An order's progress (sent to the kitchen, ready) may instead be written as rows of `urn:xmpp:zvorderstatus`, which leave the order as it is.
- **No value, no attribute.** A column stored without a value (SQL NULL) is answered, copied and pushed without its attribute, in every namespace and whatever the column holds: a number, a whole number, a flag or a date-time without a value is left out, never written as `0` (a payment written without `settle_utc` is answered without it, a card transaction without `response_approved` likewise, a stock count without `quantity`); `start` and `end` of `urn:xmpp:zvtasklog` and `urn:xmpp:zvtimechart`, written always, are written empty. A row sent back as it was read leaves that attribute out, and a write stores what it leaves out as it always did: so a till that keeps its copy of a row and sends it back with one value changed changes that value alone (a payment's `settle_utc` left out stays unset, so an authorisation is due only once a settle-now names it, read back or not). An empty value keeps its own meaning (see "Numbers and dates as sent"). Where a namespace stores a number or flag left out as 0 or its default (the namespaces whose row attributes are listed with their types, orders, a payment's amounts), no station's write leaves one without a value; one left so by other means (an earlier version, the database's console) is answered without its attribute and stored so when its row is sent back.
- **Version pushes.** A set of a versioned namespace raises the store's version counters; each raise is pushed as a `urn:xmpp:zvversion` stanza of type `result` with an id `zv-N` (a counter of the server's, not of any request) to every station of the store at its bare JID, the requester included. They usually arrive before the answer of the set that caused them. The answer's own `version` attribute is, for most namespaces (the menu among them), a JSON object of the counters the set raised (`{"store1@zorvik/menu_tb": 1}`), not a number; a few answer the store's new counter as a whole number (each namespace below says which).
- **One process per store.** Where several server processes share a database, a store is served by one of them. A station of a store that another process serves is sent there right after its login: its stream is closed with the stream error `see-other-host` naming that process (`<see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>host:port</see-other-host>`, a `<text>` naming the store), and nothing it sent is answered; log in there. An account of several stores served by two processes is served by neither (`policy-violation`, the `<text>` naming each store and its process). A stream closed with `reset` is to log in again: its store moved to another process (or this one can no longer tell that it serves it). Every request the server read before that stream error is answered before it; a request still without an answer when the error comes was not read, nothing of it is stored: send it again once logged in.
- **Pings.** A ping (XEP-0199) is answered by the server itself and never passed on: type `result` when it goes to the server (no `to`, or the domain), to an account's bare JID (the server answers for the account, alike whether or not it has a stream: a ping tells no one whether the account is online), or to a full JID with a stream on any process (that very stream, its resource as written). One to a full JID with no stream, or to an address of no account, is answered with type `error`, condition `service-unavailable`; one to another domain with `remote-server-not-found`. Each answer comes from the address pinged, as the ping wrote it: none for a ping without `to`, the domain, the bare JID or the full JID.
- **Chat messages between accounts.** A `<message>` to another account (`to="anna@zorvik"` or a full JID) reaches its streams on whichever process it is logged in to; one to a full JID whose stream is gone reaches the account's other streams. A chat or normal message to an account logged in nowhere, or to no account, is answered at once with a `<message type='error'>` under its `id`, condition `service-unavailable` (RFC 6121): it is not kept for a later login (a thread's messages of `urn:xmpp:zvmessage` are stored and read back with a get). Thread pushes and presences reach their accounts on every process the same way.
- **Never answer a push.** A station never answers a push, a copy, a re-announcement or a version push: not with a result, not with an error. A library that answers an unknown `iq` of type `set` with `feature-not-implemented` (as RFC 6120 asks) sends that error to the till that made the change, under its request's id, where it reads as the failure of that request. Register a handler for every namespace you receive that takes the stanza and sends nothing. The server does not relay such an answer: a `result` or `error` from one station to another reaches it only as the answer to a request the other sent to that station (relayed by the server, as a card-terminal relay is), once; any other is dropped. A request waits for its answer ten minutes at most, and a station has at most 256 requests to other stations waiting at once: past that, the answer to its oldest waiting one is dropped. An answer ends the wait (a card terminal's answer to the relay too, whether or not it is passed on), and so does a request that reached no one.
- **Ids the server makes.** A new row without its id gets one from the server: a UUID in braces (`{b7e1298b-a961-4c76-b803-93d456f40014}`), except where the database assigns a whole number (accounts, messages, order reasons, task logs, change-list rows: send no id for a new one).
- **Keys and names compare as the database compares them.** Ids, keys and account names are compared without letter case, accents (`ß` as `s`) or trailing blanks: `ab1`, `AB1`, `áb1` and `ab1 ` are one key. A write whose key is that of a stored row spelled otherwise is not stored: the answer is type `error` (condition `conflict`) and its `<text>` names the stored key (`... row under id 'ab1' ...`); send the stored spelling to change that row (an order line refused so is answered in its place, with `status` `ERROR`, beside the lines written). A get by another spelling answers the stored row under its stored key. An account is made only under a name no account and no operator account already has in any spelling, and never under a name with a blank at its start or end; a login answers only for the name exactly as stored.
- **Numbers and dates as sent.** A value goes into its column as it was sent, or not at all: a number column takes digits with a decimal point (`4.50`, `-1e2`, never `4,50`), a whole-number column a whole number (`12`, not `12.5`), a date-time column `yyyy-MM-dd hh:mm:ss` or the same with `T` (`2026-12-13T10:00:00`, as menus answer it; a fraction of a second is dropped). Any other text is refused before anything is written: the set is answered with type `error` (`bad-request`) and a `<text>` naming the attribute and the row (`value refused: cash_in of row 1 (id=k1) is not a number (digits and a decimal point): '4,50'`), and none of its rows is stored. An empty value keeps its meaning (the column's default, 0 or none). Some columns hold text but the server reads them as numbers or dates, and take the same values: an order line's `unit_price` and `count` are numbers (`4.50`, `1.5`), its `created_on` and a payment's `created_on` are date-times (the form with `T` is stored in the form without it, as the same instant). A text holds characters up to U+FFFF: one past it (an emoji) is refused the same way (`value refused: name of row 1 (id=l1) holds a character the database cannot store ...`). A running number that spans the stores is at most 1000000000 when a station writes it (an order's, a batch's and a wait-list entry's `sequence`, and the ids the database assigns: accounts, messages, order reasons, task logs, files, change-list rows), unless a stored row of the row's own store holds that number already (one the server handed out, sent back; the store one of the sender's, and for an account's id that account's own row): the numbers above it are the server's to hand out, so that one store's number never leaves the others without numbers. A number another store's row holds is refused as a free one is, with the same answer. A greater one is refused the same way (`value refused: sequence of row 1 (order_id=7f3c) is above 1000000000, the greatest running number a station may write ...`).
- **Records of a person.** Coupons, QR codes, identities, coordinates, caller ids, settings and upload tokens are records of the account their `bjid` names, uploaded files (`urn:xmpp:zvfile`) of the account their `jid` names. That account is stored as its bare JID, in the spelling the database keeps for it: what follows the first `/` of a full JID is a stream's resource and no part of it (an empty resource, or one with further `/`, alike), and a name the database takes for an account the sender reaches (another letter case, accents, trailing blanks) is that account (`till1@zorvik/till` and `TILL1@zorvik` are stored as `till1@zorvik`). The answer, the copies and every later read carry the stored name; the same row sent again (a file record: with its `global_id`) is answered alike and changes nothing. Which accounts a sender reaches is one decision of the database's, the same for the write and for every read (gets by key, searches): the sender, the stores it belongs to, their accounts and their customers (see the operations notes, "Which accounts a store reaches"). File records and upload tokens are written by the account they name alone. A get reads the records of the accounts the sender reaches: another's record is answered as an id no one holds (no row; `item-not-found` for coupons and identities). Records an earlier version stored under a full JID are given their bare JID once, at the first start of this version (a settings row or upload token whose bare JID's key is taken already stays as it was). A set of coupons, QR codes, identities or coordinates is checked row by row: a row that names no account (`bad-request`), names an account the sender does not reach, or whose key finds a stored record of such an account (`forbidden`) is not stored, and the answer is type `error` with a `<text>` naming that row (`row 2 (id=k2)`); the other rows are stored, and every row is answered in the request's order (a new row sent without an id under the id it was given, refused or not). A record a store made is that store's: a coupon, QR code, identity, coordinate, caller id or setting whose key a station, member or own account of a store stored first belongs to the stores its writer was in at that write (a manager of two stores makes it for both). Another store that reaches the same account (a customer of both) neither changes nor deletes it: a row that names its key in any spelling the database takes for it (letter case, accents, trailing blanks), with other values or with status `DELETE`, is not stored and is that row's error (`forbidden`, `account access refused: row 1 (id=k1) is a record another store made; only that store and the record's own account change it`; a setting's row is named by `bjid` and `name`); the request's other rows are stored, and no station gets a copy of it. Which store made the record is not said. The making store's stations, members and own account, the account the record names and operator accounts change it as before. A store that writes a key first makes it: another store's later write of that key is refused, the same when both write it at once (the write that stores it first makes it). A record stored before this version, and one that an account of no store (its own account), an operator account or a station under open store access stored first, is no store's: every sender that reaches its account changes it, as before, and no later write makes it a store's.

## Values the server reads

Most texts are the station's own; these values change what the server does.

- Payment (`urn:xmpp:zvpayment`) `action`: `SALE`, `TIP_SALE`, `REFUND` (reports count these; other actions are left out of the figures). `method`: `CASH` and `CREDIT` make the order report's cash and credit lines; any other text is the station's own, reported under its name by the payment report. `card_type` `SERVICE_FEE` or `FEE` counts as a fee. A payment's `method`, `action`, `status`, `gateway_action`, `gateway_status` and `gateway_kind` mean what the database compares them as (letter case, accents, trailing blanks ignored): a row that spells one of the values the server decides on otherwise (`cash`, `Cash` and `CASH ` are `CASH`, `auth` is `AUTH`, `approved` is `APPROVED`) is that value on every road, its checks, settlement and the reports alike, and is stored, answered and copied to the store's stations in the value's own spelling (`method="CASH"`). The values: `CASH`, `CREDIT`, `GIFTCARD`, `VOUCHER`, `SALE`, `TIP_SALE`, `AUTH`, `CAPTURE`, `POSTAUTH`, `REFUND`, `VOID`, `APPROVED`, `DECLINED`, `DUPLICATE`, `CARD_ERROR`, `PAX`, `PRIVATE`, `GLOBAL`; any other text is stored as sent. A row stored before in another spelling is read, settled and counted as that value (one method is one line of a report, however its rows spell it). A card operation (`use_gateway="1"`) whose `gateway_action` spells `SALE`, `AUTH`, `CAPTURE` or `REFUND` otherwise is still refused, never charged (see below).
- What the payment lists add (the order report, `TOTAL` and the payment report alike): `SALE` (and `SALE_SUM`) the `amount` of a `SALE` or `TIP_SALE` row; `TIP` (the payment report's `SALE_TIP`) its `tip`, unless a `REFUND` row names that sale in `master_id`: a refund cancels the tip of the sale it names, not its `amount`; a fee's `amount` under `TIP`; `REFUND` (and `REFUND_SUM`, the payment report's `REFUDN_SUM`) a sale's own `refund` column and a `REFUND` row's `amount`. Only values above 0 are added, and an entry's `count` counts those. A `REFUND` row's `amount` is the money it gives back, above 0: a refund row without one, or with 0 or less, is refused with `bad-request` (`value refused: amount of row 1 (id=r1) is not above 0 ...`) and nothing of the set is stored.
- Payment `created_on` (`yyyy-MM-dd hh:mm:ss`, in the server's local time, the clock it stamps orders with) is stored as sent; a payment sent without it is stamped with the server's time of the write, which the answer carries, and keeps that stamp when written again without one. Once the payment is authorised or its money moved (an approved authorisation, sale, capture or refund, a card terminal's approved sale), a write keeps the stored `created_on`, whatever it was stamped with (a note stamped at the time of the write is stored, its `created_on` the payment's; the answer and the copies carry it): a charge is counted on the day it was made, and a till's capture of an authorisation keeps the authorisation's. The day's reports read payments by it (`TOTAL`, the payment report).
- Payment `status`: a row with `use_gateway` absent or 0 is no card transaction: it is stored `APPROVED` whatever was sent (with `gateway_kind="PAX"` a card terminal's result, the JSON object in `ext_info`, is stored as a card transaction too; a terminal payment written without one, its `ext_info` a note or empty, stores no card transaction; a card transaction the terminal approved is kept as it answered: the same `ID` written again with another answer, amount or payment is answered with type `error`, condition `conflict`). Only `APPROVED` payments count in the order report's figures. A row that carries card data (`card_number`, `track_data`, `cvv2`) is a card operation or refused: its `use_gateway` is absent, 0, or a whole number (`1`, `01`, `+1`); another text (`true`, `yes`, `1.0`, `false`) is answered with type `error` (condition `bad-request`, text `value refused: use_gateway of row … is not a whole number: 'true' (a card operation is sent with use_gateway 1, a row without one has 0); nothing is stored or charged`), and with `use_gateway` not 0 its `gateway_action` is exactly `SALE`, `AUTH`, `CAPTURE` or `REFUND` (`value refused: gateway_action of row … is no card operation: 'sale' …`; this holds too for a row without card data that names a card operation in another spelling). A row without card data whose `gateway_action` names a gateway operation (`SALE`, `AUTH`, `CAPTURE`, `POSTAUTH`, `REFUND`, `VOID`, in any spelling the database takes for one: letter case, accents, trailing blanks) gets the same answer for a `use_gateway` that is no whole number (`true`, `yes`, `1.0`), unless it spells 0 (`false`, `no`, `0.0`): that reads as 0, a write that names no gateway call. Nothing of the request is stored then. A row that neither carries card data nor names a gateway operation reads a `use_gateway` that is no whole number as 0 and is stored `APPROVED`. A row without card data whose `gateway_action` names no card operation (`VOID`) and whose `use_gateway` is a whole number other than 0 is stored as sent.
- Card payment (`use_gateway="1"`): `gateway_action` `SALE`, `AUTH`, `CAPTURE`, `REFUND`; input keys `total`, `card_number`, `month`, `year`, `cvv2`, `track_data`, `track_number`, `card_type`, `first_name`, `last_name`, `addr1`, `addr2`, `city`, `state`, `zip`, `country`, `amount`, `tip`; `transaction_id` names the earlier transaction of a capture or refund. `total` is the amount the gateway is asked for, and the only one it is: the sale's or authorisation's charge, the capture's (the authorised sale with its tip), the refund's; it is sent with two decimals (`12.5` as `12.50`). `amount` (the sale without the tip) and `tip` are stored with the payment for the reports and never sent to the gateway: a till sends `total` as `amount` plus `tip` (`amount="10" tip="1" total="11"` charges 11.00). A card operation without `total` (absent or empty) is refused before anything is sent or stored: type `error`, condition `bad-request`, text `value refused: total of row 1 (id=P-1) is missing: a card operation (SALE) charges its total, the amount the gateway is asked for (amount and tip are not sent to it); nothing is stored or charged`. The answer carries `status` (`APPROVED`, `DECLINED`, `DUPLICATE`: the gateway answered with a transaction it had already recorded for the order), `gateway_status`, `transaction_id` (the card transaction of `urn:xmpp:zvcreditcard`, whose `message` holds the gateway's reason and, for a decline, its response code: `DECLINED: do not honour error code: 0 response code: 05`) `card_type` (`VISA`, `MASTERCARD`, `AMEX`, `DISCOVER`…) and `masked_payment_account` (the card number with every digit but the last four replaced by `*`: `************1111`); a capture's and a refund's are the card of the card transaction it continues (the authorisation's, the sale's: the card the gateway moves the money on), whatever the row says of it (nothing, or another `card_type` or number, which is never stored), and its payment and card transaction are stored with them, so the reports count it under that card type (a card terminal's result that a till records over the terminal's open authorisation, its post-authorisation, keeps the authorisation's `card_type` and `masked_payment_account` where it names none); `card_number`, `cvv2`, `track_data`, `track_number`, the expiry (`month`, `year`) and the card holder's `first_name`, `last_name`, `addr1`, `addr2`, `city`, `state`, `zip`, `country`, `phone` and `email` serve the gateway call only: they are never stored, answered, copied to the store's other stations or shown in a log line (the answer and the copies carry the payment's columns as stored, nothing else the row carried). A card that fails the server's check (number, expiry) is answered with type `error` (condition `bad-request`), the row not stored. An operation that reaches no gateway is answered with type `error` (condition `item-not-found`, text `card operation not sent: ` and why: `no gateway account for the store …`, `unknown gateway kind "…" of gateway account …`, `no active global gateway account`), neither charged nor stored: sent again once the account is set up, it goes through. The store's account is its `urn:xmpp:zvgateway` row of `status` `ACTIVE` (or the operator's global account when the store's setting `enable_global_gateway` is 1); its `kind` is a `gateway_name` of `urn:xmpp:zvgatewayinfo`, its `mode` `LIVE` asks for live transactions, any other text for the gateway's test mode (this build reaches the built-in test gateway whatever the mode: see `urn:xmpp:zvgateway`). An operation already approved under the payment's `id` is answered from what is stored and never sent to the gateway again; while another request carries out the same operation of that payment, the row is answered with type `error` (condition `conflict`, text `card operation in progress: SALE of payment …` naming the operation at work), neither sent nor stored: sent again, it gets the outcome. A sale and an authorisation both charge the card, and a payment `id` is charged once: while one of them is at work the other is answered as in progress, and once one is approved the other is answered with type `error` (condition `conflict`, text `payment P-1: SALE already approved for 10.00; no AUTH of it is sent`), neither sent nor stored. An operation whose process stopped or was frozen during it stays in progress until that process is known to have stopped acting (its hold of the store lapsed, and a quarter of the lease more); then the server itself (at its start and every minute, whether or not a till sends anything) or the next send asks the gateway, at the merchant account the stopped attempt went through (even where the store's `urn:xmpp:zvgateway` row names another one since) and under that attempt's reference, what it did. A charge found is recorded as that attempt made it (its amount, its order) without sending the operation again, and the store's stations get the stored payment; a send that asks for another amount or order under the payment `id` is answered with type `error` (condition `conflict`, text `payment P-1: SALE already approved for 10.00 under order o-1, not 100.00 under order o-2`), neither sent nor stored. When the gateway holds nothing of the attempt (or declined it), the operation is sent by the next send. When the gateway cannot be asked, nothing is sent and the answer is type `error` (condition `conflict`, text `card operation not sent: card operation in progress: the outcome of an earlier attempt is not known yet`); the server asks again later. A payment id is one payment however it is spelled: ids the database takes for one (letter case, accents, trailing blanks) are one operation, charged once; and it is the store's whose operation claimed it first: while another store's card operation holds the id, the row is answered with type `error` (condition `conflict`, text `payment id held by a card operation of another store: …` naming the id as that store sent it), neither sent nor stored. A payment row stored as approved for the operation answers a repeat as stored, even where its card transaction is missing. An authorisation is captured once, whatever payment `id` the capture comes under: a capture of an authorisation captured already under another payment is answered with type `error` (condition `conflict`, text `authorisation … already captured under payment …`), neither sent nor stored. When the database did not answer in time while the gateway account was read, the answer is type `error` with condition `resource-constraint` (or `internal-server-error` for another failure of the database) and a text that says so (`card operation not sent: gave up waiting for the database reading the gateway account`); `item-not-found` is kept for a set-up that is wrong. When a card was charged and the database would not take the payment row (tried four times, with pauses), the answer is still type `result` with the row as charged, marked `recorded="0"`: the sale is not recorded yet. The server records it itself, from what it kept of the operation (the payment row's own columns as sent: never card data, nor the card holder's name, address, phone, e-mail or the card's expiry, which are kept nowhere), at its start and every minute, of the time of its charge (its `created_on`, when the row as sent carried none), and the store's stations then get the stored payment; the record takes the place of what the store's stations wrote of the payment before the operation (nothing is written over it meanwhile, see below). A settle-now (`urn:xmpp:zvcreditcardsettle` set, rows naming `payment_id`) answers each row with `status` `DUE` (an approved authorisation that the run it starts will capture: one the settlement's own run selects, of a gateway account, `gateway_kind` `PRIVATE` or `GLOBAL`, or of a card terminal, `PAX`; an authorisation of no such kind is no run's, and `NOT_DUE`), `PENDING` (a capture of it is at work, or a stop of the server left one unfinished, at the gateway maybe: the run passes it over; a gateway's capture left so is taken over by a run two minutes after it began, which asks the gateway under that attempt's reference what it did before anything is sent again, never capturing twice: from then on a settle-now answers `DUE`; a card terminal's post-authorisation left so is not asked again) or `NOT_DUE` (an authorisation captured, under its own `id` or another payment's, or paid another way, is not due); when none is due, the answer is type `error` (condition `item-not-found`, text `settle: nothing due: …`, saying how many named payments' captures are pending). A capture that reached no gateway (no active account, a database that gave up) or no card terminal (`OFFLINE`), or was passed over for a capture at work elsewhere stays due: the settlement timer tries it again a minute after, for seven days after it fell due, and a settle-now naming it tries it at once. A declined operation never changes the payment it names: the decline is its own card transaction (and, for settlement, the item's status `DECLINED` in `urn:xmpp:zvcreditcardsettle`). A declined capture (a till's `CAPTURE` past the gateway's margin, settlement's capture of a tipped total, a card terminal's declined post-authorisation) leaves the authorisation as it was: approved, naming its own card transaction, to be captured (a settle-now naming it tries it again at once, a till's capture within the authorised amount and margin, and the settlement timer's next run once the payment's `total` is one no capture of it was declined for: a tip lowered, say) or voided; the till that asked for the capture is answered type `result` with the row as the gateway answered it (`status` `DECLINED`, `transaction_id` the declined card transaction), and the store's other stations get nothing. A capture of the settlement reaches the stations of the payment's store as the stored payment. A write of a payment that moves no money (`use_gateway` absent or 0, or an action that is no card operation) meets the card operations of its `id`: while another store's card operation holds the `id`, it is answered with type `error` (condition `conflict`, text `payment id held by a card operation of another store: …`), not stored, and the charge is recorded for the store that made it; while a capture of the payment is at work and has read its total, it is answered with type `error` (condition `conflict`, text `card operation in progress: CAPTURE of payment … for 10.00`), not stored; a write that comes before the capture reads the payment is captured as written. While the store's own sale, authorisation or refund of the payment is at work, or its process stopped and the server is to record what it did, a write that moves no money is answered with type `error` (condition `conflict`, text `card operation in progress: SALE of payment … for 10.00`), not stored. Once money moved under a payment `id` (an approved sale, a capture through the gateway or a card terminal's post-authorisation, a refund, a card terminal's approved sale or refund as a till recorded it with `gateway_kind="PAX"` and `status` `APPROVED`, or an authorisation captured under another payment `id` whose card transaction names its own as master), a write of the payment keeps what the money moved with: its `amount`, `total`, `tip` and `refund`, its `status`, `action` and `method`, and its gateway columns (`transaction_id`, `gateway_status`, `gateway_kind`, `gateway_action`, `masked_payment_account`, `card_type`). A write that would change one of them (a tip over a sale, a cash write over a card sale, a `VOID` or an `action` of `REFUND` over a charge) is answered with type `error` (condition `conflict`, text `payment P-1: SALE approved for 10.00; its tip stays 0.00, not 3.00 (money goes back by a refund under a payment id of its own)`), not stored; a write that keeps them (a note) is stored, with the payment's gateway columns where it leaves them empty and its `created_on`, and answered so. Money goes back by a refund through the gateway under a payment `id` of its own that names the sale in `master_id` (or, for a card terminal's sale, by the terminal's refund or void, recorded under an `id` of its own): a card operation under an `id` whose money moved (a `REFUND` or a `CAPTURE` under the sale's own `id`) is answered with type `error` (condition `conflict`, text `payment P-1: SALE approved for 10.00; no REFUND is sent under its id (a refund goes under a payment id of its own, naming the payment in master_id)`), never sent; only the capture (or a void) of the `id`'s own open authorisation goes under it. An authorisation captured under another payment `id` is captured: it takes no new tip or total, is not captured again, is not due, and the reports count its capture's payment, not both (see below). A card terminal's answer to the settlement's post-authorisation that comes after the wait ended (its item `TIMEOUT`) is recorded as the terminal did it: the payment becomes the post-authorisation (`APPROVED`, `gateway_action` `POSTAUTH`) with the `amount`, `total`, `tip`, `refund`, `action` and `method` it was asked for, whatever a till wrote of it after the wait (a void, another total); a payment whose money moved otherwise since keeps that record, and the answer is its card transaction. An authorisation not yet captured takes a new total, a tip or a void: its capture takes what it reads, and a void one is not captured. A write of it whose `method` is `CASH`, `GIFTCARD` or `VOUCHER` (the customer paid another way) is stored as that payment (`status` `APPROVED`, its `created_on` the authorisation's), without the authorisation's gateway columns (those it repeats, or leaves empty, are stored empty), and the card is never captured for it: a settle-now answers `NOT_DUE`, the settlement timer passes it over (whatever `settle_utc` the write carried), and a till's `CAPTURE` naming the authorisation's card transaction, under the payment's `id` or another, is answered with type `error` (condition `conflict`, text `payment A-1: paid by CASH; its authorisation … is not captured (the card is never charged for a payment made another way)`), not sent; the reports count it as that payment, and the authorisation's card transaction stays its record, of no money moved. A write that still pays another way is that payment: a till's whole copy of the row sent again (the authorisation's `gateway_action`, `gateway_status` and card transaction still in it, after a lost answer, say) is stored and answered as the first write that paid another way was, without the gateway columns the payment leaves empty; the same holds over a declined operation paid another way. A write that names that authorisation as approved again with a card's `method` (`gateway_action` `AUTH`, `gateway_status` `APPROVED` and a card transaction: a till's earlier copy of the card payment written back) is answered with type `error` (condition `conflict`, text `payment A-1: paid by CASH; the authorisation … is not captured for it (a card payment after all goes under a payment id of its own)`), not stored, and the authorisation sent again (`use_gateway` 1) is answered with the payment as stored. While a capture of the authorisation under another payment `id` is at work (or its process stopped and the server is to record what it did), a write that pays it another way is answered with type `error` (condition `conflict`, text `card operation in progress: CAPTURE of authorisation … of payment A-1 under payment C-1`), not stored. A write that names no gateway call never makes what a gateway or a card terminal decided into money moved. Over an authorisation not yet captured it keeps the authorisation's gateway columns (those it leaves empty are the authorisation's, unless it pays another way, see above): a write that names another card transaction, `gateway_status` or `gateway_action` than the authorisation's (a declined capture's answer written back, with `gateway_action` `CAPTURE` and the declined card transaction) is answered with type `error` (condition `conflict`, text `payment A-1: AUTH approved for 10.00, not captured; its gateway_action stays AUTH, not CAPTURE (an authorisation is captured by a card operation, use_gateway 1, or by settlement; a void writes gateway_action VOID)`), not stored: the authorisation stays open and capturable. Over a payment whose card operation moved nothing (a sale or authorisation the gateway declined, or answered `DUPLICATE`; a declined capture under a payment `id` of its own; a card terminal's payment whose results the server recorded were all declined) a write whose `method` is still a card's keeps the payment's `status` and gateway columns, whatever it says of them, and stores the rest (a note): it is answered type `result` with the row as stored (`status` `DECLINED`), and the store's stations get that row. A write whose `method` is `CASH`, `GIFTCARD` or `VOUCHER` (the customer paid another way) is stored as that payment (`status` `APPROVED`), without the declined operation's gateway columns (those it repeats are stored empty); the declined card transaction stays as the record of the decline. A card operation under the payment `id` (`use_gateway` 1) goes to the gateway as ever, and a write carrying a card terminal's result (`gateway_kind` `PAX`, the result in `ext_info`) is the terminal's answer, stored as the till recorded it. Only the card transactions the server recorded from a gateway's or a card terminal's answer are what moved money: they close an authorisation (a capture or post-authorisation naming its card transaction in `master_id`: a gateway's capture closes a gateway's authorisation, a card terminal's post-authorisation a terminal's), answer a card operation again and count in settlement and the reports; a card transaction a station writes itself (`urn:xmpp:zvcreditcard`) does none of that (see there). So the day's reports count what the gateway moved. A process settles only the payments of the stores it holds (or that no process holds, which it takes first).
- Payment and card transaction `masked_payment_account` (`urn:xmpp:zvpayment`, `urn:xmpp:zvcreditcard`, whatever the row's `use_gateway`, `gateway_kind` or action): no card number is kept, answered or copied in full. The server keeps its masked form, every digit but the last four replaced by `*` and the rest of the text as sent (`4111111111111111` is `************1111`, `4111 1111 1111 1111` is `**** **** **** 1111`, `4111-1111-1111-1111` is `****-****-****-1111`); the answer and the copies to the store's stations carry that form, so a till that keeps the row as answered holds it in place of what it sent, and a row sent back so is the row stored. A text of four digits or fewer (a masked number among them) is kept as sent. Rows an earlier version stored with a whole number are masked once, at the first start of this version. The log shows a card number wherever it stands, in one run of digits or in groups written with blanks or dashes, as `***` and its last four digits.
- Order `status`: the day-end figures count `PAID`, `CANCEL` (as voided), `REFUND` (as refunded), every other status as open. Order line `status` `VOID` and `DELETE` are left out of item figures; line `kind` `DISCOUNT` counts as a discount.
- Order report (`urn:xmpp:zvorderreport`) `kind`: `DRIVER` (`sql` is a WHERE clause over `relation_tb`; the orders named by the `rhs` of the relations found), `TOTAL` (the store's orders and its approved payments of the period), anything else or empty (`sql` is a WHERE clause over `order_tb`; empty: the orders of the query's `store`).
- `daily_sequence` of an order: `-1` asks for the store's next number of the day; absent or empty is stored as `0`.
- Store setting `timezone` (`urn:xmpp:zvstoreinfo`): hours east of UTC, whole, halves or quarters, from -12 to 14 (`2`, `-3.5`, `5.5` or `+05:30`, `5.75` or `+05:45`); any other value is refused with `bad-request` (`value refused: value of row 1 (name=timezone) is not a time zone ...`). The store's day (its daily numbers) starts at its own midnight: with `5.5`, at 18:30 UTC.
- Report `sql` (the order, payment, item, expense, salary and task-log reports): a clause of the report's own statement, starting with `WHERE` (or with `GROUP BY`, `ORDER BY` or `LIMIT`); any other text (`store='store1@zorvik'`) is refused with `bad-request` and `report refused: the sql must start with WHERE ...`.

## One day's figures

A manager's end-of-day screen reads several reports over the same period (`start` to `end`, in the server's clock, as `created_on` is stamped). A period includes both its ends, in every report and id search and in the stored day-end reports: a day is `start="2026-12-01 00:00:00"` to `end="2026-12-01 23:59:59"`, and a sale stamped `2026-12-01 00:00:00` counts on the 1st only. An `end` of the next day's `00:00:00` would count a sale at midnight on two days. Each report has its own rule for what falls in the period, and the rules differ where a sale spans midnight:

| Report | An order counts when | A payment counts when |
|---|---|---|
| Order report (`urn:xmpp:zvorderreport`, `kind` empty or `DRIVER`) | its `created_on` (the time it was first stored) is in the period | its order counts, whenever it was paid (only `APPROVED` payments) |
| Order report of `kind` `TOTAL` | its `created_on` is in the period | its own `created_on` is in the period (`APPROVED` payments of the query's `store`), whenever its order was made; without `start` and `end`, no payment counts |
| Payment report (`urn:xmpp:zvpaymentreport`) | (no orders) | its own `created_on` is in the period and the `sql` finds it (every `status` unless the `sql` says which) |
| Item report (`urn:xmpp:zvorderdetailreport`) | its `created_on` is in the period; its lines count by its `status` | (no payments: `PAID` orders are the paid group) |
| Expense report (`urn:xmpp:zvexpensereport`) | (no orders) | (no payments); an expense counts when its `time_stamp` is in the period |
| Cash search (`urn:xmpp:zvcashsearch`) | (no orders) | (no payments); a drawer's shift is found when its `created_on` is in the period |

A payment's `created_on`, a shift's `created_on` and an expense's `time_stamp` are stamped with the server's time of the write when a row comes without them (the answer carries the stamp), and a row written again without them keeps the stamp it has. A payment that is authorised or whose money moved keeps its `created_on` whatever a later write stamps.

An authorisation captured under another payment `id` (the capture's card transaction names the authorisation's as its master) is counted through that payment where the reports count it (an `APPROVED` `SALE` or `TIP_SALE`): the order report (every `kind`), the payment report (the summary and the tips) and the day-end figures leave the authorisation out then, so the money is counted once. The payment report's summary and tips, and `TOTAL`'s payments, are each read by one statement, as of one moment: a capture committed while the report runs is counted once, as the authorisation or as its capture. They are answered whatever the number of such captures in the period (a year's), and a store's figures, and what they cost, are the same whichever of its stations, managers or operators asks, whatever other stores hold.

Example: an order opened at 23:50 on the 11th and paid 7.00 in cash at 00:10 on the 12th. The 11th's order report has the 7.00 under `Cash Sale`; the 11th's `TOTAL` and payment report have no cash. On the 12th it is the other way round: the order report has no cash (the order was made on the 11th), `TOTAL` and the payment report (`SALE_SUM` `CASH`) have the 7.00. Adding the order report of the 11th to the `TOTAL` of the 12th counts the sale twice; use one rule for a day's total: `TOTAL` or the payment report for the money taken in the day, the order report for the sales of the orders made in the day.

## Times and money

- **One clock.** Every date-time the server stamps (an order's or a payment's `created_on` written without one, the `created_on` it writes on the rows of most namespaces) and every period it compares (`start` and `end` of reports and id searches) is the server's local time, `yyyy-MM-dd hh:mm:ss` without a zone: the clock of the server's host. `urn:xmpp:time` answers it: `utc` is the time in UTC and `tzo` the server's offset from UTC, so `utc` + `tzo` is the server's local time a period is read in (`<tzo>+01:00</tzo><utc>2026-12-14T09:00:00Z</utc>`: a station's `start="2026-12-14 00:00:00"` means midnight at UTC+1). A station in another time zone converts its times to that clock. The periods: the order report and the item report read orders by `created_on`; `TOTAL` and the payment report read payments by `created_on`; the cash search (`urn:xmpp:zvcashsearch`) and the other id searches read their table's `created_on`; the expense report reads `time_stamp`, the task-log report `start`, the salary report `created_on`.
- **Gift-card movements of a day.** `urn:xmpp:zvgiftcardstatussearch` takes no period: put the day into its `sql`. Each movement's `created_on` is stamped by the server at the write (its local time), is not a row attribute (a get answers `time_stamp`, the station's own time), and is what the day's search reads (see its example).
- **Money to cents.** The money of an order (`price_no_tax`, `price_with_tax`, `tax_price`, `discount_by_credit`, `gratitude_by_credit`) is rounded to cents when it is written, halves upward (`0.125` is stored and answered as `0.13`). Payments, order lines, cash movements and expenses are stored as sent; report sums add the stored values and are written with up to 15 significant digits (no further rounding).
- **Flags.** `open` of an order is a flag: any number but 0 is stored and answered as 1 (`open="2"` gives `open="1"`, as the second example of `urn:xmpp:zvorder` shows); absent or empty is 0.

## Login and TLS

SASL PLAIN (and DIGEST-MD5) with the account's local part as the user name, spelled as stored (`till1`, not `till1@zorvik` and not `Till1`: either is refused with `not-authorized`) and its password, then resource binding. A refused login leaves the stream open for another try on it, up to `login_attempts` (3 by default, see [Configuration](configuration.md)); the last refused one is followed by the stream error `policy-violation` and the stream's end, so a client tells a wrong password from a lost connection. Guessing costs time: after a few refused logins from one address within a minute (5), each further refusal from that address is sent only after a wait, a quarter of a second at first and twice as long each time, up to `login_refusal_delay_seconds` (4 s by default); a right password is answered at once, and other addresses are not slowed. A login while the server is stopping is answered with `<failure><temporary-auth-failure/></failure>`: try again later (on another process, or once this one is back). When the server has a certificate and `tls_required` is on (the default with a certificate), the first stream offers only STARTTLS (`<required/>`); a login attempt before it is answered with `<failure><encryption-required/></failure>` and the stream is closed. A self-signed certificate is common: a station then either trusts that certificate (its file) or skips the check.

## The registration login (raw XML)

The registration server (`enable_out_of_band_server`, port `port`+1) takes any login name that is a JSON object with a text `NAME` (`{"NAME":"setup"}`) and an empty password, and only creates accounts. Such a name is no valid XMPP user name, so a standard library refuses it: send the login as raw XML (after STARTTLS where TLS is configured). The PLAIN message is zero byte, name, zero byte, empty password, in base64. The accounts below are the ones the examples of this file use, but for the operator:

```xml
<stream:stream to="zorvik" xmlns="jabber:client" xmlns:stream="http://etherx.jabber.org/streams" version="1.0">
<auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl" mechanism="PLAIN">%1</auth>
  <!-- <success xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/> -->
<stream:stream to="zorvik" xmlns="jabber:client" xmlns:stream="http://etherx.jabber.org/streams" version="1.0">
<iq type="set" id="b1"><bind xmlns="urn:ietf:params:xml:ns:xmpp-bind"><resource>setup</resource></bind></iq>
<iq type="set" id="a1"><query xmlns="urn:xmpp:zvuser"><item bjid="store1@zorvik" passcode="store1-password"/><item bjid="owner1@zorvik" passcode="owner1-password"/><item bjid="till1@zorvik" passcode="till1-password"/><item bjid="till2@zorvik" passcode="till2-password"/><item bjid="kitchen1@zorvik" passcode="kitchen1-password"/><item bjid="pax1@zorvik" passcode="pax1-password"/><item bjid="anna@zorvik" passcode="anna-password"/></query></iq>
```

An account listed in `operator_accounts` is never created through the server, on either port: a request that would create one is refused, whoever sends it. The installation writes it into the database itself, its password encrypted under the configured `password_key` (`an_opaque_phrase_for_pwd` unless the configuration sets another); the examples' operator (`ops@zorvik` is listed in `operator_accounts`):

```sql
INSERT INTO user_tb (gid, password) VALUES ('ops@zorvik', AES_ENCRYPT('ops-password', '<password_key>'));
```

`password_key` is set before the first account is made, this one or the first through the registration server: the server stores every password encrypted under it and never encrypts a stored one again, so under another key each stored password reads as none and its account's logins are refused (`not-authorized`); changing the key is an operator's step with the server stopped (see `docs/operations.md`, "The password key").

## The first records of a store (raw XML)

Once its account exists, the store's account (`store1@zorvik`, resource `office`) logs in on the client port, names its owner and registers its stations; a station then belongs to the store and logs in with its own account.

```xml
<iq type="set" id="s1"><query xmlns="urn:xmpp:zvstore" store="store1@zorvik"><item owner="owner1@zorvik" store="store1@zorvik" status="ACTIVE"/></query></iq>
<iq type="result" id="s1" to="store1@zorvik/office"><query xmlns="urn:xmpp:zvstore"><item owner="owner1@zorvik" store="store1@zorvik" status="ACTIVE"/></query></iq>
<iq type="set" id="t1"><query xmlns="urn:xmpp:zvstation" store="store1@zorvik"><item store="store1@zorvik" station="till1@zorvik" status="ACTIVE"/><item store="store1@zorvik" station="till2@zorvik" status="ACTIVE"/><item store="store1@zorvik" station="kitchen1@zorvik" status="ACTIVE"/><item store="store1@zorvik" station="pax1@zorvik" status="ACTIVE"/></query></iq>
<iq type="result" id="t1" to="store1@zorvik/office"><query xmlns="urn:xmpp:zvstation" store="store1@zorvik"><item store="store1@zorvik" station="till1@zorvik" status="ACTIVE"/><item store="store1@zorvik" station="till2@zorvik" status="ACTIVE"/><item store="store1@zorvik" station="kitchen1@zorvik" status="ACTIVE"/><item store="store1@zorvik" station="pax1@zorvik" status="ACTIVE"/></query></iq>
<iq type="set" id="e1"><query xmlns="urn:xmpp:zvemployee" store="store1@zorvik"><item store="store1@zorvik" employee="anna@zorvik" status="ACTIVE"/></query></iq>
<iq type="result" id="e1" to="store1@zorvik/office"><query xmlns="urn:xmpp:zvemployee" store="store1@zorvik"><item store="store1@zorvik" employee="anna@zorvik" status="ACTIVE"/></query></iq>
```

The examples below are sent in this order by `till1@zorvik/till` unless the answer names another address (`store1@zorvik/office`, `anna@zorvik/till`, the operator `ops@zorvik/desk`); `till2`, `kitchen1/printer` and `pax1/terminal` are logged in meanwhile.

)zv");
    // Replaces the %1 of the auth element and returns the result as a new string. The base64
    // alphabet is letters, digits, plus, slash and the equals sign, all ASCII, so reading it as
    // Latin-1 loses nothing and the value can stand inside the XML example without escaping. If
    // the marker were removed from the text, arg would find nothing to replace, return the text
    // without the login message and only log a warning at run time, so the marker and this call
    // have to be changed together.
    return text.arg(QString::fromLatin1(plain));
}
