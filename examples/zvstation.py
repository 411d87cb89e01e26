"""What the example stations share: a logged-in station written with slixmpp
(Debian package python3-slixmpp), the registration login in raw XML and the
first records of a store. examples/reference_till.py explains each of these
set-ups step by step ("LIBRARY:" comments); this module is the same code,
made reusable for the kitchen screen, the card terminal and the gateway
card sale.
"""
import argparse
import asyncio
import base64
import datetime
import json
import logging
import socket
import ssl
import sys
import uuid
import xml.etree.ElementTree as XML

import slixmpp
from slixmpp.stanza import Iq
from slixmpp.xmlstream import ElementBase, register_stanza_plugin
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher.base import MatcherBase

WAIT = 15  # seconds for any one answer or push

# The namespaces the examples send or receive, by a short name.
NAMESPACES = {
    "store": "urn:xmpp:zvstore",
    "station": "urn:xmpp:zvstation",
    "order": "urn:xmpp:zvorder",
    "lines": "urn:xmpp:zvorderdetails",
    "linesearch": "urn:xmpp:zvorderdetailssearch",
    "orderstatus": "urn:xmpp:zvorderstatus",
    "payment": "urn:xmpp:zvpayment",
    "pax": "urn:xmpp:zvpax",
    "cardsearch": "urn:xmpp:zvcreditcardsearch",
    "gateway": "urn:xmpp:zvgateway",
    "gatewayinfo": "urn:xmpp:zvgatewayinfo",
    "version": "urn:xmpp:zvversion",
}


class Failed(Exception):
    pass


def _query_plugin(short, namespace):
    """A slixmpp plugin for one `query` namespace: rows are `item` children
    read and written as dictionaries of their attributes."""
    def rows(self):
        return [dict(item.attrib) for item in self.xml.findall("{%s}item" % namespace)]

    def add_row(self, values):
        item = XML.SubElement(self.xml, "{%s}item" % namespace)
        for key, value in values.items():
            item.set(key, str(value))

    plugin = type("ZVX_" + short, (ElementBase,), {
        "name": "query",
        "namespace": namespace,
        "plugin_attrib": "zv_" + short,
        "interfaces": {"store", "version", "sql", "start", "end", "json"},
        "rows": rows,
        "add_row": add_row,
    })
    register_stanza_plugin(Iq, plugin)
    return plugin


PLUGINS = {short: _query_plugin(short, ns) for short, ns in NAMESPACES.items()}


class _MatchServerStanza(MatcherBase):
    """Every iq whose payload is in one of the server's namespaces."""

    def __init__(self):
        super().__init__(None)

    def match(self, stanza):
        return stanza.name == "iq" and any(child.tag.startswith("{urn:xmpp:zv") for child in stanza.xml)


MAX_REDIRECTS = 5  # see-other-host followed in a row before giving up


class Station(slixmpp.ClientXMPP):
    """One logged-in station: sends requests, takes their answers by id (the
    stanza of that id addressed to this station's full JID) and keeps every
    other stanza of the server's namespaces as a push, never answering it.

    Where several server processes share a database, a store is served by
    one of them: a station of a store served elsewhere is sent there with
    the stream error see-other-host (host:port) and nothing it sent is
    handled. The station logs in there and sends its unanswered requests
    again."""

    def __init__(self, jid, password, cafile):
        super().__init__(jid, password)
        self.ca_certs = cafile
        self.pending = {}
        self.requests = {}  # the unanswered requests by id, sent again after a move
        self.pushes = []
        self.push_event = asyncio.Event()
        self.started = asyncio.Event()
        self.redirects = 0
        self.resend = []  # the requests the other process did not handle
        self.add_event_handler("session_start", self._session_start)
        self.add_event_handler("failed_auth", lambda _e: self.started.set())
        self.register_handler(Callback("zv stanzas", _MatchServerStanza(), self._received))

    def _session_start(self, _event):
        # Logged in where the store is served: what the other process did
        # not handle goes again, in its order (what was sent since waited
        # in the library for this session).
        resend, self.resend = self.resend, []
        for iq in resend:
            if iq["id"] in self.requests:
                self.send(iq)
        self.started.set()

    # LIBRARY: slixmpp 1.8 follows see-other-host by reconnecting without an
    # address, which means the JID's domain on port 5222. The server names
    # host:port: the station connects there itself, as at its first login.
    def _handle_stream_error(self, error):
        other = error["see_other_host"] if error["condition"] == "see-other-host" else ""
        if not other:
            return super()._handle_stream_error(error)
        self.event("stream_error", error)
        if self.redirects >= MAX_REDIRECTS:
            logging.error("sent to another host %d times in a row: giving up", self.redirects)
            return
        self.redirects += 1
        host, _, port = other.rpartition(":")
        target = (host.strip("[]"), int(port))
        self.resend = list(self.requests.values())

        async def move(_event):
            await asyncio.sleep(0)
            self.connect(target)
        self.add_event_handler("disconnected", move, disposable=True)
        self.disconnect(wait=0.5, reason="see-other-host " + other)

    def _received(self, iq):
        future = self.pending.get(iq["id"])
        if future is not None and not future.done() and iq["to"] == self.boundjid:
            del self.pending[iq["id"]]
            self.requests.pop(iq["id"], None)
            if iq["type"] == "result":
                self.redirects = 0  # served here
            future.set_result(iq)
            return
        self.pushes.append(iq)
        self.push_event.set()

    def make(self, kind, short, query=None, rows=(), to=None):
        """An iq of type `kind` with one query of the namespace `short`."""
        iq = self.Iq()
        iq["type"] = kind
        iq["id"] = "ex-" + uuid.uuid4().hex[:12]
        if to:
            iq["to"] = to
        payload = iq["zv_" + short]
        for key, value in (query or {}).items():
            payload[key] = value
        for row in rows:
            payload.add_row(row)
        return iq

    async def request(self, kind, short, query=None, rows=(), to=None, allow_error=False):
        """Sends a request; returns its answer. An answer of type error
        raises Failed unless allow_error."""
        iq = self.make(kind, short, query, rows, to)
        future = asyncio.get_event_loop().create_future()
        self.pending[iq["id"]] = future
        self.requests[iq["id"]] = iq
        self.send(iq)
        try:
            answer = await asyncio.wait_for(future, WAIT)
        except asyncio.TimeoutError:
            self.requests.pop(iq["id"], None)
            raise Failed("no answer to %s %s" % (kind, NAMESPACES[short]))
        if answer["type"] == "error" and not allow_error:
            raise Failed("%s %s refused: %s %s" % (kind, NAMESPACES[short], answer["error"]["condition"],
                                                  answer["error"]["text"]))
        return answer

    async def wait_push(self, match, seconds=WAIT):
        """Waits for a kept stanza that `match` accepts; takes it."""
        deadline = asyncio.get_event_loop().time() + seconds
        while True:
            for iq in self.pushes:
                if match(iq):
                    self.pushes.remove(iq)
                    return iq
            remaining = deadline - asyncio.get_event_loop().time()
            if remaining <= 0:
                raise Failed("nothing arrived in %d seconds" % seconds)
            self.push_event.clear()
            try:
                await asyncio.wait_for(self.push_event.wait(), remaining)
            except asyncio.TimeoutError:
                pass


def has(iq, short):
    """Whether the iq carries a query of the namespace `short` (reading
    iq["zv_..."] of a stanza that has none would add an empty one)."""
    return iq.xml.find("{%s}query" % NAMESPACES[short]) is not None


def rows_of(iq, short):
    return iq["zv_" + short].rows() if has(iq, short) else []


def sql_text(value):
    """A value written into a station's own SQL text, as an SQL string."""
    return "'" + str(value).replace("\\", "\\\\").replace("'", "''") + "'"


def now_text():
    """The time as the server's rows carry it (`yyyy-MM-dd hh:mm:ss`), on
    the clock the server stamps orders with: its local time (here the
    machine's own; a station elsewhere sets its clock to the server's)."""
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


async def login(jid, password, args):
    station = Station(jid, password, args.cafile)
    station.connect((args.host, args.port))
    try:
        await asyncio.wait_for(station.started.wait(), WAIT)
    except asyncio.TimeoutError:
        pass
    if not station.authenticated:
        raise Failed("login refused or timed out for " + jid)
    return station


def register_accounts(host, port, domain, cafile, accounts):
    """Makes the accounts on the registration server (port + 1): raw XML,
    since its JSON login name is no valid XMPP user name."""
    stream = ("<stream:stream to='%s' xmlns='jabber:client' "
              "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>" % domain)
    raw = socket.create_connection((host, port), timeout=WAIT)

    def read_until(sock, marker):
        data = b""
        while marker not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise Failed("the registration server closed the stream: %r" % data[-300:])
            data += chunk
        return data

    raw.sendall(stream.encode())
    features = read_until(raw, b"</stream:features>")
    sock = raw
    if b"starttls" in features:
        raw.sendall(b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
        read_until(raw, b"<proceed")
        sock = ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname=domain)
        sock.sendall(stream.encode())
        read_until(sock, b"</stream:features>")
    plain = base64.b64encode(b"\0" + json.dumps({"NAME": "example"}).encode() + b"\0").decode()
    sock.sendall(("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>" % plain).encode())
    if b"<success" not in read_until(sock, b"sasl"):
        raise Failed("the registration login was refused")
    sock.sendall(stream.encode())
    read_until(sock, b"</stream:features>")
    sock.sendall(b"<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                 b"<resource>setup</resource></bind></iq>")
    read_until(sock, b"</iq>")
    query = XML.Element("query", {"xmlns": "urn:xmpp:zvuser"})
    for user, password in accounts.items():
        XML.SubElement(query, "item", {"bjid": "%s@%s" % (user, domain), "passcode": password})
    sock.sendall(("<iq type='set' id='a1'>%s</iq>" % XML.tostring(query, encoding="unicode")).encode())
    # An account that exists already is refused and kept as it is.
    read_until(sock, b"</iq>")
    sock.close()


async def open_store(args, passwords, stations):
    """The store's account names itself owner and registers the stations
    (upserts: a second run finds them as they are). Returns the store's
    logged-in office station."""
    store = "store1@" + args.domain
    office = await login(store + "/office", passwords["store1"], args)
    await office.request("set", "store", {"store": store}, [{"owner": store, "store": store, "status": "ACTIVE"}])
    await office.request("set", "station", {"store": store},
                         [{"store": store, "station": "%s@%s" % (s, args.domain), "status": "ACTIVE"}
                          for s in stations])
    return office


async def check_registered(station, store):
    """A station that serves until stopped first makes sure it is a station
    of the store: one that is not registered would sit connected and never
    receive the store's changes. Only the store's account, an owner or an
    employee of the store registers a station (a station registers itself
    only); examples/reference_till.py registers every station its password
    file names."""
    me = station.boundjid.bare
    answer = await station.request("get", "station", {"store": store}, [{"store": store, "station": me}],
                                   allow_error=True)
    status = [row.get("status", "") for row in rows_of(answer, "station")] if answer["type"] == "result" else []
    if not any(s in ("ACTIVE", "CONNECT") for s in status):
        raise Failed("%s is no registered station of %s (%s): register it from the store's account, an owner or an "
                     "employee of the store (urn:xmpp:zvstation; examples/reference_till.py registers every station "
                     "of its password file)"
                     % (me, store, "withdrawn: " + status[0] if status else "not registered"))


def arguments(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=6666)
    parser.add_argument("--domain", default="zorvik")
    parser.add_argument("--cafile", required=True, help="the server's certificate (PEM)")
    parser.add_argument("--password-file", required=True, help="JSON: account local part -> password")
    parser.add_argument("--register", action="store_true", help="make the accounts on port + 1 first")
    parser.add_argument("--verbose", action="store_true")
    if extra:
        extra(parser)
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR)
    with open(args.password_file) as f:
        passwords = json.load(f)
    return args, passwords


def run(args, passwords, example, seconds=120):
    """Runs example(args, passwords) (a coroutine function), after making
    the accounts when asked; 0 when it went through, 1 with the reason."""
    try:
        if args.register:
            register_accounts(args.host, args.port + 1, args.domain, args.cafile, passwords)
        asyncio.get_event_loop().run_until_complete(asyncio.wait_for(example(args, passwords), seconds))
    except (Failed, asyncio.TimeoutError, OSError, ssl.SSLError) as error:
        print("failed:", error or type(error).__name__, file=sys.stderr)
        return 1
    return 0
