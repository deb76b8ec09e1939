/*
 * Drives the kelvraUpdate dialog through its widgets and compares the status line, button states,
 * progress, result code and transfer state with what a user should see. Widgets are looked up by
 * object name, so renaming one in the form breaks these tests. The download tests give the dialog
 * the path of a simulated device as its port: an image chooser is installed first, "File" opens
 * the link, and "Download" starts once the device is identified. Quit tests queue their request
 * and then enter runEventLoop(), which returns the program's exit code. The argument tests at the
 * end start the built program as a separate process and judge it by exit code and output.
 */
#include "enginefixture.h"
#include "kelvraupdate.h"
#include "ptydevice.h"
#include "rawpty.h"
#include "ui_kelvraupdate.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using kelvra::State;
using kelvra::sim::DeviceModel;
using kelvra::sim::DeviceOptions;
using kelvra::sim::PtyDevice;

namespace
{

QLabel *statusLabel(QWidget &dlg)
{
    // Searched by object name on each call. findChild gives null when no such label exists, and
    // callers dereference the result directly.
    return dlg.findChild<QLabel *>("labelStatusBar");
}

// What a screen reader reads out for a widget.
QString accessibleName(QWidget *widget)
{
    // Qt returns null for an object that has no accessible interface. That becomes an empty string
    // here, so a comparison fails with a readable message instead of a crash.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// The visible message boxes, wherever they were opened from.
QList<QMessageBox *> openBoxes()
{
    QList<QMessageBox *> boxes;
    // A message box is a window of its own even when it has a parent, so it appears among the
    // top-level widgets. Going through this list finds a box without knowing which object holds
    // it.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // The visibility test leaves out boxes that were closed but whose objects still exist, so
        // an empty list means no question is on screen.
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

// This environment with no display of any kind.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too: a test run with it set to offscreen would otherwise pass it on to
    // the child process, which would then have a platform without naming one in its arguments.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    return env;
}

// The three ways a user ends the program.
enum class Quit { End, Escape, Close };

// Each way is carried out before this function returns, so a caller can look for a message box or
// a changed result on the very next line. To end a running loop the call has to be queued instead,
// as runEventLoop() blocks its caller.
void requestQuit(QDialog &dlg, Quit how)
{
    switch (how) {
    case Quit::End:
        dlg.findChild<QPushButton *>("pushButtonCancel")->click();
        break;
    case Quit::Escape:
        QTest::keyClick(&dlg, Qt::Key_Escape);
        break;
    case Quit::Close:
        dlg.close();
        break;
    }
}

// The result code each way leaves, as before there was anything to ask.
int resultOf(Quit how)
{
    // End accepts the dialog, which gives QDialog::Accepted (1). Escape and closing the window
    // reject it, which gives QDialog::Rejected (0).
    return how == Quit::End ? 1 : 0;
}

} // namespace

// Lets Quit travel through a QVariant, which QTest::addColumn and QFETCH rely on. The macro
// specializes a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Quit)

class TestDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void formMatchesDesign()
    {
        // A plain QDialog hosts the form, so the values below come from setupUi() alone, without
        // anything the kelvraUpdate class changes afterwards.
        QDialog host;
        Ui::kelvraUpdate form;
        form.setupUi(&host);

        QCOMPARE(host.objectName(), QString("kelvraUpdate"));
        QCOMPARE(host.size(), QSize(296, 176));
        QCOMPARE(host.windowTitle(), QString("kelvraUpdate"));
        QVERIFY(!host.layout());

        // One expected child. A null text skips the text comparison, which matters for the
        // progress bar: its "text" property holds the formatted percentage, not a label from the
        // form.
        struct Expected {
            const char *name;
            const char *cls;
            QRect geometry;
            const char *text;
        };
        // The rows stand in creation order and are compared by index with the children, so a
        // widget added to or moved within the form needs the same change here.
        const Expected widgets[] = {
            {"progressBarDownload", "QProgressBar", {30, 70, 251, 23}, nullptr},
            // Wider than the original 201 px so a full identity line or path fits.
            {"labelStatusBar", "QLabel", {20, 150, 256, 16}, "TextLabel"},
            {"pushButtonOK", "QPushButton", {20, 110, 81, 31}, "File"},
            {"pushButtonCancel", "QPushButton", {200, 110, 81, 31}, "End"},
            {"pushButtonDownload", "QPushButton", {110, 110, 81, 31}, "Download"},
            {"comboBoxPort", "QComboBox", {150, 20, 101, 22}, nullptr},
            {"label", "QLabel", {30, 30, 54, 12}, "Kelvra @"},
        };
        // Creation order decides the focus chain; direct children come in that order.
        const auto children = host.findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
        // Checked before the loop, because children.at(i) is out of range when the form has fewer
        // widgets than the table.
        QCOMPARE(children.size(), qsizetype(std::size(widgets)));
        for (size_t i = 0; i < std::size(widgets); ++i) {
            QWidget *w = children.at(qsizetype(i));
            QCOMPARE(w->objectName(), QString(widgets[i].name));
            QCOMPARE(w->metaObject()->className(), widgets[i].cls);
            QCOMPARE(w->geometry(), widgets[i].geometry);
            if (widgets[i].text)
                QCOMPARE(w->property("text").toString(), QString(widgets[i].text));
        }
        // The bar is full before any download has run: 100 in a range of 0 to 100.
        QCOMPARE(form.progressBarDownload->value(), 100);
        QCOMPARE(form.progressBarDownload->minimum(), 0);
        QCOMPARE(form.progressBarDownload->maximum(), 100);

        // No layout: enlarging the window leaves every widget where it was.
        host.resize(600, 400);
        for (size_t i = 0; i < std::size(widgets); ++i)
            QCOMPARE(children.at(qsizetype(i))->geometry(), widgets[i].geometry);
    }

    void existingObjectNameIsKept()
    {
        // The counterpart of the name check in formMatchesDesign(): there the host had no name and
        // got the form's, here it brings its own and setupUi() must leave it alone.
        QDialog host;
        host.setObjectName("mine");
        Ui::kelvraUpdate form;
        form.setupUi(&host);
        QCOMPARE(host.objectName(), QString("mine"));
    }

    void statusLineAtStart_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("status");
        // The status line is the port name, two spaces, then the image part: "ttyS0" gives "ttyS0
        // file not available". With no port the name is empty and the two spaces remain at the
        // front.
        QTest::newRow("two ports")
            << QStringList{"ttyS0", "ttyUSB0"} << "ttyS0  file not available";
        QTest::newRow("one port") << QStringList{"ttyUSB0"} << "ttyUSB0  file not available";
        QTest::newRow("no ports") << QStringList{} << "  file not available";
    }
    void statusLineAtStart()
    {
        QFETCH(QStringList, ports);
        QFETCH(QString, status);
        kelvraUpdate dlg(ports);
        auto *combo = dlg.findChild<QComboBox *>("comboBoxPort");
        QCOMPARE(combo->count(), ports.size());
        for (int i = 0; i < ports.size(); ++i)
            QCOMPARE(combo->itemText(i), ports.at(i));
        // An empty combo box has no current item, which Qt reports as index -1.
        QCOMPARE(combo->currentIndex(), ports.isEmpty() ? -1 : 0);
        QCOMPARE(statusLabel(dlg)->text(), status);
        QCOMPARE(statusLabel(dlg)->toolTip(), status);
        // isHidden() rather than !isVisible(): this dialog is not shown, so its children count as
        // not visible in any case. isHidden() tells whether the button itself was hidden.
        QVERIFY(dlg.findChild<QPushButton *>("pushButtonDownload")->isHidden());
    }

    void selectingAnotherPortKeepsTheImagePart()
    {
        // Port names that exist nowhere, so the "File" handler touches no real device; its
        // "Can't open" box is dismissed.
        kelvraUpdate dlg(QStringList{"ttyS90", "ttyUSB90"});
        // Replaces the file dialog with a function that returns a fixed path at once, so the click
        // on "File" needs no user.
        dlg.setImageChooser([](QWidget *, const QString &, const QString &, const QString &) {
            return QString("/home/user/fw.kvx");
        });
        // Has to run before the click. A modal box may hold the click in its own event loop, and
        // the timer set up here closes the box from inside that loop.
        dismissMessageBoxes();
        dlg.findChild<QPushButton *>("pushButtonOK")->click();
        QCOMPARE(statusLabel(dlg)->text(), QString("ttyS90  /home/user/fw.kvx"));
        QVERIFY(!dlg.findChild<QPushButton *>("pushButtonDownload")->isHidden());

        // Moving from index 0 to 1 replaces the port part, ttyS90 by ttyUSB90, while the path
        // after the two spaces stays. The tooltip has to follow the text.
        dlg.findChild<QComboBox *>("comboBoxPort")->setCurrentIndex(1);
        QCOMPARE(statusLabel(dlg)->text(), QString("ttyUSB90  /home/user/fw.kvx"));
        QCOMPARE(statusLabel(dlg)->toolTip(), QString("ttyUSB90  /home/user/fw.kvx"));
    }

    void chooserArguments()
    {
        kelvraUpdate dlg(QStringList{});
        QStringList seen;
        QWidget *parent = nullptr;
        dlg.setImageChooser(
            [&](QWidget *p, const QString &caption, const QString &dir, const QString &filter) {
                // Records the call for the checks after the click. If the chooser were not called,
                // parent would still be null and seen empty, and both comparisons would fail.
                parent = p;
                seen << caption << dir << filter;
                // An empty path is how the chooser reports that the user cancelled.
                return QString();
            });
        dismissMessageBoxes();
        dlg.findChild<QPushButton *>("pushButtonOK")->click();
        QCOMPARE(parent, &dlg);
        QCOMPARE(seen, (QStringList{"Open firmware", "*.kvx", "Kelvra Files (*.kvx)"}));
        // A cancelled chooser changes neither the status line nor the button.
        QVERIFY(dlg.findChild<QPushButton *>("pushButtonDownload")->isHidden());
    }

    void endAcceptsAndTheProgramExitsWithZero()
    {
        kelvraUpdate dlg(QStringList{"ttyS0"});
        QSignalSpy finished(&dlg, &QDialog::finished);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // The zero timer fires once runEventLoop() is running. Clicking here directly would close
        // the dialog before the loop exists, and the loop would then run on until its guard
        // returns 99.
        QTimer::singleShot(0, dlg.findChild<QPushButton *>("pushButtonCancel"),
                           &QPushButton::click);
        // Two separate values: the program's exit code is 0, while the dialog's result, checked
        // below, is 1 for accepted.
        QCOMPARE(runEventLoop(), 0);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), 1);
        QCOMPARE(dlg.result(), 1);
        QVERIFY(!dlg.isVisible());
    }

    void escapeRejectsAndTheProgramExitsWithZero()
    {
        kelvraUpdate dlg(QStringList{"ttyS0"});
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTimer::singleShot(0, &dlg, [&dlg] { QTest::keyClick(&dlg, Qt::Key_Escape); });
        QCOMPARE(runEventLoop(), 0);
        QCOMPARE(dlg.result(), 0);
        QVERIFY(!dlg.isVisible());
    }

    void closingTheWindowRejectsAndTheProgramExitsWithZero()
    {
        kelvraUpdate dlg(QStringList{"ttyS0"});
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // A fresh dialog already has result 0. Setting 7 first means that the 0 checked below must
        // have been written by closing the window.
        dlg.setResult(7);
        QTimer::singleShot(0, &dlg, &QWidget::close);
        QCOMPARE(runEventLoop(), 0);
        QCOMPARE(dlg.result(), 0);
    }

    void languageChangeReappliesTexts()
    {
        kelvraUpdate dlg(QStringList{"ttyS0"});
        auto *ok = dlg.findChild<QPushButton *>("pushButtonOK");
        // Three texts are spoiled by hand, so finding the form's texts again after the event
        // proves that they were written anew.
        ok->setText("x");
        dlg.setWindowTitle("y");
        dlg.findChild<QLabel *>("label")->setText("z");
        QEvent change(QEvent::LanguageChange);
        // sendEvent() delivers before it returns and does not take ownership, so the event can
        // live on the stack and the texts can be compared straight away.
        QApplication::sendEvent(&dlg, &change);
        QCOMPARE(ok->text(), QString("File"));
        QCOMPARE(dlg.windowTitle(), QString("kelvraUpdate"));
        QCOMPARE(dlg.findChild<QLabel *>("label")->text(), QString("Kelvra @"));
        QCOMPARE(dlg.findChild<QPushButton *>("pushButtonCancel")->text(), QString("End"));
        QCOMPARE(dlg.findChild<QPushButton *>("pushButtonDownload")->text(), QString("Download"));
        // Reapplying the form's texts also overwrites the status line, which falls back to the
        // form's placeholder until the port selection changes.
        QCOMPARE(statusLabel(dlg)->text(), QString("TextLabel"));
        QCOMPARE(statusLabel(dlg)->toolTip(), QString("TextLabel"));
        // The selection rule writes the status line again.
        dlg.findChild<QComboBox *>("comboBoxPort")->addItem("ttyS1");
        // Adding an item leaves the current index at 0, so this explicit change to 1 is what
        // triggers the new status line.
        dlg.findChild<QComboBox *>("comboBoxPort")->setCurrentIndex(1);
        QCOMPARE(statusLabel(dlg)->text(), QString("ttyS1  file not available"));
    }

    // A device that restarts mid-download is identified again in the same moment; the failure
    // must not vanish behind its identity line, and the next "Download" must work at once.
    void restartMidDownloadStaysOnScreen_data()
    {
        QTest::addColumn<int>("resetAfter");
        QTest::addColumn<bool>("thenLost"); // the adapter is pulled while the failure shows
        QTest::newRow("after the first block") << 1 << false;
        QTest::newRow("after 3 of 10 blocks") << 3 << false;
        QTest::newRow("before the last block") << 9 << false;
        QTest::newRow("after 3 of 10 blocks, then the line is lost") << 3 << true;
    }
    void restartMidDownloadStaysOnScreen()
    {
        QFETCH(int, resetAfter);
        QFETCH(bool, thenLost);
        DeviceOptions opts;
        opts.resetAfter = resetAfter;
        // Declared before the dialog and so destroyed after it: the dialog goes away while its
        // device still exists.
        PtyDevice device(opts);
        QVERIFY2(device.open(), qPrintable(device.errorString()));
        device.start();
        // Ten blocks of 1024 bytes, so one block is 10 percent. The progress check below relies on
        // this: a restart after 3 blocks must leave the bar at 30.
        const QByteArray img = fixture::patternImage(10 * 1024);
        kelvraUpdate dlg(QStringList{device.slavePath()});
        chooseImage(dlg, fixture::writeFile(dir, "fw.kvx", img));
        dlg.findChild<QPushButton *>("pushButtonOK")->click();
        QTRY_COMPARE(statusLabel(dlg)->text(), fixture::identityLine);
        auto *download = dlg.findChild<QPushButton *>("pushButtonDownload");
        download->click();

        // The restart is awaited before the state, since the dialog was already linked before the
        // download and Linked alone would not show that the device came back.
        QTRY_COMPARE(device.model().restarts(), 1);
        QTRY_COMPARE(dlg.transfer().state(), State::Linked); // identified again
        const QString failed =
            "Download failed: the device restarted during the download. " + fixture::identityLine;
        QCOMPARE(statusLabel(dlg)->text(), failed);
        QCOMPARE(statusLabel(dlg)->toolTip(), failed);
        QCOMPARE(accessibleName(statusLabel(dlg)), failed);
        QCOMPARE(dlg.findChild<QProgressBar *>("progressBarDownload")->value(), resetAfter * 10);
        // The device keeps probing the linked host; none of that wipes the failure.
        QTest::qWait(300);
        QCOMPARE(statusLabel(dlg)->text(), failed);
        if (thenLost) {
            // Losing the line replaces the identity behind the failure with "Connection lost". The
            // failure itself stays in front.
            device.hangUp();
            QTRY_VERIFY(!dlg.link().isOpen());
            QCOMPARE(
                statusLabel(dlg)->text(),
                QString(
                    "Download failed: the device restarted during the download. Connection lost"));
            return;
        }

        QVERIFY(download->isEnabled());
        download->click();
        // Compared without waiting: the click itself must clear the old failure and leave the bare
        // identity line.
        QCOMPARE(statusLabel(dlg)->text(), fixture::identityLine);
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(dlg)->text(), QString("Download OK"), 20000);
        QCOMPARE(device.model().received(), fixture::padded(img));
        // Still one restart, so the second download ran to its end without another.
        QCOMPARE(device.model().restarts(), 1);
    }

    // One noise ETX in front of a request mid-download, then the device waits for its block:
    // the download fails on the quiet line, saying why, instead of hanging with no word.
    void noiseEtxMidDownloadFailsAndSaysSo()
    {
        // No simulated device here: the test writes the device's bytes itself, which lets it place
        // a stray byte at an exact point of the exchange.
        RawPty pty;
        QVERIFY(pty.isOpen());
        kelvraUpdate dlg(QStringList{pty.path});
        chooseImage(dlg, fixture::writeFile(dir, "fw.kvx", fixture::patternImage(5 * 1024)));
        dlg.findChild<QPushButton *>("pushButtonOK")->click();
        QTRY_VERIFY(dlg.link().isOpen());
        auto send = [&](const QByteArray &bytes) {
            // The count written is compared with the length, so a partial write shows up as a
            // failure here rather than as an odd timeout later.
            QCOMPARE(::write(pty.master, bytes.constData(), size_t(bytes.size())),
                     ssize_t(bytes.size()));
        };
        send(fixture::announcement());
        QTRY_COMPARE(statusLabel(dlg)->text(), fixture::identityLine);
        dlg.findChild<QPushButton *>("pushButtonDownload")->click();
        // Built with an explicit count, because a zero byte in a plain C string would end it.
        send(QByteArray(1, 0x00) + kelvra::ctl::ACK);
        // The image has five blocks of 1024 bytes, so one block moves the bar to 20. Waiting for
        // it makes sure the noise below arrives mid-download.
        QTRY_COMPARE(dlg.findChild<QProgressBar *>("progressBarDownload")->value(), 20);
        send(QByteArray(1, kelvra::ctl::ETX) + kelvra::ctl::ACK);
        QTRY_COMPARE_WITH_TIMEOUT(
            statusLabel(dlg)->text(),
            QString("Download failed: noise on the line, an incomplete announcement mid-download"),
            5000);
        // Unlike after a restart, no new announcement has come in, so the transfer is waiting for
        // a device and not linked to one.
        QCOMPARE(dlg.transfer().state(), State::WaitStart);
    }

    // Quitting mid-download asks first; the download runs on while the question is open.
    // "Yes" stops it (no block goes out after) and quits, "No" lets it finish; a download that
    // ends while the question is open withdraws it.
    void quitDuringADownloadAsks_data()
    {
        QTest::addColumn<Quit>("how");
        QTest::addColumn<QMessageBox::StandardButton>("answer"); // NoButton: left open
        QTest::newRow("End, yes") << Quit::End << QMessageBox::Yes;
        QTest::newRow("End, no") << Quit::End << QMessageBox::No;
        QTest::newRow("End, unanswered") << Quit::End << QMessageBox::NoButton;
        QTest::newRow("Escape, yes") << Quit::Escape << QMessageBox::Yes;
        QTest::newRow("Escape, no") << Quit::Escape << QMessageBox::No;
        QTest::newRow("close, yes") << Quit::Close << QMessageBox::Yes;
        QTest::newRow("close, no") << Quit::Close << QMessageBox::No;
    }
    void quitDuringADownloadAsks()
    {
        QFETCH(Quit, how);
        QFETCH(QMessageBox::StandardButton, answer);
        DeviceOptions opts;
        opts.flashMs = 40; // slow enough for the question to come mid-download
        PtyDevice device(opts);
        QVERIFY2(device.open(), qPrintable(device.errorString()));
        device.start();
        // At 40 ms for each block, 20 blocks keep the download going for about 800 ms, which
        // leaves time for the question and its checks.
        const int blocks = 20;
        const QByteArray img = fixture::patternImage(blocks * 1024);
        kelvraUpdate dlg(QStringList{device.slavePath()});
        chooseImage(dlg, fixture::writeFile(dir, "fw.kvx", img));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.findChild<QPushButton *>("pushButtonOK")->click();
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        dlg.findChild<QPushButton *>("pushButtonDownload")->click();
        // Waits until the device has taken a block, so the quit request meets a transfer that is
        // really sending and not one that is merely armed.
        QTRY_VERIFY(device.model().blocks() >= 1);
        QCOMPARE(dlg.transfer().state(), State::Sending);

        // A marker value: as long as result() is 7, neither accept nor reject has gone through.
        dlg.setResult(7);
        requestQuit(dlg, how);
        // Reached while the question is still open, so the dialog must show it without blocking
        // the caller. A box run with exec() would hold requestQuit() until it was answered.
        const QList<QMessageBox *> boxes = openBoxes();
        QCOMPARE(boxes.size(), 1);
        QMessageBox *box = boxes.first();
        QCOMPARE(box->text(), QString("A download is running. Stop it and quit?"));
        QCOMPARE(box->icon(), QMessageBox::Question);
        QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
        // With "No" as the default, pressing Enter keeps the download running.
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
        QVERIFY(dlg.isVisible());
        QCOMPARE(dlg.result(), 7);
        // Asking again while the question is open adds no second one.
        requestQuit(dlg, how);
        QCOMPARE(openBoxes().size(), 1);

        if (answer == QMessageBox::Yes) {
            // The program's loop ends when the dialog closes.
            QTimer::singleShot(0, box->button(QMessageBox::Yes), &QPushButton::click);
            QCOMPARE(runEventLoop(), 0);
            QVERIFY(!dlg.isVisible());
            QCOMPARE(dlg.result(), resultOf(how));
            QVERIFY(!dlg.link().isOpen());
            QCOMPARE(dlg.transfer().state(), State::WaitStart);
            // Taken after the dialog has closed. It must be below 20, or the download would have
            // finished and the check for further blocks would prove nothing.
            const int held = device.model().blocks();
            QVERIFY(held < blocks);
            QTest::qWait(500); // a running download would send ten more blocks by now
            QCOMPARE(device.model().blocks(), held);
            // The device is still in its receiving phase: it saw the blocks stop, not a completed
            // download.
            QCOMPARE(device.model().phase(), DeviceModel::Phase::Receiving);
            return;
        }
        // The unanswered row skips this click and leaves the box open, so the wait for an empty
        // box list below also covers a question withdrawn by the end of the download.
        if (answer == QMessageBox::No)
            box->button(QMessageBox::No)->click();
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(dlg)->text(), QString("Download OK"), 20000);
        QCOMPARE(device.model().received(), fixture::padded(img));
        QTRY_VERIFY(openBoxes().isEmpty());
        QVERIFY(dlg.isVisible());
        // Neither "No" nor the withdrawn question may count as quitting, so the marker is still in
        // place.
        QCOMPARE(dlg.result(), 7);

        // With the download over, the same request quits at once.
        QTimer::singleShot(0, &dlg, [&dlg, how] { requestQuit(dlg, how); });
        QCOMPARE(runEventLoop(), 0);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), resultOf(how));
    }

    // Outside a download nothing is at stake: End, Escape and closing quit at once, with a
    // device linked, a download armed but not begun, or one just ended.
    void quitOutsideADownloadIsImmediate_data()
    {
        QTest::addColumn<Quit>("how");
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("resetAfter");
        // Three ways of quitting times four situations make twelve rows. A resetAfter of -1 marks
        // the rows without a restart. The failed download uses 1 and expects Linked, as the device
        // is identified again after restarting.
        for (const auto &[how, name] :
             {std::pair{Quit::End, "End"}, {Quit::Escape, "Escape"}, {Quit::Close, "close"}}) {
            QTest::addRow("%s, linked", name) << how << State::Linked << -1;
            QTest::addRow("%s, armed", name) << how << State::Armed << -1;
            QTest::addRow("%s, after Download OK", name) << how << State::WaitStart << -1;
            QTest::addRow("%s, after a failed download", name) << how << State::Linked << 1;
        }
    }
    void quitOutsideADownloadIsImmediate()
    {
        QFETCH(Quit, how);
        QFETCH(State, state);
        QFETCH(int, resetAfter);
        DeviceOptions opts;
        opts.resetAfter = resetAfter;
        PtyDevice device(opts);
        QVERIFY2(device.open(), qPrintable(device.errorString()));
        device.start();
        kelvraUpdate dlg(QStringList{device.slavePath()});
        // 3000 bytes need three blocks of 1024, since two hold 2048, so a restart after the first
        // block falls in the middle of the download.
        chooseImage(dlg, fixture::writeFile(dir, "fw.kvx", fixture::patternImage(3000)));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.findChild<QPushButton *>("pushButtonOK")->click();
        QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        auto *download = dlg.findChild<QPushButton *>("pushButtonDownload");
        // Tested before the state, because the failed-download rows carry Linked just like the
        // rows in which nothing was downloaded.
        if (resetAfter > 0) {
            download->click();
            QTRY_COMPARE(device.model().restarts(), 1);
            QTRY_COMPARE(dlg.transfer().state(), State::Linked);
        } else if (state == State::WaitStart) {
            download->click();
            QTRY_COMPARE(statusLabel(dlg)->text(), QString("Download OK"));
        }

        QTimer::singleShot(0, &dlg, [&dlg, how, state, download] {
            // Pressed in the same moment, before the device's next byte starts the transfer.
            if (state == State::Armed)
                download->click();
            requestQuit(dlg, how);
        });
        // A question would keep the dialog open and the loop running until the guard returns 99,
        // so 0 already shows that quitting was immediate.
        QCOMPARE(runEventLoop(), 0);
        QVERIFY(openBoxes().isEmpty());
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), resultOf(how));
    }

    // The toolkit's own arguments name a platform: no display in the environment is fine.
    void platformArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing") << QStringList{} << true;
        QTest::newRow("-platform offscreen") << QStringList{"-platform", "offscreen"} << false;
        QTest::newRow("--platform offscreen") << QStringList{"--platform", "offscreen"} << false;
        QTest::newRow("-display") << QStringList{"-display", ":4711"} << false;
        // An argument that names no platform does not help: without a display the program must
        // still refuse.
        QTest::newRow("unrelated argument") << QStringList{"-style", "fusion"} << true;
    }
    void platformArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, refused);
        QProcess proc;
        proc.setProcessEnvironment(withoutDisplay());
        proc.start(KELVRA_UPDATE_BIN, args);
        QVERIFY(proc.waitForStarted());
        // A refusal ends the process within this time. A dialog that came up keeps running, so for
        // the offscreen rows a timeout is the expected outcome.
        const bool ended = proc.waitForFinished(1500);
        const QByteArray err = proc.readAllStandardError();
        const bool message = err.contains("kelvraUpdate: no display found");
        QCOMPARE(message, refused);
        if (refused) {
            QVERIFY(ended);
            QCOMPARE(proc.exitCode(), 1);
        } else if (args.contains("offscreen")) {
            // The -display row reaches neither branch: it names a display that need not exist, so
            // the test checks just that the missing-display message is absent.
            QVERIFY2(!ended, err.constData()); // the dialog is up and running
        }
        if (!ended) {
            // Ends a dialog that is still running and waits for it, as destroying a QProcess with
            // a live process kills it with a warning.
            proc.terminate();
            proc.waitForFinished();
        }
    }

    // --version and --help answer on the terminal as the other tools do, with no display at
    // all; a wrong argument is a usage error, not a dialog that ignores it.
    void terminalArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // For a status of 0, an expected output ending in a newline must match in full. One
        // without it, as in the help rows, need only occur somewhere in the output.
        QTest::newRow("--version")
            << QStringList{"--version"} << 0 << QStringLiteral("kelvraUpdate " KELVRA_VERSION "\n")
            << QString();
        QTest::newRow("-v") << QStringList{"-v"} << 0
                            << QStringLiteral("kelvraUpdate " KELVRA_VERSION "\n") << QString();
        QTest::newRow("--help") << QStringList{"--help"} << 0
                                << QStringLiteral("kelvraUpdate [options]\nWrites a firmware image")
                                << QString();
        QTest::newRow("-h") << QStringList{"-h"} << 0 << QStringLiteral("-v, --version")
                            << QString();
        // The offscreen platform is given so that the missing display cannot be what stops the
        // program. The status also tells them apart: 2 for a usage error, 1 for no display.
        QTest::newRow("unknown option")
            << QStringList{"-platform", "offscreen", "--bogus"} << 2 << QString()
            << QStringLiteral("kelvraUpdate: Unknown option 'bogus'. (see --help)");
        QTest::newRow("a file") << QStringList{"-platform", "offscreen", "fw.kvx"} << 2 << QString()
                                << QStringLiteral(
                                       "takes no file or port on the command line, got 'fw.kvx'");
    }
    void terminalArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess proc;
        proc.setProcessEnvironment(withoutDisplay());
        proc.start(KELVRA_UPDATE_BIN, args);
        QVERIFY(proc.waitForStarted());
        const bool ended = proc.waitForFinished(30000);
        // A program that wrongly opened its dialog would not end by itself. It is killed so that
        // its output can be read and shown in the failure message below.
        if (!ended) {
            proc.kill();
            proc.waitForFinished();
        }
        const QString stdOut = QString::fromLocal8Bit(proc.readAllStandardOutput());
        const QString stdErr = QString::fromLocal8Bit(proc.readAllStandardError());
        QVERIFY2(ended, qPrintable(stdErr));
        // Checked before the exit code, which has no meaning after a crash.
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QVERIFY2(proc.exitCode() == status,
                 qPrintable(QStringLiteral("status %1: %2").arg(proc.exitCode()).arg(stdErr)));
        if (status == 0) {
            // On success nothing may go to standard error; the err column is used for the failing
            // rows alone.
            QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
            if (out.endsWith(QLatin1Char('\n')))
                QCOMPARE(stdOut, out);
            else
                QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
        } else {
            QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
        }
    }

private:
    // Shared by all tests of this object and deleted with it, so the image files need no cleanup
    // of their own.
    QTemporaryDir dir;

    // The path is captured by value, because the dialog calls the chooser later, when the argument
    // passed here may be gone.
    static void chooseImage(kelvraUpdate &dlg, const QString &path)
    {
        dlg.setImageChooser(
            [path](QWidget *, const QString &, const QString &, const QString &) { return path; });
    }

    // The program's own loop: it ends when the last window closes. A guard timer turns a
    // loop that never ends into a failure code instead of a hung test.
    static int runEventLoop()
    {
        // Lives on the stack, so a loop that ends in time destroys the guard with it and no late
        // exit(99) can hit the next test's loop.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(5000);
        return QApplication::exec();
    }

    // Returns at once and leaves a timer behind that closes a modal box when one appears. One call
    // is meant for one box: the timer is given up after closing it.
    static void dismissMessageBoxes()
    {
        // Allocated on the heap because it must outlive this call. The application owns it in case
        // neither deletion below has run by the end.
        auto *poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, poll, [poll] {
            if (QWidget *box = QApplication::activeModalWidget()) {
                box->close();
                poll->deleteLater();
            }
        });
        poll->start(20);
        // Gives up after 3 seconds when no box came, so the timer cannot close one opened much
        // later. With poll as the receiver, this shot is dropped if the timer is already gone.
        QTimer::singleShot(3000, poll, &QObject::deleteLater);
    }
};

// Creates a QApplication before running the tests, which widgets need.
QTEST_MAIN(TestDialog)
#include "test_dialog.moc"
