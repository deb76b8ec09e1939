#pragma once

#include "devicemodel.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <map>
#include <set>

class QSocketNotifier;

namespace kelvra::sim
{

// A pseudo-terminal pair, raw on both ends, neither end inherited by child processes, the
// master non-blocking. On failure `error` says why.
bool openRawPty(int &masterFd, int &slaveFd, QString &slavePath, QString &error);

// A DeviceModel on the master side of a pseudo-terminal. The slave end is what a host opens
// as its serial port; we keep it open ourselves so the line exists before the host comes
// and survives the host closing it.
class PtyDevice : public QObject
{
    Q_OBJECT

public:
    explicit PtyDevice(const DeviceOptions &options, QObject *parent = nullptr);
    ~PtyDevice() override;

    bool open();
    QString errorString() const { return error; }
    QString slavePath() const { return slave; }

    // Bytes move at the 115200 8N1 line rate (11520 bytes/s) each way instead of at once.
    void setPaced(bool paced) { pace = paced; }

    void start();
    // Closes the device end: the host sees the line go away.
    void hangUp();
    bool isHungUp() const { return masterFd < 0; }

    DeviceModel &model() { return dev; }

Q_SIGNALS:
    // The model reached Finished, Canceled or HangUp.
    void ended(kelvra::sim::DeviceModel::Phase phase);

private:
    void onReadable();
    void process(QByteArrayView bytes);
    friend class PaceClock;
    void onPaceDue(qint64 now);
    void schedulePace();
    void writeNow(const QByteArray &bytes);
    void afterModel();

    DeviceModel dev;
    int masterFd = -1;
    int slaveFd = -1;
    QString slave;
    QString error;
    QSocketNotifier *notifier = nullptr;
    QTimer modelTimer;

    // The paced line, times in CLOCK_MONOTONIC nanoseconds.
    struct Timed {
        qint64 dueNs; // when the last of these bytes has crossed the line
        QByteArray bytes;
    };
    bool pace = false;
    qint64 modelNs = 0;  // the line time of what the model is reacting to
    qint64 rxFreeNs = 0; // host to device: busy until then
    qint64 txFreeNs = 0; // device to host
    std::deque<Timed> rxLine;
    std::deque<Timed> txLine;
    DeviceModel::Phase reported = DeviceModel::Phase::Announcing;
};

// The clock of the paced lines (see PtyDevice::setPaced): wakes each device when bytes on its
// line are due. Times in CLOCK_MONOTONIC nanoseconds.
class PaceClock : public QObject
{
    Q_OBJECT

public:
    // The process's clock; created on first use when `create` (needs the application object).
    static PaceClock *instance(bool create);
    ~PaceClock() override;

    void schedule(PtyDevice *device, qint64 dueNs); // replaces the device's earlier time
    void cancel(PtyDevice *device);

private:
    PaceClock(int fd, QObject *parent);
    void onDue();
    void arm();

    int timerFd;
    qint64 armedNs = 0;
    bool serving = false;
    std::set<std::pair<qint64, PtyDevice *>> queue;
    std::map<PtyDevice *, qint64> dueOf;
};

} // namespace kelvra::sim
