#include "protocol/zvstanzaid.h"

#include <atomic>

QString zvNextStanzaId()
{
    static std::atomic<quint64> counter{0};
    return QStringLiteral("zv-") + QString::number(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}
