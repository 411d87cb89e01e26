#include "server/inbandserver.h"

void InBandServer::createEntities()
{
}
