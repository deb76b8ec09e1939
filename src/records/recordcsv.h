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
    Plain,       // RFC 4180 as above, the text as it is: for scripts
    Spreadsheet, // a text field that a spreadsheet would take for a formula (it begins with
                 // = + - @, a tab or a CR) begins with a ' instead, which the cell shows as text
};

QByteArray field(const QString &text, Form form = Form::Plain);
// The header row, CRLF included.
QByteArray header();
// One record's row, CRLF included.
QByteArray row(const StoredRecord &stored, Form form = Form::Plain);

// Writes the header and the records the filter selects, newest first, into `file` ("-":
// standard output). The file appears whole or not at all: the rows go to a temporary file
// beside it that takes its name only once everything is written. Returns the rows written;
// nothing, with `error` saying why, when the records cannot be read or the file written.
std::optional<qint64> exportRecords(RecordStore &store, const RecordFilter &filter,
                                    const QString &file, QString *error, Form form = Form::Plain);

} // namespace kelvra::csv
