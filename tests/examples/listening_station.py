#!/usr/bin/python3
"""A station that only listens, as a kitchen screen does: a standard XMPP
client (slixmpp on its defaults: no ping plugin, a whitespace keep-alive
every 300 seconds) logs in as kitchen1, says it is here, and then sends
nothing of its own for --listen-seconds:

- the server asks it whether it is still there (XEP-0199 pings, from the
  server's domain), and the library answers each as it answers any request
  it has no plugin for (feature-not-implemented): the stream stays;
- at the end, a chat message of till1 (on the other process when there are
  two) reaches it.

Run by tests/examples/run_example.sh with the silence a stream may keep
shortened (ZV_EXAMPLE_IDLE_SECONDS, ZV_EXAMPLE_PING_SECONDS); by hand on a
server's defaults with --listen-seconds 900.
"""
import asyncio
import os
import sys

import slixmpp

from standard_clients import check, connect, until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from zvstation import WAIT, Failed, arguments, run  # noqa: E402

PING = "{urn:xmpp:ping}ping"


class Screen(slixmpp.ClientXMPP):
    """slixmpp on its defaults, recording the pings and chat messages it
    receives and whether its stream ended."""

    def __init__(self, jid, password, cafile):
        super().__init__(jid, password)
        self.ca_certs = cafile
        self.started = asyncio.Event()
        self.pings = 0
        self.messages = []
        self.ended = False
        self.add_event_handler("session_start", self._start)
        self.add_event_handler("failed_auth", lambda _e: self.started.set())
        self.add_event_handler("disconnected", self._ended)
        self.add_event_handler("message", lambda m: self.messages.append((m["from"].bare, m["body"])))
        self.add_filter("in", self._incoming)

    def _incoming(self, stanza):
        if stanza.name == "iq" and stanza["type"] == "get" and stanza.xml.find(PING) is not None:
            self.pings += 1
        return stanza

    def _ended(self, _event):
        self.ended = True

    async def _start(self, _event):
        self.send_presence()
        await self.get_roster(timeout=WAIT)
        self.started.set()


async def listening(args, passwords):
    other = args
    if args.other_port:
        class Other:
            pass
        other = Other()
        other.__dict__.update(vars(args))
        other.port = args.other_port
    screen = Screen("kitchen1@%s/screen" % args.domain, passwords["kitchen1"], args.cafile)
    screen.connect((args.host, args.port))
    await asyncio.wait_for(screen.started.wait(), WAIT)
    if not screen.authenticated:
        raise Failed("login refused for kitchen1")
    till = None
    try:
        loop = asyncio.get_event_loop()
        end = loop.time() + args.listen_seconds
        while loop.time() < end:
            if screen.ended:
                raise Failed("the listening station's stream ended after %.0f s"
                             % (args.listen_seconds - (end - loop.time())))
            await asyncio.sleep(1.0)
        check(not screen.ended, "kitchen1 listened %d s and its stream is still there" % args.listen_seconds)
        check(screen.pings >= 1, "kitchen1 was pinged while it only listened (%d pings)" % screen.pings)
        till = await connect("till1@%s/front" % args.domain, passwords["till1"], other)
        till.send_message(mto=screen.boundjid.bare, mbody="order 12 ready", mtype="chat")
        await until(lambda: ("till1@" + args.domain, "order 12 ready") in screen.messages,
                    "the chat message did not reach the listening station")
        print("ok: the chat message of till1%s reached it" % (" on the other process" if args.other_port else ""))
    finally:
        screen.disconnect()
        if till is not None:
            till.disconnect()


def extra(parser):
    parser.add_argument("--other-port", type=int, default=0, help="the second process's station port")
    seconds = 4 * (int(os.environ.get("ZV_EXAMPLE_IDLE_SECONDS", "120"))
                   + int(os.environ.get("ZV_EXAMPLE_PING_SECONDS", "30")))
    parser.add_argument("--listen-seconds", type=int, default=seconds, help="how long the station only listens")


if __name__ == "__main__":
    args, passwords = arguments(__doc__, extra)
    sys.exit(run(args, passwords, listening, seconds=args.listen_seconds + 120))
