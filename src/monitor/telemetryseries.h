#pragma once

#include <QtGlobal>

#include <array>
#include <memory>
#include <vector>

namespace kelvra
{

// Every voltage frame of a session (volt1, volt2, linkq against time) kept in memory, with
// a pyramid of minima and maxima over blocks of 16, 256, 4096, ... points, so the points of any
// time range reduce to their extremes in time that follows the number of blocks, not of
// points. Seven bytes a point: an hour of a full line (8.3 million points) takes 58 MB.
class TelemetrySeries
{
public:
    static constexpr int Count = 3; // volt1, volt2, linkq
    using Values = std::array<qint8, Count>;
    struct Range {
        Values lo;
        Values hi;
    };

    TelemetrySeries();
    ~TelemetrySeries();

    // Times (milliseconds since the epoch) never go back: a point older than the last one (the
    // wall clock set back) is kept at the last one's time.
    void append(qint64 ms, const Values &values);
    void clear();

    qint64 size() const { return count; }
    bool isEmpty() const { return count == 0; }
    qint64 timeAt(qint64 i) const;
    qint8 value(int series, qint64 i) const;
    Values values(qint64 i) const;
    qint64 firstTime() const { return base; }
    qint64 lastTime() const { return count ? timeAt(count - 1) : base; }
    // The first point at or after `ms` (size() when there is none).
    qint64 lowerBound(qint64 ms) const;
    // The point nearest to `ms` in time; -1 when there is none.
    qint64 nearest(qint64 ms) const;
    // The extremes of the points [from, to), which must not be empty.
    Range minMax(qint64 from, qint64 to) const;
    qint64 memoryBytes() const;

private:
    static constexpr int ChunkBits = 16;
    static constexpr qint64 ChunkSize = qint64(1) << ChunkBits;
    static constexpr int FanBits = 4; // 16 entries of a level make one of the next
    static constexpr int Levels = 6;  // blocks of 16, 256, ... up to 16.7 million points
    struct Chunk {
        quint32 t[ChunkSize]; // milliseconds after `base`
        qint8 v[Count][ChunkSize];
    };

    void scanRaw(qint64 from, qint64 to, Range &r) const;
    void accumulate(int level, qint64 from, qint64 to, Range &r) const;

    std::vector<std::unique_ptr<Chunk>> chunks;
    std::vector<Range> levels[Levels];
    qint64 base = 0;
    qint64 count = 0;
};

// The points of [t0, t1) reduced to `columns` pixel columns: column c takes the points whose
// floor((t - t0) * columns / (t1 - t0)) is c, and keeps per series their minimum, maximum,
// first and last value, which is all a line through them shows at that width.
struct ChartColumn {
    bool empty = true;
    TelemetrySeries::Values lo{}, hi{}, first{}, last{};
    qint64 firstIndex = -1;
};
std::vector<ChartColumn> reduceToColumns(const TelemetrySeries &series, qint64 t0, qint64 t1,
                                         int columns);

} // namespace kelvra
