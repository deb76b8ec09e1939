#pragma once
// What a station is started with, whichever front end starts it: a profile, what the command
// line gives beside it, and the image checked before any port is opened.

#include "station/stationcore.h"
#include "station/stationprofile.h"
#include "transfer/image.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kelvra
{

// What a front end's options give beside a profile (or instead of one); what they leave out is
// the profile's. The numbers (time-out, retries, attempts) are written into the profile by the
// front end itself, which checks their range as it reads its option.
struct StationOverrides {
    QString imagePath;  // made absolute: records outlive the working folder
    QStringList ports;  // replace the profile's slots, labelled 1 … N in this order
    bool again = false; // flash again, whatever the profile says
    std::optional<QString> record;
    std::optional<QString> stationName;
    std::optional<QString> spool;
};

// `profile` with `given` in its place.
StationProfile overridden(StationProfile profile, const StationOverrides &given);

// What a station is called in its records when nothing names it: the host's name.
QString defaultStationName();
// Where a station's records that the database did not take go when nothing names a spool.
QString defaultSpoolPath();

// A time-out in seconds as the station counts it: milliseconds, at least 1; 0 for none.
int timeoutMs(double seconds);

// What a station set up by `profile`, with `given` beside it, runs with: the host name when it
// names no station, kelvra-spool.jsonl when it names no spool. A station name or spool given
// empty stays empty (one saved empty in a profile means the default).
StationOptions stationOptions(const StationProfile &profile, const StationOverrides &given = {});

// The image a station is about to flash, looked at before any port is opened: nothing happens
// to a device for a typo in the file name, nor for the wrong file.
struct StationImageCheck {
    ImageStatus status = ImageStatus::Ready;
    bool wrongImage = false; // readable, and not the one the station was set up for
    QString sha256;          // of the file, when it was compared with the one set up
    QString pinned;          // the SHA-256 the station was set up for

    bool ok() const { return status == ImageStatus::Ready && !wrongImage; }
};
StationImageCheck checkStationImage(const QString &path, const QString &pinnedSha256);
// What is wrong with the image at `path`, in words; empty when nothing is.
QString stationImageProblem(const StationImageCheck &check, const QString &path);

} // namespace kelvra
