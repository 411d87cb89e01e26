#!/usr/bin/python3
"""Two standard XMPP clients (slixmpp on its default settings: every
subscription request accepted and answered with one of its own) logged in
as two accounts of the server, through the standard namespaces only:

- aioxmpp, on its defaults, reports a wrong password as an authentication
  failure (the stream stays open for another try), and logs in with the
  right one;
- till1 asks for till2's presence; the subscription ends after one round
  (no subscription presence keeps travelling), each friend pair is stored
  once, both rosters show the other with subscription "both", and one
  presence of till1 reaches till2 once;
- a stream of till1 that comes later is told at its first presence that
  till2 is online (its presence, from its full JID), and the library's
  roster shows him online;
- a roster set is answered `result` (the library's request returns); its
  push says what is stored (no name), as the next roster get does; a set
  with an item that is no account is refused, naming it, and stores none;
- pings: the server, a stream that exists and an account's bare JID
  (logged in or not) are answered; a stream that does not exist and no
  account are answered service-unavailable;
- a vCard set is answered `result`, with a phone (TEL/NUMBER) and an image
  photo: the card is stored, the phone comes back as TEL/NUMBER, the photo
  is left out; the answer is the stored card, as the next get reads it
  (the full name, birthday and URL are not kept);
- till1 on a second stream leaves, once saying so and once by its stream
  just ending: till2 receives `unavailable` from it once each time;
- a kitchen screen on the library's defaults answers the order push it has
  no handler for (feature-not-implemented, under the till's id, to the
  till): the till never receives that answer, while a request of the screen
  to the till is relayed and answered;
- no stream is offered roster versioning, which the server does not do;
- till1 revokes the subscription both ways (unsubscribed, unsubscribe):
  till2 is told, sees till1 go unavailable, neither roster says "both" any
  more (both get a push), no friend row is left, and till1's presences no
  longer reach till2.

Run by tests/examples/run_example.sh like the example stations; the rows
are read through the mariadb client (ZV_EXAMPLE_DB and the ZV_TEST_DB_*
settings).
"""
import asyncio
import os
import subprocess
import sys
import uuid
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

import slixmpp  # noqa: E402

from slixmpp.exceptions import IqError  # noqa: E402

from zvstation import WAIT, Failed, arguments, now_text, open_store, run  # noqa: E402

QUIET = 2.0  # seconds without a subscription presence: the round is over


class Client(slixmpp.ClientXMPP):
    """A plain slixmpp client: the library's defaults, the vCard plugin, and
    a record of the presences it receives."""

    def __init__(self, jid, password, cafile):
        super().__init__(jid, password)
        self.ca_certs = cafile
        self.register_plugin("xep_0054")
        self.register_plugin("xep_0199")
        self.started = asyncio.Event()
        self.presences = []  # (type, bare sender, full sender) of every presence received
        self.iqs = []  # every iq received, before the library handles it
        self.last_subscription = 0.0
        self.add_event_handler("session_start", self._start)
        self.add_event_handler("failed_auth", lambda _e: self.started.set())
        self.add_event_handler("presence", self._presence)
        self.add_filter("in", self._incoming)

    def _incoming(self, stanza):
        if stanza.name == "iq":
            self.iqs.append(stanza)
        return stanza

    async def _start(self, _event):
        self.send_presence()
        # The server handles a stream's stanzas in order: once the roster is
        # answered, the login presence was handled too (a subscription request
        # that waited for this account was delivered with it).
        await self.get_roster(timeout=WAIT)
        self.started.set()

    def _presence(self, presence):
        self.presences.append((presence["type"], presence["from"].bare, presence["from"].full))
        if presence["type"] in ("subscribe", "subscribed", "unsubscribe", "unsubscribed"):
            self.last_subscription = asyncio.get_event_loop().time()

    def count(self, kind, sender):
        return sum(1 for t, f, _full in self.presences if t == kind and f == sender)

    def count_full(self, kind, sender):
        return sum(1 for t, _bare, f in self.presences if t == kind and f == sender)


async def connect(jid, password, args):
    client = Client(jid, password, args.cafile)
    client.connect((args.host, args.port))
    await asyncio.wait_for(client.started.wait(), WAIT)
    if not client.authenticated:
        raise Failed("login refused for " + jid)
    # The server does not version rosters: no stream offers it.
    check("rosterver" not in client.features, "%s was offered no roster versioning" % jid)
    return client


async def until(condition, what, seconds=WAIT):
    loop = asyncio.get_event_loop()
    deadline = loop.time() + seconds
    while not condition():
        if loop.time() > deadline:
            raise Failed(what)
        await asyncio.sleep(0.05)


def rows(sql):
    """The rows of a statement on the server's database, as lists of texts."""
    out = subprocess.run(
        ["mariadb", "--no-defaults", "-N", "-B", "-h", os.environ["ZV_TEST_DB_HOST"], "-P",
         os.environ["ZV_TEST_DB_PORT"], "-u", os.environ["ZV_TEST_DB_USER"],
         "-p" + os.environ.get("ZV_TEST_DB_PASSWORD", ""), os.environ["ZV_EXAMPLE_DB"], "-e", sql],
        check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def check(condition, what):
    if not condition:
        raise Failed(what)
    print("ok:", what)


async def quiet(a, b):
    """Waits until neither client received a subscription presence for QUIET
    seconds (at most WAIT seconds)."""
    loop = asyncio.get_event_loop()
    deadline = loop.time() + WAIT
    while loop.time() < deadline:
        last = max(a.last_subscription, b.last_subscription)
        if loop.time() - last >= QUIET:
            return
        await asyncio.sleep(0.2)
    raise Failed("subscription presences still travel after %d seconds" % WAIT)


async def subscription(a, b):
    a_jid, b_jid = a.boundjid.bare, b.boundjid.bare
    a.send_presence_subscription(pto=b_jid)
    loop = asyncio.get_event_loop()
    deadline = loop.time() + WAIT
    while not (a.client_roster[b_jid]["to"] and a.client_roster[b_jid]["from"]
               and b.client_roster[a_jid]["to"] and b.client_roster[a_jid]["from"]):
        if loop.time() > deadline:
            raise Failed("the rosters never showed a subscription both ways: %s / %s"
                         % (a.client_roster[b_jid]["subscription"], b.client_roster[a_jid]["subscription"]))
        await asyncio.sleep(0.1)
    await quiet(a, b)
    check(b.count("subscribe", a_jid) == 1, "till2 was asked once (%d)" % b.count("subscribe", a_jid))
    check(a.count("subscribe", b_jid) <= 1, "till1 was asked at most once (%d)" % a.count("subscribe", b_jid))
    pairs = rows("SELECT gid_self, gid_friend, COUNT(*) FROM roaster_tb GROUP BY gid_self, gid_friend")
    check(sorted(p[:2] for p in pairs) == sorted([[a_jid, b_jid], [b_jid, a_jid]]) and all(p[2] == "1" for p in pairs),
          "each friend pair stored once: %s" % pairs)
    for client, other in ((a, b_jid), (b, a_jid)):
        answer = await client.get_roster(timeout=WAIT)
        items = answer["roster"]["items"]
        subscriptions = {str(jid): item["subscription"] for jid, item in items.items()}
        check(subscriptions == {other: "both"},
              "%s's roster: %s with subscription both (%s)" % (client.boundjid.bare, other, subscriptions))
    # One presence of till1 reaches till2 once.
    before = b.count("available", a_jid)
    a.send_presence(pstatus="here")
    await asyncio.sleep(1.0)
    check(b.count("available", a_jid) == before + 1,
          "one presence of till1 reached till2 %d time(s)" % (b.count("available", a_jid) - before))


async def initial_presence(args, passwords, b):
    """A later stream of till1 learns at its first presence that till2, its
    friend, is online."""
    late = await connect("till1@%s/late" % args.domain, passwords["till1"], args)
    try:
        b_full = b.boundjid.full
        await until(lambda: late.count_full("available", b_full) >= 1,
                    "the new stream of till1 was not told that till2 is online")
        check(late.count_full("available", b_full) == 1, "the new stream was told once that till2 is online")
        resources = late.client_roster[b.boundjid.bare].resources
        check(b.boundjid.resource in resources, "the library's roster shows till2 online (%s)" % list(resources))
    finally:
        late.disconnect()


def roster_items(iq):
    return {str(jid): (item["name"], item["subscription"]) for jid, item in iq["roster"]["items"].items()}


async def roster_set(a, b):
    b_jid = b.boundjid.bare
    answer = await a.update_roster(b_jid, name="Till two", groups=["Front"], timeout=WAIT)
    check(answer["type"] == "result", "a roster set is answered result")
    pairs = rows("SELECT COUNT(*) FROM roaster_tb WHERE gid_self='%s' AND gid_friend='%s'" % (a.boundjid.bare, b_jid))
    check(pairs == [["1"]], "the roster set stored no second friend row: %s" % pairs)
    # The push (type set, the request's id) says what is stored, as the get does.
    pushes = [iq for iq in a.iqs if iq["id"] == answer["id"] and iq["type"] == "set"]
    check(len(pushes) == 1, "the roster set was pushed once (%d)" % len(pushes))
    got = await a.get_roster(timeout=WAIT)
    check(roster_items(pushes[0]).get(b_jid) == roster_items(got).get(b_jid),
          "the push says what the get says: %s / %s" % (roster_items(pushes[0]), roster_items(got)))
    check(a.client_roster[b_jid]["name"] == roster_items(got)[b_jid][0],
          "the library's roster holds the stored name (%r)" % a.client_roster[b_jid]["name"])
    # A set with an item that is no account: refused, the item named, none stored.
    before = rows("SELECT COUNT(*) FROM roaster_tb")
    bad = a.Iq()
    bad["type"] = "set"
    bad["roster"]["items"] = {"kitchen1@" + a.boundjid.domain: {"name": "Kitchen"},
                              "nobody@" + a.boundjid.domain: {"name": "Nobody"}}
    try:
        await bad.send(timeout=WAIT)
        got = "result"
    except IqError as error:
        got = "%s: %s" % (error.iq["error"]["condition"], error.iq["error"]["text"])
    check(got.startswith("not-acceptable") and "item 2 (nobody@" in got and "item 1" not in got,
          "a roster set with an item that is no account is refused, naming it (%s)" % got)
    check(rows("SELECT COUNT(*) FROM roaster_tb") == before, "the refused roster set stored nothing")


async def pings(args, a, b):
    plugin = a.plugin["xep_0199"]
    await plugin.ping(args.domain, timeout=WAIT)
    await plugin.ping(b.boundjid.full, timeout=WAIT)
    await plugin.ping(b.boundjid.bare, timeout=WAIT)
    # An account's bare JID is answered for it, whether or not it has a
    # stream: a ping tells no one whether it is online.
    await plugin.ping("kitchen1@%s" % args.domain, timeout=WAIT)
    print("ok: the server, till2's stream, till2 and kitchen1 (logged in nowhere) answer pings")
    for jid in ("till2@%s/switched-off" % args.domain, "nobody@%s" % args.domain, "nobody@%s/phone" % args.domain):
        try:
            await plugin.ping(jid, timeout=WAIT)
            got = "result"
        except IqError as error:
            got = error.iq["error"]["condition"]
        check(got == "service-unavailable", "a ping to %s is answered service-unavailable (%s)" % (jid, got))


async def revoke(a, b):
    """till1 revokes both ways what the subscription gave: till2 sees it go
    and the rosters say so."""
    a_jid, b_jid = a.boundjid.bare, b.boundjid.bare
    before = b.count_full("unavailable", a.boundjid.full)
    a.send_presence(pto=b_jid, ptype="unsubscribed")
    a.send_presence(pto=b_jid, ptype="unsubscribe")
    await until(lambda: b.count("unsubscribed", a_jid) >= 1 and b.count("unsubscribe", a_jid) >= 1,
                "till2 was not told of the revocation")
    await until(lambda: b.count_full("unavailable", a.boundjid.full) > before,
                "till2 did not see till1 go unavailable")
    await until(lambda: a.client_roster[b_jid]["subscription"] != "both"
                and b.client_roster[a_jid]["subscription"] != "both",
                "the rosters still say both: %s / %s"
                % (a.client_roster[b_jid]["subscription"], b.client_roster[a_jid]["subscription"]))
    for client, other in ((a, b_jid), (b, a_jid)):
        answer = await client.get_roster(timeout=WAIT)
        check(other not in [str(j) for j in answer["roster"]["items"]],
              "%s's roster no longer holds %s" % (client.boundjid.bare, other))
    pairs = rows("SELECT gid_self, gid_friend FROM roaster_tb WHERE gid_self IN ('%s', '%s') AND gid_friend IN ('%s', '%s')"
                 % (a_jid, b_jid, a_jid, b_jid))
    check(pairs == [], "no friend row is left: %s" % pairs)
    seen = b.count("available", a_jid)
    a.send_presence(pstatus="still here")
    await asyncio.sleep(1.0)
    check(b.count("available", a_jid) == seen, "till1's presences no longer reach till2")


async def vcard(a):
    plugin = a.plugin["xep_0054"]
    card = plugin.make_vcard()
    card["FN"] = "Till One"
    card["N"]["GIVEN"] = "Till"
    card["N"]["FAMILY"] = "One"
    card["NICKNAME"] = "t1"
    tel = card["TEL"]
    tel["HOME"] = True
    tel["VOICE"] = True
    tel["NUMBER"] = "555-0142"
    # A small PNG-like image: binary bytes, larger than what the card keeps.
    card["PHOTO"]["TYPE"] = "image/png"
    card["PHOTO"]["BINVAL"] = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8
    card["BDAY"] = "1990-01-01"
    card["URL"] = "https://till.example"
    await plugin.publish_vcard(card, timeout=WAIT)
    print("ok: a vCard set with an image photo is answered result")
    said = [iq.xml.find("{vcard-temp}vCard") for iq in a.iqs
            if iq["type"] == "result" and iq.xml.find("{vcard-temp}vCard") is not None][-1]
    answer = await plugin.get_vcard(a.boundjid.bare, cached=False, timeout=WAIT)
    got = answer["vcard_temp"]
    # The answer is the stored card: what the next get says (no FN, BDAY or URL).
    check(ET.tostring(said) == ET.tostring(got.xml),
          "the answer to the set says what the get says:\n%s\n%s" % (ET.tostring(said), ET.tostring(got.xml)))
    check(not got.xml.findtext("{vcard-temp}FN"), "the full name is not kept, and the answer says so")
    numbers = [t["NUMBER"] for t in got["telephone_numbers"]]
    check(numbers == ["555-0142"], "the phone comes back as TEL/NUMBER: %s" % numbers)
    given = got.xml.findtext("{vcard-temp}N/{vcard-temp}GIVEN")
    nick = got.xml.findtext("{vcard-temp}NICKNAME")
    check(given == "Till" and nick == "t1", "the card is stored (%s, %s)" % (given, nick))
    check(got.xml.find("{vcard-temp}PHOTO") is None, "the image photo was left out")


async def leaving(args, passwords, b):
    """till1 on a second stream, a friend of till2's: till2 sees it come and
    go, once as it says so and once as its stream just ends."""
    for n, how in enumerate(("says so", "stream cut")):
        tablet = await connect("till1@%s/tablet%d" % (args.domain, n), passwords["till1"], args)
        full = tablet.boundjid.full
        await until(lambda: b.count_full("available", full) >= 1, "till2 never saw %s come" % full)
        if how == "says so":
            tablet.send_presence(ptype="unavailable")
            await until(lambda: b.count_full("unavailable", full) >= 1, "till2 never saw %s say it leaves" % full)
            # The stream ends after its word: nothing more.
            tablet.disconnect()
        else:
            tablet.abort()
        await until(lambda: b.count_full("unavailable", full) >= 1,
                    "till2 never saw %s leave when its stream ended" % full)
        await asyncio.sleep(1.0)
        check(b.count_full("unavailable", full) == 1,
              "till2 saw %s leave once (%s): %d" % (full, how, b.count_full("unavailable", full)))


async def push_reply(args, passwords):
    """A kitchen screen written on the library's defaults: an order push
    (type set, the till's id, from the till) has no handler there, so the
    library answers it with feature-not-implemented, to the till. The till
    never receives that answer; a request of the screen to the till is
    relayed, and its answer comes back."""
    store = "store1@" + args.domain
    office = await open_store(args, passwords, ["kitchen1"])
    screen = await connect("kitchen1@%s/screen" % args.domain, passwords["kitchen1"], args)
    try:
        seen = []

        def record(stanza):
            if stanza.name == "iq":
                seen.append(stanza)
            return stanza
        office.add_filter("in", record)
        order_id = "order-" + uuid.uuid4().hex[:8]
        answer = await office.request("set", "order", {"store": store},
                                      [{"store": store, "order_id": order_id, "status": "OPEN",
                                        "daily_sequence": "-1", "created_on": now_text()}])
        oid = answer["id"]
        await until(lambda: any(iq["id"] == oid for iq in screen.iqs), "the screen got no push of the order")
        # After the library's answer to the push, the screen asks the till.
        ask = screen.Iq()
        ask["type"] = "get"
        ask["to"] = office.boundjid.full
        ask.xml.append(ET.Element("{urn:example:nothing}query"))
        try:
            await ask.send(timeout=WAIT)
            got = "result"
        except IqError as error:
            got = error.iq["error"]["condition"]
        check(got == "feature-not-implemented", "the screen's request reached the till and its answer came back (%s)" % got)
        answers = [iq for iq in seen if iq["id"] == oid and iq["type"] in ("result", "error")]
        check(not answers, "the till received no answer of the screen's to its order (%s)"
              % [str(iq) for iq in answers])
    finally:
        office.disconnect()
        screen.disconnect()


async def wrong_password(args, passwords):
    """aioxmpp, as its documentation shows a client: with a wrong password it
    reports an authentication failure (not a lost connection, after which it
    would try again and again), since the server leaves the stream open for
    another try; with the right one it logs in."""
    import aiosasl
    import aioxmpp
    import aioxmpp.connector
    import aioxmpp.security_layer

    def context():
        ctx = aioxmpp.security_layer.default_ssl_context()
        ctx.load_verify_locations(args.cafile)
        return ctx

    async def log_in(password):
        client = aioxmpp.PresenceManagedClient(
            aioxmpp.JID.fromstr("till1@%s/aio" % args.domain),
            aioxmpp.make_security_layer(password, ssl_context_factory=context),
            override_peer=[(args.host, args.port, aioxmpp.connector.STARTTLSConnector())])
        async with client.connected():
            pass

    try:
        await asyncio.wait_for(log_in("not-" + passwords["till1"]), WAIT)
    except aiosasl.AuthenticationFailure as error:
        check(True, "aioxmpp reports a wrong password as an authentication failure (%s)" % error)
    except Exception as error:  # noqa: BLE001 - what else the library raised is the finding
        raise Failed("aioxmpp reported a wrong password as %s: %s" % (type(error).__name__, error))
    else:
        raise Failed("aioxmpp logged in with a wrong password")
    await asyncio.wait_for(log_in(passwords["till1"]), WAIT)
    check(True, "aioxmpp logs in with the right password")


async def standard_clients(args, passwords):
    await wrong_password(args, passwords)
    a = await connect("till1@%s/laptop" % args.domain, passwords["till1"], args)
    b = await connect("till2@%s/phone" % args.domain, passwords["till2"], args)
    try:
        await subscription(a, b)
        await initial_presence(args, passwords, b)
        await roster_set(a, b)
        await pings(args, a, b)
        await vcard(a)
        await leaving(args, passwords, b)
        await push_reply(args, passwords)
        await revoke(a, b)
    finally:
        a.disconnect()
        b.disconnect()


if __name__ == "__main__":
    args, passwords = arguments("Two standard slixmpp clients: subscription, roster and vCard.")
    sys.exit(run(args, passwords, standard_clients))
