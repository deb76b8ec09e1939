#pragma once
// A station's serial numbers: each device's own number, asked of the record store on a thread
// of its own so no port waits for the database, and taken from the numbers the store leased to
// this station, which its lease file keeps on disk. While the store is away the lease carries
// the line; what was given meanwhile is told to the store once it answers again.

#include "records/recordstore.h"
#include "records/serialstore.h"
#include "station/serialpool.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QWaitCondition>

#include <functional>
#include <memory>

class QThread;

namespace kelvra
{

class SerialLeaseFile;
class SerialWorker;
struct SerialOwnerLink;

struct SerialAnswer {
    enum class Kind {
        Ready,   // `value` is the device's
        Pending, // asked for; SerialNumbers::answered() says when the answer is in
        Refused, // no number for it now (`reason`); asked again at its next announcement
    };
    Kind kind = Kind::Pending;
    QString value;
    bool again = false;   // the device had this number already (an earlier run, or station)
    bool offline = false; // given from the lease while the store was away
    QString reason;
    // Refused for every device (the pool used up, the store away with the lease used up), not
    // for this one alone (a board without an identity of its own).
    bool everyDevice = true;
};

class SerialNumbers : public QObject
{
    Q_OBJECT

public:
    struct Settings {
        SerialPool pool;
        RecordDestination destination;
        QString leasePath; // SerialLeaseFile::pathFor(the journal)
        QString station;
        int lease = 8; // numbers held for an outage
    };

    explicit SerialNumbers(Settings settings);
    ~SerialNumbers() override;

    // Opens the lease file and the store (on the worker's thread), defines the pool there or
    // checks that the store defines it alike, tells the store what the lease gave while it was
    // away, and fills the lease. False, with `problem`, when any of it fails, or when
    // `cancelled` turns true first. `notes` gets the pool's use and what the lease held.
    // `setupProblem`, when given, says whether the problem is the station's setting (its pool
    // holds other numbers in the store), not the store.
    bool start(QString *problem, QStringList *notes, const std::function<bool()> &cancelled = {},
               bool *setupProblem = nullptr);
    // Ends the worker's thread, waiting for it up to `ms`.
    void stop(int ms);

    const SerialPool &pool() const { return settings.pool; }
    // The number of `uid`: Ready when it is known, Pending while the worker asks (answered()
    // follows), Refused with why (asked again a moment later). `waitMs`: how long to wait for
    // the worker's answer before saying Pending, when no other number is being asked for.
    SerialAnswer numberFor(const QString &uid, int waitMs = 0);
    // The device `uid` is done with for now (its download ended): its number is asked of the
    // store again next time, which may have voided it meanwhile.
    void forget(const QString &uid);
    // The pool as last counted.
    SerialUse use() const;

Q_SIGNALS:
    // The answer for `uid` is in (emitted on the worker's thread: connect queued).
    void answered(const QString &uid);
    // The pool nears its end or is used up, the store went away or is back: for the operator.
    void note(const QString &message);

private:
    friend class SerialWorker;
    // From the worker.
    void reply(const QString &uid, const SerialAnswer &answer);
    void counted(const SerialUse &use);

    Settings settings;
    std::shared_ptr<SerialLeaseFile> leaseFile;
    std::shared_ptr<SerialOwnerLink> link;
    QThread *thread = nullptr;
    SerialWorker *worker = nullptr;

    mutable QMutex mutex;
    QWaitCondition answeredOne;           // with `mutex`
    QHash<QString, SerialAnswer> answers; // per UID, under `mutex`
    QHash<QString, qint64> refusedAt;     // when a refusal came in (steady ms)
    QSet<QString> asking;
    SerialUse lastUse;
};

} // namespace kelvra
