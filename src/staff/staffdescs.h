#pragma once

#include <QStringList>

#include "frame/sentityhandler.h"

// The staff entities' stanzas are the frame's entity stanza read and written
// after their descriptions.
using ZVGroupIq = ZVEntityIq;
using ZVUserGroupIq = ZVEntityIq;
using ZVEmployeeIq = ZVEntityIq;
using ZVUserSsnIq = ZVEntityIq;
using ZVAuthorIq = ZVEntityIq;
using ZVUserCardIq = ZVEntityIq;
using ZVUserCodeIq = ZVEntityIq;
using ZVPageIq = ZVEntityIq;
using ZVGroupAuthorIq = ZVEntityIq;
using ZVSuperUserIq = ZVEntityIq;
using ZVQRCodeIq = ZVEntityIq;
using ZVIdentIq = ZVEntityIq;

// How a staff entity logs a row the database refused.
enum class StaffFailureLog {
    Frame,          // label and error, the statement as prepared, the bound values
    LabelLine,      // the label on a line of its own, the error, the executed statement
    ErrorAndQuery,  // the error, the executed statement
    ErrorQueryBound // the error text, the executed statement, the bound values
};

// Defined with the registration of the staff entities (staff_entities.cpp).
namespace StaffDescs {
// The frame settings of a staff entity; an empty description for other names.
SEntityDesc desc(const QString &extension);
StaffFailureLog failureLog(const QString &extension);
// The staff search family: tables a station's search text may name.
QStringList searchTables();
// Columns a staff search text may never name.
QStringList searchSecretColumns();
}
