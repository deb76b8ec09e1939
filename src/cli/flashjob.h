#pragma once

#include "link/portcheck.h"
#include "link/portsession.h"
#include "transfer/image.h"
#include "transfer/transferengine.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <optional>

namespace kelvra::cli
{

// One device being flashed: its own link, engine and image handle, so several run side by
// side in one event loop.
class FlashJob : public QObject
{
    Q_OBJECT

public:
    struct Options {
        int timeoutMs = 0;      // 0: wait for ever
        int retries = 0;        // downloads started again after the device restarted
        bool hashImage = false; // imageSha256() wanted: the image is hashed as it is sent
    };

    FlashJob(const QString &port, const QString &imagePath, Options options,
             QObject *parent = nullptr);

    // Opens the port; false (and finished()) when it cannot be opened.
    bool start();

    QString port() const { return name; }
    // How the job ended; nothing while it runs.
    const std::optional<Outcome> &ending() const { return outcome; }
    bool isDone() const { return outcome.has_value(); }
    // What records and JSON print as the message: the ending's full account.
    QString message() const { return outcome ? outcome->detail : QString(); }
    int exitStatus() const;

    bool isIdentified() const { return !uidText.isEmpty(); }
    QString uid() const { return uidText; }
    QString version() const { return versionString; }
    // SHA-256 (hex) of the image bytes sent, once the whole image was; empty before, and unless
    // Options::hashImage.
    QString imageSha256() const { return imageHash; }
    qint64 bytesSent() const { return sent; }
    qint64 totalBytes() const { return total; }
    int blocks() const { return session.blocks(); }
    int naks() const { return session.naks(); }
    int percent() const { return pct; }
    qint64 elapsedMs() const { return started.isValid() ? started.elapsed() : 0; }

Q_SIGNALS:
    void identified(const QString &line, const QString &uid, const QString &version);
    // The device restarted mid-download; the download starts again once it has identified
    // itself (`attempt` counts from 2).
    void retrying(int attempt);
    void progressed();
    // Something the user should know that does not end the job (the image still being written).
    void note(const QString &message);
    // Other programs have the port open and read what the device sends (`text` says so): said
    // after the open, and again at a time-out when they are others than said before.
    void shared(const QList<kelvra::PortHolder> &holders, const QString &text);
    void finished();

private:
    void identify();
    // The other readers of the port, said when they are not those said last; empty for none.
    QString checkOtherReaders();
    void ended(const Outcome &ending);
    void finish(const Outcome &ending);

    QString name;
    QString imagePath;
    Options opts;
    PortSession session;
    StreamedImage image;
    ImageSettle settle;
    QTimer settleWait; // the device is identified; the image is not settled yet
    bool toldSettling = false;
    QElapsedTimer started;
    QElapsedTimer opened; // since the port was opened
    std::optional<Outcome> outcome;
    QString uidText;
    QString versionString;
    QString imageHash;
    qint64 sent = 0;
    qint64 total = 0;
    int pct = 0;
    QList<PortHolder> readersSaid;
};

} // namespace kelvra::cli
