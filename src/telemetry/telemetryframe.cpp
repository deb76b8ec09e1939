/*
 * Turns telemetry frames into CSV rows and reads such recordings back into frames. Both directions
 * share one column list, so what csvHeader() and csvRow() write is what the reader checks for.
 * Reading starts with readHeader(), which settles how many columns each row must have, and goes on
 * with next() until it yields nothing. Below them, available() refills a buffer, record() splits
 * it into fields, and next() checks ranges and builds the frame. The first failure is kept with
 * its line number and ends the reading; an empty error() then means the input simply ended.
 */
#include "telemetryframe.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvra
{

namespace
{
// The header row, in file order. readHeader() compares it name by name, so renaming or moving a
// column makes existing recordings unreadable. The port stays last because the older layout is
// made by dropping the final entry.
const QList<QByteArray> Columns = {"time_s", "utc",      "kind",  "channel", "value",
                                   "great",  "alarm",    "volt1", "volt2",   "linkq",
                                   "length", "data_hex", "port"};
// A recording made before frames carried their port.
const QList<QByteArray> ColumnsWithoutPort = Columns.first(Columns.size() - 1);
// Indexes into a row, in the same order as Columns: an entry added to one needs its place in the
// other. Being a plain enum, its values serve as list indexes without a cast.
enum Column {
    TimeS,
    Utc,
    Kind,
    Channel,
    Value,
    Great,
    Alarm,
    Volt1,
    Volt2,
    LinkQ,
    Length,
    DataHex,
    Port
};

// A port label is a path or a name a person gave: quoted when it holds what would break
// the row (RFC 4180), as the reader expects.
QByteArray csvField(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\r') && !utf8.contains('\n'))
        return utf8;
    // Quotes inside are doubled and the whole is wrapped: a"b,c becomes "a""b,c", which record()
    // turns back into a"b,c.
    return '"' + utf8.replace('"', "\"\"") + '"';
}

// Reads a whole number from min to max, both included. An empty field is no number and gives
// nothing, so a column that its kind requires cannot be left blank.
std::optional<int> number(const QByteArray &field, int min, int max)
{
    bool ok = false;
    const int v = field.toInt(&ok);
    if (!ok || v < min || v > max)
        return std::nullopt;
    return v;
}
// "2026-12-16T13:04:31.250Z", as utcText() writes it, read without QDateTime's general
// parser (a replay reads millions); anything else goes through that parser.
std::optional<qint64> utcMsOf(const QByteArray &text)
{
    // In the pattern d stands for a digit and every other character for itself. The array's
    // closing NUL is not part of the text, hence the size less one.
    static constexpr char Shape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() == qsizetype(sizeof Shape - 1)) {
        bool plain = true;
        for (qsizetype i = 0; i < text.size() && plain; ++i)
            plain = Shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == Shape[i];
        if (plain) {
            auto num = [&](int at, int len) {
                int v = 0;
                for (int i = at; i < at + len; ++i)
                    v = v * 10 + (text[i] - '0');
                return v;
            };
            const QDate date(num(0, 4), num(5, 2), num(8, 2));
            const int h = num(11, 2), m = num(14, 2), sec = num(17, 2), ms = num(20, 3);
            // The pattern lets through digits that make no date or time, such as 30 February or
            // hour 24. Those are left to the general parser below.
            if (date.isValid() && h < 24 && m < 60 && sec < 60) {
                constexpr qint64 UnixEpochJulianDay = 2440588;
                // Whole days since 1970 plus the time of day, in milliseconds:
                // 1970-01-02T00:00:01.500Z gives 86,400,000 + 1,500 = 86,401,500. The factor of
                // type qint64 keeps the sum in 64 bits.
                return (date.toJulianDay() - UnixEpochJulianDay) * 86'400'000 +
                       ((h * 60 + m) * 60 + sec) * qint64(1000) + ms;
            }
        }
    }
    const QDateTime utc = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    if (!utc.isValid())
        return std::nullopt;
    return utc.toMSecsSinceEpoch();
}
} // namespace

// Compares what the frame's kind carries and ignores the other members, which may hold anything.
// monoNs is left out, so a frame read back can equal the one recorded although its steady time now
// counts from the recording's origin.
bool TelemetryFrame::operator==(const TelemetryFrame &o) const
{
    if (kind != o.kind || utcMs != o.utcMs || port != o.port)
        return false;
    switch (kind) {
    case Kind::Threshold:
        return threshold.channel == o.threshold.channel && threshold.value == o.threshold.value &&
               threshold.great == o.threshold.great && threshold.alarm == o.threshold.alarm;
    case Kind::Volts:
        return volt1 == o.volt1 && volt2 == o.volt2 && linkq == o.linkq;
    case Kind::Data:
        return length == o.length && data == o.data;
    case Kind::Oversized:
        return length == o.length;
    }
    return false;
}

// These words go into the kind column, and next() compares against the same literals: a change
// here must be made there too, and older recordings would no longer be read.
QString kindName(TelemetryFrame::Kind kind)
{
    switch (kind) {
    case TelemetryFrame::Kind::Threshold:
        return QStringLiteral("threshold");
    case TelemetryFrame::Kind::Volts:
        return QStringLiteral("volts");
    case TelemetryFrame::Kind::Data:
        return QStringLiteral("data");
    case TelemetryFrame::Kind::Oversized:
        return QStringLiteral("oversized");
    }
    return {};
}

QString utcText(qint64 utcMs)
{
    // Rows come thousands a second: the date and time of the second are formatted once.
    thread_local qint64 second = std::numeric_limits<qint64>::min();
    // One cached second per thread, so no lock is needed. The starting value of second is far
    // below any quotient of a division by 1000, so the first call always fills the prefix.
    thread_local QString prefix;
    // Rounds down for times before 1970 too, which keeps the milliseconds from 0 to 999: -1 gives
    // second -1 and 999 ms, where plain division would give second 0 and -1 ms.
    const qint64 s = utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000;
    if (s != second) {
        second = s;
        prefix = QDateTime::fromMSecsSinceEpoch(s * 1000, Qt::UTC)
                     .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."));
    }
    const int ms = int(utcMs - s * 1000);
    QString text = prefix;
    text += QChar(u'0' + ms / 100);
    text += QChar(u'0' + ms / 10 % 10);
    text += QChar(u'0' + ms % 10);
    text += u'Z';
    return text;
}

QByteArray csvHeader()
{
    return Columns.join(',') + "\r\n";
}

QByteArray csvRow(const TelemetryFrame &f, qint64 originNs)
{
    // Only the port's label can hold a comma, a quote or a line break.
    QList<QByteArray> row(Columns.size());
    // Seconds since originNs, to the microsecond: an origin of 5,000,000,000 and a frame at
    // 6,250,000,000 give 1.250000. The origin should be no later than the frame, as next() refuses
    // negative times.
    row[TimeS] = QByteArray::number(double(f.monoNs - originNs) / 1e9, 'f', 6);
    row[Utc] = utcText(f.utcMs).toLatin1();
    row[Kind] = kindName(f.kind).toLatin1();
    switch (f.kind) {
    case TelemetryFrame::Kind::Threshold:
        row[Channel] = QByteArray::number(f.threshold.channel);
        row[Value] = QByteArray::number(f.threshold.value);
        row[Great] = QByteArray::number(f.threshold.great);
        row[Alarm] = QByteArray::number(f.threshold.alarm);
        break;
    case TelemetryFrame::Kind::Volts:
        row[Volt1] = QByteArray::number(f.volt1);
        row[Volt2] = QByteArray::number(f.volt2);
        row[LinkQ] = QByteArray::number(f.linkq);
        break;
    case TelemetryFrame::Kind::Data:
        row[Length] = QByteArray::number(f.length);
        row[DataHex] = f.data.toHex().toUpper();
        break;
    case TelemetryFrame::Kind::Oversized:
        row[Length] = QByteArray::number(f.length);
        break;
    }
    row[Port] = csvField(f.port);
    return row.join(',') + "\r\n";
}

QString TelemetryCsvReader::error() const
{
    return problem.isEmpty() ? QString()
                             : QStringLiteral("line %1: %2").arg(problemLine).arg(problem);
}

// Returns nullopt so that a caller yielding any optional can record the problem and leave in one
// statement.
std::nullopt_t TelemetryCsvReader::fail(qint64 line, const QString &why)
{
    problemLine = line;
    problem = why;
    return std::nullopt;
}

// Makes sure buffer[at] can be read, fetching the next chunk once the current one is used up. A
// refill replaces the buffer's contents and resets at, so pointers into it must be taken anew
// after each call. False means the end of the input or a problem; only problem tells which.
bool TelemetryCsvReader::available()
{
    if (at < buffer.size())
        return true;
    if (!problem.isEmpty())
        return false;
    constexpr qsizetype ChunkBytes = 64 * 1024;
    buffer.resize(ChunkBytes);
    at = 0;
    const qint64 n = in->read(buffer.data(), ChunkBytes);
    buffer.resize(std::max<qint64>(n, 0));
    if (n < 0)
        fail(lineNo + 1, QStringLiteral("the file cannot be read: %1").arg(in->errorString()));
    return n > 0;
}

// One pass over the bytes, a field's plain bytes taken a run at a time; a row may span lines
// only inside quotes, and never more than MaxRowBytes.
std::optional<QList<QByteArray>> TelemetryCsvReader::record()
{
    if (!available())
        return std::nullopt;
    // Counted only once a byte is known to follow, so the end of the input adds no line.
    const qint64 firstLine = ++lineNo;
    qint64 quoteLine = 0; // the line an open quote began on; 0 outside quotes
    qsizetype rowBytes = 0;
    QList<QByteArray> fields;
    QByteArray field;
    auto take = [&](qsizetype n) {
        at += n;
        rowBytes += n;
    };
    // The byte after the one just taken, when there is one.
    auto nextIs = [&](char c) { return available() && buffer[at] == c; };
    for (;;) {
        if (!available()) {
            if (!problem.isEmpty())
                return std::nullopt;
            if (quoteLine)
                return fail(quoteLine, QStringLiteral("a quoted field is never closed"));
            // The last row may lack a line end; what was gathered so far is returned as a row.
            break;
        }
        const char *p = buffer.constData() + at;
        const char *const end = buffer.constData() + buffer.size();
        const char *plain = p;
        // Inside quotes a comma is ordinary text and joins the run, so the comma branch below is
        // reached only between fields.
        while (plain < end && *plain != '"' && *plain != '\r' && *plain != '\n' &&
               (quoteLine || *plain != ','))
            ++plain;
        if (plain > p) {
            field.append(p, plain - p);
            take(plain - p);
        } else {
            // Copied before nextIs() is called, which may refill the buffer that p points into.
            // That lookahead also finds a doubled quote or a CR LF pair split across two chunks.
            const char c = *p;
            take(1);
            if (c == '"') {
                if (!quoteLine) {
                    quoteLine = lineNo;
                } else if (nextIs('"')) { // doubled inside quotes: one quote
                    field += '"';
                    take(1);
                } else {
                    quoteLine = 0;
                }
            } else if (c == ',') {
                fields << field;
                field.clear();
            } else if (c == '\r' && !nextIs('\n')) {
                field += '\r';
            } else {
                if (c == '\r')
                    take(1);
                if (!quoteLine) {
                    rowBytes -= c == '\r' ? 2 : 1; // the line end is no part of the row
                    break;
                }
                field += "\r\n";
                if (available())
                    ++lineNo;
            }
        }
        // Checked after each piece, which is at most one chunk, so a stray opening quote cannot
        // pull the rest of a large file into memory. The line reported is where that quote opened,
        // or else where the row began.
        if (rowBytes > MaxRowBytes)
            return fail(quoteLine ? quoteLine : firstLine,
                        (quoteLine ? QStringLiteral("a quoted field is not closed within %1 KiB")
                                   : QStringLiteral("a row longer than %1 KiB"))
                                .arg(MaxRowBytes / 1024) +
                            QStringLiteral(", where a recording's rows are far shorter"));
    }
    fields << field;
    return fields;
}

bool TelemetryCsvReader::readHeader()
{
    auto fields = record();
    // A spreadsheet saving "CSV UTF-8" puts a byte-order mark first.
    if (fields && !fields->isEmpty() && fields->first().startsWith("\xEF\xBB\xBF"))
        fields->first().remove(0, 3);
    // An empty file ends up here as well, with no fields and no problem yet. A problem already
    // noted, such as a read error, is kept as the better explanation.
    if (!fields || (*fields != Columns && *fields != ColumnsWithoutPort)) {
        if (problem.isEmpty())
            fail(1, QStringLiteral("not a telemetry recording (the header row is %1)")
                        .arg(QString::fromLatin1(Columns.join(','))));
        return false;
    }
    columns = fields->size();
    return true;
}

// Needs a successful readHeader() first, since each row is measured against its column count.
// Columns that belong to another kind are not looked at.
std::optional<TelemetryFrame> TelemetryCsvReader::next()
{
    std::optional<QList<QByteArray>> fields;
    do {
        // After a failure the buffer may still hold unread bytes, which available() would go on
        // offering; this check keeps the reader stopped.
        if (!problem.isEmpty())
            return std::nullopt;
        fields = record();
        if (!fields)
            return std::nullopt;
    } while (fields->size() == 1 && fields->first().isEmpty()); // blank lines
    auto bad = [this](const QString &why) { return fail(lineNo, why); };
    const QList<QByteArray> &f = *fields;
    if (f.size() != columns)
        return bad(
            QStringLiteral("%1 fields where there are %2 columns").arg(f.size()).arg(columns));
    TelemetryFrame frame;
    bool ok = false;
    const double seconds = f[TimeS].toDouble(&ok);
    // Beyond some 290 years the nanoseconds would not fit the steady clock's 64 bits.
    constexpr double MaxSeconds = 9e9;
    // NaN would pass both comparisons, as each is false for it, so finiteness is tested on its
    // own.
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > MaxSeconds)
        return bad(QStringLiteral("time_s '%1' is not a number of seconds")
                       .arg(QString::fromUtf8(f[TimeS])));
    // Rounded rather than cut off, because the product can land just below the whole nanosecond
    // meant.
    frame.monoNs = qint64(std::llround(seconds * 1e9));
    const std::optional<qint64> utc = utcMsOf(f[Utc]);
    if (!utc)
        return bad(
            QStringLiteral("utc '%1' is not an ISO 8601 time").arg(QString::fromUtf8(f[Utc])));
    frame.utcMs = *utc;
    const QByteArray kind = f[Kind];
    if (kind == "threshold") {
        frame.kind = TelemetryFrame::Kind::Threshold;
        const auto channel = number(f[Channel], 0, 3), value = number(f[Value], 0, 255),
                   great = number(f[Great], 0, 255), alarm = number(f[Alarm], 0, 255);
        if (!channel || !value || !great || !alarm)
            return bad(
                QStringLiteral("a threshold needs channel 0-3 and value, great, alarm 0-255"));
        frame.threshold = {uint8_t(*channel), uint8_t(*value), uint8_t(*great), uint8_t(*alarm)};
    } else if (kind == "volts") {
        frame.kind = TelemetryFrame::Kind::Volts;
        const auto v1 = number(f[Volt1], -128, 127), v2 = number(f[Volt2], -128, 127),
                   q = number(f[LinkQ], -128, 127);
        if (!v1 || !v2 || !q)
            return bad(QStringLiteral("volts need volt1, volt2 and linkq from -128 to 127"));
        frame.volt1 = qint8(*v1);
        frame.volt2 = qint8(*v2);
        frame.linkq = qint8(*q);
    } else if (kind == "data" || kind == "oversized") {
        const bool data = kind == "data";
        frame.kind = data ? TelemetryFrame::Kind::Data : TelemetryFrame::Kind::Oversized;
        // The split at 128 follows PortListener::UserDataSize, and 255 is the most its one length
        // byte can announce.
        const auto length = data ? number(f[Length], 0, 128) : number(f[Length], 129, 255);
        if (!length)
            return bad(data ? QStringLiteral("data needs a length from 0 to 128")
                            : QStringLiteral("oversized needs a length from 129 to 255"));
        frame.length = *length;
        if (data) {
            // fromHex() skips characters that are not hex digits, so the size alone proves little.
            // Encoding the bytes again shows it: "0A 0B" yields two bytes but comes back as "0A0B"
            // and is refused. Lower-case digits are accepted.
            frame.data = QByteArray::fromHex(f[DataHex]);
            if (frame.data.size() != frame.length ||
                frame.data.toHex().toUpper() != f[DataHex].toUpper())
                return bad(
                    QStringLiteral("data_hex does not hold %1 bytes in hex").arg(frame.length));
        }
    } else {
        return bad(QStringLiteral("unknown kind '%1'").arg(QString::fromUtf8(kind)));
    }
    // Port is index 12: a row of 13 columns has it, while the older layout of 12 leaves the
    // frame's port as it was constructed.
    if (columns > Port)
        frame.port = QString::fromUtf8(f[Port]);
    return frame;
}

} // namespace kelvra
