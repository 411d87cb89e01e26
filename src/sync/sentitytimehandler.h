#pragma once

#include <QDomElement>

#include "frame/shandler.h"

// Answers the entity-time request (urn:xmpp:time) with the server's clock.
class SEntityTimeHandler : public SHandler
{
    Q_OBJECT
public:
    using SHandler::SHandler;

public Q_SLOTS:
    void handleIq(QDomElement stanza);
};
