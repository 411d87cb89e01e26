#pragma once
// Orders, payments, relations, salaries, task logs and expenses of two
// stores over two days (5 and 6 March 2024); the expected figures are
// worked out by hand in the tests.
#include <QStringList>
#include <QVariantList>

#include "testdatabase.h"

namespace fixture {

inline QString s1() { return QStringLiteral("s1@zorvik"); }
inline QString s2() { return QStringLiteral("s2@zorvik"); }
inline QString j(const char *user) { return QString::fromLatin1(user) + QStringLiteral("@zorvik"); }

// Users without a login (cashiers, drivers, customers); stores get theirs
// from the caller when they log in.
inline bool users(TestDatabase &db, const QStringList &names)
{
    for (const QString &n : names)
        if (!db.exec(QStringLiteral("INSERT IGNORE INTO user_tb (gid) VALUES (?)"), {n}))
            return false;
    return true;
}

inline bool load(TestDatabase &db)
{
    bool ok = users(db, {s1(), s2(), j("c1"), j("c2"), j("c3"), j("d1"), j("d2"), j("cust1"), j("owner")});
    // Both stores active (s1 twice: two owners), plus an inactive one.
    ok = ok && users(db, {j("s3")});
    ok = ok && db.exec("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVATE'), (?, ?, 'activate'), "
                       "(?, ?, 'ACTIVATE'), (?, ?, 'SUSPEND')",
                       {j("owner"), s1(), s1(), s1(), j("owner"), s2(), j("owner"), j("s3")});
    const char *orderSql =
        "INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, gratitude_by_credit, store, status, "
        "open, kind, cashier, num_of_adult, num_of_senior, num_of_kid, num_of_free, created_on) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const QList<QVariantList> orders = {
        {"o1", 10, 10.25, 0.5, 2, s1(), "PAID", 0, "DINE_IN", j("c1"), 2, 0, 1, 0, "2024-03-05 12:00:00"},
        {"o2", 20, 21.5, 1.5, 0, s1(), "PAID", 1, "TAKE_OUT", j("c2"), 1, 0, 0, 0, "2024-03-05 13:00:00"},
        {"o3", 5, 5.25, 0.25, 0, s1(), "CANCEL", 0, "DINE_IN", j("c2"), 1, 0, 0, 0, "2024-03-05 14:00:00"},
        {"o4", 3, 3, 0, 0, s1(), "paid", 0, "DINE_IN", j("c2"), 1, 0, 0, 0, "2024-03-05 15:00:00"},
        {"o5", 0, 0, 0, 0, s1(), "PAID", 0, "DINE_IN", j("c2"), 4, 0, 0, 0, "2024-03-05 16:00:00"},
        {"o6", 7, 7, 0, 0, s1(), "PAID", 0, "DINE_IN", j("c2"), 1, 0, 0, 0, "2024-03-06 10:00:00"},
        {"o7", 100, 100, 0, 0, s2(), "PAID", 0, "DINE_IN", j("c3"), 9, 0, 0, 0, "2024-03-05 12:00:00"},
        {"o8", 4, 4.25, 0.25, 0, s1(), "REFUND", 0, "DELIVERY", j("c2"), 2, 0, 0, 0, "2024-03-05 23:59:59"},
        {"o0", 9, 9, 0, 0, s1(), "PAID", 0, "DINE_IN", j("c2"), 1, 0, 0, 0, "2024-03-04 23:59:59"},
    };
    for (const QVariantList &o : orders)
        ok = ok && db.exec(QString::fromLatin1(orderSql), o);

    const char *paySql = "INSERT INTO payment_tb (id, status, card_type, action, method, total, amount, tender, tip, "
                         "refund, order_id, cashier, store, master_id, created_on) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const QList<QVariantList> payments = {
        {"p1", "APPROVED", "VISA", "SALE", "CREDIT", 12, 10, 12, 2, 0, "o1", j("c1"), s1(), "", "2024-03-05 12:05:00"},
        {"p2", "APPROVED", "", "TIP_SALE", "CASH", 23, 21.5, 25, 1.5, 0, "o2", j("c2"), s1(), "", "2024-03-05 13:05:00"},
        {"p3", "APPROVED", "MASTERCARD", "SALE", "CREDIT", 5.25, 5.25, 0, 0.5, 0, "o3", j("c1"), s1(), "",
         "2024-03-05 14:05:00"},
        {"p4", "APPROVED", "MASTERCARD", "REFUND", "CREDIT", 5.25, 5.25, 0, 0, 0, "o3", j("c1"), s1(), "p3",
         "2024-03-05 14:10:00"},
        {"p5", "DECLINED", "VISA", "SALE", "CREDIT", 99, 99, 0, 9, 0, "o1", j("c1"), s1(), "", "2024-03-05 12:01:00"},
        {"p6", "APPROVED", "SERVICE_FEE", "SALE", "CASH", 3, 3, 0, 0, 0, "o2", j("c2"), s1(), "",
         "2024-03-05 13:06:00"},
        {"p7", "APPROVED", "VISA", "VOID", "CREDIT", 7, 7, 0, 0, 0, "o1", j("c1"), s1(), "", "2024-03-05 12:30:00"},
        {"p8", "APPROVED", "VISA", "SALE", "CREDIT", 50, 50, 0, 5, 0, "o7", j("c3"), s2(), "", "2024-03-05 12:10:00"},
        {"p9", "APPROVED", "VISA", "SALE", "CREDIT", 8, 8, 0, 1, 0, "o6", j("c1"), s1(), "", "2024-03-06 10:05:00"},
    };
    for (const QVariantList &p : payments)
        ok = ok && db.exec(QString::fromLatin1(paySql), p);

    // o2's document with a service fee and a sub-order, linked under both stores.
    const QString doc = QStringLiteral("{\"fee\": 3, \"sub_orders\": [{\"order\": {\"order_id\": \"o9\"}}]}");
    ok = ok && db.exec("INSERT INTO menurows_tb (id, `rows`, kind, store) VALUES ('o2', ?, 'ORDER_2_CAP', ?), "
                       "('o2', ?, 'ORDER_2_CAP', ?)",
                       {doc, s1(), doc, s2()});
    ok = ok && db.exec("INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) VALUES "
                       "('r1', 'o2', ?, ?, 'OPEN_ORDER_2_CUSTOMER', 0), ('r2', ?, 'o2', ?, 'DRIVER_2_ORDER', 1), "
                       "('r3', ?, 'o2', ?, 'DRIVER_2_ORDER', 0), ('r4', ?, 'o1', ?, 'DRIVER_2_ORDER', 1)",
                       {j("cust1"), s1(), j("d1"), s1(), j("d2"), s1(), j("d1"), s1()});
    // The cashiers and drivers work for s1; cust1 is one of its customers.
    ok = ok && db.exec("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE'), "
                       "(?, ?, 'ACTIVE'), (?, ?, 'ACTIVE'), (?, ?, 'ACTIVE')",
                       {s1(), j("c1"), s1(), j("c2"), s1(), j("d1"), s1(), j("d2")});
    // Ties they agreed to (each wrote its own), so s1 reaches them.
    ok = ok && db.exec("INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?), "
                       "(?, ?, ?), (?, ?, ?), (?, ?, ?)",
                       {j("c1"), s1(), j("c1"), j("c2"), s1(), j("c2"), j("d1"), s1(), j("d1"), j("d2"), s1(), j("d2")});
    ok = ok && db.exec("INSERT INTO customer_tb (id, kind, bjid, store) VALUES ('cu1', 'MEMBER', ?, ?)",
                       {j("cust1"), s1()});
    ok = ok && db.exec("INSERT INTO vcard_tb (jid, first_name, last_name) VALUES (?, 'Ann', 'Lee'), (?, 'Dan', 'Rue'), "
                       "(?, 'Dee', 'Two')",
                       {j("c1"), j("d1"), j("d2")});
    ok = ok && db.exec("INSERT INTO vcard_address_tb (jid, locality, street, type) VALUES (?, 'Town', '1 Main', 1), "
                       "(?, 'Town', '2 Side', 2)",
                       {j("cust1"), j("cust1")});
    ok = ok && db.exec("INSERT INTO user_ssn_tb (ssn, user_gid, store, status) VALUES ('123-45-6789', ?, ?, 1), "
                       "('999-99-9999', ?, ?, 1)",
                       {j("c1"), s1(), j("c1"), s2()});

    const char *lineSql = "INSERT INTO order_detail_tb (id, order_id, kind, name, unit_price, `count`, tax, status, "
                          "store) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const QList<QVariantList> lines = {
        {"l1", "o1", "ITEM", "Burger", "2.5", "2", "0.08", "", s1()},
        {"l2", "o1", "ITEM", "Burger", "2.5", "1", "0.08", "VOID", s1()},
        {"l3", "o3", "ITEM", "Fries", "3", "1", "0.080", "NEW", s1()},
        {"l4", "o1", "DISCOUNT", "Promo", "-1", "1", "", "", s1()},
        {"l5", "o1", "DISCOUNT", "Promo", "-1", "1", "", "DELETE", s1()},
        {"l6", "o2", "ITEM", "Soda", "1.5", "3", "", "DELETE", s1()},
        {"l7", "o7", "ITEM", "Burger", "2.5", "5", "0.08", "", s2()},
    };
    for (const QVariantList &l : lines)
        ok = ok && db.exec(QString::fromLatin1(lineSql), l);

    const char *salarySql = "INSERT INTO salary_tb (id, user_gid, store, minutes, before_tax_pay, federal_tax_pay, "
                            "state_tax_pay, city_tax_pay, unemployment_pension_pay, after_tax_pay, created_on) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const QList<QVariantList> salaries = {
        {"sa1", j("c1"), s1(), 120, 30, 3, 1.5, 0.5, 0.25, 24.75, "2024-03-05 10:00:00"},
        {"sa2", j("c2"), s1(), 60, 15, 1.5, 0.75, 0.25, 0.125, 12.375, "2024-03-05 11:00:00"},
        {"sa3", j("c3"), s2(), 600, 150, 15, 7.5, 2.5, 1.25, 123.75, "2024-03-05 11:00:00"},
        {"sa4", j("c1"), s1(), 30, 7.5, 0, 0, 0, 0, 7.5, "2024-03-06 10:00:00"},
    };
    for (const QVariantList &s : salaries)
        ok = ok && db.exec(QString::fromLatin1(salarySql), s);

    const char *taskSql =
        "INSERT INTO task_log_tb (user_gid, store, start, end, name, unit_price) VALUES (?, ?, ?, ?, ?, ?)";
    const QList<QVariantList> tasks = {
        {j("c1"), s1(), "2024-03-05 09:00:00", "2024-03-05 12:30:59", "Cook", 15},
        {j("c1"), s1(), "2024-03-05 13:00:00", "2024-03-05 13:45:30", "Cook", 15},
        {j("c1"), s1(), "2024-03-05 14:00:00", "2024-03-05 15:00:00", "Cook", 16.5},
        {j("c1"), s1(), "2024-03-05 16:00:00", "2024-03-05 16:00:40", "Cashier", 12},
        {j("c2"), s1(), "2024-03-05 11:00:00", QVariant(QVariant::String), "Cook", 15},
        {j("c2"), s1(), "2024-03-05 11:00:00", "2024-03-05 10:00:00", "Cook", 15},
        {j("c3"), s2(), "2024-03-05 11:00:00", "2024-03-05 12:00:00", "Cook", 15},
        {j("c1"), s1(), "2024-03-06 09:00:00", "2024-03-06 10:00:00", "Cook", 15},
    };
    for (const QVariantList &t : tasks)
        ok = ok && db.exec(QString::fromLatin1(taskSql), t);

    const char *expenseSql =
        "INSERT INTO expense_tb (id, name, submit_by, amount, store, time_stamp) VALUES (?, ?, ?, ?, ?, ?)";
    const QList<QVariantList> expenses = {
        {"e1", "Fuel", j("c1"), 20, s1(), "2024-03-05 10:00:00"},
        {"e2", "Fuel", j("c1"), 15.5, s1(), "2024-03-05 11:00:00"},
        {"e3", "Supplies", j("c2"), 7, s1(), "2024-03-05 12:00:00"},
        {"e4", "Fuel", j("c2"), QVariant(QVariant::Double), s1(), "2024-03-05 13:00:00"},
        {"e5", "fuel", j("c3"), 40, s2(), "2024-03-05 13:00:00"},
        {"e6", "Fuel", j("c1"), 1, s1(), "2024-03-06 13:00:00"},
    };
    for (const QVariantList &e : expenses)
        ok = ok && db.exec(QString::fromLatin1(expenseSql), e);
    return ok;
}

} // namespace fixture
