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
        m_taken = m_claim.take(claimRow(), store(), action());
        if (m_taken == CardOperationClaim::Failed) {
            end(End::Failed, Step::Claim, QXmppStanza::Error::InternalServerError,
                QStringLiteral("error in talking to cc gateway: card operation not claimed"));
            return;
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

QString SCardRoad::inProgressText() const
{
    return QStringLiteral("card operation in progress: ") + action() + QStringLiteral(" of payment ")
        + claimRow().getId();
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
    case UnsentKind::Unresolved:
        return QXmppStanza::Error::Conflict;
    case UnsentKind::SetUp:
        break;
    }
    return QXmppStanza::Error::ItemNotFound;
}
