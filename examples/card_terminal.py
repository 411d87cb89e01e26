#!/usr/bin/python3
"""A card-terminal relay: a till asks a card terminal of its store to take
a card, the terminal answers through the server, and the till stores the
terminal's result as a card payment.

The terminal is a station of the store (registered in urn:xmpp:zvstation)
logged in under a resource of its own (pax1@zorvik/terminal). The server
carries the JSON texts between the two and reads none of them:

1. The till sends an iq of type `set` in urn:xmpp:zvpax, `to` the
   terminal's full JID, with its request as JSON text in `json`.
2. The server hands it on to the terminal (type `set`, same id, `from` the
   till) and answers the till (type `result`, same id, `from` the till's
   own address, `json` empty): that answer only says it was handed on. A
   terminal that is not logged in, or belongs to no store of the till, is
   answered with type `error` (`recipient-unavailable`).
3. The terminal takes the card and answers the relayed set with an iq of
   type `result`, same id, `to` the till's full JID, its result as JSON in
   `json`. The server hands that on to the till: a second stanza under the
   request's id, this one `from` the terminal. A till tells the two apart
   by `from`.
4. The till stores a payment (urn:xmpp:zvpayment) with `gateway_kind`
   PAX and `use_gateway` 0, the terminal's JSON in `ext_info`: the server
   stores the payment as sent (its `status` included) and, in the same
   transaction, a card-transaction row (credit_card_tb) read from that JSON:
   `ID` is the row's id, and of `RESULT`: `ResultCode` its status
   (000000 approved), `RefNum` the transaction id, `AuthCode`,
   `ResultTxt` and `Message`, `AvsResponse`, `gateway_id`, `cc_master_id`.
   The settlement later completes that row through the same terminal.

    python3 examples/card_terminal.py --cafile data/cert.pem --password-file passwords.json

runs the terminal until stopped (passwords.json: {"pax1": "..."}): it
approves every request (a real terminal would read a card here). The
terminal must be registered for store1 first, as the kitchen screen must
(examples/reference_till.py registers it when its password file names
pax1); it refuses to start, saying so, when it is not. With
--demo it also logs in the store's account and till1, registers till1 and
pax1 for the store, and has till1 take one card payment through the
terminal (the test suite runs it so against a real server).
"""
import asyncio
import json
import sys
import uuid

from zvstation import Failed, arguments, check_registered, has, login, now_text, open_store, rows_of, run, sql_text


def take_card(request):
    """What the terminal does with a till's request: here, approve it."""
    return {
        "ID": "{%s}" % uuid.uuid4(),
        "RESULT": {
            "ResultCode": "000000",
            "ResultTxt": "OK",
            "Message": "APPROVED",
            "RefNum": "T" + uuid.uuid4().hex[:10],
            "AuthCode": "A" + uuid.uuid4().hex[:5].upper(),
            "AvsResponse": "",
            "gateway_id": "",
            "cc_master_id": "",
        },
        "amount": request.get("amount", ""),
    }


async def terminal(pax, requests=0):
    """Answers each relayed request; stops after `requests` (0: never)."""
    done = 0
    while requests == 0 or done < requests:
        relayed = await pax.wait_push(lambda iq: iq["type"] == "set" and has(iq, "pax"), seconds=3600)
        request = json.loads(relayed["zv_pax"]["json"] or "{}")
        print("terminal: request from", relayed["from"], request)
        # The answer to the relayed set: type result, the same id, to the
        # till's full JID. It is sent as a stanza of its own; nothing answers it.
        answer = pax.make("result", "pax", {"json": json.dumps(take_card(request))}, to=relayed["from"])
        answer["id"] = relayed["id"]
        pax.send(answer)
        done += 1


async def demo(args, passwords):
    store = "store1@" + args.domain
    office = await open_store(args, passwords, ["till1", "pax1"])
    pax = await login("pax1@%s/terminal" % args.domain, passwords["pax1"], args)
    till = await login("till1@%s/till" % args.domain, passwords["till1"], args)
    serving = asyncio.ensure_future(terminal(pax, requests=1))

    payment_id = "{%s}" % uuid.uuid4()
    request = {"command": "SALE", "amount": "12.50", "payment_id": payment_id}
    first = await till.request("set", "pax", {"json": json.dumps(request)}, to=pax.boundjid.full)
    # Two stanzas come under the request's id: the server's "handed on"
    # (from the till's own address) and the terminal's result (from the
    # terminal). The first is taken as the answer; tell them apart by `from`.
    if first["from"] == pax.boundjid:
        result = first
    else:
        print("till1: handed on (answer from %s)" % first["from"])
        result = await till.wait_push(lambda iq: iq["id"] == first["id"] and iq["from"] == pax.boundjid)
    await asyncio.wait_for(serving, 15)
    outcome = json.loads(result["zv_pax"]["json"])
    approved = outcome["RESULT"]["ResultCode"] == "000000"
    print("till1: terminal answered", outcome["RESULT"]["Message"])

    # The terminal's result, stored with the payment.
    answer = await till.request("set", "payment", {"store": store},
                                [{"id": payment_id, "store": store, "order_id": "order-" + uuid.uuid4().hex[:8],
                                  "method": "CREDIT", "action": "SALE", "amount": "12.5", "total": "12.5",
                                  "gateway_kind": "PAX", "gateway_action": "SALE", "use_gateway": "0",
                                  "status": "APPROVED" if approved else "DECLINED",
                                  "transaction_id": outcome["RESULT"]["RefNum"],
                                  "ext_info": json.dumps(outcome), "created_on": now_text()}])
    payment = rows_of(answer, "payment")[0]
    print("till1: payment", payment["id"], payment["status"])
    found = await till.request("get", "cardsearch",
                               {"sql": "SELECT id FROM credit_card_tb WHERE payment_id = %s" % sql_text(payment_id)})
    ids = [row.get("id") for row in rows_of(found, "cardsearch")]
    if ids != [outcome["ID"]]:
        raise Failed("the terminal's card transaction was not stored: %s" % ids)
    print("till1: card transaction", ids[0], "stored")
    for station in (office, pax, till):
        station.disconnect()
    print("card terminal: the card payment went through the terminal")


async def terminal_only(args, passwords):
    pax = await login("pax1@%s/terminal" % args.domain, passwords["pax1"], args)
    await check_registered(pax, "store1@" + args.domain)
    print("terminal", pax.boundjid.full, "waiting for requests")
    sys.stdout.flush()
    await terminal(pax)


def main():
    args, passwords = arguments(__doc__.split("\n\n")[0], lambda p: p.add_argument(
        "--demo", action="store_true", help="take one card payment from till1 through the terminal"))
    if args.demo:
        return run(args, passwords, demo)
    return run(args, passwords, terminal_only, seconds=None)


if __name__ == "__main__":
    sys.exit(main())
