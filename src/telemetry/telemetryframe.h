#pragma once

#include "kelvra_structs.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace kelvra
{

// One decoded telemetry frame with the time it arrived, as the tools show, record and replay it.
struct TelemetryFrame {
    enum class Kind {
        Threshold,
        Volts,
        Data,
        Oversized, // a user-data frame announcing more bytes than the decoder holds; dropped
    };
    Kind kind = Kind::Volts;
    qint64 monoNs = 0; // steady clock, for intervals
    qint64 utcMs = 0;  // wall clock, milliseconds since the epoch
    Threshold threshold{};
    qint8 volt1 = 0;
    qint8 volt2 = 0;
    qint8 linkq = 0;
    int length = 0; // user data: the announced length
    QByteArray data;
    // The port it came from, as its owner labels it; empty where there is one source.
    QString port;

    // Compares the port too: the same values from two devices are two frames.
    bool operator==(const TelemetryFrame &o) const;
};

QString kindName(TelemetryFrame::Kind kind);

// "2026-12-16T13:04:31.250Z"
QString utcText(qint64 utcMs);

// The frames as CSV (RFC 4180, UTF-8, CRLF line ends): a header row, then one row a frame with
// the columns time_s, utc, kind, channel, value, great, alarm, volt1, volt2, linkq, length,
// data_hex, port; the columns another kind has no use for stay empty. time_s counts seconds
// from `originNs` on the frame's steady clock. port comes last so that scripts reading the
// older twelve columns by position still find theirs.
QByteArray csvHeader();
QByteArray csvRow(const TelemetryFrame &frame, qint64 originNs);

// Reads such a file row by row, as it streams in: quotes and doubled quotes undone, a line
// break inside quotes kept as CRLF. A row that breaks the format stops the reading with an
// error that names its line; the rows before it stand.
class TelemetryCsvReader
{
public:
    // A recording's rows are a few hundred bytes at most; a row past this bound is a quote left
    // open or a file that is something else. It is refused there, so that neither the time
    // nor the memory a wrong file costs grows with its size.
    static constexpr qsizetype MaxRowBytes = 64 * 1024;

    explicit TelemetryCsvReader(QIODevice *device) : in(device) {}

    // The header must come first, with or without the port column (recordings made before
    // it had one); false (with error()) when it does not.
    bool readHeader();
    // The next frame (monoNs from time_s), nothing at the end or on an error.
    std::optional<TelemetryFrame> next();
    QString error() const;
    qint64 line() const { return lineNo; }

private:
    std::optional<QList<QByteArray>> record();
    // True when at least one unread byte is in the buffer, reading on if needed.
    bool available();
    std::nullopt_t fail(qint64 line, const QString &why);

    QIODevice *in;
    QByteArray buffer;
    qsizetype at = 0; // the first unread byte in buffer
    QString problem;  // why the reading stopped, at problemLine
    qint64 problemLine = 0;
    qint64 lineNo = 0;
    qsizetype columns = 0; // the header's
};

} // namespace kelvra
