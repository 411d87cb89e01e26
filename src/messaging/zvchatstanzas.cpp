#include "messaging/zvchatstanzas.h"

namespace {
ZVStanzaDesc textDesc(const QString &ns, const QStringList &attrs)
{
    ZVStanzaDesc d;
    d.ns = ns;
    for (const QString &a : attrs)
        d.fields.append({a, ZVFieldType::Text, QString()});
    return d;
}
}

namespace ZVChatWire {
const ZVStanzaDesc &thread()
{
    static const ZVStanzaDesc d = textDesc(QStringLiteral("urn:xmpp:zvthread"),
                                           {QStringLiteral("id"), QStringLiteral("status"), QStringLiteral("owner"),
                                            QStringLiteral("name")});
    return d;
}

const ZVStanzaDesc &threadRoster()
{
    static const ZVStanzaDesc d = textDesc(QStringLiteral("urn:xmpp:zvthreadroster"),
                                           {QStringLiteral("thread_id"), QStringLiteral("status"), QStringLiteral("bjid")});
    return d;
}

const ZVStanzaDesc &message()
{
    static const ZVStanzaDesc d = [] {
        ZVStanzaDesc w = textDesc(QStringLiteral("urn:xmpp:zvmessage"),
                                  {QStringLiteral("id"), QStringLiteral("from"), QStringLiteral("to"),
                                   QStringLiteral("message"), QStringLiteral("thread_id"), QStringLiteral("status")});
        w.fields[1].column = QStringLiteral("jid_from");
        w.fields[2].column = QStringLiteral("jid_to");
        w.fields.append({QStringLiteral("ts"), ZVFieldType::DateTime, QStringLiteral("time_stamp")});
        return w;
    }();
    return d;
}

const ZVStanzaDesc &messageStatus()
{
    static const ZVStanzaDesc d = textDesc(QStringLiteral("urn:xmpp:zvmessagestatus"),
                                           {QStringLiteral("bjid"), QStringLiteral("message_id"),
                                            QStringLiteral("thread_id"), QStringLiteral("status")});
    return d;
}

const ZVStanzaDesc &myOnline()
{
    static const ZVStanzaDesc d = textDesc(QStringLiteral("urn:xmpp:zvmyonline"),
                                           {QStringLiteral("bjid"), QStringLiteral("store"), QStringLiteral("status")});
    return d;
}
}
