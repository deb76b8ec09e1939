#include "flashjob.h"

#include "cli/clicommon.h"
#include "link/portcheck.h"
#include "transfer/image.h"

#include <cerrno>

namespace kelvra::cli
{

FlashJob::FlashJob(const QString &port, const QString &imagePath, Options options, QObject *parent)
    : QObject(parent), name(port), imagePath(imagePath), opts(options)
{
    session.setTimeout(opts.timeoutMs);
    session.setAnyByteIsLife(true);
    session.setCloseAtEnd(true);
    connect(&session, &PortSession::silent, this, [this] {
        // A device that answered, with NAKs, is not silent: say what it did.
        const int refused = session.refusedSinceProgress();
        // Silence may be another program taking what the device sent.
        const QString readers = checkOtherReaders();
        Outcome silence{
            Outcome::Result::Timeout, FailureCause::None,
            (refused > 0
                 ? QStringLiteral(
                       "no progress from the device for %1 s: it refused the last block %2 times")
                       .arg(opts.timeoutMs / 1000.0)
                       .arg(refused)
                 : QStringLiteral("no answer from the device for %1 s")
                       .arg(opts.timeoutMs / 1000.0)) +
                (readers.isEmpty() ? QString() : QStringLiteral("; ") + readers)};
        silence.timeoutMs = opts.timeoutMs;
        finish(silence);
    });
    // After its ending a job hears nothing more from the line, whatever the same read held.
    connect(&session, &PortSession::identified, this, [this](const QString &line) {
        if (outcome)
            return;
        const auto &id = session.engine().identity();
        uidText = TransferEngine::uidHex(id);
        versionString = TransferEngine::versionText(id);
        Q_EMIT identified(line, uidText, versionString);
        identify();
    });
    connect(&session, &PortSession::started, this, [this] { started.start(); });
    connect(&session, &PortSession::progressed, this,
            [this](qint64 bytes, qint64 all, int percent) {
                if (outcome)
                    return;
                sent = bytes;
                total = all;
                pct = percent;
                Q_EMIT progressed();
            });
    settleWait.setSingleShot(true);
    connect(&settleWait, &QTimer::timeout, this, [this] {
        if (session.engine().state() == State::Linked)
            identify();
    });
    connect(&session, &PortSession::retrying, this, &FlashJob::retrying);
    connect(&session, &PortSession::ended, this, &FlashJob::ended);
    connect(&session.link(), &SerialLink::lost, this, [this] {
        // A port gone a moment after it opened was most likely taken away (brltty).
        const QString reason = opened.elapsed() < PortChecks::VanishedSoonMs
                                   ? PortChecks().reason(name, 0, opened.elapsed())
                                   : QString();
        finish({Outcome::Result::Lost, FailureCause::None,
                QStringLiteral("connection lost") +
                    (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason)});
    });
}

bool FlashJob::start()
{
    if (!session.link().open(name)) {
        QString why = session.link().errorText();
        const QString reason = PortChecks().reason(name, session.link().errorNumber());
        if (!reason.isEmpty())
            why += QLatin1Char(' ') + reason;
        else if (session.link().errorNumber() == EACCES)
            why += QStringLiteral(" To use serial ports, be a member of the 'dialout' group "
                                  "(sudo adduser $USER dialout), then log out and in again.");
        finish({Outcome::Result::OpenFailed, FailureCause::None, why});
        return false;
    }
    opened.start();
    session.feedWatchdog();
    // Another program reading the line (a forgotten terminal, ModemManager) takes bytes meant
    // for us: announcements that never arrive whole. It may be harmless, so it is said, not
    // refused.
    checkOtherReaders();
    return true;
}

QString FlashJob::checkOtherReaders()
{
    const QList<PortHolder> readers = PortChecks().holders(name);
    const QString text = PortChecks::alsoOpenText(name, readers);
    if (!readers.isEmpty() && readers != readersSaid)
        Q_EMIT shared(readers, text);
    readersSaid = readers;
    return text;
}

// As if "Download" were pressed the moment the device is linked, and again from the first
// block after a restart. The image is opened afresh: it was checked before any port was
// opened, but may have changed since.
void FlashJob::identify()
{
    if (outcome)
        return;
    // Left linked meanwhile: the device waits, answered, until the image is armed.
    if (const qint64 wait = settle.remainingMs(imagePath); wait > 0) {
        if (!toldSettling) {
            toldSettling = true;
            Q_EMIT note(imageSettlingText(imagePath));
        }
        settleWait.start(int(wait));
        return;
    }
    const ImageStatus status = image.openFile(imagePath, opts.hashImage);
    if (status != ImageStatus::Ready) {
        finish({Outcome::Result::Failed, FailureCause::None, imageProblemText(status, imagePath)});
        return;
    }
    imageHash.clear();
    session.arm(&image, image.size(), opts.retries);
}

void FlashJob::ended(const Outcome &ending)
{
    switch (ending.result) {
    case Outcome::Result::Ok:
        imageHash = image.sha256();
        break;
    case Outcome::Result::Failed:
        if (ending.cause == FailureCause::DeviceChanged) {
            Outcome swapped = ending;
            swapped.detail =
                QStringLiteral("%1 (UID %2)")
                    .arg(ending.detail, TransferEngine::uidHex(session.engine().identity()));
            finish(swapped);
            return;
        }
        if (ending.cause == FailureCause::ImageRead && image.changed()) {
            finish({Outcome::Result::Failed, FailureCause::ImageChanged,
                    causeText(FailureCause::ImageChanged)});
            return;
        }
        break;
    case Outcome::Result::Canceled:
    case Outcome::Result::Restarted:
    case Outcome::Result::Lost:
    case Outcome::Result::Timeout:
    case Outcome::Result::Interrupted:
    case Outcome::Result::OpenFailed:
    case Outcome::Result::Aborted:
    case Outcome::Result::GivenUp:
        break;
    }
    finish(ending);
}

void FlashJob::finish(const Outcome &ending)
{
    if (outcome)
        return;
    settleWait.stop();
    session.reset();
    session.link().close(); // after an OK it is closed already, the end of the download sent
    outcome = ending;
    if (!ending.isOk())
        imageHash.clear();
    if (isIdentified()) // only then was the image opened
        image.close();
    Q_EMIT finished();
}

int FlashJob::exitStatus() const
{
    if (!outcome)
        return ExitOk;
    switch (outcome->result) {
    case Outcome::Result::Ok:
    case Outcome::Result::Interrupted: // the signal's own status is the program's
    case Outcome::Result::Aborted:     // a station's alone: not a single download's
    case Outcome::Result::GivenUp:
        return ExitOk;
    case Outcome::Result::Canceled:
    case Outcome::Result::Restarted:
        return ExitCanceled;
    case Outcome::Result::Lost:
    case Outcome::Result::OpenFailed:
        return ExitUnavailable;
    case Outcome::Result::Failed:
        return outcome->isDeviceFault() ? ExitCanceled : ExitImage;
    case Outcome::Result::Timeout:
        return ExitTimeout;
    }
    return ExitUnavailable;
}

} // namespace kelvra::cli
