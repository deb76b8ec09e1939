#pragma once
// kelvra-flash --station: the station core (src/station) printed on the command line.

#include "records/recordstore.h"
#include "station/stationcore.h"

namespace kelvra
{
class RecordWriter;
class SerialNumbers;
} // namespace kelvra

namespace kelvra::cli
{

// Runs the station until a signal or --count; returns the exit status.
// `serials`: where each device's number comes from, when the options name a pool.
int runStation(const StationOptions &options, RecordWriter *records,
               SerialNumbers *serials = nullptr);

// kelvra-flash --record DEST --import FILE: the records of a spool or journal into the store,
// each once (by its key); says how many were new. Returns the exit status.
int importRecords(const RecordDestination &destination, const QString &file, bool json);

} // namespace kelvra::cli
