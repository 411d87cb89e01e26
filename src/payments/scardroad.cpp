#include "payments/scardroad.h"

#include "frame/shandler.h"
#include "protocol/zvitem.h"

SCardRoad::SCardRoad(const QSqlDatabase &db, const SStoreHolds *holds) : m_db(db), m_claim(db, holds) {}

SCardRoad::~SCardRoad() = default;

SCardRoad::Outcome SCardRoad::run()
{
    m_outcome = Outcome();
    walk();
    answer(m_outcome);
    return m_outcome;
}

void SCardRoad::walk()
{
    // The claim, before anything is looked at or sent; held until the
    // road ends (the claim object ends it).
    if (movesMoney()) {
        m_taken = takeClaim();
        switch (m_taken) {
        case CardOperationClaim::Failed:
            end(End::Failed, Step::Claim, QXmppStanza::Error::InternalServerError,
                QStringLiteral("error in talking to cc gateway: card operation not claimed"));
            return;
        case CardOperationClaim::OtherStore:
            // The payment id is another store's from its first claim.
            end(End::Refused, Step::Claim, QXmppStanza::Error::Conflict,
                QStringLiteral("payment id held by a card operation of another store: ") + m_claim.heldPaymentId());
            return;
        case CardOperationClaim::Claimed:
            if (m_claim.tookOver() && !resolveEarlier())
                return;
            break;
        case CardOperationClaim::InProgress:
            break;
        }
    }
    // What is stored answers a repeat even while another asker holds the
    // operation; else one held elsewhere is left to it.
    if (!stored())
        return;
    if (m_taken == CardOperationClaim::InProgress) {
        end(End::InProgress, Step::Claim, QXmppStanza::Error::Conflict, inProgressText());
        return;
    }
    if (!check() || !call() || !record())
        return;
    m_outcome.end = End::Recorded;
    m_outcome.step = Step::Record;
}

CardOperationClaim::Outcome SCardRoad::takeClaim()
{
    return m_claim.take(claimRow(), store(), action());
}

bool SCardRoad::resolveEarlier()
{
    ZVItem card;
    switch (resolveEarlierAttempt(m_claim, m_db, card)) {
    case EarlierAttempt::NotCalled:
    case EarlierAttempt::NotFound:
        return true;
    case EarlierAttempt::Unknown:
        // Nothing is sent while the earlier attempt may have charged.
        m_claim.leaveUnresolved();
        m_taken = CardOperationClaim::InProgress;
        return end(End::NotSent, Step::Claim, QXmppStanza::Error::Conflict,
                   QStringLiteral("card operation not sent: card operation in progress: the outcome of an earlier "
                                  "attempt is not known yet"));
    case EarlierAttempt::Found:
        break;
    }
    // Declined: nothing was charged, the operation may be sent again.
    if (card.getStatus() != QLatin1String("APPROVED"))
        return true;
    return earlierCharged(card);
}

QString SCardRoad::inProgressText() const
{
    const QString held = m_claim.heldOperation();
    return QStringLiteral("card operation in progress: ") + (held.isEmpty() ? action() : held)
        + QStringLiteral(" of payment ") + claimRow().getId();
}

bool SCardRoad::end(End how, Step step, QXmppStanza::Error::Condition condition, const QString &text)
{
    m_outcome.end = how;
    m_outcome.step = step;
    m_outcome.condition = condition;
    m_outcome.text = text;
    return false;
}

EarlierOperation SCardRoad::capturedBefore(const QString &authorisation, ZVItem &capture) const
{
    return approvedCapture(authorisation, m_db, capture);
}

QXmppStanza::Error::Condition SCardRoad::unsentCondition()
{
    switch (unsentKind()) {
    case UnsentKind::Database:
        return SHandler::statementCondition(unsentDatabaseError()) == QXmppStanza::Error::ResourceConstraint
            ? QXmppStanza::Error::ResourceConstraint
            : QXmppStanza::Error::InternalServerError;
    case UnsentKind::ClaimLost:
        return QXmppStanza::Error::Conflict;
    case UnsentKind::SetUp:
        break;
    }
    return QXmppStanza::Error::ItemNotFound;
}
