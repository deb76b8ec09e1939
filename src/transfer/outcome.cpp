/*
 * Puts the end of a transfer into words and tells whether the device was to blame. The result
 * picks the sentence in text(), which draws on causeText() where a known cause says more and on
 * the stored detail where only the place of failure knew the reason. resultWord() gives the short
 * fixed form of the same result.
 */
#include "outcome.h"

#include "transferengine.h"

namespace kelvra
{

// Goes by the cause alone, not the result: a time-out whose cause is None is not counted as the
// device's fault.
bool Outcome::isDeviceFault() const
{
    // The switches here have no default, so a compiler that checks them can point at an enumerator
    // left out; the return after each covers values outside the enumeration.
    switch (cause) {
    case FailureCause::DeviceRestart:
    case FailureCause::DeviceChanged:
    case FailureCause::AnnouncementBroken:
    case FailureCause::NoRequest:
    case FailureCause::Resends:
        return true;
    case FailureCause::None:
    case FailureCause::ImageRead:
    case FailureCause::ImageChanged:
        return false;
    }
    return false;
}

QString Outcome::text() const
{
    switch (result) {
    case Result::Ok:
        return {};
    case Result::Canceled:
        return QStringLiteral("canceled by the device");
    // Takes the DeviceRestart wording whatever the cause field holds, so a restart reads the same
    // as a failure with that cause.
    case Result::Restarted:
        return causeText(FailureCause::DeviceRestart);
    case Result::Failed:
        // A failure without a known cause falls back to the detail, which may be empty.
        return cause == FailureCause::None ? detail : causeText(cause);
    case Result::Timeout:
        // Divided as a floating-point number to keep fractions: 2500 ms reads as 2.5 s, 30000 ms
        // as 30 s.
        return QStringLiteral("no answer within the time-out (%1 s)").arg(timeoutMs / 1000.0);
    case Result::Lost:
        return detail.isEmpty() ? QStringLiteral("connection lost") : detail;
    case Result::Interrupted:
        return QStringLiteral("interrupted");
    case Result::OpenFailed:
        return detail;
    case Result::Aborted:
        return QStringLiteral("aborted by the operator");
    case Result::GivenUp:
        return detail;
    }
    return detail;
}

// Each result has its own word, without the cause: an unreadable image and a device that refuses a
// block are both "failed" here, and text() tells them apart.
QString resultWord(Outcome::Result result)
{
    switch (result) {
    case Outcome::Result::Ok:
        return QStringLiteral("ok");
    case Outcome::Result::Canceled:
        return QStringLiteral("canceled");
    case Outcome::Result::Restarted:
        return QStringLiteral("restarted");
    case Outcome::Result::Failed:
        return QStringLiteral("failed");
    case Outcome::Result::Timeout:
        return QStringLiteral("timeout");
    case Outcome::Result::Lost:
        return QStringLiteral("lost");
    case Outcome::Result::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::Result::OpenFailed:
        return QStringLiteral("open-failed");
    case Outcome::Result::Aborted:
        return QStringLiteral("aborted");
    case Outcome::Result::GivenUp:
        return QStringLiteral("given-up");
    }
    return {};
}

QString causeText(FailureCause cause)
{
    switch (cause) {
    case FailureCause::None:
        return {};
    case FailureCause::ImageRead:
        return QStringLiteral("the image could not be read to its end");
    case FailureCause::ImageChanged:
        return QStringLiteral("the image changed during the download");
    case FailureCause::DeviceRestart:
        return QStringLiteral("the device restarted during the download");
    case FailureCause::DeviceChanged:
        return QStringLiteral("another device announced itself during the download");
    case FailureCause::AnnouncementBroken:
        return QStringLiteral("noise on the line, an incomplete announcement mid-download");
    case FailureCause::NoRequest:
        return QStringLiteral(
            "the bytes after the start were no request: a running firmware, not a bootloader");
    case FailureCause::Resends:
        // The number comes from the engine's own limit, so the message follows when that limit is
        // changed.
        return QStringLiteral("the device refused one block again after %1 resends")
            .arg(TransferEngine::MaxResends);
    }
    return {};
}

} // namespace kelvra
