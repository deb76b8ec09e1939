#include "clicommon.h"

#include "link/portcheck.h"
#include "records/recordcsv.h"
#include "records/recordstore.h"
#include "transfer/outcome.h"

#include <QCommandLineParser>
#include <QJsonObject>
#include <QRegularExpression>

#include <csignal>

namespace kelvra::cli
{

QJsonObject doneJson(const QString &port, const QString &result, const QString &message)
{
    return {{"event", "done"},
            {"port", port},
            {"result", result},
            {"message", message},
            {"uid", QJsonValue()},
            {"version", QJsonValue()},
            {"image_sha256", QJsonValue()},
            {"bytes", 0},
            {"blocks", 0},
            {"naks", 0},
            {"seconds", 0.0}};
}

QJsonArray holdersJson(const QList<PortHolder> &holders)
{
    QJsonArray list;
    for (const PortHolder &h : holders)
        list.append(QJsonObject{{"pid", h.pid}, {"program", h.program}});
    return list;
}

QJsonValue orNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QString defaultPort(const QString &tool, const QStringList &listed)
{
    if (listed.size() == 1)
        return listed.first();
    if (listed.isEmpty()) {
        printError(tool, QStringLiteral("no serial port found; name one with -p PORT"));
    } else {
        printError(tool, QStringLiteral("several serial ports found (%1); choose one with -p PORT")
                             .arg(listed.join(QStringLiteral(", "))));
    }
    return {};
}

namespace
{

// A day as YYYY-MM-DD, spelt out: ISO would also take other forms than the one documented.
std::optional<QDate> dayOption(const QString &tool, const QCommandLineParser &parser,
                               const QCommandLineOption &option)
{
    const QString text = parser.value(option);
    const QDate day = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!day.isValid() || text.size() != 10) {
        printError(tool, QStringLiteral("--%1 wants a day as YYYY-MM-DD, got '%2'")
                             .arg(option.names().last(), text));
        return std::nullopt;
    }
    return day;
}

} // namespace

// A serial number as a person types it, in the form the store keeps: a range's number in
// decimal without leading zeros (a label's "0042", or 0x2A), a list's hex bytes without their
// separators, in upper case ("00:1a:2b:…"). Anything else as it is.
namespace
{
QString storedSerial(const QString &typed)
{
    static const QRegularExpression hex(QStringLiteral("^0[xX]([0-9A-Fa-f]{1,16})$"));
    static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,20}$"));
    static const QRegularExpression pairs(
        QStringLiteral("^[0-9A-Fa-f]{2}([:\\- ][0-9A-Fa-f]{2})+$"));
    bool ok = false;
    if (const QRegularExpressionMatch m = hex.match(typed); m.hasMatch()) {
        const quint64 n = m.captured(1).toULongLong(&ok, 16);
        return ok ? QString::number(n) : typed;
    }
    if (decimal.match(typed).hasMatch()) {
        const quint64 n = typed.toULongLong(&ok, 10);
        return ok ? QString::number(n) : typed;
    }
    if (pairs.match(typed).hasMatch())
        return QString(typed).remove(QRegularExpression(QStringLiteral("[:\\- ]"))).toUpper();
    return typed;
}
} // namespace

std::optional<RecordFilter> recordFilter(const QString &tool, const QCommandLineParser &parser,
                                         const FilterOptions &options)
{
    RecordFilter filter;
    for (const auto &[option, day] :
         {std::pair{&options.since, &filter.since}, std::pair{&options.until, &filter.until}}) {
        if (!parser.isSet(*option))
            continue;
        const std::optional<QDate> read = dayOption(tool, parser, *option);
        if (!read)
            return std::nullopt;
        *day = *read;
    }
    if (filter.since.isValid() && filter.until.isValid() && filter.until < filter.since) {
        printError(
            tool, QStringLiteral("--until %1 is before --since %2")
                      .arg(filter.until.toString(Qt::ISODate), filter.since.toString(Qt::ISODate)));
        return std::nullopt;
    }
    if (parser.isSet(options.uid)) {
        filter.uid = parser.value(options.uid);
        static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{1,16}$"));
        if (!hex.match(filter.uid).hasMatch()) {
            printError(tool, QStringLiteral("--uid wants 1 to 16 hex digits of a UID, got '%1'")
                                 .arg(filter.uid));
            return std::nullopt;
        }
    }
    if (parser.isSet(options.serial)) {
        filter.serial = storedSerial(parser.value(options.serial).trimmed());
        if (filter.serial.isEmpty()) {
            printError(tool, QStringLiteral("--serial-number wants a serial number, got none"));
            return std::nullopt;
        }
    }
    if (parser.isSet(options.result)) {
        const QString word = parser.value(options.result);
        // A result word as stored: a misspelt one would find nothing and say so as "none".
        using R = Outcome::Result;
        QStringList words;
        for (const R result : {R::Ok, R::Canceled, R::Restarted, R::Failed, R::Timeout, R::Lost,
                               R::Interrupted, R::OpenFailed, R::Aborted, R::GivenUp})
            words << resultWord(result);
        if (word == QLatin1String(NotOkWord)) {
            filter.notOk = true;
        } else if (words.contains(word)) {
            filter.result = word;
        } else {
            printError(tool,
                       QStringLiteral("--result wants a result word (%1) or %2, got '%3'")
                           .arg(words.join(QStringLiteral(", ")), QLatin1String(NotOkWord), word));
            return std::nullopt;
        }
    }
    return filter;
}

int exportCsv(const QString &tool, const QCommandLineParser &parser, const ExportOptions &options,
              const std::optional<RecordDestination> &records, bool otherRun)
{
    for (const QCommandLineOption *opt : {&options.spreadsheet, &options.form}) {
        if (parser.isSet(*opt) && !parser.isSet(options.file)) {
            printError(tool, QStringLiteral("--%1 is for --export-csv").arg(opt->names().last()));
            return ExitUsage;
        }
    }
    if (!records) {
        printError(tool, QStringLiteral("--export-csv reads the records of --record DEST"));
        return ExitUsage;
    }
    if (otherRun || !parser.positionalArguments().isEmpty()) {
        printError(
            tool,
            QStringLiteral(
                "--export-csv is a run of its own: no --report, --import, --station or image"));
        return ExitUsage;
    }
    const std::optional<RecordFilter> filter = recordFilter(tool, parser, options.filter);
    if (!filter)
        return ExitUsage;
    csv::Form form = parser.isSet(options.spreadsheet) ? csv::Form::Safe : csv::Form::Plain;
    if (parser.isSet(options.form)) {
        const QString word = parser.value(options.form);
        if (word == QLatin1String("spreadsheet")) {
            form = csv::Form::Spreadsheet;
        } else if (word == QLatin1String("plain") && form != csv::Form::Plain) {
            printError(tool, QStringLiteral("--spreadsheet-safe is no plain form: give one of "
                                            "--spreadsheet-safe and --csv-form plain"));
            return ExitUsage;
        } else if (word != QLatin1String("plain")) {
            printError(tool,
                       QStringLiteral("--csv-form wants plain or spreadsheet, got '%1'").arg(word));
            return ExitUsage;
        }
    }
    // The store first: a destination that cannot be read leaves no file behind.
    RecordStore store(*records);
    QString problem;
    if (!store.open(&problem, RecordStore::Access::ReadOnly)) {
        printError(tool, problem);
        return ExitUnavailable;
    }
    // Past a limit on file sizes a write fails with its own error, instead of the signal
    // ending the run with the temporary file left behind.
    ::signal(SIGXFSZ, SIG_IGN);
    const QString file = parser.value(options.file);
    const std::optional<qint64> rows = csv::exportRecords(store, *filter, file, &problem, form);
    if (!rows) {
        printError(tool, problem);
        return ExitUnavailable;
    }
    if (file != QLatin1String("-"))
        printLine(QStringLiteral("%1: %2 records").arg(file).arg(*rows));
    return ExitOk;
}

} // namespace kelvra::cli
