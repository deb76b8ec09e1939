#include "recordcsv.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

#include <cstdio>

namespace kelvra::csv
{

namespace
{

constexpr qsizetype ChunkBytes = 64 * 1024;

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

QByteArray field(const QString &text, Form form)
{
    QByteArray bytes = text.toUtf8();
    switch (form) {
    case Form::Plain:
        break;
    case Form::Safe:
    case Form::Spreadsheet:
        if (!bytes.isEmpty() && QByteArrayLiteral("=+-@\t\r").contains(bytes.front()))
            bytes.prepend('\'');
        break;
    }
    static const QByteArray special = QByteArrayLiteral(",\"\r\n");
    if (std::none_of(bytes.cbegin(), bytes.cend(), [](char c) { return special.contains(c); }))
        return bytes;
    bytes.replace('"', "\"\"");
    return '"' + bytes + '"';
}

QByteArray textField(const QString &text)
{
    // A formula whose value is the text: its quotes doubled inside the formula's string, and
    // again by the CSV quoting, so no text can end the string and add to the formula.
    QString formula = text;
    formula.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return field(QStringLiteral("=\"%1\"").arg(formula), Form::Plain);
}

QByteArray header(Form form)
{
    switch (form) {
    case Form::Plain:
    case Form::Safe:
        break;
    case Form::Spreadsheet:
        return QByteArrayLiteral(
            "\xEF\xBB\xBFid,started_local,finished_local,station,port,uid,device_version,"
            "image_path,image_sha256,image_bytes,result,detail,blocks,naks,seconds,"
            "serial_pool,serial,sent_sha256\r\n");
    }
    return QByteArrayLiteral("id,started_at,finished_at,station,port,uid,device_version,image_path,"
                             "image_sha256,image_bytes,result,detail,blocks,naks,seconds,"
                             "serial_pool,serial,sent_sha256\r\n");
}

namespace
{

// Whether `file` is not there, empty, or an export of ours (either form).
bool replaceable(const QString &file)
{
    QFile existing(file);
    if (!existing.exists())
        return true;
    if (!existing.open(QIODevice::ReadOnly))
        return true; // the write says why it cannot
    const QByteArray start = existing.read(64);
    if (start.isEmpty())
        return true;
    const QByteArray plain = header(Form::Plain);
    const QByteArray sheet = header(Form::Spreadsheet);
    const auto begins = [&start](const QByteArray &with) {
        const qsizetype n = std::min(start.size(), with.size());
        return start.left(n) == with.left(n);
    };
    return begins(plain) || begins(sheet);
}

} // namespace

QByteArray row(const StoredRecord &stored, Form form)
{
    const FlashRecord &r = stored.record;
    const bool sheet = form == Form::Spreadsheet;
    const auto time = [sheet](const QDateTime &at) {
        return sheet ? field(at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                     : field(FlashRecord::timeText(at));
    };
    const QByteArrayList fields{
        QByteArray::number(stored.id), time(r.startedAt), time(r.finishedAt),
        field(r.station, form), field(r.port, form), sheet ? textField(r.uid) : field(r.uid, form),
        // "1.10" is no number 1.1, nor a date
        sheet && !r.deviceVersion.isEmpty() ? textField(r.deviceVersion)
                                            : field(r.deviceVersion, form),
        field(r.imagePath, form), sheet ? textField(r.imageSha256) : field(r.imageSha256, form),
        QByteArray::number(r.imageBytes), field(r.result, form), field(r.detail, form),
        QByteArray::number(r.blocks), QByteArray::number(r.naks), number(r.seconds),
        field(r.serialPool, form),
        // a number such as 000123 or 1E5 stays what is printed on the label
        sheet && !r.serial.isEmpty() ? textField(r.serial) : field(r.serial, form),
        sheet && !r.sentSha256.isEmpty() ? textField(r.sentSha256) : field(r.sentSha256, form)};
    return fields.join(',') + "\r\n";
}

std::optional<qint64> exportRecords(RecordStore &store, const RecordFilter &filter,
                                    const QString &file, QString *error, Form form)
{
    const bool toStdout = file == QLatin1String("-");
    // An export replaces an earlier export, never another file given by a slip (the record
    // store itself, a journal, an image): what is there must begin as an export does.
    if (!toStdout && !replaceable(file)) {
        *error = QStringLiteral("%1 is not a CSV export of records: not replaced").arg(file);
        return std::nullopt;
    }
    QSaveFile saved(file);
    QFile out;
    QFileDevice &device = toStdout ? static_cast<QFileDevice &>(out) : saved;
    // Unbuffered, and written in chunks of our own: a write cut short (a full disk, a limit on
    // file sizes) shows in the count it returns, where Qt's buffer lets it pass unnoticed and
    // commits a truncated file.
    const bool opened = toStdout ? out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered)
                                 : saved.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (!opened) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, device.errorString());
        return std::nullopt;
    }
    QByteArray chunk = header(form);
    bool written = true;
    const auto put = [&] {
        // A short write is tried again for the rest, which then fails with the reason.
        for (qsizetype done = 0; written && done < chunk.size();) {
            const qint64 n = device.write(chunk.constData() + done, chunk.size() - done);
            written = n > 0;
            done += n;
        }
        chunk.clear();
        return written;
    };
    qint64 rows = 0;
    QString why;
    const bool read = store.forEachRecord(
        filter,
        [&](const StoredRecord &r) {
            chunk += row(r, form);
            ++rows;
            return chunk.size() < ChunkBytes || put();
        },
        &why);
    if (read && written && put())
        written = toStdout || saved.commit();
    if (!read) {
        *error = why;
        return std::nullopt;
    }
    if (!written) {
        // QSaveFile drops its temporary file: nothing is left that looks like an export.
        *error = QStringLiteral("cannot write %1: %2").arg(file, device.errorString());
        return std::nullopt;
    }
    return rows;
}

} // namespace kelvra::csv
