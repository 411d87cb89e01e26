#!/usr/bin/python3
"""The reference till (examples/reference_till.py) sent to another process:

- two server processes over one database; store1's account logs in to the
  first, which so serves store1;
- the reference till's whole sale runs against the second: each of its
  stations is closed there with see-other-host naming the first process,
  logs in there, and what it sent is answered there.

Run by tests/examples/run_example.sh with ZV_EXAMPLE_PROCESSES=2.
"""
import argparse
import asyncio
import json
import logging
import os
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

import reference_till  # noqa: E402


async def elsewhere(args, passwords):
    store = "store1@" + args.domain
    holder = await reference_till.login(store + "/holder", passwords["store1"], args)
    second = argparse.Namespace(**vars(args))
    second.port = args.other_port
    await reference_till.walk(second, passwords)
    holder.disconnect()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--other-port", type=int, required=True)
    parser.add_argument("--domain", default="zorvik")
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--register", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR)
    with open(args.password_file) as f:
        passwords = json.load(f)
    try:
        if args.register:
            reference_till.register_accounts(args.host, args.port + 1, args.domain, args.cafile, passwords)
        asyncio.get_event_loop().run_until_complete(asyncio.wait_for(elsewhere(args, passwords), 120))
    except (reference_till.Failed, asyncio.TimeoutError, OSError, ssl.SSLError) as error:
        print("reference till failed:", error or type(error).__name__, file=sys.stderr)
        return 1
    print("reference till: the whole sale went through, sent to the process that serves its store")
    return 0


if __name__ == "__main__":
    sys.exit(main())
