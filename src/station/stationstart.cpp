/*
 * Merges a station profile with the options given beside it, turns the result into the options a
 * station runs with, and checks the image against the pinned SHA-256. stationOptions() goes
 * through overridden() first and then fills in a missing name or spool. checkStationImage()
 * gathers the facts without wording them; its result is then handed to stationImageProblem() with
 * the same path.
 */
#include "stationstart.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <algorithm>

namespace kelvra
{

StationProfile overridden(StationProfile profile, const StationOverrides &given)
{
    if (!given.imagePath.isEmpty())
        profile.imagePath = QFileInfo(given.imagePath).absoluteFilePath();
    if (!given.ports.isEmpty()) {
        profile.slots.clear();
        // The list was just cleared, so two ports get the labels "1" and "2"; the profile's own
        // labels go with its slots.
        for (const QString &port : given.ports)
            profile.slots.append({QString::number(profile.slots.size() + 1), port});
    }
    // False means not given, so a profile's own true stays.
    if (given.again)
        profile.again = true;
    if (given.record)
        profile.record = *given.record;
    if (given.stationName)
        profile.stationName = *given.stationName;
    if (given.spool)
        profile.spool = *given.spool;
    return profile;
}

QString defaultStationName()
{
    return QSysInfo::machineHostName();
}

QString defaultSpoolPath()
{
    return QStringLiteral("kelvra-spool.jsonl");
}

int timeoutMs(double seconds)
{
    // 2.5 gives 2500; 0.0004 would truncate to 0, which means no time-out, so it is raised to 1.
    return seconds > 0 ? std::max(1, int(seconds * 1000)) : 0;
}

StationOptions stationOptions(const StationProfile &profile, const StationOverrides &given)
{
    const StationProfile p = overridden(profile, given);
    StationOptions o;
    o.imagePath = p.imagePath;
    for (const StationProfile::Slot &s : p.slots) {
        o.ports << s.port;
        o.labels << s.label;
    }
    o.timeoutMs = timeoutMs(p.timeoutSeconds);
    o.retries = p.retries;
    o.attempts = p.attempts;
    o.again = p.again;
    // `given` is asked again because the merged profile no longer tells a name given empty from
    // one saved empty.
    o.stationName = given.stationName         ? *given.stationName
                    : p.stationName.isEmpty() ? defaultStationName()
                                              : p.stationName;
    o.spoolPath = given.spool ? *given.spool : p.spool.isEmpty() ? defaultSpoolPath() : p.spool;
    o.expectedSha256 = p.imageSha256;
    o.serial = p.serial;
    return o;
}

StationImageCheck checkStationImage(const QString &path, const QString &pinnedSha256)
{
    StationImageCheck check;
    QFile probe;
    check.status = openImage(probe, path);
    if (check.status != ImageStatus::Ready || pinnedSha256.isEmpty())
        return check;
    // A station set up for one image flashes no other.
    check.sha256 = sha256Hex(probe);
    check.pinned = pinnedSha256;
    check.wrongImage = !pinnedImageProblem(check.sha256, pinnedSha256).isEmpty();
    return check;
}

QString stationImageProblem(const StationImageCheck &check, const QString &path)
{
    if (check.status != ImageStatus::Ready)
        return imageProblemText(check.status, path);
    if (check.wrongImage)
        return path + QStringLiteral(": ") + pinnedImageProblem(check.sha256, check.pinned);
    return {};
}

} // namespace kelvra
