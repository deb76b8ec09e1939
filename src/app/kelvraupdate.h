#pragma once

#include "link/portwatcher.h"
#include "link/seriallink.h"
#include "transfer/transferengine.h"

#include <QDialog>
#include <QFile>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QMessageBox;

namespace Ui
{
class kelvraUpdate;
}

class kelvraUpdate : public QDialog
{
    Q_OBJECT

public:
    // Shows the open-file dialog and returns the chosen path, or an empty string.
    using ImageChooser = std::function<QString(QWidget *parent, const QString &caption,
                                               const QString &dir, const QString &filter)>;

    // Lists the serial ports found under /dev.
    explicit kelvraUpdate(QWidget *parent = nullptr);
    // Lists the given ports instead, in the given order.
    explicit kelvraUpdate(const QStringList &portNames, QWidget *parent = nullptr);
    ~kelvraUpdate() override;

    void setImageChooser(ImageChooser chooser) { chooseImage = std::move(chooser); }
    const kelvra::TransferEngine &transfer() const { return engine; }
    const kelvra::SerialLink &link() const { return commPort; }

public Q_SLOTS:
    // End, Escape and closing the window all end here.
    void done(int r) override;

protected:
    void changeEvent(QEvent *event) override;

private Q_SLOTS:
    void on_comboBoxPort_currentIndexChanged(int index);
    void on_pushButtonDownload_clicked();
    void on_pushButtonCancel_clicked();
    void on_pushButtonOK_clicked();
    void receive();

private:
    void presentAll(const QList<kelvra::TransferEvent> &events);
    void applyStatusRule();
    void setStatus(const QString &text);
    void present(const kelvra::TransferEvent &event);
    void onLinkLost();
    void reopen(const QString &devicePath);
    void updateDownloadButton();
    QString withFailure(const QString &text) const;
    void stopDownload();
    void withdrawQuitQuestion();

    QString fileName;
    QStringList ports;
    kelvra::SerialLink commPort;
    QFile file;
    kelvra::TransferEngine engine;
    QTimer held; // the engine's deadline: what began as an announcement mid-download
    kelvra::PortWatcher portWatcher; // after a loss: waits for the port to come back
    ImageChooser chooseImage;
    // A failed download, shown until the next download starts: the device that failed is
    // usually identified again in the same moment, and its identity line must not hide it.
    QString failure;
    QPointer<QMessageBox> quitQuestion; // open while asking whether to abandon a download
    Ui::kelvraUpdate *ui;
};
