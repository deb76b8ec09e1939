#include "serialnumbers.h"

#include "records/seriallease.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <future>

namespace kelvra
{

namespace
{
constexpr int RetryMs = 2000;   // a store that failed is asked again after this long
constexpr int TickMs = 1000;    // the background's pace: tell, refill, retry
constexpr int CountEvery = 5;   // ticks between counts of the pool
constexpr int RefusalMs = 1000; // a refusal stands this long before the number is asked again

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// A pool's numbers in words: "the range 1-3", "the list of 4 values (sha256 1a2b3c4d…)".
static QString numbersOf(const SerialPool &p)
{
    if (p.isList())
        return QStringLiteral("the list of %1 values (sha256 %2…)")
            .arg(p.size())
            .arg(p.listSha256.left(8));
    return p.step == 1 ? QStringLiteral("the range %1-%2").arg(p.first).arg(p.last)
                       : QStringLiteral("the range %1-%2 in steps of %3")
                             .arg(p.first)
                             .arg(p.last)
                             .arg(p.step);
}

// Between the worker and its owner, who may be gone when a hung store lets the worker finish.
struct SerialOwnerLink {
    QMutex mutex;
    SerialNumbers *owner = nullptr;
};

// Lives on the serial numbers' thread and owns the connection to the store, which belongs to
// that thread.
class SerialWorker : public QObject
{
public:
    SerialWorker(const SerialNumbers::Settings &s, std::shared_ptr<SerialLeaseFile> file,
                 std::shared_ptr<SerialOwnerLink> link)
        : settings(s), store(s.destination), serials(store), lease(std::move(file)),
          link(std::move(link)), timer(this)
    {
        clock.start();
        timer.setInterval(TickMs);
        connect(&timer, &QTimer::timeout, this, &SerialWorker::tick);
    }

    QString open(QStringList *notes)
    {
        QString error;
        if (!lease->open(settings.leasePath, settings.destination.identity(), &error))
            return error;
        if (!store.open(&error))
            return error;
        const SerialPool &pool = settings.pool;
        // A store that lost the pool (its database deleted, or another put in its place) would
        // make it anew and give out again the numbers this station's lease gave.
        const std::optional<QString> known = serials.definitionOf(pool.name, &error);
        if (!known)
            return error;
        if (known->isEmpty() && lease->knows(pool.name))
            return QStringLiteral(
                       "the record store %1 has no serial pool %2, but this station's lease "
                       "(%3) holds numbers of it: the store has lost the numbers it gave (a "
                       "database deleted or replaced?); no number is given until the store "
                       "that holds them is back")
                .arg(settings.destination.shown, pool.name, settings.leasePath);
        QString stored;
        if (!serials.definePool(pool.name, pool.definition(), pool.size(), &stored, &error)) {
            if (!error.isEmpty())
                return error;
            // A range that goes on past its end keeps every number where it was: the pool
            // grows. Anything else would move numbers already given.
            QString ignored;
            const std::optional<SerialPool> there =
                SerialPool::fromDefinition(pool.name, stored, &ignored);
            const bool widens = there && !there->isList() && !pool.isList() &&
                                there->first == pool.first && there->step == pool.step &&
                                pool.last > there->last;
            if (widens &&
                serials.widenPool(pool.name, stored, pool.definition(), pool.size(), &error)) {
                notes->append(QStringLiteral("serial pool %1 goes on to %2 now (it ended at %3)")
                                  .arg(pool.name)
                                  .arg(pool.last)
                                  .arg(there->last));
            } else if (!error.isEmpty()) {
                return error;
            } else {
                setupProblem = true;
                // No advice to rename it: a pool of another name starts its numbers over, and
                // would give out again every number this one gave.
                return QStringLiteral(
                           "serial pool %1 holds %2 in the record store, and this station is set "
                           "up for %3: set it up with the pool's own numbers (a range may only "
                           "go on past its end); a pool of another name would start its numbers "
                           "over and give them out again")
                    .arg(pool.name, there ? numbersOf(*there) : stored, numbersOf(pool));
            }
        }
        up = true;
        // What the file holds that the store no longer leases to us (voided meanwhile, or a
        // file copied from another station) is not ours to give.
        const std::optional<QStringList> held = serials.leased(pool.name, lease->holder(), &error);
        if (!held)
            return error;
        QStringList gone;
        for (const QString &v : lease->available(pool.name))
            if (!held->contains(v))
                gone.append(v);
        lease->drop(pool.name, gone);
        const int untold = int(lease->untold().size());
        if (untold > 0) {
            tellUntold();
            if (!up)
                return awayWhy;
            notes->append(QStringLiteral("serial numbers: %1 given while the record store was "
                                         "away are in it now")
                              .arg(untold));
        }
        refill();
        if (!up)
            return awayWhy;
        count(notes);
        timer.start();
        return {};
    }

    // Set when open() refused the station's own setting (not the store).
    bool setupProblem = false;

    void ask(const QString &uid)
    {
        SerialAnswer a = numberFor(uid);
        a.kind = a.value.isEmpty() ? SerialAnswer::Kind::Refused : SerialAnswer::Kind::Ready;
        reply(uid, a);
        if (up)
            refill();
    }

    void finish()
    {
        timer.stop();
        store.close();
        QThread::currentThread()->quit();
    }

private:
    SerialAnswer numberFor(const QString &uid)
    {
        const QString pool = settings.pool.name;
        SerialAnswer a;
        if (const std::optional<QString> v = lease->givenTo(pool, uid)) {
            a.value = *v;
            a.again = true;
            a.offline = true;
            return a;
        }
        QString error;
        if (usable()) {
            const std::optional<QString> had = serials.numberOf(pool, uid, &error);
            if (!had) {
                away(error);
            } else if (!had->isEmpty()) {
                a.value = *had;
                a.again = true;
                return a;
            }
        }
        // A number the store no longer leases to us (given elsewhere, voided) is passed over.
        for (int tries = 0; tries < 1000; ++tries) {
            QStringList available = lease->available(pool);
            if (available.isEmpty() && up) {
                refill();
                available = lease->available(pool);
            }
            if (available.isEmpty()) {
                a.reason = up ? (leaseProblem.isEmpty() ? usedUp() : leaseProblem)
                              : QStringLiteral("the record store is away (%1) and this "
                                               "station's lease of serial numbers is used up")
                                    .arg(awayWhy);
                return a;
            }
            const QString value = available.first();
            // On disk before the store gives it: a station killed between the two, and started
            // again with the store away, must not give this number to another device.
            if (!lease->give(pool, value, uid, &error)) {
                a.reason = QStringLiteral("the lease file of serial numbers cannot be "
                                          "written (%1)")
                               .arg(error);
                return a;
            }
            if (!up) {
                a.value = value;
                a.offline = true;
                return a;
            }
            QString given = value;
            const std::optional<SerialStore::Give> how =
                serials.give(pool, &given, lease->holder(), uid, settings.station, &error);
            if (!how) {
                away(error);
                a.value = value;
                a.offline = true;
                return a;
            }
            QString ignored;
            // Given, or not ours (to be passed over), or the device had a number already (one
            // given at another station at the same moment): this one is a gap then, as a
            // number reserved and never used is.
            lease->told(pool, value, &ignored);
            switch (*how) {
            case SerialStore::Give::Given:
                a.value = value;
                return a;
            case SerialStore::Give::HadOne:
                a.value = given;
                a.again = true;
                return a;
            case SerialStore::Give::NotHeld:
                continue;
            }
        }
        a.reason = QStringLiteral("the record store gives none of this station's lease of "
                                  "serial numbers");
        return a;
    }

    QString usedUp() const
    {
        return QStringLiteral("serial pool %1 is used up (all %2 numbers are handed out)")
            .arg(settings.pool.name)
            .arg(settings.pool.size());
    }

    // Whether the store can be asked now: open, or opened again once a retry is due.
    bool usable()
    {
        if (up)
            return true;
        if (clock.elapsed() < retryAt)
            return false;
        QString error;
        store.close();
        if (!store.open(&error)) {
            away(error);
            return false;
        }
        up = true;
        if (saidAway) {
            saidAway = false;
            tell(QStringLiteral("the record store answers again"));
        }
        return true;
    }

    void away(const QString &why)
    {
        store.close();
        up = false;
        awayWhy = why;
        retryAt = clock.elapsed() + RetryMs;
        if (!saidAway) {
            saidAway = true;
            const qint64 held = lease->available(settings.pool.name).size();
            tell(held > 0 ? QStringLiteral("the record store is away (%1); this station gives the "
                                           "%2 numbers of its lease until it answers again")
                                .arg(why)
                                .arg(held)
                          : QStringLiteral("the record store is away (%1), and this station's "
                                           "lease is used up: no board is flashed until it "
                                           "answers again")
                                .arg(why));
        }
    }

    // Tells the store which numbers the lease gave while it was away.
    void tellUntold()
    {
        for (const SerialLeaseFile::Given &g : lease->untold()) {
            QString error;
            QString before;
            if (!serials.settle(g.pool, g.value, lease->holder(), g.uid, settings.station, &error,
                                &before)) {
                if (!error.isEmpty()) {
                    away(error);
                    return;
                }
                tell(QStringLiteral(
                         "serial number %1 of pool %2 went to %3 while the record store was "
                         "away, but the store has it as another station's or void: look at "
                         "that board")
                         .arg(g.value, g.pool, g.uid));
            } else if (!before.isEmpty()) {
                tell(QStringLiteral("board %1 carries serial number %2 of pool %3, given while the "
                                    "record store was away, but the store had given it %4: "
                                    "flash it again (it gets %4 back), or void one of them")
                         .arg(g.uid, g.value, g.pool, before));
            }
            QString ignored;
            lease->told(g.pool, g.value, &ignored);
        }
    }

    // Keeps the lease at least half full while the store answers.
    void refill()
    {
        const QString pool = settings.pool.name;
        const qint64 have = lease->available(pool).size();
        if (!up || usedUpSaid || have > settings.lease / 2)
            return;
        const int want = int(settings.lease - have);
        QString error;
        const SerialPool &p = settings.pool;
        const std::optional<QStringList> got = serials.lease(
            pool, lease->holder(), want, [&p](qint64 position) { return p.valueAt(position); },
            &error);
        if (!got) {
            away(error);
            return;
        }
        if (!got->isEmpty() && !lease->addLease(pool, *got, &error)) {
            // Leased in the store and not on our disk: a gap, never given twice.
            const QString problem =
                QStringLiteral("the lease file of serial numbers cannot be written (%1)")
                    .arg(error);
            if (problem != leaseProblem)
                tell(problem);
            leaseProblem = problem;
            return;
        }
        leaseProblem.clear();
        // The pool's share handed out moved: said as it crosses the warning, or runs out.
        count(nullptr);
    }

    // Counts the pool's numbers and says when it nears its end.
    void count(QStringList *notes)
    {
        QString error;
        const std::optional<SerialUse> use = serials.use(settings.pool.name, &error);
        if (!use) {
            away(error);
            return;
        }
        counted(*use);
        const SerialPool &pool = settings.pool;
        const qint64 held = lease->available(pool.name).size();
        QString message;
        if (use->left == 0 && !usedUpSaid) {
            usedUpSaid = true;
            warned = true; // nearing the end is past
            message = QStringLiteral("serial pool %1 has no numbers left to hand out: this "
                                     "station has %2 of its lease, then no board is flashed")
                          .arg(pool.name)
                          .arg(held);
        } else if (use->takenPercent() >= pool.warnPercent && !warned) {
            warned = true;
            message = QStringLiteral("serial pool %1 nears its end: %2% of its %3 numbers are "
                                     "handed out, %4 left")
                          .arg(pool.name)
                          .arg(use->takenPercent())
                          .arg(use->size)
                          .arg(use->left);
        }
        if (notes) {
            notes->append(QStringLiteral("serial pool %1: %2 numbers, %3 used, %4 reserved, %5 "
                                         "leased, %6 void, %7 left")
                              .arg(pool.name)
                              .arg(use->size)
                              .arg(use->used)
                              .arg(use->reserved)
                              .arg(use->leased)
                              .arg(use->voided)
                              .arg(use->left));
            if (!message.isEmpty())
                notes->append(message);
        } else if (!message.isEmpty()) {
            tell(message);
        }
    }

    void tick()
    {
        if (!usable())
            return;
        tellUntold();
        refill();
        if (up && ++ticks % CountEvery == 0)
            count(nullptr);
    }

    void reply(const QString &uid, const SerialAnswer &a)
    {
        QMutexLocker lock(&link->mutex);
        if (link->owner)
            link->owner->reply(uid, a);
    }
    void counted(const SerialUse &use)
    {
        QMutexLocker lock(&link->mutex);
        if (link->owner)
            link->owner->counted(use);
    }
    void tell(const QString &message)
    {
        QMutexLocker lock(&link->mutex);
        if (link->owner)
            Q_EMIT link->owner->note(message);
    }

    const SerialNumbers::Settings settings;
    RecordStore store;
    SerialStore serials;
    std::shared_ptr<SerialLeaseFile> lease;
    std::shared_ptr<SerialOwnerLink> link;
    QTimer timer;
    QElapsedTimer clock;
    bool up = false;
    qint64 retryAt = 0;
    QString awayWhy;
    QString leaseProblem; // the lease file did not take the numbers last leased
    bool saidAway = false;
    bool warned = false;
    bool usedUpSaid = false;
    int ticks = 0;
};

SerialNumbers::SerialNumbers(Settings s)
    : settings(std::move(s)), leaseFile(std::make_shared<SerialLeaseFile>())
{
}

SerialNumbers::~SerialNumbers()
{
    stop(2000);
}

bool SerialNumbers::start(QString *problem, QStringList *notes,
                          const std::function<bool()> &cancelled, bool *setupProblem)
{
    link = std::make_shared<SerialOwnerLink>();
    link->owner = this;
    thread = new QThread;
    worker = new SerialWorker(settings, leaseFile, link);
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    struct Opened {
        QString problem;
        QStringList notes;
        bool setup = false;
    };
    auto opened = std::make_shared<std::promise<Opened>>();
    std::future<Opened> result = opened->get_future();
    SerialWorker *w = worker;
    QMetaObject::invokeMethod(w, [w, opened] {
        Opened o;
        o.problem = w->open(&o.notes);
        o.setup = w->setupProblem;
        opened->set_value(o);
    });
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (cancelled && cancelled()) {
            *problem = QStringLiteral("stopped before the record store answered");
            stop(0);
            return false;
        }
    }
    const Opened o = result.get();
    *notes += o.notes;
    if (!o.problem.isEmpty()) {
        *problem = o.problem;
        if (setupProblem)
            *setupProblem = o.setup;
        stop(2000);
        return false;
    }
    return true;
}

void SerialNumbers::stop(int ms)
{
    if (!thread)
        return;
    {
        QMutexLocker lock(&link->mutex);
        link->owner = nullptr;
    }
    QMetaObject::invokeMethod(worker, [w = worker] { w->finish(); });
    if (thread->wait(ms)) {
        delete thread;
    } else {
        // A store that hangs: the thread finishes on its own, holding nothing of ours but the
        // link it was told to leave alone.
        static auto *abandoned = new QList<QPointer<QThread>>;
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        abandoned->removeAll(nullptr);
        abandoned->append(thread);
    }
    thread = nullptr;
    worker = nullptr;
}

SerialAnswer SerialNumbers::numberFor(const QString &uid, int waitMs)
{
    // Boards whose identity was never programmed all read the same: a number given to one
    // would go to every such board.
    if (uid.count(QLatin1Char('0')) == uid.size() || uid.count(QLatin1Char('F')) == uid.size()) {
        SerialAnswer blank;
        blank.kind = SerialAnswer::Kind::Refused;
        blank.everyDevice = false;
        blank.reason = QStringLiteral("UID %1 is no board's own (every board without an identity "
                                      "shows it): it gets no serial number")
                           .arg(uid);
        return blank;
    }
    QMutexLocker lock(&mutex);
    auto it = answers.constFind(uid);
    if (it != answers.cend()) {
        if (it->kind == SerialAnswer::Kind::Ready)
            return *it;
        if (asking.contains(uid) || steadyMs() - refusedAt.value(uid) < RefusalMs)
            return *it;
    }
    // The worker idle: its answer comes in a few milliseconds with the store at hand, and the
    // device is armed at once, as without numbers. Busy (many boards at once, a slow store):
    // the device is asked again at its next announcement, and no port waits for another's
    // number.
    const bool alone = asking.isEmpty();
    if (!asking.contains(uid) && worker) {
        asking.insert(uid);
        QMetaObject::invokeMethod(worker, [w = worker, uid] { w->ask(uid); });
    }
    QDeadlineTimer deadline(alone ? waitMs : 0);
    while (asking.contains(uid) && !deadline.hasExpired())
        answeredOne.wait(&mutex, deadline);
    it = answers.constFind(uid);
    if (it != answers.cend())
        return *it; // the answer, or a refusal that stands while it is asked again
    SerialAnswer pending;
    pending.kind = SerialAnswer::Kind::Pending;
    return pending;
}

void SerialNumbers::forget(const QString &uid)
{
    QMutexLocker lock(&mutex);
    if (!asking.contains(uid))
        answers.remove(uid);
}

SerialUse SerialNumbers::use() const
{
    QMutexLocker lock(&mutex);
    return lastUse;
}

void SerialNumbers::reply(const QString &uid, const SerialAnswer &answer)
{
    {
        QMutexLocker lock(&mutex);
        answers.insert(uid, answer);
        asking.remove(uid);
        if (answer.kind == SerialAnswer::Kind::Refused)
            refusedAt.insert(uid, steadyMs());
        answeredOne.wakeAll();
    }
    Q_EMIT answered(uid);
}

void SerialNumbers::counted(const SerialUse &use)
{
    QMutexLocker lock(&mutex);
    lastUse = use;
}

} // namespace kelvra
