#pragma once
// kelvra-flash --check and --udev-rule: the port checks of link/portcheck.h, printed.

#include <QString>

namespace kelvra::cli
{

// Runs every check on `port` and prints a verdict per check (or, with `json`, one object
// each and a closing "checked" object). Returns ExitOk when the port is usable, else
// ExitUnavailable.
int checkPort(const QString &port, bool json);

// Prints udev rules for the USB serial adapters and devices plugged in. ExitUnavailable, with a
// message, when there is none.
int printUdevRules(const QString &tool);

} // namespace kelvra::cli
