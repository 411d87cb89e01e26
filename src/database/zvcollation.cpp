#include "database/zvcollation.h"

namespace ZVCollation {

QChar folded(QChar c)
{
    const ushort u = c.unicode();
    if (u < 0x80)
        return u >= 'a' && u <= 'z' ? QChar(u - ('a' - 'A')) : c;
    // A Hangul syllable has a weight of its own: not its first letter's.
    if (u >= 0xAC00 && u <= 0xD7A3)
        return c;
    // The Kelvin and the Angstrom sign decompose to K and A, which the
    // database does not take them for: each has a weight of its own.
    if (u == 0x212A || u == 0x212B)
        return c;
    QChar base = c;
    while (base.decompositionTag() == QChar::Canonical) {
        const QString parts = base.decomposition();
        if (parts.isEmpty() || parts.at(0).isSurrogate())
            break;
        base = parts.at(0);
    }
    // The two the collation takes for a letter that is not their upper
    // case: sharp s for S, the lunate sigma for sigma.
    if (base.unicode() == 0x00DF)
        return QLatin1Char('S');
    if (base.unicode() == 0x03F2)
        return QChar(0x03A3);
    return base.toUpper();
}

QString key(const QString &text, int most)
{
    const int bound = most < 0 ? text.size() : qMin(most, text.size());
    QString out;
    out.reserve(bound);
    for (int i = 0; i < text.size() && out.size() < bound; ++i) {
        const QChar c = text.at(i);
        if (c.isSurrogate()) {
            // Beyond the plane (a pair), or half of one: compared as the
            // replacement character.
            if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                ++i;
            out += QChar(QChar::ReplacementCharacter);
            continue;
        }
        out += folded(c);
    }
    int end = out.size();
    while (end > 0 && out.at(end - 1) == QLatin1Char(' '))
        --end;
    out.truncate(end);
    return out;
}

QString spelledAs(const QString &text, const QStringList &values)
{
    if (text.isEmpty() || values.contains(text))
        return text;
    const QString k = key(text);
    for (const QString &v : values)
        if (k == v)
            return v;
    return text;
}

} // namespace ZVCollation
