#pragma once

#include <QStringList>

#include "protocol/zventityiq.h"

// A get answered with whole rows that also carry what the station put on
// each requested row (its own attributes come back beside the stored ones),
// with the named amounts in their 15-digit form.
void echoRequestRows(ZVEntityIq &reply, const ZVEntityIq &request, const QStringList &amounts);
