#pragma once

// The process's heap memory and the system. The C library keeps a heap per
// thread that allocates; what a thread frees stays with its heap until that
// heap is trimmed. The request, parse and login threads build large trees
// and answers and free them again: after their work, what they freed goes
// back to the system, so that the server's memory follows the stores and
// stations it serves, not the traffic it has seen.
#include <QByteArray>

namespace ZVMemory {
// Fixed thresholds for the heaps, once per process: the C library would
// otherwise raise them after each large block it freed, up to tens of MiB
// that every thread's heap then keeps for good.
void setUp();
// Gives the free memory at the top of the calling thread's own heap back.
void giveThreadHeapBack();
// Gives the free pages of every heap back: on a thread of its own (a trim
// walks every heap), never more than one at a time and at most about once
// a second; a call while one runs or waits is served by the next, which
// follows it; and once more a few seconds after the last call.
void giveBack();
// How many trims have run (for tests).
int trims();
// Lets a large block go on a thread of its own: freeing (unmapping) tens of
// MiB costs milliseconds of the thread that frees it, which the event loop
// does not spend. Blocks still shared elsewhere go when their last holder
// lets them go.
void letGo(QByteArray &&block);
}
