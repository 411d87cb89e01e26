#!/usr/bin/python3
"""Presence as standard XMPP clients (slixmpp on its defaults) expect it,
on one server process or, with --other-port, across two over one
database (till1's streams on the first process, till2 on the second):

- till1 asks for till2's presence and till2's client approves it (and asks
  back, as the library does): neither says anything more, yet each client
  shows the other online (RFC 6121 3.1.5: an approved subscription brings
  the contact's current presence);
- a second stream of till1 logs in: the first sees it come, it learns
  that the first is online, and when it says it leaves the first sees it
  go (RFC 6121 4.2.2, 4.5.2: an account's own resources see each other);
- till1 removes till2 from its roster: both rosters are pushed what is
  stored (till2 out of till1's, till1 out of till2's), no friend row is
  left, each sees the other go offline, and neither one's presences reach
  the other any more (RFC 6121 2.5.2: a remove ends both directions).

Run by tests/examples/run_example.sh (with ZV_EXAMPLE_PROCESSES=2 for the
two-process run).
"""
import asyncio
import os
import sys

from standard_clients import check, connect, rows, until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from zvstation import arguments, run  # noqa: E402


def elsewhere(args):
    """The arguments of the second process (the first when there is one only)."""
    class Copy:
        pass

    copy = Copy()
    copy.__dict__.update(vars(args))
    if args.other_port:
        copy.port = args.other_port
    return copy


async def approved_subscription_brings_presence(ann, bob):
    a_jid, b_jid = ann.boundjid.bare, bob.boundjid.bare
    ann.send_presence_subscription(pto=b_jid)
    await until(lambda: ann.client_roster[b_jid]["to"] and ann.client_roster[b_jid]["from"]
                and bob.client_roster[a_jid]["to"] and bob.client_roster[a_jid]["from"],
                "the rosters never showed a subscription both ways")
    await until(lambda: bob.boundjid.resource in ann.client_roster[b_jid].resources,
                "till1's client never showed till2 online after the approval (%s)"
                % list(ann.client_roster[b_jid].resources))
    await until(lambda: ann.boundjid.resource in bob.client_roster[a_jid].resources,
                "till2's client never showed till1 online after the approval (%s)"
                % list(bob.client_roster[a_jid].resources))
    check(True, "an approved subscription brought each side the other's presence")


async def own_resources(args, passwords, ann):
    # An account of no store is served by one process (the one that holds
    # it): its second stream logs in where its first is.
    tablet = await connect("till1@%s/tablet" % args.domain, passwords["till1"], args)
    try:
        full = tablet.boundjid.full
        await until(lambda: ann.count_full("available", full) >= 1,
                    "till1's first stream never saw its second come")
        await until(lambda: tablet.count_full("available", ann.boundjid.full) >= 1,
                    "till1's second stream was not told that its first is online")
        tablet.send_presence(ptype="unavailable")
        await until(lambda: ann.count_full("unavailable", full) >= 1,
                    "till1's first stream never saw its second say it leaves")
        await asyncio.sleep(1.0)
        check(ann.count_full("available", full) == 1 and ann.count_full("unavailable", full) == 1,
              "till1's first stream saw its second come and go once each (%d, %d)"
              % (ann.count_full("available", full), ann.count_full("unavailable", full)))
        check(tablet.count_full("available", full) == 0, "a stream is not sent its own presence")
    finally:
        tablet.disconnect()


async def removed(ann, bob):
    a_jid, b_jid = ann.boundjid.bare, bob.boundjid.bare
    gone_a = bob.count_full("unavailable", ann.boundjid.full)
    gone_b = ann.count_full("unavailable", bob.boundjid.full)
    await ann.del_roster_item(b_jid)
    await until(lambda: b_jid not in [str(j) for j in ann.client_roster] or
                ann.client_roster[b_jid]["subscription"] in ("none", "remove"),
                "till1's roster still holds till2 (%s)" % ann.client_roster[b_jid]["subscription"])
    await until(lambda: not bob.client_roster[a_jid]["to"] and not bob.client_roster[a_jid]["from"],
                "till2's roster was not told that till1 removed him (%s)" % bob.client_roster[a_jid]["subscription"])
    for client, other in ((ann, b_jid), (bob, a_jid)):
        answer = await client.get_roster(timeout=15)
        check(other not in [str(j) for j in answer["roster"]["items"]],
              "%s's stored roster no longer holds %s" % (client.boundjid.bare, other))
    pairs = rows("SELECT gid_self, gid_friend FROM roaster_tb WHERE gid_self IN ('%s', '%s') AND gid_friend IN ('%s', '%s')"
                 % (a_jid, b_jid, a_jid, b_jid))
    check(pairs == [], "no friend row is left: %s" % pairs)
    await until(lambda: bob.count_full("unavailable", ann.boundjid.full) > gone_a, "till2 did not see till1 go offline")
    await until(lambda: ann.count_full("unavailable", bob.boundjid.full) > gone_b, "till1 did not see till2 go offline")
    seen_a, seen_b = bob.count("available", a_jid), ann.count("available", b_jid)
    ann.send_presence(pstatus="after the remove")
    bob.send_presence(pstatus="after the remove")
    await asyncio.sleep(1.0)
    check(bob.count("available", a_jid) == seen_a and ann.count("available", b_jid) == seen_b,
          "neither one's presences reach the other any more")


async def presence_rounds(args, passwords):
    ann = await connect("till1@%s/phone" % args.domain, passwords["till1"], args)
    bob = await connect("till2@%s/desk" % args.domain, passwords["till2"], elsewhere(args))
    try:
        await approved_subscription_brings_presence(ann, bob)
        await own_resources(args, passwords, ann)
        await removed(ann, bob)
    finally:
        ann.disconnect()
        bob.disconnect()


def extra(parser):
    parser.add_argument("--other-port", type=int, default=0, help="a second process's station port")


if __name__ == "__main__":
    args, passwords = arguments(__doc__, extra)
    sys.exit(run(args, passwords, presence_rounds))
