#pragma once
// A store's driver report over many orders, each with its payment, driver
// and stored document (an answer of tens of MiB, a busy store's year in
// small), and a till that asks for it and reads it on a socket of its own,
// in clear or over STARTTLS.
#include <QSslSocket>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <sys/socket.h>

#include "server/rawclient.h"
#include "testdatabase.h"
#include "teststation.h"

namespace largereport {

inline QByteArray driverIq(const QByteArray &id, const QString &store)
{
    return "<iq type='get' id='" + id + "'><query xmlns='urn:xmpp:zvpaymentreport' sql=\"WHERE store='"
        + store.toUtf8() + "'\" request='{\"call\":\"generateDriverReport\"}'/></iq>";
}

// Orders 1 .. `orders` of the store: each with its payment, a driver, and
// its document of `docBytes`.
inline bool load(TestDatabase &db, const QString &store, int orders, int docBytes)
{
    const QString seq = QStringLiteral(" FROM seq_1_to_%1").arg(orders);
    return db.exec(QStringLiteral("INSERT INTO order_tb (order_id, price_no_tax, price_with_tax, tax_price, store, "
                                  "status, open, kind, cashier, num_of_adult, created_on) SELECT CONCAT('o', seq), "
                                  "10, 10.5, 0.5, ?, 'PAID', 0, 'DELIVERY', 'c1@zorvik', 1, TIMESTAMP "
                                  "'2025-01-01 00:00:00' + INTERVAL seq MINUTE")
                           + seq,
                   {store})
        && db.exec(QStringLiteral("INSERT INTO payment_tb (id, status, card_type, action, method, total, amount, "
                                  "tender, tip, refund, order_id, cashier, store, master_id) SELECT CONCAT('p', "
                                  "seq), 'APPROVED', 'VISA', 'SALE', 'CREDIT', 11.5, 10.5, 0, 1, 0, CONCAT('o', "
                                  "seq), 'c1@zorvik', ?, ''")
                       + seq,
                   {store})
        && db.exec(QStringLiteral("INSERT INTO relation_tb (id, lhs, rhs, store, kind, status) SELECT CONCAT('r', "
                                  "seq), 'd1@zorvik', CONCAT('o', seq), ?, 'DRIVER_2_ORDER', 1")
                       + seq,
                   {store})
        && db.exec(QStringLiteral("INSERT INTO menurows_tb (id, `rows`, kind, store) SELECT CONCAT('o', seq), "
                                  "REPEAT('x', %1), 'ORDER_2_CAP', ?")
                           .arg(docBytes)
                       + seq,
                   {store});
}

// A till that asks and reads on a socket of its own (in clear, or over
// STARTTLS), without the client library: the library parses a stanza anew
// as each part of it comes, which a 40 MiB answer would never survive.
class Asker
{
public:
    explicit Asker(bool tls) : m_tls(tls) {}
    ~Asker() { delete m_ssl; }

    bool login(quint16 port, const QString &user, const QString &domain, int receiveBuffer = 0)
    {
        if (!m_tls)
            return m_raw.login(port, user, domain, QStringLiteral("pw"), receiveBuffer) && m_raw.waitFor("</iq>");
        m_ssl = new QSslSocket;
        m_ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        if (receiveBuffer > 0)
            m_ssl->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBuffer);
        m_ssl->connectToHost(QHostAddress::LocalHost, port);
        if (!m_ssl->waitForConnected(kAnswerWaitMs))
            return false;
        const QByteArray header = RawClient::header(domain);
        const QByteArray plain = (QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + "pw").toBase64();
        m_ssl->write(header);
        if (!waitFor("</stream:features>"))
            return false;
        m_ssl->write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        if (!waitFor("<proceed"))
            return false;
        m_ssl->startClientEncryption();
        if (!waitUntil([&] { return m_ssl->isEncrypted(); }))
            return false;
        m_ssl->write(header);
        if (!waitFor("</stream:features>"))
            return false;
        m_ssl->write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + plain + "</auth>");
        if (!waitFor("<success"))
            return false;
        m_ssl->write(header);
        if (!waitFor("</stream:features>"))
            return false;
        m_ssl->write("<iq type='set' id='bind-1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>raw"
                     "</resource></bind></iq>");
        return waitFor("bind-1") && waitFor("</iq>");
    }

    void send(const QByteArray &bytes)
    {
        if (m_tls)
            m_ssl->write(bytes);
        else
            m_raw.send(bytes);
    }

    // Reads the answer as it comes, keeping its first bytes (and the whole
    // when asked) and counting the rest, so the test holds little of it:
    // its size, or -1 when it did not end in time. What came after it is
    // kept for the next read. `between` runs after each read.
    qint64 readAnswer(QByteArray *head, QByteArray *whole = nullptr, const QByteArray &last = "</iq>",
                      const std::function<void()> &between = {}, int timeoutMs = 120000)
    {
        QElapsedTimer t;
        t.start();
        qint64 size = 0;
        QByteArray tail;
        head->clear();
        while (t.elapsed() < timeoutMs) {
            QByteArray got = m_after + readSome();
            m_after.clear();
            if (between)
                between();
            if (got.isEmpty()) {
                QTest::qWait(1);
                continue;
            }
            const QByteArray seen = tail + got;
            const int end = seen.indexOf(last);
            if (end >= 0) {
                const int used = end + last.size() - tail.size();
                m_after = got.mid(used);
                got.truncate(used);
            }
            size += got.size();
            if (head->size() < 4096)
                head->append(got.left(4096 - head->size()));
            if (whole)
                whole->append(got);
            if (end >= 0)
                return size;
            tail = seen.right(last.size());
        }
        return -1;
    }

    // At most `max` bytes of what has come (the TLS socket is read no
    // further ahead than that); closed once the server has closed and all
    // was read.
    QByteArray readUpTo(qint64 max, bool *closed)
    {
        if (m_tls) {
            m_ssl->setReadBufferSize(max);
            QCoreApplication::processEvents();
            *closed = m_ssl->state() == QAbstractSocket::UnconnectedState && m_ssl->bytesAvailable() == 0;
            return pingsAside(m_ssl->read(max));
        }
        QByteArray got(int(max), Qt::Uninitialized);
        const ssize_t n = ::recv(m_raw.fd(), got.data(), size_t(max), MSG_DONTWAIT);
        *closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        got.resize(n > 0 ? int(n) : 0);
        return pingsAside(got);
    }
    // The server's pings this till answered (see ServerPings).
    int pingsAnswered() const { return m_pings.count() + m_raw.pingsAnswered(); }
    // The socket's handle.
    int fd() const { return m_tls ? int(m_ssl->socketDescriptor()) : m_raw.fd(); }

private:
    // What came, the server's pings answered and set aside: a till that
    // waits long for its answer (the server works on it, or it reads it
    // slowly) is pinged meanwhile.
    QByteArray pingsAside(const QByteArray &got)
    {
        QByteArray answers;
        const QByteArray out = m_pings.setAside(got, &answers);
        if (!answers.isEmpty())
            send(answers);
        return out;
    }

    QByteArray readSome()
    {
        if (m_tls)
            return pingsAside(m_ssl->readAll());
        m_raw.readMore();
        const QByteArray got = m_raw.received();
        m_raw.clearReceived();
        return got;
    }

    bool waitFor(const QByteArray &needle)
    {
        return waitUntil(
            [&] {
                m_in += m_ssl->readAll();
                const int at = m_in.indexOf(needle);
                if (at < 0)
                    return false;
                m_in.remove(0, at + needle.size());
                return true;
            });
    }

    bool m_tls;
    RawClient m_raw;
    ServerPings m_pings; // of what is read past m_raw (TLS, or a bounded read)
    QSslSocket *m_ssl = nullptr;
    QByteArray m_in;
    QByteArray m_after;
};

} // namespace largereport
