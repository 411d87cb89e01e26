#include "road/sstoreholds.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <atomic>

#include "database/zvmariadb.h"
#include "database/zvquerycache.h"
#include "database/zvsql.h"
#include "road/sstorekeys.h"
#include "streams/sstreamsrelay.h"

namespace {
// A statement the database refused for a conflict it asks to be retried
// (a deadlock; on a replicated cluster, a commit that lost certification).
bool retryable(const QSqlError &e)
{
    const QString code = e.nativeErrorCode();
    return code == QLatin1String("1213") || code == QLatin1String("1205");
}
constexpr int kTries = 3;
}

SStoreHolds::SStoreHolds(const QString &self, int leaseSeconds, const QString &run)
    : m_self(self), m_run(run.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : run),
      m_leaseSeconds(qMax(1, leaseSeconds))
{
    m_clock.start();
}

bool SStoreHolds::holdsNowLocked(const QString &key, qint64 now) const
{
    const auto it = m_held.constFind(key);
    return it != m_held.constEnd() && now < it->validUntil;
}

bool SStoreHolds::holdsNow(const QString &store) const
{
    const qint64 now = m_clock.elapsed();
    const QString key = SStoreKeys::known(store);
    QMutexLocker lock(&m_lock);
    return !key.isEmpty() && holdsNowLocked(key, now);
}

bool SStoreHolds::holdsNow(const QStringList &stores) const
{
    QStringList keys;
    for (const QString &store : stores) {
        keys << SStoreKeys::known(store);
        if (keys.last().isEmpty())
            return false; // never claimed under this spelling
    }
    return holdsKeysNow(keys);
}

bool SStoreHolds::holdsKeysNow(const QStringList &keys) const
{
    const qint64 now = m_clock.elapsed();
    QMutexLocker lock(&m_lock);
    for (const QString &key : keys)
        if (!holdsNowLocked(key, now))
            return false;
    return true;
}

quint64 SStoreHolds::holdNow(const QString &store) const
{
    const qint64 now = m_clock.elapsed();
    const QString key = SStoreKeys::known(store);
    if (key.isEmpty())
        return 0;
    QMutexLocker lock(&m_lock);
    const auto it = m_held.constFind(key);
    return it != m_held.constEnd() && now < it->validUntil ? it->hold : 0;
}

SStoreHolds::Outcome SStoreHolds::take(QSqlDatabase db, const QStringList &stores)
{
    Outcome out;
    QMutexLocker claimLock(&m_claim);
    // One statement per store decides: a new row, or a row of this run or
    // of a lapsed lease, is this run's now; a row another process or
    // another run holds is left as it is. The assignments run in their
    // order, so the run and the lease follow the holder; the run it is
    // taken from, whose lease lapsed, is kept first (see fence).
    QSqlQuery claim(db);
    claim.prepare(QStringLiteral(
        "INSERT INTO store_holder_tb (store, holder, run, taken_on, lease_until) "
        "VALUES (?, ?, ?, NOW(3), NOW(3) + INTERVAL ? SECOND) ON DUPLICATE KEY UPDATE "
        "taken_from = IF(holder = VALUES(holder) AND run = VALUES(run), '', "
        "IF(lease_until < NOW(3), run, taken_from)), "
        "taken_on = IF(holder = VALUES(holder) AND run = VALUES(run), taken_on, "
        "IF(lease_until < NOW(3), NOW(3), taken_on)), "
        "holder = IF((holder = VALUES(holder) AND run = VALUES(run)) OR lease_until < NOW(3), VALUES(holder), holder), "
        "run = IF(holder = VALUES(holder) AND (run = VALUES(run) OR lease_until < NOW(3)), VALUES(run), run), "
        "lease_until = IF(holder = VALUES(holder) AND run = VALUES(run), VALUES(lease_until), lease_until)"));
    // The row's key comes with it: each spelling claimed is known by the
    // key of the row the database found for it.
    QSqlQuery who(db);
    who.prepare(QStringLiteral("SELECT store, holder, run, %1, taken_from, lease_until < NOW(3) FROM store_holder_tb "
                               "WHERE store = ?")
                    .arg(SStoreKeys::expression(QStringLiteral("store"))));
    const qint64 leaseMs = m_leaseSeconds * 1000LL;
    QHash<QString, Held> mine;  // taken or confirmed by this call, by key
    QStringList taken;          // of them, those not held before
    QSet<QString> asked;
    QSet<QString> fencedRuns;   // the runs whose sessions this call ended
    for (const QString &store : stores) {
        // A spelling claimed before is known by its key; a new one is
        // claimed to be known.
        const QString known = SStoreKeys::known(store);
        if (!known.isEmpty()) {
            if (asked.contains(known))
                continue;
            QMutexLocker lock(&m_lock);
            if (holdsNowLocked(known, m_clock.elapsed()))
                continue;
        }
        qint64 sent = 0;
        QString stored, holder, run, key, takenFrom;
        bool done = false;
        bool fenced = false;
        for (int round = 0; round < 2; ++round) {
            sent = m_clock.elapsed();
            done = false;
            for (int attempt = 0; attempt < kTries && !done; ++attempt) {
                claim.addBindValue(store);
                claim.addBindValue(m_self);
                claim.addBindValue(m_run);
                claim.addBindValue(m_leaseSeconds);
                done = claim.exec();
                if (done || !retryable(claim.lastError()))
                    break;
                // The row is locked: by a run whose lease lapsed (paused
                // in the middle of a commit), its sessions are ended first.
                if (!fenced && claim.lastError().nativeErrorCode() == QLatin1String("1205")) {
                    fenced = true;
                    who.addBindValue(store);
                    if (who.exec() && who.next() && who.value(5).toBool()
                        && !(who.value(1).toString() == m_self && who.value(2).toString() == m_run))
                        fence(db, who.value(2).toString(), who.value(1).toString(), store);
                    who.finish();
                }
                sent = m_clock.elapsed();
            }
            if (!done || !(who.addBindValue(store), who.exec()) || !who.next()) {
                done = false;
                break;
            }
            stored = who.value(0).toString();
            holder = who.value(1).toString();
            run = who.value(2).toString();
            key = who.value(3).toString();
            takenFrom = who.value(4).toString();
            who.finish();
            // Held by an earlier run of this address: taken again at once
            // when that run is known to have stopped.
            if (round > 0 || holder != m_self || run == m_run || !endStoppedRun(db, run))
                break;
        }
        if (!done) {
            out.failed = true;
            out.why = (claim.lastError().isValid() ? claim.lastError() : who.lastError()).text();
            if (out.why.trimmed().isEmpty())
                out.why = QStringLiteral("the store's row was not found");
            qWarning().noquote() << "cannot take store" << store << "for this process:" << out.why;
            break;
        }
        SStoreKeys::learn(store, key);
        SStoreKeys::learn(stored, key);
        if (asked.contains(key))
            continue; // another spelling of a store of this claim
        asked.insert(key);
        bool heldBefore = false;
        {
            QMutexLocker lock(&m_lock);
            heldBefore = m_held.contains(key);
        }
        if (holder == m_self && run == m_run) {
            // Taken from a run whose lease lapsed: what that run still has
            // open (a process paused in the middle of a request) ends
            // before this one serves the store.
            if (!takenFrom.isEmpty() && takenFrom != m_run && !fencedRuns.contains(takenFrom)) {
                fencedRuns.insert(takenFrom);
                fence(db, takenFrom, QString(), stored);
            }
            mine.insert(key, Held{stored, sent + leaseMs - marginMs(), m_clock.elapsed()});
            if (!heldBefore)
                taken << stored;
            continue;
        }
        if (heldBefore)
            out.lost << store;
        out.elsewhere << store;
        out.holderOf << holder;
        if (!out.holders.contains(holder))
            out.holders << holder;
        if (holder == m_self)
            out.earlierRun = true;
    }
    const bool whole = !out.failed && out.elsewhere.isEmpty();
    if (!whole && !taken.isEmpty())
        giveBack(db, taken);
    QMutexLocker lock(&m_lock);
    for (const QString &store : qAsConst(out.lost))
        m_held.remove(SStoreKeys::known(store));
    for (auto it = mine.cbegin(); it != mine.cend(); ++it) {
        const bool before = m_held.contains(it.key());
        if (!whole && !before)
            continue; // given back
        Held &h = m_held[it.key()];
        if (before) {
            h.validUntil = qMax(h.validUntil, it->validUntil);
        } else {
            h = it.value();
            h.hold = ++m_holds;
        }
    }
    return out;
}

bool SStoreHolds::endStoppedRun(QSqlDatabase db, const QString &run)
{
    // An earlier run on this address (this process, started again) whose
    // database session is gone was killed: its holds lapse now, not a lease
    // later. One still at work (a rolling restart) keeps them.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE store_holder_tb SET lease_until = NOW(3) - INTERVAL 1 SECOND WHERE holder = ? "
                             "AND run = ? AND lease_until >= NOW(3) - INTERVAL 1 SECOND AND EXISTS (SELECT 1 FROM "
                             "relay_place_tb p WHERE p.place = ? AND %1)")
                  .arg(ZVSql::sessionEnded(QStringLiteral("p.session"))));
    q.addBindValue(m_self);
    q.addBindValue(run);
    q.addBindValue(SStreamsRelay::placeOf(m_self, run));
    if (!q.exec()) {
        qWarning().noquote() << "cannot tell whether the earlier run" << run << "of this process stopped:"
                             << q.lastError().text();
        return false;
    }
    if (q.numRowsAffected() > 0)
        qInfo().noquote() << "the earlier run" << run << "of this process at" << m_self
                          << "has stopped (its database session is gone): its" << q.numRowsAffected()
                          << "stores are taken over now";
    // Taken again, also when another claim of this process ended it first.
    return true;
}

void SStoreHolds::fence(QSqlDatabase db, const QString &run, const QString &holder, const QString &store)
{
    // The run's sessions on this database server, made in its present life
    // (a number of a session before a restart may be another's now), that
    // are still there. A node of a cluster lists its own sessions only:
    // those of the run on another node hold nothing back here (the
    // cluster refuses the one of two conflicting writes committed later).
    const QString server = QStringLiteral("CONCAT(@@hostname, ':', @@port, ':', @@server_id)");
    QSqlQuery find(db);
    find.prepare(QStringLiteral("SELECT p.ID FROM run_session_tb r JOIN information_schema.PROCESSLIST p ON p.ID = "
                                "CAST(SUBSTRING_INDEX(r.session, '#', -1) AS UNSIGNED) WHERE r.run = ? AND "
                                "SUBSTRING_INDEX(r.session, '#', 1) = %1 AND p.ID <> CONNECTION_ID() AND r.noted_on >= "
                                "UTC_TIMESTAMP(3) - INTERVAL (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                "VARIABLE_NAME = 'UPTIME') SECOND")
                     .arg(server));
    find.addBindValue(run);
    if (!find.exec()) {
        qWarning().noquote() << "cannot find the database sessions of the run" << run << "that held" << store
                             << "before:" << find.lastError().text();
        return;
    }
    QList<qulonglong> sessions;
    while (find.next())
        sessions << find.value(0).toULongLong();
    find.finish();
    QStringList ended, kept;
    for (const qulonglong id : qAsConst(sessions)) {
        QSqlQuery kill(db);
        if (kill.exec(QStringLiteral("KILL CONNECTION %1").arg(id)) || kill.lastError().nativeErrorCode() == QLatin1String("1094"))
            ended << QString::number(id);
        else
            kept << QStringLiteral("%1 (%2)").arg(id).arg(kill.lastError().text());
    }
    if (!kept.isEmpty())
        qWarning().noquote() << "cannot end the database sessions" << kept.join(QLatin1String(", ")) << "of the run"
                             << run << "that held" << store << "before: this process waits for what they hold";
    // Gone once their transactions are rolled back (a moment): the store's
    // first request finds their locks let go.
    if (!ended.isEmpty()) {
        QSqlQuery left(db);
        left.prepare(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (%1)")
                         .arg(ended.join(QLatin1String(", "))));
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 2000 && left.exec() && left.next() && left.value(0).toInt() > 0) {
            left.finish();
            QThread::msleep(20);
        }
        qWarning().noquote() << "store" << store << "was held by the run" << run
                          << (holder.isEmpty() ? QString() : QStringLiteral("of %1 ").arg(holder)) + "whose lease lapsed:"
                          << ended.size() << "of its database sessions were ended before this process serves it";
    }
    // Its notes on this server are done with (it notes a session it makes again).
    QSqlQuery forget(db);
    forget.prepare(QStringLiteral("DELETE FROM run_session_tb WHERE run = ? AND SUBSTRING_INDEX(session, '#', 1) = %1")
                       .arg(server));
    forget.addBindValue(run);
    if (!forget.exec())
        qDebug().noquote() << "cannot forget the sessions of the run" << run << ":" << forget.lastError().text();
}

void SStoreHolds::giveBack(QSqlDatabase db, const QStringList &stores)
{
    // A row whose lost commit is being read back stays this run's until its
    // request ends: it is what tells whether that commit went through.
    QStringList rows = stores;
    if (readingBack()) {
        QMutexLocker lock(&m_lock);
        rows.clear();
        for (const QString &store : stores)
            if (!m_readBack.contains(SStoreKeys::orSpelling(store)))
                rows << store;
    }
    if (rows.isEmpty())
        return;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM store_holder_tb WHERE store = ? AND holder = ? AND run = ?"));
    for (const QString &store : qAsConst(rows)) {
        q.addBindValue(store);
        q.addBindValue(m_self);
        q.addBindValue(m_run);
        // Left in the table, it is given back by the next renewal.
        if (!q.exec())
            qWarning().noquote() << "cannot give store" << store << "back:" << q.lastError().text();
    }
}

QStringList SStoreHolds::renew(QSqlDatabase db, bool *ok)
{
    *ok = false;
    const qint64 sent = m_clock.elapsed();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE store_holder_tb SET lease_until = NOW(3) + INTERVAL ? SECOND "
                             "WHERE holder = ? AND run = ?"));
    q.addBindValue(m_leaseSeconds);
    q.addBindValue(m_self);
    q.addBindValue(m_run);
    if (!q.exec()) {
        qWarning().noquote() << "cannot renew the lease of this process's stores:" << q.lastError().text();
        return {};
    }
    const qint64 read = m_clock.elapsed();
    QSqlQuery held(db);
    held.prepare(QStringLiteral("SELECT store, %1 FROM store_holder_tb WHERE holder = ? AND run = ?")
                     .arg(SStoreKeys::expression(QStringLiteral("store"))));
    held.addBindValue(m_self);
    held.addBindValue(m_run);
    if (!held.exec()) {
        qWarning().noquote() << "cannot read this process's stores:" << held.lastError().text();
        return {};
    }
    QHash<QString, QString> now; // by key: as stored
    while (held.next()) {
        SStoreKeys::learn(held.value(0).toString(), held.value(1).toString());
        now.insert(held.value(1).toString(), held.value(0).toString());
    }
    *ok = true;
    QStringList lost, leftOver;
    {
        QMutexLocker lock(&m_lock);
        const qint64 validUntil = sent + m_leaseSeconds * 1000LL - marginMs();
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (now.contains(it.key())) {
                it->validUntil = qMax(it->validUntil, validUntil);
                ++it;
            } else if (it->since < read) {
                // In the table before the read began, and not found: taken.
                lost << it->store;
                it = m_held.erase(it);
            } else {
                ++it; // taken while the read ran
            }
        }
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (!m_held.contains(it.key()))
                leftOver << it.value();
    }
    // Rows of this run that it does not hold (a claim refused whose give-
    // back failed, a store whose lease ran out here): given back, unless a
    // claim is in progress (its rows are not held yet).
    if (!leftOver.isEmpty() && m_claim.tryLock()) {
        QStringList stale;
        {
            QMutexLocker lock(&m_lock);
            for (auto it = now.cbegin(); it != now.cend(); ++it)
                if (leftOver.contains(it.value()) && !m_held.contains(it.key()))
                    stale << it.value();
        }
        giveBack(db, stale);
        m_claim.unlock();
    }
    return lost;
}

QStringList SStoreHolds::lapsed()
{
    const qint64 now = m_clock.elapsed();
    QStringList out;
    QMutexLocker lock(&m_lock);
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (it->validUntil + marginMs() <= now) {
            out << it->store;
            it = m_held.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void SStoreHolds::release(QSqlDatabase db)
{
    {
        QMutexLocker lock(&m_lock);
        m_held.clear();
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM store_holder_tb WHERE holder = ? AND run = ?"));
    q.addBindValue(m_self);
    q.addBindValue(m_run);
    if (!q.exec()) {
        qWarning().noquote() << "cannot give up this process's stores:" << q.lastError().text();
        return;
    }
    // Its sessions' notes go with it: nobody takes a store over from it.
    QSqlQuery notes(db);
    notes.prepare(QStringLiteral("DELETE FROM run_session_tb WHERE run = ?"));
    notes.addBindValue(m_run);
    if (!notes.exec())
        qDebug().noquote() << "cannot forget this process's database sessions:" << notes.lastError().text();
}

QSqlError SStoreHolds::confirm(QSqlDatabase db, const QStringList &stores, quint64 work, bool *committing) const
{
    const QStringList names = rowsOf(stores);
    if (names.isEmpty())
        return QSqlError();
    const QString refusal = QStringLiteral("this process no longer holds the stores of the request: "
                                           "nothing of it is written");
    auto refused = [&] {
        qWarning().noquote() << "a write for" << names.join(QLatin1String(", "))
                             << "is not stored: another process holds the store now";
        return QSqlError(QString(), refusal, QSqlError::TransactionError);
    };
    // A refusal of the database says what it stopped: the confirmation.
    auto notConfirmed = [&](const QSqlError &e) {
        bool known = false;
        const int code = e.nativeErrorCode().toInt(&known);
        if (known && code >= 2000 && code < 3000)
            return e; // this side's: the session, whose end the driver asks about
        return QSqlError(e.driverText(),
                         QStringLiteral("the request's commit could not be confirmed against the holder row of store "
                                        "%1 (%2): nothing of it was stored")
                             .arg(names.join(QLatin1String(", ")), ZVMariaDb::failureText(e)),
                         e.type(), e.nativeErrorCode());
    };
    // One store, the common case: the confirmation and the COMMIT in one
    // call (see ZVAccountTables), one round trip less for every request.
    static std::atomic<bool> callable{true};
    if (committing && names.size() == 1 && callable.load(std::memory_order_relaxed)) {
        QSqlQuery call = zvPrepared(db, QStringLiteral("CALL zv_commit_work(?, ?, ?, ?)"));
        call.addBindValue(names.first());
        call.addBindValue(m_self);
        call.addBindValue(m_run);
        call.addBindValue(work);
        if (call.exec()) {
            *committing = true;
            return QSqlError();
        }
        const QString code = call.lastError().nativeErrorCode();
        // The procedure's own refusal: the store is not held by this run.
        if (code == QLatin1String("1644")) {
            *committing = true;
            return refused();
        }
        // Not there, or not to be run by this account: the two statements
        // instead, from now on.
        if (code != QLatin1String("1305") && code != QLatin1String("1370")) {
            *committing = true;
            return notConfirmed(call.lastError());
        }
        qWarning().noquote() << "the holder rows are confirmed without zv_commit_work:"
                             << call.lastError().databaseText();
        callable.store(false, std::memory_order_relaxed);
    }
    QStringList marks;
    for (int i = 0; i < names.size(); ++i)
        marks << QStringLiteral("?");
    // In the order of the key, as every other writer of these rows; once a
    // request, so prepared once on the connection.
    QSqlQuery q = zvPrepared(db, QStringLiteral("UPDATE store_holder_tb SET writes = writes + 1, last_work = ? "
                                                "WHERE store IN (%1) AND holder = ? AND run = ? ORDER BY store")
                                     .arg(marks.join(QLatin1String(", "))));
    q.addBindValue(work);
    for (const QString &store : qAsConst(names))
        q.addBindValue(store);
    q.addBindValue(m_self);
    q.addBindValue(m_run);
    if (!q.exec())
        return notConfirmed(q.lastError());
    if (q.numRowsAffected() == names.size())
        return QSqlError();
    return refused();
}

ZVMariaDb::Committed SStoreHolds::committed(QSqlDatabase db, const QStringList &stores, quint64 work,
                                            qint64 sentMsAgo) const
{
    const QStringList names = rowsOf(stores);
    if (names.isEmpty())
        return ZVMariaDb::Committed::Unknown;
    {
        // Kept from now on (see giveBack), until the request ends.
        QMutexLocker lock(&m_lock);
        for (const QString &store : names)
            if (!m_readBack.contains(SStoreKeys::orSpelling(store))) {
                m_readBack.insert(SStoreKeys::orSpelling(store));
                m_readingBack.fetch_add(1, std::memory_order_relaxed);
            }
    }
    // A locking read: it finds the row only once the lost session's
    // transaction, which wrote it where it got that far, is rolled back or
    // committed. It does not wait for that: the driver asks again, a moment
    // later, for as long as it lets a store's requests wait.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT last_work, holder = ? AND run = ? FROM store_holder_tb WHERE store = ? "
                             "LOCK IN SHARE MODE NOWAIT"));
    q.addBindValue(m_self);
    q.addBindValue(m_run);
    q.addBindValue(names.first());
    if (!q.exec()) {
        const QSqlError e = q.lastError();
        const QString code = e.nativeErrorCode();
        if (code == QLatin1String("1205") || code == QLatin1String("1213"))
            return heldRow(db, names.first(), work, sentMsAgo);
        // Said once for each commit read back: it is asked again while the
        // database does not answer.
        static thread_local quint64 told = 0;
        if (told != work) {
            told = work;
            qWarning().noquote() << "cannot tell whether a request of" << names.first()
                                 << "was committed yet (asked again while the database does not answer):" << e.text();
        }
        return ZVMariaDb::Committed::NoAnswer;
    }
    // The row is another process's now: what this one committed before it
    // took the store cannot be told from it.
    if (!q.next() || !q.value(1).toBool())
        return ZVMariaDb::Committed::Unknown;
    // The store's requests of this run are committed one after another, so
    // no later one can have written the row since.
    return q.value(0).toULongLong() == work ? ZVMariaDb::Committed::Yes : ZVMariaDb::Committed::No;
}

ZVMariaDb::Committed SStoreHolds::heldRow(QSqlDatabase db, const QString &store, quint64 work,
                                          qint64 sentMsAgo) const
{
    // What is committed of the row, and how long the database has been up.
    // A commit that went through shows in it; and where the database
    // started again after the commit was sent, the transaction that holds
    // the row now is what the crash left of the lost one, which it rolls
    // back (or another's that began since): the lost one is over, and what
    // is committed tells. (A second's margin: the database counts whole
    // seconds.)
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT last_work, holder = ? AND run = ?, (SELECT VARIABLE_VALUE FROM "
                             "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME') FROM store_holder_tb "
                             "WHERE store = ?"));
    q.addBindValue(m_self);
    q.addBindValue(m_run);
    q.addBindValue(store);
    if (!q.exec() || !q.next())
        return ZVMariaDb::Committed::Held;
    if (!q.value(1).toBool())
        return ZVMariaDb::Committed::Unknown;
    if (q.value(0).toULongLong() == work)
        return ZVMariaDb::Committed::Yes;
    bool known = false;
    const qint64 upMs = q.value(2).toLongLong(&known) * 1000;
    if (known && upMs + 1000 < sentMsAgo)
        return ZVMariaDb::Committed::No;
    return ZVMariaDb::Committed::Held;
}

void SStoreHolds::readBackOver(const QStringList &stores)
{
    QMutexLocker lock(&m_lock);
    for (const QString &store : rowsOf(stores))
        if (m_readBack.remove(SStoreKeys::orSpelling(store)))
            m_readingBack.fetch_sub(1, std::memory_order_relaxed);
}

QStringList SStoreHolds::rowsOf(const QStringList &stores)
{
    // One row per store, however many spellings of it the request has.
    if (stores.size() < 2)
        return stores;
    QStringList names;
    QSet<QString> keys;
    for (const QString &store : stores) {
        const QString key = SStoreKeys::orSpelling(store);
        if (!keys.contains(key)) {
            keys.insert(key);
            names << store;
        }
    }
    return names;
}
