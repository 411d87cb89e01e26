#!/usr/bin/python3
"""A station sent to another process (see-other-host) follows it with the
example stations' code (examples/zvstation.py, slixmpp):

- two server processes over one database; store1's office logs in to the
  first, which so serves store1;
- till1 of store1 logs in to the second: its stream is closed with
  see-other-host naming the first process; the station logs in there and
  its request, sent before it was moved, is answered there;
- there it meets the office: a change of the office reaches it.

Run by tests/examples/run_example.sh with ZV_EXAMPLE_PROCESSES=2.
"""
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from zvstation import Failed, arguments, login, now_text, open_store, rows_of, run  # noqa: E402


async def follow(args, passwords):
    office = await open_store(args, passwords, ["till1"])
    store = "store1@" + args.domain

    class Second:
        pass

    second = Second()
    second.__dict__.update(vars(args))
    second.port = args.other_port
    till = await login("till1@%s/till" % args.domain, passwords["till1"], second)
    answer = await till.request("get", "store", {"store": store}, [{"owner": store, "store": store}])
    if till.address[1] != args.port:
        raise Failed("till1 is served at port %d, not by the process that serves store1 (%d)"
                     % (till.address[1], args.port))
    if till.redirects != 0 or not rows_of(answer, "store"):
        raise Failed("till1's request was not answered where it was sent: %s" % answer)

    order_id = str(uuid.uuid4())
    await office.request("set", "order", {"store": store},
                         [{"store": store, "order_id": order_id, "status": "OPEN", "price_with_tax": "13",
                           "daily_sequence": "-1", "created_on": now_text()}])
    await till.wait_push(lambda iq: any(r.get("order_id") == order_id for r in rows_of(iq, "order")))
    print("till1 sent to port %d and served there" % args.port)
    for station in (till, office):
        station.disconnect()


def extra(parser):
    parser.add_argument("--other-port", type=int, required=True, help="the second process's station port")


if __name__ == "__main__":
    args, passwords = arguments(__doc__, extra)
    sys.exit(run(args, passwords, follow))
