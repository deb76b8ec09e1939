/*
 * Holds one snapshot of the slots behind a mutex: writers edit it in place, readers get a copy. An
 * edit to a slot stamps it with the next board-wide count, so a reader can compare counts before
 * copying.
 */
#include "slotboard.h"

#include <atomic>

namespace kelvra
{

namespace
{

// Where each board's change numbers start: a window that shows one run after another never
// takes a slot of the new run for one it has shown already.
std::atomic<quint64> changeNumbers{0};

} // namespace

SlotBoard::SlotBoard()
{
    // fetch_add returns the old value: the first board starts at 0, the second at 2^40, and their
    // counts stay apart below 2^40 changes each.
    shown.changes = changeNumbers.fetch_add(quint64(1) << 40);
}

int SlotBoard::add(const QString &label, const QString &port)
{
    QMutexLocker lock(&mutex);
    SlotView v;
    v.label = label;
    v.port = port;
    v.changeCount = ++shown.changes;
    shown.slots.append(v);
    // Slots are only appended, so this index stays valid for the board's life.
    return int(shown.slots.size()) - 1;
}

void SlotBoard::update(int slot, const std::function<void(SlotView &)> &change)
{
    QMutexLocker lock(&mutex);
    if (slot < 0 || slot >= shown.slots.size())
        return;
    SlotView &v = shown.slots[slot];
    // Runs with the non-recursive mutex held: a callback that calls the board again deadlocks.
    change(v);
    v.changeCount = ++shown.changes;
}

void SlotBoard::updateEach(const std::function<bool(SlotView &)> &change)
{
    QMutexLocker lock(&mutex);
    for (SlotView &v : shown.slots)
        if (change(v))
            v.changeCount = ++shown.changes;
}

QString SlotBoard::label(int slot) const
{
    QMutexLocker lock(&mutex);
    return slot >= 0 && slot < shown.slots.size() ? shown.slots[slot].label : QString();
}

void SlotBoard::showImage(const QString &sha256, qint64 bytes)
{
    QMutexLocker lock(&mutex);
    shown.imageSha256 = sha256;
    shown.imageBytes = bytes;
    ++shown.changes;
}

void SlotBoard::showStopping()
{
    QMutexLocker lock(&mutex);
    shown.stopping = true;
    ++shown.changes;
}

void SlotBoard::touch()
{
    QMutexLocker lock(&mutex);
    ++shown.changes;
}

StationSnapshot SlotBoard::snapshot() const
{
    QMutexLocker lock(&mutex);
    // The copy is complete before the lock is released.
    return shown;
}

quint64 SlotBoard::changes() const
{
    QMutexLocker lock(&mutex);
    return shown.changes;
}

} // namespace kelvra
