#!/usr/bin/python3
"""A card sale through the store's gateway account: the server itself
charges the card at the card gateway, and the till never keeps the card.

1. The store's account reads the catalogue of gateways
   (urn:xmpp:zvgatewayinfo) and writes its merchant account
   (urn:xmpp:zvgateway): `kind` is the `gateway_name` of a catalogue row,
   `mode` LIVE asks the gateway for live transactions (any other
   text, TEST here, for its test mode), `account_id` and `secret_key` are what the gateway
   gave the merchant, `status` ACTIVE is the account the store's card
   payments use. `secret_key` is answered as "***"; sending "***" back
   keeps the stored key.
2. A till stores a payment (urn:xmpp:zvpayment) with `use_gateway` 1,
   `gateway_action` SALE and the card (`card_number`, `month`, `year`,
   `cvv2`). The server charges it and answers the payment with `status`
   and `gateway_status` (APPROVED or DECLINED), `transaction_id` (the card
   transaction to name in a later capture or refund), `card_type` and
   `masked_payment_account` (the card number with every digit but the last
   four replaced by `*`). The card number and `cvv2` are neither stored
   nor answered.
3. Sent again under the same payment `id`, an approved sale is answered
   from what is stored and never charged twice.
4. A refund is a new payment with `gateway_action` REFUND and the sale's
   `transaction_id`.

The server talks to the gateway through its built-in test gateway, the one
the test suite uses: the test card numbers 4111111111111111 (approved) and
4000000000000002 (declined, "do not honour") below are its.

    python3 examples/gateway_sale.py --cafile data/cert.pem --password-file passwords.json

(passwords.json: {"store1": "...", "till1": "..."}; the test suite runs
it against a real server.)
"""
import datetime
import sys
import uuid

from zvstation import Failed, arguments, login, now_text, open_store, rows_of, run

APPROVED_CARD = "4111111111111111"
DECLINED_CARD = "4000000000000002"


def card_payment(store, order_id, payment_id, card, amount):
    year = datetime.date.today().year + 2
    return {"id": payment_id, "store": store, "order_id": order_id, "method": "CREDIT", "action": "SALE",
            "amount": amount, "total": amount, "use_gateway": "1", "gateway_action": "SALE",
            "card_number": card, "month": "12", "year": str(year), "cvv2": "123",
            "created_on": now_text()}


async def example(args, passwords):
    store = "store1@" + args.domain
    office = await open_store(args, passwords, ["till1"])

    catalogue = rows_of(await office.request("get", "gatewayinfo", {"store": store}), "gatewayinfo")
    kinds = [row["gateway_name"] for row in catalogue]
    kind = "BluePay" if "BluePay" in kinds else kinds[0]
    answer = await office.request("set", "gateway", {},
                                  [{"id": "gw-" + store, "kind": kind, "name": "own account", "store": store,
                                    "account_id": "MERCHANT-1", "secret_key": "merchant-secret", "mode": "TEST",
                                    "use_test_gateway": "0", "status": "ACTIVE"}])
    account = rows_of(answer, "gateway")[0]
    print("gateway account", account["id"], "kind", account["kind"], "mode", account["mode"],
          "secret answered as", account["secret_key"])
    if account["secret_key"] != "***":
        raise Failed("the secret key came back")

    till = await login("till1@%s/till" % args.domain, passwords["till1"], args)
    order_id = "order-" + uuid.uuid4().hex[:8]
    await till.request("set", "order", {"store": store},
                       [{"store": store, "order_id": order_id, "status": "OPEN", "price_with_tax": "12.5",
                         "daily_sequence": "-1", "created_on": now_text()}])

    payment_id = "{%s}" % uuid.uuid4()
    sale = card_payment(store, order_id, payment_id, APPROVED_CARD, "12.5")
    paid = rows_of(await till.request("set", "payment", {"store": store}, [sale]), "payment")[0]
    print("sale:", paid["status"], paid["card_type"], paid["masked_payment_account"],
          "transaction", paid["transaction_id"])
    if paid["status"] != "APPROVED" or paid["masked_payment_account"] != "************1111":
        raise Failed("the sale was not approved as expected: %s" % paid)
    if "card_number" in paid or "cvv2" in paid:
        raise Failed("the card came back")

    # The same sale again (a till that lost the answer): answered from what
    # is stored, not charged again.
    again = rows_of(await till.request("set", "payment", {"store": store}, [sale]), "payment")[0]
    if again["transaction_id"] != paid["transaction_id"] or again["status"] != "APPROVED":
        raise Failed("the repeated sale was charged again: %s" % again)
    print("repeated sale answered from the stored one:", again["transaction_id"])

    declined = rows_of(await till.request("set", "payment", {"store": store},
                                          [card_payment(store, order_id, "{%s}" % uuid.uuid4(), DECLINED_CARD,
                                                        "12.5")]), "payment")[0]
    print("declined card:", declined["status"], declined["masked_payment_account"])
    if declined["status"] != "DECLINED":
        raise Failed("the declined card was %s" % declined["status"])

    refund = rows_of(await till.request("set", "payment", {"store": store},
                                        [{"id": "{%s}" % uuid.uuid4(), "store": store, "order_id": order_id,
                                          "method": "CREDIT", "action": "REFUND", "amount": "12.5",
                                          "total": "12.5", "refund": "12.5", "use_gateway": "1",
                                          "gateway_action": "REFUND", "transaction_id": paid["transaction_id"],
                                          "created_on": now_text()}]), "payment")[0]
    print("refund:", refund["status"], "transaction", refund["transaction_id"])
    if refund["status"] != "APPROVED":
        raise Failed("the refund was %s" % refund["status"])

    for station in (office, till):
        station.disconnect()
    print("gateway sale: sold, repeated, declined and refunded")


def main():
    args, passwords = arguments(__doc__.split("\n\n")[0])
    return run(args, passwords, example)


if __name__ == "__main__":
    sys.exit(main())
