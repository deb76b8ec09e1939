#pragma once

#include "link/seriallink.h"
#include "transfer/transferengine.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

namespace kelvra::cli {

// One device being flashed: its own link, engine and image handle, so several run side by
// side in one event loop.
class FlashJob : public QObject
{
    Q_OBJECT

public:
    enum class Result { Pending, Ok, Canceled, Failed, Timeout, Lost, PortError };

    FlashJob(const QString &port, const QString &imagePath, int timeoutMs, QObject *parent = nullptr);

    // Opens the port; false (and finished()) when it cannot be opened.
    bool start();

    QString port() const { return name; }
    Result result() const { return outcome; }
    QString message() const { return text; }
    int exitStatus() const;
    static QString resultName(Result r);

    qint64 bytesSent() const { return sent; }
    qint64 totalBytes() const { return total; }
    int percent() const { return pct; }
    qint64 elapsedMs() const { return started.isValid() ? started.elapsed() : 0; }

Q_SIGNALS:
    void identified(const QString &line, const QString &uid, const QString &version);
    void progressed();
    void finished();

private:
    void receive();
    void handle(const kelvra::TransferEvent &event);
    void finish(Result r, const QString &message);

    QString name;
    QString imagePath;
    int timeoutMs;
    SerialLink link;
    TransferEngine engine;
    QFile image;
    QTimer silence;
    QElapsedTimer started;
    Result outcome = Result::Pending;
    QString text;
    qint64 sent = 0;
    qint64 total = 0;
    int pct = 0;
};

} // namespace kelvra::cli
