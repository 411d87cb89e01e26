// Row and row-stanza conversions between XML, JSON and memory.
#include <QDomDocument>
#include <QJsonObject>
#include <QXmlStreamWriter>
#include <QtTest>

#include "protocol/zvbaseiq.h"
#include "protocol/zvitem.h"

namespace {
// The returned element keeps a reference to its own node, so it outlives the local document. The
// result of setContent is dropped: text that does not parse gives a null element, and the caller
// then sees a row without attributes.
QDomElement parse(const QString &xml)
{
    QDomDocument doc;
    // Namespace processing is off, so names come through just as they are written in the text.
    doc.setContent(xml, false);
    return doc.documentElement();
}
// No document start is written, so the result is the row element alone and can be compared whole.
QString itemXml(const ZVItem &item)
{
    QString out;
    QXmlStreamWriter w(&out);
    item.toXml(&w);
    return out;
}
}

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and the
// slot it is named after then runs once per row of it.
class TestRows : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void xmlWritesNonEmptyKeysInKeyOrder()
    {
        ZVItem item;
        // The attributes are out of order on purpose. All five are stored, the empty status too,
        // but status is left out on writing. Zed comes first because capitals sort before small
        // letters, and the name is held as a&b and escaped again on the way out.
        item.fromXml(parse(QStringLiteral("<item status='' id='b' bjid='s@x' Zed='1' name='a&amp;b'/>")));
        QCOMPARE(item.size(), 5);
        QCOMPARE(itemXml(item), QStringLiteral("<item Zed=\"1\" bjid=\"s@x\" id=\"b\" name=\"a&amp;b\"/>"));
        ZVItem empty;
        // Setting a null string still creates the key, so this row is not empty in memory, yet it
        // writes no attribute.
        empty.setStatus(QString());
        QCOMPARE(itemXml(empty), QStringLiteral("<item/>"));
    }

    // Rows written to a device (every stanza sent) take a road of their own:
    // the bytes must be the writer's own, between and after other elements.
    // (Not a lone surrogate, which no input carries: the writer's encoder
    // garbles the rest of the stanza, the row writer writes '?'.)
    void rowBytesAsTheWriterWrites_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "order_id" << "{6be13a26-43a8-49e4}";
        QTest::newRow("markup") << "name" << "a<b>&c\"d'e";
        QTest::newRow("entities kept as text") << "name" << "&amp; &#10;";
        // An XML reader turns a raw line break or tab in an attribute into a space, so these
        // survive the round trip only as character references.
        QTest::newRow("line breaks and tabs") << "note" << "one\ntwo\r\nthree\tfour";
        // The literal is split because a hex escape runs on through every hex digit after it:
        // unsplit, the b and the c would become part of the escapes before them.
        QTest::newRow("other spaces") << "note" << QString::fromUtf8("a\xC2\xA0" "b\x0B" "c");
        QTest::newRow("accents") << "name" << QString::fromUtf8("Crème brûlée");
        QTest::newRow("four-byte characters") << "name" << QString::fromUtf8("\xF0\x9F\x8D\x95 x2");
        QTest::newRow("characters XML cannot hold") << "note" << (QStringLiteral("a\x01b\x1F") + QChar(0xFFFE) + QChar(0xFFFF) + "c");
        QTest::newRow("non-ASCII name") << QString::fromUtf8("n\xC3\xA4me") << "v";
    }

    void rowBytesAsTheWriterWrites()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        ZVItem item;
        item.setValue(QStringLiteral("id"), QStringLiteral("1"));
        item.setValue(name, value);
        // Writes the same stanza twice over, with toXml when own is true and with plain writer
        // calls as the reference when it is false. Everything around the rows is identical, so a
        // difference in bytes comes from the rows.
        auto write = [&](bool own) {
            QByteArray out;
            QXmlStreamWriter w(&out);
            w.writeStartElement(QStringLiteral("iq"));
            w.writeAttribute(QStringLiteral("type"), QStringLiteral("result"));
            w.writeStartElement(QStringLiteral("query"));
            w.writeDefaultNamespace(QStringLiteral("urn:xmpp:zvorderdetails"));
            // The first row finds the start tag of query still open, which has to be closed before
            // the row's bytes. The second follows a finished sibling. Both positions have to match
            // the reference.
            for (int i = 0; i < 2; ++i) {
                if (own) {
                    item.toXml(&w);
                } else {
                    w.writeStartElement(QStringLiteral("item"));
                    // This reference writes empty values too, while toXml leaves them out, so a
                    // data row with an empty value would make the two outputs differ.
                    const QMap<QString, QString> map = item.toMap();
                    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
                        w.writeAttribute(it.key(), it.value());
                    w.writeEndElement();
                }
            }
            // An element after the rows shows whether toXml left the writer in the state that its
            // own calls would have left.
            w.writeEmptyElement(QStringLiteral("after"));
            w.writeEndElement();
            w.writeEndElement();
            return out;
        };
        const QByteArray own = write(true);
        QCOMPARE(own, write(false));
        // And it reads back as written.
        QDomDocument doc;
        QVERIFY(doc.setContent(own, true));
        const QDomElement row = doc.documentElement().firstChildElement().firstChildElement();
        QString kept;
        // Builds the expected text by dropping what XML 1.0 cannot hold: controls other than tab,
        // line feed and carriage return, and U+FFFE and U+FFFF. In "other spaces" U+000B goes and
        // U+00A0 stays. Both halves of a surrogate pair lie below U+FFFE, so four-byte characters
        // pass.
        for (const QChar c : value)
            if (c.unicode() >= 0x20 || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
                if (c.unicode() < 0xFFFE)
                    kept += c;
        QCOMPARE(row.attribute(name), kept);
    }

    void fromXmlMerges()
    {
        ZVItem item;
        item.setValue(QStringLiteral("keep"), QStringLiteral("k"));
        item.setId(QStringLiteral("old"));
        item.fromXml(parse(QStringLiteral("<item id='new'/>")));
        QCOMPARE(item.getId(), QStringLiteral("new"));
        QCOMPARE(item.value(QStringLiteral("keep")), QStringLiteral("k"));
    }

    void jsonValues_data()
    {
        // This is the raw JSON value, pasted in after "v":, so a string row has to bring its own
        // quotes.
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("integer") << "12" << "12";
        QTest::newRow("half") << "12.5" << "12.5";
        QTest::newRow("tenth") << "0.1" << "0.1";
        // Six significant digits, a common default for number text, would give 12345.7 here and
        // 1.23457e+06 for the million below.
        QTest::newRow("amount keeps cents") << "12345.67" << "12345.67";
        QTest::newRow("million") << "1234567" << "1234567";
        QTest::newRow("tiny") << "0.00001" << "1e-05";
        // The input has 16 significant digits. The expected 7.8 means that the last one must not
        // reach the text.
        QTest::newRow("no binary leftovers") << "7.800000000000001" << "7.8";
        QTest::newRow("true") << "true" << "1";
        QTest::newRow("false") << "false" << "0";
        QTest::newRow("string kept") << "\"1234567\"" << "1234567";
        QTest::newRow("null") << "null" << "";
        QTest::newRow("array") << "[1]" << "";
        QTest::newRow("object") << "{\"a\":1}" << "";
    }
    void jsonValues()
    {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        ZVItem item;
        item.fromJson(QStringLiteral("{\"v\": %1}").arg(json));
        // Null, arrays and objects give an empty value, which value() also returns for a missing
        // key, so the key's presence is checked apart.
        QVERIFY(item.contains(QStringLiteral("v")));
        QCOMPARE(item.value(QStringLiteral("v")), expected);
    }

    void badJsonLeavesRowAlone()
    {
        ZVItem item;
        item.setId(QStringLiteral("x"));
        // Valid JSON that is not an object, text that is not JSON, and no text at all: each must
        // leave the one key in place.
        item.fromJson(QStringLiteral("[1,2]"));
        item.fromJson(QStringLiteral("not json"));
        item.fromJson(QString());
        QCOMPARE(item.size(), 1);
    }

    void jsonWrite()
    {
        ZVItem item;
        QCOMPARE(item.toJson(), QStringLiteral("{\n}\n"));
        item.setId(QStringLiteral("a"));
        item.setStatus(QString());
        // Unlike the XML form, the JSON form writes keys with empty values.
        QCOMPARE(item.toJson(), QStringLiteral("{\n    \"id\": \"a\",\n    \"status\": \"\"\n}\n"));
    }

    void sameAndValue()
    {
        ZVItem a, b;
        a.setId(QStringLiteral("1"));
        b.setId(QStringLiteral("1"));
        QVERIFY(a.isSame(b));
        // An empty status is still a key, so the rows differ although value() would give empty
        // text for both.
        b.setStatus(QString());
        QVERIFY(!a.isSame(b));
        QCOMPARE(a.value(QStringLiteral("absent")), QString());
        // Checked after the read above, so it also shows that value() does not insert the key it
        // looks for.
        QVERIFY(!a.contains(QStringLiteral("absent")));
    }

    void copyDropsParentAssignKeepsIt()
    {
        // Declared first so that it is destroyed last. Were it destroyed before the rows, it would
        // delete its children, which live on the stack.
        QObject owner;
        ZVItem a(&owner);
        a.setId(QStringLiteral("1"));
        ZVItem copy(a);
        QVERIFY(copy.parent() == nullptr);
        QCOMPARE(copy.getId(), QStringLiteral("1"));
        ZVItem target(&owner);
        target = copy;
        QCOMPARE(target.parent(), &owner);
        QCOMPARE(target.getId(), QStringLiteral("1"));
    }

    void stanzaReadsFromFirstItemOn()
    {
        ZVBaseIq iq(QStringLiteral("urn:xmpp:zvmeta"));
        // A row added before parsing stays at index 0, so the parsed ones start at 1. The element
        // before the first item is skipped, and from there on the name no longer matters: junk is
        // read as a row, which makes three.
        iq.addItem(ZVItem());
        iq.parse(parse(QStringLiteral(
            "<iq type='set' id='q1'><query xmlns='urn:xmpp:zvmeta'><other a='0'/><item id='1'/><junk id='2'/></query></iq>")));
        QCOMPARE(iq.items().size(), 3);
        QCOMPARE(iq.items().at(1).getId(), QStringLiteral("1"));
        QCOMPARE(iq.items().at(2).getId(), QStringLiteral("2"));
        QCOMPARE(iq.type(), QXmppIq::Set);

        ZVBaseIq none(QStringLiteral("urn:xmpp:zvmeta"));
        none.parse(parse(QStringLiteral("<iq type='get'><query xmlns='urn:xmpp:zvmeta'><other/></query></iq>")));
        QVERIFY(none.items().isEmpty());
    }

    void stanzaWrite()
    {
        // Braces are needed: with parentheses this line would declare a function.
        ZVBaseIq iq{QString()};
        iq.setId(QStringLiteral("r1"));
        QVERIFY(iq.toXmlText().contains(QStringLiteral("<query xmlns=\"\"/>")));
        ZVBaseIq rows(QStringLiteral("urn:xmpp:zvmeta"));
        ZVItem a;
        a.setId(QStringLiteral("1"));
        a.setBjid(QStringLiteral("s@x"));
        rows.addItem(a);
        QVERIFY(rows.toXmlText().contains(
            QStringLiteral("<query xmlns=\"urn:xmpp:zvmeta\"><item bjid=\"s@x\" id=\"1\"/></query>")));
        QCOMPARE(ZVBaseIq().itemsToJson(), QStringLiteral("[\n]\n"));
        QVERIFY(rows.itemsToJson().contains(QStringLiteral("\"id\": \"1\"")));
    }
};

// Runs on a QCoreApplication, without a GUI. The moc include below is needed because the Q_OBJECT
// class is defined in a source file.
QTEST_GUILESS_MAIN(TestRows)
#include "tst_rows.moc"
