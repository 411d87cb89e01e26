#!/usr/bin/python3
"""A store's copies and refusals as the example stations' code
(examples/zvstation.py, slixmpp) sees them, on one server process or, with
--other-port, with the tills logging in to the process that does not serve
the store (they follow see-other-host to the one that does):

- an order line set one of whose lines is not stored (its id is one the
  database takes for a stored line's, spelled otherwise): the writer gets
  that line in its place marked ERROR, while the other till's copy carries
  the line stored alone, so its last copy of each line is the stored one;
- a till that tries to register another station is refused, and the answer
  says why (a station registers itself only); nothing is written.

Run by tests/examples/run_example.sh (with ZV_EXAMPLE_PROCESSES=2 for the
two-process run).
"""
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from presence_rounds import elsewhere, extra  # noqa: E402
from standard_clients import check, rows  # noqa: E402
from zvstation import arguments, has, login, open_store, rows_of, run  # noqa: E402


async def store_copies(args, passwords):
    store = "store1@" + args.domain
    office = await open_store(args, passwords, ["till1", "till2"])
    # The tills log in to the other process when there are two.
    there = elsewhere(args)
    till1 = await login("till1@%s/till" % args.domain, passwords["till1"], there)
    till2 = await login("till2@%s/till" % args.domain, passwords["till2"], there)
    try:
        order_id = "o-" + uuid.uuid4().hex[:8]
        stored_id = "kq-" + uuid.uuid4().hex[:8]
        first = await till1.request("set", "lines", {"store": store},
                                    [{"id": stored_id, "order_id": order_id, "store": store, "name": "Soup",
                                      "count": "1"}])
        await till2.wait_push(lambda iq: iq["id"] == first["id"] and has(iq, "lines"))

        new_id = "ln-" + uuid.uuid4().hex[:8]
        answer = await till1.request("set", "lines", {"store": store},
                                     [{"id": stored_id.upper(), "order_id": order_id, "store": store,
                                       "name": "Tea", "count": "2"},
                                      {"id": new_id, "order_id": order_id, "store": store, "name": "Bread",
                                       "count": "1"}], allow_error=True)
        answered = rows_of(answer, "lines")
        check(answer["type"] == "error" and [r.get("status", "") for r in answered] == ["ERROR", ""],
              "the line not stored is answered in its place, marked ERROR: %s %s" % (answer["type"], answered))
        copy = await till2.wait_push(lambda iq: iq["id"] == answer["id"] and has(iq, "lines"))
        check([r.get("id") for r in rows_of(copy, "lines")] == [new_id],
              "the other till's copy carries the line stored alone: %s" % rows_of(copy, "lines"))
        check(rows("SELECT name FROM order_detail_tb WHERE id='%s'" % stored_id) == [["Soup"]],
              "the line stored is as it was")

        refused = await till1.request("set", "station", {"store": store},
                                      [{"store": store, "station": "kitchen1@" + args.domain, "status": "ACTIVE"}],
                                      allow_error=True)
        why = refused["error"]["text"]
        check(refused["type"] == "error" and refused["error"]["condition"] == "forbidden"
              and "a station registers itself only" in why,
              "a till registering another station is told why: %s" % why)
        check(rows("SELECT COUNT(*) FROM station_tb WHERE station='kitchen1@%s'" % args.domain) == [["0"]],
              "the other station is not registered")
    finally:
        for station in (till1, till2, office):
            station.disconnect()


if __name__ == "__main__":
    args, passwords = arguments(__doc__, extra)
    sys.exit(run(args, passwords, store_copies))
