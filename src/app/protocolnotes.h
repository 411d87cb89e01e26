#pragma once

#include <QList>
#include <QPair>
#include <QString>

// What the descriptions do not say about a namespace: what it is for, and
// for a stanza of its own shape (orders, reports, relays, the standard XMPP
// services) how it is asked and answered, with an example.
struct ProtocolNote
{
    QString purpose;
    QString details;     // Markdown appended to the generated part
    bool custom = false; // the details replace the generated part
    // For a generated example: who sends it (a full JID; empty: the till
    // till1@zorvik/till) and row values that differ from the generated ones
    // (an empty value leaves the attribute out).
    QString sender;
    QList<QPair<QString, QString>> values;
    // Row values the server answers otherwise than they were sent (a stored
    // status, a masked secret).
    QList<QPair<QString, QString>> answered;
};

// The note of the extension with that class name (in the extension table,
// or "SUser" for the account stanza); an empty purpose when it has none.
ProtocolNote protocolNote(const QString &extension);
// The opening of the reference: how requests are answered, what is pushed,
// the registration login and the first records of a store, as raw XML.
QString protocolIntroduction();
