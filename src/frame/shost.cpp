#include "frame/shost.h"

#include <QXmppServer.h>

SHost::~SHost() = default;

SHost *SHost::of(QXmppServer *server)
{
    return dynamic_cast<SHost *>(server);
}
