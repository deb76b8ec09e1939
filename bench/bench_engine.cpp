// The transfer engine alone, in memory: image bytes per second through block reads, CRCs
// and framing, with no port and no event loop.
#include "transfer/transferengine.h"

#include <QBuffer>

#include <chrono>
#include <cstdio>

namespace ctl = kelvra::ctl;

// Takes the best of five rounds, since other load on the machine can only lower a rate. Each round
// starts with a new engine and a buffer at position 0.
int main()
{
    constexpr qint64 Size = 64 * 1024 * 1024;
    QByteArray image(Size, '\x5a');
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        QBuffer file(&image);
        file.open(QIODevice::ReadOnly);
        kelvra::TransferEngine engine;
        QByteArray announce(1, ctl::ETX);
        announce.append(QByteArray(16, '\1'));
        engine.feed(announce);
        engine.arm(&file, Size);
        engine.feed("k");
        // Emptied before the clock starts, so that the opening exchange counts neither in the time
        // nor in sent.
        engine.takeOutgoing();
        engine.takeEvents();
        const char ack = ctl::ACK;
        qint64 sent = 0;
        const auto start = std::chrono::steady_clock::now();
        while (engine.state() == kelvra::State::Sending) {
            engine.feed(QByteArrayView(&ack, 1));
            sent += engine.takeOutgoing().size();
            engine.takeEvents();
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, double(Size) / secs);
        // sent counts the framing along with the image, so a complete transfer reaches at least
        // Size; less means the engine left Sending early, and no rate is printed.
        if (sent < Size)
            return 1;
    }
    std::printf("engine alone: %.0f MiB/s of image bytes (64 MiB image, best of 5)\n",
                best / (1024 * 1024));
    return 0;
}
