#include "flashjob.h"

#include "cli/clicommon.h"
#include "transfer/image.h"

namespace kelvra::cli {

FlashJob::FlashJob(const QString &port, const QString &imagePath, int timeoutMs, QObject *parent)
    : QObject(parent), name(port), imagePath(imagePath), timeoutMs(timeoutMs)
{
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, [this] {
        finish(Result::Timeout,
               QStringLiteral("no answer from the device for %1 s").arg(this->timeoutMs / 1000.0));
    });
    connect(&link, &SerialLink::readyRead, this, &FlashJob::receive);
    connect(&link, &SerialLink::lost, this,
            [this] { finish(Result::Lost, QStringLiteral("connection lost")); });
}

bool FlashJob::start()
{
    if (!link.open(name)) {
        finish(Result::PortError, link.errorText());
        return false;
    }
    if (timeoutMs > 0)
        silence.start(timeoutMs);
    return true;
}

void FlashJob::receive()
{
    if (outcome != Result::Pending)
        return;
    if (timeoutMs > 0)
        silence.start(timeoutMs); // any byte from the device counts as a sign of life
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
        Q_EMIT identified(event.text, TransferEngine::uidHex(id), TransferEngine::versionText(id));
        // As if "Download" were pressed the moment the device is linked. The image is opened
        // afresh: it was checked before any port was opened, but may have gone since.
        const ImageStatus status = openImage(image, imagePath);
        if (status != ImageStatus::Ready) {
            finish(Result::Failed, imageStatusText(status));
            return;
        }
        engine.arm(&image, image.size());
        return;
    }
    case TransferEvent::Kind::Started:
        started.start();
        [[fallthrough]];
    case TransferEvent::Kind::Progress:
        sent = event.bytes;
        total = event.total;
        pct = event.percent;
        Q_EMIT progressed();
        return;
    case TransferEvent::Kind::Finished:
        finish(Result::Ok, event.text);
        return;
    case TransferEvent::Kind::Canceled:
        finish(Result::Canceled, event.text);
        return;
    case TransferEvent::Kind::Failed:
        finish(Result::Failed, event.text);
        return;
    }
}

void FlashJob::finish(Result r, const QString &message)
{
    if (outcome != Result::Pending)
        return;
    outcome = r;
    text = message;
    silence.stop();
    engine.reset();
    link.close(); // flushes: the EOT must reach the device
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
        return ExitCanceled;
    case Result::Lost:
    case Result::PortError:
        return ExitPort;
    case Result::Failed:
        return ExitImage;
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
    case Result::Failed:
        return QStringLiteral("failed");
    case Result::Timeout:
        return QStringLiteral("timeout");
    case Result::Lost:
    case Result::PortError:
        return QStringLiteral("lost");
    }
    return {};
}

} // namespace kelvra::cli
