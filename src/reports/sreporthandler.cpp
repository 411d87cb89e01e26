/*
 * Connects XMPP report requests with the report thread and answers look-ups of stored reports.
 * Once the database is connected, init creates the driver, moves it to the thread and sends it the
 * database info; after that both sides exchange only JSON texts through queued signals. A set
 * request from an operator is passed on to the driver, while a get request reads the report tables
 * directly on this handler's own connection. The driver's answers come back to handleRespond,
 * whose last status decides isRunning.
 */
#include "reports/sreporthandler.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <new>

#include "database/zvmariadb.h"
#include "protocol/zvlog.h"
#include "protocol/zvsqlconditions.h"
#include "reports/sreportgeneratordriver.h"
#include "reports/zvreportiqs.h"
#include "frame/sentityregistry.h"
#include "frame/shost.h"
#include "access/saccess.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvreport");

// A text as an answer may carry it: masked as the log masks it. A JSON text
// is masked as the report thread reads it: a secret member whose name its
// spelling hides from the masker (an escaped character) is answered in the
// parser's own spelling, masked.
QString maskedText(const QString &text)
{
    const QString masked = ZVLog::maskSecrets(text);
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (doc.isNull())
        return masked;
    const QString read = QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
    const QString readMasked = ZVLog::maskSecrets(read);
    // Masking changed nothing in the parser's spelling, so it shows no secret that the original
    // spelling could hide.
    if (readMasked == read)
        return masked;
    // The sender's spelling is kept only if its masked form still parses to the same content as
    // the masked parser spelling. If a member name was written with an escape and slipped past the
    // masker, the two differ and the parser's form is answered.
    const QJsonDocument after = QJsonDocument::fromJson(masked.toUtf8());
    if (!after.isNull() && QString::fromUtf8(after.toJson(QJsonDocument::Compact)) == readMasked)
        return masked;
    return readMasked;
}

// A row as the answer echoes it: what the sender sent, without a secret it
// carried (an attribute that names one is answered "***").
ZVItem echoed(const ZVItem &row)
{
    ZVItem out;
    const QMap<QString, QString> values = row.toMap();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // Asks the masker itself about the name: it gets the attribute with the dummy value x, and
        // if the text comes back changed, the name counts as secret. The log and the answers thus
        // share one list of names.
        const QString named = QStringLiteral("%1=\"x\"").arg(it.key());
        const bool secret = ZVLog::maskSecrets(named) != named;
        out.setValue(it.key(), secret ? QStringLiteral("***") : maskedText(it.value()));
    }
    return out;
}
}

SReportHandler::SReportHandler(SHost *server, SPersonManager *personManager, QObject *parent)
    : SHandler(server, personManager, parent)
{
    // The connect below needs the registry, so construction fails here instead of going on with a
    // null pointer.
    if (!server || !server->registry())
        throw std::bad_alloc();
    connect(server->registry(), &SEntityRegistry::databaseConnected, this, &SReportHandler::init);
}

SReportHandler::~SReportHandler()
{
    // A QThread must not be destroyed while it runs. quit() takes effect once the driver returns
    // to its event loop, so wait() lasts until a report in progress is done.
    m_reportThread.quit();
    m_reportThread.wait();
}

bool SReportHandler::isRunning() const
{
    // The status is that of the latest answer, so this turns true only after the driver has
    // answered a start, not when start() returns.
    return m_reportThread.isRunning() && m_lastStatus == QLatin1String("PASS");
}

void SReportHandler::start()
{
    if (!m_reportThread.isRunning())
        return;
    QJsonObject o;
    o.insert(QStringLiteral("CALL"), QStringLiteral("start"));
    Q_EMIT triggerRequest(QString::fromUtf8(QJsonDocument(o).toJson()));
}

void SReportHandler::stop()
{
    if (!m_reportThread.isRunning())
        return;
    QJsonObject o;
    o.insert(QStringLiteral("CALL"), QStringLiteral("stop"));
    Q_EMIT triggerRequest(QString::fromUtf8(QJsonDocument(o).toJson()));
}

void SReportHandler::init()
{
    // databaseConnected may arrive again after a reconnect; a second driver would handle each
    // request twice.
    if (m_driver)
        return;
    // Has no parent, because Qt does not move an object with a parent to another thread.
    m_driver = new SReportGeneratorDriver;
    // The connection type is chosen at each emit, so connecting before the move still gives queued
    // calls across the threads.
    connect(this, &SReportHandler::triggerRequest, m_driver, &SReportGeneratorDriver::request);
    connect(m_driver, &SReportGeneratorDriver::respond, this, &SReportHandler::handleRespond);
    // The driver goes with its thread.
    connect(&m_reportThread, &QThread::finished, m_driver, &QObject::deleteLater);
    m_driver->moveToThread(&m_reportThread);
    // The report thread's sessions are the server's own: they end with the
    // server's at a stop whose database does not answer (its destructor
    // waits for the thread), whatever a control request says.
    const QString group = ZVMariaDb::sessionGroup(server()->database());
    // The direct connection makes the lambda run in the new thread, which emits started. A queued
    // one would run in the thread that owns the QThread object and set the group there.
    connect(
        &m_reportThread, &QThread::started, &m_reportThread, [group] { ZVMariaDb::setThreadSessionGroup(group); },
        Qt::DirectConnection);
    m_reportThread.start(QThread::InheritPriority);

    QJsonObject o;
    o.insert(QStringLiteral("CALL"), QStringLiteral("init"));
    o.insert(QStringLiteral("database_name"), server()->databaseName());
    o.insert(QStringLiteral("database_user"), server()->databaseUser());
    o.insert(QStringLiteral("database_password"), server()->databasePassword());
    // The call is queued until the thread's event loop runs. Queued calls keep their order, so a
    // start() made right after this reaches the driver after init.
    Q_EMIT triggerRequest(QString::fromUtf8(QJsonDocument(o).toJson()));
}

void SReportHandler::handleRespond(QString res)
{
    qDebug() << "report gen res received: " << ZVLog::maskSecrets(res);
    const QJsonDocument doc = QJsonDocument::fromJson(res.toUtf8());
    // An answer that is no object leaves the last status as it is; one without a status text
    // clears it, which counts as not running.
    if (doc.isObject()) {
        const QJsonValue status = doc.object().value(QStringLiteral("status"));
        m_lastStatus = status.isString() ? status.toString() : QString();
    }
    Q_EMIT isRunningChanged(m_lastStatus == QLatin1String("PASS"));
}

void SReportHandler::handleIq(QDomElement stanza)
{
    dispatchGetSet(this, stanza, &SReportHandler::get, &SReportHandler::set);
}

void SReportHandler::set(const ZVReportIq &request)
{
    // Control of the report thread belongs to the installation's operators.
    if (!isOperator(request)) {
        qDebug() << "report control refused:" << sender(request);
        refuse(request, kNs, QStringLiteral("operator accounts only"));
        return;
    }
    ZVReportIq reply;
    reply.setId(request.id());
    reply.setFrom(request.from());
    reply.setTo(request.from());
    reply.setType(QXmppIq::Result);
    reply.setStore(request.store());
    for (const ZVItem &row : request.itemsRef()) {
        // The driver handles this later in its own thread. The result sent below therefore says
        // that the rows were passed on, not that they succeeded; the driver's answer goes to
        // handleRespond.
        Q_EMIT triggerRequest(row.value(QStringLiteral("request")));
        reply.addItem(echoed(row));
    }
    send(reply);
}

void SReportHandler::get(const ZVReportIq &request)
{
    // An empty store is the store of rows that belong to no one.
    const QStringList stores{request.store().isEmpty() ? SStoreAccess::noStore() : request.store()};
    if (!allowStores(request, stores) || !allowsOwnAccount(request, stores, true)) {
        refuseStores(request, kNs);
        return;
    }
    ZVReportIq reply;
    beginReply(request, reply);
    reply.setStore(request.store());
    for (const ZVItem &asked : request.itemsRef()) {
        const QJsonDocument doc = QJsonDocument::fromJson(asked.value(QStringLiteral("request")).toUtf8());
        ZVItem row = echoed(asked);
        // A bad row marks the reply as failed and goes back without a response, but the rows after
        // it are still looked up.
        if (!doc.isObject()) {
            setFailure(reply, QXmppStanza::Error::BadRequest, QStringLiteral("report look-up: request is no JSON object"));
            reply.addItem(row);
            continue;
        }
        const QJsonObject req = doc.object();
        if (req.value(QStringLiteral("action")).toString() != QLatin1String("search_and_get")) {
            reply.addItem(row);
            continue;
        }
        const QJsonArray items = req.value(QStringLiteral("items")).toArray();
        const QJsonArray tables = req.value(QStringLiteral("tables")).toArray();
        const QString kind = req.value(QStringLiteral("kind")).toString();
        QJsonArray result;
        QString failed; // why a look-up failed
        for (const QJsonValue &item : items) {
            QJsonObject period = item.toObject();
            // The kind of the whole request replaces one given in the single period.
            period.insert(QStringLiteral("kind"), kind);
            QJsonObject entry;
            // The response holds one entry per period in the order asked, each mapping table to
            // category to row. Two periods with both tables give two entries with an order and a
            // payment member each; a look-up without rows leaves an empty object, so the positions
            // still match.
            for (const QJsonValue &t : tables) {
                const QString table = t.toString();
                QJsonObject found;
                if (table == QLatin1String("order")) {
                    // The store comes from the request that passed the access check above, not
                    // from the JSON text, which could name another one.
                    searchReports(QStringLiteral("order_report_tb"), request.store(), period, found, &failed);
                    entry.insert(QStringLiteral("order"), found);
                } else if (table == QLatin1String("payment")) {
                    searchReports(QStringLiteral("payment_report_tb"), request.store(), period, found, &failed);
                    entry.insert(QStringLiteral("payment"), found);
                }
            }
            result.append(entry);
        }
        // One failure is reported per row, the last one met; the results of the other look-ups are
        // still sent.
        if (!failed.isEmpty())
            setFailure(reply, statementCondition(failed), QStringLiteral("report look-up failed: ") + failed);
        row.setValue(QStringLiteral("response"), QString::fromUtf8(QJsonDocument(result).toJson()));
        reply.addItem(row);
    }
    send(reply);
}

bool SReportHandler::searchReports(const QString &table, const QString &store, const QJsonObject &period,
                                   QJsonObject &out, QString *why)
{
    QSqlQuery q(database());
    // A placeholder can not stand for a table name, so it is joined into the text; the callers
    // pass one of two fixed names. The bound values must follow the order of the question marks.
    q.prepare(QStringLiteral("SELECT * FROM ") + table
              + QStringLiteral(" WHERE store=? AND start_of_day=? AND end_of_day=? AND kind=?"));
    q.addBindValue(store);
    // The bounds have to equal the stored ones. A range that merely contains stored periods finds
    // nothing, as no totals are added up here.
    q.addBindValue(period.value(QStringLiteral("start")).toString());
    q.addBindValue(period.value(QStringLiteral("end")).toString());
    q.addBindValue(period.value(QStringLiteral("kind")).toString());
    const bool ok = q.exec();
    qDebug() << (table == QLatin1String("order_report_tb") ? "order report query : " : "payment query : ")
             << q.executedQuery();
    if (!ok) {
        *why = ZVMariaDb::failureText(q.lastError());
        return false;
    }
    // No row is no failure: out stays empty and the result is true. Rows are keyed by category, so
    // a later row of the same category replaces an earlier one.
    while (q.next()) {
        QJsonObject row;
        queryRowToJson(row, q);
        out.insert(q.value(QStringLiteral("category")).toString(), row);
    }
    return true;
}
