#include "telemetryseries.h"

#include <algorithm>
#include <limits>

namespace kelvra
{

namespace
{
void widen(TelemetrySeries::Range &r, const TelemetrySeries::Range &with)
{
    for (int s = 0; s < TelemetrySeries::Count; ++s) {
        r.lo[s] = std::min(r.lo[s], with.lo[s]);
        r.hi[s] = std::max(r.hi[s], with.hi[s]);
    }
}

TelemetrySeries::Range emptyRange()
{
    TelemetrySeries::Range r;
    r.lo.fill(127);
    r.hi.fill(-128);
    return r;
}
} // namespace

TelemetrySeries::TelemetrySeries() = default;
TelemetrySeries::~TelemetrySeries() = default;

void TelemetrySeries::append(qint64 ms, const Values &v)
{
    if (count == 0)
        base = ms;
    const qint64 offset = std::clamp<qint64>(ms - base, count ? timeAt(count - 1) - base : 0,
                                             qint64(std::numeric_limits<quint32>::max()));
    if (count > 0) {
        const qint64 previous = timeAt(count - 1), interval = offset - (previous - base);
        const double threshold = std::max(double(SilenceMinMs), SilenceFactor * typical);
        if (breakPending) {
            gapList.push_back({count, previous, base + offset, Gap::Reason::Lost});
            silenceRun = 0;
            silenceRunMs = 0;
        } else if (double(interval) > threshold) {
            gapList.push_back({count, previous, base + offset, Gap::Reason::Silence});
            silenceRunMs += interval;
            if (++silenceRun >= SilencesToAdopt) {
                typical = double(silenceRunMs) / silenceRun;
                silenceRun = 0;
                silenceRunMs = 0;
            }
        } else {
            // The first interval taken is the estimate until there are more (the first of all
            // may have been a silence: the next one must not start from nothing).
            typical =
                typical == 0 ? double(interval) : typical + (interval - typical) * TypicalWeight;
            silenceRun = 0;
            silenceRunMs = 0;
        }
    }
    breakPending = false;
    if ((count & (ChunkSize - 1)) == 0)
        chunks.push_back(std::make_unique<Chunk>());
    Chunk &c = *chunks.back();
    const qint64 at = count & (ChunkSize - 1);
    c.t[at] = quint32(offset);
    for (int s = 0; s < Count; ++s)
        c.v[s][at] = v[s];
    ++count;
    // Each completed block of a level adds an entry to the next one.
    constexpr qint64 Fan = qint64(1) << FanBits;
    if (count % Fan)
        return;
    Range r = emptyRange();
    scanRaw(count - Fan, count, r);
    levels[0].push_back(r);
    for (int l = 1; l < Levels && levels[l - 1].size() % Fan == 0; ++l) {
        Range up = emptyRange();
        for (auto it = levels[l - 1].end() - Fan; it != levels[l - 1].end(); ++it)
            widen(up, *it);
        levels[l].push_back(up);
    }
}

void TelemetrySeries::markBreak()
{
    if (count > 0)
        breakPending = true;
}

size_t TelemetrySeries::gapAfter(qint64 index) const
{
    return size_t(std::upper_bound(gapList.begin(), gapList.end(), index,
                                   [](qint64 i, const Gap &g) { return i < g.index; }) -
                  gapList.begin());
}

void TelemetrySeries::clear()
{
    chunks.clear();
    for (auto &level : levels)
        level.clear();
    count = 0;
    base = 0;
    gapList.clear();
    breakPending = false;
    typical = 0;
    silenceRun = 0;
    silenceRunMs = 0;
}

qint64 TelemetrySeries::timeAt(qint64 i) const
{
    return base + chunks[size_t(i >> ChunkBits)]->t[i & (ChunkSize - 1)];
}

qint8 TelemetrySeries::value(int series, qint64 i) const
{
    return chunks[size_t(i >> ChunkBits)]->v[series][i & (ChunkSize - 1)];
}

TelemetrySeries::Values TelemetrySeries::values(qint64 i) const
{
    const Chunk &c = *chunks[size_t(i >> ChunkBits)];
    const qint64 at = i & (ChunkSize - 1);
    return {c.v[0][at], c.v[1][at], c.v[2][at]};
}

qint64 TelemetrySeries::lowerBound(qint64 ms) const
{
    if (count == 0 || ms <= base)
        return 0;
    const qint64 rel = ms - base;
    if (rel > qint64(std::numeric_limits<quint32>::max()))
        return count;
    // The chunk first, by its last time, then inside it.
    size_t lo = 0, hi = chunks.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const qint64 last = std::min(count, qint64(mid + 1) << ChunkBits) - 1;
        if (chunks[mid]->t[last & (ChunkSize - 1)] < rel)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == chunks.size())
        return count;
    const Chunk &c = *chunks[lo];
    const qint64 n = std::min(ChunkSize, count - (qint64(lo) << ChunkBits));
    return (qint64(lo) << ChunkBits) + (std::lower_bound(c.t, c.t + n, quint32(rel)) - c.t);
}

qint64 TelemetrySeries::nearest(qint64 ms) const
{
    if (count == 0)
        return -1;
    const qint64 i = lowerBound(ms);
    if (i == count)
        return count - 1;
    if (i > 0 && ms - timeAt(i - 1) <= timeAt(i) - ms)
        return i - 1;
    return i;
}

void TelemetrySeries::scanRaw(qint64 from, qint64 to, Range &r) const
{
    while (from < to) {
        const Chunk &c = *chunks[size_t(from >> ChunkBits)];
        const qint64 at = from & (ChunkSize - 1);
        const qint64 n = std::min(to - from, ChunkSize - at);
        for (int s = 0; s < Count; ++s) {
            const auto [lo, hi] = std::minmax_element(c.v[s] + at, c.v[s] + at + n);
            r.lo[s] = std::min(r.lo[s], *lo);
            r.hi[s] = std::max(r.hi[s], *hi);
        }
        from += n;
    }
}

// [from, to) in entries of `level` (0: the points themselves): the ragged ends are read at
// this level, the whole blocks between them one level up.
void TelemetrySeries::accumulate(int level, qint64 from, qint64 to, Range &r) const
{
    if (from >= to)
        return;
    const qint64 fan = qint64(1) << FanBits;
    const qint64 upFrom = (from + fan - 1) >> FanBits, upTo = to >> FanBits;
    auto scan = [&](qint64 a, qint64 b) {
        if (level == 0) {
            scanRaw(a, b, r);
        } else {
            for (qint64 i = a; i < b; ++i)
                widen(r, levels[level - 1][size_t(i)]);
        }
    };
    if (level == Levels || upFrom >= upTo) {
        scan(from, to);
        return;
    }
    scan(from, upFrom << FanBits);
    scan(upTo << FanBits, to);
    accumulate(level + 1, upFrom, upTo, r);
}

TelemetrySeries::Range TelemetrySeries::minMax(qint64 from, qint64 to) const
{
    Range r = emptyRange();
    accumulate(0, from, to, r);
    return r;
}

qint64 TelemetrySeries::memoryBytes() const
{
    qint64 bytes = qint64(chunks.size()) * qint64(sizeof(Chunk));
    for (const auto &level : levels)
        bytes += qint64(level.capacity() * sizeof(Range));
    return bytes;
}

namespace
{
// The column of the points [from, to), which must not be empty.
void fillColumn(ChartColumn &col, const TelemetrySeries &series, qint64 from, qint64 to)
{
    col.empty = false;
    const TelemetrySeries::Range r = series.minMax(from, to);
    col.lo = r.lo;
    col.hi = r.hi;
    col.first = series.values(from);
    col.last = series.values(to - 1);
    col.firstIndex = from;
}
} // namespace

std::vector<ChartColumn> reduceToColumns(const TelemetrySeries &series, qint64 t0, qint64 t1,
                                         int columns)
{
    std::vector<ChartColumn> out(size_t(std::max(columns, 0)));
    if (columns <= 0 || t1 <= t0 || series.isEmpty())
        return out;
    const qint64 span = t1 - t0;
    // Column c starts at the first time t with (t - t0) * columns >= c * span.
    qint64 from = series.lowerBound(t0);
    for (int c = 0; c < columns; ++c) {
        const qint64 end = t0 + (qint64(c + 1) * span + columns - 1) / columns;
        const qint64 to = series.lowerBound(end);
        if (to > from)
            fillColumn(out[size_t(c)], series, from, to);
        from = to;
    }
    return out;
}

namespace
{
// The first point of [lo, hi) at or after `ms` (hi when none), searched outward from `guess`:
// at a steady rate a column holds as many points as the one before, so the guess is near and
// a few probes close by find it, where a search of the whole store would read a cache line
// far away at each step.
qint64 seek(const TelemetrySeries &series, qint64 ms, qint64 lo, qint64 hi, qint64 guess)
{
    guess = std::clamp(guess, lo, hi);
    qint64 a, b;
    if (guess < hi && series.timeAt(guess) < ms) {
        a = guess + 1; // every point before a is earlier than ms
        for (qint64 step = 1;; step *= 2) {
            b = std::min(hi, a + step);
            if (b == hi || series.timeAt(b) >= ms)
                break;
            a = b + 1;
        }
    } else {
        b = guess; // the answer is at b or before
        for (qint64 step = 1;; step *= 2) {
            a = std::max(lo, b - step);
            if (a == lo || series.timeAt(a) < ms)
                break;
            b = a;
        }
    }
    while (a < b) {
        const qint64 mid = a + (b - a) / 2;
        if (series.timeAt(mid) < ms)
            a = mid + 1;
        else
            b = mid;
    }
    return a;
}
} // namespace

std::vector<ChartStretch> reduceToStretches(const TelemetrySeries &series, qint64 t0, qint64 t1,
                                            int columns)
{
    std::vector<ChartStretch> out;
    if (columns <= 0 || t1 <= t0 || series.isEmpty())
        return out;
    const qint64 span = t1 - t0;
    const qint64 first = series.lowerBound(t0), end = series.lowerBound(t1);
    const std::vector<TelemetrySeries::Gap> &gaps = series.gaps();
    size_t g = series.gapAfter(first);
    for (qint64 from = first; from < end;) {
        const qint64 to = g < gaps.size() && gaps[g].index < end ? gaps[g++].index : end;
        // Only the columns the stretch reaches, so a view of many short stretches costs
        // their number plus the columns, not their number times the columns.
        ChartStretch stretch;
        stretch.firstColumn = int((series.timeAt(from) - t0) * columns / span);
        const int lastColumn = int((series.timeAt(to - 1) - t0) * columns / span);
        stretch.columns.resize(size_t(lastColumn - stretch.firstColumn + 1));
        qint64 at = from, perColumn = 0;
        for (int c = stretch.firstColumn; c <= lastColumn; ++c) {
            const qint64 columnEnd = t0 + (qint64(c + 1) * span + columns - 1) / columns;
            const qint64 next =
                c == lastColumn ? to : seek(series, columnEnd, at, to, at + perColumn);
            perColumn = next - at;
            if (next > at)
                fillColumn(stretch.columns[size_t(c - stretch.firstColumn)], series, at, next);
            at = next;
        }
        out.push_back(std::move(stretch));
        from = to;
    }
    return out;
}

} // namespace kelvra
