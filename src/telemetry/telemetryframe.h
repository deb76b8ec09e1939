#pragma once

#include "kelvra_structs.h"

#include <QByteArray>
#include <QByteArrayView>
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

    bool operator==(const TelemetryFrame &o) const;
};

QString kindName(TelemetryFrame::Kind kind);

// "2026-12-16T13:04:31.250Z"
QString utcText(qint64 utcMs);

// The frames as CSV (RFC 4180, UTF-8, CRLF line ends): a header row, then one row a frame with
// the columns time_s, utc, kind, channel, value, great, alarm, volt1, volt2, linkq, length,
// data_hex; the columns another kind has no use for stay empty. time_s counts seconds
// from `originNs` on the frame's steady clock.
QByteArray csvHeader();
QByteArray csvRow(const TelemetryFrame &frame, qint64 originNs);

// Reads such a file row by row. A row that breaks the format stops the reading with an error
// that names its line; the rows before it stand.
class TelemetryCsvReader
{
public:
    explicit TelemetryCsvReader(QIODevice *device) : in(device) {}

    // The header must come first; false (with error()) when it does not.
    bool readHeader();
    // The next frame (monoNs from time_s), nothing at the end or on an error.
    std::optional<TelemetryFrame> next();
    QString error() const { return problem; }
    qint64 line() const { return lineNo; }

private:
    std::optional<QList<QByteArray>> record();

    QIODevice *in;
    QString problem;
    qint64 lineNo = 0;
};

// The fields of one CSV record (quotes and doubled quotes undone); nothing when a quote is
// left open at its end, which means the record goes on in the next line.
std::optional<QList<QByteArray>> splitCsvRecord(QByteArrayView text);

} // namespace kelvra
