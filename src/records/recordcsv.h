#pragma once
// Records as CSV for a spreadsheet or a quality system: RFC 4180 (CRLF after every row, a
// field in double quotes when it holds a comma, a double quote, CR or LF, its quotes doubled),
// UTF-8, a header row with the table's column names in table order.

#include "recordstore.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelvra::csv
{

enum class Form {
    Plain, // RFC 4180 as above, the text as it is: for scripts
    Safe,  // the plain form, but a text field that a spreadsheet would take for a formula (it
           // begins with = + - @, a tab or a CR) begins with a ' instead, shown as text
    // For opening in a spreadsheet as meant: the safe form after a UTF-8 byte order mark (or
    // the text is read in the system's code page), the UID and the image's hash as a formula
    // giving the text (="0123…": a number would lose leading zeros and digits past the 15th),
    // and the times as local "yyyy-MM-dd hh:mm:ss", which a spreadsheet takes for a date and
    // time (the columns named started_local and finished_local).
    Spreadsheet,
};

QByteArray field(const QString &text, Form form = Form::Plain);
// A text field that a spreadsheet shows as this text, whatever it looks like (="…").
QByteArray textField(const QString &text);
// What the file begins with: the byte order mark (spreadsheet form), then the header row.
QByteArray header(Form form = Form::Plain);
// One record's row, CRLF included.
QByteArray row(const StoredRecord &stored, Form form = Form::Plain);

// Writes the header and the records the filter selects, newest first, into `file` ("-":
// standard output). The file appears whole or not at all: the rows go to a temporary file
// beside it that takes its name only once everything is written. Returns the rows written;
// nothing, with `error` saying why, when the records cannot be read or the file written.
std::optional<qint64> exportRecords(RecordStore &store, const RecordFilter &filter,
                                    const QString &file, QString *error, Form form = Form::Plain);

} // namespace kelvra::csv
