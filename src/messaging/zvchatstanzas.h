#pragma once

#include "protocol/zventityiq.h"

// Row stanzas of chat threads, thread members, messages, read statuses and
// online flags: one `item` per row, attributes in writer order, texts only
// when not empty; an absent attribute stays absent and binds as NULL.
using ZVThreadIq = ZVEntityIq;
using ZVThreadRosterIq = ZVEntityIq;
using ZVMessageIq = ZVEntityIq;
using ZVMessageStatusIq = ZVEntityIq;
using ZVMyOnlineIq = ZVEntityIq;

namespace ZVChatWire {
const ZVStanzaDesc &thread();       // urn:xmpp:zvthread: id, status, owner, name
const ZVStanzaDesc &threadRoster(); // urn:xmpp:zvthreadroster: thread_id, status, bjid
const ZVStanzaDesc &message();      // urn:xmpp:zvmessage: id, from, to, message, thread_id, status, ts
const ZVStanzaDesc &messageStatus();// urn:xmpp:zvmessagestatus: bjid, message_id, thread_id, status
const ZVStanzaDesc &myOnline();     // urn:xmpp:zvmyonline: bjid, store, status
}
