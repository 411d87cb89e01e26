/*
 * Describes the database tables in one place and derives their CREATE TABLE, SELECT and upsert
 * texts from that description. The first call of table() or tables() runs buildTables: a Builder
 * parses short column and key strings into Table records, some tables are then adjusted by hand,
 * and buildTexts renders the SQL last, because it reads what the adjustments set. The result sits
 * in one static Registry that nothing changes afterwards, in creation order, with an index by name
 * beside it. A new table is one more add call, placed after the tables its foreign keys name.
 */
#include "database/zvschema.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace ZVSchema {

namespace {

// Whitespace forms of the upsert: the fixed pieces between table name,
// column list, placeholders and update list.
struct Form
{
    // Follows the table name directly, so it has to start with a blank; the forms differ in having
    // one blank or two here.
    const char *beforeColumns;
    // Closes the column list and opens the placeholder list.
    const char *beforeValues;
    // Closes the placeholder list and, in the forms with an update list, leads into it. In form 8
    // it is only the closing bracket and a blank.
    const char *beforeUpdates;
    // An empty string is not the same as nullptr here: form 5 has an empty end and still gets its
    // update list, form 8 has nullptr and gets none.
    const char *end; // nullptr: no ON DUPLICATE KEY UPDATE clause
};

// The form number given to Builder::add is the index into this array. Entry 0 is a filler, so that
// 0 can mean a table without an upsert; buildTexts does not read it. Forms 1 to 7 differ in blanks
// alone and mean the same to the server, while form 8 is a plain INSERT. The index is not checked
// against the length, so a new form goes to the end and the others keep their places.
const Form kForms[] = {
    {nullptr, nullptr, nullptr, nullptr},
    {" (", ") VALUES (", ") ON DUPLICATE KEY UPDATE ", " "},
    {" (", ") VALUES(", ") ON DUPLICATE KEY UPDATE ", " "},
    {"  (", ") VALUES (", ")ON DUPLICATE KEY UPDATE ", " "},
    {"  (", ") VALUES (", ") ON DUPLICATE KEY UPDATE ", " "},
    {" (", ") VALUES (", ") ON DUPLICATE KEY UPDATE ", ""},
    {"  (", ") VALUES (", " )ON DUPLICATE KEY UPDATE ", " "},
    {" (", ")  VALUES(", ") ON DUPLICATE KEY UPDATE ", " "},
    {" (", ")  VALUES(", ") ", nullptr},
};

// Takes a list written as "a, b, c" apart. The separator is a comma with exactly one blank: "a,b"
// would stay one name. Lists below that run over several string literals therefore keep the ", "
// at the end of each piece, or two names would grow together where the pieces join.
QStringList splitList(const char *text)
{
    // Null and empty both give an empty list. Without this, splitting an empty string would give a
    // list of one empty name, which would show up in the SQL as a column without a name.
    if (!text || !*text)
        return {};
    return QString::fromLatin1(text).split(QStringLiteral(", "));
}

// The names as they have to appear in SQL text, in the same order. Only rendered text goes through
// here; the name lists kept in a Table stay unquoted, so they can be compared with plain column
// names.
QStringList quotedAll(const QStringList &columns)
{
    QStringList out;
    for (const QString &c : columns)
        out << quoted(c);
    return out;
}

// Collects the tables in the order of the add calls. It fills the parsed fields and the log texts
// only; the SQL texts come later from buildTexts, so that a table can still be adjusted in
// between.
class Builder
{
public:
    QVector<Table> tables;

    // Room for 100 tables up front, so that the vector does not move its elements while the list
    // grows to that size. The references that add returns point into it, and a reallocation would
    // leave them dangling.
    Builder() { tables.reserve(100); }

    // One table: its columns as "name TYPE [DEFAULT value]", its key clauses
    // in written order, the upsert form, the upsert columns and the update
    // list. "all" as upsert columns names every column in table order;
    // "all but a, b" as update list names the upsert columns without those.
    Table &add(const char *name, const char *label, const QStringList &columns, const QStringList &keys,
               int form, const char *upsertColumns, const char *updateColumns)
    {
        // The record is appended first and then filled in place through a reference, which saves
        // copying the finished lists.
        tables.append(Table());
        Table &t = tables.last();
        t.name = QString::fromLatin1(name);
        t.label = QString::fromLatin1(label);
        // Both log texts come from the label: "version table" gives "version table created " and
        // "Error: unable to create version table ". Tables whose texts follow another pattern are
        // overwritten near the end of buildTables.
        t.successText = t.label + QStringLiteral(" created ");
        t.failureText = QStringLiteral("Error: unable to create ") + t.label + QLatin1Char(' ');
        // Columns go before the key clauses because an inline PRIMARY KEY in a column sets
        // primaryKey, and a PRIMARY KEY clause handled afterwards replaces it.
        for (const QString &def : columns)
            addColumn(t, def);
        for (const QString &k : keys)
            addKey(t, k);
        t.upsertForm = form;
        // A table with an upsert also gets a select. With form 0 both are off and the two column
        // lists are not looked at, which is why those tables pass nullptr for them.
        t.hasSelect = form != 0;
        if (form != 0) {
            // With "all" the upsert follows the column list by itself: a column added to the table
            // is in the upsert at once, and in an "all but" update list too.
            if (qstrcmp(upsertColumns, "all") == 0) {
                for (const Column &c : qAsConst(t.columns))
                    t.upsertColumns << c.name;
            } else {
                t.upsertColumns = splitList(upsertColumns);
            }
            // One named placeholder per upsert column, in the same order, since buildTexts writes
            // both lists side by side and the server pairs them by position. The placeholder takes
            // the bare name: the column rows is bound as :rows even though the column itself is
            // written in backticks.
            for (const QString &c : qAsConst(t.upsertColumns))
                t.placeholders << QLatin1Char(':') + c;
            // A null update list is legal for a form without an update clause (email_tb); it
            // becomes an empty string so that the prefix test below has something to look at.
            const QString update = QString::fromLatin1(updateColumns ? updateColumns : "");
            if (update.startsWith(QLatin1String("all but "))) {
                // 8 is the length of "all but " with its blank. For salary_tb the rest is "id,
                // created_on", so of its 17 upsert columns 15 are updated. The exceptions are
                // taken from the upsert columns, not from all the columns of the table.
                const QStringList except = update.mid(8).split(QStringLiteral(", "));
                for (const QString &c : qAsConst(t.upsertColumns))
                    if (!except.contains(c))
                        t.updateColumns << c;
            } else {
                t.updateColumns = splitList(updateColumns);
            }
        }
        return t;
    }

private:
    // Splits one definition into name, type and default. For "balance DOUBLE NOT NULL DEFAULT 0"
    // the name is balance, the type "DOUBLE NOT NULL" and the default "0". Whatever is not a
    // default stays in the type, such as NOT NULL, COLLATE or an inline key.
    static void addColumn(Table &t, const QString &def)
    {
        Column c;
        // The name ends at the first blank, so a definition needs at least one: without it the
        // whole text would become both the name and the type.
        const int blank = def.indexOf(QLatin1Char(' '));
        c.name = def.left(blank);
        QString rest = def.mid(blank + 1);
        // DEFAULT has to come last in a definition, because everything behind it is taken as the
        // value. 9 is the length of " DEFAULT " with both blanks. Quotes belong to the value:
        // '0.00' keeps them and goes into the CREATE text as written.
        const int d = rest.indexOf(QLatin1String(" DEFAULT "));
        if (d >= 0) {
            c.defaultValue = rest.mid(d + 9);
            rest.truncate(d);
        }
        c.type = rest;
        // Inline keys are noted here for code that asks for a table's keys, but they stay in the
        // type as well, and the CREATE text gets them from there. They are not added to
        // keyClauses, as the key would then be declared twice.
        if (c.type.contains(QLatin1String("PRIMARY KEY")))
            t.primaryKey = QStringList{c.name};
        else if (c.type.contains(QLatin1String(" UNIQUE")))
            t.uniqueKeys << QStringList{c.name};
        t.columns << c;
        t.columnNames << c.name;
    }

    // Reads one key clause into the lists a program can use and writes it back as SQL with quoted
    // column names. The order of the clauses is kept in keyClauses, also where a FOREIGN KEY is
    // written before the PRIMARY KEY.
    static void addKey(Table &t, const QString &clause)
    {
        // Compiled once for all the tables. The pattern is anchored at both ends and wants one
        // blank before the bracket, so a clause with other spacing does not match.
        static const QRegularExpression keyRe(QStringLiteral("^(PRIMARY KEY|UNIQUE) \\(([^)]*)\\)$"));
        // A foreign key covers one column on each side; a composite one does not match this
        // pattern.
        static const QRegularExpression fkRe(
            QStringLiteral("^FOREIGN KEY \\((\\w+)\\) REFERENCES (\\w+) \\((\\w+)\\)$"));
        QRegularExpressionMatch m = keyRe.match(clause);
        if (m.hasMatch()) {
            // "PRIMARY KEY (bjid, table_name)" gives the list bjid, table_name. The order counts,
            // since it is also the order of the columns in the server's index.
            const QStringList cols = m.captured(2).split(QStringLiteral(", "));
            // A table may have several unique keys, so these are collected, while a primary key
            // replaces what was there.
            if (m.captured(1) == QLatin1String("UNIQUE"))
                t.uniqueKeys << cols;
            else
                t.primaryKey = cols;
            t.keyClauses << m.captured(1) + QStringLiteral(" (") + quotedAll(cols).join(QStringLiteral(", "))
                    + QLatin1Char(')');
            return;
        }
        m = fkRe.match(clause);
        // What is neither a key nor a foreign key in the expected spelling is a typing error in
        // the lists below; a debug build stops on it at the first use of the schema.
        Q_ASSERT(m.hasMatch());
        t.foreignKeys << ForeignKey{m.captured(1), m.captured(2), m.captured(3)};
        // The names of the columns go through quoted() on both sides, the name of the table
        // referred to is written as it is.
        t.keyClauses << QStringLiteral("FOREIGN KEY (") + quoted(m.captured(1)) + QStringLiteral(") REFERENCES ")
                + m.captured(2) + QStringLiteral(" (") + quoted(m.captured(3)) + QLatin1Char(')');
    }
};

// Renders the three SQL texts of one table from its parsed fields. It has to run after every
// adjustment of placeholders, selectText, hasSelect and selectEndsWithBlank, because it reads them
// once and nothing renders the texts again.
void buildTexts(Table &t)
{
    // The columns come first and the key clauses after them, all in one comma-separated list. For
    // daily_sequence_tb this ends as "sequence INT DEFAULT 1, PRIMARY KEY (store, year_month_day)
    // );".
    QStringList items;
    for (const Column &c : qAsConst(t.columns)) {
        QString def = quoted(c.name) + QLatin1Char(' ') + c.type;
        // An empty default means that the definition had none. The DEFAULT 0 and DEFAULT -1 of the
        // tables below are the texts "0" and "-1" here, so they are not mistaken for a missing
        // one.
        if (!c.defaultValue.isEmpty())
            def += QStringLiteral(" DEFAULT ") + c.defaultValue;
        items << def;
    }
    items << t.keyClauses;
    // There is no IF NOT EXISTS in the text: run for a table that exists already, the statement
    // fails on the server.
    t.createText = QStringLiteral("CREATE TABLE ") + t.name + QStringLiteral("( ") + items.join(QStringLiteral(", "))
        + QStringLiteral(" );");

    // A select text that is set already is kept; user_tb relies on this for its decrypting select.
    // A table without hasSelect ends with the empty text.
    if (t.hasSelect && t.selectText.isEmpty())
        t.selectText = QStringLiteral("SELECT * FROM ") + t.name
            + (t.selectEndsWithBlank ? QStringLiteral(" ") : QString());

    // Form 4 for settings_tb gives "INSERT INTO settings_tb  (bjid, name, value) VALUES (:bjid,
    // :name, :value) ON DUPLICATE KEY UPDATE value=VALUES(value) ". The bound values are thus used
    // by both halves and each is bound once.
    if (t.upsertForm != 0) {
        const Form &f = kForms[t.upsertForm];
        QString text = QStringLiteral("INSERT INTO ") + t.name + QLatin1String(f.beforeColumns)
            + quotedAll(t.upsertColumns).join(QStringLiteral(", ")) + QLatin1String(f.beforeValues)
            + t.placeholders.join(QStringLiteral(", ")) + QLatin1String(f.beforeUpdates);
        // VALUES(column) in MySQL's update clause stands for the value the INSERT would have
        // stored, so the update list needs no placeholders of its own. Columns that are in the
        // upsert but not in the update list keep their stored value when the key exists already.
        if (f.end) {
            QStringList updates;
            for (const QString &c : qAsConst(t.updateColumns))
                updates << quoted(c) + QStringLiteral("=VALUES(") + quoted(c) + QLatin1Char(')');
            text += updates.join(QStringLiteral(", ")) + QLatin1String(f.end);
        }
        t.upsertText = text;
    }
}

// Builds the whole list anew on each call; Registry calls it once and keeps the result. The add
// calls come first, then the adjustments, then the texts.
QVector<Table> buildTables()
{
    Builder b;

    // In creation order; a table that a foreign key names comes before it.
    // Arguments: name, creation log label, columns, key clauses, upsert form,
    // upsert columns, update list.

    b.add("version_tb", "version table",
          {"bjid VARCHAR(200) NOT NULL",
           "table_name VARCHAR(200) NOT NULL",
           "version INT DEFAULT 0",
           "status VARCHAR(50)"},
          {"PRIMARY KEY (bjid, table_name)"},
          4,
          "bjid, table_name, version, status",
          "version, status");
    // A row is found by domain and name. The upsert leaves created_on out, so the server stamps a
    // new row and a later change of the value keeps that first time. The same holds for the other
    // tables whose upsert does not name created_on.
    b.add("global_info_tb", "Global info table",
          {"domain VARCHAR(200)",
           "name VARCHAR(200) NOT NULL",
           "value VARCHAR(300)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (domain, name)"},
          4,
          "domain, name, value",
          "value");
    // created_on is text without a default here, so the server does not stamp the row: the time
    // stored is the one bound to the upsert, and a repeated gid replaces it.
    b.add("out_of_band_user_tb", "user out of band",
          {"gid VARCHAR(200) NOT NULL",
           "ip_address VARCHAR(100)",
           "created_on VARCHAR(100)"},
          {"PRIMARY KEY (gid)"},
          6,
          "gid, ip_address, created_on",
          "ip_address, created_on");
    // gid is UNIQUE because the foreign keys of many tables below refer to it, and it is what
    // makes a repeated account an update where no id is given: a null id takes the next number. On
    // a clash only password and status change. The password is a BLOB since AES_ENCRYPT yields
    // bytes, not text; its placeholder and select are set after the list.
    b.add("user_tb", "user",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "gid VARCHAR(200) NOT NULL UNIQUE",
           "password BLOB",
           "status VARCHAR(50)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {},
          6,
          "id, gid, status, password",
          "password, status");
    // Form 0: this table gets a CREATE text only. Both ends of an entry have to be accounts in
    // user_tb, or the server refuses the row.
    b.add("roaster_tb", "roaster",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "gid_self VARCHAR(200) NOT NULL",
           "gid_friend VARCHAR(200) NOT NULL",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"FOREIGN KEY (gid_self) REFERENCES user_tb (gid)",
           "FOREIGN KEY (gid_friend) REFERENCES user_tb (gid)"},
          0,
          nullptr,
          nullptr);
    // Only the sending side is tied to user_tb, so gid_to may name an address that has no account
    // in this database.
    b.add("presence_tb", "presence",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "gid_from VARCHAR(200) NOT NULL",
           "gid_to VARCHAR(200) NOT NULL",
           "type VARCHAR(20) NOT NULL",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"FOREIGN KEY (gid_from) REFERENCES user_tb (gid)"},
          0,
          nullptr,
          nullptr);
    // A repeated id overwrites owner, name and status together, so an upsert has to bind all
    // three, also those that did not change.
    b.add("thread_tb", "thread",
          {"id VARCHAR(50)",
           "owner VARCHAR(200) NOT NULL",
           "name VARCHAR(200)",
           "status VARCHAR(50)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          2,
          "id, owner, name, status",
          "owner, name, status");
    // One row per thread and member; a repeated pair changes the status alone. No foreign key
    // leads to thread_tb, so the server does not check that the thread exists.
    b.add("thread_roster_tb", "thread roster",
          {"thread_id VARCHAR(50)",
           "bjid VARCHAR(200)",
           "status VARCHAR(50)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (thread_id, bjid)"},
          2,
          "thread_id, bjid, status",
          "status");
    // A null id stores a new message under the next number, a known id rewrites the message with
    // all its fields. time_stamp is in both lists, so its default does not come into play through
    // the upsert: what is bound is stored.
    b.add("message_tb", "message",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "thread_id VARCHAR(50)",
           "jid_from VARCHAR(200)",
           "jid_to VARCHAR(200)",
           "message TEXT",
           "status VARCHAR(50)",
           "time_stamp DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {},
          7,
          "id, thread_id, jid_from, jid_to, message, status, time_stamp",
          "thread_id, jid_from, jid_to, message, status, time_stamp");
    // Keyed by account and message, so that one message has a separate status for each account.
    // thread_id is a plain value here and follows the latest upsert.
    b.add("message_status_tb", "message status",
          {"bjid VARCHAR(200)",
           "message_id BIGINT UNSIGNED",
           "thread_id VARCHAR(50)",
           "status VARCHAR(100)"},
          {"PRIMARY KEY (bjid, message_id)"},
          2,
          "bjid, message_id, thread_id, status",
          "thread_id, status");
    // The number the server hands out is called global_id here, not id; code that reads the last
    // insert id has to store it under that name. time_stamp has no default, so a row without one
    // has NULL.
    b.add("file_tb", "file",
          {"global_id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "jid VARCHAR(200)",
           "local_name VARCHAR(200)",
           "extension VARCHAR(100)",
           "global_path VARCHAR(200)",
           "status VARCHAR(50)",
           "time_stamp DATETIME"},
          {},
          3,
          "global_id, jid, local_name, extension, global_path, status, time_stamp",
          "jid, local_name, extension, global_path, status, time_stamp");
    // jid is declared UNIQUE in its column and again as the PRIMARY KEY, so the parsed table lists
    // it in both uniqueKeys and primaryKey. The upsert names six of the ten columns; in a stored
    // row the other four stay as they are.
    b.add("vcard_tb", "vcard",
          {"jid VARCHAR(200) NOT NULL UNIQUE",
           "email VARCHAR(200)",
           "first_name VARCHAR(100)",
           "middle_name VARCHAR(200)",
           "last_name VARCHAR(200)",
           "full_name VARCHAR(200)",
           "nick_name VARCHAR(200)",
           "photo VARCHAR(300)",
           "url VARCHAR(400)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (jid)"},
          5,
          "jid, photo, first_name, last_name, nick_name, email",
          "photo, first_name, last_name, nick_name, email");
    // The type is part of the key: an account has at most one address of each type, but may have
    // several types.
    b.add("vcard_email_tb", "vcard email",
          {"jid VARCHAR(200) NOT NULL",
           "address VARCHAR(200)",
           "type INT",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (jid, type)", "FOREIGN KEY (jid) REFERENCES user_tb (gid)"},
          0,
          nullptr,
          nullptr);
    // jid and type find the row, so they are missing from the update list. The account has to be
    // in user_tb before its address can be stored.
    b.add("vcard_address_tb", "vcard address",
          {"jid VARCHAR(200) NOT NULL",
           "country VARCHAR(200)",
           "locality VARCHAR(200)",
           "postcode VARCHAR(200)",
           "region VARCHAR(200)",
           "street VARCHAR(200)",
           "type INT",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (jid, type)", "FOREIGN KEY (jid) REFERENCES user_tb (gid)"},
          1,
          "jid, country, locality, postcode, region, street, type",
          "country, locality, postcode, region, street");
    // The key is a running number, so unlike the address and phone tables an account may have any
    // number of rows. The label is the table's own name and is what the log shows.
    b.add("vcard_organization_tb", "vcard_organization_tb",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "jid VARCHAR(200) NOT NULL",
           "organization VARCHAR(200)",
           "unit VARCHAR(200)",
           "titile VARCHAR(200)",
           "role VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"FOREIGN KEY (jid) REFERENCES user_tb (gid)"},
          0,
          nullptr,
          nullptr);
    // Follows the address table: one number for each account and type, replaced in place.
    b.add("vcard_phone_tb", "vcard phone",
          {"jid VARCHAR(200) NOT NULL",
           "number VARCHAR(200)",
           "type INT",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (jid, type)", "FOREIGN KEY (jid) REFERENCES user_tb (gid)"},
          1,
          "jid, number, type",
          "number");
    // One value per account and name. The value ends at 300 characters, whereas store_info_tb
    // keeps its values as TEXT.
    b.add("settings_tb", "settings table",
          {"bjid VARCHAR(200) NOT NULL",
           "name VARCHAR(200) NOT NULL",
           "value VARCHAR(300)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (bjid, name)"},
          4,
          "bjid, name, value",
          "value");
    // The key is the pair, so a store may have several owners and an owner several stores. Only
    // the store has a foreign key; the owner is not checked against user_tb.
    b.add("store_tb", "store",
          {"owner VARCHAR(200)",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (owner, store)", "FOREIGN KEY (store) REFERENCES user_tb (gid)"},
          2,
          "owner, store, status",
          "status");
    // store is in the update list although it is part of the key. The row was found by that same
    // store, so writing it again does not move the station. A station may still have one row in
    // each of several stores.
    b.add("station_tb", "store station",
          {"store VARCHAR(200) NOT NULL",
           "station VARCHAR(200) NOT NULL",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (store, station)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)",
           "FOREIGN KEY (station) REFERENCES user_tb (gid)"},
          2,
          "store, station, status",
          "store, status");
    // One row for each store and employee, with the state of the tie in status: a repeated upsert
    // switches that status in place and keeps the time the tie was first stored. Both accounts
    // have to exist.
    b.add("store_employee_tb", "store employee",
          {"store VARCHAR(200) NOT NULL",
           "employee VARCHAR(200) NOT NULL",
           "status VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (store, employee)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)",
           "FOREIGN KEY (employee) REFERENCES user_tb (gid)"},
          2,
          "store, employee, status",
          "status");
    // Pages are kept per store, so two stores can use the same page name. created_on is bound by
    // the upsert, but only a new row takes it.
    b.add("page_tb", "page",
          {"name VARCHAR(100)",
           "store VARCHAR(200)",
           "title VARCHAR(200)",
           "body VARCHAR(300)",
           "status VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP",
           "changed_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (name, store)"},
          1,
          "name, store, status, title, body, created_on, changed_on",
          "status, title, body");
    // The column list runs over two literals, and the ", " that ends the first is needed for the
    // split. Price and tax are text, so sums and comparisons in SQL would rely on the server
    // converting them. sequence is TEXT here, while modifier_tb has an INT of that name.
    b.add("menu_tb", "menu",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "description TEXT",
           "icon VARCHAR(300)",
           "unit_price VARCHAR(20)",
           "tax VARCHAR(20)",
           "kind VARCHAR(50)",
           "parent VARCHAR(50)",
           "status VARCHAR(100)",
           "store VARCHAR(200)",
           "color VARCHAR(50)",
           "font_color VARCHAR(50)",
           "sequence TEXT",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          2,
          "id, name, description, icon, unit_price, parent, status, store, color, font_color, sequence, tax, "
          "kind",
          "name, description, icon, unit_price, parent, status, store, color, font_color, sequence, tax, kind");
    // user_gid is shorter here than the gid it refers to (100 against 200 characters); MySQL
    // allows string columns of different length in a foreign key.
    b.add("author_tb", "author",
          {"user_gid VARCHAR(100) NOT NULL",
           "page_name VARCHAR(200) NOT NULL",
           "status BOOLEAN NOT NULL",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP",
           "changed_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (user_gid, page_name)", "FOREIGN KEY (user_gid) REFERENCES user_tb (gid)"},
          2,
          "user_gid, page_name, status, store",
          "status");
    // MySQL accepts an AUTO_INCREMENT column only if it is a key, and order_id is the primary key
    // already, hence UNIQUE (sequence). The upsert therefore meets a stored row by order_id or by
    // sequence. All 23 columns are bound; the 21 of the update list leave out order_id and
    // created_on, so an order keeps its first time.
    b.add("order_tb", "order table",
          {"order_id VARCHAR(50)",
           "price_no_tax double",
           "price_with_tax double",
           "tax_price double",
           "tax double",
           "discount_by_percentage double",
           "discount_by_credit double",
           "gratitude_by_percentage double",
           "gratitude_by_credit double",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "open BOOLEAN NOT NULL",
           "kind VARCHAR(100)",
           "sequence INT NOT NULL AUTO_INCREMENT",
           "daily_sequence INT DEFAULT -1",
           "table_id VARCHAR(50)",
           "server VARCHAR(200)",
           "cashier VARCHAR(200)",
           "num_of_adult INT DEFAULT 0",
           "num_of_senior INT DEFAULT 0",
           "num_of_kid INT DEFAULT 0",
           "num_of_free INT DEFAULT 0",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"UNIQUE (sequence)", "PRIMARY KEY (order_id)"},
          1,
          "order_id, price_no_tax, price_with_tax, tax_price, tax, created_on, store, "
          "discount_by_percentage, discount_by_credit, gratitude_by_percentage, gratitude_by_credit, status, "
          "open, kind, sequence, daily_sequence, table_id, server, cashier, num_of_adult, num_of_senior, "
          "num_of_kid, num_of_free",
          "price_no_tax, price_with_tax, tax_price, tax, store, discount_by_percentage, discount_by_credit, "
          "gratitude_by_percentage, gratitude_by_credit, status, open, kind, sequence, daily_sequence, "
          "table_id, server, cashier, num_of_adult, num_of_senior, num_of_kid, num_of_free");
    // One row per store and day. A row inserted without a sequence starts at 1. With form 0 there
    // is no upsert or select text for it in the schema.
    b.add("daily_sequence_tb", "daily sequence table",
          {"store VARCHAR(200)",
           "year_month_day VARCHAR(100)",
           "sequence INT DEFAULT 1"},
          {"PRIMARY KEY (store, year_month_day)"},
          0,
          nullptr,
          nullptr);
    // There are two times: client_time_stamp follows each upsert, while created_on is taken from
    // the first one and stays.
    b.add("order_status_tb", "order status table",
          {"id VARCHAR(50)",
           "order_id VARCHAR(50)",
           "status VARCHAR(100)",
           "jid VARCHAR(100)",
           "station VARCHAR(100)",
           "name VARCHAR(100)",
           "value VARCHAR(100)",
           "store VARCHAR(200)",
           "client_time_stamp DATETIME",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, order_id, status, jid, station, name, value, store, client_time_stamp, created_on",
          "status, jid, station, name, value, order_id, store, client_time_stamp");
    // created_on is text and is in the update list, so a detail stored again takes the new value,
    // unlike in order_tb. Price and count are text as well.
    b.add("order_detail_tb", "order detal table",
          {"id VARCHAR(50)",
           "order_id VARCHAR(50)",
           "menu_id VARCHAR(300)",
           "kind VARCHAR(50)",
           "name VARCHAR(100)",
           "icon VARCHAR(300)",
           "unit_price VARCHAR(50)",
           "count VARCHAR(50)",
           "owner VARCHAR(50)",
           "content_id VARCHAR(50)",
           "category_id VARCHAR(50)",
           "tax VARCHAR(20)",
           "status VARCHAR(100)",
           "store VARCHAR(200)",
           "created_on VARCHAR(100)",
           "ext_info TEXT"},
          {"PRIMARY KEY (id)"},
          1,
          "id, order_id, menu_id, kind, name, icon, unit_price, count, owner, content_id, category_id, tax, "
          "status, store, created_on, ext_info",
          "count, owner, content_id, category_id, menu_id, kind, name, icon, unit_price, tax, status, store, "
          "order_id, ext_info, created_on");
    // order_details_id is not a foreign key: a note can be stored before the detail it names, and
    // the server does not remove it with the detail.
    b.add("order_details_note_tb", "order details note",
          {"id VARCHAR(50)",
           "order_details_id VARCHAR(50)",
           "count DOUBLE",
           "note VARCHAR(200)",
           "status VARCHAR(100)"},
          {"PRIMARY KEY (id)"},
          7,
          "id, order_details_id, count, note, status",
          "count, order_details_id, note, status");
    // With a null id each upsert adds a new reason, even when the text is the same, since nothing
    // but the id is unique.
    b.add("order_reason_tb", "order reason table",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "reason VARCHAR(500)",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {},
          1,
          "id, reason, store, status, created_on",
          "reason, status, store");
    // The key is the person and the store, not the card: a person has one card in each store, and
    // a new number replaces the old one. The number itself is not unique. user_code_tb and
    // user_ssn_tb are keyed in the same way.
    b.add("user_card_tb", "user card table",
          {"card_number VARCHAR(200)",
           "user_gid VARCHAR(200) NOT NULL",
           "store VARCHAR(200) NOT NULL",
           "status BOOLEAN NOT NULL",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (user_gid, store)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)",
           "FOREIGN KEY (user_gid) REFERENCES user_tb (gid)"},
          2,
          "user_gid, card_number, status, store",
          "card_number, status");
    // status is BOOLEAN NOT NULL without a default, so the upsert has to bind a value that is not
    // null.
    b.add("user_code_tb", "user code table",
          {"code_number VARCHAR(200)",
           "user_gid VARCHAR(200) NOT NULL",
           "store VARCHAR(200) NOT NULL",
           "status BOOLEAN NOT NULL",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (user_gid, store)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)",
           "FOREIGN KEY (user_gid) REFERENCES user_tb (gid)"},
          2,
          "user_gid, code_number, status, store",
          "code_number, status");
    // The store's counterpart of settings_tb: one value per store and name, and only the value
    // changes on a repeat.
    b.add("store_info_tb", "store info table",
          {"store VARCHAR(200) NOT NULL",
           "name VARCHAR(200) NOT NULL",
           "value TEXT",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (store, name)"},
          4,
          "store, name, value",
          "value");
    // The amounts have DEFAULT 0, but a default applies only when an INSERT leaves the column out.
    // This upsert names all 25 columns, so a null bound to tip is stored as NULL, not as 0; sums
    // have to reckon with that. The order of the upsert columns differs from the table's, which
    // does no harm because each placeholder carries its column's name.
    b.add("payment_tb", "payment table",
          {"id VARCHAR(50)",
           "status VARCHAR(200) NOT NULL",
           "bjid VARCHAR(200)",
           "gateway_kind VARCHAR(200)",
           "gateway_action VARCHAR(200)",
           "gateway_status VARCHAR(200)",
           "transaction_id VARCHAR(200)",
           "masked_payment_account VARCHAR(200)",
           "card_type VARCHAR(20)",
           "action VARCHAR(50)",
           "method VARCHAR(100)",
           "total DOUBLE DEFAULT 0",
           "amount DOUBLE DEFAULT 0",
           "tender DOUBLE DEFAULT 0",
           "tip DOUBLE DEFAULT 0",
           "refund DOUBLE DEFAULT 0",
           "order_id VARCHAR(50)",
           "cashier VARCHAR(100)",
           "store VARCHAR(100)",
           "master_id VARCHAR(200)",
           "settle_utc BIGINT",
           "client_utc BIGINT",
           "server_utc BIGINT",
           "created_on VARCHAR(100)",
           "ext_info TEXT"},
          {"PRIMARY KEY (id)"},
          1,
          "id, status, gateway_kind, gateway_action, gateway_status, transaction_id, masked_payment_account, "
          "card_type, action, method, total, amount, tender, tip, refund, cashier, store, bjid, master_id, "
          "order_id, settle_utc, client_utc, server_utc, ext_info, created_on",
          "status, gateway_kind, gateway_action, gateway_status, transaction_id, masked_payment_account, "
          "card_type, action, method, total, amount, tender, tip, refund, cashier, store, bjid, master_id, "
          "order_id, settle_utc, client_utc, server_utc, ext_info, created_on");
    // The card number alone is the primary key, so a number exists once in the whole database and
    // not once per store. balance may not be NULL. The upsert sets it to the bound amount; it does
    // not add to it.
    b.add("gift_card_tb", "gift card table",
          {"card_number VARCHAR(200) NOT NULL",
           "user_gid VARCHAR(200)",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "balance DOUBLE NOT NULL DEFAULT 0",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (card_number)", "UNIQUE (card_number, store)"},
          2,
          "user_gid, card_number, status, store, balance",
          "balance, user_gid, store, status");
    // Each entry has an id of its own, so a card can have any number of them. The card number is
    // not tied to gift_card_tb by a foreign key.
    b.add("gift_card_status_tb", "gift card status table",
          {"id VARCHAR(50)",
           "card_number VARCHAR(200)",
           "status VARCHAR(100)",
           "name VARCHAR(100)",
           "value VARCHAR(100)",
           "jid VARCHAR(100)",
           "station VARCHAR(100)",
           "store VARCHAR(100)",
           "time_stamp DATETIME",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, card_number, status, jid, station, store, name, value, time_stamp, created_on",
          "card_number, status, jid, station, store, name, value, time_stamp");
    // user_group_tb and group_author_tb refer to this table's id, so it has to stay before both of
    // them.
    b.add("group_tb", "group table",
          {"id VARCHAR(50)",
           "name VARCHAR(200) NOT NULL",
           "unit_price DOUBLE DEFAULT 0.00",
           "sequence INT DEFAULT 0",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, unit_price, sequence, store, status, created_on",
          "name, unit_price, sequence, store, status");
    // The store is part of the key, which gives a person's place in a group a separate status in
    // each store. A repeated upsert changes that status and nothing else.
    b.add("user_group_tb", "user group",
          {"user_gid VARCHAR(100) NOT NULL",
           "group_id VARCHAR(50)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (user_gid, group_id, store)",
           "FOREIGN KEY (user_gid) REFERENCES user_tb (gid)",
           "FOREIGN KEY (group_id) REFERENCES group_tb (id)"},
          1,
          "user_gid, group_id, store, status, created_on",
          "status");
    // Needs only its group to exist; page_name is not checked against page_tb.
    b.add("group_author_tb", "group author",
          {"group_id VARCHAR(50)",
           "page_name VARCHAR(100) NOT NULL",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (group_id, page_name, store)", "FOREIGN KEY (group_id) REFERENCES group_tb (id)"},
          2,
          "group_id, page_name, status, store",
          "status");
    // Both columns of the key are accounts in user_tb. As status defaults to 0, a row inserted
    // without it is stored as off.
    b.add("super_user_tb", "super",
          {"user VARCHAR(200)",
           "store VARCHAR(200)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (user, store)",
           "FOREIGN KEY (user) REFERENCES user_tb (gid)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)"},
          1,
          "user, store, status, created_on",
          "status");
    // The collation compares name byte by byte, so "Total" and "total" are two entries; without it
    // a collation that ignores case would let one overwrite the other. The clause stays in the
    // column's type because the parser only cuts off defaults. The language is in the key, which
    // gives each text one row per language.
    b.add("i18n_tb", "i18n",
          {"store VARCHAR(100) NOT NULL",
           "path VARCHAR(200)",
           "name VARCHAR(100) COLLATE 'utf8_bin'",
           "language VARCHAR(10)",
           "value VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (store, path, name, language)", "FOREIGN KEY (store) REFERENCES user_tb (gid)"},
          2,
          "store, path, name, language, value",
          "value");
    // The row can be met by id or by uuid. An upsert with a null id and a known uuid updates the
    // stored task, which keeps its id, as id is not in the update list. Rows without a uuid do not
    // clash with each other, since MySQL lets a unique key hold several NULLs.
    b.add("task_log_tb", "task log table",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "user_gid VARCHAR(200) NOT NULL",
           "store VARCHAR(200)",
           "start DATETIME",
           "end DATETIME",
           "name VARCHAR(300) NOT NULL",
           "detail VARCHAR(500)",
           "unit_price DOUBLE DEFAULT 0.00",
           "uuid VARCHAR(50)",
           "status VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"UNIQUE (uuid)",
           "FOREIGN KEY (user_gid) REFERENCES user_tb (gid)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)"},
          2,
          "id, user_gid, store, start, end, name, detail, unit_price, status, uuid, created_on",
          "user_gid, store, start, end, name, detail, unit_price, status, uuid");
    // The foreign keys are written before the primary key here, and the CREATE text keeps that
    // order. A column added to the upsert columns is updated on a repeat at once, unless it is
    // added to the exceptions as well.
    b.add("salary_tb", "salary table",
          {"id VARCHAR(50)",
           "user_gid VARCHAR(200) NOT NULL",
           "store VARCHAR(200)",
           "task_id VARCHAR(50)",
           "minutes DOUBLE DEFAULT 0",
           "federal_tax DOUBLE DEFAULT 0",
           "state_tax DOUBLE DEFAULT 0",
           "city_tax DOUBLE DEFAULT 0",
           "unemployment_pension DOUBLE DEFAULT 0",
           "before_tax_pay DOUBLE DEFAULT 0",
           "federal_tax_pay DOUBLE DEFAULT 0",
           "state_tax_pay DOUBLE DEFAULT 0",
           "city_tax_pay DOUBLE DEFAULT 0",
           "unemployment_pension_pay DOUBLE DEFAULT 0",
           "after_tax_pay DOUBLE DEFAULT 0",
           "status VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"FOREIGN KEY (user_gid) REFERENCES user_tb (gid)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)",
           "PRIMARY KEY (id)"},
          2,
          "id, user_gid, store, status, created_on, task_id, minutes, federal_tax, state_tax, city_tax, "
          "unemployment_pension, before_tax_pay, federal_tax_pay, state_tax_pay, city_tax_pay, "
          "unemployment_pension_pay, after_tax_pay",
          "all but id, created_on");
    // Store, cashier and station are bound by the upsert but are not in its update list: they are
    // fixed by the first insert, while the amounts, managers and times can still be changed for
    // the same id.
    b.add("cash_tb", "cash",
          {"id VARCHAR(50)",
           "store VARCHAR(100) NOT NULL",
           "cashier VARCHAR(100)",
           "station VARCHAR(100)",
           "manager_in VARCHAR(100)",
           "manager_out VARCHAR(100)",
           "checkin DATETIME DEFAULT CURRENT_TIMESTAMP",
           "checkout DATETIME DEFAULT CURRENT_TIMESTAMP",
           "cash_in DOUBLE DEFAULT 0",
           "cash_out DOUBLE DEFAULT 0",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"FOREIGN KEY (store) REFERENCES user_tb (gid)", "PRIMARY KEY (id)"},
          1,
          "id, store, cashier, station, manager_in, manager_out, checkin, checkout, cash_in, cash_out, "
          "status, created_on",
          "manager_in, checkin, cash_in, manager_out, checkout, cash_out, status, created_on");
    // created_on is in the update list, so each upsert replaces it with the bound value.
    b.add("training_tb", "training",
          {"id VARCHAR(50)",
           "store VARCHAR(200)",
           "name VARCHAR(200)",
           "icon VARCHAR(200)",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, store, name, icon, status, created_on",
          "store, name, icon, status, created_on");
    // training_id is not tied to training_tb by a foreign key. A sequence of -1 comes from the
    // default, thus only from an INSERT that leaves the column out; the upsert stores what is
    // bound.
    b.add("training_detail_tb", "training detail table",
          {"id VARCHAR(50)",
           "training_id VARCHAR(50)",
           "sequence INT DEFAULT -1",
           "detail TEXT",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, training_id, sequence, detail, status, created_on",
          "training_id, sequence, detail, status, created_on");
    // There are two ways to meet a stored row: by id, or by store, path, name and training_id. If
    // the four match under a new id, the old row gets the new status and time and keeps its old
    // id, so the id just bound is then not in the table.
    b.add("training_path_tb", "training parth",
          {"id VARCHAR(50)",
           "store VARCHAR(100) NOT NULL",
           "path VARCHAR(200)",
           "name VARCHAR(100)",
           "training_id VARCHAR(50)",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"UNIQUE (id)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)",
           "PRIMARY KEY (store, path, name, training_id)"},
          2,
          "id, store, path, name, training_id, status, created_on",
          "status, created_on");
    // Has no foreign keys: page_id and menu_id are stored as sent, whether or not such a page or
    // menu row exists.
    b.add("dineinpage_menu_tb", "dineinpag menu",
          {"page_id VARCHAR(100) NOT NULL",
           "menu_id VARCHAR(50) NOT NULL",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (page_id, menu_id, store)"},
          1,
          "page_id, menu_id, store, status, created_on",
          "status");
    // Has to stay before user_table_tb and room_table_tb, whose foreign keys name its id.
    b.add("table_tb", "table",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "title VARCHAR(200)",
           "status VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, store, status, title, created_on",
          "name, store, status, title");
    // A table is given to a person per store, and status is the one column that a repeat changes.
    b.add("user_table_tb", "user table",
          {"user_gid VARCHAR(100) NOT NULL",
           "table_id VARCHAR(50)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (user_gid, table_id, store)",
           "FOREIGN KEY (user_gid) REFERENCES user_tb (gid)",
           "FOREIGN KEY (table_id) REFERENCES table_tb (id)"},
          1,
          "user_gid, table_id, store, status, created_on",
          "status");
    // All 26 columns are in the upsert and 25 in the update list, created_on among them. An upsert
    // for a stored id thus replaces the whole record: a field bound as null wipes what was there.
    b.add("credit_card_tb", "credit card table",
          {"id VARCHAR(50)",
           "store VARCHAR(200)",
           "action VARCHAR(200)",
           "order_id VARCHAR(200)",
           "cashier VARCHAR(200)",
           "bjid VARCHAR(200)",
           "amount VARCHAR(200)",
           "gateway_id VARCHAR(50)",
           "global_gateway_id VARCHAR(50)",
           "gateway_kind VARCHAR(200)",
           "gateway_mode VARCHAR(200)",
           "rate VARCHAR(100)",
           "transaction_id VARCHAR(200)",
           "message VARCHAR(200)",
           "status VARCHAR(200) NOT NULL",
           "avs VARCHAR(200)",
           "masked_payment_account VARCHAR(200)",
           "card_type VARCHAR(20)",
           "authorization_code VARCHAR(200)",
           "response_approved INT",
           "client_utc BIGINT",
           "server_utc BIGINT",
           "payment_id VARCHAR(50)",
           "master_id VARCHAR(50)",
           "created_on VARCHAR(100)",
           "ext_info TEXT"},
          {"PRIMARY KEY (id)"},
          1,
          "id, action, store, bjid, order_id, cashier, amount, global_gateway_id, gateway_id, gateway_kind, "
          "gateway_mode, rate, transaction_id, response_approved, message, status, avs, "
          "masked_payment_account, card_type, authorization_code, client_utc, server_utc, payment_id, "
          "master_id, ext_info, created_on",
          "all but id");
    // created_on is not in the upsert columns, so the server stamps it with the first insert. The
    // upsert names sequence, so its default of -1 does not apply there.
    b.add("modifier_tb", "modifier",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "icon VARCHAR(300)",
           "unit_price VARCHAR(20)",
           "tax VARCHAR(20)",
           "status VARCHAR(100)",
           "store VARCHAR(200)",
           "color VARCHAR(50)",
           "font_color VARCHAR(50)",
           "sequence INT DEFAULT -1",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          2,
          "id, name, icon, unit_price, tax, status, store, color, font_color, sequence",
          "name, icon, unit_price, tax, status, store, color, font_color, sequence");
    // With a null id each upsert appends an entry. Nothing makes item_id unique, so one item can
    // have many entries, told apart by the running id.
    b.add("change_list_tb", "change list table",
          {"id INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "item_id VARCHAR(50)",
           "name VARCHAR(200)",
           "value TEXT",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {},
          4,
          "id, item_id, store, name, value, created_on",
          "item_id, name, value, store, created_on");
    // Each entry is rewritten as a whole on a repeated id. arrival and served have no default and
    // stay NULL as long as null is bound.
    b.add("wait_list_tb", "wait list",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "num_of_adult INT DEFAULT 0",
           "num_of_senior INT DEFAULT 0",
           "num_of_kid INT DEFAULT 0",
           "num_of_free INT DEFAULT 0",
           "arrival DATETIME",
           "served DATETIME",
           "ewt INT DEFAULT 0",
           "sequence INT DEFAULT 0",
           "message VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, store, status, num_of_adult, num_of_senior, num_of_kid, num_of_free, arrival, served, "
          "ewt, sequence, message",
          "name, store, status, num_of_adult, num_of_senior, num_of_kid, num_of_free, arrival, served, ewt, "
          "sequence, message");
    // use_test_gateway may not be NULL, and its default of 0 does not help an upsert that names
    // the column: a value has to be bound.
    b.add("gate_way_tb", "gate way",
          {"id VARCHAR(50)",
           "kind VARCHAR(100) NOT NULL",
           "name VARCHAR(100)",
           "store VARCHAR(200)",
           "account_id VARCHAR(200)",
           "secret_key VARCHAR(200)",
           "mode VARCHAR(100)",
           "use_test_gateway BOOLEAN NOT NULL DEFAULT 0",
           "status VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          1,
          "id, kind, name, store, status, account_id, secret_key, mode, use_test_gateway",
          "kind, name, store, status, account_id, secret_key, mode, use_test_gateway");
    // length stands before start in the table but after end in the upsert; columns and
    // placeholders are rendered from the same list, so they still match.
    b.add("over_time_tb", "over time",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "length INT DEFAULT 0",
           "start DATETIME",
           "end DATETIME",
           "reoccur BOOLEAN NOT NULL DEFAULT 0"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, store, status, start, end, length, reoccur",
          "name, store, status, start, end, length, reoccur");
    b.add("cash_count_tb", "cash count",
          {"id VARCHAR(50)",
           "name VARCHAR(100)",
           "store VARCHAR(200)",
           "unit DOUBLE",
           "status VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, store, status, unit",
          "name, store, status, unit");
    // A changed amount or approval overwrites the stored expense; this table keeps no earlier
    // state of it.
    b.add("expense_tb", "expense",
          {"id VARCHAR(50)",
           "kind VARCHAR(100)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "submit_by VARCHAR(200)",
           "approved_by VARCHAR(200)",
           "amount DOUBLE",
           "time_stamp DATETIME",
           "description VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          1,
          "id, kind, name, store, status, amount, submit_by, approved_by, time_stamp, description",
          "kind, name, store, status, amount, submit_by, approved_by, time_stamp, description");
    // The upsert takes all 14 columns in table order and the update list 13 of them, so a column
    // added here needs no other change in this file. The parts of the date and time are text,
    // which also allows values that are not numbers.
    b.add("scheduler_tb", "scheduler",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "station VARCHAR(200)",
           "bjid VARCHAR(200)",
           "year VARCHAR(20)",
           "month VARCHAR(20)",
           "week VARCHAR(20)",
           "day VARCHAR(20)",
           "hour VARCHAR(20)",
           "minute VARCHAR(20)",
           "second VARCHAR(20)",
           "status VARCHAR(200)",
           "message VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          1,
          "all",
          "all but id");
    // start and end are kept apart from day_start and day_end, and all four are full DATETIME
    // values with a date in them.
    b.add("menu_schedule_tb", "menu schedule",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "week_day INT DEFAULT 0",
           "start DATETIME",
           "end DATETIME",
           "day_start DATETIME",
           "day_end DATETIME",
           "priority INT DEFAULT 0"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, store, status, start, end, week_day, day_start, day_end, priority",
          "name, store, status, start, end, week_day, day_start, day_end, priority");
    // message is a BLOB, so the server stores its bytes without converting them between character
    // sets. Of the 11 upsert columns, all but the id are updated.
    b.add("time_chart_tb", "time chart",
          {"id VARCHAR(50)",
           "kind VARCHAR(100) NOT NULL",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "week_day INT DEFAULT 0",
           "start DATETIME",
           "end DATETIME",
           "day_start DATETIME",
           "day_end DATETIME",
           "message BLOB"},
          {"PRIMARY KEY (id)"},
          1,
          "id, kind, name, store, status, start, end, week_day, day_start, day_end, message",
          "all but id");
    // bjid may be NULL while name may not: a reservation can be stored without an account.
    b.add("reservation_tb", "reservation",
          {"id VARCHAR(50)",
           "bjid VARCHAR(200)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "num_of_adult INT DEFAULT 0",
           "num_of_senior INT DEFAULT 0",
           "num_of_kid INT DEFAULT 0",
           "num_of_free INT DEFAULT 0",
           "arrival DATETIME",
           "desk VARCHAR(100)",
           "message VARCHAR(200)",
           "phone VARCHAR(100)"},
          {"PRIMARY KEY (id)"},
          1,
          "id, bjid, name, store, status, num_of_adult, num_of_senior, num_of_kid, num_of_free, arrival, "
          "desk, message, phone",
          "bjid, name, store, status, num_of_adult, num_of_senior, num_of_kid, num_of_free, arrival, desk, "
          "phone, message");
    // Has to stay before room_table_tb and house_room_tb, which refer to its id.
    b.add("room_tb", "room",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, store, status, created_on",
          "name, store, status");
    // Room and table both have to be stored before they can be joined here. A repeated join
    // changes its status and adds no second row.
    b.add("room_table_tb", "room table",
          {"room_id VARCHAR(50) NOT NULL",
           "table_id VARCHAR(50)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (room_id, table_id, store)",
           "FOREIGN KEY (room_id) REFERENCES room_tb (id)",
           "FOREIGN KEY (table_id) REFERENCES table_tb (id)"},
          1,
          "room_id, table_id, store, status, created_on",
          "status");
    // One place for each item within a master and store, so the same item can stand elsewhere
    // under another master_id. A repeat moves or resizes it and keeps created_on.
    b.add("layout_tb", "layout",
          {"master_id VARCHAR(50)",
           "item_id VARCHAR(50)",
           "status VARCHAR(50)",
           "store VARCHAR(200)",
           "x DOUBLE",
           "y DOUBLE",
           "width DOUBLE",
           "height DOUBLE",
           "rotation DOUBLE",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (master_id, item_id, store)"},
          1,
          "master_id, item_id, store, status, x, y, width, height, rotation, created_on",
          "status, x, y, width, height, rotation");
    b.add("house_tb", "house",
          {"id VARCHAR(50)",
           "name VARCHAR(100) NOT NULL",
           "store VARCHAR(200)",
           "status VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, name, store, status, created_on",
          "name, store, status");
    // As the store is in the key, a primary key column and so not NULL, the upsert has to bind one
    // even though the column does not say NOT NULL.
    b.add("house_room_tb", "house room",
          {"room_id VARCHAR(50) NOT NULL",
           "house_id VARCHAR(50)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (room_id, house_id, store)",
           "FOREIGN KEY (room_id) REFERENCES room_tb (id)",
           "FOREIGN KEY (house_id) REFERENCES house_tb (id)"},
          1,
          "room_id, house_id, store, status, created_on",
          "status");
    // The station is not checked against user_tb, unlike in station_tb.
    b.add("station_house_tb", "station house",
          {"station VARCHAR(200) NOT NULL",
           "house_id VARCHAR(50)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (station, house_id, store)"},
          1,
          "station, house_id, store, status, created_on",
          "status");
    // A new value for the same person and store replaces the old one; there is no second row.
    b.add("user_ssn_tb", "user ssn table",
          {"ssn VARCHAR(200) NOT NULL",
           "user_gid VARCHAR(200) NOT NULL",
           "store VARCHAR(200) NOT NULL",
           "status BOOLEAN NOT NULL",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (user_gid, store)",
           "FOREIGN KEY (store) REFERENCES user_tb (gid)",
           "FOREIGN KEY (user_gid) REFERENCES user_tb (gid)"},
          2,
          "user_gid, ssn, status, store",
          "ssn, status");
    // Form 8 and no update list: a plain INSERT. Storing the same id twice fails with a duplicate
    // key error and the first row stays unchanged, so callers cannot change the status of a mail
    // with this statement.
    b.add("email_tb", "email",
          {"id VARCHAR(50)",
           "store VARCHAR(200)",
           "from_email VARCHAR(200) NOT NULL",
           "to_email VARCHAR(200) NOT NULL",
           "message TEXT",
           "status VARCHAR(50)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          8,
          "id, from_email, to_email, message, store, status, created_on",
          nullptr);
    // One row per account and store. The store has to be in user_tb, the account in bjid does not.
    b.add("my_online_tb", "myonline",
          {"bjid VARCHAR(200)",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"FOREIGN KEY (store) REFERENCES user_tb (gid)", "PRIMARY KEY (bjid, store)"},
          2,
          "bjid, store, status",
          "status");
    // The key is the id, so an account can have several codes; a repeated id may also move a code
    // to another account, since bjid is updated too.
    b.add("qrcode_tb", "qrcode",
          {"id VARCHAR(50)",
           "bjid VARCHAR(200)",
           "prop VARCHAR(200)",
           "status VARCHAR(100)"},
          {"PRIMARY KEY (id)"},
          2,
          "id, bjid, prop, status",
          "bjid, prop, status");
    // The account is the whole key: it has one token and secret, and a new pair replaces the old.
    b.add("dropbox_tb", "dropbox",
          {"bjid VARCHAR(200)",
           "token VARCHAR(200)",
           "secret VARCHAR(200)",
           "status VARCHAR(100)"},
          {"PRIMARY KEY (bjid)"},
          2,
          "bjid, token, secret, status",
          "token, secret, status");
    b.add("menu_group_tb", "menu group",
          {"menu_id VARCHAR(100) NOT NULL",
           "group_id VARCHAR(50)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "store VARCHAR(200)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (menu_id, group_id, store)"},
          1,
          "menu_id, group_id, store, status, created_on",
          "status");
    // pay_info and card_number are BLOB columns, so their bytes are stored without any character
    // set conversion. An order has one open tab in each store.
    b.add("open_tab_tb", "open tab",
          {"order_id VARCHAR(50)",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "pay_info BLOB",
           "card_number BLOB"},
          {"PRIMARY KEY (order_id, store)"},
          2,
          "order_id, store, pay_info, card_number, status",
          "pay_info, card_number, status");
    // The id alone is unique. Two rows may join the same lhs and rhs, so whoever wants one row per
    // pair has to reuse its id.
    b.add("relation_tb", "relation",
          {"id VARCHAR(50)",
           "lhs VARCHAR(200) NOT NULL",
           "rhs VARCHAR(200)",
           "store VARCHAR(200)",
           "kind VARCHAR(50)",
           "status BOOLEAN NOT NULL DEFAULT 0",
           "is_versioned BOOLEAN DEFAULT 1",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          1,
          "id, lhs, rhs, store, kind, status, is_versioned, created_on",
          "lhs, rhs, kind, store, is_versioned, created_on, status");
    // The default position applies only to an INSERT that leaves the columns out. The upsert names
    // latitude and longitude, so a null bound to them is stored as NULL.
    b.add("coordinate_tb", "coordinate",
          {"id VARCHAR(50)",
           "bjid VARCHAR(200)",
           "kind VARCHAR(100)",
           "status VARCHAR(100)",
           "latitude DOUBLE DEFAULT 42.2695",
           "longitude DOUBLE DEFAULT 71.6161",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          2,
          "id, bjid, kind, status, latitude, longitude",
          "bjid, kind, latitude, longitude, status");
    // An account can have several identities, each under its own id. ident is not unique, so the
    // server does not stop two accounts from having the same one.
    b.add("ident_tb", "ident",
          {"id VARCHAR(50)",
           "gid VARCHAR(200) NOT NULL",
           "ident VARCHAR(200)",
           "prop VARCHAR(500)",
           "kind VARCHAR(50)",
           "status VARCHAR(50)",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id)"},
          3,
          "id, gid, ident, prop, kind, status",
          "gid, ident, prop, kind, status");
    // The four columns ending in _id have no foreign keys, so the server accepts a coupon whose
    // other rows are not stored yet, and the tables may be created in any order.
    b.add("coupon_tb", "coupon",
          {"id VARCHAR(50)",
           "gid VARCHAR(200) NOT NULL",
           "profile_id VARCHAR(50)",
           "quantity_id VARCHAR(50)",
           "timerange_id VARCHAR(50)",
           "discount_id VARCHAR(50)",
           "status VARCHAR(50)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, gid, profile_id, quantity_id, timerange_id, discount_id, status",
          "gid, profile_id, quantity_id, timerange_id, discount_id, status");
    // A row can be stored with any of the three numbers NULL, since none is NOT NULL or has a
    // default.
    b.add("quantity_tb", "quantity",
          {"id VARCHAR(50)",
           "quantity DOUBLE",
           "upper_bound DOUBLE",
           "lower_bound DOUBLE",
           "kind VARCHAR(50)",
           "status VARCHAR(50)",
           "store VARCHAR(50)",
           "bjid VARCHAR(50)",
           "action TEXT",
           "created_on VARCHAR(50)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, quantity, upper_bound, lower_bound, kind, status, store, bjid, action, created_on",
          "quantity, upper_bound, lower_bound, kind, status, store, bjid, action, created_on");
    b.add("time_range_tb", "time range",
          {"id VARCHAR(50)",
           "start DATETIME",
           "end DATETIME",
           "status VARCHAR(50)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, start, end, status",
          "start, end, status");
    b.add("profile_tb", "profile",
          {"id VARCHAR(50)",
           "name VARCHAR(200)",
           "icon VARCHAR(500)",
           "status VARCHAR(50)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, name, icon, status",
          "name, icon, status");
    // The upsert does not name crud: a new row has NULL there, and a stored one keeps what it had.
    b.add("meta_tb", "meta",
          {"id VARCHAR(200)",
           "kind VARCHAR(50)",
           "bjid VARCHAR(200)",
           "store VARCHAR(200)",
           "context VARCHAR(50)",
           "name VARCHAR(200)",
           "icon VARCHAR(500)",
           "status VARCHAR(50)",
           "crud VARCHAR(10)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, name, store, kind, bjid, context, icon, status",
          "name, store, kind, bjid, context, icon, status");
    // Neither amount has a default, so NULL and 0 can both occur and stay distinct.
    b.add("discount_tb", "discount",
          {"id VARCHAR(50)",
           "discount_by_credit DOUBLE",
           "discount_by_percentage DOUBLE",
           "status VARCHAR(50)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, discount_by_credit, discount_by_percentage, status",
          "discount_by_credit, discount_by_percentage, status");
    // The empty label would make the log texts " created " and "Error: unable to create  " without
    // saying which table; the success text is therefore replaced further down. The same goes for
    // the schedule table that follows.
    b.add("credit_card_settle_tb", "",
          {"id VARCHAR(50)",
           "payment_id VARCHAR(50)",
           "status VARCHAR(200) NOT NULL",
           "start VARCHAR(100)",
           "end VARCHAR(100)",
           "store VARCHAR(100)",
           "bjid VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, payment_id, status, start, end, store, bjid",
          "payment_id, status, start, end, store, bjid");
    b.add("credit_card_settle_schedule_tb", "",
          {"id VARCHAR(200)",
           "status VARCHAR(200) NOT NULL",
           "time VARCHAR(100)",
           "bjid VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, status, bjid, time",
          "status, bjid, time");
    // The column rows is the one that quoted() puts in backticks, in the CREATE text, the column
    // list and the update list, while its placeholder stays :rows. MEDIUMTEXT holds up to 16 MB,
    // where TEXT ends at 64 KB. The key has the kind in it, so one id can have rows of several
    // kinds in a store.
    b.add("menurows_tb", "menu rows",
          {"id VARCHAR(50) NOT NULL",
           "rows MEDIUMTEXT",
           "kind VARCHAR(50)",
           "status VARCHAR(50)",
           "store VARCHAR(200)",
           "bjid VARCHAR(200)",
           "is_versioned BOOLEAN DEFAULT 1",
           "created_on DATETIME DEFAULT CURRENT_TIMESTAMP"},
          {"PRIMARY KEY (id, kind, store)"},
          1,
          "id, kind, rows, store, status, is_versioned",
          "rows, is_versioned, status");
    // A code is unique within a store, so two stores may use the same one. An upsert with a new id
    // but a known code and store updates the stored voucher, which keeps its id, as id is not in
    // the update list.
    b.add("voucher_tb", "voucher",
          {"id VARCHAR(50)",
           "code VARCHAR(200) NOT NULL",
           "cashier VARCHAR(200)",
           "store VARCHAR(200)",
           "bjid VARCHAR(200)",
           "status VARCHAR(100)",
           "amount DOUBLE NOT NULL DEFAULT 0",
           "name VARCHAR(200)",
           "start_date VARCHAR(100)",
           "expire_date VARCHAR(100)",
           "closed_on VARCHAR(100)",
           "created_on VARCHAR(100)"},
          {"PRIMARY KEY (id)", "UNIQUE (code, store)"},
          2,
          "id, code, expire_date, start_date, amount, name, bjid, cashier, store, closed_on, created_on, "
          "status",
          "code, expire_date, start_date, amount, name, cashier, store, bjid, closed_on, created_on, status");
    // Form 0 turns the select off along with the upsert; hasSelect is switched on again by hand
    // after the list.
    b.add("gateway_info_tb", "gateway_info",
          {"id VARCHAR(50)",
           "gateway_name VARCHAR(200) NOT NULL",
           "gateway_id INT NOT NULL",
           "support_test_gateway BOOLEAN DEFAULT 0",
           "test_gateway_url VARCHAR(500)",
           "store VARCHAR(200)",
           "bjid VARCHAR(200)",
           "status VARCHAR(100)"},
          {"PRIMARY KEY (id)", "UNIQUE (gateway_name)"},
          0,
          nullptr,
          nullptr);
    // The primary key is the running sequence, declared in its column; the id has a unique key of
    // its own. An upsert with a known id therefore still updates the stored batch, although id is
    // not the primary key.
    b.add("batch_tb", "batch",
          {"id VARCHAR(50)",
           "kind VARCHAR(50)",
           "bjid VARCHAR(200)",
           "store VARCHAR(200)",
           "sequence INTEGER NOT NULL PRIMARY KEY AUTO_INCREMENT",
           "status VARCHAR(50)",
           "start VARCHAR(100)",
           "end VARCHAR(100)",
           "ext_info TEXT"},
          {"UNIQUE (id)"},
          3,
          "id, store, kind, bjid, sequence, status, start, end, ext_info",
          "store, kind, bjid, sequence, start, end, ext_info, status");
    // Form 0, so there is no text to store or read receipts in the schema. created_on has no
    // default and is NULL unless a statement sets it.
    b.add("receipt_tb", "receipt",
          {"id VARCHAR(50)",
           "store VARCHAR(200)",
           "sender VARCHAR(200)",
           "receiver VARCHAR(200)",
           "order_id VARCHAR(50)",
           "message TEXT",
           "ext_info TEXT",
           "status VARCHAR(50)",
           "kind VARCHAR(20)",
           "created_on VARCHAR(100)"},
          {"PRIMARY KEY (id)"},
          0,
          nullptr,
          nullptr);
    // The quotes around 0.00 are part of the default, since these columns are text. The unique key
    // allows one report for each store, start, end, kind and category: a second one with another
    // id updates the first, which keeps its id.
    b.add("order_report_tb", "order report table",
          {"id VARCHAR(50)",
           "price_with_tax_no_discount VARCHAR(50) DEFAULT '0.00'",
           "price_no_tax VARCHAR(50) DEFAULT '0.00'",
           "price_with_tax VARCHAR(50) DEFAULT '0.00'",
           "tax_price VARCHAR(50) DEFAULT '0.00'",
           "discount_by_credit VARCHAR(50) DEFAULT '0.00'",
           "gratitude_by_credit VARCHAR(50) DEFAULT '0.00'",
           "store VARCHAR(200)",
           "status VARCHAR(100)",
           "kind VARCHAR(100)",
           "category VARCHAR(100)",
           "num_of_order VARCHAR(50) DEFAULT '0.00'",
           "num_of_adult VARCHAR(50) DEFAULT '0.00'",
           "num_of_senior VARCHAR(50) DEFAULT '0.00'",
           "num_of_kid VARCHAR(50) DEFAULT '0.00'",
           "num_of_free VARCHAR(50) DEFAULT '0.00'",
           "start_of_day VARCHAR(100)",
           "end_of_day VARCHAR(100)",
           "ext_info TEXT",
           "created_on VARCHAR(100)"},
          {"PRIMARY KEY (id)", "UNIQUE (store, start_of_day, end_of_day, kind, category)"},
          1,
          "id, price_with_tax_no_discount, price_no_tax, price_with_tax, tax_price, created_on, store, "
          "discount_by_credit, gratitude_by_credit, status, kind, category, num_of_order, num_of_adult, "
          "num_of_senior, num_of_kid, num_of_free, start_of_day, end_of_day, ext_info",
          "price_with_tax_no_discount, price_no_tax, price_with_tax, tax_price, discount_by_credit, "
          "gratitude_by_credit, status, kind, num_of_order, num_of_adult, num_of_senior, num_of_kid, "
          "num_of_free");
    // Unique in the same five columns as order_report_tb. Here every upsert column except the id
    // is updated, so a report made again replaces its figures, its time and ext_info.
    b.add("payment_report_tb", "payment report table",
          {"id VARCHAR(50)",
           "status VARCHAR(200) NOT NULL",
           "store VARCHAR(200)",
           "kind VARCHAR(100)",
           "category VARCHAR(100)",
           "total VARCHAR(50) DEFAULT '0.00'",
           "amount VARCHAR(50) DEFAULT '0.00'",
           "tender VARCHAR(50) DEFAULT '0.00'",
           "tip VARCHAR(50) DEFAULT '0.00'",
           "refund VARCHAR(50) DEFAULT '0.00'",
           "num_of_payment VARCHAR(50) DEFAULT '0.00'",
           "start_of_day VARCHAR(100)",
           "end_of_day VARCHAR(100)",
           "created_on VARCHAR(100)",
           "ext_info TEXT"},
          {"PRIMARY KEY (id)", "UNIQUE (store, start_of_day, end_of_day, kind, category)"},
          1,
          "id, status, total, amount, tender, tip, refund, num_of_payment, start_of_day, end_of_day, store, "
          "kind, category, ext_info, created_on",
          "status, total, amount, tender, tip, refund, store, num_of_payment, start_of_day, end_of_day, "
          "kind, category, ext_info, created_on");
    // domain and name are not unique together; only the id keeps rows apart.
    b.add("global_gateway_tb", "global gate way",
          {"id VARCHAR(50)",
           "gateway_id VARCHAR(50)",
           "domain VARCHAR(200)",
           "name VARCHAR(200)",
           "rate VARCHAR(100)",
           "rate_info TEXT",
           "status VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          5,
          "id, gateway_id, domain, name, rate, rate_info, status",
          "gateway_id, domain, name, rate, rate_info, status");
    // The amount and the rate are DOUBLE here, while credit_card_tb keeps both as text.
    b.add("global_payment_tb", "global payment",
          {"id VARCHAR(50)",
           "bjid VARCHAR(50)",
           "payment_id VARCHAR(50)",
           "cc_trans_id VARCHAR(50)",
           "transfer_id VARCHAR(50)",
           "amount DOUBLE DEFAULT 0.0",
           "rate DOUBLE DEFAULT 0.0",
           "mode VARCHAR(50)",
           "action VARCHAR(50)",
           "kind VARCHAR(50)",
           "status VARCHAR(200)",
           "created_on VARCHAR(100)"},
          {"PRIMARY KEY (id)"},
          5,
          "id, bjid, payment_id, cc_trans_id, transfer_id, amount, rate, mode, action, kind, status, "
          "created_on",
          "bjid, payment_id, cc_trans_id, transfer_id, amount, mode, rate, action, kind, status, created_on");
    // accumulated is stored with the first insert and is not in the update list, so an upsert that
    // brings a new balance for a known id leaves it as it was.
    b.add("global_balance_tb", "global balance",
          {"id VARCHAR(50)",
           "bjid VARCHAR(200)",
           "balance DOUBLE DEFAULT 0.0",
           "accumulated DOUBLE DEFAULT 0.0",
           "kind VARCHAR(50)",
           "status VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          5,
          "id, bjid, balance, accumulated, kind, status",
          "bjid, balance, kind, status");
    // A known id keeps its first action, which is bound but not updated. The amount is text.
    b.add("transfer_tb", "transfer",
          {"id VARCHAR(50)",
           "bjid VARCHAR(200)",
           "target VARCHAR(200)",
           "amount VARCHAR(100)",
           "action VARCHAR(50)",
           "kind VARCHAR(50)",
           "utc VARCHAR(100)",
           "time_stamp VARCHAR(200)",
           "status VARCHAR(200)"},
          {"PRIMARY KEY (id)"},
          1,
          "id, bjid, target, amount, action, kind, status, time_stamp, utc",
          "bjid, target, amount, kind, status, time_stamp, utc");
    // On a repeat the counters and points are set to the bound values, not raised by them. Two
    // writers that each read, add and store can therefore lose one of the additions unless they
    // run in a transaction that locks the row.
    b.add("customer_tb", "customer",
          {"id VARCHAR(50)",
           "kind VARCHAR(50)",
           "bjid VARCHAR(200)",
           "store VARCHAR(200)",
           "number_of_visit INT DEFAULT 0",
           "number_of_purchase INT DEFAULT 0",
           "point DOUBLE DEFAULT 0.0",
           "total_number_of_visit INT DEFAULT 0",
           "total_number_of_purchase INT DEFAULT 0",
           "total_point DOUBLE DEFAULT 0.0",
           "last_visit VARCHAR(100)",
           "info VARCHAR(200)",
           "status VARCHAR(50)"},
          {"PRIMARY KEY (id)"},
          3,
          "id, bjid, kind, store, number_of_visit, number_of_purchase, point, total_number_of_visit, "
          "total_number_of_purchase, total_point, last_visit, info, status",
          "bjid, kind, store, number_of_visit, number_of_purchase, point, total_number_of_visit, "
          "total_number_of_purchase, total_point, last_visit, info, status");
    // The kind is taken from the first insert; later upserts of the same id change the other
    // fields.
    b.add("callerid_tb", "callerid table",
          {"id VARCHAR(50)",
           "status VARCHAR(200) NOT NULL",
           "bjid VARCHAR(200)",
           "number VARCHAR(200)",
           "kind VARCHAR(100)",
           "name VARCHAR(200)",
           "created_on VARCHAR(100)",
           "ext_info TEXT"},
          {"PRIMARY KEY (id)"},
          1,
          "id, status, number, name, kind, bjid, ext_info, created_on",
          "status, number, name, bjid, ext_info, created_on");
    // Both stations are plain text without a foreign key to user_tb.
    b.add("cashdrawer_tb", "cashdrawer_tb",
          {"id VARCHAR(50)",
           "status VARCHAR(200) NOT NULL",
           "bjid VARCHAR(200)",
           "from_station VARCHAR(200)",
           "to_station VARCHAR(200)",
           "created_on VARCHAR(100)",
           "ext_info TEXT"},
          {"PRIMARY KEY (id)"},
          1,
          "id, status, from_station, to_station, bjid, ext_info, created_on",
          "status, from_station, to_station, bjid, ext_info, created_on");

    // Where a table's statements or creation log differ from the rule.
    auto get = [&b](const char *name) -> Table & {
        // A plain search is enough, as it runs a few dozen times, once per program start. The
        // references it hands out stay good because no table is added after this point.
        for (Table &t : b.tables)
            if (t.name == QLatin1String(name))
                return t;
        // A name that was not added ends here, which is undefined behaviour in C++ and no reported
        // error: the names below have to be spelled exactly as in the add calls.
        Q_UNREACHABLE();
    };

    // user_tb: the look-up select yields id and the decrypted password; the
    // upsert encrypts the password with the key bound to ":key".
    {
        Table &t = get("user_tb");
        // Replaces the generated list, in the order of the upsert columns id, gid, status,
        // password. The statement thus has a fifth value to bind, :key, which is no column; a
        // caller that binds only by column name would leave it out.
        t.placeholders = QStringList{QStringLiteral(":id"), QStringLiteral(":gid"), QStringLiteral(":status"),
                                     QStringLiteral("AES_ENCRYPT(:password, :key)")};
        // Set by hand, so buildTexts leaves it alone. Here too :key has to be bound, with the key
        // used for storing: with another one AES_DECRYPT cannot give the password back. AS keeps
        // the column's name in the result.
        t.selectText = QStringLiteral("SELECT id, AES_DECRYPT(password, :key) AS password FROM user_tb");
        t.failureLog = FailureLog::TextWithStatementAndError;
    }
    get("gateway_info_tb").hasSelect = true; // select only; its rows are seeded by the creator
    // The select of these three ends with a blank, as in "SELECT * FROM cash_tb ".
    for (const char *name : {"cash_tb", "training_tb", "training_detail_tb"})
        get(name).selectEndsWithBlank = true;

    // failureLog says which parts a failed creation logs, and in what order. Each table is named
    // in at most one of these places; if it were named twice, the later one would win.
    for (const char *name : {"global_info_tb", "settings_tb", "store_info_tb", "payment_tb", "credit_card_tb",
                             "credit_card_settle_tb", "credit_card_settle_schedule_tb", "payment_report_tb",
                             "callerid_tb", "cashdrawer_tb"})
        get(name).failureLog = FailureLog::StatementOnly;
    // The texts built from the label stay in use; only the kind of log changes here.
    for (const char *name : {"i18n_tb", "group_tb", "group_author_tb", "super_user_tb", "cash_tb", "training_path_tb"})
        get(name).failureLog = FailureLog::StatementStatementError;
    for (const char *name : {"change_list_tb", "training_tb", "training_detail_tb"})
        get(name).failureLog = FailureLog::ErrorThenStatement;
    for (const char *name : {"task_log_tb", "salary_tb"})
        get(name).failureLog = FailureLog::StatementThenError;
    get("modifier_tb").failureLog = FailureLog::StandardThenStatement;
    get("order_details_note_tb").failureLog = FailureLog::TableNameAndError;
    get("order_details_note_tb").failureText = QStringLiteral("Error: unable to create ");

    get("out_of_band_user_tb").failureText = QStringLiteral("Error: unable to create user out of band");
    get("thread_roster_tb").failureText = QStringLiteral("Error: unable to create thread roaster ");
    get("vcard_address_tb").failureText = QStringLiteral("Error: unable to create vard address ");
    get("vcard_phone_tb").failureText = QStringLiteral("Error: unable to create vard phone ");
    get("order_detail_tb").failureText = QStringLiteral("Error: unable to create order detail table ");
    get("dineinpage_menu_tb").failureText = QStringLiteral("Error: unable to create dineinpage menu ");
    get("coordinate_tb").failureText = QStringLiteral("Error: unable to create cooridnate ");
    get("email_tb").failureText = QStringLiteral("Error: unable to email ");
    get("receipt_tb").failureText = QStringLiteral("Error: unable to receipt ");

    get("credit_card_settle_tb").successNamesTable = true;
    get("credit_card_settle_tb").successText = QStringLiteral(" table created ");
    get("credit_card_settle_schedule_tb").successNamesTable = true;
    get("credit_card_settle_schedule_tb").successText = QStringLiteral(" cc settle schedule created ");

    // Works on a copy, which Qt makes for real when the loop asks for writable elements, so the
    // builder's list stays without texts. Nothing may adjust a table after this loop, because the
    // SQL texts would no longer agree with its fields.
    QVector<Table> out = b.tables;
    for (Table &table : out)
        buildTexts(table);
    return out;
}

// The finished tables with a look-up by name. It is built whole in its constructor and only handed
// out as const.
struct Registry
{
    // Filled before the constructor's body runs, which the index below depends on.
    QVector<Table> tables = buildTables();
    // Holds positions in the vector, not pointers, so it does not depend on where the elements lie
    // in memory.
    QHash<QString, int> index;
    Registry()
    {
        // Were a name added twice, the later position would replace the earlier one here, while
        // tables() would still list both.
        for (int i = 0; i < tables.size(); ++i)
            index.insert(tables.at(i).name, i);
    }
};

// The one instance, made at the first call. C++ lets a single thread build it while others wait,
// and as it is never changed afterwards, all threads may read it without a lock. It does not
// depend on the start-up order of other static objects.
const Registry &registry()
{
    static const Registry r;
    return r;
}

} // namespace

// Compares the exact spelling, upper and lower case included, although MySQL itself ignores case
// in column names. The unquoted name is wanted: rows without backticks.
bool Table::hasColumn(const QString &name) const
{
    return column(name) != nullptr;
}

// Searches the columns in table order and returns nullptr for an unknown name. The pointer leads
// into this table's own list, so for a table of the registry it stays valid until the program
// ends, while for a copy it ends with the copy.
const Column *Table::column(const QString &name) const
{
    for (const Column &c : columns)
        if (c.name == name)
            return &c;
    return nullptr;
}

// In creation order: running the createText of each table from first to last means that every
// foreign key finds its table. Dropping them has to go the other way round.
const QVector<Table> &tables()
{
    return registry().tables;
}

// Returns nullptr for a table that is not in the schema, so a name that comes from outside has to
// be tested before use. The pointer stays valid for the life of the program, and callers need not
// copy the table.
const Table *table(const QString &name)
{
    const Registry &r = registry();
    // The const search neither inserts a missing name nor detaches the hash, which keeps look-ups
    // from several threads at once free of writes.
    const auto it = r.index.constFind(name);
    return it == r.index.constEnd() ? nullptr : &r.tables.at(*it);
}

// Used wherever a column name is written into SQL: in the texts built here and by callers that
// compose their own. A new column whose name is a reserved word of the server has to be added to
// the set, or its CREATE TABLE fails with a syntax error.
QString quoted(const QString &column)
{
    // Column names of the schema that the server treats as reserved words.
    static const QSet<QString> reserved{QStringLiteral("rows")};
    // rows comes back in backticks, store comes back unchanged. A name that already has backticks
    // is not in the set and passes through as it is, so quoting twice does no harm.
    return reserved.contains(column) ? QLatin1Char('`') + column + QLatin1Char('`') : column;
}

} // namespace ZVSchema
