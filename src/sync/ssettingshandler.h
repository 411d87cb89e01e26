#pragma once

#include <QDomElement>

#include "server/shandler.h"
#include "server/sidsearchhandler.h"

class ZVSettingsIq;
class ZVGlobalInfoIq;

// Named text values kept per account in settings_tb. An account's settings
// are reached by the account itself, by a member of the store the account
// is, or by a member of a store that employs the account.
class SSettingsHandler : public SHandler
{
    Q_OBJECT
public:
    SSettingsHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

Q_SIGNALS:
    void settingsChanged(ZVSettingsIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(ZVSettingsIq &request);
    void set(ZVSettingsIq &request);
    bool mayReach(const QXmppIq &request, const QString &account);
};

// Installation-wide name and value pairs of the server's own domain, in
// global_info_tb. Written only by operator accounts; rows holding a secret
// are read only by them.
class SGlobalInfoHandler : public SHandler
{
    Q_OBJECT
public:
    SGlobalInfoHandler(InBandServer *server, SPersonManager *personManager, QObject *parent);

    // Whether a stored row holds a secret (file-storage keys, tokens...).
    static bool holdsSecret(const QString &name, const QString &value);

Q_SIGNALS:
    void globalInfoChanged(ZVGlobalInfoIq &iq);

public Q_SLOTS:
    void handleIq(QDomElement stanza);

private:
    void get(ZVGlobalInfoIq &request);
    void set(ZVGlobalInfoIq &request);
    QString serverDomain() const;
};

SSearchDesc settingsSearchDesc();
