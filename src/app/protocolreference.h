#pragma once

#include <QString>

// The station protocol as the server's own descriptions give it (Markdown):
// how requests are answered and changes pushed, the registration login, and
// every namespace with its get, set or search, its row and query
// attributes, its table and keys, its store rule, what is pushed to whom,
// and an example request and answer. `zvserver --protocol` prints it; the
// committed docs/protocol.md is this text.
QString protocolReference();
