#pragma once

#include <QtGlobal>

#include <malloc.h>

// Bytes the allocator has handed out and not got back (its arenas and the
// blocks it mapped on their own), for the whole process: the server of an
// in-process test included.
inline qint64 heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}
