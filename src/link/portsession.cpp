#include "portsession.h"

namespace kelvra
{

PortSession::PortSession(QObject *parent) : QObject(parent)
{
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, &PortSession::silent);
    connect(&line, &SerialLink::readyRead, this, &PortSession::receive);
    connect(&held, &QTimer::timeout, this, &PortSession::expireHeld);
}

void PortSession::arm(QIODevice *image, qint64 size, int retryCount)
{
    if (!restarting) {
        retries = retryCount;
        retriesLeft = retryCount;
    }
    restarting = false;
    downloading = true;
    blockCount = 0;
    nakCount = 0;
    refused = 0;
    sent = 0;
    eng.arm(image, size);
}

void PortSession::reset()
{
    downloading = false;
    restarting = false;
    silence.stop();
    held.stop();
    eng.reset();
}

void PortSession::feedWatchdog()
{
    if (timeoutMs > 0)
        silence.start(timeoutMs);
}

void PortSession::receive()
{
    // Outside a download any byte may show the device is there. During one only progress
    // does: a device that restarted or babbles must not keep us waiting for ever.
    if (anyByteIsLife && eng.state() != State::Sending)
        feedWatchdog();
    const QList<TransferEvent> events = pump(line, eng);
    followDeadline(held, eng);
    for (const TransferEvent &event : events)
        handle(event);
}

void PortSession::expireHeld()
{
    const QList<TransferEvent> events = expire(line, eng);
    followDeadline(held, eng);
    for (const TransferEvent &event : events)
        handle(event);
}

void PortSession::handle(const TransferEvent &event)
{
    switch (event.kind) {
    case TransferEvent::Kind::Identified:
        Q_EMIT identified(event.text, restarting);
        return;
    case TransferEvent::Kind::Started:
        blockCount = 0;
        nakCount = 0;
        refused = 0;
        sent = event.bytes;
        feedWatchdog();
        Q_EMIT started(event.total);
        Q_EMIT progressed(event.bytes, event.total, event.percent);
        return;
    case TransferEvent::Kind::Progress:
        ++blockCount;
        refused = 0;
        sent = event.bytes;
        feedWatchdog();
        Q_EMIT progressed(event.bytes, event.total, event.percent);
        return;
    case TransferEvent::Kind::Resent:
        // Not progress: a device (or whatever else is on the line) that refuses one block
        // over and over must not keep us waiting for ever.
        ++nakCount;
        ++refused;
        Q_EMIT resent();
        return;
    case TransferEvent::Kind::Finished:
        // "OK" holds only once the end of the download has left: a port that vanished as
        // it was written took it with it.
        if (!(closeAtEnd ? line.close() : line.drain())) {
            end({Outcome::Result::Lost, FailureCause::None,
                 QStringLiteral("connection lost before the end of the download was sent")});
            return;
        }
        end({Outcome::Result::Ok, FailureCause::None, event.text});
        return;
    case TransferEvent::Kind::Canceled:
        end({Outcome::Result::Canceled, FailureCause::None, event.text});
        return;
    case TransferEvent::Kind::Failed:
        switch (event.cause) {
        case TransferEvent::Cause::DeviceRestart:
            if (retriesLeft > 0) {
                // The engine reads the device's new announcement next; identified() with
                // `again` lets the owner arm the download from the first block.
                --retriesLeft;
                restarting = true;
                feedWatchdog();
                Q_EMIT retrying(retries - retriesLeft + 1);
                return;
            }
            end({Outcome::Result::Restarted, event.cause, causeText(event.cause)});
            return;
        case TransferEvent::Cause::DeviceChanged:
        case TransferEvent::Cause::Resends:
        case TransferEvent::Cause::NoRequest:
        case TransferEvent::Cause::AnnouncementBroken:
        case TransferEvent::Cause::ImageRead:
        case TransferEvent::Cause::ImageChanged:
            end({Outcome::Result::Failed, event.cause, causeText(event.cause)});
            return;
        case TransferEvent::Cause::None:
            end({Outcome::Result::Failed, event.cause, event.text});
            return;
        }
        return;
    }
}

void PortSession::end(const Outcome &outcome)
{
    downloading = false;
    restarting = false;
    silence.stop();
    Q_EMIT ended(outcome);
}

} // namespace kelvra
