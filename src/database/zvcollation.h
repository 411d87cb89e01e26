#pragma once

#include <QChar>
#include <QString>
#include <QStringList>

// Text as the tables compare it, utf8mb3_general_ci, where a statement is
// not at hand: that collation gives each character of the Basic
// Multilingual Plane one weight (its base letter's, in upper case, for
// most), and ignores trailing spaces.
//
// The fold below is never finer than the database: two texts it takes for
// one have one key (the tests compare it with the database's own weights
// for every character of the plane). It is exact, neither finer nor
// coarser, for the characters the database weighs as an ASCII letter,
// digit, '_' or space: a text the database takes for a name made of those
// has that name as its key, and no other text has. For about 1,100 other
// characters it is coarser: it takes for one some that the database keeps
// apart (a use that needs no more than "never finer" may rest on key();
// one that must not join what the database keeps apart rests on
// spelledAs()).
namespace ZVCollation {

// A character (of the plane) as the fold counts it: its base letter (the
// first of its canonical decomposition) in upper case, but for the few the
// database weighs otherwise that matter to the exact part above.
QChar folded(QChar c);

// The key of a text: each character folded, trailing spaces dropped; a
// character beyond the plane (a surrogate pair, or half of one) counts as
// the replacement character. At most `most` characters of the text count
// (-1: all).
QString key(const QString &text, int most = -1);

// Of `values`, the one the database takes `text` for (letter case,
// accents, `ß` for S, trailing spaces); `text` as it is when it is none of
// them. Each value is its own key, made of ASCII capital letters, digits
// and '_' (where the fold is exact).
QString spelledAs(const QString &text, const QStringList &values);

} // namespace ZVCollation
