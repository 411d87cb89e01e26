#pragma once

#include <QByteArray>
#include <QObject>
#include <QVector>

class QSslSocket;
class QXmppStream;

// Stands between a client socket and the XMPP library's stream reader.
//
// The library keeps everything a stream sent in one buffer and tries to
// parse the whole buffer again on each read; it gives up on nothing. So a
// stanza that never closes grows that buffer without end, a malformed
// stanza stalls the stream for good, and it decodes each read on its own,
// which breaks a multi-byte character split across two TCP segments.
//
// The guard looks at what arrives (peeking, so the library still reads the
// socket itself) and before the library sees it:
//  - closes the stream with a stream error when one top-level element
//    (the stream header or a stanza) passes `limit` bytes
//    ("policy-violation"), when it is not well-formed XML
//    ("not-well-formed"), or when it holds a DTD, a comment, a processing
//    instruction or an entity other than the five predefined ones
//    ("restricted-xml"), or nests deeper than kMaxDepth;
//  - holds back the tail of a read that ends inside a UTF-8 sequence until
//    the rest of the character has arrived.
// Well-formed stanzas under the limit pass unchanged.
class SStreamGuard : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxDepth = 64;

    // Rewires the socket's reads of `stream` through a new guard (a child
    // of the stream). `limit` <= 0 takes the default of 1 MiB.
    static SStreamGuard *install(QXmppStream *stream, QSslSocket *socket, qint64 limit);

    // The scanner on its own (no socket): feed bytes; returns the stream
    // error condition to close with ("" while all is well). Used by the
    // guard and by the fuzz target.
    class Scanner
    {
    public:
        explicit Scanner(qint64 limit) : m_limit(limit) {}
        QByteArray feed(const char *data, qint64 size);
        // Top-level elements (stanzas) completed so far.
        int completed() const { return m_completed; }

    private:
        QByteArray fail(const char *condition);
        QByteArray endOfTag();
        QByteArray checkStanza();

        enum State { Text, TagStart, Tag, TagQuote, Bang, CData, Pi, Entity };
        qint64 m_limit;
        State m_state = Text;
        char m_quote = 0;
        bool m_endTag = false;
        bool m_selfClosing = false;
        bool m_nameDone = false;
        bool m_nonSpaceAtTop = false;
        QByteArray m_name;      // name of the tag being read
        QByteArray m_word;      // text after "<!" or "&"
        QVector<QByteArray> m_open; // open element names; [0] is the stream
        QByteArray m_stanza;    // bytes of the current top-level element
        QByteArray m_error;
        int m_completed = 0;
    };

    qint64 limit() const { return m_limit; }

    // While a request of the stream runs on a worker, its later input stays
    // in the socket (which takes at most a small buffer more, so a station
    // that does not wait for its replies is held back by TCP), and is read
    // once the request is done.
    void setPaused(bool paused);

private Q_SLOTS:
    void onReadyRead();

private:
    SStreamGuard(QXmppStream *stream, QSslSocket *socket, qint64 limit);
    void reject(const QByteArray &condition);

    QXmppStream *m_stream;
    QSslSocket *m_socket;
    qint64 m_limit;
    qint64 m_scanned = 0; // bytes peeked and scanned but left in the socket
    Scanner m_scanner;
    bool m_closed = false;
    bool m_paused = false;
};
