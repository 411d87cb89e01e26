#pragma once

#include "frame/sentityhandler.h"

// Named text values kept per account in settings_tb. An account's settings
// are reached by whom reaches the account (SPersonOwner: the condition of
// the station views; the account itself, its stores' members, ...), the
// same for a get and a set. A change reaches no other station.
class SSettingsHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    bool admits(const ZVEntityIq &request, const QStringList &stores) override;

private:
    bool mayReach(const QXmppIq &request, const QString &account);
};

// Installation-wide name and value pairs of the server's own domain, in
// global_info_tb. Written only by operator accounts; rows holding a secret
// are read only by them. A row of another domain is neither read nor
// written and makes the reply an error. A change reaches no other station.
class SGlobalInfoHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

    // Whether a name names a secret: one of its words is a secret's
    // ("api_key", "token_secret", "smtpPassword"), or it is the name of the
    // file-storage account ("dropbox"); "keyboard_layout" is none.
    static bool isSecretName(const QString &name);
    // Whether a stored row holds a secret: its name is a secret's, or its
    // value is a JSON object with a member whose name is.
    static bool holdsSecret(const QString &name, const QString &value);

protected:
    void get(ZVEntityIq &request) override;
    bool admits(const ZVEntityIq &request, const QStringList &stores) override;
    bool beforeWrite(ZVItem &row, const ZVEntityIq &request) override;
    // The value may be a secret: the bound values are not logged, and a set
    // answers a secret value it was sent (written or not) without it.
    void afterWrite(ZVItem &row, const QSqlQuery &query) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;

private:
    QString serverDomain() const;
};
