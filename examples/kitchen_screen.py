#!/usr/bin/python3
"""A kitchen screen: shows each order whose lines a till sends, and marks
it ready when the kitchen is done.

The screen is a station of the store (registered in urn:xmpp:zvstation).
It sends nothing to see orders: every change of the store's orders and
order lines reaches it as a push at its bare JID. On a push of order lines
(urn:xmpp:zvorderdetails) it reads the order and all of its lines:

- the order by its `order_id` (a get of urn:xmpp:zvorder);
- the lines by their `id`: a get of order lines selects by `id` only (a
  get row that names only `order_id` answers nothing), so the screen first
  finds the ids of the order's lines with an id search
  (urn:xmpp:zvorderdetailssearch, a SELECT the station writes), then reads
  those lines.

When the kitchen is done it writes a status row of the order
(urn:xmpp:zvorderstatus, `status` READY), which the server pushes to every
station of the store: the till that took the order sees it is ready.
The order stanza that follows a lines push (a re-announcement: same id,
every field but `order_id` at its default) is only a hint to fetch the
order again; the screen never shows it as the order.

    python3 examples/kitchen_screen.py --cafile data/cert.pem --password-file passwords.json

runs the screen until stopped (passwords.json: {"kitchen1": "..."}). The
screen must be registered for store1 first, by the store's account, an
owner or an employee (a station registers itself only):
examples/reference_till.py does it for every station its password file
names; the screen refuses to start, saying so, when it is not.
With --demo it also logs in the store's account and till1, registers
till1 and kitchen1 for the store, has till1 send an order of two lines,
and stops once till1 has seen the order marked ready (the test suite
runs it so against a real server).
"""
import asyncio
import sys
import uuid

from zvstation import Failed, arguments, check_registered, has, login, now_text, open_store, rows_of, run, sql_text


async def ticket(screen, store, order_id):
    """The order and its lines, as the kitchen shows them."""
    answer = await screen.request("get", "order", {"store": store}, [{"order_id": order_id}])
    orders = rows_of(answer, "order")
    if not orders:
        raise Failed("order %s not found" % order_id)
    found = await screen.request("get", "linesearch",
                                 {"sql": "SELECT id FROM order_detail_tb WHERE order_id = %s" % sql_text(order_id)})
    ids = [row["id"] for row in rows_of(found, "linesearch")]
    lines = []
    if ids:
        answer = await screen.request("get", "lines", {"store": store}, [{"id": i} for i in ids])
        # Lines of status VOID or DELETE were taken back by the till.
        lines = [row for row in rows_of(answer, "lines") if row.get("status") not in ("VOID", "DELETE")]
    return orders[0], lines


def show(order, lines):
    print("---- order %s  (number of the day %s, table %s)"
          % (order["order_id"], order.get("daily_sequence", ""), order.get("table_id", "-")))
    for line in lines:
        print("  %3s x %s" % (line.get("count", "1"), line.get("name", line.get("menu_id", "?"))))
    sys.stdout.flush()


async def serve(screen, store, tickets=0):
    """Shows each order whose lines change; marks it READY. Stops after
    `tickets` orders (0: never). Returns the orders shown, with their lines."""
    shown = []
    while tickets == 0 or len(shown) < tickets:
        push = await screen.wait_push(lambda iq: has(iq, "lines"), seconds=3600)
        for order_id in sorted({row["order_id"] for row in rows_of(push, "lines") if row.get("order_id")}):
            order, lines = await ticket(screen, store, order_id)
            show(order, lines)
            # Cooked: the status row goes to every station of the store.
            await screen.request("set", "orderstatus", {"store": store},
                                 [{"order_id": order_id, "store": store, "station": screen.boundjid.bare,
                                   "status": "READY", "name": "kitchen", "time_stamp": now_text()}])
            shown.append((order, lines))
    return shown


async def demo(args, passwords):
    store = "store1@" + args.domain
    office = await open_store(args, passwords, ["till1", "kitchen1"])
    screen = await login("kitchen1@%s/screen" % args.domain, passwords["kitchen1"], args)
    till = await login("till1@%s/till" % args.domain, passwords["till1"], args)
    kitchen = asyncio.ensure_future(serve(screen, store, tickets=1))

    order_id = "order-" + uuid.uuid4().hex[:8]
    await till.request("set", "order", {"store": store},
                       [{"store": store, "order_id": order_id, "status": "OPEN", "table_id": "T4",
                         "price_with_tax": "13", "daily_sequence": "-1", "created_on": now_text()}])
    await till.request("set", "lines", {"store": store},
                       [{"id": order_id + "-1", "order_id": order_id, "store": store, "menu_id": "soup",
                         "name": "Soup", "count": "2", "unit_price": "4.5"},
                        {"id": order_id + "-2", "order_id": order_id, "store": store, "menu_id": "bread",
                         "name": "Bread", "count": "1", "unit_price": "4"}])
    ready = await till.wait_push(lambda iq: any(row.get("order_id") == order_id and row.get("status") == "READY"
                                                for row in rows_of(iq, "orderstatus")))
    print("till1: order", order_id, "is ready (from %s)" % ready["from"])
    shown = await asyncio.wait_for(kitchen, 15)
    order, lines = shown[0]
    if order["order_id"] != order_id or sorted(l["name"] for l in lines) != ["Bread", "Soup"]:
        raise Failed("the screen showed %s with %s" % (order["order_id"], [l.get("name") for l in lines]))
    for station in (office, screen, till):
        station.disconnect()
    print("kitchen screen: the order was shown and marked ready")


async def screen_only(args, passwords):
    store = "store1@" + args.domain
    screen = await login("kitchen1@%s/screen" % args.domain, passwords["kitchen1"], args)
    await check_registered(screen, store)
    print("kitchen screen of", store, "waiting for orders")
    sys.stdout.flush()
    await serve(screen, store)


def main():
    args, passwords = arguments(__doc__.split("\n\n")[0], lambda p: p.add_argument(
        "--demo", action="store_true", help="send one order from till1 and stop once it is ready"))
    if args.demo:
        return run(args, passwords, demo)
    return run(args, passwords, screen_only, seconds=None)


if __name__ == "__main__":
    sys.exit(main())
