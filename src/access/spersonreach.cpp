#include "access/spersonreach.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "database/zvpersonreach.h"
#include "database/zvquerycache.h"
#include "access/sqlscope.h"

namespace SPersonReach {

QString accounts(const SqlScope &scope, QVariantList &binds)
{
    return ZVStationViews::reachedAccounts(scope.sender, binds);
}

bool reaches(const QSqlDatabase &db, const SqlScope &scope, const QString &account)
{
    if (scope.all)
        return true;
    if (account.isEmpty() || scope.sender.isEmpty())
        return false;
    QVariantList binds;
    const QString reached = accounts(scope, binds);
    QSqlQuery q = zvPrepared(db, QStringLiteral("SELECT 1 FROM (%1) r WHERE r.a = ? LIMIT 1").arg(reached));
    for (const QVariant &v : qAsConst(binds))
        q.addBindValue(v);
    q.addBindValue(account);
    if (!q.exec()) {
        qDebug() << "cannot read whom" << scope.sender << "reaches:" << q.lastError().text();
        return false;
    }
    return q.next();
}

} // namespace SPersonReach
