#pragma once

#include <QDomElement>

#include <QXmppServerExtension.h>

// The extension of one entity: accepts an `iq` whose first `query` child is
// in its namespace (or, for the standard stanzas, the child the library's
// stanza test names) and hands it on through a signal. IQs of every type are
// consumed; the handler decides what to answer.
class SEntityExtension : public QXmppServerExtension
{
    Q_OBJECT
public:
    enum Mode { Namespace, Roster, VCard, EntityTime, Presence };

    SEntityExtension(const QString &className, const QString &ns, Mode mode = Namespace);

    QString ns() const { return m_ns; }
    Mode mode() const { return m_mode; }
    bool accepts(const QDomElement &element) const;
    bool handleStanza(const QDomElement &element) override;

    // The handler's database work runs on the server's workers (when it has
    // any); the handler's slot must be connected directly.
    void setRunOnWorkers(bool on) { m_onWorkers = on; }
    bool runsOnWorkers() const { return m_onWorkers; }
    // The same on the server's read threads (a station's searches and
    // reports): beside the order road, never on the event loop.
    void setRunOnReaders(bool on) { m_onReaders = on; }
    bool runsOnReaders() const { return m_onReaders; }
    // Only the gets on the read threads (the handler's sets stay where they are).
    void setRunGetsOnReaders(bool on) { m_getsOnReaders = on; }

Q_SIGNALS:
    void iqReceived(QDomElement stanza);
    void rosterIqReceived(QDomElement stanza);
    void presenceReceived(QDomElement stanza);

private:
    QString m_ns;
    Mode m_mode;
    bool m_onWorkers = false;
    bool m_onReaders = false;
    bool m_getsOnReaders = false;
};
