#include "flashjob.h"

#include "cli/clicommon.h"
#include "link/portcheck.h"
#include "transfer/image.h"

#include <cerrno>

namespace kelvra::cli {

FlashJob::FlashJob(const QString &port, const QString &imagePath, Options options, QObject *parent)
    : QObject(parent), name(port), imagePath(imagePath), opts(options),
      restartsLeft(options.retries)
{
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, [this] {
        // A device that answered, with NAKs, is not silent: say what it did.
        finish(Result::Timeout,
               refusedSinceProgress > 0
                   ? QStringLiteral("no progress from the device for %1 s: it refused the last block %2 times")
                         .arg(opts.timeoutMs / 1000.0)
                         .arg(refusedSinceProgress)
                   : QStringLiteral("no answer from the device for %1 s").arg(opts.timeoutMs / 1000.0));
    });
    connect(&link, &SerialLink::readyRead, this, &FlashJob::receive);
    connect(&link, &SerialLink::lost, this, [this] {
        // A port gone a moment after it opened was most likely taken away (brltty).
        const QString reason = opened.elapsed() < PortChecks::VanishedSoonMs
                                   ? PortChecks().reason(name, 0, opened.elapsed())
                                   : QString();
        finish(Result::Lost, QStringLiteral("connection lost") +
                                 (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    });
}

bool FlashJob::start()
{
    if (!link.open(name)) {
        QString why = link.errorText();
        const QString reason = PortChecks().reason(name, link.errorNumber());
        if (!reason.isEmpty())
            why += QLatin1Char(' ') + reason;
        else if (link.errorNumber() == EACCES)
            why += QStringLiteral(" To use serial ports, be a member of the 'dialout' group "
                                  "(sudo adduser $USER dialout), then log out and in again.");
        finish(Result::OpenFailed, why);
        return false;
    }
    opened.start();
    feedWatchdog();
    return true;
}

void FlashJob::feedWatchdog()
{
    if (opts.timeoutMs > 0)
        silence.start(opts.timeoutMs);
}

void FlashJob::receive()
{
    if (outcome != Result::Pending)
        return;
    // Outside a download any byte shows the device is there. During one only progress does:
    // a device that restarted or babbles must not keep us waiting for ever.
    if (engine.state() != State::Sending)
        feedWatchdog();
    const auto events = pump(link, engine);
    for (const TransferEvent &event : events) {
        handle(event);
        if (outcome != Result::Pending)
            return;
    }
}

void FlashJob::handle(const TransferEvent &event)
{
    switch (event.kind) {
    case TransferEvent::Kind::Identified: {
        const auto &id = engine.identity();
        uidText = TransferEngine::uidHex(id);
        versionString = TransferEngine::versionText(id);
        Q_EMIT identified(event.text, uidText, versionString);
        // As if "Download" were pressed the moment the device is linked. The image is opened
        // afresh: it was checked before any port was opened, but may have changed since.
        const ImageStatus status = image.openFile(imagePath, opts.hashImage);
        if (status != ImageStatus::Ready) {
            finish(Result::Failed, imageProblemText(status, imagePath));
            return;
        }
        imageHash.clear();
        engine.arm(&image, image.size());
        return;
    }
    case TransferEvent::Kind::Started:
        started.start();
        blockCount = 0;
        nakCount = 0;
        refusedSinceProgress = 0;
        feedWatchdog();
        [[fallthrough]];
    case TransferEvent::Kind::Progress:
        if (event.kind == TransferEvent::Kind::Progress) {
            ++blockCount;
            refusedSinceProgress = 0;
            feedWatchdog();
        }
        sent = event.bytes;
        total = event.total;
        pct = event.percent;
        Q_EMIT progressed();
        return;
    case TransferEvent::Kind::Resent:
        // Not progress: a device (or whatever else is on the line) that refuses one block
        // over and over must not keep us waiting for ever.
        ++nakCount;
        ++refusedSinceProgress;
        return;
    case TransferEvent::Kind::Finished:
        imageHash = image.sha256();
        finish(Result::Ok, event.text);
        return;
    case TransferEvent::Kind::Canceled:
        finish(Result::Canceled, event.text);
        return;
    case TransferEvent::Kind::Failed:
        if (event.cause == TransferEvent::Cause::DeviceRestart) {
            if (restartsLeft > 0) {
                // The engine reads the device's new announcement next; its Identified arms
                // the download again from the first block.
                --restartsLeft;
                feedWatchdog();
                Q_EMIT retrying(opts.retries - restartsLeft + 1);
                return;
            }
            finish(Result::Restarted, QStringLiteral("device restarted during the download"));
            return;
        }
        switch (event.cause) {
        case TransferEvent::Cause::DeviceChanged:
            deviceFault = true;
            finish(Result::Failed, QStringLiteral("another device announced itself during the download (UID %1)")
                                       .arg(TransferEngine::uidHex(engine.identity())));
            return;
        case TransferEvent::Cause::Resends:
            deviceFault = true;
            finish(Result::Failed, QStringLiteral("the device refused one block again after %1 resends")
                                       .arg(TransferEngine::MaxResends));
            return;
        case TransferEvent::Cause::NoRequest:
            deviceFault = true;
            finish(Result::Failed, QStringLiteral("the bytes after the start were no request: not a bootloader"));
            return;
        case TransferEvent::Cause::AnnouncementBroken:
            deviceFault = true;
            finish(Result::Failed, QStringLiteral("the line paused inside an announcement during the download"));
            return;
        case TransferEvent::Cause::ImageRead:
            finish(Result::Failed, image.changed() ? QStringLiteral("the image changed during the download")
                                                   : QStringLiteral("the image could not be read to its end"));
            return;
        case TransferEvent::Cause::None:
        case TransferEvent::Cause::DeviceRestart:
            finish(Result::Failed, event.text);
            return;
        }
        return;
    }
}

void FlashJob::finish(Result r, const QString &message)
{
    if (outcome != Result::Pending)
        return;
    silence.stop();
    engine.reset();
    // Waits until the EOT has left: the device must see it, and "OK" holds only if it did.
    if (!link.close() && r == Result::Ok) {
        outcome = Result::Lost;
        text = QStringLiteral("connection lost before the end of the download was sent");
        imageHash.clear();
    } else {
        outcome = r;
        text = message;
    }
    if (isIdentified()) // only then was the image opened
        image.close();
    Q_EMIT finished();
}

int FlashJob::exitStatus() const
{
    switch (outcome) {
    case Result::Pending:
    case Result::Ok:
        return ExitOk;
    case Result::Canceled:
    case Result::Restarted:
        return ExitCanceled;
    case Result::Lost:
    case Result::OpenFailed:
        return ExitPort;
    case Result::Failed:
        return deviceFault ? ExitCanceled : ExitImage;
    case Result::Timeout:
        return ExitTimeout;
    }
    return ExitPort;
}

QString FlashJob::resultName(Result r)
{
    switch (r) {
    case Result::Pending:
        return QStringLiteral("pending");
    case Result::Ok:
        return QStringLiteral("ok");
    case Result::Canceled:
        return QStringLiteral("canceled");
    case Result::Restarted:
        return QStringLiteral("restarted");
    case Result::Failed:
        return QStringLiteral("failed");
    case Result::Timeout:
        return QStringLiteral("timeout");
    case Result::Lost:
        return QStringLiteral("lost");
    case Result::OpenFailed:
        return QStringLiteral("open-failed");
    }
    return {};
}

} // namespace kelvra::cli
