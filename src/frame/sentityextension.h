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

    // The handler's work runs on the server's request threads (when it has
    // any), never on the event loop: every statement a station causes may
    // wait for the database. The handler's slot must be connected directly,
    // and what it keeps between requests must be safe to share between
    // those threads.
    //
    // On the server's read threads instead (a station's searches and
    // reports): beside the request threads.
    void setRunOnReaders(bool on) { m_onReaders = on; }
    bool runsOnReaders() const { return m_onReaders; }
    // Only the gets on the read threads (the handler's sets on the others).
    void setRunGetsOnReaders(bool on) { m_getsOnReaders = on; }

Q_SIGNALS:
    void iqReceived(QDomElement stanza);
    void rosterIqReceived(QDomElement stanza);
    void presenceReceived(QDomElement stanza);

private:
    QString m_ns;
    Mode m_mode;
    bool m_onReaders = false;
    bool m_getsOnReaders = false;
};
