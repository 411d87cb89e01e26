// The staff entities: their descriptions, their handlers and the staff searches.
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "frame/sidsearchhandler.h"
#include "frame/spersonmanager.h"
#include "frame/spersonrows.h"
#include "staff/sstaffhandlers.h"
#include "staff/suser.h"
#include "staff/suserhandler.h"

namespace {
// The second argument is given where the table's column is named differently from the stanza
// attribute: `group` is stored in `name`, `user` in `user_gid`.
ZVField text(const char *attr, const char *column = "")
{
    return ZVField{QString::fromLatin1(attr), ZVFieldType::Text, QString::fromLatin1(column)};
}
ZVField typed(const char *attr, ZVFieldType type, const char *column = "")
{
    return ZVField{QString::fromLatin1(attr), type, QString::fromLatin1(column)};
}

// Both lists are built during static initialisation, so desc() must not be called from another
// source file's static initialiser, where they may not exist yet.
const QList<ZVField> kStoreOnly = {text("store")};
const QList<ZVField> kStoreVersion = {text("store"), typed("version", ZVFieldType::Int)};

// Sets only what every staff entity needs; whatever a branch of desc() does not change afterwards
// keeps SEntityDesc's defaults.
SEntityDesc base(const char *ns, const char *table, const QList<ZVField> &query, const QList<ZVField> &fields)
{
    SEntityDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.wire.queryAttrs = query;
    d.wire.fields = fields;
    d.table = QString::fromLatin1(table);
    return d;
}

// Goes together with kStoreVersion: each entity described as versioned also takes `version` in its
// query. The path is passed in because it does not always follow the table's name: user_group_tb
// has /usergroup_tb.
void versioned(SEntityDesc &d, const char *path)
{
    d.version = SEntityDesc::IntVersion;
    d.path = QString::fromLatin1(path);
}

// The key lists stanza attributes, not columns: `user` for a row stored under user_gid. SGroup,
// SQRCode and SIdent have an id of their own and do not come through here.
void keyed(SEntityDesc &d, const QStringList &key)
{
    d.newIdAttr.clear();
    d.keyAttrs = key;
}

// A person's row in a store, found by both keys in a get and answered under
// the request's store, without a from; a failed row is still echoed.
void storePerson(SEntityDesc &d, const QStringList &key)
{
    keyed(d, key);
    d.getMode = SEntityDesc::RowAllKeys;
    d.getKeys = key;
    d.getReplyStore = true;
    d.setReplyFrom = false;
    // SStaffHandler::writeFailed reads this flag and adds the row to the reply beside the error.
    // SUserSsnHandler takes the number out of the row before it gets there.
    d.echoFailed = true;
}

// A staff entity: its handler built from the description of its extension.
template<typename H = SStaffHandler> void addEntity(SEntityRegistry &registry, const char *extension)
{
    // The handler's constructor needs this exact name: it selects the description, the form of the
    // failure log and, for cards and codes, the number's attribute.
    const QString name = QString::fromLatin1(extension);
    registry.addHandler<H>(name, name);
}

SSearchDesc staffSearch(const char *ns)
{
    SSearchDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.rule.tables = StaffDescs::searchTables();
    d.rule.secretColumns = StaffDescs::searchSecretColumns();
    return d;
}

}

// Called from SStaffHandler's constructor with the extension name, compared case-sensitively. A
// name without a branch gets a default-constructed description rather than an error, so a new
// entity needs its branch here as well as its line in registerStaffEntities().
SEntityDesc StaffDescs::desc(const QString &e)
{
    using T = ZVFieldType;
    if (e == QLatin1String("SGroup")) {
        SEntityDesc d = base("urn:xmpp:zvgroup", "group_tb", kStoreVersion,
                             {text("id"), text("group", "name"), text("status"), text("store"),
                              typed("unit_price", T::Double), typed("sequence", T::Int)});
        versioned(d, "/group_tb");
        // failWrite() trims the label and drops trailing colons and dots before it appends the
        // database's text: "error inserting group : " is answered as "error inserting group: " and
        // the error, while the log keeps the label as written here.
        d.failureLabel = QStringLiteral("error inserting group : ");
        return d;
    }
    if (e == QLatin1String("SUserGroup")) {
        SEntityDesc d = base("urn:xmpp:zvusergroup", "user_group_tb", kStoreVersion,
                             {text("user", "user_gid"), text("group_id"), typed("status", T::Bool), text("store")});
        versioned(d, "/usergroup_tb");
        keyed(d, {"user", "group_id", "store"});
        d.failureLabel = QStringLiteral("error inserting user group : ");
        return d;
    }
    if (e == QLatin1String("SEmployee")) {
        SEntityDesc d = base("urn:xmpp:zvemployee", "store_employee_tb", kStoreOnly,
                             {text("store"), text("employee"), text("status")});
        storePerson(d, {"store", "employee"});
        d.failureLabel = QStringLiteral("error inserting employee item ...");
        return d;
    }
    if (e == QLatin1String("SUserSsn")) {
        // SUserSsnHandler looks up `ssn`, `store` and `bjid` by these literal names. If `ssn` were
        // renamed here alone, the handler would no longer remove the number from answers and
        // forwarded copies, nor mask it in the log.
        SEntityDesc d = base("urn:xmpp:zvuserssn", "user_ssn_tb", kStoreOnly,
                             {text("bjid", "user_gid"), text("store"), text("ssn"), typed("status", T::Bool)});
        storePerson(d, {"bjid", "store"});
        d.failureLabel = QStringLiteral("error inserting user ssn item ...");
        return d;
    }
    if (e == QLatin1String("SAuthor")) {
        // Rows carry no store: every row is written under the query's store.
        SEntityDesc d = base("urn:xmpp:zvauthor", "author_tb", kStoreOnly,
                             {text("jid", "user_gid"), text("page", "page_name"), typed("status", T::Bool)});
        // The store is not part of the key, so a user has one grant per page across all stores. If
        // store A holds it and store B writes it, SAuthorHandler's statement leaves the status
        // alone, and writeRow() then finds A as the holder and refuses the row.
        keyed(d, {"jid", "page"});
        d.getMode = SEntityDesc::QueryStore;
        d.getReplyStore = true;
        d.echoFailed = true;
        return d;
    }
    if (e == QLatin1String("SUserCard") || e == QLatin1String("SUserCode")) {
        const bool card = e == QLatin1String("SUserCard");
        // SUserTokenHandler puts the table and the number's attribute name straight into its
        // look-up, so card_number and code_number must be both attribute and column name. A
        // separate column name given here would not reach that query.
        SEntityDesc d = base(card ? "urn:xmpp:zvusercard" : "urn:xmpp:zvusercode",
                             card ? "user_card_tb" : "user_code_tb", kStoreVersion,
                             {text("bjid", "user_gid"), text("store"), text(card ? "card_number" : "code_number"),
                              typed("status", T::Bool)});
        versioned(d, card ? "/usercard_tb" : "/usercode_tb");
        // The number is not in the key: that only one user of a store holds it is kept by
        // SUserTokenHandler::claimNumber(). echoFailed stays unset because that handler's
        // writeFailed() adds the row itself, without the number sent.
        keyed(d, {"bjid", "store"});
        d.getMode = SEntityDesc::QueryStore;
        d.getReplyStore = true;
        d.setReplyFrom = false;
        d.failureLabel = card ? QStringLiteral("error inserting user card item ...")
                              : QStringLiteral("error inserting user code item ...");
        return d;
    }
    if (e == QLatin1String("SPage")) {
        // The date columns are not listed as fields; SPageHandler::boundRow() fills changed_on
        // from the bound created_on.
        SEntityDesc d = base("urn:xmpp:zvpage", "page_tb", {},
                             {text("name"), text("status"), text("store"), text("title"), text("body")});
        keyed(d, {"name", "store"});
        d.failureLabel = QStringLiteral("error inserting page : ");
        return d;
    }
    if (e == QLatin1String("SGroupAuthor")) {
        SEntityDesc d = base("urn:xmpp:zvgroupauthor", "group_author_tb", kStoreVersion,
                             {text("group_id"), text("page", "page_name"), typed("status", T::Bool), text("store")});
        versioned(d, "/groupauthor_tb");
        // Unlike a single user's grant, the store is part of this key, so two stores can each hold
        // a grant for the same group_id and page, and the plain SStaffHandler is enough.
        keyed(d, {"group_id", "page", "store"});
        d.echoFailed = true;
        return d;
    }
    if (e == QLatin1String("SSuperUser")) {
        SEntityDesc d = base("urn:xmpp:zvsuperuser", "super_user_tb", kStoreVersion,
                             {text("user"), typed("status", T::Bool), text("store")});
        versioned(d, "/superuser_tb");
        keyed(d, {"user", "store"});
        d.failureLabel = QStringLiteral("error inserting super user : ");
        return d;
    }
    if (e == QLatin1String("SQRCode")) {
        SEntityDesc d = base("urn:xmpp:zvqrcode", "qrcode_tb", {},
                             {text("id"), text("bjid"), text("prop"), text("status")});
        d.getKeys = QStringList{"id"};
        // None of the fields is a store, so no attribute may be named as one.
        d.storeAttr.clear();
        d.readsAsViews = true; // a record of the person it names
        d.setReplyFrom = false;
        d.echoFailed = true;
        d.failureLabel = QStringLiteral("error inserting qrcode ...");
        return d;
    }
    if (e == QLatin1String("SIdent")) {
        SEntityDesc d = base("urn:xmpp:zvident", "ident_tb", {},
                             {text("id"), text("bjid", "gid"), text("ident"), text("prop"), text("kind"),
                              text("status")});
        d.getKeys = QStringList{"id"};
        d.getMissingIsError = true;
        d.storeAttr.clear();
        d.readsAsViews = true; // a record of the person it names
        d.setReplyFrom = false;
        d.echoFailed = true;
        return d;
    }
    return SEntityDesc();
}

// Must know the same names as desc(). The form decides only what reaches the log; the error in the
// reply is built by failWrite() either way.
StaffFailureLog StaffDescs::failureLog(const QString &e)
{
    if (e == QLatin1String("SEmployee") || e == QLatin1String("SUserSsn") || e == QLatin1String("SUserCard")
        || e == QLatin1String("SUserCode") || e == QLatin1String("SQRCode"))
        return StaffFailureLog::LabelLine;
    // These two have no failureLabel in desc(), and this form prints none.
    if (e == QLatin1String("SAuthor") || e == QLatin1String("SGroupAuthor"))
        return StaffFailureLog::ErrorAndQuery;
    // Also logs the statement's bound values, though only while m_secrets is empty. An entity with
    // a secret field must fill m_secrets in beforeWrite() before it can use this form.
    if (e == QLatin1String("SIdent"))
        return StaffFailureLog::ErrorQueryBound;
    // Reached by SGroup, SUserGroup, SPage and SSuperUser, and by any name not listed above.
    return StaffFailureLog::Frame;
}

// staffSearch() puts this list into the rule of every staff search, so a table added here is
// opened to all of them at once.
QStringList StaffDescs::searchTables()
{
    // Accounts, employees, QR codes and identities: the rows the staff
    // searches find. Login cards and codes, numbers, groups and grants are
    // read through their own stanzas only.
    return {"user_tb", "store_employee_tb", "qrcode_tb", "ident_tb"};
}

// These repeat the number fields of SUserCard and SUserCode in desc() and have to change with
// them.
QStringList StaffDescs::searchSecretColumns()
{
    // Login codes and login-card numbers sign a person in.
    return {"code_number", "card_number"};
}

void registerStaffEntities(SEntityRegistry &registry)
{
    addEntity(registry, "SGroup");
    addEntity(registry, "SUserGroup");
    addEntity<SEmployeeHandler>(registry, "SEmployee");
    addEntity<SUserSsnHandler>(registry, "SUserSsn");
    addEntity<SAuthorHandler>(registry, "SAuthor");
    // SUserCardHandler and SUserCodeHandler are aliases of one class; only the extension name
    // tells the instances apart, and anything other than "SUserCode" is treated as a card.
    addEntity<SUserCardHandler>(registry, "SUserCard");
    addEntity<SUserCodeHandler>(registry, "SUserCode");
    addEntity<SPageHandler>(registry, "SPage");
    addEntity(registry, "SGroupAuthor");
    addEntity(registry, "SSuperUser");
    // Codes and identities are records of the person they name.
    addEntity<SPersonRows<SStaffHandler>>(registry, "SQRCode");
    addEntity<SPersonRows<SStaffHandler>>(registry, "SIdent");

    registry.addSearch(QStringLiteral("SUserSearch"), staffSearch("urn:xmpp:zvusersearch"));
    registry.addSearch(QStringLiteral("SQRCodeSearch"), staffSearch("urn:xmpp:zvqrcodesearch"));
    registry.addSearch(QStringLiteral("SIdentSearch"), staffSearch("urn:xmpp:zvidentsearch"));

    // The station sends the tail of "SELECT employee FROM store_employee_tb ";
    // a valid start and end narrow it to rows created in that period.
    SSearchDesc employees = staffSearch("urn:xmpp:zvemployeesearch");
    employees.shape = SSearchDesc::Prefix;
    // The blank at the end belongs to the prefix: it keeps the table's name apart from a tail that
    // begins with a word such as WHERE.
    employees.prefix = QStringLiteral("SELECT employee FROM store_employee_tb ");
    employees.wire.hasPeriod = true;
    employees.periodColumn = QStringLiteral("created_on");
    employees.keyColumn = QStringLiteral("employee");
    registry.addSearch(QStringLiteral("SEmployeeSearch"), employees);
}

// Both servers take user-account stanzas (the registration server only
// creates accounts): the extension behind the gate and the ping, and one
// handler per server.
void registerStaffServerExtensions(SHost &server)
{
    // One handler serves all user-account stanzas of this server. With the direct connection
    // below, handleIq() runs on whichever thread emits the signal, so state of a single request
    // does not belong in plain members.
    auto *handler = new SUserHandler(&server, server.personManager(), server.object());
    auto *user = new SUser;
    // Qt requires parent and child to live in the same thread, so this function has to run on the
    // thread of the server's object, which then deletes the extension with itself.
    user->setParent(server.object());
    // The signal is connected only after this, and a stanza emitted in between would reach no
    // handler: register before the server takes stanzas.
    server.addExtension(user);
    // Direct: the extension hands each stanza on from a request thread.
    QObject::connect(user, &SUser::iqReceived, handler, &SUserHandler::handleIq, Qt::DirectConnection);
}
