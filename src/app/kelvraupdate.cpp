#include "kelvraupdate.h"

#include "link/portlist.h"
#include "transfer/image.h"
#include "ui_kelvraupdate.h"

#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>

using kelvra::State;
using kelvra::TransferEvent;

kelvraUpdate::kelvraUpdate(QWidget *parent) : kelvraUpdate(kelvra::serialPortNames(), parent) {}

kelvraUpdate::kelvraUpdate(const QStringList &portNames, QWidget *parent)
    : QDialog(parent), chooseImage([](QWidget *p, const QString &caption, const QString &dir,
                                      const QString &filter) {
          return QFileDialog::getOpenFileName(p, caption, dir, filter);
      }),
      ui(new Ui::kelvraUpdate)
{
    ui->setupUi(this);
    ui->pushButtonDownload->hide();

    ports = portNames;
    // The first item selects itself and fires on_comboBoxPort_currentIndexChanged.
    for (const QString &name : std::as_const(ports))
        ui->comboBoxPort->addItem(name);
    applyStatusRule();

    connect(&commPort, &kelvra::SerialLink::readyRead, this, &kelvraUpdate::receive);
    connect(&commPort, &kelvra::SerialLink::lost, this, &kelvraUpdate::onLinkLost);
    connect(&held, &QTimer::timeout, this,
            [this] { presentAll(kelvra::expire(commPort, engine)); });
    connect(&portWatcher, &kelvra::PortWatcher::present, this, &kelvraUpdate::reopen);
}

kelvraUpdate::~kelvraUpdate()
{
    delete ui;
}

void kelvraUpdate::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        ui->labelStatusBar->setToolTip(ui->labelStatusBar->text());
    }
}

void kelvraUpdate::applyStatusRule()
{
    setStatus(ui->comboBoxPort->currentText() + QStringLiteral("  ") +
              (fileName.isEmpty() ? QStringLiteral("file not available") : fileName));
}

// The label is narrower than a long path; the tooltip always carries the whole text.
void kelvraUpdate::setStatus(const QString &text)
{
    ui->labelStatusBar->setText(text);
    ui->labelStatusBar->setToolTip(text);
}

void kelvraUpdate::on_comboBoxPort_currentIndexChanged(int)
{
    applyStatusRule();
}

void kelvraUpdate::on_pushButtonCancel_clicked()
{
    done(1);
}

void kelvraUpdate::on_pushButtonOK_clicked()
{
    // Pressing "File" only to open the port again and cancelling the chooser is common; the
    // image the status line shows stays the one "Download" flashes.
    const QString chosen =
        chooseImage(this, tr("Open firmware"), QStringLiteral("*.kvx"), tr("Kelvra Files (*.kvx)"));
    if (!chosen.isEmpty()) {
        fileName = chosen;
        ui->pushButtonDownload->setVisible(true);
        applyStatusRule();
    }
    portWatcher.stop(); // the user's choice of port wins over waiting for the lost one

    const QString portName = ui->comboBoxPort->currentText();
    // The line always talks to the port shown: another selection replaces the open port,
    // and whatever the engine knew of the old device no longer holds.
    if (commPort.isOpen() && commPort.devicePath() != kelvra::devicePath(portName)) {
        commPort.close();
        engine.reset();
        failure.clear(); // it was another device's
        updateDownloadButton();
    }
    if (!commPort.open(portName)) {
        QMessageBox::critical(this, QStringLiteral("Can't open"), commPort.errorText(),
                              QMessageBox::Ok);
    }
}

void kelvraUpdate::on_pushButtonDownload_clicked()
{
    // Mid-transfer the device is pulling blocks of the image already chosen; reopening or
    // rewinding it now would splice two images on the device.
    if (engine.state() == State::Sending)
        return;
    if (!commPort.isOpen() && portWatcher.isWatching()) {
        setStatus(QStringLiteral("Connection lost"));
        return;
    }
    const kelvra::ImageStatus status = kelvra::openImage(file, fileName);
    if (status != kelvra::ImageStatus::Ready) {
        setStatus(kelvra::imageStatusText(status));
        engine.disarm();
        return;
    }
    // The failure stays on screen until a new download is really under way; from then on the
    // line shows the device being flashed, as for any download.
    if (engine.arm(&file, file.size()) && !failure.isEmpty()) {
        failure.clear();
        setStatus(kelvra::TransferEngine::identityLine(engine.identity()));
    }
}

void kelvraUpdate::receive()
{
    presentAll(kelvra::pump(commPort, engine));
}

void kelvraUpdate::presentAll(const QList<TransferEvent> &events)
{
    kelvra::followDeadline(held, engine);
    for (const TransferEvent &event : events)
        present(event);
    updateDownloadButton();
    withdrawQuitQuestion();
}

void kelvraUpdate::present(const TransferEvent &event)
{
    switch (event.kind) {
    case TransferEvent::Kind::Identified:
        setStatus(withFailure(event.text));
        break;
    case TransferEvent::Kind::Finished:
    case TransferEvent::Kind::Canceled:
        setStatus(event.text);
        break;
    case TransferEvent::Kind::Failed: {
        const QString why = causeText(event.cause);
        failure = why.isEmpty() ? event.text : event.text + QStringLiteral(": ") + why;
        setStatus(failure);
        break;
    }
    case TransferEvent::Kind::Started:
    case TransferEvent::Kind::Progress:
        ui->progressBarDownload->setValue(event.percent);
        break;
    case TransferEvent::Kind::Resent:
        break;
    }
}

void kelvraUpdate::onLinkLost()
{
    // A USB-CDC device drops off the bus to start its new firmware right after "Download
    // OK": that outcome stays on screen. Only a loss that interrupts something says so.
    switch (engine.state()) {
    case State::ReadId:
    case State::Linked:
    case State::Armed:
    case State::Sending:
        setStatus(withFailure(QStringLiteral("Connection lost")));
        break;
    case State::WaitStart:
        break;
    }
    engine.reset();
    updateDownloadButton();
    withdrawQuitQuestion();
    portWatcher.watch(commPort.devicePath());
}

// The lost port is back (adapter plugged in again, device re-enumerated): open it with the
// same settings, so the device is identified as soon as it announces itself. A failed open
// (udev still setting the node's permissions) is tried again on the watcher's next call.
void kelvraUpdate::reopen(const QString &devicePath)
{
    if (commPort.open(devicePath))
        portWatcher.stop();
}

void kelvraUpdate::updateDownloadButton()
{
    ui->pushButtonDownload->setEnabled(engine.state() != State::Sending);
}

QString kelvraUpdate::withFailure(const QString &text) const
{
    return failure.isEmpty() ? text : failure + QStringLiteral(". ") + text;
}

// Quitting mid-download leaves the device with part of an image, so that needs a yes. The
// question does not block: the download goes on while it is open.
void kelvraUpdate::done(int r)
{
    if (engine.state() != State::Sending) {
        QDialog::done(r);
        return;
    }
    if (quitQuestion)
        return;
    auto *box = new QMessageBox(QMessageBox::Question, windowTitle(),
                                tr("A download is running. Stop it and quit?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    // A stray Enter must not abandon a download.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, r] {
        if (box->standardButton(box->clickedButton()) != QMessageBox::Yes)
            return;
        stopDownload();
        QDialog::done(r);
    });
    quitQuestion = box;
    box->open();
}

// No further block goes out: the engine forgets the image and the line is closed (after what
// was already written has left, so the device is not cut off inside a block's bytes).
void kelvraUpdate::stopDownload()
{
    engine.reset();
    portWatcher.stop();
    commPort.close();
    updateDownloadButton();
}

// The download ended while the question was open: there is nothing left to stop, and the
// outcome, not a stale question, is what the user should see before quitting.
void kelvraUpdate::withdrawQuitQuestion()
{
    if (quitQuestion && engine.state() != State::Sending)
        quitQuestion->close();
}
