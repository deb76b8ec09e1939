#include "stationrunner.h"

#include "link/epolldispatcher.h"

#include <QEventLoop>

namespace kelvra
{

StationRunner::StationRunner(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<kelvra::FlashRecord>("kelvra::FlashRecord");
    thread.setObjectName(QStringLiteral("station"));
    thread.setEventDispatcher(new EpollEventDispatcher);
    thread.start();
}

StationRunner::~StationRunner()
{
    if (station) {
        Station *s = station;
        station = nullptr;
        QMetaObject::invokeMethod(
            s,
            [s] {
                s->stop();
                delete s;
            },
            Qt::BlockingQueuedConnection);
    }
    thread.quit();
    thread.wait();
    if (writer)
        writer->setNotifier(nullptr, {});
}

bool StationRunner::openRecords(const RecordDestination &destination, const QString &journalPath,
                                StationOptions *options, QString *problem, QStringList *notes)
{
    serials.reset(); // another store's numbers are not this one's
    writer = openStationRecords(destination, journalPath, options, problem, notes);
    if (!writer)
        return false;
    writer->setNotifier(this, [this](const QString &message) { Q_EMIT recordsNote(message); });
    return true;
}

bool StationRunner::openSerials(const RecordDestination &destination, const StationOptions &options,
                                QString *problem, QStringList *notes)
{
    if (station)
        return false;
    serials.reset(); // its lease file is free before the new one takes it
    serials = openStationSerials(destination, options, problem, notes);
    return serials != nullptr;
}

void StationRunner::start(const StationOptions &options)
{
    if (station)
        return;
    station = new Station(options, writer.get());
    Station *s = station;
    if (options.serial && serials && serials->pool() == *options.serial)
        s->setSerials(serials.get());
    connect(
        s, &Station::deviceEnded, this,
        [this](const FlashRecord &r, qint64) { Q_EMIT deviceEnded(r); }, Qt::QueuedConnection);
    connect(s, &Station::portNote, this, &StationRunner::note, Qt::QueuedConnection);
    connect(s, &Station::problem, this, &StationRunner::problem, Qt::QueuedConnection);
    connect(s, &Station::serialNote, this, &StationRunner::serialNote, Qt::QueuedConnection);
    connect(
        s, &Station::finished, this,
        [this, s] {
            if (station != s)
                return;
            last = s->snapshot();
            station = nullptr;
            // Its ports belong to the station's thread: they go there. A deferred delete, not a
            // queued call: a thread that ends first (the window closed at once) still carries
            // out its deferred deletes, where a queued call would be dropped with the station.
            s->deleteLater();
            Q_EMIT stopped();
        },
        Qt::QueuedConnection);
    s->moveToThread(&thread);
    QMetaObject::invokeMethod(s, &Station::start);
}

void StationRunner::finishDownloads()
{
    if (Station *s = station)
        QMetaObject::invokeMethod(s, &Station::finishDownloads);
}

void StationRunner::abort()
{
    if (Station *s = station)
        QMetaObject::invokeMethod(s, &Station::stop);
}

void StationRunner::abortByOperator()
{
    if (Station *s = station)
        QMetaObject::invokeMethod(s, &Station::abort);
}

bool StationRunner::isFlashing() const
{
    const Station::Snapshot s = snapshot();
    for (const SlotView &v : s.slots)
        if (v.state == SlotView::State::Flashing || v.state == SlotView::State::Identified)
            return true;
    return false;
}

Station::Snapshot StationRunner::snapshot() const
{
    return station ? station->snapshot() : last;
}

quint64 StationRunner::changes() const
{
    return station ? station->changes() : last.changes;
}

RecordsLeft StationRunner::closeRecords(const StationOptions &options, int ms)
{
    // The numbers belong to the store the records went to, and their lease beside its journal.
    serials.reset();
    if (!writer)
        return {};
    writer->setNotifier(nullptr, {});
    RecordsLeft left = settleRecords(writer.get(), options, ms);
    writer.reset();
    return left;
}

} // namespace kelvra
