#pragma once

#include <QDomElement>

#include <QXmppServerExtension.h>

class QXmppStanza;
class InBandServer;

// Forwards every change of a store to the other stations of that store.
class SStoreInfoManager : public QXmppServerExtension
{
    Q_OBJECT
public:
    explicit SStoreInfoManager(InBandServer *server);
    bool handleStanza(const QDomElement &element) override;

    // Bare JIDs of the stations of a store that receive its changes.
    QStringList receivers(const QString &store) const;

public Q_SLOTS:
    void handleDataChanged(QString store, QXmppStanza &iq);

private:
    InBandServer *m_server;
};
