/*
 * Turns a table name into the SQL condition that keeps a sender to its own rows. A fixed map gives
 * each known table a short pattern with names in braces, and `condition` replaces those names with
 * subselects and "?" placeholders while appending a value for each. `stores` supplies the
 * subselect of the sender's stores, both inside these patterns and for callers that need the list
 * alone. Text and values have to stay in step: a placeholder added in one place needs its value
 * added in the same place.
 */
#include "server/sqlscope.h"

#include <QHash>

namespace {

// How a table reaches its owner. `{stores}` stands for the sender's stores,
// `{me}` for the sender, `{accounts:column}` for "column is an account of
// the sender's stores or the sender", `{threads}` for the threads the sender
// takes part in.
const QHash<QString, QString> &ownership()
{
    // Built on the first call, which C++ guards between threads, and constant afterwards, so later
    // lookups need no lock.
    static const QHash<QString, QString> h = [] {
        QHash<QString, QString> o;
        // The column names carry no table prefix, so they resolve against whatever table the
        // condition is applied to.
        const QString byStore = QStringLiteral("store IN ({stores})");
        for (const char *t : {"store_tb", "station_tb", "store_employee_tb", "page_tb", "menu_tb", "author_tb",
                              "order_tb", "daily_sequence_tb", "order_status_tb", "order_detail_tb",
                              "order_reason_tb", "user_card_tb", "user_code_tb", "store_info_tb", "payment_tb",
                              "gift_card_tb", "gift_card_status_tb", "group_tb", "user_group_tb", "group_author_tb",
                              "super_user_tb", "i18n_tb", "task_log_tb", "salary_tb", "cash_tb", "training_tb",
                              "training_path_tb", "dineinpage_menu_tb", "table_tb", "user_table_tb",
                              "credit_card_tb", "modifier_tb", "change_list_tb", "wait_list_tb", "gate_way_tb",
                              "over_time_tb", "cash_count_tb", "expense_tb", "scheduler_tb", "menu_schedule_tb",
                              "time_chart_tb", "reservation_tb", "room_tb", "room_table_tb", "layout_tb", "house_tb",
                              "house_room_tb", "station_house_tb", "user_ssn_tb", "email_tb", "menu_group_tb",
                              "open_tab_tb", "relation_tb", "quantity_tb", "meta_tb", "credit_card_settle_tb",
                              "menurows_tb", "voucher_tb", "batch_tb", "receipt_tb", "order_report_tb",
                              "payment_report_tb", "customer_tb"})
            o.insert(QString::fromLatin1(t), byStore);
        // Rows of a parent row's store.
        o.insert(QStringLiteral("order_details_note_tb"),
                 QStringLiteral("order_details_id IN (SELECT id FROM order_detail_tb WHERE store IN ({stores}))"));
        // The row itself is matched by no store column; its parent's id is looked up among the
        // parents of the sender's stores.
        o.insert(QStringLiteral("training_detail_tb"),
                 QStringLiteral("training_id IN (SELECT id FROM training_tb WHERE store IN ({stores}))"));
        // Rows of a person: the accounts of the sender's stores and the sender.
        const QStringList personal = {"version_tb:bjid", "out_of_band_user_tb:gid", "user_tb:gid",
                                      "file_tb:jid", "vcard_tb:jid", "vcard_email_tb:jid", "vcard_address_tb:jid",
                                      "vcard_organization_tb:jid", "vcard_phone_tb:jid", "settings_tb:bjid",
                                      "qrcode_tb:bjid", "dropbox_tb:bjid", "coordinate_tb:bjid", "ident_tb:gid",
                                      "coupon_tb:gid", "credit_card_settle_schedule_tb:bjid",
                                      "global_payment_tb:bjid", "global_balance_tb:bjid", "transfer_tb:bjid",
                                      "callerid_tb:bjid", "cashdrawer_tb:bjid"};
        // Each entry is "table:column"; "user_tb:gid" becomes the pattern "{accounts:gid}" under
        // the key "user_tb".
        for (const QString &p : personal) {
            const QStringList parts = p.split(QLatin1Char(':'));
            o.insert(parts[0], QStringLiteral("{accounts:%1}").arg(parts[1]));
        }
        // What a coupon is made of.
        o.insert(QStringLiteral("profile_tb"),
                 QStringLiteral("id IN (SELECT profile_id FROM coupon_tb WHERE {accounts:gid})"));
        // Here `gid` is inside the subselect and so is a column of coupon_tb: a row is visible
        // when a coupon of one of the accounts refers to it.
        o.insert(QStringLiteral("time_range_tb"),
                 QStringLiteral("id IN (SELECT timerange_id FROM coupon_tb WHERE {accounts:gid})"));
        o.insert(QStringLiteral("discount_tb"),
                 QStringLiteral("id IN (SELECT discount_id FROM coupon_tb WHERE {accounts:gid})"));
        // Conversations: what the sender takes part in.
        o.insert(QStringLiteral("roaster_tb"), QStringLiteral("(gid_self = {me} OR gid_friend = {me})"));
        o.insert(QStringLiteral("presence_tb"), QStringLiteral("(gid_from = {me} OR gid_to = {me})"));
        o.insert(QStringLiteral("thread_tb"), QStringLiteral("(owner = {me} OR id IN ({threads}))"));
        // Shows the other participants' rows too, as long as the thread is one of the sender's.
        o.insert(QStringLiteral("thread_roster_tb"), QStringLiteral("thread_id IN ({threads})"));
        o.insert(QStringLiteral("message_tb"),
                 QStringLiteral("(jid_from = {me} OR jid_to = {me} OR thread_id IN ({threads}))"));
        o.insert(QStringLiteral("message_status_tb"), QStringLiteral("(bjid = {me} OR thread_id IN ({threads}))"));
        // The sender's own row and those of everyone who shares a thread with it; three values in
        // all, one for {me} and two for {threads}.
        o.insert(QStringLiteral("my_online_tb"),
                 QStringLiteral("(bjid = {me} OR bjid IN (SELECT bjid FROM thread_roster_tb WHERE thread_id IN "
                                "({threads})))"));
        // Installation-wide records that hold nothing secret.
        o.insert(QStringLiteral("global_info_tb"), QStringLiteral("TRUE"));
        o.insert(QStringLiteral("gateway_info_tb"), QStringLiteral("TRUE"));
        return o;
    }();
    return h;
}

} // namespace

// The leading "SELECT ?" makes the sender a store of its own, so the list is never empty. UNION
// drops duplicates. The explicit NULL test keeps employees without a status, since NULL <>
// 'DELETE' is not true in SQL.
QString SqlScope::stores(QVariantList &binds) const
{
    // One value for each of the four placeholders below; a branch added to the UNION needs
    // another.
    binds << sender << sender << sender << sender;
    return QStringLiteral("SELECT ? UNION SELECT store FROM store_tb WHERE owner = ? "
                          "UNION SELECT store FROM store_employee_tb WHERE employee = ? "
                          "AND (status IS NULL OR status <> 'DELETE') "
                          "UNION SELECT store FROM station_tb WHERE station = ?");
}

// Works from `sender` alone and does not look at `all`, so a scope that reads everything has to be
// handled before calling this.
QString SqlScope::condition(const QString &table, QVariantList &binds) const
{
    const QString shape = ownership().value(table);
    // An unlisted table is closed by default, and `binds` stays untouched because "FALSE" has no
    // placeholder. A new table stays unreadable here until it gets an entry in the map.
    if (shape.isEmpty())
        return QStringLiteral("FALSE");
    // Expanded from left to right, so the values are appended in the order
    // their placeholders stand in the text.
    QString out;
    int i = 0;
    // For message_tb this copies "(jid_from = ", writes "?" for {me}, does the same for jid_to,
    // then puts the thread select in place of {threads}: four placeholders and four values.
    while (i < shape.size()) {
        const int open = shape.indexOf(QLatin1Char('{'), i);
        if (open < 0) {
            out += shape.mid(i);
            break;
        }
        out += shape.mid(i, open - i);
        const int close = shape.indexOf(QLatin1Char('}'), open);
        const QString what = shape.mid(open + 1, close - open - 1);
        // Continues behind the closing brace of the pattern, so inserted SQL is never scanned for
        // braces itself.
        i = close + 1;
        if (what == QLatin1String("me")) {
            out += QLatin1Char('?');
            binds << sender;
        } else if (what == QLatin1String("stores")) {
            out += stores(binds);
        } else if (what == QLatin1String("threads")) {
            // Threads the sender is listed in, and those it owns even when the roster has no row
            // for it.
            out += QStringLiteral("SELECT thread_id FROM thread_roster_tb WHERE bjid = ? "
                                  "UNION SELECT id FROM thread_tb WHERE owner = ?");
            binds << sender << sender;
        } else if (what.startsWith(QLatin1String("accounts:"))) {
            // 9 is the length of "accounts:", so "accounts:gid" leaves "gid".
            const QString column = what.mid(9);
            // The sender, the stores themselves, their owners, employees and stations.
            QVariantList inner;
            // Collected apart from `binds` because the list's text is used four times below and
            // its values must be repeated as often.
            const QString list = stores(inner);
            out += QStringLiteral("(%1 = ? OR %1 IN (%2) OR %1 IN (SELECT owner FROM store_tb WHERE store IN (%2)) "
                                  "OR %1 IN (SELECT employee FROM store_employee_tb WHERE store IN (%2) "
                                  "AND (status IS NULL OR status <> 'DELETE')) "
                                  "OR %1 IN (SELECT station FROM station_tb WHERE store IN (%2)))")
                       .arg(column, list);
            // The value of "%1 = ?", which stands first. With the four copies of the list that
            // follow, one {accounts:...} takes 1 + 4 * 4 = 17 values.
            binds << sender;
            // The count must equal the number of times %2 occurs in the text above. Appending a
            // list to a list adds its elements one by one, not as a single nested value.
            for (int k = 0; k < 4; ++k)
                binds << inner;
        }
    }
    return out;
}
