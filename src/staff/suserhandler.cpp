#include "staff/suserhandler.h"

SUserHandler::SUserHandler(Server *server, SPersonManager *personManager, QObject *parent)
    : QObject(parent), m_server(server), m_personManager(personManager)
{
}

SUserHandler::~SUserHandler() = default;

void SUserHandler::handleIq(QDomElement stanza)
{
    Q_UNUSED(stanza)
}
