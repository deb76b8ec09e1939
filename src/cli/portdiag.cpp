/*
 * Turns the results of the port checks into output and an exit status: one line or JSON object for
 * each check, then a closing verdict on the port. The udev part writes the generated rules to
 * standard output, or a message when there are none to write.
 */
#include "portdiag.h"

#include "cli/clicommon.h"
#include "link/portcheck.h"

#include <cstdio>

namespace kelvra::cli
{

int checkPort(const QString &port, bool json)
{
    const QList<PortCheck> checks = PortChecks().check(port);
    const bool usable = PortChecks::usable(checks);
    for (const PortCheck &c : checks) {
        const QString verdict = PortCheck::verdictName(c.verdict);
        if (json) {
            printJson({{"event", "check"},
                       {"port", port},
                       {"check", c.name},
                       {"verdict", verdict},
                       {"text", c.text},
                       {"fix", orNull(c.fix)}});
            continue;
        }
        // Name padded to 13 columns, a space, verdict padded to 8 and a space make 23, the indent
        // of the "fix:" line below; change these widths together.
        printLine(QStringLiteral("%1 %2 %3").arg(c.name, -13).arg(verdict, -8).arg(c.text));
        if (!c.fix.isEmpty())
            printLine(QString(23, QLatin1Char(' ')) + QStringLiteral("fix: ") + c.fix);
    }
    if (json)
        printJson({{"event", "checked"}, {"port", port}, {"usable", usable}});
    else
        printLine(usable ? QStringLiteral("%1 is usable.").arg(port)
                         : QStringLiteral("%1 is not usable.").arg(port));
    return usable ? ExitOk : ExitUnavailable;
}

int printUdevRules(const QString &tool)
{
    const QString rules = PortChecks().udevRules();
    if (rules.isEmpty()) {
        printError(tool, QStringLiteral(
                             "no USB serial adapter or device is plugged in (kelvra-flash -l lists "
                             "the serial ports there are)"));
        return ExitUnavailable;
    }
    // Written unformatted and with no newline added, so the text must bring its own line ends.
    std::fputs(rules.toLocal8Bit().constData(), stdout);
    return ExitOk;
}

} // namespace kelvra::cli
