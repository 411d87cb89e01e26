#pragma once

#include <QString>

// The namespace of every entity, search and report stanza: "urn:xmpp:zv"
// and the lower-case entity word. This table is the only place they are
// spelled; stanza classes and extensions read their entry from it.
extern const char *const entityNamespaces[];
extern const int entityNamespaceCount;

// True when `ns` is one of the table's entries.
bool isEntityNamespace(const QString &ns);
