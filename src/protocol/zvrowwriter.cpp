#include "protocol/zvrowwriter.h"

#include <QIODevice>
#include <QTextCodec>
#include <QXmlStreamWriter>

namespace {
bool plainAscii(const ushort *p, int n, bool escaping)
{
    for (int i = 0; i < n; ++i) {
        const ushort c = p[i];
        if (c >= 0x80 || (escaping && c < 0x20))
            return false;
        if (escaping && (c == '<' || c == '>' || c == '&' || c == '"' || c == '\n' || c == '\r' || c == '\t'))
            return false;
    }
    return true;
}

void appendAscii(QByteArray &out, const ushort *p, int n)
{
    const int at = out.size();
    out.resize(at + n);
    char *d = out.data() + at;
    for (int i = 0; i < n; ++i)
        d[i] = char(p[i]);
}

void appendName(QByteArray &out, const QString &name)
{
    if (plainAscii(name.utf16(), name.size(), false))
        appendAscii(out, name.utf16(), name.size());
    else
        out += name.toUtf8();
}

bool writesUtf8ToDevice(QXmlStreamWriter *writer)
{
    static const int utf8 = 106; // the MIB number of UTF-8
    return writer->device() && !writer->autoFormatting() && writer->codec() && writer->codec()->mibEnum() == utf8;
}
}

void ZVRowWriter::appendAttributeValue(QByteArray &out, const QString &value)
{
    const ushort *p = value.utf16();
    const int n = value.size();
    if (plainAscii(p, n, true)) {
        appendAscii(out, p, n);
        return;
    }
    QString escaped;
    escaped.reserve(n + 16);
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '<': escaped += QLatin1String("&lt;"); break;
        case '>': escaped += QLatin1String("&gt;"); break;
        case '&': escaped += QLatin1String("&amp;"); break;
        case '"': escaped += QLatin1String("&quot;"); break;
        case '\n': escaped += QLatin1String("&#10;"); break;
        case '\r': escaped += QLatin1String("&#13;"); break;
        case '\t': escaped += QLatin1String("&#9;"); break;
        default:
            // Characters XML cannot hold are left out, as the writer does.
            if (c.unicode() >= 0x20 && c.unicode() < 0xFFFE)
                escaped += c;
            break;
        }
    }
    out += escaped.toUtf8();
}

ZVRowWriter::ZVRowWriter(QXmlStreamWriter *writer, const QString &element) : m_writer(writer)
{
    if (writesUtf8ToDevice(writer)) {
        // Closes the start tag of the enclosing element (writes its '>'),
        // as starting a child element would, and nothing else.
        writer->writeCharacters(QString());
        m_device = writer->device();
        m_out.reserve(512);
        m_out += '<';
        appendName(m_out, element);
    } else {
        writer->writeStartElement(element);
    }
}

void ZVRowWriter::attribute(const QString &name, const QString &value)
{
    if (!m_device) {
        m_writer->writeAttribute(name, value);
        return;
    }
    m_out += ' ';
    appendName(m_out, name);
    m_out += "=\"";
    appendAttributeValue(m_out, value);
    m_out += '"';
}

void ZVRowWriter::end()
{
    if (!m_device) {
        m_writer->writeEndElement();
        return;
    }
    m_out += "/>";
    m_device->write(m_out);
}
