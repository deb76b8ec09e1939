#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace kelvra
{

// Watches for a device path to exist again: a USB adapter plugged back in, a CDC device that
// re-enumerated after a flash, a udev symlink recreated. While watching, present() is
// emitted as soon as the path exists and again every RetryMs while it does, so an owner whose
// open failed (udev has not set the new node's permissions yet, say) simply tries again;
// the owner stops the watch once its port is open. Changes are seen through inotify on the
// nearest existing folder of the path, and through a slow poll for file systems that report
// nothing; an idle watch costs a stat() four times a second.
class PortWatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int RetryMs = 250;

    explicit PortWatcher(QObject *parent = nullptr);
    ~PortWatcher() override;

    void watch(const QString &devicePath);
    void stop();
    bool isWatching() const { return !target.isEmpty(); }
    QString path() const { return target; }

Q_SIGNALS:
    void present(const QString &devicePath);

private:
    void check();
    void watchFolder();

    QString target;
    QString folder; // the folder inotify watches for us
    QTimer poll;
};

} // namespace kelvra
