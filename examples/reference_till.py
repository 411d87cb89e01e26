#!/usr/bin/python3
"""A reference till: a whole sale against the point-of-sale server with a
standard XMPP library (slixmpp, Debian package python3-slixmpp).

It logs in over STARTTLS, makes sure the store and its two tills exist, adds
a menu item, opens an order with one line and a cash payment, sees the
order arrive on the second till, redeems a gift card from both tills the
safe way (the balance read goes with the new one), finds the order with an id search and asks
for the day's reports (orders, store totals, payments, item sales), which
must agree on the sale. Every place where the library must be set up for the
server's stanzas is marked "LIBRARY:". docs/protocol.md describes the
stanzas; the test suite runs this file against a real server.

    python3 examples/reference_till.py --host 127.0.0.1 --port 6666 \\
        --domain zorvik --cafile data/cert.pem --password-file passwords.json

passwords.json holds {"store1": "...", "till1": "...", "till2": "..."}, and
may name the store's kitchen screen and card terminal too ("kitchen1",
"pax1"): the store's account registers each of them as a station of store1
with the tills, so that examples/kitchen_screen.py and card_terminal.py run
without --demo afterwards (a station registers itself only: another station
is registered by the store, an owner or an employee of the store). With
--register the accounts are first made on the registration server
(port + 1), which must be switched on (enable_out_of_band_server).
"""
import argparse
import asyncio
import base64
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

# The namespaces this till sends or receives.
NAMESPACES = {
    "store": "urn:xmpp:zvstore",
    "station": "urn:xmpp:zvstation",
    "menu": "urn:xmpp:zvmenu",
    "order": "urn:xmpp:zvorder",
    "lines": "urn:xmpp:zvorderdetails",
    "payment": "urn:xmpp:zvpayment",
    "giftcard": "urn:xmpp:zvgiftcard",
    "giftcardstatus": "urn:xmpp:zvgiftcardstatus",
    "version": "urn:xmpp:zvversion",
    "ordersearch": "urn:xmpp:zvordersearch",
    "orderreport": "urn:xmpp:zvorderreport",
    "paymentreport": "urn:xmpp:zvpaymentreport",
    "itemreport": "urn:xmpp:zvorderdetailreport",
}


class Failed(Exception):
    pass


# LIBRARY: custom stanza plugins. slixmpp knows an iq's payload only through
# a plugin registered for its element name and namespace; every `query` of
# the server is one such plugin. Rows are `item` children whose attributes
# are the row's values, so the plugin reads and writes them as dictionaries
# rather than declaring every column as an interface.
def _query_plugin(short, namespace):
    def rows(self):
        return [dict(item.attrib) for item in self.xml.findall("{%s}item" % namespace)]

    def add_row(self, values):
        item = XML.SubElement(self.xml, "{%s}item" % namespace)
        for key, value in values.items():
            item.set(key, str(value))

    plugin = type("ZV_" + short, (ElementBase,), {
        "name": "query",
        "namespace": namespace,
        "plugin_attrib": "zv_" + short,
        # Query attributes are plain attributes of the element.
        "interfaces": {"store", "version", "sql", "start", "end", "report", "kind", "request", "cashier"},
        "rows": rows,
        "add_row": add_row,
    })
    register_stanza_plugin(Iq, plugin)
    return plugin


PLUGINS = {short: _query_plugin(short, ns) for short, ns in NAMESPACES.items()}


class MatchServerStanza(MatcherBase):
    """Every iq whose payload is in one of the server's own namespaces
    (urn:xmpp:zv...), also those this till never asks for: another
    station's change of the store's information, a station registered..."""

    def __init__(self):
        super().__init__(None)

    def match(self, stanza):
        return stanza.name == "iq" and any(child.tag.startswith("{urn:xmpp:zv") for child in stanza.xml)


MAX_REDIRECTS = 5  # see-other-host followed in a row before giving up


class Station(slixmpp.ClientXMPP):
    """One logged-in station: sends requests, takes their answers by id and
    keeps every push it receives. Where several server processes share a
    database, it follows the one that serves its store (see-other-host)."""

    def __init__(self, jid, password, cafile):
        # LIBRARY: the SASL user name is the account's local part. slixmpp
        # takes it from the JID (`till1` of `till1@zorvik/till`), which is
        # what the server expects; a user name with the domain is refused.
        super().__init__(jid, password)
        # LIBRARY: TLS. The server offers STARTTLS and requires it before
        # the login. With a self-signed certificate, trust that certificate
        # (its file) instead of the system's authorities; the certificate's
        # name must be the domain (slixmpp checks it against the JID's
        # domain, not against the address it connects to).
        self.ca_certs = cafile
        self.pending = {}   # request id -> future of its answer
        self.requests = {}  # request id -> the request, while unanswered
        self.pushes = []    # every other stanza of the server's namespaces
        self.push_event = asyncio.Event()
        self.started = asyncio.Event()
        self.redirects = 0
        self.resend = []    # what the process that sent it elsewhere did not handle
        self.add_event_handler("session_start", self._session_start)
        self.add_event_handler("failed_auth", self._failed)
        # LIBRARY: a handler for every namespace of the server, also those
        # this till never asks for. An iq of type `set` that no handler
        # takes is answered by slixmpp with `feature-not-implemented` (as
        # RFC 6120 asks); the server would hand that error to the till that
        # made the change, under its request's id, where it reads as the
        # failure of that request. Pushes (other stations' changes, this
        # station's own copy at its bare JID, order re-announcements,
        # version pushes with ids `zv-N`) are taken here and never answered.
        self.register_handler(Callback("zv stanzas", MatchServerStanza(), self._received))

    async def _session_start(self, _event):
        # No roster, no presence: a till only needs its requests. Logged in
        # where its store is served after a move: what the other process
        # did not handle goes again, in its order.
        resend, self.resend = self.resend, []
        for iq in resend:
            if iq["id"] in self.requests:
                self.send(iq)
        self.started.set()

    # LIBRARY: moving to the process that serves the store. Several server
    # processes may share one database, each serving some of the stores: a
    # station of a store served elsewhere is logged in, then its stream is
    # closed with the stream error see-other-host naming that process
    # (host:port, an IPv6 address in brackets), and nothing it sent there
    # is handled. slixmpp 1.8 follows the error by connecting without an
    # address, which means the JID's domain on port 5222: the till connects
    # to the address named itself, as at its first login (the domain stays
    # the stream's `to` and the name its TLS check expects), and sends
    # again what had no answer.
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

    def _failed(self, _event):
        self.started.set()

    def _received(self, iq):
        # LIBRARY: answers are matched by id alone. The answer to an order
        # set is of type `set`, not `result`: slixmpp's own Iq.send() waits
        # for a `result` or `error` and would miss it. The answer is the
        # stanza with the request's
        # id addressed to this station's full JID; the copy of the same id
        # that follows at the bare JID is a push.
        request_id = iq["id"]
        future = self.pending.get(request_id)
        if future is not None and not future.done() and iq["to"] == self.boundjid:
            del self.pending[request_id]
            self.requests.pop(request_id, None)
            self.redirects = 0  # answered: served here
            future.set_result(iq)
            return
        self.pushes.append(iq)
        self.push_event.set()

    async def request(self, kind, short, query=None, rows=()):
        """Sends an iq of type `kind` with one query; returns the answer,
        raises Failed on an error answer."""
        answer = await self.ask(kind, short, query, rows)
        if answer["type"] == "error":
            raise Failed("%s %s refused: %s %s" % (kind, NAMESPACES[short], answer["error"]["condition"],
                                                  answer["error"]["text"]))
        return answer

    async def ask(self, kind, short, query=None, rows=()):
        """Sends an iq of type `kind` with one query; returns the answer,
        an error answer too."""
        iq = self.Iq()
        iq["type"] = kind
        iq["id"] = "till-" + uuid.uuid4().hex[:12]
        payload = iq["zv_" + short]
        for key, value in (query or {}).items():
            payload[key] = value
        for row in rows:
            payload.add_row(row)
        future = asyncio.get_event_loop().create_future()
        self.pending[iq["id"]] = future
        self.requests[iq["id"]] = iq
        # LIBRARY: send the stanza itself (XMLStream.send), not Iq.send(),
        # whose waiter would never match the server's answers (see above).
        self.send(iq)
        try:
            answer = await asyncio.wait_for(future, WAIT)
        except asyncio.TimeoutError:
            self.requests.pop(iq["id"], None)
            raise Failed("no answer to %s %s" % (kind, NAMESPACES[short]))
        return answer

    async def wait_push(self, match):
        """Waits for a push that `match` accepts; takes it."""
        deadline = asyncio.get_event_loop().time() + WAIT
        while True:
            for iq in self.pushes:
                if match(iq):
                    self.pushes.remove(iq)
                    return iq
            remaining = deadline - asyncio.get_event_loop().time()
            if remaining <= 0:
                raise Failed("no push arrived")
            self.push_event.clear()
            try:
                await asyncio.wait_for(self.push_event.wait(), remaining)
            except asyncio.TimeoutError:
                pass


def money(value):
    return ("%.2f" % value).rstrip("0").rstrip(".")


async def redeem(till, store, card, amount):
    """Redeems `amount` from a gift card the safe way and returns the balance
    left. The till reads the card, checks that it covers the amount and sends
    the lowered balance together with the balance it read (`read_balance`):
    the server writes it only while the card still holds that balance. When
    another till changed the card meanwhile, the answer is `conflict` with
    the stored balance, nothing is written, and the till reads again."""
    for _attempt in range(5):
        read = await till.request("get", "giftcard", {"store": store}, [{"card_number": card}])
        rows = read["zv_giftcard"].rows()
        if not rows:
            raise Failed("gift card %s not found" % card)
        balance = float(rows[0]["balance"])
        if balance < amount:
            raise Failed("gift card %s holds %s, not %s" % (card, money(balance), money(amount)))
        left = balance - amount
        answer = await till.ask("set", "giftcard", {"store": store},
                                [{"store": store, "card_number": card, "status": rows[0].get("status", "ACTIVE"),
                                  "balance": money(left), "read_balance": rows[0]["balance"]}])
        if answer["type"] == "result":
            # The movement, for the card's history.
            await till.request("set", "giftcardstatus", {"store": store},
                               [{"store": store, "card_number": card, "name": "REDEEM", "value": money(amount),
                                 "status": "ACTIVE"}])
            return left
        if answer["error"]["condition"] != "conflict":
            raise Failed("gift card redeem refused: %s %s" % (answer["error"]["condition"], answer["error"]["text"]))
        print("gift card changed by another till (stored balance %s): read again"
              % answer["zv_giftcard"].rows()[0]["balance"])
    raise Failed("gift card %s kept changing" % card)


def register_accounts(host, port, domain, cafile, accounts):
    """Makes the accounts on the registration server. Its login name is a
    JSON text, which no XMPP library accepts as a user name: the login is
    raw XML, as docs/protocol.md shows, over STARTTLS."""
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
        context = ssl.create_default_context(cafile=cafile)
        sock = context.wrap_socket(raw, server_hostname=domain)
        sock.sendall(stream.encode())
        read_until(sock, b"</stream:features>")
    plain = base64.b64encode(b"\0" + json.dumps({"NAME": "reference-till"}).encode() + b"\0").decode()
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
    answer = read_until(sock, b"</iq>").decode(errors="replace")
    # An account that exists already is refused here and kept as it is.
    print("registration:", "accounts made" if 'type="result"' in answer else "some accounts existed already")
    sock.close()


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


async def walk(args, passwords):
    domain = args.domain
    store = "store1@" + domain
    tills = ["till1@" + domain, "till2@" + domain]

    # The store account names itself owner and registers its two tills,
    # and the kitchen screen and card terminal the password file names: an
    # upsert, so a second run finds them as they are. Only the store, an
    # owner or an employee registers a station (a till cannot register the
    # screen).
    office = await login(store + "/office", passwords["store1"], args)
    await office.request("set", "store", {"store": store}, [{"owner": store, "store": store, "status": "ACTIVE"}])
    stations = tills + ["%s@%s" % (s, domain) for s in ("kitchen1", "pax1") if s in passwords]
    await office.request("set", "station", {"store": store},
                         [{"store": store, "station": s, "status": "ACTIVE"} for s in stations])
    print("store and stations registered:", ", ".join(stations))

    till1 = await login(tills[0] + "/till", passwords["till1"], args)
    till2 = await login(tills[1] + "/till", passwords["till2"], args)

    run = uuid.uuid4().hex[:8]
    menu_id = "soup-" + run
    answer = await till1.request("set", "menu", {"store": store, "version": ""},
                                 [{"id": menu_id, "store": store, "name": "Soup", "price": "4.5",
                                   "status": "ACTIVE"}])
    # The answer's version is a JSON object of the counters the set raised.
    versions = json.loads(answer["zv_menu"]["version"] or "{}")
    print("menu item", menu_id, "versions", versions)

    order_id = "order-" + run
    answer = await till1.request("set", "order", {"store": store},
                                 [{"store": store, "order_id": order_id, "status": "OPEN",
                                   "price_with_tax": "4.5", "daily_sequence": "-1"}])
    order_request = answer["id"]
    order = answer["zv_order"].rows()[0]
    print("order", order_id, "daily number", order["daily_sequence"], "(answer of type %s)" % answer["type"])

    await till1.request("set", "lines", {"store": store},
                        [{"id": "line-" + run, "order_id": order_id, "store": store, "menu_id": menu_id,
                          "name": "Soup", "count": "1", "unit_price": "4.5"}])
    # After a line change the server names the order to fetch again (a
    # zvorder stanza under the lines request's id, its fields at their
    # defaults): read the order, never store that stanza as the order.
    fetched = await till1.request("get", "order", {"store": store}, [{"order_id": order_id}])
    if fetched["zv_order"].rows()[0].get("price_with_tax") != "4.5":
        raise Failed("the order read back lost its price")

    sold_on = fetched["zv_order"].rows()[0].get("created_on")
    answer = await till1.request("set", "payment", {"store": store},
                                 [{"order_id": order_id, "store": store, "method": "CASH", "action": "SALE",
                                   "amount": "4.5", "total": "4.5", "tender": "5",
                                   # The period reports select payments by the time the till
                                   # gives them, on the server's clock (its local time): here
                                   # the time the server stamped on the order.
                                   "created_on": sold_on}])
    payment = answer["zv_payment"].rows()[0]
    print("cash payment", payment["id"], payment["status"])
    if payment["status"] != "APPROVED":
        raise Failed("a cash payment is stored APPROVED")

    # A gift card paid from by both tills: till2 read it before till1's
    # redeem, so its set from that stale read is refused with conflict and
    # the stored balance; its redeem then reads again and goes through.
    card = "gift-" + run
    await till1.request("set", "giftcard", {"store": store},
                        [{"store": store, "card_number": card, "status": "ACTIVE", "balance": "20"}])
    stale = (await till2.request("get", "giftcard", {"store": store}, [{"card_number": card}]))["zv_giftcard"].rows()[0]
    await redeem(till1, store, card, 4.5)
    answer = await till2.ask("set", "giftcard", {"store": store},
                             [{"store": store, "card_number": card, "status": "ACTIVE", "balance": "17",
                               "read_balance": stale["balance"]}])
    if answer["type"] != "error" or answer["error"]["condition"] != "conflict":
        raise Failed("a redeem from a stale balance was not refused")
    if answer["zv_giftcard"].rows()[0]["balance"] != "15.5":
        raise Failed("the refused redeem does not name the stored balance")
    left = await redeem(till2, store, card, 3)
    print("gift card", card, "redeemed 4.5 and 3, left", money(left))
    if money(left) != "12.5":
        raise Failed("the gift card's balance is %s, not 12.5" % money(left))

    # The second till received the order as a push (same id as till1's
    # request, type `set`, at its bare JID).
    push = await till2.wait_push(lambda iq: iq["id"] == order_request)
    print("till2 received order", push["zv_order"].rows()[0]["order_id"], "from", push["from"])

    # The day of the sale: a period includes both its ends, so a day runs
    # from 00:00:00 to 23:59:59 (the next day's 00:00:00 would count a sale
    # at midnight on two days).
    day_of_sale = sold_on[:10]
    start = day_of_sale + " 00:00:00"
    end = day_of_sale + " 23:59:59"
    # The station's text ends inside its WHERE clause: the period is joined
    # to it with AND.
    found = await till1.request("get", "ordersearch",
                                {"sql": "SELECT order_id FROM order_tb WHERE store = '%s'" % store,
                                 "start": start, "end": end})
    ids = [row.get("order_id") for row in found["zv_ordersearch"].rows()]
    if order_id not in ids:
        raise Failed("the id search did not find the order")
    print("id search found", len(ids), "orders")

    # The day's reports. The payment was sent without created_on: the
    # server stamps it with the time it was stored, so the reports that read
    # payments by their time (TOTAL, the payment report) count it too.
    async def order_report(sql, kind):
        report = await till1.request("get", "orderreport", {"sql": sql, "start": start, "end": end, "report": "",
                                                            "store": store, "kind": kind})
        figures = json.loads(report["zv_orderreport"]["report"])
        return {line["name"]: (line["count"], float(line["sum"])) for line in figures.get("GRAND", [])}

    this_order = await order_report("WHERE order_tb.order_id = '%s'" % order_id, "")
    if this_order.get("Cash Sale") != (1, 4.5):
        raise Failed("the order report of this order: %s" % this_order)
    day = await order_report("", "")
    totals = await order_report("", "TOTAL")
    if day.get("Cash Sale") != totals.get("Cash Sale") or day["Cash Sale"][1] < 4.5:
        raise Failed("the day's order report and store totals disagree: %s, %s"
                     % (day.get("Cash Sale"), totals.get("Cash Sale")))
    print("day's report: cash sale", day["Cash Sale"][0], "payments,", day["Cash Sale"][1],
          "(store totals agree)")

    answer = await till1.request("get", "paymentreport",
                                 {"sql": "WHERE store = '%s' AND order_id = '%s'" % (store, order_id),
                                  "request": "", "start": start, "end": end, "report": ""})
    sums = {line["name"]: (line["count"], float(line["sum"]))
            for line in json.loads(answer["zv_paymentreport"]["report"]).get("SALE_SUM", [])}
    if sums.get("CASH") != (1, 4.5):
        raise Failed("the payment report of this order: %s" % sums)

    # Item sales: an empty sql is every line of the store's orders of the
    # period; the order is open, so its soup counts as not yet paid.
    async def items(sql):
        answer = await till1.request("get", "itemreport", {"sql": sql, "start": start, "end": end, "report": "",
                                                           "cashier": "", "store": store})
        groups = json.loads(answer["zv_itemreport"]["report"])
        return {line["name"]: (line["count"], float(line["sub_total"])) for line in groups.get("unpaid", [])}

    soup = (await items("WHERE order_id = '%s'" % order_id)).get("Soup")
    if soup != (1, 4.5):
        raise Failed("the item sales of this order: %s" % soup)
    every = (await items("")).get("Soup")
    if not every or every[0] < 1 or every[1] < 4.5:
        raise Failed("the day's item sales have no soup: %s" % every)
    print("item sales: soup", every[0], "sold,", every[1])

    for station in (office, till1, till2):
        station.disconnect()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=6666)
    parser.add_argument("--domain", default="zorvik")
    parser.add_argument("--cafile", required=True, help="the server's certificate (PEM)")
    parser.add_argument("--password-file", required=True,
                        help="JSON: store1, till1, till2 (and kitchen1, pax1 to register them) -> password")
    parser.add_argument("--register", action="store_true", help="make the accounts on port + 1 first")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR)
    with open(args.password_file) as f:
        passwords = json.load(f)
    try:
        if args.register:
            register_accounts(args.host, args.port + 1, args.domain, args.cafile, passwords)
        asyncio.get_event_loop().run_until_complete(asyncio.wait_for(walk(args, passwords), 120))
    except (Failed, asyncio.TimeoutError, OSError, ssl.SSLError) as error:
        print("reference till failed:", error or type(error).__name__, file=sys.stderr)
        return 1
    print("reference till: the whole sale went through")
    return 0


if __name__ == "__main__":
    sys.exit(main())
