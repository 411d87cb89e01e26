#include "messaging/semailhandler.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRunnable>
#include <memory>

#include "messaging/smtpsender.h"
#include "protocol/zvconfig.h"
#include "frame/shost.h"
#include "road/srequestroad.h"

namespace {
const QString kNs = QStringLiteral("urn:xmpp:zvemail");

struct Job
{
    ZVMail mail;
    bool send = false;
    QString status; // set when no mail is sent
};

QString statusText(SmtpSender::Result r)
{
    switch (r) {
    case SmtpSender::Sent: return QStringLiteral("SENT");
    case SmtpSender::ConnectFailed: return QStringLiteral("FAILED TO CONNECT TO HOST");
    case SmtpSender::LoginFailed: return QStringLiteral("FAILED TO LOGIN");
    case SmtpSender::SendFailed: return QStringLiteral("FAILED TO SEND EMAIL");
    }
    return QString();
}
}

const ZVStanzaDesc &SEmailHandler::wire()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w;
        w.ns = kNs;
        w.queryAttrs = {{QStringLiteral("store"), ZVFieldType::Text, QString()}};
        w.fields = {{QStringLiteral("id"), ZVFieldType::Text, QString()},
                    {QStringLiteral("from"), ZVFieldType::Text, QStringLiteral("from_email")},
                    {QStringLiteral("to"), ZVFieldType::Text, QStringLiteral("to_email")},
                    {QStringLiteral("store"), ZVFieldType::Text, QString()},
                    {QStringLiteral("message"), ZVFieldType::Text, QString()},
                    {QStringLiteral("status"), ZVFieldType::Text, QString()},
                    {QStringLiteral("ts"), ZVFieldType::DateTime, QStringLiteral("created_on")}};
        return w;
    }();
    return d;
}

SEmailHandler::SEmailHandler(SHost *server, SPersonManager *personManager, QObject *parent,
                             const SEntityDesc &desc)
    : SEntityHandler(server, personManager, parent, desc)
{
    m_pool.setMaxThreadCount(kMailThreads);
}

SEmailHandler::~SEmailHandler()
{
    // The dialogues under way end (each within its time-out); their replies
    // are dropped with the handler.
    m_pool.clear();
    m_pool.waitForDone();
}

void SEmailHandler::set(ZVEntityIq &request)
{
    // A station sends mail only for its own store.
    if (!admitsWrite(request))
        return;

    const ZVConfig &config = server()->config();
    SmtpAccount account;
    account.host = config.setting(QStringLiteral("smtp_host"));
    account.port = config.setting(QStringLiteral("smtp_port")).toInt();
    account.user = config.setting(QStringLiteral("smtp_user"));
    account.password = config.setting(QStringLiteral("smtp_password"));
    account.caFile = config.setting(QStringLiteral("smtp_ca_file"));
    account.timeoutSeconds = qMax(1, config.setting(QStringLiteral("smtp_timeout")).toInt());

    auto jobs = std::make_shared<QList<Job>>();
    for (const ZVItem &row : request.itemsRef()) {
        Job job;
        // Read as UTF-8: a Latin-1 reading would turn accented letters into a
        // format error and other characters into "?".
        const QJsonDocument doc = QJsonDocument::fromJson(row.value(QStringLiteral("message")).toUtf8());
        const QString from = row.value(QStringLiteral("from"));
        const QString to = row.value(QStringLiteral("to"));
        if (!doc.isObject() || !SmtpSender::isUsableAddress(from) || !SmtpSender::isUsableAddress(to)) {
            job.status = QStringLiteral("Format Error");
        } else {
            const QJsonObject o = doc.object();
            job.mail.from = from;
            job.mail.to = to;
            job.mail.fromName = o.value(QStringLiteral("FROM_NAME")).toString();
            job.mail.toName = o.value(QStringLiteral("TO_NAME")).toString();
            job.mail.subject = o.value(QStringLiteral("SUBJECT")).toString();
            job.mail.body = o.value(QStringLiteral("BODY")).toString();
            job.send = true;
        }
        jobs->append(job);
    }

    ++m_pending;
    const ZVEmailIq copy = request;
    // The answer comes after the dialogue: it goes to the stream that asked,
    // never to one that logged in under the same address meanwhile.
    const SRequestRoad::Origin origin = m_server->road()->originNow(copy.from());
    QPointer<SEmailHandler> self(this);
    // The pool runs requests in the order they arrive; the reply is written
    // on the event loop.
    m_pool.start(QRunnable::create([self, jobs, account, copy, origin] {
        for (Job &job : *jobs) {
            if (job.send)
                job.status = statusText(SmtpSender::send(account, job.mail));
        }
        if (!self)
            return;
        // The rows are written as a request of the sender (off the event loop).
        QMetaObject::invokeMethod(self, [self, jobs, copy, origin] {
            if (!self)
                return;
            // The job may run again (its transaction rolled back): the
            // dialogue is counted done once.
            auto counted = std::make_shared<std::atomic<bool>>(false);
            self->m_server->road()->runFor(origin, [self, jobs, copy, counted] {
                if (!self)
                    return;
                QList<ZVItem> rows = copy.items();
                for (int i = 0; i < rows.size(); ++i)
                    rows[i].setStatus(jobs->at(i).status);
                self->finish(copy, rows);
                if (!counted->exchange(true))
                    --self->m_pending;
            }, SRequestRoad::Write, {copy.store()});
        }, Qt::QueuedConnection);
    }));
}

void SEmailHandler::finish(const ZVEmailIq &request, const QList<ZVItem> &rows)
{
    ZVEmailIq reply = makeReply(request, true);
    writeRows(request, rows, reply);
    send(reply);
    Q_EMIT setDone(request.id());
}

void SEmailHandler::announce(ZVEntityIq &reply)
{
    Q_UNUSED(reply)
}
