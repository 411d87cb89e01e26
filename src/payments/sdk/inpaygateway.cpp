/*
 * Plays the part of a card gateway without a network: an account, card and amount go in, and a
 * fixed answer comes out, with each stored operation entered in a ledger that later captures,
 * refunds and look-ups consult. A request passes the set-up checks in exchange, then takes the
 * branch of its method, which decides the outcome and stores an entry before answering. The ledger
 * lives either in a database table or in memory with a JSON file behind it. Settings, transport
 * and in-memory ledger share one process-wide state under one mutex, while the database route
 * relies on conditional updates instead of that lock.
 */
#include "payments/sdk/inpaygateway.h"

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QSaveFile>
#include <QVector>

#include "payments/sdk/inpay.h"
#include "protocol/zvclock.h"

namespace InPayGateway {

namespace {

// One operation in the ledger. A capture or refund gets an entry of its own and also changes the
// entry it refers to; after storing, only the captured and refunded fields of an entry are ever
// altered.
struct Entry
{
    QString txid;
    int gateway = 0;     // gateway number; 0 in ledgers written before it was kept
    QString account;
    QString mode;        // "LIVE" or "TEST"
    int method = 0;
    // Whole cents, so that limits and running totals compare exactly, without the rounding of
    // fractions.
    qint64 cents = 0;
    QString last4;
    QString order;
    QString outcome;     // test-card behaviour carried to later operations
    bool approved = false;
    // Set on an authorisation once a capture of it succeeds; the capture's own entry leaves it
    // false.
    bool captured = false;
    // Running total in cents of the refunds taken from this sale or capture. The refund checks
    // keep it from passing cents.
    qint64 refunded = 0;
    QString reference;   // the caller's reference of the operation
};

// The process-wide state. The mutex guards the other fields, and in memory mode it is held for the
// whole ledger part of an operation, so that checking an entry and changing it cannot be
// interleaved with another thread.
struct State
{
    QMutex mutex;
    Settings settings;
    // Not owned: nothing here deletes it, so whoever sets it must keep it alive while it is in
    // use. Null selects builtIn.
    Transport *transport = nullptr;
    TestGateway builtIn;
    bool loaded = false;
    // The path the ledger was read from. Comparing it with the current setting is how a changed
    // path is noticed.
    QString loadedFrom;
    // The last number given out in memory mode; the database numbers its own rows instead.
    qint64 sequence = 0;
    QVector<Entry> ledger;
};

// The static is built on the first call, and the language makes that construction thread-safe. The
// mutex inside still has to be taken before the fields are touched.
State &state()
{
    static State s;
    return s;
}

// The keys must stay the same as those in fromJson, or saved ledgers lose the field when read
// back. Amounts go through double, which is exact for whole numbers up to 2^53.
QJsonObject toJson(const Entry &e)
{
    QJsonObject o;
    o.insert(QStringLiteral("txid"), e.txid);
    o.insert(QStringLiteral("gateway"), e.gateway);
    o.insert(QStringLiteral("account"), e.account);
    o.insert(QStringLiteral("mode"), e.mode);
    o.insert(QStringLiteral("method"), e.method);
    o.insert(QStringLiteral("cents"), double(e.cents));
    o.insert(QStringLiteral("last4"), e.last4);
    o.insert(QStringLiteral("order"), e.order);
    o.insert(QStringLiteral("outcome"), e.outcome);
    o.insert(QStringLiteral("approved"), e.approved);
    o.insert(QStringLiteral("captured"), e.captured);
    o.insert(QStringLiteral("refunded"), double(e.refunded));
    o.insert(QStringLiteral("reference"), e.reference);
    return o;
}

// A key that is absent reads as zero, empty or false, so older files still load. That is how an
// entry gets gateway 0, which the matching code accepts for whichever gateway asks.
Entry fromJson(const QJsonObject &o)
{
    Entry e;
    e.txid = o.value(QStringLiteral("txid")).toString();
    e.gateway = o.value(QStringLiteral("gateway")).toInt();
    e.account = o.value(QStringLiteral("account")).toString();
    e.mode = o.value(QStringLiteral("mode")).toString();
    e.method = o.value(QStringLiteral("method")).toInt();
    e.cents = qint64(o.value(QStringLiteral("cents")).toDouble());
    e.last4 = o.value(QStringLiteral("last4")).toString();
    e.order = o.value(QStringLiteral("order")).toString();
    e.outcome = o.value(QStringLiteral("outcome")).toString();
    e.approved = o.value(QStringLiteral("approved")).toBool();
    e.captured = o.value(QStringLiteral("captured")).toBool();
    e.refunded = qint64(o.value(QStringLiteral("refunded")).toDouble());
    e.reference = o.value(QStringLiteral("reference")).toString();
    return e;
}

// Called with the mutex held.
void loadLedger(State &s)
{
    // Reads the file only on first use, after a reset or when the path has changed; otherwise the
    // copy in memory is the current one.
    if (s.loaded && s.loadedFrom == s.settings.ledgerPath)
        return;
    s.loaded = true;
    s.loadedFrom = s.settings.ledgerPath;
    // Emptied before the file is tried, so entries of a previous path cannot leak into the new
    // ledger. With no path, or a file that cannot be opened, the ledger simply starts empty at
    // sequence 0.
    s.ledger.clear();
    s.sequence = 0;
    if (s.settings.ledgerPath.isEmpty())
        return;
    QFile f(s.settings.ledgerPath);
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    s.sequence = qint64(root.value(QStringLiteral("sequence")).toDouble());
    for (const QJsonValue &v : root.value(QStringLiteral("entries")).toArray())
        s.ledger.append(fromJson(v.toObject()));
}

// Rewrites the whole ledger, so the mutex must be held and the ledger loaded first. QSaveFile
// writes to a temporary file and replaces the real one on commit, which leaves the previous ledger
// intact if writing is interrupted.
void saveLedger(State &s)
{
    if (s.settings.ledgerPath.isEmpty())
        return;
    QJsonArray entries;
    for (const Entry &e : s.ledger)
        entries.append(toJson(e));
    QJsonObject root;
    root.insert(QStringLiteral("sequence"), double(s.sequence));
    root.insert(QStringLiteral("entries"), entries);
    QSaveFile f(s.settings.ledgerPath);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
        f.commit();
    }
}

// Luhn check, working from the right and doubling every second digit; subtracting 9 from a
// two-digit result equals adding its digits. For 4111111111111111 the undoubled digits give 8 and
// the doubled ones 7 * 2 + 8 = 22, so the sum is 30 and the number passes. A non-digit or an empty
// text fails.
bool luhn(const QString &digits)
{
    int sum = 0;
    bool twice = false;
    for (int i = digits.size() - 1; i >= 0; --i) {
        int d = digits.at(i).digitValue();
        if (d < 0)
            return false;
        if (twice) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return !digits.isEmpty() && sum % 10 == 0;
}

// Card number and expiry from track 1 ("%B<pan>^NAME^YYMM...") or track 2 (";<pan>=YYMM...").
void readTrack(const QString &track, QString *pan, int *month, int *year)
{
    QString t = track;
    if (t.startsWith(QLatin1Char('%')))
        t = t.mid(1);
    if (t.startsWith(QLatin1Char('B')) || t.startsWith(QLatin1Char('b'))) {
        // The parts are number, name and the rest, so a third part starting 3012 gives year 30 and
        // month 12. value() yields an empty text for a missing part, which leaves month 0, and the
        // caller then declines the card as expired.
        const QStringList parts = t.mid(1).split(QLatin1Char('^'));
        *pan = parts.value(0);
        const QString rest = parts.value(2);
        *year = rest.left(2).toInt();
        *month = rest.mid(2, 2).toInt();
        return;
    }
    if (t.startsWith(QLatin1Char(';')))
        t = t.mid(1);
    // Without an equals sign the whole text is taken as the number, and month and year keep
    // whatever the caller put in them.
    const int eq = t.indexOf(QLatin1Char('='));
    *pan = eq < 0 ? t : t.left(eq);
    if (eq >= 0) {
        *year = t.mid(eq + 1, 2).toInt();
        *month = t.mid(eq + 3, 2).toInt();
    }
}

// Rounds instead of truncating, because 0.29 * 100 comes out just under 29 in binary and would
// lose a cent. A text that is no number gives 0 with ok false; callers test ok as well as the
// value.
qint64 toCents(const QString &amount, bool *ok)
{
    const double v = amount.toDouble(ok);
    return *ok ? qRound64(v * 100.0) : 0;
}

// For the cases where no gateway answer exists, as opposed to a decline, which is a delivered
// answer with approved false. Code 104 becomes response code E104.
Response fail(int code, const QString &text)
{
    Response r;
    r.delivered = false;
    r.errorCode = code;
    r.errorText = text;
    r.responseCode = QStringLiteral("E") + QString::number(code);
    r.responseText = QStringLiteral("ERROR");
    return r;
}

// Memory mode only, with the mutex held. The new sequence reaches the file through the saveLedger
// call in store.
QString nextTxid(State &s)
{
    ++s.sequence;
    return QStringLiteral("TG%1").arg(s.sequence, 10, 10, QLatin1Char('0'));
}

// Builds a delivered answer, approved or not. The approval code is derived from the transaction
// id, so TG0000000042 gives A00042, and a decline has none. The AVS result only tells whether a
// zip was sent: Y with one, U without; no address is compared.
Response answer(bool approved, const QString &code, const QString &text, const QString &txid, const QString &order,
                const QString &zip)
{
    Response r;
    r.delivered = true;
    r.approved = approved;
    r.transactionId = txid;
    r.responseCode = code;
    r.responseText = text;
    r.invoice = order;
    r.avs = zip.isEmpty() ? QStringLiteral("U") : QStringLiteral("Y");
    if (approved)
        r.approvalCode = QStringLiteral("A") + txid.right(5);
    return r;
}


// ----- the ledger in the server's database

const char *const kLedgerTable =
    "CREATE TABLE IF NOT EXISTS test_gateway_ledger_tb ("
    "seq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, gateway INT NOT NULL DEFAULT 0, "
    "account VARCHAR(200) NOT NULL, mode VARCHAR(10) NOT NULL, method INT NOT NULL, cents BIGINT NOT NULL, "
    "last4 VARCHAR(4) NOT NULL DEFAULT '', order_id VARCHAR(200) NOT NULL DEFAULT '', "
    "outcome VARCHAR(40) NOT NULL DEFAULT '', approved TINYINT NOT NULL, captured TINYINT NOT NULL DEFAULT 0, "
    "refunded BIGINT NOT NULL DEFAULT 0, reference VARCHAR(64) NOT NULL DEFAULT '', "
    "KEY zv_ledger_order (account, order_id), KEY zv_ledger_reference (reference))";
// A table made before the reference was kept gets it.
const char *const kLedgerReference[] = {
    "ALTER TABLE test_gateway_ledger_tb ADD COLUMN IF NOT EXISTS reference VARCHAR(64) NOT NULL DEFAULT ''",
    "CREATE INDEX IF NOT EXISTS zv_ledger_reference ON test_gateway_ledger_tb (reference)"};

// Pads the row number to ten digits, so row 42 becomes TG0000000042. The format has to match
// nextTxid, since seqOf reads ids of both origins.
QString txidOf(qint64 seq)
{
    return QStringLiteral("TG%1").arg(seq, 10, 10, QLatin1Char('0'));
}

// Inverse of txidOf. An id without the TG prefix, or with something other than a number after it,
// gives -1; row numbers start at 1, so callers treat anything not above 0 as no such entry.
qint64 seqOf(const QString &txid)
{
    if (!txid.startsWith(QLatin1String("TG")))
        return -1;
    bool ok = false;
    const qint64 seq = txid.mid(2).toLongLong(&ok);
    return ok ? seq : -1;
}

// A text never bound as NULL.
QVariant textOf(const QString &text)
{
    return text.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(text);
}

// Makes the table once per process; an empty one takes the entries of the
// ledger file of an earlier version. False when the database cannot be used.
bool prepareLedgerTable(QSqlDatabase db, const QString &file)
{
    // Held through the whole preparation, so threads arriving together wait for the first one. The
    // flag is set only at the end; after a failure the next call tries again.
    static QMutex once;
    static bool ready = false;
    QMutexLocker lock(&once);
    if (ready)
        return true;
    QSqlQuery q(db);
    if (!q.exec(QString::fromLatin1(kLedgerTable))) {
        qWarning().noquote() << "test gateway ledger table not made:" << q.lastError().text();
        return false;
    }
    for (const char *statement : kLedgerReference)
        if (!q.exec(QString::fromLatin1(statement))) {
            qWarning().noquote() << "test gateway ledger table not made:" << q.lastError().text();
            return false;
        }
    // The import happens only while the table has no rows, so a later start of the process does
    // not bring the file's old state back over newer entries.
    if (!file.isEmpty() && q.exec(QStringLiteral("SELECT COUNT(*) FROM test_gateway_ledger_tb")) && q.next()
        && q.value(0).toLongLong() == 0) {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly)) {
            const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
            QSqlQuery add(db);
            add.prepare(QStringLiteral("INSERT IGNORE INTO test_gateway_ledger_tb (seq, gateway, account, mode, method, "
                                       "cents, last4, order_id, outcome, approved, captured, refunded) "
                                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            for (const QJsonValue &v : root.value(QStringLiteral("entries")).toArray()) {
                const Entry e = fromJson(v.toObject());
                // The old number is inserted as the row's key, so transaction ids handed out from
                // the file stay valid in the table. Entries whose id yields no positive number are
                // skipped.
                const qint64 seq = seqOf(e.txid);
                if (seq <= 0)
                    continue;
                // Bound by position: the order must follow the column list of the INSERT above.
                // IGNORE lets a number that is already present keep its existing row.
                for (const QVariant &b : {QVariant(seq), QVariant(e.gateway), textOf(e.account), textOf(e.mode),
                                          QVariant(e.method), QVariant(e.cents), textOf(e.last4), textOf(e.order),
                                          textOf(e.outcome), QVariant(e.approved ? 1 : 0),
                                          QVariant(e.captured ? 1 : 0), QVariant(e.refunded)})
                    add.addBindValue(b);
                add.exec();
            }
        }
    }
    ready = true;
    return true;
}

// Appends an entry; its transaction id, empty when it could not be stored.
QString addEntry(QSqlDatabase db, const Entry &e)
{
    // The captured and refunded columns are left out and start at their default of 0. The id can
    // only be formed after the insert, from the number the database assigned.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO test_gateway_ledger_tb (gateway, account, mode, method, cents, last4, "
                             "order_id, outcome, approved, reference) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const QVariant &b : {QVariant(e.gateway), textOf(e.account), textOf(e.mode), QVariant(e.method),
                              QVariant(e.cents), textOf(e.last4), textOf(e.order), textOf(e.outcome),
                              QVariant(e.approved ? 1 : 0), textOf(e.reference.left(64))})
        q.addBindValue(b);
    if (!q.exec()) {
        qWarning().noquote() << "test gateway ledger entry not stored:" << q.lastError().text();
        return QString();
    }
    return txidOf(q.lastInsertId().toLongLong());
}

// Returns false both for a missing row and for a failed query; only the latter sets failed. It is
// never cleared here, so the caller has to start it at false.
bool readEntry(QSqlDatabase db, qint64 seq, Entry *e, bool *failed)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT gateway, account, mode, method, cents, last4, order_id, outcome, approved, "
                             "captured, refunded FROM test_gateway_ledger_tb WHERE seq=?"));
    q.addBindValue(seq);
    if (!q.exec()) {
        *failed = true;
        return false;
    }
    if (!q.next())
        return false;
    e->txid = txidOf(seq);
    e->gateway = q.value(0).toInt();
    e->account = q.value(1).toString();
    e->mode = q.value(2).toString();
    e->method = q.value(3).toInt();
    e->cents = q.value(4).toLongLong();
    e->last4 = q.value(5).toString();
    e->order = q.value(6).toString();
    e->outcome = q.value(7).toString();
    e->approved = q.value(8).toInt() != 0;
    e->captured = q.value(9).toInt() != 0;
    e->refunded = q.value(10).toLongLong();
    return true;
}

// Stores a new entry, in the database or in memory and the file; its
// transaction id, empty when it could not be stored.
QString store(State &s, QSqlDatabase db, Entry &e)
{
    // The database route returns the id without writing it into e. The memory route expects the
    // mutex held and the ledger loaded, and its save also writes out changes made to other entries
    // just before.
    if (db.isValid())
        return addEntry(db, e);
    e.txid = nextTxid(s);
    s.ledger.append(e);
    saveLedger(s);
    return e.txid;
}

// The newest entry of the account and mode kept under `reference`.
bool findByReference(State &s, QSqlDatabase db, const Request &rq, const QString &mode, Entry *e, bool *failed)
{
    if (!db.isValid()) {
        // Walks from the end so that, when a reference was used more than once, the latest attempt
        // wins; the query below does the same with its descending order. Both accept gateway 0 as
        // a match.
        for (int i = s.ledger.size() - 1; i >= 0; --i) {
            const Entry &old = s.ledger.at(i);
            if (old.reference == rq.reference && old.account == rq.accountId && old.mode == mode
                && (old.gateway == 0 || old.gateway == rq.gateway)) {
                *e = old;
                return true;
            }
        }
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT seq FROM test_gateway_ledger_tb WHERE reference=? AND account=? AND mode=? "
                             "AND gateway IN (0, ?) ORDER BY seq DESC LIMIT 1"));
    for (const QVariant &b : {textOf(rq.reference), textOf(rq.accountId), textOf(mode), QVariant(rq.gateway)})
        q.addBindValue(b);
    if (!q.exec()) {
        *failed = true;
        return false;
    }
    if (!q.next())
        return false;
    return readEntry(db, q.value(0).toLongLong(), e, failed);
}

} // namespace

// Only replaces the settings. A different ledger path takes effect at the next operation in memory
// mode, when loadLedger compares it with the one it read.
void configure(const Settings &settings)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.settings = settings;
}

Settings settings()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.settings;
}

void setTransport(Transport *transport)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.transport = transport;
}

// The built-in gateway is part of the static state, so its pointer stays valid for the life of the
// process. The lock covers only the choice of pointer, not the exchange made through it.
Transport *transport()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.transport ? s.transport : &s.builtIn;
}

// Entries already written to the file come back on the next use; without a file the numbering
// restarts at TG0000000001. The database table is not touched.
void TestGateway::reset()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.loaded = false;
    s.ledger.clear();
    s.sequence = 0;
}

// Checks run in a fixed order and the first failure answers: gateway, account, simulated outage,
// certificate, then secret key. None of these early failures leaves a ledger entry, so a later
// look-up finds nothing for them.
Response TestGateway::exchange(const Request &rq, const CertificateCheck &check, const StatusNote &note)
{
    if (rq.gateway <= 0)
        return fail(202, QStringLiteral("no gateway selected"));
    if (rq.accountId.isEmpty())
        return fail(201, QStringLiteral("no merchant account"));
    if (rq.accountId == QLatin1String(kDownAccount))
        return fail(101, QStringLiteral("gateway unreachable: connection timed out"));
    if (rq.accountId == QLatin1String(kUntrustedAccount)) {
        // With no callback given the certificate counts as rejected.
        const bool accepted = check && check(QStringLiteral("CN=gateway-test.invalid"),
                                             QStringLiteral("CN=Unknown Test Authority"),
                                             QStringLiteral("the certificate is not signed by a trusted authority"));
        if (!accepted)
            return fail(301, QStringLiteral("server certificate rejected"));
    }
    if (rq.secretKey.isEmpty())
        return fail(203, QStringLiteral("merchant authentication failed"));
    if (note)
        note(QStringLiteral("secure connection established (test gateway)"));

    // Test and live operations share one ledger, and this text keeps them apart: a capture, refund
    // or look-up in one mode does not find entries of the other.
    const QString mode = rq.testMode ? QStringLiteral("TEST") : QStringLiteral("LIVE");
    State &s = state();
    std::function<QSqlDatabase()> databaseOf;
    QString file;
    double captureRatio = 1.0;
    {
        // The settings are copied and the lock released before the database function is called.
        // The mutex is not recursive, so a function that called settings() under it would
        // deadlock.
        QMutexLocker lock(&s.mutex);
        databaseOf = s.settings.database;
        file = s.settings.ledgerPath;
        // A ratio below 1 is raised to 1, so the full authorised amount can be captured whatever
        // the setting.
        captureRatio = qMax(1.0, s.settings.captureRatio);
    }
    // The ledger: in the server's database (one for every process over it,
    // each operation a few statements on its own rows), else in memory and
    // the file, under the library's lock.
    QSqlDatabase db;
    if (databaseOf) {
        db = databaseOf();
        // When a database is configured but unusable the operation fails instead of falling back
        // to the file, which would split the ledger in two.
        if (!db.isValid() || !prepareLedgerTable(db, file))
            return fail(104, QStringLiteral("test gateway ledger not reachable"));
    }
    const bool inDatabase = db.isValid();
    // A locker given null does nothing. In memory mode the lock is kept until the function
    // returns, covering load, checks, change and save.
    QMutexLocker lock(inDatabase ? nullptr : &s.mutex);
    if (!inDatabase)
        loadLedger(s);

    bool amountOk = false;
    const qint64 cents = toCents(rq.amount, &amountOk);

    if (rq.method == InPay::Retail::Sale || rq.method == InPay::Retail::Authorize) {
        QString pan = rq.cardNumber;
        int month = rq.month;
        int year = rq.year;
        // Track data replaces the typed number and, where the track holds one, the expiry.
        if (!rq.trackData.isEmpty())
            readTrack(rq.trackData, &pan, &month, &year);
        pan.remove(QLatin1Char(' ')).remove(QLatin1Char('-'));
        // Answered before an entry exists, so this simulated loss leaves no trace in the ledger.
        if (pan == QLatin1String(TestCards::kNetworkError))
            return fail(101, QStringLiteral("gateway unreachable: connection reset"));

        Entry e;
        e.gateway = rq.gateway;
        e.account = rq.accountId;
        e.mode = mode;
        e.method = rq.method;
        e.cents = cents;
        // The only part of the card number that goes into an entry.
        e.last4 = pan.right(4);
        e.order = rq.orderId;

        QString code = QStringLiteral("00");
        QString text = QStringLiteral("APPROVED");
        bool approved = true;
        // Two-digit years belong to this century: 30 becomes 2030.
        if (year < 100)
            year += 2000;
        // Expiry is compared in months counted as year * 12 + month, so December 2030 is 24372 and
        // January 2031 is 24373. A card is still good during its expiry month, because only a
        // smaller count is declined.
        const QDate today = ZVClock::now().date();
        // The first matching reason wins, so a bad number is reported before a bad amount, and
        // both before the fixed outcomes of the test cards.
        if (!luhn(pan) || pan.size() < 12) {
            approved = false;
            code = QStringLiteral("14");
            text = QStringLiteral("DECLINED: invalid card number");
        } else if (!amountOk || cents <= 0) {
            approved = false;
            code = QStringLiteral("13");
            text = QStringLiteral("DECLINED: invalid amount");
        } else if (pan == QLatin1String(TestCards::kDeclined)) {
            approved = false;
            code = QStringLiteral("05");
            text = QStringLiteral("DECLINED: do not honour");
        } else if (pan == QLatin1String(TestCards::kExpired) || month < 1 || month > 12
                   || year * 12 + month < today.year() * 12 + today.month()) {
            approved = false;
            code = QStringLiteral("54");
            text = QStringLiteral("DECLINED: expired card");
        } else if (pan == QLatin1String(TestCards::kCvvMismatch)) {
            approved = false;
            code = QStringLiteral("N7");
            text = QStringLiteral("DECLINED: CVV2 mismatch");
        }
        // These cards are approved here like others; the mark in the entry makes the later
        // operation fail.
        if (pan == QLatin1String(TestCards::kCaptureDeclined))
            e.outcome = QStringLiteral("capture-declined");
        else if (pan == QLatin1String(TestCards::kRefundDeclined))
            e.outcome = QStringLiteral("refund-declined");

        QString txid;
        // Looks for the oldest entry with the same account, order, gateway, last four digits and
        // method. If there is one, its id is answered again and nothing is stored; the first use
        // finds none and is stored normally.
        if (pan == QLatin1String(TestCards::kDuplicate)) {
            if (inDatabase) {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("SELECT seq FROM test_gateway_ledger_tb WHERE account=? AND order_id=? "
                                         "AND gateway=? AND last4=? AND method=? ORDER BY seq LIMIT 1"));
                for (const QVariant &b : {textOf(e.account), textOf(e.order), QVariant(e.gateway),
                                          textOf(e.last4), QVariant(e.method)})
                    q.addBindValue(b);
                if (q.exec() && q.next())
                    txid = txidOf(q.value(0).toLongLong());
            } else {
                for (const Entry &old : s.ledger)
                    if (old.gateway == e.gateway && old.account == e.account && old.order == e.order
                        && old.last4 == e.last4 && old.method == e.method) {
                        txid = old.txid;
                        break;
                    }
            }
        }
        // Declined attempts are stored too, so that a look-up by reference can report them.
        if (txid.isEmpty()) {
            e.approved = approved;
            e.reference = rq.reference;
            txid = store(s, db, e);
            if (txid.isEmpty())
                return fail(104, QStringLiteral("test gateway ledger not reachable"));
        }
        return answer(approved, code, text, txid, rq.orderId, QString(rq.zip));
    }

    if (rq.method == InPay::Retail::Capture || rq.method == InPay::Retail::Refund) {
        Entry orig;
        bool found = false;
        int index = -1;
        if (inDatabase) {
            bool failed = false;
            const qint64 seq = seqOf(rq.transactionId);
            // An id of the wrong form stops at the first condition and counts as not found,
            // without a query.
            found = seq > 0 && readEntry(db, seq, &orig, &failed);
            if (failed)
                return fail(104, QStringLiteral("test gateway ledger not reachable"));
        } else {
            for (int i = 0; i < s.ledger.size(); ++i)
                if (s.ledger.at(i).txid == rq.transactionId)
                    index = i;
            found = index >= 0;
            if (found)
                orig = s.ledger.at(index);
        }
        // The entry of the capture or refund itself, separate from orig. It is stored whether the
        // operation is approved or declined.
        Entry e;
        e.gateway = rq.gateway;
        e.account = rq.accountId;
        e.mode = mode;
        e.method = rq.method;
        e.cents = cents;
        e.order = rq.orderId;
        QString code = QStringLiteral("00");
        QString text = QStringLiteral("APPROVED");
        bool approved = true;
        auto decline = [&](const char *c, const char *t) {
            approved = false;
            code = QString::fromLatin1(c);
            text = QString::fromLatin1(t);
        };
        // The change to the original entry, taken only where it still holds
        // (a capture not taken yet, a refund within what is left).
        auto take = [&](bool capture) {
            // The mutex has been held since the checks, so they still hold and the change cannot
            // fail.
            if (!inDatabase) {
                Entry &o = s.ledger[index];
                if (capture)
                    o.captured = true;
                else
                    o.refunded += cents;
                return true;
            }
            QSqlQuery q(db);
            if (capture) {
                q.prepare(QStringLiteral("UPDATE test_gateway_ledger_tb SET captured=1 WHERE seq=? AND captured=0"));
                q.addBindValue(seqOf(orig.txid));
            } else {
                // The limit is tested again inside the UPDATE, because another process may have
                // refunded since orig was read. For a sale of 1000 cents, two refunds of 600 can
                // both pass the earlier check, but the second would reach 1200, matches no row and
                // is declined.
                q.prepare(QStringLiteral("UPDATE test_gateway_ledger_tb SET refunded=refunded+? WHERE seq=? "
                                         "AND refunded+? <= cents"));
                q.addBindValue(cents);
                q.addBindValue(seqOf(orig.txid));
                q.addBindValue(cents);
            }
            return q.exec() && q.numRowsAffected() > 0;
        };
        if (!found) {
            decline("25", "DECLINED: original transaction not found");
        } else {
            e.last4 = orig.last4;
            // A merchant account is the account name at one gateway.
            const bool otherGateway = orig.gateway != 0 && orig.gateway != rq.gateway;
            if (otherGateway || orig.account != rq.accountId || orig.mode != mode)
                decline("25", "DECLINED: original transaction not found on this account");
            else if (!orig.approved)
                decline("12", "DECLINED: original transaction was not approved");
            else if (!amountOk || cents <= 0)
                decline("13", "DECLINED: invalid amount");
            else if (rq.method == InPay::Retail::Capture) {
                if (orig.method != InPay::Retail::Authorize)
                    decline("12", "DECLINED: not an authorisation");
                else if (orig.captured)
                    decline("12", "DECLINED: already captured");
                else if (double(cents) > double(orig.cents) * captureRatio + 1e-6)
                    decline("13", "DECLINED: capture exceeds the authorised amount and its margin for tips");
                else if (orig.outcome == QLatin1String("capture-declined"))
                    decline("05", "DECLINED: capture refused by issuer");
                else if (!take(true))
                    decline("12", "DECLINED: already captured");
                else
                    e.outcome = orig.outcome;
            } else {
                // Refund of a sale or of a captured authorisation (through its capture).
                const bool refundable = orig.method == InPay::Retail::Sale || orig.method == InPay::Retail::Capture;
                // A refund of an authorised payment must name the id of its capture, not of the
                // authorisation, so its limit is the amount captured, tip included.
                if (!refundable)
                    decline("12", "DECLINED: not a sale or capture");
                else if (cents + orig.refunded > orig.cents)
                    decline("13", "DECLINED: refund exceeds the amount charged");
                else if (orig.outcome == QLatin1String("refund-declined"))
                    decline("05", "DECLINED: refund refused");
                else if (!take(false))
                    decline("13", "DECLINED: refund exceeds the amount charged");
            }
        }
        e.approved = approved;
        e.reference = rq.reference;
        // Comes after take, because in memory mode this save is what writes the changed original
        // to the file as well.
        const QString txid = store(s, db, e);
        if (txid.isEmpty())
            return fail(104, QStringLiteral("test gateway ledger not reachable"));
        return answer(approved, code, text, txid, rq.orderId, QString());
    }

    if (rq.method == InPay::Retail::Lookup) {
        Entry found;
        bool failed = false;
        if (!findByReference(s, db, rq, mode, &found, &failed)) {
            if (failed)
                return fail(104, QStringLiteral("test gateway ledger not reachable"));
            // A delivered answer with code NF, so the caller can tell that no operation exists
            // from a ledger that could not be asked, which is a failure.
            Response none = answer(false, QStringLiteral("NF"), QStringLiteral("NOT FOUND: no operation under this "
                                                                               "reference"),
                                   QString(), rq.orderId, QString());
            return none;
        }
        // Rebuilt from the approved flag alone: the original decline code is not in the ledger, so
        // each decline reads as 05 here. The order returned is the stored one, not the one in the
        // request.
        return answer(found.approved, found.approved ? QStringLiteral("00") : QStringLiteral("05"),
                      found.approved ? QStringLiteral("APPROVED") : QStringLiteral("DECLINED"), found.txid,
                      found.order, QString());
    }
    return fail(102, QStringLiteral("unknown method"));
}

} // namespace InPayGateway
