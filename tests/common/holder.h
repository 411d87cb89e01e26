#pragma once

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include "testdatabase.h"

// A session of the test's own on the server's database (a station of
// another process, a person at the database's console): it takes locks and
// holds them until it goes.
class Holder
{
public:
    explicit Holder(const QString &database)
        : m_name(QStringLiteral("zv_holder_") + QUuid::createUuid().toString(QUuid::Id128))
    {
        QSqlDatabase db = TestDatabase::connection(m_name, database);
        m_open = db.open();
    }
    ~Holder()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            QSqlQuery(db).exec(QStringLiteral("UNLOCK TABLES"));
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    bool exec(const QString &sql)
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        if (!q.exec(sql)) {
            qWarning() << sql << q.lastError().text();
            return false;
        }
        while (q.next()) {
        }
        return true;
    }
    // The rows a statement with bound values read (a SELECT ... FOR UPDATE
    // takes their locks), or -1 when it failed.
    int rows(const QString &sql, const QVariantList &binds = {})
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        q.prepare(sql);
        for (const QVariant &b : binds)
            q.addBindValue(b);
        if (!q.exec()) {
            qWarning() << sql << q.lastError().text();
            return -1;
        }
        int n = 0;
        while (q.next())
            ++n;
        return n;
    }
    bool isOpen() const { return m_open; }

private:
    QString m_name;
    bool m_open = false;
};
