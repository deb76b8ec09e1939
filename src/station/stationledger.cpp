/*
 * Keeps the run's counts up to date as endings come in, so a decision needs no replay of past
 * records. decide() reads the sets and failure counts that ended() fills, so an ending must be
 * entered before its device is judged again. A device counts once, by its last ending, while
 * attempts count every ending.
 */
#include "stationledger.h"

#include "transfer/outcome.h"

namespace kelvra
{

namespace
{

constexpr qint64 HourMs = 3600 * 1000;

// What "flashed OK with this image in this run" is keyed by.
QString flashedKey(const QString &uid, const QString &sha256)
{
    return uid + QLatin1Char(':') + sha256;
}

bool isOk(const FlashRecord &r)
{
    return r.result == resultWord(Outcome::Result::Ok);
}

bool isAborted(const FlashRecord &r)
{
    return r.result == resultWord(Outcome::Result::Aborted);
}

} // namespace

StationLedger::Verdict StationLedger::decide(const QString &uid, const QString &sha256, bool again,
                                             int attempts)
{
    Verdict v;
    v.failures = failures(uid);
    // A device that has this image needs nothing, whatever failed before: it is done, not
    // given up.
    if (!again && flashedOk.contains(flashedKey(uid, sha256))) {
        v.decision = Decision::Done;
        return v;
    }
    if (v.failures >= attempts) {
        v.decision = Decision::GiveUp;
        // Looked up before the UID is inserted, so the first refusal is said and later ones are
        // not, even if the image changes in between.
        v.sayGivenUp = !toldGivenUp.contains(uid);
        toldGivenUp.insert(uid);
        return v;
    }
    return v;
}

void StationLedger::ended(const FlashRecord &ending)
{
    ++attempts;
    const bool ok = isOk(ending);
    const bool aborted = isAborted(ending);
    if (ok)
        flashedOk.insert(flashedKey(ending.uid, ending.imageSha256));
    else if (!aborted)
        ++failedEndings;
    if (!ok && !aborted && ending.result != resultWord(Outcome::Result::Interrupted))
        ++failuresByUid[ending.uid];
    // The device's earlier ending leaves its count before the new one goes in: a single board that
    // failed and then passes keeps devices at 1, while notOk goes from 1 to 0 and ok from 0 to 1.
    const auto last = lastEnding.constFind(ending.uid);
    if (last == lastEnding.cend())
        deviceOrder.append(ending.uid);
    else if (isOk(*last))
        --devicesOk;
    else if (isAborted(*last))
        --devicesAborted;
    if (ok)
        ++devicesOk;
    if (aborted)
        ++devicesAborted;
    lastEnding.insert(ending.uid, ending);
    lastEndedAt.insert(ending.uid, ending.finishedAt.toMSecsSinceEpoch());
}

StationTally StationLedger::tally(qint64 nowMs) const
{
    StationTally t;
    t.attempts = attempts;
    t.failedAttempts = failedEndings;
    t.devices = int(deviceOrder.size());
    t.ok = devicesOk;
    t.aborted = devicesAborted;
    t.notOk = t.devices - devicesOk - devicesAborted;
    const qint64 hourAgo = nowMs - HourMs;
    for (const qint64 at : lastEndedAt)
        t.lastHour += at >= hourAgo;
    return t;
}

QList<FlashRecord> StationLedger::notOkDevices() const
{
    QList<FlashRecord> out;
    for (const QString &uid : deviceOrder)
        if (const FlashRecord &last = lastEnding[uid]; !isOk(last) && !isAborted(last))
            out.append(last);
    return out;
}

} // namespace kelvra
