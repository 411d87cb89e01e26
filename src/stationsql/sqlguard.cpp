#include "stationsql/sqlguard.h"

#include <QDebug>
#include <QHash>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <atomic>

#include "database/zvaccounttables.h"

namespace {

enum class Tok { Word, QuotedIdent, String, Number, Op };

struct Token
{
    Tok kind;
    QString text;   // words upper-cased in `upper`
    QString upper;
    int pos = 0;    // where the token stands in the text, and its length
    int len = 0;
};

const QSet<QString> &allowedFunctions()
{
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
    static const QSet<QString> s = {"UNION", "INTO", "OUTFILE", "DUMPFILE", "PROCEDURE", "LOCK", "HANDLER",
                                    "CALL", "EXECUTE", "PREPARE", "DEALLOCATE", "SET", "FOR", "SHARE",
                                    "INSERT", "UPDATE", "DELETE", "REPLACE_INTO", "DROP", "CREATE", "ALTER",
                                    "TRUNCATE_TABLE", "GRANT", "REVOKE", "LOAD", "RENAME", "SHOW", "DESCRIBE",
                                    "EXPLAIN", "USE", "KILL", "SHUTDOWN", "FLUSH", "RESET", "PURGE", "WITH",
                                    // functions the database also takes without brackets
                                    "CURRENT_USER", "CURRENT_ROLE"};
    return s;
}

// Words after a table name that are not an alias.
const QSet<QString> &clauseWords()
{
    static const QSet<QString> s = {"WHERE", "GROUP", "ORDER", "HAVING", "LIMIT", "JOIN", "INNER", "LEFT",
                                    "RIGHT", "CROSS", "NATURAL", "STRAIGHT_JOIN", "ON", "USING", "OUTER",
                                    "WINDOW", "IGNORE", "FORCE", "AS"};
    return s;
}

const QSet<QString> &systemSchemas()
{
    static const QSet<QString> s = {"information_schema", "mysql", "performance_schema", "sys"};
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
                if (d == QLatin1Char('\\') && q != QLatin1Char('`') && j + 1 < n) {
                    text += sql.at(j + 1);
                    j += 2;
                    continue;
                }
                if (d == q) {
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
            if (q == QLatin1Char('`'))
                out.append({Tok::QuotedIdent, text, text.toUpper(), i, j - i});
            else
                out.append({Tok::String, text, QString(), i, j - i});
            i = j;
            continue;
        }
        if (c == QLatin1Char(';'))
            return QStringLiteral("more than one statement");
        if (c == QLatin1Char('#') || (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-'))
            || (c == QLatin1Char('/') && i + 1 < n && sql.at(i + 1) == QLatin1Char('*')))
            return QStringLiteral("comment");
        if (c == QLatin1Char('@'))
            return QStringLiteral("variable");
        if (c == QLatin1Char('{') || c == QLatin1Char('}') || c == QLatin1Char('\\'))
            return QStringLiteral("unexpected character");
        if (c.isDigit() || (c == QLatin1Char('.') && i + 1 < n && sql.at(i + 1).isDigit())) {
            // A number is read as the database reads it: digits, a fraction,
            // an exponent. What follows it ("1.FROM", "1.UNION") is a token of
            // its own. Digits run into letters ("9g", "1abc") make one
            // identifier, as in MySQL, and a dot after it qualifies a name.
            int j = i;
            while (j < n && sql.at(j).isDigit())
                ++j;
            const bool fractionFirst = j == i; // ".5"
            if (!fractionFirst && j < n && isWordChar(sql.at(j))) {
                const bool hex = j == i + 1 && sql.at(i) == QLatin1Char('0')
                    && (sql.at(j) == QLatin1Char('x') || sql.at(j) == QLatin1Char('b'));
                int k = j;
                while (k < n && isWordChar(sql.at(k)))
                    ++k;
                const QString text = sql.mid(i, k - i);
                bool exponent = false;
                if (!hex && (sql.at(j) == QLatin1Char('e') || sql.at(j) == QLatin1Char('E'))) {
                    exponent = k > j + 1;
                    for (int m = j + 1; m < k; ++m)
                        exponent = exponent && sql.at(m).isDigit();
                }
                if (!hex && !exponent) {
                    out.append({Tok::Word, text, text.toUpper(), i, k - i});
                    i = k;
                    continue;
                }
                if (hex) {
                    // 0x1F, 0b101: a literal, or an identifier when not all digits of its base.
                    bool literal = k > j + 1;
                    for (int m = j + 1; m < k; ++m) {
                        const QChar d = sql.at(m).toLower();
                        literal = literal && (sql.at(j) == QLatin1Char('x')
                                                  ? (d.isDigit() || (d >= QLatin1Char('a') && d <= QLatin1Char('f')))
                                                  : (d == QLatin1Char('0') || d == QLatin1Char('1')));
                    }
                    out.append({literal ? Tok::Number : Tok::Word, text, text.toUpper(), i, k - i});
                    i = k;
                    continue;
                }
                out.append({Tok::Number, text, text.toUpper(), i, k - i});
                i = k;
                continue;
            }
            if (j < n && sql.at(j) == QLatin1Char('.')) {
                ++j;
                while (j < n && sql.at(j).isDigit())
                    ++j;
            }
            // An exponent: e, an optional sign, digits.
            if (j < n && (sql.at(j) == QLatin1Char('e') || sql.at(j) == QLatin1Char('E'))) {
                int k = j + 1;
                if (k < n && (sql.at(k) == QLatin1Char('+') || sql.at(k) == QLatin1Char('-')))
                    ++k;
                if (k < n && sql.at(k).isDigit()) {
                    while (k < n && sql.at(k).isDigit())
                        ++k;
                    j = k;
                }
            }
            // Letters glued to a number with a fraction ("1.FROM", "1.5x"): the
            // database would read a keyword or a name there; refused rather
            // than guessed at.
            if (j < n && isWordChar(sql.at(j)))
                return QStringLiteral("unreadable number");
            const QString text = sql.mid(i, j - i);
            out.append({Tok::Number, text, text.toUpper(), i, j - i});
            i = j;
            continue;
        }
        if (isWordChar(c)) {
            int j = i;
            while (j < n && isWordChar(sql.at(j)))
                ++j;
            const QString text = sql.mid(i, j - i);
            out.append({Tok::Word, text, text.toUpper(), i, j - i});
            i = j;
            continue;
        }
        // Operators, one or two characters.
        static const QStringList two = {"<=", ">=", "<>", "!=", "||", "&&", "<<", ">>", ":="};
        const QString pair = sql.mid(i, 2);
        if (two.contains(pair)) {
            if (pair == QLatin1String(":="))
                return QStringLiteral("assignment");
            out.append({Tok::Op, pair, pair, i, 2});
            i += 2;
            continue;
        }
        // A lone colon is no SQL; it would read as a named placeholder.
        if (c == QLatin1Char(':'))
            return QStringLiteral("unexpected character");
        out.append({Tok::Op, QString(c), QString(c), i, 1});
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
    static const QStringList s = {"password", "new_password", "old_password", "secret", "secret_key", "token",
                                  "access_token", "refresh_token", "token_secret", "app_key", "app_secret", "ssn",
                                  "cvv2", "track_data", "key", "password_key"};
    return s;
}

namespace {

// Checks a tokenized text; `tableRefs` receives the index of every token
// that names a table to read from.
QString analyse(const QString &sql, const SqlGuardRule &rule, QList<Token> &toks, QList<int> &tableRefs)
{
    const QString bad = tokenize(sql, toks);
    if (!bad.isEmpty())
        return bad;
    if (toks.isEmpty())
        return QString();

    QSet<QString> tables;
    for (const QString &t : rule.tables)
        tables.insert(t.toLower());
    QSet<QString> secrets;
    for (const QString &s : SqlGuard::alwaysSecret())
        secrets.insert(s);
    for (const QString &s : rule.secretColumns)
        secrets.insert(s.toLower());
    // The server's own columns in the family's tables.
    QSet<QString> own;
    for (const QString &c : ZVAccountTables::ownColumns())
        if (tables.contains(c.section(QLatin1Char('.'), 0, 0).toLower()))
            own.insert(c.section(QLatin1Char('.'), 1).toLower());

    if (rule.mode == SqlGuardRule::Statement) {
        if (toks.first().upper != QLatin1String("SELECT") || toks.first().kind != Tok::Word)
            return QStringLiteral("not a SELECT");
    }

    // Aliases: a word following a family table (optionally after AS). A
    // family table's name may stand there (the server reads a view of its
    // own under the name of the table it shows, see SPaymentReportHandler).
    QSet<QString> aliases;
    QHash<int, int> aliasOf; // the alias's token: the table's
    for (int i = 0; i + 1 < toks.size(); ++i) {
        if (!isIdent(toks[i]) || !tables.contains(toks[i].text.toLower()))
            continue;
        int j = i + 1;
        if (toks[j].upper == QLatin1String("AS") && toks[j].kind == Tok::Word)
            ++j;
        if (j < toks.size() && isIdent(toks[j]) && !clauseWords().contains(toks[j].upper)) {
            aliases.insert(toks[j].text.toLower());
            aliasOf.insert(j, i);
        }
    }

    int depth = 0;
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
                // A bracket where a table is expected (a derived table, a
                // bracketed table list) would hide what it reads.
                if (expectTable)
                    return QStringLiteral("table expected");
            } else if (t.text == QLatin1String(")")) {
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
            if (next && next->kind == Tok::Op && next->text == QLatin1String("."))
                return QStringLiteral("qualified table");
            tableRefs.append(i);
            expectTable = false;
            continue;
        }
        if (secrets.contains(lower))
            return QStringLiteral("secret column: ") + t.text;
        if (own.contains(lower))
            return QStringLiteral("server's own column: ") + t.text;
        // Quoted or not: a table of another family, a system schema (also as
        // an alias, which would open it to a qualified name).
        if (lower.endsWith(QLatin1String("_tb")) && !tables.contains(lower))
            return QStringLiteral("table outside the entity's family: ") + t.text;
        if (systemSchemas().contains(lower))
            return QStringLiteral("system schema");
        if (t.kind == Tok::QuotedIdent) {
            if (next && next->kind == Tok::Op && next->text == QLatin1String("("))
                return QStringLiteral("function not allowed: ") + t.text;
            continue;
        }
        const QString &u = t.upper;
        if (forbiddenWords().contains(u))
            return QStringLiteral("not allowed: ") + u;
        if (u == QLatin1String("SELECT") && (rule.mode == SqlGuardRule::Clause || i > 0)) {
            if (rule.mode == SqlGuardRule::Clause)
                return QStringLiteral("sub-select");
        }
        if (u == QLatin1String("FROM") || u == QLatin1String("JOIN") || u == QLatin1String("STRAIGHT_JOIN")) {
            if (u == QLatin1String("FROM"))
                fromList.last() = true;
            expectTable = true;
            continue;
        }
        // The FROM list ends with the clauses after it; a join condition (ON,
        // USING) does not end it: a comma after one names one more table.
        if (u == QLatin1String("WHERE") || u == QLatin1String("GROUP") || u == QLatin1String("ORDER")
            || u == QLatin1String("HAVING") || u == QLatin1String("LIMIT") || u == QLatin1String("WINDOW"))
            fromList.last() = false;
        if (next && next->kind == Tok::Op && next->text == QLatin1String("(")) {
            if (!parenKeywords().contains(u) && !allowedFunctions().contains(u))
                return QStringLiteral("function not allowed: ") + t.text;
        }
    }
    if (expectTable)
        return QStringLiteral("table expected");
    if (depth != 0)
        return QStringLiteral("unbalanced parenthesis");
    // A table of the family is read only where it stands as a table to read
    // from (and is limited there); anywhere else it may only qualify a
    // column, or name another table of the family read there.
    for (int i = 0; i < toks.size(); ++i) {
        const Token &t = toks[i];
        if (!isIdent(t) || !tables.contains(t.text.toLower()) || tableRefs.contains(i)
            || tableRefs.contains(aliasOf.value(i, -1)))
            continue;
        const bool qualifies = i + 1 < toks.size() && toks[i + 1].kind == Tok::Op
            && toks[i + 1].text == QLatin1String(".");
        if (!qualifies)
            return QStringLiteral("table in an unexpected place: ") + t.text;
    }
    return QString();
}

} // namespace

namespace {
std::atomic<bool> g_guardOn{true};
}

void SqlGuard::setEnabledForTests(bool on)
{
    g_guardOn = on;
}

bool SqlGuard::enabled()
{
    return g_guardOn;
}

QString SqlGuard::check(const QString &sql, const SqlGuardRule &rule)
{
    if (!g_guardOn)
        return QString();
    QList<Token> toks;
    QList<int> tableRefs;
    return analyse(sql, rule, toks, tableRefs);
}

QString SqlGuard::enclosed(const QString &clause, bool afterWhere)
{
    QList<Token> toks;
    if (!tokenize(clause, toks).isEmpty() || toks.isEmpty())
        return clause; // the guard refuses it, or there is nothing to enclose
    int first = 0;
    if (!afterWhere) {
        if (toks.first().kind != Tok::Word || toks.first().upper != QLatin1String("WHERE"))
            return clause;
        first = 1;
    }
    int last = toks.size(); // one past the condition
    int depth = 0;
    for (int i = first; i < toks.size(); ++i) {
        const Token &t = toks[i];
        if (t.kind == Tok::Op && t.text == QLatin1String("("))
            ++depth;
        else if (t.kind == Tok::Op && t.text == QLatin1String(")"))
            --depth;
        else if (depth == 0 && t.kind == Tok::Word
                 && (t.upper == QLatin1String("GROUP") || t.upper == QLatin1String("ORDER")
                     || t.upper == QLatin1String("HAVING") || t.upper == QLatin1String("LIMIT")
                     || t.upper == QLatin1String("WINDOW"))) {
            last = i;
            break;
        }
    }
    if (last <= first)
        return clause;
    const int from = toks[first].pos;
    const int to = toks[last - 1].pos + toks[last - 1].len;
    return clause.left(from) + QLatin1Char('(') + clause.mid(from, to - from) + QLatin1Char(')') + clause.mid(to);
}

namespace {
// The words that end a statement's WHERE condition (reserved words, never a
// column's name unquoted).
bool endsCondition(const Token &t)
{
    return t.kind == Tok::Word
        && (t.upper == QLatin1String("GROUP") || t.upper == QLatin1String("ORDER")
            || t.upper == QLatin1String("HAVING") || t.upper == QLatin1String("LIMIT")
            || t.upper == QLatin1String("WINDOW"));
}
} // namespace

QString SqlGuard::withCondition(const QString &statement, const QString &condition, QString *why)
{
    if (condition.trimmed().isEmpty())
        return statement;
    const auto refuse = [why](const QString &reason) {
        if (why)
            *why = reason;
        return QString();
    };
    QList<Token> toks;
    const QString bad = tokenize(statement, toks);
    if (!bad.isEmpty())
        return refuse(bad);
    if (toks.isEmpty() || toks.first().kind != Tok::Word || toks.first().upper != QLatin1String("SELECT"))
        return refuse(QStringLiteral("the period is joined to one SELECT, not to a text in brackets or another "
                                     "statement"));
    // The statement's own clauses stand outside every bracket: a
    // sub-select's WHERE, GROUP BY or ORDER BY is not the statement's.
    int depth = 0;
    int where = -1;
    int end = toks.size(); // the first token after the condition
    for (int i = 0; i < toks.size(); ++i) {
        const Token &t = toks[i];
        if (t.kind == Tok::Op && t.text == QLatin1String("(")) {
            ++depth;
        } else if (t.kind == Tok::Op && t.text == QLatin1String(")")) {
            --depth;
        } else if (depth == 0 && t.kind == Tok::Word) {
            if (t.upper == QLatin1String("SELECT") && i > 0)
                return refuse(QStringLiteral("the period is joined to one SELECT"));
            if (t.upper == QLatin1String("WHERE") && where < 0) {
                where = i;
            } else if (endsCondition(t)) {
                end = i;
                break;
            }
        }
    }
    const int at = end < toks.size() ? toks[end].pos : statement.size();
    QString rest = statement.mid(at);
    if (!rest.isEmpty())
        rest.prepend(QLatin1Char(' '));
    if (where < 0) {
        QString head = statement.left(at);
        if (!head.isEmpty() && !head.at(head.size() - 1).isSpace())
            head += QLatin1Char(' ');
        return head + QStringLiteral("WHERE ") + condition + rest;
    }
    // A WHERE with nothing after it (a fixed start that ends in WHERE and
    // an empty clause) takes the condition alone.
    if (where + 1 >= end)
        return statement.left(toks[where].pos + toks[where].len) + QLatin1Char(' ') + condition + rest;
    const int from = toks[where + 1].pos;
    const int to = toks[end - 1].pos + toks[end - 1].len;
    return statement.left(from) + QLatin1Char('(') + statement.mid(from, to - from) + QStringLiteral(") AND ")
        + condition + rest;
}

int SqlGuard::placeholders(const QString &sql)
{
    QList<Token> toks;
    if (!tokenize(sql, toks).isEmpty())
        return -1;
    int n = 0;
    for (const Token &t : toks)
        if (t.kind == Tok::Op && t.text == QLatin1String("?"))
            ++n;
    return n;
}
