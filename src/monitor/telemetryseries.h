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
    // Where the points stop and start again: the line is broken there, not drawn across.
    struct Gap {
        enum class Reason {
            Lost,   // the owner said so: the connection was lost or the port reopened
            Silence // no point came for much longer than the points' usual interval
        };
        qint64 index;  // the first point after the gap
        qint64 fromMs; // the last point before it
        qint64 toMs;   // the first point after it
        Reason reason;
    };

    // A silence breaks the line when it lasts longer than both SilenceMinMs and SilenceFactor
    // times the typical interval. A full line sends a point every 0.43 ms but reads them in
    // bursts every few tens of milliseconds, and a loaded machine can hold a read back for
    // a few hundred: a second is far beyond that, yet short enough that a device that stopped
    // shows as stopped. A slow device (a point every few seconds) has its own rhythm;
    // twenty of its intervals is far beyond its jitter, and a second of silence there is none.
    static constexpr qint64 SilenceMinMs = 1000;
    static constexpr int SilenceFactor = 20;
    // The typical interval follows the latest intervals with this weight (about the last 32
    // of them count), so a changed rate is taken in within a fraction of a second at full
    // rate. Intervals that were gaps are kept out of it, unless this many silences come in a
    // row: then that is the device's new rhythm (its rate lowered), which the estimate takes.
    static constexpr double TypicalWeight = 1.0 / 32;
    static constexpr int SilencesToAdopt = 3;

    TelemetrySeries();
    ~TelemetrySeries();

    // Times (milliseconds since the epoch) never go back: a point older than the last one (the
    // wall clock set back) is kept at the last one's time.
    void append(qint64 ms, const Values &values);
    // The next point appended starts a new stretch (the connection was lost or the port
    // reopened). With no point yet there is nothing to break.
    void markBreak();
    // True from markBreak() until the next point: the line ends in a loss still going on.
    bool brokenAtEnd() const { return breakPending; }
    // The gaps in the order of time; clear() clears them.
    const std::vector<Gap> &gaps() const { return gapList; }
    // The first gap whose index is above `index` (gaps().size() when none).
    size_t gapAfter(qint64 index) const;
    // The typical interval between points so far (0 before there are two).
    double typicalIntervalMs() const { return typical; }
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
    std::vector<Gap> gapList;
    bool breakPending = false;
    double typical = 0;      // ms, a running average over the latest intervals
    int silenceRun = 0;      // silences in a row just now
    qint64 silenceRunMs = 0; // and their total length
};

// The points of [t0, t1) reduced to `columns` pixel columns: column c takes the points whose
// floor((t - t0) * columns / (t1 - t0)) is c, and keeps per series their minimum, maximum,
// first and last value, which is all a line through them shows at that width. This takes the
// points as one, gaps or not; lines are drawn from reduceToStretches below.
struct ChartColumn {
    bool empty = true;
    TelemetrySeries::Values lo{}, hi{}, first{}, last{};
    qint64 firstIndex = -1;
};
std::vector<ChartColumn> reduceToColumns(const TelemetrySeries &series, qint64 t0, qint64 t1,
                                         int columns);

// The same reduction, but one stretch of points between two gaps at a time, so nothing
// drawn from it joins points across a gap: a column a gap runs through appears in the stretch
// before it (with the points before the gap) and in the one after it (with the points after).
// A stretch's columns are [firstColumn, firstColumn + columns.size()), none of them empty but
// where the stretch has no point in a column between its first and its last.
struct ChartStretch {
    int firstColumn = 0;
    std::vector<ChartColumn> columns;
};
std::vector<ChartStretch> reduceToStretches(const TelemetrySeries &series, qint64 t0, qint64 t1,
                                            int columns);

} // namespace kelvra
