#!/usr/bin/python3
"""Presence between two server processes over one database, as two
standard XMPP clients (slixmpp on its defaults) see it:

- till1 on the first process and till2 on the second become friends
  through a subscription;
- a later stream of till1 is told at its first presence that till2 is
  online on the other process;
- the second process stops cleanly (SIGTERM): till1 sees till2 go
  unavailable within 3 seconds, and its roster shows him offline;
- the second process starts again on its address and till2 logs in there:
  till1 sees him come, and by then his stream is among those of the
  second process (whoever takes that process's streams for gone finds it);
  the process is killed (SIGKILL): once its lease lapsed, till1 sees till2
  go unavailable, once.

Run by tests/examples/run_example.sh with ZV_EXAMPLE_PROCESSES=2 and a short
lease (ZV_EXAMPLE_LEASE_SECONDS).
"""
import asyncio
import os
import signal
import subprocess
import sys
import tempfile

from standard_clients import check, connect, rows, until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

from zvstation import Failed, arguments, run  # noqa: E402


def drop(client):
    """Ends the client's stream at once. A stream the server has closed
    already has no TLS transport left to end (the library then raises)."""
    try:
        client.abort()
    except AttributeError:
        pass


def start_second(log):
    """The second process again, on its configuration (its address)."""
    config = os.environ["ZV_EXAMPLE_SECOND_CONFIG"]
    with open(config) as f:
        port = [line for line in f if '"port"' in line][0].split(":")[1].strip(" ,\n")
    process = subprocess.Popen([os.environ["ZV_EXAMPLE_SERVER"], config], stdout=subprocess.DEVNULL, stderr=log)
    return process, int(port)


async def listening(process, log_path, port):
    loop = asyncio.get_event_loop()
    deadline = loop.time() + 60
    while loop.time() < deadline:
        with open(log_path) as f:
            if "listening for stations on port %d" % port in f.read():
                return
        if process.poll() is not None:
            raise Failed("the second process did not start again")
        await asyncio.sleep(0.2)
    raise Failed("the second process did not start again in time")


async def processes(args, passwords):
    second = argparse_copy(args, port=args.other_port)
    lease = int(os.environ.get("ZV_EXAMPLE_LEASE_SECONDS", "30"))
    ann = await connect("till1@%s/laptop" % args.domain, passwords["till1"], args)
    bob = await connect("till2@%s/phone" % args.domain, passwords["till2"], second)
    late = None
    again = None
    process = None
    log = tempfile.NamedTemporaryFile("w+", suffix=".err")
    try:
        a_jid, b_jid, b_full = ann.boundjid.bare, bob.boundjid.bare, bob.boundjid.full
        ann.send_presence_subscription(pto=b_jid)
        await until(lambda: ann.client_roster[b_jid]["to"] and ann.client_roster[b_jid]["from"]
                    and bob.client_roster[a_jid]["to"] and bob.client_roster[a_jid]["from"],
                    "the rosters never showed a subscription both ways")
        print("ok: till1 on the first process and till2 on the second are friends")

        late = await connect("till1@%s/late" % args.domain, passwords["till1"], args)
        await until(lambda: late.count_full("available", b_full) >= 1,
                    "a new stream of till1 was not told that till2 is online on the other process")
        print("ok: a new stream of till1 was told that till2 is online on the other process")

        # The approval brought till2's presence; he says he is here again.
        check(ann.count_full("available", b_full) >= 1, "the approval brought till2's presence to till1")
        came = ann.count_full("available", b_full)
        bob.send_presence(pstatus="here")
        await until(lambda: ann.count_full("available", b_full) > came, "till1 never saw till2 say he is here")
        os.kill(int(os.environ["ZV_EXAMPLE_SECOND_PID"]), signal.SIGTERM)
        await until(lambda: ann.count_full("unavailable", b_full) >= 1,
                    "till1 did not see till2 go within 3 s of his process's stop", seconds=3)
        check(bob.boundjid.resource not in ann.client_roster[b_jid].resources,
              "after the stop, till1's roster shows till2 offline")
        drop(bob)

        process, port = start_second(log)
        await listening(process, log.name, port)
        came = ann.count_full("available", b_full)
        again = await connect("till2@%s/phone" % args.domain, passwords["till2"], second)
        await until(lambda: ann.count_full("available", b_full) > came, "till1 did not see till2 come back")
        # What another process reads when this one dies: a presence that
        # reached a friend comes from a stream listed there.
        listed = rows("SELECT COUNT(*) FROM stream_jid_tb WHERE account = '%s' AND resource = '%s'"
                      % (b_jid, again.boundjid.resource))
        check(listed == [["1"]], "till2's stream was listed as the second process's once till1 saw him come")
        process.kill()
        process.wait()
        drop(again)
        await until(lambda: ann.count_full("unavailable", b_full) >= 2,
                    "till1 did not see till2 go after his process was killed", seconds=lease + lease / 3.0 + 5)
        await asyncio.sleep(2.0)
        check(ann.count_full("unavailable", b_full) == 2, "the killed process's station went unavailable once")
        check(bob.boundjid.resource not in ann.client_roster[b_jid].resources,
              "after the kill, till1's roster shows till2 offline")
    except Exception:
        log.seek(0)
        print("--- the second process, started again\n" + log.read()[-4000:])
        raise
    finally:
        for client in (ann, bob, late, again):
            if client is not None:
                drop(client)
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        log.close()


def argparse_copy(args, **changes):
    class Copy:
        pass

    copy = Copy()
    copy.__dict__.update(vars(args))
    copy.__dict__.update(changes)
    return copy


def extra(parser):
    parser.add_argument("--other-port", type=int, required=True, help="the second process's station port")


if __name__ == "__main__":
    args, passwords = arguments(__doc__, extra)
    sys.exit(run(args, passwords, processes))
