#include "database/zvownernames.h"

namespace ZVOwnerNames {

const QStringList &tables()
{
    static const QStringList t = {"file_tb",  "dropbox_tb", "settings_tb",   "coupon_tb",
                                  "qrcode_tb", "ident_tb",  "coordinate_tb", "callerid_tb"};
    return t;
}

} // namespace ZVOwnerNames
