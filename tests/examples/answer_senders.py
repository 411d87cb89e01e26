#!/usr/bin/python3
"""Answers say who answered (RFC 6120 8.1.2.1), as a library that matches
an answer by its sender and its id sees them: aioxmpp 0.13 (Debian package
python3-aioxmpp) on its defaults, as a till of store1. Each request must be
answered, and the library must take the answer for it (it drops one from
another sender and times out):

- the till's own requests in the server's namespaces sent without `to`
  (answered without `from`): a `urn:xmpp:zvmenu` set and get, a
  `urn:xmpp:zvsearch` get, a `urn:xmpp:zvsettings` set, a
  `urn:xmpp:zvstation` get, a refused `urn:xmpp:zvmenu` set (another
  store's) and a namespace the server does not serve;
- the same sent `to` the domain (answered from the domain);
- pings (XEP-0199) without `to`, to the domain, to an account's bare JID
  (logged in, and logged in nowhere) and to a stream's full JID: each
  answered from the address pinged;
- the other till of the store (slixmpp, the example stations' code) gets
  the copy of the menu set in its own form: the till's id, type `result`,
  `from` the till's full JID.

Run by tests/examples/run_example.sh like the example stations.
"""
import asyncio
import logging
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from standard_clients import check, rows  # noqa: E402
from zvstation import WAIT, Failed, arguments, login, open_store, run  # noqa: E402

try:
    import aioxmpp  # noqa: E402
    import aioxmpp.ping  # noqa: E402
    import aioxmpp.security_layer  # noqa: E402
    import aioxmpp.xso as xso  # noqa: E402
except ImportError:
    print("failed: python3-aioxmpp is not installed (scripts/test.sh installs it)", file=sys.stderr)
    sys.exit(1)


def zv_query(ns, query_attrs, item_attrs):
    """An aioxmpp payload class for one `query` namespace of the server,
    its rows `item` elements with the attributes named."""
    def attrs(names):
        return {("id_" if n == "id" else n): xso.Attr(n, default=None) for n in names}

    drop = {"UNKNOWN_ATTR_POLICY": xso.UnknownAttrPolicy.DROP, "UNKNOWN_CHILD_POLICY": xso.UnknownChildPolicy.DROP}
    item = type(xso.XSO)("Item", (xso.XSO,), dict(TAG=(ns, "item"), **drop, **attrs(item_attrs)))
    query = type(xso.XSO)("Query", (xso.XSO,),
                          dict(TAG=(ns, "query"), rows=xso.ChildList([item]), **drop, **attrs(query_attrs)))
    aioxmpp.IQ.as_payload_class(query)
    return query, item


MENU, MENU_ITEM = zv_query("urn:xmpp:zvmenu", ["store", "version"], ["id", "name", "store", "status", "unit_price"])
SEARCH, _ = zv_query("urn:xmpp:zvsearch", ["search"], ["jid"])
SETTINGS, SETTINGS_ITEM = zv_query("urn:xmpp:zvsettings", ["store"], ["id", "bjid", "name", "value", "store"])
STATION, STATION_ITEM = zv_query("urn:xmpp:zvstation", ["store"], ["store", "station", "status"])
NOSUCH, _ = zv_query("urn:xmpp:zvnosuchthing", [], ["id"])


def menu_rows(iq):
    """The ids of the menu rows a stanza slixmpp received carries (None
    when it carries no menu query)."""
    q = iq.xml.find("{urn:xmpp:zvmenu}query")
    return None if q is None else [i.get("id") for i in q.findall("{urn:xmpp:zvmenu}item")]


def query(cls, item_cls=None, rows_=(), **attrs):
    q = cls()
    for key, value in attrs.items():
        setattr(q, key, value)
    for values in rows_:
        row = item_cls()
        for key, value in values.items():
            setattr(row, "id_" if key == "id" else key, value)
        q.rows.append(row)
    return q


async def aioxmpp_till(jid, password, args):
    """A till on aioxmpp's defaults: STARTTLS on the server's port, the
    server's certificate checked against its authority."""
    def context():
        ctx = aioxmpp.security_layer.default_ssl_context()
        ctx.load_verify_locations(args.cafile)
        return ctx

    client = aioxmpp.PresenceManagedClient(
        aioxmpp.JID.fromstr(jid),
        aioxmpp.make_security_layer(password, ssl_context_factory=context),
        override_peer=[(args.host, args.port, aioxmpp.connector.STARTTLSConnector())])
    client.presence = aioxmpp.PresenceState(True)
    started = asyncio.get_event_loop().create_future()
    client.on_stream_established.connect(lambda: started.done() or started.set_result(True))
    client.on_failure.connect(lambda error: started.done() or started.set_exception(error))
    await asyncio.wait_for(started, WAIT)
    return client


async def answered(client, what, iq):
    """The answer the library took for `iq`: its payload, or the error it
    raised; Failed when it took none (a time-out)."""
    try:
        return await client.send(iq, timeout=WAIT)
    except aioxmpp.errors.XMPPError as error:
        return error
    except TimeoutError:
        raise Failed("%s: the library took no answer in %d s (its sender is not who was asked)" % (what, WAIT))


async def answer_senders(args, passwords):
    domain = args.domain
    store = "store1@" + domain
    office = await open_store(args, passwords, ["till1", "till2"])
    till2 = await login("till2@%s/till" % domain, passwords["till2"], args)
    till1 = await aioxmpp_till("till1@%s/till" % domain, passwords["till1"], args)
    server = aioxmpp.JID.fromstr(domain)
    try:
        for to, form in ((None, "without `to`"), (server, "to the domain")):
            menu_id = "m-" + uuid.uuid4().hex[:8]
            iq = aioxmpp.IQ(type_=aioxmpp.IQType.SET, to=to,
                            payload=query(MENU, MENU_ITEM, [{"id": menu_id, "name": "Soup", "store": store,
                                                             "status": "ACTIVE", "unit_price": "4.5"}], store=store))
            got = await answered(till1, "a menu set " + form, iq)
            check(isinstance(got, MENU) and [r.id_ for r in got.rows] == [menu_id],
                  "a menu set %s is answered with its row" % form)
            check(rows("SELECT name FROM menu_tb WHERE id='%s'" % menu_id) == [["Soup"]], "its row is stored")
            # The other till's copy keeps its form: the till's id and address.
            copy = await till2.wait_push(lambda i: i["id"] == iq.id_ and menu_rows(i) is not None)
            check(copy["type"] == "result" and copy["from"].full == "till1@%s/till" % domain
                  and menu_rows(copy) == [menu_id],
                  "the other till's copy %s: %s from %s" % (form, copy["type"], copy["from"]))

            got = await answered(till1, "a menu get " + form,
                                 aioxmpp.IQ(type_=aioxmpp.IQType.GET, to=to,
                                            payload=query(MENU, MENU_ITEM, [{"id": menu_id}], store=store)))
            check(isinstance(got, MENU) and [r.name for r in got.rows] == ["Soup"], "a menu get %s" % form)

            got = await answered(till1, "a search " + form,
                                 aioxmpp.IQ(type_=aioxmpp.IQType.GET, to=to, payload=query(SEARCH, search="till")))
            check(isinstance(got, SEARCH) and len(got.rows) >= 2, "a search %s is answered" % form)

            got = await answered(till1, "a settings set " + form,
                                 aioxmpp.IQ(type_=aioxmpp.IQType.SET, to=to,
                                            payload=query(SETTINGS, SETTINGS_ITEM,
                                                          [{"bjid": "till1@" + domain, "name": "printer",
                                                            "value": "kitchen", "store": store}], store=store)))
            check(isinstance(got, SETTINGS), "a settings set %s is answered" % form)

            got = await answered(till1, "a station get " + form,
                                 aioxmpp.IQ(type_=aioxmpp.IQType.GET, to=to,
                                            payload=query(STATION, STATION_ITEM,
                                                          [{"store": store, "station": "till1@" + domain}],
                                                          store=store)))
            check(isinstance(got, STATION) and [r.status for r in got.rows] == ["ACTIVE"],
                  "a station get %s is answered" % form)

            refused = await answered(till1, "a refused menu set " + form,
                                     aioxmpp.IQ(type_=aioxmpp.IQType.SET, to=to,
                                                payload=query(MENU, MENU_ITEM,
                                                              [{"id": menu_id + "x", "store": "store2@" + domain}],
                                                              store="store2@" + domain)))
            check(isinstance(refused, aioxmpp.errors.XMPPError), "a refused set %s is answered error: %r"
                  % (form, refused))

            unserved = await answered(till1, "a request the server does not serve " + form,
                                      aioxmpp.IQ(type_=aioxmpp.IQType.GET, to=to, payload=query(NOSUCH)))
            check(isinstance(unserved, aioxmpp.errors.XMPPError)
                  and unserved.condition == aioxmpp.ErrorCondition.FEATURE_NOT_IMPLEMENTED,
                  "a request the server does not serve %s is answered: %r" % (form, unserved))

        # Pings, each answered from the address pinged.
        for peer, what in ((None, "no one (no `to`)"), (server, "the domain"),
                           (aioxmpp.JID.fromstr("till2@" + domain), "a logged-in account's bare JID"),
                           (aioxmpp.JID.fromstr("kitchen1@" + domain), "an account logged in nowhere"),
                           (aioxmpp.JID.fromstr(str(till2.boundjid.full)), "a stream's full JID")):
            got = await answered(till1, "a ping to " + what,
                                 aioxmpp.IQ(type_=aioxmpp.IQType.GET, to=peer, payload=aioxmpp.ping.Ping()))
            check(not isinstance(got, aioxmpp.errors.XMPPError), "a ping to %s is answered result: %r" % (what, got))
        # A stream that does not exist: an error, from it.
        gone = await answered(till1, "a ping to a stream that does not exist",
                              aioxmpp.IQ(type_=aioxmpp.IQType.GET, to=aioxmpp.JID.fromstr("till2@%s/gone" % domain),
                                         payload=aioxmpp.ping.Ping()))
        check(isinstance(gone, aioxmpp.errors.XMPPError)
              and gone.condition == aioxmpp.ErrorCondition.SERVICE_UNAVAILABLE,
              "a ping to a stream that does not exist is answered service-unavailable: %r" % gone)
    finally:
        till1.presence = aioxmpp.PresenceState(False)
        for station in (till2, office):
            station.disconnect()
        await asyncio.sleep(0.2)


if __name__ == "__main__":
    args, passwords = arguments(__doc__)
    # aioxmpp warns of every answer it cannot match: shown, as they tell
    # what went wrong.
    logging.getLogger("aioxmpp").setLevel(logging.WARNING)
    sys.exit(run(args, passwords, answer_senders))
