#include "server/inbandserver.h"
#include "server/sentityregistry.h"
#include "server/sidsearchhandler.h"
#include "staff/sstaffhandlers.h"

namespace {
// A staff entity: its handler built from the description of its extension.
template<typename H = SStaffHandler> void addEntity(SEntityRegistry &registry, const char *extension)
{
    const QString name = QString::fromLatin1(extension);
    registry.registerHandler(name, [name](InBandServer *s, SPersonManager *pm) { return new H(s, pm, s, name); });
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
    addEntity(registry, "SGroup");
    addEntity(registry, "SUserGroup");
    addEntity(registry, "SEmployee");
    addEntity<SUserSsnHandler>(registry, "SUserSsn");
    addEntity<SAuthorHandler>(registry, "SAuthor");
    addEntity<SUserCardHandler>(registry, "SUserCard");
    addEntity<SUserCodeHandler>(registry, "SUserCode");
    addEntity<SPageHandler>(registry, "SPage");
    addEntity(registry, "SGroupAuthor");
    addEntity(registry, "SSuperUser");
    addEntity(registry, "SQRCode");
    addEntity(registry, "SIdent");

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
