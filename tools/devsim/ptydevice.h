#pragma once

#include "devicemodel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace kelvra::sim {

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
    void flushOut();
    void onPaceTick();
    void writeNow(const QByteArray &bytes);
    void afterModel();

    DeviceModel dev;
    int masterFd = -1;
    int slaveFd = -1;
    QString slave;
    QString error;
    QSocketNotifier *notifier = nullptr;
    QTimer modelTimer;

    bool pace = false;
    QTimer paceTimer;
    QElapsedTimer paceClock;
    qint64 paceCredit = 0; // bytes the line could have carried but did not
    QByteArray inQueue;
    QByteArray outQueue;
    DeviceModel::Phase reported = DeviceModel::Phase::Announcing;
};

} // namespace kelvra::sim
