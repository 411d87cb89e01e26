#pragma once

#include "frame/sentityhandler.h"
#include "frame/sidsearchhandler.h"

// Frame settings of every floor-plan entity and search, by extension name
// ("STable", "SWaitListSearch", ...). Unknown names give an empty desc.
SEntityDesc floorEntityDesc(const QString &extension);
SSearchDesc floorSearchDesc(const QString &extension);
// Extension names of the floor-plan entities and searches served here.
QStringList floorEntityExtensions();
QStringList floorSearchExtensions();

// The layout is the standard handler on its description.
using SLayoutHandler = SEntityHandler;

// The wait-list set is the frame's write, but every entry that arrives
// without a place number takes the greatest number of the table plus 10.
// Reading the greatest number and writing the row happen in one transaction
// that locks the table's rows, so no two entries are handed the same
// number, also when several servers share the database.
class SWaitListHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
};
