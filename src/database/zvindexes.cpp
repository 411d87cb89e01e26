#include "database/zvindexes.h"
#include "database/zvmariadb.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using ZVIndexes::Index;

// table, columns (comma-separated), why.
struct Row
{
    const char *table;
    const char *columns;
    const char *why;
};

const char kByStore[] = "gets and searches of one store";

const Row kRows[] = {
    // Orders: what a till, a kitchen screen and the reports read most.
    {"order_tb", "store,created_on", "order search of a store; order, item-sales and driver reports of a day; day-end totals"},
    {"order_tb", "store,order_id", "an order by its id, read through the station views (which reach a table by its store)"},
    {"order_tb", "store,sequence", "a store's newest orders by running number (order search, the tills' order lists)"},
    {"order_detail_tb", "order_id", "the lines of an order (line search, item-sales report, the order road)"},
    {"order_detail_tb", "store,created_on", "line search of a store over a period"},
    {"order_detail_tb", "store,order_id", "the lines of an order, read through the station views (which reach a table by its store)"},
    {"order_status_tb", "order_id", "the statuses of an order"},
    {"order_status_tb", "store,created_on", "status search of a store over a period"},
    {"order_status_tb", "store,order_id", "the statuses of an order, read through the station views"},
    {"order_details_note_tb", "order_details_id", "the notes of an order line (the note view reaches its store through the line)"},
    {"order_reason_tb", "store", kByStore},
    {"open_tab_tb", "store", kByStore},
    // Payments.
    {"payment_tb", "store,created_on", "payment search of a store; payment and tip reports of a day; day-end totals"},
    {"payment_tb", "order_id", "the payments of an order (order and driver reports)"},
    {"payment_tb", "store,order_id", "the payments of an order, read through the station views"},
    {"credit_card_tb", "store,created_on", "card transaction search of a store over a period"},
    {"credit_card_tb", "order_id", "the card transactions of an order"},
    {"credit_card_tb", "store,order_id", "the card transactions of an order, read through the station views"},
    {"credit_card_tb", "master_id", "the server's own statement of the capture of an authorisation, under whatever "
                                    "payment"},
    {"credit_card_tb", "payment_id", "the server's own statement of the charge approved under a payment id, at each "
                                     "card operation"},
    {"credit_card_settle_tb", "store", kByStore},
    {"gate_way_tb", "store", kByStore},
    {"batch_tb", "store", kByStore},
    {"receipt_tb", "store", kByStore},
    // Stored value.
    {"gift_card_tb", "store", "gift card search of a store"},
    {"gift_card_status_tb", "card_number", "the entries of a gift card"},
    {"gift_card_status_tb", "store,card_number", "the entries of a gift card, read through the station views"},
    {"gift_card_status_tb", "store,created_on", "gift card entry search of a store over a period"},
    {"customer_tb", "store", "customer search of a store"},
    {"cash_tb", "store,created_on", "cash (shift) search of a store over a period"},
    {"cash_count_tb", "store", kByStore},
    {"voucher_tb", "store", kByStore},
    // Time keeping and staff.
    {"task_log_tb", "store,start", "task log search and task-log report of a store over a period"},
    {"salary_tb", "store,created_on", "salary search and salary report of a store over a period"},
    {"expense_tb", "store,time_stamp", "expense search and expense report of a store over a period"},
    {"training_tb", "store", kByStore},
    {"training_detail_tb", "training_id", "the details of a training (the detail view reaches its store through it)"},
    {"over_time_tb", "store", kByStore},
    {"scheduler_tb", "store", kByStore},
    {"time_chart_tb", "store", kByStore},
    {"group_tb", "store", kByStore},
    {"user_group_tb", "store", kByStore},
    {"group_author_tb", "store", kByStore},
    {"author_tb", "store", kByStore},
    {"email_tb", "store", kByStore},
    // Synchronisation.
    {"change_list_tb", "store,created_on", "change list search of a store since a time"},
    {"relation_tb", "store", kByStore},
    {"relation_tb", "lhs", "the relations of an order (driver report: its customer)"},
    {"relation_tb", "rhs", "the relations of an order (driver report: its driver)"},
    {"relation_tb", "store,lhs", "the relations of a row, read through the station views"},
    {"relation_tb", "store,rhs", "the relations of a row, read through the station views"},
    {"meta_tb", "store", kByStore},
    // Menu.
    {"menu_tb", "store", "menu search and get of a store"},
    {"modifier_tb", "store", kByStore},
    {"menurows_tb", "store", "menu rows search of a store"},
    {"menu_schedule_tb", "store", kByStore},
    {"menu_group_tb", "store", kByStore},
    {"quantity_tb", "store", kByStore},
    {"dineinpage_menu_tb", "store", kByStore},
    {"page_tb", "store", kByStore},
    // Floor.
    {"table_tb", "store", kByStore},
    {"user_table_tb", "store", kByStore},
    {"room_tb", "store", kByStore},
    {"room_table_tb", "store", kByStore},
    {"layout_tb", "store", kByStore},
    {"house_tb", "store", kByStore},
    {"house_room_tb", "store", kByStore},
    {"station_house_tb", "store", kByStore},
    {"wait_list_tb", "store,arrival", "wait list search of a store by arrival"},
    {"wait_list_tb", "sequence", "the server's own statement of the next wait-list number (in its procedure): the "
                                 "greatest one, read at the index's end without a lock, whatever the other stores' "
                                 "lists hold"},
    {"reservation_tb", "store,arrival", "reservation search of a store by arrival"},
    // Conversations: the station views start at the sender's threads.
    {"thread_roster_tb", "bjid", "the threads a person is a member of, read through the station views"},
    {"thread_tb", "owner", "the threads a person owns, read through the station views"},
    {"message_tb", "thread_id", "the messages of a thread, read through the station views"},
    {"message_status_tb", "thread_id", "the read statuses of a thread's messages, read through the station views"},
    {"presence_tb", "gid_to", "the presences sent to a person (the server's look-up; read through the station views)"},
    // A roster item reads one pair of persons both ways: the friend rows and
    // the waiting requests of that pair alone, however many the person has.
    {"roaster_tb", "gid_self,gid_friend", "the server's own statement of one pair of friends, either way (a roster "
                                          "item, a revocation)"},
    {"presence_tb", "gid_from,gid_to", "the server's own statement of the requests between two persons (a roster "
                                       "item, a revocation)"},
    // Accounts: the rows of a person.
    {"file_tb", "jid", "the files of an account"},
    {"qrcode_tb", "bjid", "the codes of an account"},
    {"coordinate_tb", "bjid", "the coordinates of an account"},
    {"ident_tb", "gid", "the identities of an account"},
    {"coupon_tb", "gid", "the coupons of an account"},
    {"credit_card_settle_schedule_tb", "bjid", "the settlement schedule of an account"},
    {"global_payment_tb", "bjid", "the global payments of an account"},
    {"global_balance_tb", "bjid", "the global balance of an account"},
    {"transfer_tb", "bjid", "the transfers of an account"},
    {"callerid_tb", "bjid", "the caller ids of an account"},
    {"cashdrawer_tb", "bjid", "the cash drawer events of an account"},
};

QVector<Index> build()
{
    QVector<Index> out;
    for (const Row &r : kRows) {
        Index i;
        i.table = QString::fromLatin1(r.table);
        i.columns = QString::fromLatin1(r.columns).split(QLatin1Char(','));
        i.name = QStringLiteral("zv_") + i.columns.join(QLatin1Char('_'));
        i.why = QString::fromLatin1(r.why);
        out << i;
    }
    return out;
}

// The names of the indexes the tables already have, as "table.index".
QSet<QString> existing(QSqlDatabase &db, const QString &schema, bool *ok)
{
    QSet<QString> out;
    QSqlQuery q(db);
    const QString sql = QStringLiteral("SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
                                       "WHERE TABLE_SCHEMA = ")
        + (schema.isEmpty() ? QStringLiteral("DATABASE()") : QStringLiteral("?"));
    *ok = q.prepare(sql);
    if (!schema.isEmpty())
        q.addBindValue(schema);
    *ok = *ok && q.exec();
    while (*ok && q.next())
        out.insert(q.value(0).toString() + QLatin1Char('.') + q.value(1).toString());
    return out;
}

} // namespace

namespace ZVIndexes {

const QVector<Index> &all()
{
    static const QVector<Index> v = build();
    return v;
}

QString createStatement(const Index &index, const QString &schema)
{
    QStringList cols;
    for (const QString &c : index.columns)
        cols << QLatin1Char('`') + c + QLatin1Char('`');
    const QString table = schema.isEmpty() ? QStringLiteral("`%1`").arg(index.table)
                                           : QStringLiteral("`%1`.`%2`").arg(schema, index.table);
    return QStringLiteral("CREATE INDEX IF NOT EXISTS `%1` ON %2 (%3)").arg(index.name, table, cols.join(QStringLiteral(", ")));
}

QString create(QSqlDatabase &db, const QString &schema)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_]*$"));
    if (!plain.match(schema).hasMatch())
        return QStringLiteral("unusable database name");
    bool read = false;
    const QSet<QString> have = existing(db, schema, &read);
    QStringList missing;
    for (const Index &i : all())
        if (!read || !have.contains(i.table + QLatin1Char('.') + i.name))
            missing << createStatement(i, schema);
    if (missing.isEmpty())
        return QString();

    // Most of a CREATE INDEX on a new, empty table is the database's own
    // commit of the changed table: a few at once take a fraction of the time.
    const int workers = qMin(4, int(missing.size()));
    std::mutex lock;
    QStringList failures;
    int next = 0;
    auto work = [&](QSqlDatabase conn) {
        for (;;) {
            QString statement;
            {
                std::lock_guard<std::mutex> g(lock);
                if (next >= missing.size())
                    return;
                statement = missing.at(next++);
            }
            QSqlQuery q(conn);
            if (!q.exec(statement)) {
                std::lock_guard<std::mutex> g(lock);
                failures << statement + QStringLiteral(": ") + q.lastError().text();
            }
        }
    };
    std::vector<std::thread> threads;
    const QString source = db.connectionName();
    // The helpers' sessions are of the same group as the caller's (a stop
    // that ends the caller's ends them too).
    const QString group = ZVMariaDb::sessionGroup(db);
    for (int w = 1; w < workers; ++w) {
        threads.emplace_back([&, w] {
            ZVMariaDb::setThreadSessionGroup(group);
            const QString name = QStringLiteral("zv_indexes_") + QString::number(w) + QLatin1Char('_')
                + QUuid::createUuid().toString(QUuid::Id128);
            {
                QSqlDatabase conn = QSqlDatabase::cloneDatabase(source, name);
                if (conn.open())
                    work(conn);
                conn.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
    }
    work(db);
    for (std::thread &t : threads)
        t.join();
    return failures.join(QStringLiteral("; "));
}

} // namespace ZVIndexes
