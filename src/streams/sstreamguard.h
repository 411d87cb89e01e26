#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVector>
#include <QXmlStreamNamespaceDeclarations>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class QSslSocket;
class QTcpSocket;
class QXmppPasswordReply;
class QXmppServer;
class QXmppStream;
class SClientStream;
class SLoginPace;

// Reads a client socket for the XMPP library's stream.
//
// Left to itself, the library keeps everything a stream sent in one buffer
// and tries to parse the whole buffer again on each read; it gives up on
// nothing. So a stanza that never closes grows that buffer without end, a
// malformed stanza stalls the stream for good, and it decodes each read on
// its own, which breaks a multi-byte character split across two TCP
// segments.
//
// The guard reads the socket itself, in place of the library's reader:
//  - closes the stream with a stream error when one top-level element
//    (the stream header or a stanza) passes its limits: `bytes` (until the
//    stream has logged in, `bytesBeforeLogin`; a stream header at most
//    kMaxHeaderBytes), `elements` (itself and every element inside it) or
//    `attributes` on any one element ("policy-violation"); when it is not
//    well-formed XML
//    ("not-well-formed"), or when it holds a DTD, a comment, a processing
//    instruction or an entity other than the five predefined ones
//    ("restricted-xml"), or nests deeper than kMaxDepth;
//  - parses each complete top-level element once, in the namespaces of the
//    stream's header, and hands it to the library's stream (the header, each
//    stanza, the stream's end) in the order they came, with the library's
//    "received" log line; a stanza split over several reads is handed on
//    once its last byte has come. A stanza of more than kParseInline bytes
//    is parsed on a parse thread: the event loop only scans its bytes
//    (which costs time linear in its size), and the stream's later input
//    waits until it is parsed and handed on; once such a stanza is handled
//    (handed on, and the request it started done, or the stream gone), the
//    memory it took is given back to the system;
//  - logs what it received with the content of a login step (the SASL
//    elements: the login token, a challenge response) masked, read from
//    the element itself, whatever its spelling (a prefix, CDATA, character
//    references, a cut between two reads);
//  - hands on nothing more while the library waits for a login's password
//    check: what a client sent after its login, in the same write or
//    later, reaches the stream once the check is answered, as if the
//    client had waited for it (the library's login state does not survive
//    a stream restart or a second login in the middle of a check);
//  - hands on nothing a client sent after STARTTLS before the encryption:
//    those bytes came in clear and are dropped;
//  - takes one login and one bind per stream, in that order: a login on a
//    stream that logged in closes it ("policy-violation"), a bind before
//    login is dropped, a second bind is answered "not-allowed";
//  - until the login succeeds, hands on login steps only (stream headers,
//    STARTTLS, the SASL elements); anything else is dropped, counted, and
//    named in one log line when the stream goes. A stream that sends more
//    than kStanzasBeforeLogin elements or kBytesBeforeLogin bytes before
//    its login succeeds is closed ("policy-violation");
//  - does a bounded amount of work for the stream in one turn of the event
//    loop: it reads at most kReadSlice bytes, and no further than the end
//    of the kUnitsPerSlice-th element in them (the rest stays in the
//    socket), hands on at most kUnitsPerSlice elements, and stops sooner
//    once the turn has taken kTurnBudgetUs, then lets the other streams be
//    served and
//    goes on in a later turn (meanwhile the socket takes in only a small
//    buffer more, so TCP holds the sender back).
class SStreamGuard : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxDepth = 64;
    // What one turn of the event loop does for one stream at most.
    static constexpr qint64 kReadSlice = 32 * 1024;
    static constexpr int kUnitsPerSlice = 64;
    // Bytes are not time (a slice of tiny stanzas costs more than one of a
    // large stanza's bytes): a turn also ends once it has taken this long
    // (of the monotonic clock, checked between elements and between steps
    // of kReadStep bytes; a turn does at least one of each).
    static constexpr qint64 kTurnBudgetUs = 200;
    static constexpr qint64 kReadStep = 4 * 1024;
    // What a stream may send before its login succeeds: a login takes a
    // few elements (two or three stream headers, STARTTLS, the login and
    // its challenge responses) of a few hundred bytes.
    static constexpr int kStanzasBeforeLogin = 32;
    static constexpr qint64 kBytesBeforeLogin = 32 * 1024;
    // Of a large stanza, the log shows this many bytes at most (up to the
    // end of the last tag they hold) and its size.
    static constexpr int kLogPrefix = 4096;

    // What the guards of this process measured of their turns on the event
    // loop since the last reset: the most processor time of the event
    // loop's thread one turn of one stream took (in microseconds; the time
    // the thread ran, not the time it waited for a processor), the most
    // bytes it read, the most elements it handed on and the most it found
    // in what it read; and where stanzas were parsed: the largest parsed on
    // the event loop (bytes) and how many were parsed on the parse threads.
    struct SliceFigures
    {
        qint64 longestCpuUs = 0;
        qint64 mostBytes = 0;
        int mostUnits = 0;
        int mostScanned = 0;
        qint64 slices = 0;
        qint64 largestParsedOnLoop = 0;
        qint64 parsedAside = 0;
    };
    static SliceFigures sliceFigures();
    static void resetSliceFigures();
    // The time a turn may take (< 0: kTurnBudgetUs); 0 makes each turn
    // one step of reading and one element handed on.
    static void setTurnBudget(qint64 us);

    // Reads the stores a request names, on the parse thread of a large one
    // (see SRequestRoad::storesOf); none set, they are read on the event loop.
    using StoresReader = QStringList (*)(const QDomElement &);
    static void setStoresReader(StoresReader reader);

    // Waits for the large stanzas being parsed, and drops those waiting to
    // be (their streams are going): before the objects they report to go.
    static void waitForParses();
    // Stanzas up to this size are parsed on the event loop, at once.
    static constexpr int kParseInline = 16 * 1024;
    // A stream header (and an XML declaration before it) may hold this many
    // bytes: each stanza is read in the namespaces the header declares
    // (handed to the reader as they are, never parsed again).
    static constexpr int kMaxHeaderBytes = 2048;

    // What one top-level element may hold; a value <= 0 takes the default.
    struct Limits
    {
        qint64 bytes = kDefaultBytes;
        int elements = kDefaultElements;
        int attributes = kDefaultAttributes;
        // Bytes of one top-level element until the stream has logged in
        // (never more than `bytes`).
        qint64 bytesBeforeLogin = kDefaultBytesBeforeLogin;
        static constexpr qint64 kDefaultBytes = 1024 * 1024;
        static constexpr qint64 kDefaultBytesBeforeLogin = 8 * 1024;
        static constexpr int kDefaultElements = 65536;
        static constexpr int kDefaultAttributes = 64;
        // The defaults in place of values <= 0.
        Limits effective() const;
    };

    // Rewires the socket's reads of `stream` through a new guard (a child
    // of the stream).
    static SStreamGuard *install(QXmppStream *stream, QSslSocket *socket, const Limits &limits);

    // Puts a guard on the server's newest client stream, the one the
    // library has just made for `socket`, and orders the stream's
    // "disconnected" handlers so the guard drains the socket before the
    // library lets the stream go. With a `tlsDomain`, login only over TLS
    // (see requireTls). Null when no stream of the server has that socket.
    static SStreamGuard *guardNewStream(QXmppServer *server, QSslSocket *socket, const Limits &limits,
                                        const QString &tlsDomain = QString());

    // A complete top-level element: the stream header (its element, with
    // the header's attributes), a stanza, or the stream's end.
    struct Unit
    {
        enum Kind { Header, Stanza, End };
        Kind kind;
        QDomDocument document; // holds the element
        QDomElement element;   // null for End, and for a stanza not yet parsed
        QByteArray bytes;      // as received
        // A stanza not yet parsed is read in these (the namespaces the
        // header in force when it came declares).
        QXmlStreamNamespaceDeclarations namespaces;
        // The stores a large request names (see SRequestRoad::storesOf),
        // read on the parse thread with its tree.
        QStringList stores;
        bool storesKnown = false;
        // A large stanza's tree, built off the event loop: held until the
        // stanza's work is done; the last holder lets it go (see Dispatch).
        std::shared_ptr<const void> tree;
        bool parsed() const { return kind != Stanza || !element.isNull(); }
        // Parses a stanza (on any thread); false when it is not well-formed.
        bool parse();
    };

    // The scanner on its own (no socket): feed bytes; returns the stream
    // error condition to close with ("" while all is well). Used by the
    // guard and by the fuzz target.
    class Scanner
    {
    public:
        explicit Scanner(qint64 limit) : Scanner(Limits{limit}) {}
        explicit Scanner(const Limits &limits);
        // The byte limit from here on (the element being read included).
        void setLimit(qint64 bytes) { m_limit = bytes; }
        // Stanzas of more than `bytes` are left unparsed in the units
        // (parse() them before use); the default parses every one.
        void parseUpTo(qint64 bytes) { m_parseUpTo = bytes; }
        QByteArray feed(const char *data, qint64 size);
        // Makes feed stop once `most` top-level elements (the header and the
        // stream's end included) are complete, whatever bytes follow them
        // (<= 0: no bound); consumed() says how many it took.
        void stopAfterUnits(int most) { m_unitBound = most; }
        // The bytes the last feed took: all it was given, unless it stopped
        // after its bound of elements (or at an error).
        qint64 consumed() const { return m_consumed; }
        // Top-level elements (stanzas) completed so far.
        int completed() const { return m_completed; }
        // The elements completed since the last call, in their order.
        QVector<Unit> takeUnits();
        // True between top-level elements (no part of one is waiting).
        bool betweenElements() const { return m_state == Text && m_stanza.isEmpty(); }
        // Forgets the part of a top-level element read so far: what comes
        // next starts a new element within the stream in force.
        void dropPartial();

    private:
        QByteArray fail(const char *condition);
        QByteArray endOfTag();
        QByteArray checkStanza();
        void takeNamespacesOf(const QByteArray &header);
        QXmlStreamNamespaceDeclarations namespacesUsedBy(const QByteArray &stanza) const;
        // The byte limit of the element being read: a stream header's is
        // the smaller.
        qint64 limitNow() const { return m_headerTag ? qMin<qint64>(m_limit, kMaxHeaderBytes) : m_limit; }

        enum State { Text, TagStart, Tag, TagQuote, Bang, CData, Pi, Entity };
        qint64 m_limit;
        int m_maxElements;
        int m_maxAttributes;
        qint64 m_parseUpTo = -1;
        int m_unitBound = 0;
        qint64 m_consumed = 0;
        int m_elements = 0;   // in the current top-level element
        int m_attributes = 0; // on the tag being read
        State m_state = Text;
        char m_quote = 0;
        bool m_endTag = false;
        bool m_selfClosing = false;
        bool m_nameDone = false;
        bool m_nonSpaceAtTop = false;
        bool m_headerTag = false; // a stream header's start tag is being read
        QByteArray m_name;      // name of the tag being read
        QByteArray m_word;      // text after "<!" or "&"
        QVector<QByteArray> m_open; // open element names; [0] is the stream
        QByteArray m_stanza;    // bytes of the current top-level element
        QXmlStreamNamespaceDeclarations m_namespaces; // what a stanza is read in: the header's
        QXmlStreamNamespaceDeclarations m_defaultNamespace; // of those, the default one
        bool m_prefixed = false; // a name with a prefix in the current top-level element
        QVector<Unit> m_units;
        QByteArray m_error;
        int m_completed = 0;
    };

    // Which stream a stanza came on, while it is handed to the library and
    // the server's extensions (on the event loop): the requests it starts
    // are the stream's, and their answers go to it alone. `key` is unique
    // for the process's life ("#" and a serial number); a stanza handed on
    // by anyone else has none.
    struct Dispatch
    {
        QString key;
        QPointer<QXmppStream> stream;
        // The stanza handed on and, when they were read off the event loop,
        // the stores it names.
        QDomElement element;
        QStringList stores;
        bool storesKnown = false;
        // Of a large stanza, its tree: a request it starts holds it until
        // the request is done, then lets it go after everything else of the
        // request (its memory is given back once the last holder lets go).
        std::shared_ptr<const void> tree;
        // Its `to` as the station wrote it, empty when it wrote none (the
        // library fills in the domain then): who answers it says so.
        QString to;
    };
    static Dispatch dispatching();
    // The `to` a stanza came with, as its sender wrote it: empty when it
    // had none. For the stanza handed on now; any other's own attribute.
    static QString addressedTo(const QDomElement &stanza);
    // Marks the stream whose stanzas are handed on while it lives.
    class DispatchScope
    {
    public:
        explicit DispatchScope(const Dispatch &dispatch);
        ~DispatchScope();
        DispatchScope(const DispatchScope &) = delete;
        DispatchScope &operator=(const DispatchScope &) = delete;

    private:
        Dispatch m_previous;
    };
    QString key() const { return m_key; }
    // The peer's address, as text.
    QString peer() const { return m_peer; }
    ~SStreamGuard() override;
    // Stanzas of more than `bytes` are parsed on a parse thread (default
    // kParseInline).
    void setParseInline(qint64 bytes) { m_parseInline = bytes; }
    // True once the stream's login has succeeded (before its bind).
    bool authenticated() const { return m_authenticated; }
    // Hands the heaps' free memory back to the system, off the event loop.
    static void giveMemoryBack();
    // The library's slots of the server (a stream's login, its end) find
    // their stream with QObject::sender(), which walks every connection the
    // server receives, the newest first: a stream's own lie behind those of
    // every stream that came after it, so each login and each end would
    // cost the number of streams. Called right before such a slot runs, a
    // connection of the stream's made now puts it in front.
    static void putInFrontOfServer(QXmppServer *server, QObject *stream);
    // A stream that has read nothing this long gives back the block its
    // socket read into (see noteReadBlockKept).
    static constexpr int kReadBlockIdleMs = 1000;

    qint64 limit() const { return m_limits.bytes; }
    // The stream has logged in: its elements may take the whole `bytes`.
    void loggedIn();

    // Login only over TLS: until the socket is encrypted, a stream header
    // for `domain` is answered with STARTTLS as the one (required) feature,
    // without login mechanisms, and a login attempt is refused
    // ("encryption-required") and the stream closed.
    void requireTls(const QString &domain);

    // While a request of the stream runs on a worker, its later input stays
    // in the socket (which takes at most a small buffer more, so a station
    // that does not wait for its replies is held back by TCP), and is read
    // once the request is done.
    void setPaused(bool paused);
    // The stream is going: what its socket still holds is read and handed
    // on now, paused or not (stanzas of a station whose request still runs
    // wait in the login gate, which needs no stream), before the library
    // lets the stream go.
    void drain();

    // What the stream's logins cost its address (see SLoginPace): each
    // password check a login step starts takes a place of its account at
    // the address first (and waits for one when none is free) and holds it
    // until it is answered, and a refusal waits before it goes out; the
    // stream hands on nothing more meanwhile. What the login's exchange
    // does after a right password (DIGEST-MD5's last step) holds no place.
    void setLoginPace(SLoginPace *pace);
    // Runs `start`, the password check of `account` that a login step
    // asks for, once the stream handing that step on has a place for it
    // (see setLoginPace); at once where no stream is handing a step on, or
    // its stream is not paced.
    static void admitLoginCheck(const QString &account, std::function<void(std::function<void()>)> start);

Q_SIGNALS:
    // The stream's login has succeeded (its resource is not bound yet).
    void authenticatedNow();

private Q_SLOTS:
    void onReadyRead();
    void endThrottle();

private:
    SStreamGuard(QXmppStream *stream, QSslSocket *socket, const Limits &limits);
    void reject(const QByteArray &condition);
    bool tlsPending() const;
    // Whether the unit is a STARTTLS on a socket not encrypted yet (parsed
    // here when it is not yet).
    bool startsTls(Unit &unit) const;
    void tlsTurnCame();
    // Until its login a stream's reads take their turns with the other
    // streams without login and the new connections (see
    // SEpollDispatcher::throttleReads), its peer's address their group.
    void throttleUntilLogin();
    void throttleHandshake();
    void offerOnlyTls();
    void refuseWithoutTls();
    // Answers a stream header as the library would, but with each of the
    // features offered set here (the library leaves one of them unset).
    void answerHeader(const QDomElement &header);

    // One turn's work: hands on what waits, else reads a slice.
    void serve();
    void readAvailable(qint64 most);
    // Drops `bytes` the scanner took from the socket.
    void takeRead(qint64 bytes);
    // Qt's socket keeps the block it last read into while its buffer is
    // empty (16 KiB a socket, most of an idle station's heap). A stream that
    // has read nothing for kReadBlockIdleMs gives it back; one that keeps
    // reading (a login's steps, a burst of requests) keeps it for the next
    // read, which would otherwise allocate another.
    void noteReadBlockKept();
    void dropReadBlock();
    static void dropIdleReadBlocks();
    // Hands the waiting units on, in their order, until the library waits
    // for a login check or the stream ends, or `most` are handed on.
    void handOn(int most = kUnitsPerSlice);
    // Another turn when work is left (units waiting, bytes in the socket).
    void continueLater();
    // Whether the current turn has taken its time (see kTurnBudgetUs).
    static bool turnSpent();
    // Whether the stream is not to be read or handed on now.
    bool held() const;
    // Notes a login's success (the library has taken the stream's account).
    void checkAuthenticated();
    // Counts an element before login; false when the stream is closed for it.
    bool countBeforeLogin(const Unit &unit);
    // False when the units after this one are not to be handed on.
    bool handOnOne(const Unit &unit);
    // False when the stanza, a login or bind step, is not to reach the
    // stream (it has been answered or the stream closed instead).
    bool loginStepInOrder(const QDomElement &stanza);
    // True while the library waits for the answer of a login check, or its
    // refusal waits to go out.
    bool waitingForLogin() const;
    // Starts the check of `account` once it has a place (see setLoginPace).
    void admitCheck(const QString &account, std::function<void(std::function<void()>)> start);
    void stopWaitingForPlace();
    // The stream's login was answered: after a refusal, its place is
    // given back once the refusal's wait is over. The refusal's wait.
    int loginAnswered(bool refused);
    // Gives back the place the stream's check holds (as the check is
    // answered, right or wrong, or the stream goes).
    void givePlaceBack();
    void watchLoginCheck();
    void onLoginChecked();
    void holdSocket();
    // Parses the first waiting unit on a parse thread; it is handed on,
    // and the ones after it, once that is done.
    void parseFirstWaiting();
    // Where a stanza of `bytes` was parsed, for the figures.
    static void noteParsed(qint64 bytes, bool onLoop);
    void onParsed(bool ok, const std::shared_ptr<const void> &tree, const QStringList &stores, bool storesKnown);

    QPointer<QXmppStream> m_stream;
    QString m_key;
    QSslSocket *m_socket;
    QPointer<QTcpSocket> m_plain; // the socket below m_socket, in clear
    qint64 m_readBlockSinceMs = 0;  // the last read that emptied the socket
    bool m_keepsReadBlock = false;  // listed for dropIdleReadBlocks
    Limits m_limits;
    Scanner m_scanner;
    // The units complete and not yet handed on, in their order: a queue
    // that holds no memory while it is empty, as an idle stream's is.
    class Waiting
    {
    public:
        bool empty() const { return !m_units || m_units->empty(); }
        Unit &front() { return m_units->front(); }
        void pop_front()
        {
            m_units->pop_front();
            if (m_units->empty())
                m_units.reset();
        }
        void append(QVector<Unit> &units)
        {
            if (!m_units)
                m_units = std::make_unique<std::deque<Unit>>();
            m_units->insert(m_units->end(), std::make_move_iterator(units.begin()), std::make_move_iterator(units.end()));
        }
        void clear() { m_units.reset(); }

    private:
        std::unique_ptr<std::deque<Unit>> m_units;
    };
    Waiting m_waiting;
    QPointer<QXmppPasswordReply> m_loginCheck;
    QPointer<SLoginPace> m_pace;
    QPointer<SClientStream> m_client; // the stream, when it is ours (a refusal of it may wait)
    QString m_paceAddress;
    bool m_place = false;      // a place of the account at the address is taken
    bool m_wantsPlace = false; // the check waits for one
    QString m_placeAccount;    // that account (its key)
    bool m_noAccount = false;  // the check found no account of that name
    bool m_closed = false;
    bool m_parsing = false; // the first waiting unit is being parsed
    int m_handingOn = 0; // units being handed on (the library may close the stream meanwhile)
    bool m_paused = false;
    bool m_tlsRequired = false;
    // A large stanza was handed on while the stream's request runs: its
    // memory goes once the stream is let go on (see setPaused).
    bool m_largeInFlight = false;
    bool m_largeSeen = false; // any, for the stream's end
    bool m_authenticated = false;
    qint64 m_parseInline = kParseInline;
    bool m_continuing = false; // a later turn is asked for
    int m_beforeLogin = 0;     // elements before login
    qint64 m_bytesBeforeLogin = 0;
    int m_dropped = 0;         // of them, dropped (not login steps)
    QString m_peer;
    QString m_domain;
    int m_throttledFd = -1; // its reads are throttled (until login, or its TLS handshake's)
    // A STARTTLS waits for its turn among the handshakes (see handOn).
    enum class TlsTurn { None, Asked, Granted };
    TlsTurn m_tlsTurn = TlsTurn::None;
    // Set once the stream is let go: a large stanza of it that waits for a
    // parse thread is not parsed.
    std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
};
