#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;
class QXmlStreamWriter;

// Writes one empty element with attributes (a row: `<item a="1" b="2"/>`)
// into a QXmlStreamWriter, byte for byte as the writer's own calls would.
// A stanza's rows are most of what the server writes, and the writer's
// attribute call converts and writes each piece on its own; when the writer
// writes UTF-8 to a device without formatting (every stanza sent), the row
// is built here and written to the device in one go. Any other writer gets
// the row through its own calls.
class ZVRowWriter
{
public:
    ZVRowWriter(QXmlStreamWriter *writer, const QString &element);
    ZVRowWriter(const ZVRowWriter &) = delete;
    ZVRowWriter &operator=(const ZVRowWriter &) = delete;

    void attribute(const QString &name, const QString &value);
    // Ends the element.
    void end();

    // The value escaped as the writer escapes an attribute value, in UTF-8.
    static void appendAttributeValue(QByteArray &out, const QString &value);

private:
    QXmlStreamWriter *m_writer;
    QIODevice *m_device = nullptr;
    QByteArray m_out;
};
