#include "serverconfig.h"

#include "testdatabase.h"

namespace serverconfig {

QJsonObject database(const QString &databaseName, quint16 port, const QString &domain, const QString &databaseUser)
{
    QJsonObject o;
    o.insert(QStringLiteral("database_name"), databaseName);
    o.insert(QStringLiteral("server"), domain);
    o.insert(QStringLiteral("port"), int(port));
    o.insert(QStringLiteral("database_user"), databaseUser.isEmpty() ? TestDatabase::userText() : databaseUser);
    o.insert(QStringLiteral("database_password"), TestDatabase::password());
    return o;
}

QJsonObject process(const QString &databaseName, quint16 port, const QString &logFolder, const QString &domain,
                    const QString &databaseUser)
{
    QJsonObject o = database(databaseName, port, domain, databaseUser);
    o.insert(QStringLiteral("log_output_path"), logFolder);
    o.insert(QStringLiteral("use_free_checker"), true);
    o.insert(QStringLiteral("enable_out_of_band_server"), false);
    o.insert(QStringLiteral("enable_report_generation"), false);
    o.insert(QStringLiteral("enable_credit_card_settle"), false);
    o.insert(QStringLiteral("card_gateway_ledger"), QString());
    return o;
}

} // namespace serverconfig
