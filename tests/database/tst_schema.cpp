// The created schema against its descriptions and against facts of the
// schema that are checked on their own, the seed rows, the statement texts
// and what the upserts change on a key collision.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include "database/zvaccounttables.h"
#include "database/zvdatabase.h"
#include "database/zvschema.h"
#include "database/zvsql.h"
#include "protocol/zvconfig.h"
#include "logcapture.h"
#include "testdatabase.h"

namespace {

// COLUMN_TYPE as the server reports it for a type of the descriptions.
QString reportedType(QString type)
{
    // The server reports null-ness, keys, auto-increment and collation in other fields than
    // COLUMN_TYPE, so these words are cut from the description first. "INT NOT NULL
    // AUTO_INCREMENT" is left as "INT" and leaves this function as "int(11)".
    for (const char *constraint : {"NOT NULL", "PRIMARY KEY", "AUTO_INCREMENT", "UNIQUE", "COLLATE 'utf8_bin'"})
        type.remove(QLatin1String(constraint), Qt::CaseInsensitive);
    // Cutting words out of the middle leaves double or trailing blanks. They have to be collapsed
    // before the comparisons below, which match the whole text.
    type = type.simplified().toUpper();
    if (type == QLatin1String("INT") || type == QLatin1String("INTEGER"))
        return QStringLiteral("int(11)");
    if (type == QLatin1String("BIGINT"))
        return QStringLiteral("bigint(20)");
    if (type == QLatin1String("BIGINT UNSIGNED"))
        return QStringLiteral("bigint(20) unsigned");
    if (type == QLatin1String("BOOLEAN"))
        return QStringLiteral("tinyint(1)");
    // Other types are reported as they were declared apart from letter case, so "VARCHAR(100)"
    // becomes "varchar(100)".
    return type.toLower();
}

QString reportedDefault(const QString &def, bool nullable)
{
    if (def.isEmpty())
        return nullable ? QStringLiteral("NULL") : QStringLiteral("<none>");
    if (def == QLatin1String("CURRENT_TIMESTAMP"))
        return QStringLiteral("current_timestamp()");
    // String defaults are reported with their quotes, so '0.00' stays quoted text and must not
    // reach the number conversion below.
    if (def.startsWith(QLatin1Char('\'')))
        return def;
    // Numbers are brought to their shortest form, as the server shows them: "0.00" becomes "0" and
    // "42.2695" stays as it is. Text that is no number would also become "0", so a new kind of
    // default needs its own case above.
    return QString::number(def.toDouble(), 'g', 15);
}

// seedRows() splits this at single blanks and compares it as a set, so the order is free, but each
// piece except the last must end in a blank or two names fuse into one. The spellings are those
// stored in the catalogue.
const QString kGatewayNames = QStringLiteral(
    "BluePay Authorize.Net EPROCESSING ITRANSACT NET_BILLING PAY_FLOW_PRO USAE_PAY PLUG_NPAY PLANET_PAYMENT MPCS "
    "RTWAR ECX BANK_OF_AMERICA MERCHANT_ANYWHERE SKIPJACK TRUST_COMMERCE PAY_FUSE LINK_POINT FAST_TRANSACT "
    "NETWORK_MERCHANTS PRIGATE MERCHANT_PARTNERS FIRST_DATA YOUR_PAY ACHPAYMENTS PAYMENTS_GATEWA CYBER_SOURCE "
    "GO_EMERCHANT CHASE NEX_COMMERCE TRANSACTION_CENTRAL STERLING PAY_JUNCTION MY_VIRTUAL_MERCHANT VERIFI "
    "MERCHANT_ESOLUTIONS PAY_LEAP WORLD_PAY_XML PRO_PAY QBMS HEARTLAND LITLE BRAIN_TREE JET_PAY HSBC PAY_TRACE "
    "TRANS_NATIONAL_BANKCARD FIRST_DATA_E4 BLUEFIN PAYSCAPE PAY_DIRECT WORLD_PAY_LINK PAYMENT_WORK_SUITE "
    "FIRST_DATA_PAY_POIN PAYEEZY AUTHORIZE_NET_XML PHOENI_XGATE REPAY");

// One table of the documented schema.
struct Expected
{
    struct Col
    {
        // An empty defaultValue means that the column has no default; the type still carries its
        // constraint words.
        QString name, type, defaultValue;
    };
    QString name;
    QList<Col> columns;
    // primary lists the columns in key order. Each entry of uniques is one constraint with its
    // columns joined by commas, and each entry of foreign reads "column -> table.column".
    QStringList primary, uniques, foreign;
};

// Reads the documented schema line by line. "== name" opens a table, "column | type | default"
// adds a column, and lines starting with "primary ", "unique " or "foreign " add keys. A file that
// can't be opened gives an empty list, which the count of 99 in tablesAsDocumented() turns into a
// failure.
QList<Expected> documented()
{
    QList<Expected> out;
    // The macro has to expand to a string literal, because QStringLiteral accepts nothing else;
    // the build supplies the path.
    QFile f(QStringLiteral(ZV_SCHEMA_TABLES));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    for (const QString &raw : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("== "))) {
            out.append(Expected());
            out.last().name = line.mid(3);
            continue;
        }
        // Lines ahead of the first "== " header belong to no table, and last() must not be called
        // on an empty list.
        if (out.isEmpty())
            continue;
        Expected &t = out.last();
        const QStringList parts = line.split(QStringLiteral(" | "));
        if (parts.size() == 3) {
            // "none" becomes the empty string, which is what reportedDefault() takes as no
            // default.
            const QString def = parts.at(2) == QLatin1String("none") ? QString() : parts.at(2);
            t.columns.append({parts.at(0), parts.at(1), def});
            // A key on one column may be written in the column's type, while a key over several
            // columns has its own line further down.
            if (parts.at(1).contains(QLatin1String("PRIMARY KEY")))
                t.primary << parts.at(0);
            if (parts.at(1).contains(QLatin1String("UNIQUE")))
                t.uniques << parts.at(0);
        } else if (line.startsWith(QLatin1String("primary "))) {
            // This assigns rather than appends, so a "primary" line replaces what the column types
            // gave. The order of the columns is kept, since keysAsDocumented() compares it.
            t.primary = line.mid(8).split(QLatin1Char(','));
        } else if (line.startsWith(QLatin1String("unique "))) {
            // A constraint written both in the column type and on its own line is counted once, as
            // the server holds it once. "unique a,b" is kept whole as "a,b".
            if (!t.uniques.contains(line.mid(7)))
                t.uniques << line.mid(7);
        } else if (line.startsWith(QLatin1String("foreign "))) {
            t.foreign << line.mid(8);
        }
    }
    return out;
}

} // namespace

// Checks one created database from several sides. Qt Test runs the slots in the order they are
// declared, and they share the database, so order matters: seedRows() and nextNumbers() need
// tables that upsertSemantics() later fills, and failedCreatesAreLogged() needs the tables to
// exist already. A new slot that writes rows belongs after seedRows() or has to remove its rows.
class TestSchema : public QObject
{
    Q_OBJECT

    TestDatabase *m_db = nullptr;
    // Supplies the operator values that the seed rows take over, and the key that passwords are
    // encrypted with.
    ZVConfig m_config;

    QString schema() const { return m_db->name(); }

    // Writes one row through the table's upsert, binding every placeholder
    // (absent members bind NULL).
    bool upsert(const QString &table, const QVariantMap &row, QString *error = nullptr)
    {
        QSqlQuery q(m_db->db());
        if (!q.prepare(ZVSql::upsert(table))) {
            if (error)
                *error = q.lastError().text();
            return false;
        }
        // Only the statement's own columns are bound, so a misspelt member of row is not reported;
        // its column simply receives NULL.
        for (const QString &c : ZVSql::upsertColumns(table))
            q.bindValue(QLatin1Char(':') + c, row.value(c));
        // The :key inside AES_ENCRYPT stands for no column of the table, so the loop above does
        // not cover it and it is bound separately.
        if (table == QLatin1String("user_tb"))
            q.bindValue(QStringLiteral(":key"), m_config.setting(QLatin1String(ZVSql::kPasswordKeySetting)));
        const bool ok = q.exec();
        if (!ok && error)
            *error = q.lastError().text();
        return ok;
    }

private Q_SLOTS:
    // Builds the database that the other slots share. A failed check here makes Qt Test skip the
    // test slots, so nothing runs against a half-made schema.
    void initTestCase()
    {
        QVERIFY2(TestDatabase::available(), "run through the test command, which starts MariaDB");
        m_db = new TestDatabase(false);
        // The three values are distinctive on purpose of the checks in seedRows(), which look for
        // them in the seeded gateway account, the global gateway and the file-storage rows.
        m_config = ZVConfig::fromText(QStringLiteral(
            "{\"operator_domain\": \"op.example\", \"test_gateway_secret_key\": \"KEY-FROM-SETTINGS\", "
            "\"file_storage_token\": \"token-from-settings\"}"));
        // The capture has to exist before the tables are created, or the creators' messages would
        // be missed.
        LogCapture log;
        QVERIFY(createDatabaseAndTables(schema(), TestDatabase::userText(), TestDatabase::password(), m_config));
        // The return value alone does not prove that each table was made: createTables() also
        // returns true when its CREATE TABLE statements fail, as failedCreatesAreLogged() shows.
        // The absence of error lines does.
        QCOMPARE(log.startingWith(QStringLiteral("Error")), 0);

        // Accounts that the foreign keys of the upsert cases point at.
        for (const char *gid : {"store@op.example", "emp@op.example"})
            QVERIFY(upsert(QStringLiteral("user_tb"),
                           {{"gid", QString::fromLatin1(gid)}, {"status", "ACTIVE"}, {"password", "pw"}}));
    }

    // The pointer is still null if initTestCase() stopped at the server check, and delete accepts
    // null.
    void cleanupTestCase() { delete m_db; }

    // The created tables, their columns and keys against the documented
    // schema (tests/database/schema_tables.txt), and the code's own
    // descriptions against the same: a wrong description is caught, not
    // followed.
    void tablesAsDocumented()
    {
        const QList<Expected> expected = documented();
        // A missing or unreadable schema file gives 0 tables here, so this count also protects
        // against comparing nothing with nothing.
        QCOMPARE(expected.size(), 99);
        QStringList names;
        for (const Expected &t : expected)
            names << t.name;
        // Created in the documented order.
        QCOMPARE(ZVSql::tables(), names);
        QStringList described;
        for (const ZVSchema::Table &t : ZVSchema::tables())
            described << t.name;
        // Both this comparison and the one above respect order, so a table that is moved in the
        // code has to be moved in the documented file too.
        QCOMPARE(described, names);

        const QList<QVariantMap> rows = m_db->rows(
            QStringLiteral("SELECT TABLE_NAME AS t, ENGINE AS e FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?"),
            {schema()});
        QStringList created;
        for (const QVariantMap &r : rows) {
            // The server's own account tables stand beside the schema's.
            if (ZVAccountTables::names().contains(r["t"].toString()))
                continue;
            created << r["t"].toString();
            // Foreign keys are enforced by InnoDB, while an engine such as MyISAM accepts the
            // clause and ignores it. The refused writes in upsertSemantics() depend on this.
            QCOMPARE(r["e"].toString(), QStringLiteral("InnoDB"));
        }
        // information_schema gives no creation order, so the last comparison is made on sorted
        // lists. Sorting names is harmless only now, after the two comparisons that need its
        // order.
        created.sort();
        names.sort();
        QCOMPARE(created, names);
    }

    void columnsAsDocumented()
    {
        // Ordering by ORDINAL_POSITION makes the position of each column part of the check,
        // because the lists are compared element by element.
        const QList<QVariantMap> rows = m_db->rows(
            QStringLiteral("SELECT TABLE_NAME AS t, COLUMN_NAME AS c, COLUMN_TYPE AS ty, IS_NULLABLE AS n, "
                           "COLUMN_DEFAULT AS d, EXTRA AS x FROM information_schema.COLUMNS "
                           "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION"),
            {schema()});
        QMap<QString, QStringList> actual;
        for (const QVariantMap &r : rows) {
            // The server's own columns stand beside the schema's.
            if (ZVAccountTables::ownColumns().contains(r["t"].toString() + QLatin1Char('.') + r["c"].toString()))
                continue;
            actual[r["t"].toString()] << QStringLiteral("%1 %2 %3 default=%4 %5")
                                             .arg(r["c"].toString(), r["ty"].toString(), r["n"].toString(),
                                                  r["d"].isNull() ? QStringLiteral("<none>") : r["d"].toString(),
                                                  r["x"].toString())
                                             .trimmed();
        }
        for (const Expected &t : documented()) {
            QStringList expected;
            for (const Expected::Col &c : t.columns) {
                // The columns of a primary key are NOT NULL even if their type does not say so, so
                // the key has to be consulted as well as the type.
                const bool nullable = !c.type.contains(QLatin1String("NOT NULL")) && !t.primary.contains(c.name);
                expected << QStringLiteral("%1 %2 %3 default=%4 %5")
                                .arg(c.name, reportedType(c.type), nullable ? "YES" : "NO",
                                     reportedDefault(c.defaultValue, nullable),
                                     c.type.contains(QLatin1String("AUTO_INCREMENT")) ? "auto_increment" : "")
                                .trimmed();
            }
            // A table that was not created yields an empty list from value() and fails here with
            // its name. Both lists are printed in full, since the differing column alone would not
            // show a shift in the order.
            QVERIFY2(actual.value(t.name) == expected,
                     qPrintable(t.name + "\n  created:    " + actual.value(t.name).join("; ")
                                + "\n  documented: " + expected.join("; ")));
        }
    }

    void keysAsDocumented()
    {
        // One view holds the columns of the keys and the other their type. The join has to include
        // the table name, because every primary key has the same constraint name, PRIMARY, and
        // would otherwise match those of all other tables.
        const QList<QVariantMap> rows = m_db->rows(
            QStringLiteral("SELECT k.TABLE_NAME AS t, k.CONSTRAINT_NAME AS n, c.CONSTRAINT_TYPE AS ty, "
                           "k.COLUMN_NAME AS col, k.REFERENCED_TABLE_NAME AS rt, k.REFERENCED_COLUMN_NAME AS rc "
                           "FROM information_schema.KEY_COLUMN_USAGE k JOIN information_schema.TABLE_CONSTRAINTS c "
                           "ON c.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND c.TABLE_NAME = k.TABLE_NAME "
                           "AND c.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
                           "WHERE k.TABLE_SCHEMA = ? ORDER BY k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION"),
            {schema()});
        QMap<QString, QStringList> primary;
        // Unique constraints are grouped by name to keep the columns of one constraint together; a
        // table may have several of them.
        QMap<QString, QMap<QString, QStringList>> unique;
        QMap<QString, QStringList> foreign;
        for (const QVariantMap &r : rows) {
            const QString t = r["t"].toString();
            const QString type = r["ty"].toString();
            // The query sorts by position within the constraint, so appending keeps the key order
            // of the columns.
            if (type == QLatin1String("PRIMARY KEY"))
                primary[t] << r["col"].toString();
            else if (type == QLatin1String("UNIQUE"))
                unique[t][r["n"].toString()] << r["col"].toString();
            else if (type == QLatin1String("FOREIGN KEY"))
                foreign[t] << r["col"].toString() + QStringLiteral(" -> ") + r["rt"].toString() + QLatin1Char('.')
                        + r["rc"].toString();
        }

        // Filled in the documented order, which tablesAsDocumented() has compared with the order
        // of ZVSql::tables().
        QStringList createdBefore;
        for (const Expected &t : documented()) {
            QCOMPARE(primary.value(t.name), t.primary);
            // The code's own idea of the primary key is held against the document separately from
            // what the server created.
            QCOMPARE(ZVSql::primaryKey(t.name), t.primary);

            QStringList uniques;
            for (const QStringList &cols : unique.value(t.name))
                uniques << cols.join(QLatin1Char(','));
            QStringList expectedUniques = t.uniques;
            // The server's constraints arrive sorted by name and the documented ones in file
            // order, so the lists are sorted first. The column order inside one constraint still
            // counts: "a,b" and "b,a" differ.
            uniques.sort();
            expectedUniques.sort();
            QVERIFY2(uniques == expectedUniques, qPrintable(t.name + ": " + uniques.join(' ')));

            QStringList fks = foreign.value(t.name);
            QStringList expectedFks = t.foreign;
            for (const QString &fk : t.foreign) {
                // Every table a foreign key names is created before.
                const QString ref = fk.section(QStringLiteral(" -> "), 1).section(QLatin1Char('.'), 0, 0);
                // The referenced table is cut out of the text: "a -> b_tb.c" gives "b_tb.c" and
                // then "b_tb". The current table is added to the list only at the end of the loop,
                // so a table that refers to itself would fail too.
                QVERIFY2(createdBefore.contains(ref), qPrintable(t.name + " -> " + ref));
            }
            fks.sort();
            expectedFks.sort();
            QVERIFY2(fks == expectedFks, qPrintable(t.name + ": " + fks.join(' ')));
            createdBefore << t.name;
        }
    }

    // Facts of the schema checked on their own, not through the descriptions.
    void schemaFacts_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("fact"); // parts separated by |
        // reportedType() drops the collation, so the comparison of the columns does not see it;
        // this row does. The server reports the described utf8_bin under the name utf8mb3_bin.
        QTest::newRow("i18n name compares by bytes") << "i18n_tb" << "name" << "varchar(100)|utf8mb3_bin";
        QTest::newRow("order number") << "order_tb" << "sequence" << "int(11)|NO|auto_increment";
        QTest::newRow("coordinate latitude") << "coordinate_tb" << "latitude" << "double|42.2695";
        QTest::newRow("coordinate longitude") << "coordinate_tb" << "longitude" << "double|71.6161";
        QTest::newRow("menu rows document") << "menurows_tb" << "rows" << "mediumtext";
        QTest::newRow("message status id") << "message_status_tb" << "message_id" << "bigint(20) unsigned|NO";
        QTest::newRow("receipt time is text") << "receipt_tb" << "created_on" << "varchar(100)";
        // The spelling is the one in the schema. Another spelling would find no column and fail
        // the row count in schemaFacts().
        QTest::newRow("organisation title column") << "vcard_organization_tb" << "titile" << "varchar(200)";
        QTest::newRow("user password") << "user_tb" << "password" << "blob";
        // The quotes belong to the fact: they show a text default, where group_tb.unit_price below
        // has the bare number 0.
        QTest::newRow("report totals are text") << "order_report_tb" << "num_of_order" << "varchar(50)|'0.00'";
        QTest::newRow("group price") << "group_tb" << "unit_price" << "double|0";
        QTest::newRow("gift card balance") << "gift_card_tb" << "balance" << "double|NO|0";
        QTest::newRow("batch number") << "batch_tb" << "sequence" << "int(11)|NO|auto_increment";
    }

    void schemaFacts()
    {
        QFETCH(QString, table);
        QFETCH(QString, column);
        QFETCH(QString, fact);
        const QList<QVariantMap> rows = m_db->rows(
            QStringLiteral("SELECT COLUMN_TYPE AS ty, IS_NULLABLE AS n, COLUMN_DEFAULT AS d, EXTRA AS x, "
                           "COLLATION_NAME AS co FROM information_schema.COLUMNS "
                           "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND COLUMN_NAME = ?"),
            {schema(), table, column});
        // A table or column that does not exist gives 0 rows and stops here, before first() is
        // called on an empty list.
        QCOMPARE(rows.size(), 1);
        const QVariantMap r = rows.first();
        const QStringList have{r["ty"].toString(), r["n"].toString(), r["d"].toString(), r["x"].toString(),
                               r["co"].toString()};
        // Each part has to equal one whole field of the column, whichever field that is.
        // "int(11)|NO|auto_increment" therefore needs all three values among type, null-ness,
        // default, extra and collation.
        for (const QString &part : fact.split(QLatin1Char('|')))
            QVERIFY2(have.contains(part), qPrintable(part + " not in " + have.join('|')));
    }

    // Checks what table creation wrote by itself. It has to run before the slots that write rows,
    // because it also expects the remaining tables to be empty.
    void seedRows()
    {
        // Catalogue: 58 gateways, names and numbers as supported, test
        // endpoints only where the provider has one.
        const QList<QVariantMap> catalogue = m_db->rows(QStringLiteral("SELECT * FROM gateway_info_tb"));
        QCOMPARE(catalogue.size(), 58);
        QSet<QString> names, ids;
        // The sums pin the gateway numbers without listing all 58: changing a single number shifts
        // idSum, and moving the test flag to another gateway shifts testIdSum even if the count
        // stays the same.
        int idSum = 0, testCount = 0, testIdSum = 0;
        for (const QVariantMap &r : catalogue) {
            names << r["gateway_name"].toString();
            ids << r["id"].toString();
            // 38 characters are a UUID in braces: 32 hexadecimal digits, 4 dashes and 2 braces.
            QCOMPARE(r["id"].toString().size(), 38);
            QVERIFY(r["id"].toString().startsWith('{') && r["id"].toString().endsWith('}'));
            QCOMPARE(r["status"].toString(), QStringLiteral("ACTIVE"));
            QVERIFY(r["store"].isNull());
            QVERIFY(r["bjid"].isNull());
            idSum += r["gateway_id"].toInt();
            const QString url = r["test_gateway_url"].toString();
            // toString() gives "" for NULL as well, so NULL has to be ruled out here for the
            // comparison with "" below to mean an empty text.
            QVERIFY(!r["test_gateway_url"].isNull());
            if (r["support_test_gateway"].toInt() == 1) {
                ++testCount;
                testIdSum += r["gateway_id"].toInt();
                // The top-level domain "invalid" is reserved and resolves to no host, so these
                // endpoints can't reach a real provider.
                QVERIFY2(url.startsWith(QLatin1String("https://")) && url.contains(QLatin1String(".invalid/")),
                         qPrintable(url));
            } else {
                QCOMPARE(url, QString(""));
            }
        }
        const QStringList expectedNames = kGatewayNames.split(QLatin1Char(' '));
        // The constant holds 58 different names and the table 58 rows, so equal sets also prove
        // that no name is stored twice.
        QCOMPARE(names, QSet<QString>(expectedNames.begin(), expectedNames.end()));
        QCOMPARE(ids.size(), 58);
        QCOMPARE(idSum, 2637);
        QCOMPARE(testCount, 32);
        QCOMPARE(testIdSum, 1527);
        // A name that is not found gives an empty map, whose gateway_id reads as 0. That is why
        // the number is compared for each gateway: the empty URL of "BluePay" or the 0 flag of
        // "REPAY" would look right even without a row.
        const auto lookup = [this](const char *name) {
            return m_db->rows(QStringLiteral("SELECT gateway_id, support_test_gateway, test_gateway_url "
                                             "FROM gateway_info_tb WHERE status='ACTIVE' AND gateway_name=?"),
                              {QString::fromLatin1(name)})
                .value(0);
        };
        QCOMPARE(lookup("BluePay")["gateway_id"].toInt(), 67);
        QCOMPARE(lookup("BluePay")["test_gateway_url"].toString(), QString(""));
        QCOMPARE(lookup("Authorize.Net")["gateway_id"].toInt(), 1);
        QVERIFY(!lookup("Authorize.Net")["test_gateway_url"].toString().isEmpty());
        QCOMPARE(lookup("REPAY")["gateway_id"].toInt(), 98);
        QCOMPARE(lookup("REPAY")["support_test_gateway"].toInt(), 0);

        // The test account and the global gateway form a chain to "BluePay",
        // with the operator's domain and key from the settings.
        const QList<QVariantMap> account = m_db->rows(QStringLiteral("SELECT * FROM gate_way_tb"));
        QCOMPARE(account.size(), 1);
        const QVariantMap a = account.first();
        QCOMPARE(a["id"].toString(), QStringLiteral("0"));
        QCOMPARE(a["kind"].toString(), QStringLiteral("BluePay"));
        QCOMPARE(a["name"].toString(), QStringLiteral("GLOBAL_TEST"));
        QCOMPARE(a["store"].toString(), QStringLiteral("op.example"));
        QCOMPARE(a["account_id"].toString(), QStringLiteral("583907164830"));
        QCOMPARE(a["secret_key"].toString(), QStringLiteral("KEY-FROM-SETTINGS"));
        QCOMPARE(a["mode"].toString(), QStringLiteral("TEST"));
        QCOMPARE(a["use_test_gateway"].toInt(), 0);
        QCOMPARE(a["status"].toString(), QStringLiteral("ACTIVE"));

        const QList<QVariantMap> global = m_db->rows(QStringLiteral("SELECT * FROM global_gateway_tb"));
        QCOMPARE(global.size(), 1);
        const QVariantMap g = global.first();
        QCOMPARE(g["id"].toString(), QStringLiteral("0"));
        // This is the link of the chain: the global gateway points to account "0", whose kind
        // "BluePay" is the gateway_name in the catalogue, and that row carries gateway_id 67.
        QCOMPARE(g["gateway_id"].toString(), a["id"].toString());
        QCOMPARE(g["domain"].toString(), QStringLiteral("op.example"));
        QCOMPARE(g["name"].toString(), QStringLiteral("Global Test"));
        QCOMPARE(g["rate"].toString(), QStringLiteral("0.03"));
        QCOMPARE(g["rate_info"].toString(), QStringLiteral("flat"));
        QCOMPARE(g["status"].toString(), QStringLiteral("ACTIVE"));

        // Two file-storage rows, the operator's and localhost's, same value.
        const QList<QVariantMap> info =
            m_db->rows(QStringLiteral("SELECT domain, name, value FROM global_info_tb ORDER BY domain"));
        QCOMPARE(info.size(), 2);
        // The query sorts by domain, and "localhost" comes before "op.example", so the positions
        // are fixed.
        QCOMPARE(info[0]["domain"].toString(), QStringLiteral("localhost"));
        QCOMPARE(info[1]["domain"].toString(), QStringLiteral("op.example"));
        QCOMPARE(info[0]["name"].toString(), QStringLiteral("dropbox"));
        QCOMPARE(info[1]["name"].toString(), QStringLiteral("dropbox"));
        QCOMPARE(info[0]["value"].toString(), info[1]["value"].toString());
        const QJsonObject storage = QJsonDocument::fromJson(info[0]["value"].toString().toUtf8()).object();
        // QJsonObject returns its keys sorted, so the expected list has to be alphabetical
        // whatever order the stored text has.
        QCOMPARE(storage.keys(), QStringList({"key", "secret", "token", "token_secret"}));
        QCOMPARE(storage["key"].toString(), QStringLiteral("b3nwq8rxt2hv5ca"));
        QCOMPARE(storage["token"].toString(), QStringLiteral("token-from-settings"));

        // Every other table is empty but the accounts this test wrote.
        for (const QString &t : ZVSql::tables()) {
            // The first four tables hold seed rows, and user_tb holds the two accounts from
            // initTestCase(). A table that gets seed rows later has to be added here.
            if (QStringList({"gateway_info_tb", "gate_way_tb", "global_gateway_tb", "global_info_tb", "user_tb"})
                    .contains(t))
                continue;
            QVERIFY2(m_db->count(t) == 0, qPrintable(t));
        }
    }

    // One statement per whitespace form, the special statements, and the
    // back-quoted reserved word.
    void statementTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The texts are compared character by character, including double blanks, a blank before a
        // bracket and a trailing blank. In this form created_on is inserted but missing from the
        // update list, so a collision keeps the first value.
        QTest::newRow("form 1") << ZVSql::upsert("room_tb")
                                << "INSERT INTO room_tb (id, name, store, status, created_on) VALUES (:id, :name, "
                                   ":store, :status, :created_on) ON DUPLICATE KEY UPDATE name=VALUES(name), "
                                   "store=VALUES(store), status=VALUES(status) ";
        QTest::newRow("form 2") << ZVSql::upsert("thread_roster_tb")
                                << "INSERT INTO thread_roster_tb (thread_id, bjid, status) VALUES(:thread_id, :bjid, "
                                   ":status) ON DUPLICATE KEY UPDATE status=VALUES(status) ";
        QTest::newRow("form 3") << ZVSql::upsert("profile_tb")
                                << "INSERT INTO profile_tb  (id, name, icon, status) VALUES (:id, :name, :icon, "
                                   ":status)ON DUPLICATE KEY UPDATE name=VALUES(name), icon=VALUES(icon), "
                                   "status=VALUES(status) ";
        QTest::newRow("form 4") << ZVSql::upsert("store_info_tb")
                                << "INSERT INTO store_info_tb  (store, name, value) VALUES (:store, :name, :value) "
                                   "ON DUPLICATE KEY UPDATE value=VALUES(value) ";
        // accumulated is absent from the update part, which the "global balance keeps accumulated"
        // case checks on real rows. Unlike the forms above, this one ends without a blank.
        QTest::newRow("form 5") << ZVSql::upsert("global_balance_tb")
                                << "INSERT INTO global_balance_tb (id, bjid, balance, accumulated, kind, status) "
                                   "VALUES (:id, :bjid, :balance, :accumulated, :kind, :status) ON DUPLICATE KEY "
                                   "UPDATE bjid=VALUES(bjid), balance=VALUES(balance), kind=VALUES(kind), "
                                   "status=VALUES(status)";
        QTest::newRow("form 6") << ZVSql::upsert("out_of_band_user_tb")
                                << "INSERT INTO out_of_band_user_tb  (gid, ip_address, created_on) VALUES (:gid, "
                                   ":ip_address, :created_on )ON DUPLICATE KEY UPDATE ip_address=VALUES(ip_address), "
                                   "created_on=VALUES(created_on) ";
        // VALUES(password) in the update part refers to the value that would have been inserted,
        // which is already encrypted, so AES_ENCRYPT appears only once. id and gid are left as
        // they were.
        QTest::newRow("form 6, user_tb") << ZVSql::upsert("user_tb")
                                         << "INSERT INTO user_tb  (id, gid, status, password) VALUES (:id, :gid, "
                                            ":status, AES_ENCRYPT(:password, :key) )ON DUPLICATE KEY UPDATE "
                                            "password=VALUES(password), status=VALUES(status) ";
        QTest::newRow("form 7") << ZVSql::upsert("order_details_note_tb")
                                << "INSERT INTO order_details_note_tb (id, order_details_id, count, note, status)  "
                                   "VALUES(:id, :order_details_id, :count, :note, :status) ON DUPLICATE KEY UPDATE "
                                   "count=VALUES(count), order_details_id=VALUES(order_details_id), note=VALUES(note), "
                                   "status=VALUES(status) ";
        // Without an update part a second write with the same id is an error and not a change;
        // upsertSemantics() has a case for it.
        QTest::newRow("form 8") << ZVSql::upsert("email_tb")
                                << "INSERT INTO email_tb (id, from_email, to_email, message, store, status, "
                                   "created_on)  VALUES(:id, :from_email, :to_email, :message, :store, :status, "
                                   ":created_on) ";
        // The column name needs back quotes wherever it appears, but the placeholder :rows does
        // not, so binding by the plain column name still works.
        QTest::newRow("reserved word") << ZVSql::upsert("menurows_tb")
                                       << "INSERT INTO menurows_tb (id, kind, `rows`, store, status, is_versioned) "
                                          "VALUES (:id, :kind, :rows, :store, :status, :is_versioned) ON DUPLICATE "
                                          "KEY UPDATE `rows`=VALUES(`rows`), is_versioned=VALUES(is_versioned), "
                                          "status=VALUES(status) ";
        QTest::newRow("select") << ZVSql::select("store_tb") << "SELECT * FROM store_tb";
        QTest::newRow("select with blank") << ZVSql::select("cash_tb") << "SELECT * FROM cash_tb ";
        // The text ends without a condition so that a caller can append one, as userPasswords()
        // does.
        QTest::newRow("password look-up") << ZVSql::userPasswordSelect()
                                          << "SELECT id, AES_DECRYPT(password, :key) AS password FROM user_tb";
        QTest::newRow("catalogue") << ZVSql::select("gateway_info_tb") << QString(ZVSql::kGatewayInfoSelect);
        QTest::newRow("no catalogue upsert") << ZVSql::upsert("gateway_info_tb") << "";
        // Joining the two texts proves with one comparison that both are empty.
        QTest::newRow("no roaster statement") << ZVSql::select("roaster_tb") + ZVSql::upsert("roaster_tb") << "";
        QTest::newRow("unknown table") << ZVSql::select("nothing_tb") << "";
        // MAX() over an empty table is NULL, which would make the sum NULL too; IFNULL turns it
        // into 0, so the first number is 1.
        QTest::newRow("order number") << QString(ZVSql::kNextOrderSequence)
                                      << "SELECT IFNULL(MAX(sequence), 0) + 1 AS sequence FROM order_tb";
        // Wait-list numbers advance by 10, starting with 10 for an empty table.
        QTest::newRow("wait-list number") << QString(ZVSql::kNextWaitListSequence)
                                          << "SELECT IFNULL(MAX(sequence), 0) + 10 AS sequence FROM wait_list_tb";
    }

    void statementTexts()
    {
        QFETCH(QString, text);
        // QTEST fetches the "expected" column itself, so it needs no QFETCH.
        QTEST(text, "expected");
    }

    // 93 selects and 92 upserts; each runs against the created schema.
    void everyStatementRuns()
    {
        int selects = 0, upserts = 0;
        QStringList without;
        for (const QString &t : ZVSql::tables()) {
            const QString select = ZVSql::select(t);
            const QString upsert = ZVSql::upsert(t);
            if (select.isEmpty() && upsert.isEmpty())
                without << t;
            if (!select.isEmpty()) {
                ++selects;
                QSqlQuery q(m_db->db());
                // The condition is false for every row, so the statement is checked by the server
                // while the result stays empty and independent of the data.
                QVERIFY2(q.prepare(select + QStringLiteral(" WHERE 1=0")), qPrintable(t));
                q.bindValue(QStringLiteral(":key"), QStringLiteral("k"));
                QVERIFY2(q.exec(), qPrintable(t + ": " + q.lastError().text()));
            }
            if (!upsert.isEmpty()) {
                ++upserts;
                QSqlQuery q(m_db->db());
                // The upserts are prepared but not executed, so they write no rows; nextNumbers()
                // still counts on an empty order_tb and wait_list_tb.
                QVERIFY2(q.prepare(upsert), qPrintable(t + ": " + q.lastError().text()));
                // upsert() binds by these column names, so each of them needs a placeholder in the
                // text.
                for (const QString &c : ZVSql::upsertColumns(t))
                    QVERIFY2(upsert.contains(QLatin1Char(':') + c), qPrintable(t + "." + c));
            }
        }
        // The figures fit together: 99 tables less the 6 listed below leave 93 selects, and
        // gateway_info_tb, which has a select but no upsert, leaves 92 upserts.
        QCOMPARE(selects, 93);
        QCOMPARE(upserts, 92);
        without.sort();
        QCOMPARE(without, QStringList({"daily_sequence_tb", "presence_tb", "receipt_tb", "roaster_tb",
                                       "vcard_email_tb", "vcard_organization_tb"}));

        // The select of cash_tb takes an appended condition.
        QSqlQuery q(m_db->db());
        const QString sql = ZVSql::select("cash_tb") + QStringLiteral(" WHERE id=:id");
        // The select already ends in a blank and the appended condition starts with one, hence the
        // two blanks.
        QVERIFY(sql.contains(QLatin1String("cash_tb  WHERE")));
        QVERIFY(q.prepare(sql));
        q.bindValue(QStringLiteral(":id"), QStringLiteral("x"));
        QVERIFY(q.exec());
    }

    void nextNumbers()
    {
        // Both first numbers hold only while the tables are empty, so this slot has to come before
        // upsertSemantics().
        QCOMPARE(m_db->scalar(QLatin1String(ZVSql::kNextOrderSequence)).toInt(), 1);
        QCOMPARE(m_db->scalar(QLatin1String(ZVSql::kNextWaitListSequence)).toInt(), 10);
        QVERIFY(upsert("wait_list_tb", {{"id", "w1"}, {"name", "A"}, {"store", "s1"}, {"sequence", 30}}));
        // The smaller number is written last and for another store. The expected 40 is 30 + 10,
        // which shows that the largest number over all stores counts, not the latest row, which
        // would give 30.
        QVERIFY(upsert("wait_list_tb", {{"id", "w2"}, {"name", "B"}, {"store", "s2"}, {"sequence", 20}}));
        QCOMPARE(m_db->scalar(QLatin1String(ZVSql::kNextWaitListSequence)).toInt(), 40);
        QVERIFY(upsert("order_tb", {{"order_id", "n1"}, {"open", true}, {"store", "s1"}, {"sequence", 7}}));
        QCOMPARE(m_db->scalar(QLatin1String(ZVSql::kNextOrderSequence)).toInt(), 8);
        // Both tables are emptied again so that the later slots find them as this one did.
        QVERIFY(m_db->exec(QStringLiteral("DELETE FROM wait_list_tb")));
        QVERIFY(m_db->exec(QStringLiteral("DELETE FROM order_tb")));
    }

    void userPasswords()
    {
        const QString key = m_config.setting(QLatin1String(ZVSql::kPasswordKeySetting));
        // None of the settings given in initTestCase() has this value, so it is the built-in
        // default. Passwords already stored were encrypted with it, and another default would make
        // them undecipherable.
        QCOMPARE(key, QStringLiteral("an_opaque_phrase_for_pwd")); // existing passwords stay readable
        // The password has a letter of two UTF-8 bytes, a blank and both kinds of quotes, so it
        // comes back unchanged only if encoding and binding treat it as data.
        const QString password = QString::fromUtf8("p\xc3\xa4ss 'w\"ord");
        QVERIFY(upsert("user_tb", {{"gid", "till@op.example"}, {"status", "NEW"}, {"password", password}}));
        const QVariantMap first =
            m_db->rows(QStringLiteral("SELECT id, created_on, password FROM user_tb WHERE gid=?"), {"till@op.example"})
                .value(0);
        QVERIFY(!first.isEmpty());
        QVERIFY(!first["password"].toByteArray().contains(password.toUtf8())); // stored encrypted

        // Returns id and decrypted password, or an empty list if the query fails or finds no
        // account. The size is therefore checked before the elements are used.
        const auto lookUp = [this](const QString &gid, const QString &key) {
            QSqlQuery q(m_db->db());
            q.prepare(ZVSql::userPasswordSelect() + QStringLiteral(" WHERE gid=:gid"));
            q.bindValue(QStringLiteral(":gid"), gid);
            q.bindValue(QStringLiteral(":key"), key);
            if (!q.exec() || !q.next())
                return QVariantList();
            return QVariantList{q.value(QStringLiteral("id")), q.value(QStringLiteral("password"))};
        };
        QVariantList got = lookUp("till@op.example", key);
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0], first["id"]);
        // AES_DECRYPT returns bytes without a character set, so the UTF-8 decoding has to happen
        // here.
        QCOMPARE(QString::fromUtf8(got[1].toByteArray()), password);
        // With a wrong key AES_DECRYPT usually gives NULL, but it can give meaningless bytes if
        // the padding happens to fit. The check therefore asks only for a different text, not for
        // NULL.
        QVERIFY(QString::fromUtf8(lookUp("till@op.example", "another key").value(1).toByteArray()) != password);

        // A second write of the same account keeps id and created_on and
        // replaces password and status.
        QTest::qWait(1100);
        // The wait above lasts longer than a second, so a created_on that was written anew would
        // differ even in a column that holds whole seconds.
        QVERIFY(upsert("user_tb", {{"gid", "till@op.example"}, {"status", "ACTIVE"}, {"password", "second"}}));
        const QVariantMap second =
            m_db->rows(QStringLiteral("SELECT id, created_on, status FROM user_tb WHERE gid=?"), {"till@op.example"})
                .value(0);
        QCOMPARE(second["id"], first["id"]);
        QCOMPARE(second["created_on"], first["created_on"]);
        QCOMPARE(second["status"].toString(), QStringLiteral("ACTIVE"));
        got = lookUp("till@op.example", key);
        QCOMPARE(QString::fromUtf8(got.value(1).toByteArray()), QStringLiteral("second"));
        // Both writes have to meet in one row; a second row for the same gid would mean that the
        // collision was missed.
        QCOMPARE(m_db->count("user_tb", "gid=?", {"till@op.example"}), 1);
    }

    // Rows written one after the other through a table's upsert; then the
    // rows matching `where`, and the stored text of some columns.
    void upsertSemantics_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("writes");  // JSON array of rows
        QTest::addColumn<int>("failingWrite"); // index of the write the database refuses, or -1
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("stored"); // JSON object: column -> text, or null

        // The two ids differ, so the rows collide on the report's store, period, kind and
        // category. The second write changes the price only. num_of_order is null although the
        // column has the default '0.00', because an absent member is bound as an explicit NULL and
        // the default does not apply.
        QTest::newRow("order report keeps first id, created_on and ext_info")
            << "order_report_tb"
            << R"([{"id":"r1","store":"s1","start_of_day":"d0","end_of_day":"d1","kind":"DAILY","category":"ALL",
                    "price_no_tax":"10.00","ext_info":"first","created_on":"c1"},
                   {"id":"r2","store":"s1","start_of_day":"d0","end_of_day":"d1","kind":"DAILY","category":"ALL",
                    "price_no_tax":"20.00","ext_info":"second","created_on":"c2"}])"
            << -1 << "store='s1'" << 1
            << R"({"id":"r1","price_no_tax":"20.00","ext_info":"first","created_on":"c1","num_of_order":null})";
        // The collision is the same as for the order report, but here the update list includes
        // ext_info and created_on; only the id of the first write survives.
        QTest::newRow("payment report takes new ext_info and created_on")
            << "payment_report_tb"
            << R"([{"id":"p1","status":"OK","store":"s1","start_of_day":"d0","end_of_day":"d1","kind":"DAILY",
                    "category":"ALL","total":"1","ext_info":"first","created_on":"c1"},
                   {"id":"p2","status":"OK","store":"s1","start_of_day":"d0","end_of_day":"d1","kind":"DAILY",
                    "category":"ALL","total":"2","ext_info":"second","created_on":"c2"}])"
            << -1 << "store='s1'" << 1 << R"({"id":"p1","total":"2","ext_info":"second","created_on":"c2"})";
        QTest::newRow("author grant keeps its first store")
            << "author_tb"
            << R"([{"user_gid":"emp@op.example","page_name":"till","status":true,"store":"s1"},
                   {"user_gid":"emp@op.example","page_name":"till","status":false,"store":"s2"}])"
            << -1 << "user_gid='emp@op.example'" << 1 << R"({"store":"s1","status":"0"})";
        QTest::newRow("training path keeps its key columns")
            << "training_path_tb"
            << R"([{"id":"tp1","store":"store@op.example","path":"a","name":"n","training_id":"t","status":"x",
                    "created_on":"2020-01-01 00:00:00"},
                   {"id":"tp1","store":"store@op.example","path":"b","name":"n","training_id":"t","status":"y",
                    "created_on":"2021-01-01 00:00:00"}])"
            << -1 << "id='tp1'" << 1 << R"({"path":"a","status":"y","created_on":"2021-01-01 00:00:00"})";
        // Neither write gives an id, so the only value that can collide is the uuid.
        QTest::newRow("task log: a stored uuid updates that row")
            << "task_log_tb"
            << R"([{"user_gid":"emp@op.example","store":"store@op.example","name":"a","uuid":"u1"},
                   {"user_gid":"emp@op.example","store":"store@op.example","name":"b","uuid":"u1"}])"
            << -1 << "uuid='u1'" << 1 << R"({"name":"b"})";
        QTest::newRow("gift card moves to the store written last")
            << "gift_card_tb"
            << R"([{"card_number":"g1","store":"s1","balance":5},{"card_number":"g1","store":"s2","balance":7.5}])"
            << -1 << "card_number='g1'" << 1 << R"({"store":"s2","balance":"7.5"})";
        QTest::newRow("cash shift keeps store, cashier and station")
            << "cash_tb"
            << R"([{"id":"c1","store":"store@op.example","cashier":"a","station":"st1","cash_in":10,"status":"OPEN"},
                   {"id":"c1","store":"emp@op.example","cashier":"b","station":"st2","cash_in":20.25,"status":"CLOSED"}])"
            << -1 << "id='c1'" << 1
            << R"({"store":"store@op.example","cashier":"a","station":"st1","cash_in":"20.25","status":"CLOSED"})";
        // The first write leaves sequence out and the second sets 5, which has to replace the
        // stored number. created_on stays at the 2020 value despite the later one in the second
        // write.
        QTest::newRow("order keeps created_on, replaces the rest")
            << "order_tb"
            << R"([{"order_id":"o1","open":true,"store":"s1","status":"OPEN","created_on":"2020-01-01 00:00:00"},
                   {"order_id":"o1","open":false,"store":"s1","status":"PAID","sequence":5,
                    "created_on":"2021-05-05 00:00:00","price_no_tax":12345.67}])"
            << -1 << "order_id='o1'" << 1
            << R"({"status":"PAID","open":"0","sequence":"5","created_on":"2020-01-01 00:00:00","price_no_tax":"12345.67"})";
        QTest::newRow("dine-in page link changes status only")
            << "dineinpage_menu_tb"
            << R"([{"page_id":"p","menu_id":"m","store":"s","status":true,"created_on":"2020-01-01 00:00:00"},
                   {"page_id":"p","menu_id":"m","store":"s","status":false,"created_on":"2022-01-01 00:00:00"}])"
            << -1 << "page_id='p'" << 1 << R"({"status":"0","created_on":"2020-01-01 00:00:00"})";
        // The third write differs in kind and makes a row of its own, so the count for kind 'K'
        // stays 1 and its rows keep "[2]" from the second write.
        QTest::newRow("menu rows under the reserved word")
            << "menurows_tb"
            << R"([{"id":"m1","kind":"K","store":"s","rows":"[1]","status":"a","is_versioned":true},
                   {"id":"m1","kind":"K","store":"s","rows":"[2]","status":"b","is_versioned":false},
                   {"id":"m1","kind":"L","store":"s","rows":"[3]","status":"c","is_versioned":true}])"
            << -1 << "id='m1' AND kind='K'" << 1 << R"({"rows":"[2]","is_versioned":"0","status":"b","bjid":null})";
        QTest::newRow("global balance keeps accumulated")
            << "global_balance_tb"
            << R"([{"id":"gb","bjid":"x","balance":1,"accumulated":5},{"id":"gb","bjid":"x","balance":2,"accumulated":9}])"
            << -1 << "id='gb'" << 1 << R"({"balance":"2","accumulated":"5"})";
        // "Tip" and "tip" are two keys because the column compares bytes. The third write changes
        // "tip" to C and leaves "Tip" at A; with a case-insensitive collation all three would
        // share one row, ending with C.
        QTest::newRow("i18n names differ by letter case")
            << "i18n_tb"
            << R"([{"store":"store@op.example","path":"/p","name":"Tip","language":"en","value":"A"},
                   {"store":"store@op.example","path":"/p","name":"tip","language":"en","value":"B"},
                   {"store":"store@op.example","path":"/p","name":"tip","language":"en","value":"C"}])"
            << -1 << "path='/p' AND name='Tip'" << 1 << R"({"value":"A"})";
        QTest::newRow("e-mail written twice fails the second time")
            << "email_tb"
            << R"([{"id":"e1","from_email":"a@x","to_email":"b@x"},{"id":"e1","from_email":"c@x","to_email":"d@x"}])"
            << 1 << "id='e1'" << 1 << R"({"from_email":"a@x"})";
        // The station's account exists since initTestCase(), so the unknown store is the only
        // reference that can fail.
        QTest::newRow("station of an unknown store is refused")
            << "station_tb" << R"([{"store":"nobody@op.example","station":"emp@op.example","status":"ACTIVE"}])"
            << 0 << "store='nobody@op.example'" << 0 << "{}";
        QTest::newRow("membership of an unknown group is refused")
            << "user_group_tb" << R"([{"user_gid":"emp@op.example","group_id":"nogroup","store":"s","status":true}])"
            << 0 << "group_id='nogroup'" << 0 << "{}";
        // The missing status is bound as NULL, which a NOT NULL column refuses. The next case
        // relies on the same for use_test_gateway.
        QTest::newRow("payment without status is refused")
            << "payment_tb" << R"([{"id":"pay1","total":3}])" << 0 << "id='pay1'" << 0 << "{}";
        QTest::newRow("gateway account needs use_test_gateway")
            << "gate_way_tb" << R"([{"id":"gw1","kind":"BluePay"}])" << 0 << "id='gw1'" << 0 << "{}";
    }

    // Plays the writes of one data row in order through upsert(), checks that exactly the named
    // one is refused, then counts the matching rows and compares their stored text.
    void upsertSemantics()
    {
        QFETCH(QString, table);
        QFETCH(QString, writes);
        QFETCH(int, failingWrite);
        QFETCH(QString, where);
        QFETCH(QString, stored);

        QJsonParseError parseError;
        const QJsonArray list = QJsonDocument::fromJson(writes.toUtf8(), &parseError).array();
        // A typing error in the JSON would otherwise give an empty array, and the case would run
        // without writing anything.
        QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));
        for (int i = 0; i < list.size(); ++i) {
            QString error;
            const bool ok = upsert(table, list.at(i).toObject().toVariantMap(), &error);
            // With failingWrite 1, write 0 has to succeed and write 1 has to fail; with -1 no
            // index matches, so each write has to succeed.
            QVERIFY2(ok == (i != failingWrite), qPrintable(QString::number(i) + ": " + error));
        }
        QTEST(m_db->count(table, where), "rows");

        const QJsonObject expect = QJsonDocument::fromJson(stored.toUtf8()).object();
        // The cases with "{}" expect no stored row, so there is nothing to read back.
        if (expect.isEmpty())
            return;
        QStringList select;
        for (const QString &c : expect.keys())
            select << QStringLiteral("CAST(%1 AS CHAR) AS %1").arg(ZVSql::quoteColumn(c));
        const QVariantMap row = m_db->rows(QStringLiteral("SELECT %1 FROM %2 WHERE %3")
                                               .arg(select.join(QStringLiteral(", ")), table, where))
                                    .value(0);
        for (const QString &c : expect.keys()) {
            // NULL needs its own check, since toString() would turn it into an empty text.
            if (expect.value(c).isNull())
                QVERIFY2(row.value(c).isNull(), qPrintable(c));
            else
                QCOMPARE(row.value(c).toString(), expect.value(c).toString());
        }
    }

    // Running the creators on a database that has the tables: every
    // CREATE TABLE fails, is logged as the table's creator logs it, and no
    // seed row is written again.
    void failedCreatesAreLogged()
    {
        LogCapture log;
        QSqlDatabase db = m_db->db();
        // The creators report success although their CREATE TABLE statements fail, so the outcome
        // can be read only from the log.
        QVERIFY(createTables(db, m_config));
        QCOMPARE(log.startingWith(QStringLiteral("version table created")), 0);
        // A statement is logged as a line of its own in double quotes, so whole lines can be
        // compared with it.
        const auto quoted = [](const QString &table) {
            return QLatin1Char('"') + ZVSql::createStatement(table) + QLatin1Char('"');
        };
        // The wording and the blanks differ from table to table and are expected exactly as
        // logged. Tidying a message in a creator means changing it here as well.
        QCOMPARE(log.startingWith(QStringLiteral("Error: unable to create version table  QSqlError(")), 1);
        QCOMPARE(log.startingWith(QStringLiteral("Error: unable to create user out of band QSqlError(")), 1);
        QCOMPARE(log.startingWith(QStringLiteral("Error: unable to create cooridnate  QSqlError(")), 1);
        QCOMPARE(log.startingWith(QStringLiteral("Error: unable to email  QSqlError(")), 1);
        QVERIFY(log.has(QStringLiteral("Error: unable to create user  ") + quoted("user_tb")));
        QCOMPARE(log.startingWith(QStringLiteral("Error: unable to create user  QSqlError(")), 1);
        QCOMPARE(log.startingWith(QStringLiteral("Error: unable to create  \"order_details_note_tb\" QSqlError(")), 1);
        QCOMPARE(log.lines().count(quoted("payment_tb")), 1);     // the statement only
        QCOMPARE(log.lines().count(quoted("group_tb")), 2);       // last and executed statement, then the error
        QCOMPARE(log.lines().count(quoted("modifier_tb")), 1);    // after its error line
        // The statement has to be the line directly after its error, hence the index plus 1.
        QVERIFY(log.lines().indexOf(quoted("modifier_tb"))
                == log.lines().indexOf(QRegularExpression("^Error: unable to create modifier  QSqlError.*")) + 1);
        for (const QString &line : log.lines())
            QVERIFY2(!line.endsWith(QLatin1String(" created ")), qPrintable(line));

        // These are the counts seedRows() found after the first run, so the second run added
        // nothing.
        QCOMPARE(m_db->count("gateway_info_tb"), 58);
        QCOMPARE(m_db->count("gate_way_tb"), 1);
        QCOMPARE(m_db->count("global_gateway_tb"), 1);
        QCOMPARE(m_db->count("global_info_tb"), 2);
    }
};

// The tests need no window system, so the main function creates a QCoreApplication. The moc output
// is included below because the class with Q_OBJECT is declared in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
