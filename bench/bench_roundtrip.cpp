// Per-block round trip over a pty: the project's engine and link, as the flasher drives them,
// against a plain C host (poll, read, write), both served by the same device loop in the
// same run. Prints microseconds per block for each and their ratio, then what the measured
// host overhead means for the line rate of real adapters.
#include "benchio.h"
#include "link/epolldispatcher.h"
#include "link/seriallink.h"
#include "transfer/crc16.h"
#include "transfer/transferengine.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ctl = kelvra::ctl;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr int Blocks = 2000;
constexpr int Rounds = 11; // each round runs both hosts back to back

void readExactly(int fd, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r > 0) {
            got += size_t(r);
        } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
            std::perror("device read");
            std::exit(1);
        }
    }
}

void mustWrite(int fd, const char *buf, size_t n)
{
    if (!writeAll(fd, buf, n)) {
        std::perror("device write");
        std::exit(1);
    }
}

// The device: announce, take the eight ETX, start the transfer, then time `Blocks` block
// requests. Returns microseconds per block.
double deviceLoop(int master)
{
    char buf[2048];
    // Give the host time to open the port: a host discards what arrived before it did.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const char announce[17] = {ctl::ETX, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 2, 1, 0, 0, 0, 0};
    mustWrite(master, announce, sizeof announce);
    readExactly(master, buf, 8);
    mustWrite(master, "k", 1); // unanswered: the host is armed and starts sending
    const auto start = Clock::now();
    for (int i = 0; i < Blocks; ++i) {
        mustWrite(master, &ctl::ACK, 1);
        readExactly(master, buf, 1027);
    }
    const auto end = Clock::now();
    mustWrite(master, &ctl::ACK, 1);
    readExactly(master, buf, 1); // EOT
    return std::chrono::duration<double, std::micro>(end - start).count() / Blocks;
}

void openPty(int &master, int &slave, char *name)
{
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::exit(1);
    }
    for (int fd : {master, slave}) {
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// The plain C host: the same protocol with nothing but poll, read and write.
void plainHost(const char *path, const char *image)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY);
    const int img = ::open(image, O_RDONLY);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    char in[1024];
    char block[1027];
    int identity = -1; // -1: waiting for ETX, 0..16 collecting, 17 sending
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0)
            continue;
        const ssize_t n = ::read(fd, in, sizeof in);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (identity < 0) {
                identity = in[i] == ctl::ETX ? 0 : -1;
            } else if (identity < 16) {
                if (++identity == 16) {
                    const char etx[8] = {3, 3, 3, 3, 3, 3, 3, 3};
                    mustWrite(fd, etx, 8);
                }
            } else if (identity == 16) {
                identity = 17; // the starting byte
            } else if (in[i] == ctl::ACK) {
                memset(block + 1, 0xff, 1024);
                const ssize_t r = ::read(img, block + 1, 1024);
                if (r <= 0) {
                    mustWrite(fd, &ctl::EOT, 1);
                    ::close(img);
                    ::close(fd);
                    return;
                }
                block[0] = ctl::STX;
                const uint16_t crc = crc16_ccitt(block + 1, 1024);
                block[1025] = char(crc >> 8);
                block[1026] = char(crc & 0xff);
                mustWrite(fd, block, sizeof block);
            }
        }
    }
    ::close(img);
    ::close(fd);
}

// The project's host: SerialLink + TransferEngine in a Qt event loop, as kelvra-flash runs.
void projectHost(const QString &path, const QString &image)
{
    kelvra::SerialLink link;
    kelvra::TransferEngine engine;
    QFile file(image);
    file.open(QIODevice::ReadOnly);
    if (!link.open(path)) {
        std::fprintf(stderr, "%s\n", qPrintable(link.errorText()));
        std::exit(1);
    }
    QObject::connect(&link, &kelvra::SerialLink::readyRead, [&] {
        for (const auto &event : kelvra::pump(link, engine)) {
            if (event.kind == kelvra::TransferEvent::Kind::Identified)
                engine.arm(&file, file.size());
            if (event.kind == kelvra::TransferEvent::Kind::Finished) {
                link.close();
                QCoreApplication::quit();
            }
        }
    });
    QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new kelvra::EpollEventDispatcher); // as kelvra-flash
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString image = dir.filePath("image.bin");
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.resize(qint64(Blocks) * 1024);
    }
    const QByteArray imagePath = image.toLocal8Bit();

    std::vector<double> plain, project;
    for (int round = 0; round < Rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            int master = -1, slave = -1;
            char name[256] = {};
            openPty(master, slave, name);
            double us = 0;
            std::thread device([&] { us = deviceLoop(master); });
            if (which == 0)
                plainHost(name, imagePath.constData());
            else
                projectHost(QString::fromLocal8Bit(name), image);
            device.join();
            (which == 0 ? plain : project).push_back(us);
            ::close(master);
            ::close(slave);
        }
    }
    // The ratio of each round's pair, so a slow spell of the machine hits both sides alike.
    std::vector<double> ratios;
    for (size_t i = 0; i < plain.size(); ++i)
        ratios.push_back(project[i] / plain[i]);
    const double p = median(plain), q = median(project);
    std::printf("round trip per block over a pty (%d blocks, median of %d rounds)\n", Blocks,
                Rounds);
    std::printf("  plain C host (poll/read/write): %8.1f us/block\n", p);
    std::printf("  engine + link (as kelvra-flash): %8.1f us/block\n", q);
    std::printf(
        "  ratio: %.2f, median of the rounds' ratios (range %.2f to %.2f; goal: at most 1.05)\n",
        median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));

    // What it means on a real line: each block is 1027 bytes out and one ACK back, 10 bits a
    // byte (8N1); the adapter adds its latency once per round trip.
    const double overheadUs = q - p; // what our host costs beyond the bare system calls
    std::printf("\nprojected share of the line rate carrying image bytes\n");
    std::printf("  (host overhead %.1f us/block beyond a plain C host; pty cost excluded)\n",
                overheadUs);
    for (int baud : {115200, 921600}) {
        for (double latencyMs : {1.0, 16.0}) {
            const double wireUs = (1027.0 + 1.0) * 10.0 / baud * 1e6;
            const double payloadUs = 1024.0 * 10.0 / baud * 1e6;
            const double cycleUs = wireUs + latencyMs * 1000.0 + std::max(0.0, overheadUs);
            std::printf("  %6d baud, %4.0f ms adapter latency: %5.1f%%  (%.1f KiB/s)\n", baud,
                        latencyMs, 100.0 * payloadUs / cycleUs, 1024.0 / (cycleUs / 1e6) / 1024.0);
        }
    }
    return 0;
}
