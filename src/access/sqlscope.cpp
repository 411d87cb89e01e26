#include "access/sqlscope.h"

QString SqlScope::stores(QVariantList &binds) const
{
    binds << sender << sender << sender << sender;
    return QStringLiteral("SELECT ? AS store UNION SELECT store FROM store_tb WHERE owner = ? "
                          "UNION SELECT store FROM store_employee_tb WHERE employee = ? "
                          "AND (status IS NULL OR status <> 'DELETE') "
                          "UNION SELECT store FROM station_tb WHERE station = ? "
                          "AND (status IS NULL OR status NOT IN ('DELETE', 'INACTIVE'))");
}
