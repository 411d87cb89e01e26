/*
 * Carries orders as an XMPP IQ: a store name and a list of typed rows, each able to read itself
 * from an element and to write itself as XML or JSON. A row keeps a bit mask beside its number
 * fields, so that a number stored as NULL stays apart from a real 0. The mask depends on the order
 * of calls, because setting a number clears its bit and marking it null sets the bit. The stanza
 * keeps the typed rows and the attributes as they arrived in two lists, and adding a row in code
 * touches the first alone.
 */
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <QXmppIq.h>

#include "protocol/zvitem.h"

class QDomElement;
class QXmlStreamWriter;

// The order stanza: a store and typed order rows in "urn:xmpp:zvorder".
class ZVOrderIq : public QXmppIq
{
public:
    // A value type: copying a row copies its mask with it. Text, date and flag fields have no bit
    // in the mask, so for them an empty or default value is all that a reader can see.
    class Row
    {
    public:
        Row() = default;

        QString store() const { return m_store; }
        void setStore(const QString &v) { m_store = v; }
        QString orderId() const { return m_orderId; }
        void setOrderId(const QString &v) { m_orderId = v; }
        double tax() const { return m_tax; }
        // Clearing the bit belongs to setting the value, here and in the other number setters.
        // Without it a row once marked null would go on reporting the new number as NULL.
        void setTax(double v) { m_tax = v; m_null &= ~Tax; }
        double priceNoTax() const { return m_priceNoTax; }
        void setPriceNoTax(double v) { m_priceNoTax = v; m_null &= ~PriceNoTax; }
        double priceWithTax() const { return m_priceWithTax; }
        void setPriceWithTax(double v) { m_priceWithTax = v; m_null &= ~PriceWithTax; }
        double taxPrice() const { return m_taxPrice; }
        void setTaxPrice(double v) { m_taxPrice = v; m_null &= ~TaxPrice; }
        double discountByPercentage() const { return m_discountByPercentage; }
        void setDiscountByPercentage(double v) { m_discountByPercentage = v; m_null &= ~DiscountByPercentage; }
        double discountByCredit() const { return m_discountByCredit; }
        void setDiscountByCredit(double v) { m_discountByCredit = v; m_null &= ~DiscountByCredit; }
        double gratitudeByPercentage() const { return m_gratitudeByPercentage; }
        void setGratitudeByPercentage(double v) { m_gratitudeByPercentage = v; m_null &= ~GratitudeByPercentage; }
        double gratitudeByCredit() const { return m_gratitudeByCredit; }
        void setGratitudeByCredit(double v) { m_gratitudeByCredit = v; m_null &= ~GratitudeByCredit; }
        QString status() const { return m_status; }
        void setStatus(const QString &v) { m_status = v; }
        bool open() const { return m_open; }
        void setOpen(bool v) { m_open = v; }
        QString kind() const { return m_kind; }
        void setKind(const QString &v) { m_kind = v; }
        QDateTime createdOn() const { return m_createdOn; }
        void setCreatedOn(const QDateTime &v) { m_createdOn = v; }
        QString sequence() const { return m_sequence; }
        void setSequence(const QString &v) { m_sequence = v; }
        int dailySequence() const { return m_dailySequence; }
        // The mask covers the whole numbers as well. This one starts at -1 and not at 0, so a row
        // nobody numbered can be told from one numbered 0.
        void setDailySequence(int v) { m_dailySequence = v; m_null &= ~DailySequence; }
        QString tableId() const { return m_tableId; }
        void setTableId(const QString &v) { m_tableId = v; }
        QString server() const { return m_server; }
        void setServer(const QString &v) { m_server = v; }
        QString cashier() const { return m_cashier; }
        void setCashier(const QString &v) { m_cashier = v; }
        int numOfAdult() const { return m_numOfAdult; }
        void setNumOfAdult(int v) { m_numOfAdult = v; m_null &= ~NumOfAdult; }
        int numOfSenior() const { return m_numOfSenior; }
        void setNumOfSenior(int v) { m_numOfSenior = v; m_null &= ~NumOfSenior; }
        int numOfKid() const { return m_numOfKid; }
        void setNumOfKid(int v) { m_numOfKid = v; m_null &= ~NumOfKid; }
        int numOfFree() const { return m_numOfFree; }
        void setNumOfFree(int v) { m_numOfFree = v; m_null &= ~NumOfFree; }

        // The number columns an order may hold NULL in: a row read with one
        // NULL answers it as every row does (zvColumnText), without its
        // attribute.
        enum Number : quint32 {
            // Each value is one bit, so the marks combine in a single integer. With PriceNoTax (1)
            // and Tax (8) marked null the mask is 9; a later setTax(2.5) clears the 8 and leaves
            // 1. A new number column needs a free bit and a setter that clears it.
            PriceNoTax = 1u << 0,
            PriceWithTax = 1u << 1,
            TaxPrice = 1u << 2,
            Tax = 1u << 3,
            DiscountByPercentage = 1u << 4,
            DiscountByCredit = 1u << 5,
            GratitudeByPercentage = 1u << 6,
            GratitudeByCredit = 1u << 7,
            DailySequence = 1u << 8,
            NumOfAdult = 1u << 9,
            NumOfSenior = 1u << 10,
            NumOfKid = 1u << 11,
            NumOfFree = 1u << 12,
        };
        // Marks a number as stored NULL (its value 0 in the row).
        void setNull(Number n) { m_null |= n; }
        // Ask this before trusting a 0. setNull() sets the bit and leaves the number field as it
        // was, so setTax(5) followed by setNull(Tax) reports null, while the reverse order reports
        // 5.
        bool isNull(Number n) const { return (m_null & n) != 0; }

        void fromXml(const QDomElement &element);
        void toXml(QXmlStreamWriter *writer) const;
        QString toJson() const;

    private:
        // Starts with no bit set, so a new row counts its numbers as present with their defaults
        // until setNull() is called.
        quint32 m_null = 0;
        QString m_store;
        QString m_orderId;
        double m_tax = 0;
        double m_priceNoTax = 0;
        double m_priceWithTax = 0;
        double m_taxPrice = 0;
        double m_discountByPercentage = 0;
        double m_discountByCredit = 0;
        double m_gratitudeByPercentage = 0;
        double m_gratitudeByCredit = 0;
        QString m_status;
        bool m_open = false;
        QString m_kind;
        QDateTime m_createdOn;
        QString m_sequence;
        int m_dailySequence = -1;
        QString m_tableId;
        QString m_server;
        QString m_cashier;
        int m_numOfAdult = 0;
        int m_numOfSenior = 0;
        int m_numOfKid = 0;
        int m_numOfFree = 0;
    };

    ZVOrderIq();

    QString store() const { return m_store; }
    void setStore(const QString &s) { m_store = s; }
    QList<Row> rows() const { return m_rows; }
    // Refers to the stanza's own list without a copy. Don't keep the reference beyond the stanza's
    // life; a later addRow() changes what it shows.
    const QList<Row> &rowsRef() const { return m_rows; }
    // Adds to the typed rows alone. Once a row was added this way, a position in rows() need not
    // match one in sentRows().
    void addRow(const Row &row) { m_rows.append(row); }
    // The rows' attributes as they were sent, before they became numbers
    // and dates (one per row read from the wire).
    const QList<ZVItem> &sentRows() const { return m_sent; }

    static bool isOrderIq(const QDomElement &element);

    void parseElementFromChild(const QDomElement &element) override;
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QList<Row> m_rows;
    QList<ZVItem> m_sent;
    QString m_store;
};

// Attribute readers shared by the typed order-area stanzas.
namespace ZVOrderWire {
// This and the next reader answer 0 for bad text as well as for a real 0. A caller that has to
// tell them apart must look at the text itself.
double toDouble(const QString &text);   // 0 when empty or not a number
int toInt(const QString &text);         // 0 when empty or not an integer
bool toFlag(const QString &text);       // a number other than 0
}
