// The guard for station-written SQL: accepted and refused texts.
#include <QtTest>

#include "stationsql/sqlguard.h"

// Checks the guard's verdicts on SQL texts without opening a database. SqlGuard::check returns a
// reason, and an empty reason means the text was accepted. One pair of methods covers whole
// statements, one covers clauses on their own, and one covers joining a condition into a
// statement. QtTest fills the table from a method ending in _data, then runs its partner once for
// each row. Every run builds its own rule or reason, so the rows do not depend on each other.
class TestSqlGuard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The verdicts hold for the rule that statements() builds, which allows order_tb and
    // order_detail_tb. A row that reads another table therefore expects false. The column names
    // must match the QFETCH names there.
    void statements_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("accepted");
        // Served
        QTest::newRow("plain") << "SELECT order_id FROM order_tb WHERE store='S'" << true;
        QTest::newRow("lower case") << "select order_id from order_tb where store = 's'" << true;
        QTest::newRow("join in family") << "SELECT o.order_id FROM order_tb o JOIN order_detail_tb d ON d.order_id = o.order_id WHERE o.store='S'" << true;
        QTest::newRow("functions") << "SELECT order_id FROM order_tb WHERE DATE(created_on) = CURDATE() AND IFNULL(total, 0) > 5" << true;
        QTest::newRow("aggregate") << "SELECT COUNT(*) AS id FROM order_tb GROUP BY store HAVING COUNT(*) > 1" << true;
        QTest::newRow("sub-select in family") << "SELECT order_id FROM order_tb WHERE order_id IN (SELECT order_id FROM order_detail_tb)" << true;
        // The semicolon, DROP and the comment marks stand inside a quoted string, so they are part
        // of a value. Outside quotes, the rows below refuse them.
        QTest::newRow("quote tricks stay data") << "SELECT order_id FROM order_tb WHERE note = 'x; DROP TABLE y -- /* #'" << true;
        QTest::newRow("doubled quote") << "SELECT order_id FROM order_tb WHERE note = 'it''s'" << true;
        QTest::newRow("like wildcard") << "SELECT order_id FROM order_tb WHERE store LIKE '%S_'" << true;
        QTest::newRow("qualified column") << "SELECT order_tb.order_id FROM order_tb WHERE order_tb.store='S'" << true;
        QTest::newRow("limit") << "SELECT order_id FROM order_tb ORDER BY created_on DESC LIMIT 10" << true;
        QTest::newRow("whitespace") << "\n\tSELECT\torder_id\nFROM\n order_tb " << true;
        // Refused
        QTest::newRow("delete") << "DELETE FROM order_tb" << false;
        QTest::newRow("two statements") << "SELECT 1; DROP TABLE x" << false;
        QTest::newRow("trailing semicolon") << "SELECT order_id FROM order_tb;" << false;
        QTest::newRow("sleep") << "SELECT SLEEP(10)" << false;
        QTest::newRow("sleep in where") << "SELECT order_id FROM order_tb WHERE SLEEP(10) = 0" << false;
        QTest::newRow("benchmark") << "SELECT BENCHMARK(1000000, MD5('a'))" << false;
        QTest::newRow("load_file") << "SELECT LOAD_FILE('/etc/passwd')" << false;
        QTest::newRow("aes_decrypt") << "SELECT AES_DECRYPT(note, 'k') FROM order_tb" << false;
        QTest::newRow("password column") << "SELECT user_tb.password FROM user_tb" << false;
        // The table is an allowed one, so the column's name alone must bring the refusal.
        // statements() adds no secret columns of its own to the rule.
        QTest::newRow("password in family select") << "SELECT password FROM order_tb" << false;
        QTest::newRow("quoted secret column") << "SELECT `password` FROM order_tb" << false;
        QTest::newRow("other family") << "SELECT id FROM payment_tb" << false;
        QTest::newRow("other family in sub-select") << "SELECT order_id FROM order_tb WHERE order_id IN (SELECT order_id FROM payment_tb)" << false;
        QTest::newRow("comma join to other family") << "SELECT order_id FROM order_tb, user_tb" << false;
        QTest::newRow("other database") << "SELECT user FROM mysql.user" << false;
        QTest::newRow("information schema") << "SELECT order_id FROM order_tb WHERE 1 IN (SELECT 1 FROM information_schema.tables)" << false;
        QTest::newRow("line comment") << "SELECT order_id FROM order_tb -- x" << false;
        QTest::newRow("hash comment") << "SELECT order_id FROM order_tb # x" << false;
        QTest::newRow("block comment") << "SELECT order_id FROM order_tb /* x */" << false;
        // The database can execute what stands inside this form of comment, so the UNION here may
        // be live SQL and not a remark.
        QTest::newRow("versioned comment") << "SELECT order_id FROM order_tb /*!50000 UNION SELECT 1 */" << false;
        // Both halves read an allowed table; the UNION itself is what gets refused.
        QTest::newRow("union") << "SELECT order_id FROM order_tb UNION SELECT order_id FROM order_tb" << false;
        QTest::newRow("into outfile") << "SELECT order_id FROM order_tb INTO OUTFILE '/tmp/x'" << false;
        QTest::newRow("user variable") << "SELECT @a := 1" << false;
        QTest::newRow("system variable") << "SELECT @@version" << false;
        QTest::newRow("for update") << "SELECT order_id FROM order_tb FOR UPDATE" << false;
        QTest::newRow("unterminated quote") << "SELECT order_id FROM order_tb WHERE a = 'x" << false;
        QTest::newRow("mixed case sleep") << "SeLeCt SlEeP(1)" << false;
        // The C++ literal yields a single backslash, which escapes the quote after it. The string
        // therefore runs on to the last quote, and SLEEP and the dashes are data. This agrees with
        // the database while its session treats a backslash as an escape, which is the default.
        QTest::newRow("backslash escape trick") << "SELECT order_id FROM order_tb WHERE a = 'x\\' OR SLEEP(5) -- '" << true;
        QTest::newRow("not a select") << "SHOW TABLES" << false;
        QTest::newRow("cte") << "WITH x AS (SELECT 1) SELECT * FROM x" << false;
        // A bracket where a table stands hides what it reads.
        QTest::newRow("bracketed table") << "SELECT gid AS order_id FROM (`user_tb`)" << false;
        QTest::newRow("bracketed join") << "SELECT o.order_id FROM order_tb o JOIN (user_tb u) ON TRUE" << false;
        // The sub-select reads no table at all, yet it is refused for standing in the list of
        // tables. Inside IN, as in "sub-select in family", a bracketed select passes.
        QTest::newRow("bracket after a comma") << "SELECT order_id FROM order_tb, (SELECT 1) x" << false;
        // A join condition does not end the list of tables.
        QTest::newRow("comma after ON") << "SELECT o.order_id FROM order_tb o JOIN order_tb b ON TRUE, `user_tb`" << false;
        QTest::newRow("comma after USING") << "SELECT o.order_id FROM order_tb o JOIN order_tb b USING (order_id), user_tb" << false;
        // The same shape as "comma after ON", but with an allowed table. It shows that the table
        // causes the refusal there, not the comma.
        QTest::newRow("comma after ON, own family") << "SELECT o.order_id FROM order_tb o JOIN order_tb b ON TRUE, order_detail_tb d" << true;
        // Quoted names are names.
        QTest::newRow("quoted other table in a condition") << "SELECT order_id FROM order_tb WHERE `user_tb`.gid = 1" << false;
        QTest::newRow("quoted system schema") << "SELECT order_id FROM order_tb WHERE `mysql`.x = 1" << false;
        QTest::newRow("sys schema") << "SELECT order_id FROM order_tb WHERE 1 IN (SELECT 1 FROM sys.x)" << false;
        QTest::newRow("system schema as an alias") << "SELECT information_schema.order_id FROM order_tb information_schema" << false;
        QTest::newRow("quoted system schema as an alias") << "SELECT order_id FROM order_tb AS `mysql`" << false;
        // Numbers end where the database ends them.
        QTest::newRow("number glued to FROM") << "SELECT 1.FROM user_tb" << false;
        // "1." is a complete number, so the database goes on to read UNION as a keyword. Taking
        // "1.UNION" as one word would hide it.
        QTest::newRow("number glued to UNION") << "SELECT order_id FROM order_tb WHERE 1=1.UNION ALL SELECT 1" << false;
        // A name may begin with a digit, so this is the column secret_key of the alias 9g, not a
        // number followed by text. The next row keeps the alias and passes with an ordinary
        // column.
        QTest::newRow("digit-led name qualifies a secret") << "SELECT 9g.secret_key FROM order_tb 9g" << false;
        QTest::newRow("digit-led alias of a family table") << "SELECT 9g.order_id FROM order_tb 9g" << true;
        QTest::newRow("family table read under another's name")
            << "SELECT order_tb.order_id FROM order_detail_tb AS order_tb WHERE order_tb.store='S'" << true;
        // The name of an allowed table is refused as a column's alias, here without AS and in the
        // next row with it. As a table's alias, in the row before, it is accepted.
        QTest::newRow("family table's name after a column") << "SELECT order_id order_tb FROM order_tb" << false;
        QTest::newRow("family table's name as a column's alias") << "SELECT order_id AS order_tb FROM order_tb" << false;
        // Each form has to be read whole: if 2e3 or 0x1F were split after the first digit, the
        // rest would look like a name.
        QTest::newRow("numbers") << "SELECT order_id FROM order_tb WHERE total > 1.5 AND total < 2e3 AND total <> .5 AND x = 0x1F" << true;
        // Functions that need no brackets.
        QTest::newRow("current user") << "SELECT CURRENT_USER AS order_id" << false;
        // Without brackets this looks like a column, so recognising functions by their bracket
        // would miss it. The allowed table after FROM does not help it.
        QTest::newRow("current role") << "SELECT CURRENT_ROLE AS order_id FROM order_tb" << false;
    }
    void statements()
    {
        QFETCH(QString, sql);
        QFETCH(bool, accepted);
        SqlGuardRule rule;
        rule.tables = QStringList{"order_tb", "order_detail_tb"};
        const QString why = SqlGuard::check(sql, rule);
        // A text wrongly refused prints the guard's reason; one wrongly accepted prints nothing
        // after the arrow.
        QVERIFY2(why.isEmpty() == accepted, qPrintable(sql + " -> " + why));
    }

    void clauses_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("where") << "WHERE store='S'" << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("order by tail") << " ORDER BY created_on DESC LIMIT 5" << true;
        // Refused although callerid_tb is the rule's own table: a clause may hold no sub-select,
        // while a whole statement may hold one over allowed tables.
        QTest::newRow("sub-select") << "WHERE id IN (SELECT id FROM callerid_tb)" << false;
        QTest::newRow("union") << "WHERE 1=1 UNION SELECT id FROM callerid_tb" << false;
        QTest::newRow("into") << "INTO OUTFILE '/tmp/x'" << false;
        // Refused through the secretColumns that clauses() sets. A condition alone is enough to
        // refuse, since the rows it returns would tell whether a guessed value is right.
        QTest::newRow("card number") << "WHERE card_number = '4111'" << false;
    }
    void clauses()
    {
        QFETCH(QString, sql);
        QFETCH(bool, accepted);
        SqlGuardRule rule;
        // Without this line the text would be judged in the default mode, the one statements()
        // uses for whole statements.
        rule.mode = SqlGuardRule::Clause;
        rule.tables = QStringList{"callerid_tb"};
        rule.secretColumns = QStringList{"card_number"};
        const QString why = SqlGuard::check(sql, rule);
        QVERIFY2(why.isEmpty() == accepted, qPrintable(sql + " -> " + why));
    }

    // The server's condition (a period) lands where it limits the rows:
    // inside the statement's own WHERE, before what ends it.
    void withCondition_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("joined"); // "" when refused
        QTest::newRow("WHERE") << "SELECT id FROM t WHERE a=1" << "SELECT id FROM t WHERE (a=1) AND P";
        // The brackets matter because AND binds tighter than OR. Without them the condition would
        // read a=1 OR (b=2 AND P), and rows with a=1 would come back whatever P says.
        QTest::newRow("OR") << "SELECT id FROM t WHERE a=1 OR b=2" << "SELECT id FROM t WHERE (a=1 OR b=2) AND P";
        QTest::newRow("GROUP BY") << "SELECT id FROM t WHERE a=1 GROUP BY id"
                                  << "SELECT id FROM t WHERE (a=1) AND P GROUP BY id";
        QTest::newRow("HAVING") << "SELECT id FROM t WHERE a=1 GROUP BY id HAVING COUNT(*) > 1"
                                << "SELECT id FROM t WHERE (a=1) AND P GROUP BY id HAVING COUNT(*) > 1";
        QTest::newRow("ORDER BY, LIMIT") << "select id from t where a=1 order by id limit 3"
                                         << "select id from t where (a=1) AND P order by id limit 3";
        QTest::newRow("no WHERE") << "SELECT id FROM t" << "SELECT id FROM t WHERE P";
        QTest::newRow("no WHERE, ORDER BY") << "SELECT id FROM t ORDER BY id" << "SELECT id FROM t WHERE P ORDER BY id";
        // P goes into a new WHERE and not into the ON. In a LEFT JOIN's ON it would only decide
        // which rows of u match, and every row of t would still be returned.
        QTest::newRow("join condition") << "SELECT id FROM t LEFT JOIN u ON t.id=u.id AND u.k='x' ORDER BY id"
                                        << "SELECT id FROM t LEFT JOIN u ON t.id=u.id AND u.k='x' WHERE P ORDER BY id";
        // The inner WHERE and GROUP BY belong to the sub-select. Only clause words outside
        // brackets count, so the whole IN condition is wrapped and P follows it.
        QTest::newRow("sub-select's clauses") << "SELECT id FROM t WHERE id IN (SELECT id FROM u WHERE b=1 GROUP BY id)"
                                              << "SELECT id FROM t WHERE (id IN (SELECT id FROM u WHERE b=1 GROUP BY id)) AND P";
        QTest::newRow("words in strings") << "SELECT id FROM t WHERE a='x ORDER BY y'"
                                          << "SELECT id FROM t WHERE (a='x ORDER BY y') AND P";
        // P takes the place of the missing condition; wrapping nothing would give "()", which is
        // not valid SQL.
        QTest::newRow("WHERE with nothing after it") << "SELECT id FROM t WHERE " << "SELECT id FROM t WHERE P";
        // Here the statement's own WHERE lies inside brackets. The text is refused, not extended
        // after the closing bracket.
        QTest::newRow("in brackets") << "(SELECT id FROM t WHERE a=1)" << "";
        QTest::newRow("unreadable") << "SELECT id FROM t WHERE a='x" << "";
    }
    void withCondition()
    {
        QFETCH(QString, statement);
        QFETCH(QString, joined);
        QString why;
        QCOMPARE(SqlGuard::withCondition(statement, QStringLiteral("P"), &why), joined);
        // A reason is given exactly when nothing was joined, so a caller can tell a refusal by
        // either one.
        QCOMPARE(why.isEmpty(), !joined.isEmpty());
        // With no condition to add, the statement comes back unchanged. This holds for the two
        // refused rows as well, so the text is not judged in that case.
        QCOMPARE(SqlGuard::withCondition(statement, QString()), statement);
    }
};

QTEST_GUILESS_MAIN(TestSqlGuard)
#include "tst_sqlguard.moc"
