#!/usr/bin/python3
"""The example kitchen screen and card terminal without --demo, as
docs/examples.md has them run beside tills of one's own:

- before the store registered them, each refuses to start and says why (a
  station registers itself only: the store's account, an owner or an
  employee registers it), rather than sitting connected and receiving
  nothing;
- examples/reference_till.py registers the stations its password file
  names, the screen and the terminal with the tills;
- then both start, and the screen shows an order a till sends and marks it
  ready, which the till sees.

Run by tests/examples/run_example.sh like the example stations.
"""
import asyncio
import os
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from standard_clients import check, rows  # noqa: E402
from kitchen_screen import serve  # noqa: E402
from zvstation import Failed, WAIT, arguments, check_registered, login, now_text, rows_of, run  # noqa: E402


async def refused(jid, password, args, store):
    station = await login(jid, password, args)
    try:
        await check_registered(station, store)
    except Failed as error:
        return str(error)
    finally:
        station.disconnect()
    return ""


async def own_stations(args, passwords):
    domain = args.domain
    store = "store1@" + domain
    for jid, name in (("kitchen1@%s/screen" % domain, "kitchen1"), ("pax1@%s/terminal" % domain, "pax1")):
        why = await refused(jid, passwords[name], args, store)
        check("no registered station of " + store in why and "the store's account, an owner or an employee" in why,
              "%s without registration refuses to start: %s" % (name, why))

    # The reference till, as an operator runs it (the accounts exist).
    till_run = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                                      "reference_till.py"),
         "--host", args.host, "--port", str(args.port), "--domain", domain, "--cafile", args.cafile,
         "--password-file", args.password_file], capture_output=True, text=True, timeout=180)
    check(till_run.returncode == 0,
          "the reference till went through" + ("" if till_run.returncode == 0 else ": " + till_run.stderr[-500:]))
    check(sorted(rows("SELECT station, status FROM station_tb WHERE store='%s' AND station IN ('kitchen1@%s', "
                      "'pax1@%s')" % (store, domain, domain)))
          == [["kitchen1@" + domain, "ACTIVE"], ["pax1@" + domain, "ACTIVE"]],
          "the reference till registered the screen and the terminal")

    screen = await login("kitchen1@%s/screen" % domain, passwords["kitchen1"], args)
    pax = await login("pax1@%s/terminal" % domain, passwords["pax1"], args)
    till = await login("till1@%s/till" % domain, passwords["till1"], args)
    try:
        await check_registered(screen, store)
        await check_registered(pax, store)
        kitchen = asyncio.ensure_future(serve(screen, store, tickets=1))
        order_id = "order-" + uuid.uuid4().hex[:8]
        await till.request("set", "order", {"store": store},
                           [{"store": store, "order_id": order_id, "status": "OPEN", "daily_sequence": "-1",
                             "created_on": now_text()}])
        await till.request("set", "lines", {"store": store},
                           [{"id": order_id + "-1", "order_id": order_id, "store": store, "name": "Soup",
                             "count": "1", "unit_price": "4.5"}])
        await till.wait_push(lambda iq: any(row.get("order_id") == order_id and row.get("status") == "READY"
                                            for row in rows_of(iq, "orderstatus")))
        shown = await asyncio.wait_for(kitchen, WAIT)
        check(shown[0][0]["order_id"] == order_id, "the screen showed the till's order and marked it ready")
    finally:
        for station in (screen, pax, till):
            station.disconnect()


if __name__ == "__main__":
    args, passwords = arguments(__doc__)
    sys.exit(run(args, passwords, own_stations, seconds=240))
