#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sidsearchhandler.h"
#include "server/spersonmanager.h"
#include "staff/sstaffhandlers.h"
#include "staff/suser.h"
#include "staff/suserhandler.h"

namespace {
template<typename H> void addHandler(SEntityRegistry &registry, const char *extension)
{
    registry.registerHandler(QString::fromLatin1(extension),
                             [](InBandServer *s, SPersonManager *pm) { return new H(s, pm, s); });
}

SSearchDesc staffSearch(const char *ns)
{
    SSearchDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.rule.tables = StaffDescs::searchTables();
    d.rule.secretColumns = StaffDescs::searchSecretColumns();
    return d;
}

void addSearch(SEntityRegistry &registry, const char *extension, const SSearchDesc &desc)
{
    registry.registerHandler(QString::fromLatin1(extension), [desc](InBandServer *s, SPersonManager *pm) {
        return new SIdSearchHandler(s, pm, s, desc);
    });
}
}

void registerStaffEntities(SEntityRegistry &registry)
{
    addHandler<SGroupHandler>(registry, "SGroup");
    addHandler<SUserGroupHandler>(registry, "SUserGroup");
    addHandler<SEmployeeHandler>(registry, "SEmployee");
    addHandler<SUserSsnHandler>(registry, "SUserSsn");
    addHandler<SAuthorHandler>(registry, "SAuthor");
    addHandler<SUserCardHandler>(registry, "SUserCard");
    addHandler<SUserCodeHandler>(registry, "SUserCode");
    addHandler<SPageHandler>(registry, "SPage");
    addHandler<SGroupAuthorHandler>(registry, "SGroupAuthor");
    addHandler<SSuperUserHandler>(registry, "SSuperUser");
    addHandler<SQRCodeHandler>(registry, "SQRCode");
    addHandler<SIdentHandler>(registry, "SIdent");

    addSearch(registry, "SUserSearch", staffSearch("urn:xmpp:zvusersearch"));
    addSearch(registry, "SQRCodeSearch", staffSearch("urn:xmpp:zvqrcodesearch"));
    addSearch(registry, "SIdentSearch", staffSearch("urn:xmpp:zvidentsearch"));

    // The station sends the tail of "SELECT employee FROM store_employee_tb ";
    // a valid start and end narrow it to rows created in that period.
    SSearchDesc employees = staffSearch("urn:xmpp:zvemployeesearch");
    employees.shape = SSearchDesc::Prefix;
    employees.prefix = QStringLiteral("SELECT employee FROM store_employee_tb ");
    employees.wire.hasPeriod = true;
    employees.periodColumn = QStringLiteral("created_on");
    employees.keyColumn = QStringLiteral("employee");
    addSearch(registry, "SEmployeeSearch", employees);
}

// Both servers take user-account stanzas (the registration server only
// creates accounts): the extension behind the gate and the ping, and one
// handler per server.
void registerStaffServerExtensions(Server &server)
{
    auto *handler = new SUserHandler(&server, server.personManager(), &server);
    auto *user = new SUser;
    server.addServerExtension(user);
    QObject::connect(user, &SUser::iqReceived, handler, &SUserHandler::handleIq);
}
