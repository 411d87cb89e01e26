#pragma once

#include <QString>

// The id a stanza the server makes itself starts with: "zv-" and a number
// from one atomic counter of the process, unique whichever thread asks.
// Every stanza class of ours takes one as it is made, so none goes out with
// the XMPP library's default id: the library counts those in a plain static
// integer, which threads building stanzas side by side hand out twice.
QString zvNextStanzaId();
