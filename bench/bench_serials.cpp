// What a serial number costs a device: the time from a station asking for a new device's
// number to the answer, through the station's own path (its worker thread, its lease, the
// store's transactions), on a SQLite file and on a PostgreSQL server started here.
//   bench_serials [DEVICES]   (default 1000)
#include "programfixture.h"
#include "records/seriallease.h"
#include "station/serialnumbers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kelvra;

namespace
{

// Asks for `devices` new devices' numbers one after another; prints the figures. False when a
// number was refused or did not come.
bool measure(const char *name, const QString &destination, const QString &folder, int devices)
{
    QString problem;
    const std::optional<RecordDestination> dest = RecordDestination::parse(destination, &problem);
    if (!dest) {
        std::fprintf(stderr, "%s: %s\n", name, qPrintable(problem));
        return false;
    }
    SerialNumbers::Settings settings;
    settings.pool =
        *SerialPool::fromText(QStringLiteral("pool=bench,offset=0,format=le32,range=1-4000000000"),
                              QDir(folder), &problem);
    settings.destination = *dest;
    // The lease path is derived from a journal path inside `folder`, so each call to measure()
    // needs a folder of its own to keep one store's lease away from another's.
    settings.leasePath = SerialLeaseFile::pathFor(folder + QStringLiteral("/journal.jsonl"));
    settings.station = QStringLiteral("bench");
    settings.lease = 16;
    SerialNumbers numbers(settings);
    QStringList notes;
    QElapsedTimer started;
    started.start();
    if (!numbers.start(&problem, &notes)) {
        std::fprintf(stderr, "%s: %s\n", name, qPrintable(problem));
        return false;
    }
    // Taken before the first request, so the cost of starting up is printed separately and stays
    // out of the per-device figures.
    const double startMs = started.nsecsElapsed() / 1e6;
    std::vector<double> waits;
    waits.reserve(size_t(devices));
    QEventLoop loop;
    QString waitingFor;
    // Queued, so that an answer signalled before loop.exec() is entered is still delivered inside
    // it; a direct quit() on a loop not yet running would have no effect and the wait would run on
    // to the timeout.
    QObject::connect(
        &numbers, &SerialNumbers::answered, &loop,
        [&](const QString &uid) {
            // Answers for other devices must not end this wait.
            if (uid == waitingFor)
                loop.quit();
        },
        Qt::QueuedConnection);
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < devices; ++i) {
        // Sixteen upper-case hex digits, different for each i: device 0 is 00000000000B0000,
        // device 10 is 00000000000B000A.
        const QString uid =
            QStringLiteral("%1").arg(0xB0000 + i, 16, 16, QLatin1Char('0')).toUpper();
        QElapsedTimer clock;
        clock.start();
        waitingFor = uid;
        // An answer that is ready at once skips the event loop; a pending one is fetched by asking
        // again for the same uid after the wait.
        SerialAnswer a = numbers.numberFor(uid);
        if (a.kind == SerialAnswer::Kind::Pending) {
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
            a = numbers.numberFor(uid);
        }
        // A request still pending after the wait ends the run here too, just like a refusal.
        if (a.kind != SerialAnswer::Kind::Ready) {
            std::fprintf(stderr, "%s: device %d: %s\n", name, i, qPrintable(a.reason));
            return false;
        }
        waits.push_back(clock.nsecsElapsed() / 1e6);
    }
    const double totalS = all.nsecsElapsed() / 1e9;
    std::sort(waits.begin(), waits.end());
    double sum = 0;
    for (double w : waits)
        sum += w;
    // The indexes rely on the sorted order and on at least one device, which main() ensures: 1000
    // waits give entries 500 and 990 for median and p99.
    std::printf("%-10s start %7.1f ms; per device: mean %6.3f ms, median %6.3f ms, p99 %6.3f ms, "
                "max %7.3f ms; %6.0f devices/s\n",
                name, startMs, sum / double(waits.size()), waits[waits.size() / 2],
                waits[waits.size() * 99 / 100], waits.back(), double(devices) / totalS);
    numbers.stop(5000);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // atoi() yields 0 for text that is no number, which is raised to 1 here.
    const int devices = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    std::printf("a new device's serial number, asked for and answered (lease of 16), %d devices "
                "one after another:\n",
                devices);
    QTemporaryDir dir;
    bool ok = measure("SQLite", dir.filePath(QStringLiteral("serials.db")), dir.path(), devices);
    fixture::PostgresServer server;
    // A server that does not start leaves `ok` alone, so the exit code then reflects SQLite only.
    if (!server.start()) {
        std::printf("PostgreSQL: not measured (%s)\n", qPrintable(server.problem));
    } else {
        QTemporaryDir pgDir;
        // measure() stands left of && so that PostgreSQL is measured even after SQLite failed.
        ok = measure("PostgreSQL", server.url(), pgDir.path(), devices) && ok;
    }
    return ok ? 0 : 1;
}
