/*
 * Builds a test server and its data from a Plan, and tracks what has to go with it. The Plan's
 * chained setters only record what is wanted. start() creates the server and then runs the
 * recorded steps; add() runs the same steps and needs a server that is already there. The stations
 * created here are kept in m_stations, while m_pointers and m_lists hold the addresses of the
 * caller's variables that stop() resets. The steps use QVERIFY, which only returns from the
 * function it stands in, so the public methods ask QTest::currentTestFailed() for the outcome.
 */
#include "storetills.h"

#include <QJsonArray>
#include <QtTest>

#include "atonce.h"
#include "teststation.h"

StoreTills::Plan StoreTills::Plan::tillsOfTwoStores(TestStation **t1, TestStation **t1b, TestStation **t2)
{
    // The chain yields a reference to the temporary Plan; returning by value copies it before the
    // temporary ends.
    return Plan().store(QStringLiteral("s1"), {QStringLiteral("t1"), QStringLiteral("t1b")})
        .store(QStringLiteral("s2"), {QStringLiteral("t2")})
        .logins({{t1, QStringLiteral("t1")}, {t1b, QStringLiteral("t1b")}, {t2, QStringLiteral("t2")}});
}

StoreTills::Plan StoreTills::Plan::threeTillsAndOne(TestStation **a1, TestStation **a2, TestStation **b1)
{
    // Accounts are made before stores are enrolled, so enrol() finds s1 and s2 in user_tb and adds
    // just their stations.
    return Plan().accounts({QStringLiteral("s1"), QStringLiteral("s2")})
        .store(QStringLiteral("s1"), {QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("a3")})
        .store(QStringLiteral("s2"), {QStringLiteral("b1")})
        .logins({{a1, QStringLiteral("a1")}, {a2, QStringLiteral("a2")}, {b1, QStringLiteral("b1")}});
}

StoreTills::Plan &StoreTills::Plan::options(const TestServer::Options &options)
{
    // Replaces the whole set, including the extra keys, so options() has to come before setting()
    // in a chain.
    m_options = options;
    return *this;
}

StoreTills::Plan &StoreTills::Plan::setting(const QString &key, const QJsonValue &value)
{
    m_options.extra.insert(key, value);
    return *this;
}

StoreTills::Plan &StoreTills::Plan::operators(const QStringList &users)
{
    // Replaces the earlier list, whereas accounts() and the setters that follow append.
    m_operators = users;
    return *this;
}

StoreTills::Plan &StoreTills::Plan::twoStores()
{
    m_twoStores = true;
    return *this;
}

StoreTills::Plan &StoreTills::Plan::accounts(const QStringList &users)
{
    m_accounts << users;
    return *this;
}

StoreTills::Plan &StoreTills::Plan::store(const QString &store, const QStringList &stations)
{
    m_stores << qMakePair(store, stations);
    return *this;
}

StoreTills::Plan &StoreTills::Plan::employees(const QString &store, const QStringList &users)
{
    m_employees << qMakePair(store, users);
    return *this;
}

StoreTills::Plan &StoreTills::Plan::stationRows(const QString &store, const QStringList &stations)
{
    m_stationRows << qMakePair(store, stations);
    return *this;
}

StoreTills::Plan &StoreTills::Plan::logins(const QList<QPair<TestStation **, QString>> &logins)
{
    m_logins << logins;
    return *this;
}

StoreTills::Plan &StoreTills::Plan::gatewayAccount(const QString &id, const QString &store, const QString &account,
                                                   const QString &secret)
{
    m_gateways << QStringList{id, store, account, secret};
    return *this;
}

StoreTills::Plan &StoreTills::Plan::crowd(QList<TestStation *> *out, const QString &store, const QString &prefix,
                                          int count)
{
    m_crowds << Crowd{out, store, prefix, count};
    return *this;
}

StoreTills::~StoreTills()
{
    // The tests' pointers may be gone before the fixture: left alone.
    m_pointers.clear();
    // With both lists empty, stop() writes through none of the caller's addresses and just deletes
    // the stations and the server.
    m_lists.clear();
    stop();
}

TestServer *StoreTills::start(const Plan &plan)
{
    carryOut(plan);
    // The flag covers the whole test function, so a check that failed before this call gives null
    // too. The server object stays in m_server until stop() even then.
    return QTest::currentTestFailed() ? nullptr : m_server;
}

void StoreTills::carryOut(const Plan &plan)
{
    // A copy, because the plan is const and the operator list is added to the options below.
    TestServer::Options options = plan.m_options;
    if (!plan.m_operators.isEmpty()) {
        QJsonArray operators;
        // With domain "d", the user "op" becomes "op@d". The finished array replaces an
        // operator_accounts key given through setting().
        for (const QString &user : plan.m_operators)
            operators.append(user + QLatin1Char('@') + options.domain);
        options.extra.insert(QStringLiteral("operator_accounts"), operators);
    }
    m_server = new TestServer(options);
    QVERIFY(m_server->isStarted());
    carryOutSteps(plan);
}

bool StoreTills::add(const Plan &plan)
{
    carryOutSteps(plan);
    return !QTest::currentTestFailed();
}

// The first failed check returns, so later steps do not run. Accounts and rows come first because
// the logins further down depend on them.
void StoreTills::carryOutSteps(const Plan &plan)
{
    if (plan.m_twoStores)
        QVERIFY(m_server->twoStores());
    for (const QString &user : plan.m_accounts)
        QVERIFY(m_server->createAccount(user, QStringLiteral("pw")));
    for (const auto &store : plan.m_stores)
        QVERIFY(m_server->enrol(store.first, store.second));
    for (const auto &staff : plan.m_employees) {
        TestDatabase &db = m_server->database();
        const QString store = m_server->jid(staff.first);
        // Tested for each entry, so two employees() calls for one store insert its row once.
        if (db.count(QStringLiteral("store_tb"), QStringLiteral("store=?"), {store}) == 0)
            QVERIFY(db.exec(QStringLiteral("INSERT INTO store_tb (owner, store, status) VALUES (?, ?, 'ACTIVE')"),
                            {store, store}));
        for (const QString &user : staff.second) {
            const QString employee = m_server->jid(user);
            QVERIFY(db.exec(
                QStringLiteral("INSERT INTO store_employee_tb (store, employee, status) VALUES (?, ?, 'ACTIVE')"),
                {store, employee}));
            // IGNORE lets a tie that is already there pass instead of failing the step.
            QVERIFY(db.exec(
                QStringLiteral("INSERT IGNORE INTO account_consent_tb (account, store, given_by) VALUES (?, ?, ?)"),
                {employee, store, employee}));
        }
    }
    for (const auto &rows : plan.m_stationRows) {
        for (const QString &station : rows.second) {
            QVERIFY(m_server->createAccount(station, QStringLiteral("pw")));
            QVERIFY(m_server->database().exec(
                QStringLiteral("INSERT INTO station_tb (store, station, status) VALUES (?, ?, 'CONNECT')"),
                {m_server->jid(rows.first), m_server->jid(station)}));
        }
    }
    // The fields come in the order gatewayAccount() packed them: id, store, account, secret. Only
    // the store is completed by jid().
    for (const QStringList &g : plan.m_gateways)
        QVERIFY(m_server->database().exec(
            QStringLiteral("INSERT INTO gate_way_tb (id, kind, name, store, account_id, secret_key, mode, "
                           "use_test_gateway, status) VALUES (?, 'BluePay', 'own', ?, ?, ?, 'TEST', 0, 'ACTIVE')"),
            {g.at(0), m_server->jid(g.at(1)), g.at(2), g.at(3)}));
    logInAll(plan.m_logins);
    // A QVERIFY that fails inside logInAll() leaves that function alone; without this test the
    // crowds would still be logged in.
    if (QTest::currentTestFailed())
        return;
    for (const Plan::Crowd &crowd : plan.m_crowds) {
        *crowd.out = atonce::stations(*m_server, crowd.store, crowd.prefix, crowd.count, nullptr);
        // Recorded before the size is compared: if 5 stations were asked for and 3 came back,
        // those 3 are still deleted by stop().
        m_stations << *crowd.out;
        m_lists << crowd.out;
        QCOMPARE(crowd.out->size(), crowd.count);
    }
}

bool StoreTills::logIn(const QList<QPair<TestStation **, QString>> &logins)
{
    logInAll(logins);
    return !QTest::currentTestFailed();
}

bool StoreTills::logIn(const QList<QPair<TestStation *, QString>> &logins)
{
    // QVERIFY expands to a bare return, which a bool function cannot contain, hence the void
    // lambda. These stations are not added to m_stations, so clear() and stop() leave them alone.
    [&] {
        for (const auto &login : logins)
            QVERIFY(login.first->login(login.second, m_server->domain(), QStringLiteral("pw"), m_server->port()));
    }();
    return !QTest::currentTestFailed();
}

bool StoreTills::logInto(QList<TestStation *> *list, const QStringList &users)
{
    // Registered once however many calls fill the same list, and before the first login, so stop()
    // empties it even after a failure.
    if (!m_lists.contains(list))
        m_lists << list;
    [&] {
        for (const QString &user : users) {
            TestStation *station = m_server->loggedIn(user);
            if (station) {
                m_stations << station;
                *list << station;
            }
            QVERIFY2(station, qPrintable(user + QStringLiteral(" cannot log in")));
        }
    }();
    return !QTest::currentTestFailed();
}

void StoreTills::logInAll(const QList<QPair<TestStation **, QString>> &logins)
{
    for (const auto &login : logins) {
        // Null after a failed login. It is stored in the caller's pointer all the same, so no
        // earlier value remains there.
        TestStation *station = m_server->loggedIn(login.second);
        *login.first = station;
        if (station) {
            // Only a station that exists is tracked; a failed login has left nothing to delete or
            // reset.
            m_stations << station;
            m_pointers << login.first;
        }
        QVERIFY2(station, qPrintable(login.second + QStringLiteral(" cannot log in")));
    }
}

void StoreTills::clear()
{
    for (TestStation *station : qAsConst(m_stations))
        station->clear();
}

void StoreTills::stop()
{
    // The tests' pointers go null with their stations.
    for (TestStation **pointer : qAsConst(m_pointers))
        *pointer = nullptr;
    // Emptied before the stations are deleted, so the test's lists never hold dangling pointers.
    for (QList<TestStation *> *list : qAsConst(m_lists))
        list->clear();
    qDeleteAll(m_stations);
    m_stations.clear();
    m_pointers.clear();
    m_lists.clear();
    // The stations have gone by now, while their server still existed. Deleting null does nothing,
    // so stop() may run again, as it does from the destructor.
    delete m_server;
    m_server = nullptr;
}
