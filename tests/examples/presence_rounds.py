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
  the other any more (RFC 6121 2.5.2: a remove ends both directions);
- till1 asks kitchen1 (logged in nowhere) and till2, naming each in another
  spelling the database takes for the name: the request to kitchen1 waits
  under its stored name, the one to till2 reaches him at once, and they are
  friends both ways again;
- one side's revocation leaves the other direction in both rosters (RFC
  6121 3.2, 3.3): till1's `unsubscribe` leaves till1 `from` and till2 `to`
  (pushes and gets alike), and till1's presences still reach till2 while
  till2's no longer reach till1; after asking again, till1's
  `unsubscribed` leaves till1 `to` and till2 `from`; once nothing is left
  between them, each is out of the other's roster;
- a vCard get to an address that is no account is answered as a ping to
  it is (the condition, from that address).

Run by tests/examples/run_example.sh (with ZV_EXAMPLE_PROCESSES=2 for the
two-process run).
"""
import asyncio
import os
import sys

from slixmpp.exceptions import IqError  # noqa: E402

from standard_clients import check, connect, quiet, rows, until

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


def pair_rows(a_jid, b_jid):
    """The friend rows and the waiting requests between two accounts."""
    friends = rows("SELECT gid_self, gid_friend FROM roaster_tb WHERE gid_self IN ('%s', '%s') AND gid_friend IN "
                   "('%s', '%s') ORDER BY gid_self" % (a_jid, b_jid, a_jid, b_jid))
    waiting = rows("SELECT gid_from, gid_to, type FROM presence_tb WHERE gid_from IN ('%s', '%s') AND gid_to IN "
                   "('%s', '%s')" % (a_jid, b_jid, a_jid, b_jid))
    return friends, waiting


async def asked_under_another_spelling(ann, bob):
    """A request naming an account in another spelling (an accent the
    database folds, which a client's JID preparation keeps) is kept under
    the account's stored name while it waits, and reaches an account that
    is online at once; the two become friends both ways."""
    a_jid, b_jid = ann.boundjid.bare, bob.boundjid.bare
    kitchen = "kitchen1@" + ann.boundjid.domain
    ann.send_presence_subscription(pto=kitchen.replace("i", "\u00ed", 1))
    waiting = "SELECT gid_to FROM presence_tb WHERE gid_from='%s' AND gid_to='%s'" % (a_jid, kitchen)
    await until(lambda: len(rows(waiting)) == 1, "the request to kitchen1 (logged in nowhere) was not kept")
    kept = rows(waiting + " AND BINARY gid_to='%s'" % kitchen)
    check(kept == [[kitchen]], "the request waits under kitchen1's stored name: %s" % rows(waiting))
    ann.send_presence(pto=kitchen, ptype="unsubscribe")
    await until(lambda: rows(waiting) == [], "the request to kitchen1 was not withdrawn")
    spelled = b_jid.replace("i", "\u00ed", 1)
    asked = bob.count("subscribe", a_jid)
    ann.send_presence_subscription(pto=spelled)
    await until(lambda: bob.count("subscribe", a_jid) > asked,
                "the request to %s did not reach till2 while he is online" % spelled)
    await until(lambda: ann.client_roster[b_jid]["subscription"] == "both"
                and bob.client_roster[a_jid]["subscription"] == "both",
                "the rosters never showed a subscription both ways: %s / %s"
                % (ann.client_roster[b_jid]["subscription"], bob.client_roster[a_jid]["subscription"]))
    await quiet(ann, bob)
    friends, waiting = pair_rows(a_jid, b_jid)
    check(sorted(friends) == sorted([[a_jid, b_jid], [b_jid, a_jid]]) and waiting == [],
          "friends both ways under the stored names, no request left: %s %s" % (friends, waiting))


async def rosters_say(ann, bob, expected_a, expected_b, what):
    """Both clients' rosters (as pushed) and both roster gets say the
    expected subscription of the other (None: not in the roster)."""
    a_jid, b_jid = ann.boundjid.bare, bob.boundjid.bare

    def pushed(client, other):
        if other not in [str(j) for j in client.client_roster]:
            return None
        said = client.client_roster[other]["subscription"]
        return None if said == "remove" else said
    await until(lambda: pushed(ann, b_jid) == expected_a and pushed(bob, a_jid) == expected_b,
                "%s: the pushes left till1 %s and till2 %s, not %s and %s"
                % (what, pushed(ann, b_jid), pushed(bob, a_jid), expected_a, expected_b))
    for client, other, expected in ((ann, b_jid, expected_a), (bob, a_jid, expected_b)):
        answer = await client.get_roster(timeout=15)
        listed = {str(j): item["subscription"] for j, item in answer["roster"]["items"].items()}
        check(listed == ({} if expected is None else {other: expected}),
              "%s: %s's roster get lists %s" % (what, client.boundjid.bare, listed))


async def presences_go(sender, receiver, go, what):
    seen = receiver.count("available", sender.boundjid.bare)
    sender.send_presence(pstatus=what)
    await asyncio.sleep(1.0)
    arrived = receiver.count("available", sender.boundjid.bare) > seen
    check(arrived == go, "%s: %s's presence %s %s" % (what, sender.boundjid.bare,
                                                       "reaches" if go else "no longer reaches",
                                                       receiver.boundjid.bare))


async def one_side_revokes(ann, bob):
    a_jid, b_jid = ann.boundjid.bare, bob.boundjid.bare
    # till1 no longer wants till2's presence: his own still go to till2.
    ann.send_presence(pto=b_jid, ptype="unsubscribe")
    await rosters_say(ann, bob, "from", "to", "after till1's unsubscribe")
    await presences_go(ann, bob, True, "after till1's unsubscribe")
    await presences_go(bob, ann, False, "after till1's unsubscribe")
    # Friends both ways again; then till1 stops sharing his own presence.
    ann.send_presence_subscription(pto=b_jid)
    await rosters_say(ann, bob, "both", "both", "asked again")
    await quiet(ann, bob)
    ann.send_presence(pto=b_jid, ptype="unsubscribed")
    await rosters_say(ann, bob, "to", "from", "after till1's unsubscribed")
    await presences_go(bob, ann, True, "after till1's unsubscribed")
    await presences_go(ann, bob, False, "after till1's unsubscribed")
    # Nothing left between them: each is out of the other's roster.
    ann.send_presence(pto=b_jid, ptype="unsubscribe")
    await rosters_say(ann, bob, None, None, "once nothing is left")
    friends, waiting = pair_rows(a_jid, b_jid)
    check(friends == [] and waiting == [], "no friend row and no request left: %s %s" % (friends, waiting))


async def no_account_card(client, domain):
    """A vCard get to no account: answered as a ping to that address is."""
    for jid in ("nobody@%s" % domain, "nobody@%s/phone" % domain, "someone@elsewhere.test"):
        answers = []
        for ask in (lambda: client.plugin["xep_0054"].get_vcard(jid, cached=False, timeout=15),
                    lambda: client.plugin["xep_0199"].ping(jid, timeout=15)):
            try:
                await ask()
                answers.append(("result", ""))
            except IqError as error:
                answers.append((error.iq["error"]["condition"], str(error.iq["from"])))
        check(answers[0] == answers[1] and answers[0][0] != "result",
              "a vCard get to %s is answered as a ping to it: %s" % (jid, answers))


async def presence_rounds(args, passwords):
    ann = await connect("till1@%s/phone" % args.domain, passwords["till1"], args)
    bob = await connect("till2@%s/desk" % args.domain, passwords["till2"], elsewhere(args))
    try:
        await approved_subscription_brings_presence(ann, bob)
        await own_resources(args, passwords, ann)
        await removed(ann, bob)
        await asked_under_another_spelling(ann, bob)
        await one_side_revokes(ann, bob)
        await no_account_card(bob, args.domain)
    finally:
        ann.disconnect()
        bob.disconnect()


def extra(parser):
    parser.add_argument("--other-port", type=int, default=0, help="a second process's station port")


if __name__ == "__main__":
    args, passwords = arguments(__doc__, extra)
    sys.exit(run(args, passwords, presence_rounds))
