#pragma once

#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "testserver.h"

class TestStation;

// A server with its stores and their stations logged in: the set-up the
// tests of the station road share. start() carries out a plan and asserts
// every step (the server listens, each account, store and login), so a
// failed step fails the test function that called it. The stations it
// logged in, then the server, go with stop() (or with the object).
//
//     m_server = m_stores.start(StoreTills::Plan()
//                                   .operators({"op"})
//                                   .store("s1", {"t1", "t1b"})
//                                   .accounts({"op"})
//                                   .logins({{&m_t1, "t1"}, {&m_t1b, "t1b"}, {&m_op, "op"}}));
class StoreTills
{
public:
    // What start() does, in this order: the server with its options, the
    // two stores of TestServer::twoStores(), the accounts, the stores
    // (TestServer::enrol), the employees, the station rows, the gateway accounts, the
    // logins, the crowds (atonce::stations).
    class Plan
    {
    public:
        // The layout many tests share: store s1 with its tills t1 and t1b,
        // store s2 with its till t2, the three logged in.
        static Plan tillsOfTwoStores(TestStation **t1, TestStation **t1b, TestStation **t2);
        // The layout of the order tests: store s1 with its tills a1, a2 and
        // a3, store s2 with its till b1; a1, a2 and b1 logged in.
        static Plan threeTillsAndOne(TestStation **a1, TestStation **a2, TestStation **b1);

        Plan &options(const TestServer::Options &options);
        // One further configuration key.
        Plan &setting(const QString &key, const QJsonValue &value);
        // The configuration's operator accounts (user names; no account is made).
        Plan &operators(const QStringList &users);
        Plan &twoStores();
        // Accounts with password "pw".
        Plan &accounts(const QStringList &users);
        // The store's account (unless it exists) and its stations, registered.
        Plan &store(const QString &store, const QStringList &stations);
        // The accounts (made already) as employees of the store, each with
        // the tie it agreed to; the store's row, owned by itself and active,
        // unless it has one.
        Plan &employees(const QString &store, const QStringList &users);
        // Accounts for the stations and their rows registering them for the
        // store, without the ties they agreed to (as the store's console
        // writes them).
        Plan &stationRows(const QString &store, const QStringList &stations);
        // Stations logged in with password "pw", each into its pointer.
        Plan &logins(const QList<QPair<TestStation **, QString>> &logins);
        // The store's own account at a card gateway of the catalogue (row
        // `id`, test mode, active), written before the logins.
        Plan &gatewayAccount(const QString &id, const QString &store, const QString &account, const QString &secret);
        // `count` stations of `store` (prefix1, prefix2, ...), enrolled and
        // logged in, into `out`.
        Plan &crowd(QList<TestStation *> *out, const QString &store, const QString &prefix, int count);

    private:
        friend class StoreTills;
        struct Crowd
        {
            QList<TestStation *> *out;
            QString store;
            QString prefix;
            int count;
        };
        TestServer::Options m_options;
        QStringList m_operators;
        bool m_twoStores = false;
        QStringList m_accounts;
        QList<QPair<QString, QStringList>> m_stores;
        QList<QPair<QString, QStringList>> m_employees;
        QList<QPair<QString, QStringList>> m_stationRows;
        QList<QPair<TestStation **, QString>> m_logins;
        QList<QStringList> m_gateways;
        QList<Crowd> m_crowds;
    };

    StoreTills() = default;
    ~StoreTills();
    StoreTills(const StoreTills &) = delete;
    StoreTills &operator=(const StoreTills &) = delete;

    // Carries out the plan; the server, or null when a step failed (the
    // calling test function has failed then).
    TestServer *start(const Plan &plan);
    // Stations logged in later, as the plan's logins.
    bool logIn(const QList<QPair<TestStation **, QString>> &logins);
    // Stations logged in likewise, appended to `list` in the order named.
    bool logInto(QList<TestStation *> *list, const QStringList &users);
    // Station objects of the test's own logged in likewise (they stay the test's).
    bool logIn(const QList<QPair<TestStation *, QString>> &logins);
    // The steps of a plan after the server's start (its options unused),
    // on the server started already.
    bool add(const Plan &plan);
    TestServer *server() const { return m_server; }
    // Forgets what every station logged in here has received.
    void clear();
    // The stations logged in here, then the server, go.
    void stop();

private:
    void carryOut(const Plan &plan);
    void carryOutSteps(const Plan &plan);
    void logInAll(const QList<QPair<TestStation **, QString>> &logins);

    TestServer *m_server = nullptr;
    QList<TestStation *> m_stations;
    QList<TestStation **> m_pointers;
    QList<QList<TestStation *> *> m_lists;
};
