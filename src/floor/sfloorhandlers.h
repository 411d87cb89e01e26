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
// without a place number takes the greatest number of the table plus 10,
// and is stored with it or not at all.
// The numbers span the stores: each is handed out by one call that raises
// the server's counter of them (next_number_tb) and commits at once, so no
// two entries are handed the same number (also when several servers share
// the database) and no store's entry waits for another store's rows or
// requests. Once its row is written (or refused), the counter is cleared
// unless a later number was handed out since.
class SWaitListHandler : public SEntityHandler
{
    Q_OBJECT
public:
    using SEntityHandler::SEntityHandler;

protected:
    // An entry without its place number takes one first; one that cannot
    // be given its number is not stored, and is answered so.
    bool writeRow(ZVItem &row, QSqlQuery &upsert, const ZVEntityIq &request) override;
    void writeFailed(const ZVItem &row, const QSqlQuery &query, ZVEntityIq &reply) override;

private:
    // The next place number, `*number`, in one call that commits at once:
    // the greatest number of the table, or of those handed out whose rows
    // may still be written, plus 10. It stays handed out until its row is
    // written or refused. A call refused for a conflict is made again, up
    // to kNumberTries times.
    static bool takeNumber(const QSqlDatabase &db, QString *number, QSqlError *failure);
};
