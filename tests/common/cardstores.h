#pragma once

// Two stores, s1 and s2, each with its own account at the built-in test
// gateway (its ledger in the server's database) and tills of its own
// logged in: the set-up of the tests of card operations, and the requests
// they send. A test class takes it as a second base (after QObject).
#include <QString>
#include <QTemporaryDir>

#include "payments/screditcardsettlehandler.h"
#include "protocol/zvclock.h"
#include "server/inbandserver.h"
#include "frame/sentityregistry.h"
#include "storetills.h"
#include "testserver.h"
#include "teststation.h"

class CardStores
{
protected:
    // The server, with `s1Tills` tills of s1 (till1, till2 ...) and
    // `s2Tills` of s2 (other1 ...) logged in, each store's account at the
    // test gateway (row gw-<store>, account ACC-<store>), and the clock at
    // no offset; `operators` the configuration's operator accounts. False
    // when a step failed (StoreTills has failed the calling test function
    // then).
    bool startCardStores(int s1Tills, int s2Tills, const QStringList &operators = QStringList())
    {
        if (!m_dir.isValid())
            return false;
        m_server = m_stores.start(StoreTills::Plan()
                                      .operators(operators)
                                      .setting("card_gateway_ledger", m_dir.filePath(QStringLiteral("ledger.json")))
                                      .setting("database_lock_wait_seconds", 2));
        if (!m_server)
            return false;
        ZVClock::setOffset(0);
        m_s1 = m_server->jid("s1");
        m_s2 = m_server->jid("s2");
        return m_stores.add(StoreTills::Plan()
                                .crowd(&m_s1Tills, "s1", "till", s1Tills)
                                .crowd(&m_s2Tills, "s2", "other", s2Tills)
                                .gatewayAccount("gw-" + m_s1, m_s1, "ACC-" + m_s1, "SECRET")
                                .gatewayAccount("gw-" + m_s2, m_s2, "ACC-" + m_s2, "SECRET"))
            && settlement();
    }
    void stopCardStores()
    {
        ZVClock::reset();
        m_stores.stop();
    }

    TestDatabase &db() { return m_server->database(); }
    static qint64 nowMs() { return ZVClock::now().toMSecsSinceEpoch(); }
    SCreditCardSettleHandler *settlement() const
    {
        return m_server->server()->registry()->handlerAs<SCreditCardSettleHandler>(QStringLiteral("SCreditCardSettle"));
    }
    // A payment set of one row of `store`.
    static QString payment(const QString &store, const QString &attrs)
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvpayment' store='%1'><item store='%1' %2/>"
                              "</query></iq>")
            .arg(store, attrs);
    }
    // A settle-now request of one payment.
    static QString settleNow(const QString &paymentId)
    {
        return QStringLiteral("<iq type='set'><query xmlns='urn:xmpp:zvcreditcardsettle'><item payment_id='%1'/>"
                              "</query></iq>")
            .arg(paymentId);
    }

    StoreTills m_stores;
    TestServer *m_server = nullptr;
    QTemporaryDir m_dir;
    QList<TestStation *> m_s1Tills;
    QList<TestStation *> m_s2Tills;
    QString m_s1, m_s2;
};
