#!/usr/bin/python3
"""A store's copies and refusals as the example stations' code
(examples/zvstation.py, slixmpp) sees them, on one server process or, with
--other-port, with the tills logging in to the process that does not serve
the store (they follow see-other-host to the one that does):

- an order line set one of whose lines is not stored (its id is one the
  database takes for a stored line's, spelled otherwise): the writer gets
  that line in its place marked ERROR, while the other till's copy carries
  the line stored alone, as a `result` without the writer's error, so its
  last copy of each line is the stored one; a set that stores none of its
  lines goes to no other till;
- the same for a version set: a counter the database refuses (its status
  too long) is answered to its writer alone, the copy is a `result`
  carrying the counters stored, and a set that stores none goes to no one;
- a till that tries to register another station is refused, and the answer
  says why (a station registers itself only); nothing is written.

Run by tests/examples/run_example.sh (with ZV_EXAMPLE_PROCESSES=2 for the
two-process run).
"""
import asyncio
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from presence_rounds import elsewhere, extra  # noqa: E402
from standard_clients import check, rows  # noqa: E402
from zvstation import Failed, arguments, has, login, open_store, rows_of, run  # noqa: E402


async def nothing_of(station, request_id, then):
    """`then` (a coroutine) sends a set whose copy reaches `station`; the
    copies of a store leave in the order its sets were answered, so no
    stanza of `request_id` may have come before that copy. Returns it."""
    after = await then
    copy = await station.wait_push(lambda iq: iq["id"] == after["id"])
    for iq in station.pushes:
        if iq["id"] == request_id:
            raise Failed("a set that stored nothing reached another till: %s" % iq)
    return copy


def is_clean_result(iq):
    return iq["type"] == "result" and iq.xml.find("{jabber:client}error") is None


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
        check(is_clean_result(copy), "the other till's copy is a result without the writer's error: %s %s"
              % (copy["type"], copy["error"]["text"]))
        check(rows("SELECT name FROM order_detail_tb WHERE id='%s'" % stored_id) == [["Soup"]],
              "the line stored is as it was")

        # None stored: no copy, nor a re-announcement of the order.
        none = await till1.request("set", "lines", {"store": store},
                                   [{"id": stored_id.upper(), "order_id": order_id, "store": store, "name": "Tea",
                                     "count": "2"}], allow_error=True)
        check(none["type"] == "error", "a set that stores none of its lines is answered error")
        await nothing_of(till2, none["id"], till1.request("set", "lines", {"store": store}, [
            {"id": "ln-" + uuid.uuid4().hex[:8], "order_id": order_id, "store": store, "name": "Jam", "count": "1"}]))
        check(True, "a set that stored none of its lines reached no other till")

        # A version set: the refused counter is its writer's alone.
        good, bad = "w-" + uuid.uuid4().hex[:8], "w-" + uuid.uuid4().hex[:8]
        answer = await till1.request("set", "version", {"store": store, "version": "0"},
                                     [{"bjid": store, "table_name": good, "version": "3", "status": "ok"},
                                      {"bjid": store, "table_name": bad, "version": "3", "status": "x" * 60}],
                                     allow_error=True)
        check(answer["type"] == "error"
              and [r.get("status") for r in rows_of(answer, "version")] == ["ok", "ERROR"],
              "the refused counter is answered to its writer in its place, marked ERROR: %s"
              % rows_of(answer, "version"))
        copy = await till2.wait_push(lambda iq: iq["id"] == answer["id"] and has(iq, "version"))
        check([r.get("table_name") for r in rows_of(copy, "version")] == [good] and is_clean_result(copy),
              "the other till's copy is a result carrying the stored counter alone: %s %s"
              % (copy["type"], rows_of(copy, "version")))
        none = await till1.request("set", "version", {"store": store, "version": "0"},
                                   [{"bjid": store, "table_name": bad, "version": "4", "status": "x" * 60}],
                                   allow_error=True)
        check(none["type"] == "error", "a version set that stores nothing is answered error")
        await nothing_of(till2, none["id"], till1.request("set", "version", {"store": store, "version": "0"}, [
            {"bjid": store, "table_name": good, "version": "5", "status": "ok"}]))
        check(True, "a version set that stored nothing reached no other till")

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
