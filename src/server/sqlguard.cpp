/*
 * Checks SQL text from a station against the tables and columns an entity permits, then runs it on
 * a connection of its own inside a read-only transaction. The text is cut into tokens, which
 * SqlGuard::check walks once to collect table aliases and once to apply the rules; an empty result
 * means accepted, otherwise it is the reason for refusal. StationSql::run makes this check before
 * it touches the database, then adds a time limit, binds the values and hands each row to the
 * callback. The connection is cloned at first use and kept until the object is destroyed.
 */
#include "server/sqlguard.h"

#include <QDebug>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace {

// Quoting is kept in the kind because a backticked `from` is a name, whereas a bare FROM is a
// keyword.
enum class Tok { Word, QuotedIdent, String, Number, Op };

struct Token
{
    Tok kind;
    QString text;   // words upper-cased in `upper`
    QString upper;
};

const QSet<QString> &allowedFunctions()
{
    // A bare word directly before "(" must be in this list or in parenKeywords(), so a function
    // not named here, such as SLEEP, is refused by default.
    static const QSet<QString> s = {
        // date and time
        "NOW", "CURDATE", "CURTIME", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "SYSDATE", "DATE", "TIME",
        "TIMESTAMP", "YEAR", "MONTH", "DAY", "DAYOFMONTH", "DAYOFWEEK", "DAYOFYEAR", "DAYNAME", "MONTHNAME", "WEEK",
        "WEEKDAY", "WEEKOFYEAR", "YEARWEEK", "QUARTER", "HOUR", "MINUTE", "SECOND", "DATE_ADD", "DATE_SUB", "ADDDATE",
        "SUBDATE", "ADDTIME", "SUBTIME", "DATEDIFF", "TIMEDIFF", "TIMESTAMPDIFF", "TIMESTAMPADD", "STR_TO_DATE",
        "DATE_FORMAT", "TIME_FORMAT", "UNIX_TIMESTAMP", "FROM_UNIXTIME", "LAST_DAY", "MAKEDATE", "MAKETIME",
        "EXTRACT", "TO_DAYS", "FROM_DAYS", "SEC_TO_TIME", "TIME_TO_SEC", "INTERVAL",
        // strings
        "CONCAT", "CONCAT_WS", "SUBSTRING", "SUBSTR", "SUBSTRING_INDEX", "LEFT", "RIGHT", "LENGTH", "CHAR_LENGTH",
        "CHARACTER_LENGTH", "UPPER", "LOWER", "UCASE", "LCASE", "TRIM", "LTRIM", "RTRIM", "REPLACE", "LOCATE", "INSTR",
        "POSITION", "LPAD", "RPAD", "FIND_IN_SET", "FORMAT", "REVERSE", "STRCMP", "FIELD", "ELT",
        // arithmetic
        "ABS", "ROUND", "FLOOR", "CEIL", "CEILING", "MOD", "TRUNCATE", "GREATEST", "LEAST", "SIGN",
        // aggregates
        "COUNT", "SUM", "AVG", "MIN", "MAX", "GROUP_CONCAT",
        // control and conversion
        "IF", "IFNULL", "NULLIF", "COALESCE", "ISNULL", "CAST", "CONVERT",
    };
    return s;
}

// Words that may be followed by "(" without being a function call.
const QSet<QString> &parenKeywords()
{
    static const QSet<QString> s = {"IN", "EXISTS", "NOT", "AND", "OR", "XOR", "ON", "USING", "WHERE", "AS",
                                    "HAVING", "WHEN", "THEN", "ELSE", "SELECT", "FROM", "JOIN", "BY", "IS",
                                    "LIKE", "BETWEEN", "ANY", "ALL", "SOME", "CASE", "DISTINCT", "REGEXP", "RLIKE",
                                    "DIV", "MOD", "ESCAPE", "ASC", "DESC", "LIMIT", "OFFSET"};
    return s;
}

// Words never allowed in a station text.
const QSet<QString> &forbiddenWords()
{
    // Compared with bare words only, so a column written in backticks may bear one of these names.
    // SET can be listed although run() puts `SET STATEMENT` in front of the text, because that
    // prefix is added after the check.
    static const QSet<QString> s = {"UNION", "INTO", "OUTFILE", "DUMPFILE", "PROCEDURE", "LOCK", "HANDLER",
                                    "CALL", "EXECUTE", "PREPARE", "DEALLOCATE", "SET", "FOR", "SHARE",
                                    "INSERT", "UPDATE", "DELETE", "REPLACE_INTO", "DROP", "CREATE", "ALTER",
                                    "TRUNCATE_TABLE", "GRANT", "REVOKE", "LOAD", "RENAME", "SHOW", "DESCRIBE",
                                    "EXPLAIN", "USE", "KILL", "SHUTDOWN", "FLUSH", "RESET", "PURGE", "WITH"};
    return s;
}

// Words after a table name that are not an alias.
const QSet<QString> &clauseWords()
{
    // Without this list `FROM a_tb WHERE` would record "where" as an alias of a_tb and accept it
    // as a qualifier.
    static const QSet<QString> s = {"WHERE", "GROUP", "ORDER", "HAVING", "LIMIT", "JOIN", "INNER", "LEFT",
                                    "RIGHT", "CROSS", "NATURAL", "STRAIGHT_JOIN", "ON", "USING", "OUTER",
                                    "WINDOW", "IGNORE", "FORCE", "AS"};
    return s;
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

// Splits the text into tokens; refuses comments, statement separators,
// variables and unterminated literals.
QString tokenize(const QString &sql, QList<Token> &out)
{
    int i = 0;
    const int n = sql.size();
    while (i < n) {
        const QChar c = sql.at(i);
        if (c.isSpace()) {
            ++i;
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
            const QChar q = c;
            QString text;
            int j = i + 1;
            bool closed = false;
            while (j < n) {
                const QChar d = sql.at(j);
                // Backslash escapes hold in single and double quotes but not in backticks, as in
                // MySQL's default mode. Skipping the escaped character keeps `'a\'b'` one string
                // instead of ending it after the backslash.
                if (d == QLatin1Char('\\') && q != QLatin1Char('`') && j + 1 < n) {
                    text += sql.at(j + 1);
                    j += 2;
                    continue;
                }
                if (d == q) {
                    // A doubled quote stands for the quote itself: `'it''s'` is one token with the
                    // text it's.
                    if (j + 1 < n && sql.at(j + 1) == q) {
                        text += q;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                text += d;
                ++j;
            }
            if (!closed)
                return QStringLiteral("unterminated quote");
            // Double quotes make a string, not a name, which is how MySQL reads them unless
            // ANSI_QUOTES is set.
            if (q == QLatin1Char('`'))
                out.append({Tok::QuotedIdent, text, text.toUpper()});
            else
                out.append({Tok::String, text, QString()});
            i = j;
            continue;
        }
        // A trailing semicolon is refused as well. One inside quotes never gets here, since the
        // branch above has consumed the whole literal.
        if (c == QLatin1Char(';'))
            return QStringLiteral("more than one statement");
        // Stricter than MySQL, which wants whitespace after `--`: here `5--3` is refused too.
        if (c == QLatin1Char('#') || (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-'))
            || (c == QLatin1Char('/') && i + 1 < n && sql.at(i + 1) == QLatin1Char('*')))
            return QStringLiteral("comment");
        if (c == QLatin1Char('@'))
            return QStringLiteral("variable");
        if (c == QLatin1Char('{') || c == QLatin1Char('}') || c == QLatin1Char('\\'))
            return QStringLiteral("unexpected character");
        if (c.isDigit() || (c == QLatin1Char('.') && i + 1 < n && sql.at(i + 1).isDigit())) {
            int j = i;
            while (j < n && (isWordChar(sql.at(j)) || sql.at(j) == QLatin1Char('.')))
                ++j;
            const QString text = sql.mid(i, j - i);
            // 1abc is an identifier in MySQL; treat any letter as a word.
            bool numeric = true;
            // The letter e is let through for exponents: 1e5 stays a Number, while 0x1F becomes a
            // Word because of its x and goes through the word checks.
            for (QChar d : text)
                if (d.isLetter() && d.toLower() != QLatin1Char('e'))
                    numeric = false;
            out.append({numeric ? Tok::Number : Tok::Word, text, text.toUpper()});
            i = j;
            continue;
        }
        if (isWordChar(c)) {
            int j = i;
            while (j < n && isWordChar(sql.at(j)))
                ++j;
            const QString text = sql.mid(i, j - i);
            out.append({Tok::Word, text, text.toUpper()});
            i = j;
            continue;
        }
        // Operators, one or two characters.
        static const QStringList two = {"<=", ">=", "<>", "!=", "||", "&&", "<<", ">>", ":="};
        // Pairs are tried before single characters, otherwise `:=` would pass as ":" and "=".
        const QString pair = sql.mid(i, 2);
        if (two.contains(pair)) {
            if (pair == QLatin1String(":="))
                return QStringLiteral("assignment");
            out.append({Tok::Op, pair, pair});
            i += 2;
            continue;
        }
        // Whatever is left becomes a one-character operator, including the "?" of a bound value
        // and the parentheses, commas and dots that check() looks for.
        out.append({Tok::Op, QString(c), QString(c)});
        ++i;
    }
    return QString();
}

bool isIdent(const Token &t)
{
    return t.kind == Tok::Word || t.kind == Tok::QuotedIdent;
}

} // namespace

const QStringList &SqlGuard::alwaysSecret()
{
    // Write new entries in lower case: check() adds them as they stand and compares them with
    // lower-cased names, whereas the rule's own secret columns are lowered for it.
    static const QStringList s = {"password", "new_password", "old_password", "secret", "secret_key", "token",
                                  "access_token", "refresh_token", "token_secret", "app_key", "app_secret", "ssn",
                                  "cvv2", "track_data", "key", "password_key"};
    return s;
}

QString SqlGuard::check(const QString &sql, const SqlGuardRule &rule)
{
    QList<Token> toks;
    const QString bad = tokenize(sql, toks);
    if (!bad.isEmpty())
        return bad;
    // Blank text is accepted in both modes, and returning here lets the code below rely on a first
    // token.
    if (toks.isEmpty())
        return QString();

    QSet<QString> tables;
    for (const QString &t : rule.tables)
        tables.insert(t.toLower());
    QSet<QString> secrets;
    for (const QString &s : alwaysSecret())
        secrets.insert(s);
    for (const QString &s : rule.secretColumns)
        secrets.insert(s.toLower());

    if (rule.mode == SqlGuardRule::Statement) {
        // The kind is tested too, since a backticked `select` has the same upper form but is a
        // name.
        if (toks.first().upper != QLatin1String("SELECT") || toks.first().kind != Tok::Word)
            return QStringLiteral("not a SELECT");
    }

    // Aliases: a word following a family table (optionally after AS).
    QSet<QString> aliases;
    // This needs its own pass because aliases are used before they are declared: in `SELECT o.id
    // FROM a_tb o` the dot is token 2 and the alias is token 6.
    for (int i = 0; i + 1 < toks.size(); ++i) {
        if (!isIdent(toks[i]) || !tables.contains(toks[i].text.toLower()))
            continue;
        int j = i + 1;
        if (toks[j].upper == QLatin1String("AS") && toks[j].kind == Tok::Word)
            ++j;
        if (j < toks.size() && isIdent(toks[j]) && !clauseWords().contains(toks[j].upper))
            aliases.insert(toks[j].text.toLower());
    }

    int depth = 0;
    // Holds depth + 1 entries, the last for the current level. In `FROM a_tb, b_tb WHERE x IN (1,
    // 2)` the first comma finds true and makes b_tb a table to check; the second finds the false
    // pushed by its parenthesis and is an ordinary separator.
    QList<bool> fromList; // per paren depth: inside a FROM list
    fromList.append(false);
    bool expectTable = false;
    for (int i = 0; i < toks.size(); ++i) {
        const Token &t = toks[i];
        const Token *next = i + 1 < toks.size() ? &toks[i + 1] : nullptr;
        if (t.kind == Tok::Op) {
            if (t.text == QLatin1String("(")) {
                ++depth;
                fromList.append(false);
                if (expectTable)
                    expectTable = false; // derived table: checked on its own
            } else if (t.text == QLatin1String(")")) {
                // Tested before removeLast(), so the bottom entry of fromList stays and last()
                // always has something to return.
                if (depth == 0)
                    return QStringLiteral("unbalanced parenthesis");
                --depth;
                fromList.removeLast();
            } else if (t.text == QLatin1String(",") && fromList.last()) {
                expectTable = true;
            } else if (t.text == QLatin1String(".")) {
                if (i == 0 || !isIdent(toks[i - 1]))
                    return QStringLiteral("qualified name");
                const QString q = toks[i - 1].text.toLower();
                if (!tables.contains(q) && !aliases.contains(q))
                    return QStringLiteral("name outside the entity's tables: ") + toks[i - 1].text;
                // The second dot of a three-part name such as x.y.z finds the first one two tokens
                // back, and the name is refused even if y is a known table.
                if (i >= 2 && toks[i - 2].kind == Tok::Op && toks[i - 2].text == QLatin1String("."))
                    return QStringLiteral("qualified name");
            } else if (expectTable) {
                return QStringLiteral("table expected");
            }
            continue;
        }
        if (t.kind == Tok::String || t.kind == Tok::Number) {
            if (expectTable)
                return QStringLiteral("table expected");
            continue;
        }
        // Words and quoted identifiers.
        const QString lower = t.text.toLower();
        if (expectTable) {
            if (!tables.contains(lower))
                return QStringLiteral("table outside the entity's family: ") + t.text;
            // A dot after the table would make the accepted word a schema name and the next one
            // the real table.
            if (next && next->kind == Tok::Op && next->text == QLatin1String("."))
                return QStringLiteral("qualified table");
            expectTable = false;
            continue;
        }
        // Placed before the branch for quoted names, so backticks do not hide a secret column. It
        // applies to the bare word wherever it stands outside a table position, even as an alias.
        if (secrets.contains(lower))
            return QStringLiteral("secret column: ") + t.text;
        // A quoted name is not a keyword, so the word lists below do not concern it; followed by
        // "(" it would be a call and is refused.
        if (t.kind == Tok::QuotedIdent) {
            if (next && next->kind == Tok::Op && next->text == QLatin1String("("))
                return QStringLiteral("function not allowed: ") + t.text;
            continue;
        }
        const QString &u = t.upper;
        if (forbiddenWords().contains(u))
            return QStringLiteral("not allowed: ") + u;
        // Clause mode refuses SELECT anywhere. In Statement mode a nested one passes, and its FROM
        // goes through the same table test as the outer one.
        if (u == QLatin1String("SELECT") && (rule.mode == SqlGuardRule::Clause || i > 0)) {
            if (rule.mode == SqlGuardRule::Clause)
                return QStringLiteral("sub-select");
        }
        if (u == QLatin1String("FROM") || u == QLatin1String("JOIN")) {
            if (u == QLatin1String("FROM"))
                fromList.last() = true;
            expectTable = true;
            continue;
        }
        // These words end the FROM list at this level, so the comma in `ORDER BY a, b` does not
        // ask for a table.
        if (u == QLatin1String("WHERE") || u == QLatin1String("GROUP") || u == QLatin1String("ORDER")
            || u == QLatin1String("HAVING") || u == QLatin1String("LIMIT") || u == QLatin1String("ON")
            || u == QLatin1String("USING"))
            fromList.last() = false;
        if (next && next->kind == Tok::Op && next->text == QLatin1String("(")) {
            if (!parenKeywords().contains(u) && !allowedFunctions().contains(u))
                return QStringLiteral("function not allowed: ") + t.text;
        }
        // A known table of another family named anywhere (e.g. in a sub-select).
        if (lower.endsWith(QLatin1String("_tb")) && !tables.contains(lower))
            return QStringLiteral("table outside the entity's family: ") + t.text;
        if (lower == QLatin1String("information_schema") || lower == QLatin1String("mysql")
            || lower == QLatin1String("performance_schema"))
            return QStringLiteral("system schema");
    }
    // Catches text that stops right after FROM, JOIN or a comma in the table list, as in `SELECT
    // id FROM a_tb,`.
    if (expectTable)
        return QStringLiteral("table expected");
    if (depth != 0)
        return QStringLiteral("unbalanced parenthesis");
    return QString();
}

StationSql::StationSql(const QString &connectionName)
    : m_name(connectionName + QUuid::createUuid().toString())
{
}

StationSql::~StationSql()
{
    // The handle returned by database() is a temporary that is gone before removeDatabase() runs;
    // Qt warns when a connection is removed while still in use. The false keeps the lookup from
    // opening a closed connection.
    if (QSqlDatabase::contains(m_name)) {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
}

QSqlDatabase StationSql::connection(const QSqlDatabase &source)
{
    if (QSqlDatabase::contains(m_name)) {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        if (db.isOpen() || db.open())
            return db;
        return db;
    }
    // A clone takes over the source's settings but has its own session, so the read-only mode set
    // below does not reach the handlers' connection.
    QSqlDatabase db = QSqlDatabase::cloneDatabase(source, m_name);
    // A failed open is only logged and the closed connection returned; run() then fails at START
    // TRANSACTION and reports that error.
    if (!db.open())
        qDebug() << "station sql: cannot open read-only connection" << db.lastError().text();
    else
        QSqlQuery(db).exec(QStringLiteral("SET SESSION TRANSACTION READ ONLY"));
    return db;
}

bool StationSql::run(const QSqlDatabase &source, const QString &sql, const SqlGuardRule &rule,
                     const std::function<void(const QSqlQuery &)> &onRow, QString *refused, QString *error)
{
    return run(source, sql, rule, QVariantList(), onRow, refused, error);
}

bool StationSql::run(const QSqlDatabase &source, const QString &sql, const SqlGuardRule &rule,
                     const QVariantList &binds, const std::function<void(const QSqlQuery &)> &onRow,
                     QString *refused, QString *error)
{
    // The two outputs tell the failures apart: `refused` is set when the check rejected the text
    // and nothing was sent, `error` when the database failed. Either pointer may be null.
    const QString reason = SqlGuard::check(sql, rule);
    if (!reason.isEmpty()) {
        if (refused)
            *refused = reason;
        return false;
    }
    QSqlDatabase db = connection(source);
    QSqlQuery q(db);
    // A second barrier behind the token check: within this transaction the server itself rejects
    // writes to ordinary tables.
    bool ok = q.exec(QStringLiteral("START TRANSACTION READ ONLY"));
    if (ok) {
        // MariaDB syntax that applies the limit, in seconds, to this one statement: a limit of 5
        // gives `SET STATEMENT max_statement_time=5 FOR SELECT ...`. Hence `sql` has to be a whole
        // statement.
        const QString text = QStringLiteral("SET STATEMENT max_statement_time=%1 FOR ").arg(m_timeLimit) + sql;
        if (binds.isEmpty()) {
            ok = q.exec(text);
        } else {
            ok = q.prepare(text);
            // Values are positional, so `binds` must follow the order of the "?" marks. After a
            // failed prepare the loop still runs, but `ok &&` keeps the query from being executed.
            for (const QVariant &v : binds)
                q.addBindValue(v);
            ok = ok && q.exec();
        }
        if (ok) {
            while (q.next())
                onRow(q);
        } else if (error) {
            *error = q.lastError().text();
        }
        // Ends the transaction on both paths, as the connection stays open for the next run. A
        // query of its own is used, and the error text has already been read from `q`.
        QSqlQuery(db).exec(ok ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"));
    } else if (error) {
        *error = q.lastError().text();
    }
    return ok;
}
