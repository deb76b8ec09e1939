#pragma once
// What kelvra-flash and kelvra-telemetry share beyond the process: port choice, JSON objects,
// the CSV export.

#include "process/process.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QCommandLineOption;
class QCommandLineParser;

namespace kelvra
{
struct DestinationProblem;
struct PortHolder;
struct RecordDestination;
struct RecordFilter;
} // namespace kelvra

namespace kelvra::cli
{

// The command line tools are written on the process plumbing: its exit statuses, printing and
// option parsing read as their own.
using namespace kelvra::process;

// The JSON `done` object of one device's ending, with uid, version and image unknown (null)
// and nothing sent; the caller fills in what it knows.
QJsonObject doneJson(const QString &port, const QString &result, const QString &message);
// The processes holding a port, for JSON: [{"pid": 77, "program": "cat"}, ...].
QJsonArray holdersJson(const QList<PortHolder> &holders);
// A text for JSON: null when empty.
QJsonValue orNull(const QString &text);

// Without -p: the one listed port, or a usage error on stderr that shows the list.
// Returns an empty string after reporting the error.
QString defaultPort(const QString &tool, const QStringList &listed);

// The options that choose records: --since DAY, --until DAY (both local days, --until
// inclusive), --uid HEX, --result WORD (or not-ok), --serial-number VALUE.
struct FilterOptions {
    const QCommandLineOption &since;
    const QCommandLineOption &until;
    const QCommandLineOption &uid;
    const QCommandLineOption &result;
    const QCommandLineOption &serial;
};
// The word --result takes for every result but ok.
inline constexpr char NotOkWord[] = "not-ok";
// The filter the options given say, or nothing after saying on stderr what is wrong.
std::optional<RecordFilter> recordFilter(const QString &tool, const QCommandLineParser &parser,
                                         const FilterOptions &options);

// --export-csv FILE [filter] [--spreadsheet-safe] [--csv-form plain|spreadsheet], a run of its
// own (`otherRun`: another one was asked for too) on the records of --record DEST: writes them as
// CSV into FILE ("-": standard output). Returns the exit status, having said what went wrong on
// stderr.
struct ExportOptions {
    const QCommandLineOption &file;
    FilterOptions filter;
    const QCommandLineOption &spreadsheet; // the spreadsheet-safe form
    const QCommandLineOption &form;        // --csv-form
};
int exportCsv(const QString &tool, const QCommandLineParser &parser, const ExportOptions &options,
              const std::optional<RecordDestination> &records, bool otherRun);

} // namespace kelvra::cli
