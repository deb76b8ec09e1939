// kelvra-flash against the classic XMODEM-1K sender `sx -k` (Debian package lrzsz), side by
// side over a pty, each facing the same device loop of ours that speaks both protocols, so
// only the hosts differ. Per round, both hosts send the same image; printed are the medians
// over paired rounds of: the per-block turnaround (the device's request to the block's last
// byte), the host's CPU time per block, the time from the host's start to its first answer,
// and its peak resident size.
//
//     bench_peer KELVRA_FLASH [SX [ROUNDS [KIB]]]
#include "benchio.h"
#include "transfer/crc16.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace
{

constexpr int DefaultKiB = 2 * 1024; // long enough that start-up weighs little per block
constexpr int DefaultRounds = 7;
constexpr char ETX = 0x03, EOT = 0x04, ACK = 0x06, STX = 0x02, SOH = 0x01, CAN = 0x18;

struct Result {
    double turnaroundUs = 0; // median over the blocks of one run
    double cpuUsPerBlock = 0;
    double firstAnswerMs = 0;
    long peakKiB = 0;
    int blocks = 0;
};

double usSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Reads exactly n bytes, giving up after `ms` without any.
bool readExactly(int fd, char *buf, size_t n, int ms = 5000)
{
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r > 0)
            got += size_t(r);
        else if (r < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
    return true;
}

void writeByte(int fd, char b)
{
    writeAll(fd, &b, 1);
}

// Calls out (`call`) every 10 ms until the host's first byte arrives, which it returns.
bool awaitFirstAnswer(int fd, const std::string &call, char &first)
{
    for (int i = 0; i < 1000; ++i) {
        writeAll(fd, call.data(), call.size());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) == 1 && ::read(fd, &first, 1) == 1)
            return true;
    }
    return false;
}

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty()
    {
        char name[256] = {};
        ::openpty(&master, &slave, name, nullptr, nullptr);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::tcsetattr(master, TCSANOW, &t);
        path = name;
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
};

Result finish(pid_t pid, Clock::time_point start, Clock::time_point firstAnswer,
              std::vector<double> &turnarounds)
{
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Result r;
    r.blocks = int(turnarounds.size());
    r.turnaroundUs = median(turnarounds);
    const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    r.cpuUsPerBlock = r.blocks ? cpu / r.blocks : 0;
    r.firstAnswerMs = std::chrono::duration<double, std::milli>(firstAnswer - start).count();
    r.peakKiB = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.blocks = -1;
    return r;
}

// Starts argv (null-terminated; the program looked up in PATH) with stdout and stderr on
// /dev/null.
pid_t spawnSilenced(const std::vector<const char *> &argv)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], const_cast<char *const *>(argv.data()));
        ::_exit(127);
    }
    return pid;
}

// sx -k: we are the XMODEM-1K receiver in CRC mode.
Result runSx(const char *sx, const char *image)
{
    Pty pty;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execlp(sx, sx, "-k", "-q", image, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::vector<double> turnarounds;
    char first = 0;
    Clock::time_point answered = Clock::now();
    if (!awaitFirstAnswer(pty.master, "C", first)) {
        ::kill(pid, SIGKILL);
        return finish(pid, start, answered, turnarounds);
    }
    answered = Clock::now();
    char buf[1100];
    char b = first;
    Clock::time_point asked = answered;
    bool firstBlock = true;
    for (;;) {
        if (b == EOT) {
            writeByte(pty.master, ACK);
            break;
        }
        const size_t data = b == STX ? 1024 : b == SOH ? 128 : 0;
        if (data == 0) { // line noise: wait for a header
            if (!readExactly(pty.master, &b, 1))
                break;
            continue;
        }
        if (!readExactly(pty.master, buf, data + 4))
            break;
        if (!firstBlock) // the first block answered our call, not an ACK
            turnarounds.push_back(usSince(asked));
        firstBlock = false;
        const uint16_t crc = crc16_ccitt(buf + 2, int(data));
        const bool good =
            uint8_t(buf[data + 2]) == (crc >> 8) && uint8_t(buf[data + 3]) == (crc & 0xff);
        asked = Clock::now();
        writeByte(pty.master, good ? ACK : CAN);
        if (!good || !readExactly(pty.master, &b, 1))
            break;
    }
    return finish(pid, start, answered, turnarounds);
}

// kelvra-flash: we are the bootloader.
Result runKelvra(const char *flash, const char *image)
{
    Pty pty;
    const auto start = Clock::now();
    const pid_t pid = spawnSilenced({flash, "-q", "-p", pty.path.c_str(), image, nullptr});
    std::vector<double> turnarounds;
    const std::string announcement = std::string(1, ETX) + "\x01\x23\x45\x67\x89\xAB\xCD\xEF" +
                                     std::string("\0\0\x02\x01\0\0\0\0", 8);
    char first = 0;
    Clock::time_point answered = Clock::now();
    if (!awaitFirstAnswer(pty.master, announcement, first)) {
        ::kill(pid, SIGKILL);
        return finish(pid, start, answered, turnarounds);
    }
    answered = Clock::now();
    char buf[1100];
    if (!readExactly(pty.master, buf, 7)) { // the rest of the eight ETX
        ::kill(pid, SIGKILL);
        return finish(pid, start, answered, turnarounds);
    }
    // Our start byte and the first request at once: the host is armed the moment it answers.
    const char go[] = {0x00, ACK};
    Clock::time_point asked = Clock::now();
    writeAll(pty.master, go, 2);
    for (;;) {
        char b = 0;
        if (!readExactly(pty.master, &b, 1))
            break;
        if (b == EOT)
            break;
        if (b != STX || !readExactly(pty.master, buf, 1026))
            break;
        turnarounds.push_back(usSince(asked));
        asked = Clock::now();
        writeByte(pty.master, ACK);
    }
    return finish(pid, start, answered, turnarounds);
}

// A program's start-up alone: `prog --version`, median wall and CPU milliseconds of 15 runs.
std::pair<double, double> startUp(const char *prog)
{
    std::vector<double> wall, cpu;
    for (int i = 0; i < 15; ++i) {
        const auto start = Clock::now();
        const pid_t pid = spawnSilenced({prog, "--version", nullptr});
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu.push_back(double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                      double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
    }
    return {median(wall), median(cpu)};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_peer KELVRA_FLASH [SX [ROUNDS [KIB]]]\n");
        return 2;
    }
    const char *flash = argv[1];
    const char *sx = argc > 2 ? argv[2] : "sx";
    const int Rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : DefaultRounds;
    const int ImageBytes = (argc > 4 ? std::max(1, std::atoi(argv[4])) : DefaultKiB) * 1024;
    char image[] = "/tmp/bench_peer_XXXXXX";
    const int fd = ::mkstemp(image);
    std::vector<char> bytes(ImageBytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 1024) & 0xff);
    writeAll(fd, bytes.data(), bytes.size());
    // An image built earlier: a file changed a moment ago is left to settle before it is flashed.
    timespec hourAgo[2];
    ::clock_gettime(CLOCK_REALTIME, &hourAgo[0]);
    hourAgo[0].tv_sec -= 3600;
    hourAgo[1] = hourAgo[0];
    ::futimens(fd, hourAgo);
    ::close(fd);

    std::vector<double> ratio, kTurn, sTurn, kCpu, sCpu, kFirst, sFirst, kRss, sRss;
    for (int round = 0; round < Rounds; ++round) {
        const Result s = runSx(sx, image);
        const Result k = runKelvra(flash, image);
        if (s.blocks <= 0 || k.blocks <= 0) {
            std::fprintf(stderr,
                         "bench_peer: a run failed (sx %d blocks, kelvra-flash %d blocks)\n",
                         s.blocks, k.blocks);
            ::unlink(image);
            return 1;
        }
        ratio.push_back(k.turnaroundUs / s.turnaroundUs);
        kTurn.push_back(k.turnaroundUs);
        sTurn.push_back(s.turnaroundUs);
        kCpu.push_back(k.cpuUsPerBlock);
        sCpu.push_back(s.cpuUsPerBlock);
        kFirst.push_back(k.firstAnswerMs);
        sFirst.push_back(s.firstAnswerMs);
        kRss.push_back(double(k.peakKiB));
        sRss.push_back(double(s.peakKiB));
    }
    ::unlink(image);
    std::printf(
        "kelvra-flash vs sx -k (lrzsz), %d KiB image over a pty, median of %d paired rounds\n",
        ImageBytes / 1024, Rounds);
    std::printf("%-28s %12s %12s %8s\n", "", "kelvra-flash", "sx -k", "ratio");
    std::printf("%-28s %10.1f us %10.1f us %8.2f\n", "per-block turnaround", median(kTurn),
                median(sTurn), median(ratio));
    std::printf("%-28s %10.1f us %10.1f us %8.2f\n", "host CPU per block", median(kCpu),
                median(sCpu), median(kCpu) / median(sCpu));
    std::printf("%-28s %10.1f ms %10.1f ms\n", "start to first answer", median(kFirst),
                median(sFirst));
    std::printf("%-28s %9.1f MiB %9.1f MiB\n", "peak resident size", median(kRss) / 1024,
                median(sRss) / 1024);
    // What the two figures above owe to loading the program: a Qt program maps and relocates
    // its libraries before main(), which no work per block can win back.
    const auto [kStartWall, kStartCpu] = startUp(flash);
    const auto [sStartWall, sStartCpu] = startUp(sx);
    const int blocks = ImageBytes / 1024;
    std::printf("%-28s %10.1f ms %10.1f ms\n", "start-up alone: wall", kStartWall, sStartWall);
    std::printf("%-28s %10.1f ms %10.1f ms\n", "start-up alone: CPU", kStartCpu, sStartCpu);
    const double kRest = median(kCpu) - kStartCpu * 1000 / blocks;
    const double sRest = median(sCpu) - sStartCpu * 1000 / blocks;
    std::printf("%-28s %10.1f us %10.1f us %8.2f\n", "CPU per block after start-up", kRest, sRest,
                kRest / sRest);
    std::printf("goals: turnaround and CPU ratio <= 1.00, first answer <= 10 ms\n");
    return 0;
}
