#include "stationwindow.h"

#include "link/portlist.h"
#include "process/process.h"
#include "station/stationstart.h"
#include "stationapp/recordsview.h"
#include "stationapp/slottile.h"
#include "stationapp/stationsetup.h"
#include "transfer/image.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace kelvra
{

namespace
{

constexpr int RecordsStopMs = 1500;
constexpr int RecentProfiles = 8;
const QString RecentKey = QStringLiteral("profiles/recent");
const QString FolderKey = QStringLiteral("profiles/folder");

QString rgb(QRgb c)
{
    return QColor(c).name();
}

void setText(QLabel *label, const QString &text)
{
    if (label->text() == text)
        return;
    label->setText(text);
    label->setAccessibleName(text);
}

} // namespace

StationWindow::StationWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(tr("Kelvra Station"));
    QMenu *stationMenu = menuBar()->addMenu(tr("&Station"));
    openAction =
        stationMenu->addAction(tr("&Open a station profile…"), this, &StationWindow::openProfile);
    recentMenu = stationMenu->addMenu(tr("Open &recent"));
    connect(recentMenu, &QMenu::aboutToShow, this, &StationWindow::fillRecentMenu);
    newAction =
        stationMenu->addAction(tr("&New station profile…"), this, &StationWindow::newProfile);
    fillRecentMenu();
    pages = new QStackedWidget(this);
    setCentralWidget(pages);

    // Without a station: open one or make one.
    auto *welcome = new QWidget;
    auto *welcomeLayout = new QVBoxLayout(welcome);
    welcomeLayout->addStretch();
    auto *welcomeText = new QLabel(tr("No station is set up yet."));
    welcomeText->setAlignment(Qt::AlignCenter);
    welcomeLayout->addWidget(welcomeText);
    auto *openButton = new QPushButton(tr("&Open a station profile…"));
    auto *newButton = new QPushButton(tr("&New station profile…"));
    connect(openButton, &QPushButton::clicked, this, &StationWindow::openProfile);
    connect(newButton, &QPushButton::clicked, this, &StationWindow::newProfile);
    for (QPushButton *b : {openButton, newButton}) {
        auto *row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(b);
        row->addStretch();
        welcomeLayout->addLayout(row);
    }
    welcomeLayout->addStretch();
    pages->addWidget(welcome);

    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 6, 6, 6);
    auto *header = new QHBoxLayout;
    auto *info = new QVBoxLayout;
    imageLabel = new QLabel;
    recordsLabel = new QLabel;
    recordsLabel->setTextFormat(Qt::PlainText);
    countersLabel = new QLabel;
    countersLabel->setObjectName(QStringLiteral("counters"));
    recordsLabel->setObjectName(QStringLiteral("records"));
    QFont bigger = countersLabel->font();
    bigger.setPointSizeF(bigger.pointSizeF() * 1.4);
    bigger.setBold(true);
    countersLabel->setFont(bigger);
    for (QLabel *l : {imageLabel, recordsLabel, countersLabel}) {
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // A long store error or spool path wraps: it must not widen the window past the
        // screen and push Stop and Abort off it.
        l->setWordWrap(true);
        info->addWidget(l);
    }
    header->addLayout(info, 1);
    startButton = new QPushButton(tr("&Start"));
    // The button pressed most, and the one to find at a glance: large, green, the default.
    startButton->setDefault(true);
    startButton->setObjectName(QStringLiteral("start"));
    startButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 2px solid %3; "
                       "border-radius: 6px; padding: 10px 30px; font-weight: bold; "
                       "font-size: 16pt; } "
                       "QPushButton:disabled { background-color: %4; color: %5; "
                       "border-color: %4; }")
            .arg(rgb(StartFill), rgb(StartText), QColor(StartFill).darker(150).name(),
                 rgb(StartOffFill), rgb(StartOffText)));
    startWhy = new QLabel;
    startWhy->setObjectName(QStringLiteral("startWhy"));
    startWhy->setWordWrap(true);
    startWhy->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    startWhy->hide();
    stopButton = new QPushButton(tr("S&top"));
    stopButton->setToolTip(tr("Start no new device; the devices being flashed finish"));
    abortButton = new QPushButton(tr("&Abort"));
    abortButton->setToolTip(tr("Interrupt the devices being flashed"));
    setupButton = new QPushButton(tr("Set&up…"));
    recordsButton = new QPushButton(tr("&Records…"));
    muteBox = new QCheckBox(tr("&Mute"));
    muteBox->setAccessibleName(tr("Mute the sounds for OK and FAILED"));
    connect(startButton, &QPushButton::clicked, this, &StationWindow::startStation);
    connect(stopButton, &QPushButton::clicked, this, &StationWindow::stopStation);
    connect(abortButton, &QPushButton::clicked, this, &StationWindow::askAbort);
    connect(setupButton, &QPushButton::clicked, this, &StationWindow::editProfile);
    connect(recordsButton, &QPushButton::clicked, this, &StationWindow::showRecords);
    for (QWidget *w : std::initializer_list<QWidget *>{startButton, stopButton, abortButton,
                                                       muteBox, setupButton, recordsButton})
        header->addWidget(w);
    layout->addLayout(header);
    problemLabel = new QLabel;
    problemLabel->setWordWrap(true);
    problemLabel->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    problemLabel->hide();
    layout->addWidget(problemLabel);
    layout->addWidget(startWhy);
    // A stopped station is told from a running one at a glance: across the tiles, which dim.
    banner = new QLabel;
    banner->setObjectName(QStringLiteral("banner"));
    banner->setAlignment(Qt::AlignCenter);
    banner->setWordWrap(true);
    banner->setStyleSheet(
        QStringLiteral("background-color: %1; color: %2; font-weight: bold; font-size: 18pt; "
                       "padding: 6px;")
            .arg(rgb(BannerFill), rgb(BannerText)));
    layout->addWidget(banner);

    scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    grid = new QWidget;
    gridLayout = new QGridLayout(grid);
    gridLayout->setSpacing(4);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(grid);
    // The tiles are arranged for the room the scroll area has once the layout has given it,
    // not for the window's size of the moment before (a window maximized at start would keep
    // the columns of its first size, and scroll).
    scroll->installEventFilter(this);
    layout->addWidget(scroll, 1);
    noteLabel = new QLabel;
    noteLabel->setObjectName(QStringLiteral("note"));
    noteLabel->setWordWrap(true);
    layout->addWidget(noteLabel);
    pages->addWidget(page);

    stoppedTimer.setInterval(StoppedCheckMs);
    connect(&stoppedTimer, &QTimer::timeout, this, &StationWindow::checkStopped);
    stoppedTimer.start();
    refreshTimer.setInterval(RefreshMs);
    connect(&refreshTimer, &QTimer::timeout, this, &StationWindow::refresh);
    connect(&runner, &StationRunner::note, this,
            [this](const QString &port, const QString &message) {
                addNote(port + QStringLiteral(": ") + message);
            });
    connect(&runner, &StationRunner::problem, this, &StationWindow::showProblem);
    connect(&runner, &StationRunner::deviceEnded, this, [this] {
        if (recordsWindow)
            recordsWindow->refresh(); // reads when shown, at most once a second
    });
    connect(&runner, &StationRunner::recordsNote, this, [this](const QString &message) {
        lastRecordsNote = message;
        addNote(tr("records: ") + message);
        refresh();
    });
    connect(&runner, &StationRunner::serialNote, this,
            [this](const QString &message) { addNote(tr("serial numbers: ") + message); });
    connect(&runner, &StationRunner::stopped, this, [this] {
        refresh();
        refreshTimer.stop();
        checkStopped();
        updateButtons();
        // A change to the profile made during the run is taken now.
        if (!closing)
            profileSettle.start();
        Q_EMIT stationStopped();
    });
    profileSettle.setSingleShot(true);
    profileSettle.setInterval(ProfileSettleMs);
    connect(&profileSettle, &QTimer::timeout, this, &StationWindow::checkProfileFile);
    // Restarted by each event, so a file written in several steps is read once, whole.
    auto touched = [this] {
        watchProfile();
        profileSettle.start();
    };
    connect(&profileWatch, &QFileSystemWatcher::fileChanged, this, touched);
    connect(&profileWatch, &QFileSystemWatcher::directoryChanged, this, touched);
    updateButtons();
    resize(1024, 640);
}

StationWindow::~StationWindow() = default;

void StationWindow::setProfile(const StationProfile &profile, const QString &path)
{
    QString ignored;
    profOnDisk = path.isEmpty() ? std::nullopt : StationProfile::load(path, &ignored);
    profileNotice.clear();
    adoptProfile(profile, path, false);
    if (!path.isEmpty())
        rememberProfile(path);
}

void StationWindow::rememberProfile(const QString &path)
{
    QSettings settings(QString::fromLatin1(SettingsName));
    const QString file = QFileInfo(path).absoluteFilePath();
    QStringList recent = settings.value(RecentKey).toStringList();
    recent.removeAll(file);
    recent.prepend(file);
    settings.setValue(RecentKey, QStringList(recent.mid(0, RecentProfiles)));
    settings.setValue(FolderKey, QFileInfo(file).absolutePath());
    fillRecentMenu();
}

QStringList StationWindow::recentProfiles() const
{
    return QSettings(QString::fromLatin1(SettingsName)).value(RecentKey).toStringList();
}

void StationWindow::fillRecentMenu()
{
    recentMenu->clear();
    for (const QString &file : recentProfiles()) {
        QAction *a = recentMenu->addAction(QFileInfo(file).fileName() + QStringLiteral("  (") +
                                           QFileInfo(file).absolutePath() + QLatin1Char(')'));
        a->setEnabled(QFileInfo::exists(file));
        connect(a, &QAction::triggered, this, [this, file] { openProfileFile(file); });
    }
    recentMenu->setEnabled(!recentMenu->isEmpty() && openAction->isEnabled());
}

void StationWindow::adoptProfile(const StationProfile &profile, const QString &path, bool keepTiles)
{
    prof = profile;
    profPath = path;
    watchProfile();
    // Another store than the one the last run wrote to: that one is done with, and what it
    // did not take is journalled and spooled as at close.
    if (runner.records() && !runner.isRunning() && recordsOpenedFor != prof.record) {
        const QString left = closeRecords();
        if (!left.isEmpty())
            showProblem(left);
    }
    pages->setCurrentIndex(1);
    setWindowTitle(path.isEmpty() ? tr("Kelvra Station")
                                  : tr("%1 – Kelvra Station").arg(QFileInfo(path).fileName()));
    QFile file(prof.imagePath);
    if (file.open(QIODevice::ReadOnly)) {
        showImage(sha256Hex(file), file.size());
    } else {
        imageShown.clear();
        setText(imageLabel,
                tr("Image: %1 (cannot be read: %2)%3")
                    .arg(QFileInfo(prof.imagePath).fileName(), file.errorString(), pinnedText()));
    }
    if (!keepTiles) {
        tilesOfRun = false;
        rebuildTiles();
    }
    imageChecked.clear();
    checkStopped();
    refresh();
    updateButtons();
}

void StationWindow::watchProfile()
{
    const QString file = profPath.isEmpty() ? QString() : QFileInfo(profPath).absoluteFilePath();
    const QString folder = file.isEmpty() ? QString() : QFileInfo(file).absolutePath();
    for (const QString &watched : profileWatch.files() + profileWatch.directories())
        if (watched != folder)
            profileWatch.removePath(watched);
    if (file.isEmpty())
        return;
    // Watched anew each time: a file replaced by a rename (editors, a copy done safely) is
    // another file, and the old one's watch went with it. The folder sees the rename itself.
    if (QFileInfo::exists(file))
        profileWatch.addPath(file);
    if (!profileWatch.directories().contains(folder) && QFileInfo(folder).isDir())
        profileWatch.addPath(folder);
}

void StationWindow::checkProfileFile()
{
    profileSettle.stop();
    if (profPath.isEmpty() || closing)
        return;
    watchProfile();
    const QString name = QFileInfo(profPath).fileName();
    QString notice;
    bool problem = false;
    if (!QFileInfo::exists(profPath)) {
        notice = tr("The profile %1 is gone from its folder; the station keeps the profile it read "
                    "(Setup… saves it again).")
                     .arg(name);
    } else {
        QString why;
        const std::optional<StationProfile> now = StationProfile::load(profPath, &why);
        if (!now) {
            notice =
                tr("The profile %1 changed on disk and cannot be read: %2. The station keeps the "
                   "profile it read.")
                    .arg(name, why);
            problem = true;
        } else if (profOnDisk && *now == *profOnDisk) {
            // As it was read (or back to it): what was said of a change in between is over.
            if (!profileNotice.isEmpty() && problemText() == profileNotice)
                problemLabel->hide();
            profileNotice.clear();
            return;
        } else {
            const QString changes =
                StationSetup::changesBetween(profOnDisk ? *profOnDisk : prof, *now);
            if (runner.isRunning()) {
                notice =
                    tr("The profile %1 changed on disk (%2); this run goes on as it started, and "
                       "the change is taken when it stops.")
                        .arg(name, changes);
                problem = true;
            } else {
                if (!profileNotice.isEmpty() && problemText() == profileNotice)
                    problemLabel->hide();
                profOnDisk = now;
                adoptProfile(*now, profPath, now->slots == prof.slots);
                notice =
                    tr("The profile %1 changed on disk and was read again: %2.").arg(name, changes);
                // A pin set meanwhile is checked against the image at once, not only at Start.
                if (const QString pinned = pinnedImageProblem(imageShown, prof.imageSha256);
                    !imageShown.isEmpty() && !pinned.isEmpty())
                    showProblem(prof.imagePath + QStringLiteral(": ") + pinned);
            }
        }
    }
    if (notice == profileNotice)
        return; // said already
    if (!profileNotice.isEmpty() && problemText() == profileNotice)
        problemLabel->hide();
    profileNotice = notice;
    if (problem)
        showProblem(notice);
    else
        addNote(notice);
}

QString StationWindow::pinnedText() const
{
    return prof.imageSha256.isEmpty() ? QString()
                                      : tr("; set up for sha256 %1").arg(prof.imageSha256.left(8));
}

// The image file may be replaced between two devices: the header names the one flashed.
void StationWindow::showImage(const QString &sha256, qint64 bytes)
{
    imageShown = sha256;
    setText(imageLabel, tr("Image: %1, %2 KiB, sha256 %3%4")
                            .arg(QFileInfo(prof.imagePath).fileName())
                            .arg((bytes + 1023) / 1024)
                            .arg(sha256.left(8), pinnedText()));
}

bool StationWindow::isMuted() const
{
    return muteBox->isChecked();
}

QString StationWindow::problemText() const
{
    return problemLabel->isHidden() ? QString() : problemLabel->text();
}

QString StationWindow::countersText() const
{
    return countersLabel->text();
}

QString StationWindow::recordsText() const
{
    return recordsLabel->text();
}

StationOptions StationWindow::options() const
{
    return stationOptions(prof);
}

bool StationWindow::startStation()
{
    if (runner.isRunning() || prof.slots.isEmpty())
        return false;
    problemLabel->hide();
    StationOptions o = options();
    // Notes belong to their run: the last one's "stopping", "failed 3 times" go.
    addNote(QString());
    if (const QString problem = samePortProblem(o.ports); !problem.isEmpty()) {
        showProblem(problem);
        return false;
    }
    // The image is checked before any port is opened: nothing happens to a device for a
    // typo in the file name, nor for the wrong file.
    if (const StationImageCheck image = checkStationImage(o.imagePath, o.expectedSha256);
        !image.ok()) {
        showProblem(stationImageProblem(image, o.imagePath));
        imageChecked.clear();
        checkImage();
        return false;
    }
    // The store must work before any device is touched: a line that flashes without its
    // records would have to be flashed again.
    if (!prof.record.isEmpty() && !runner.records()) {
        DestinationProblem wrong;
        const std::optional<RecordDestination> dest = RecordDestination::parse(prof.record, &wrong);
        QString problem = process::recordOptionProblem(wrong);
        QStringList notes;
        if (!dest || !runner.openRecords(*dest, journalPath, &o, &problem, &notes)) {
            showProblem(tr("Records: ") + problem);
            return false;
        }
        for (const QString &n : std::as_const(notes))
            addNote(n);
        recordsOpenedFor = prof.record;
        running.recordShown = o.recordShown;
        running.journalPath = o.journalPath;
    }
    o.recordShown = running.recordShown;
    o.journalPath = running.journalPath;
    // The store hands the numbers out; the lease sits beside the journal.
    if (o.serial) {
        if (prof.record.isEmpty()) {
            showProblem(tr("Serial numbers: the record store hands them out; set where records "
                           "go in Setup"));
            return false;
        }
        if (!runner.serialNumbers() || runner.serialNumbers()->pool() != *o.serial) {
            DestinationProblem wrong;
            const std::optional<RecordDestination> dest =
                RecordDestination::parse(prof.record, &wrong);
            QString problem = process::recordOptionProblem(wrong);
            QStringList notes;
            if (!dest || !runner.openSerials(*dest, o, &problem, &notes)) {
                showProblem(tr("Serial numbers: ") + problem);
                return false;
            }
            for (const QString &n : std::as_const(notes))
                addNote(n);
        }
    }
    running = o;
    endingsShown.clear();
    shownChanges = ~quint64(0);
    // A run counts its changes from nothing again: every tile takes the new run's first view,
    // whatever the last run's count was.
    for (SlotTile *tile : std::as_const(tileList)) {
        SlotView v = tile->view();
        v.changeCount = ~quint64(0);
        tile->setView(v);
    }
    tilesOfRun = true;
    runner.start(o);
    refreshTimer.start();
    updateButtons();
    return true;
}

void StationWindow::stopStation()
{
    runner.finishDownloads();
    stopButton->setEnabled(false);
    addNote(tr("stopping: the devices being flashed finish, no new one starts"));
}

void StationWindow::abortStation()
{
    runner.abortByOperator();
}

void StationWindow::askAbort()
{
    if (!runner.isRunning())
        return;
    if (QMessageBox::question(this, tr("Kelvra Station"),
                              tr("Abort the devices being flashed? Their downloads end now and are "
                                 "recorded as aborted by the operator; those boards are flashed "
                                 "again at the next Start."),
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    abortStation();
}

void StationWindow::checkStopped()
{
    if (runner.isRunning())
        return;
    // Each slot's adapter, plugged in or pulled while the station stands.
    for (SlotTile *tile : std::as_const(tileList)) {
        SlotView v = tile->view();
        const bool present = !v.port.isEmpty() && QFileInfo::exists(devicePath(v.port));
        if (present == v.present)
            continue;
        v.present = present;
        if (v.state == SlotView::State::NoAdapter)
            v.state = SlotView::State::Stopped;
        ++v.changeCount;
        tile->setView(v);
    }
    checkImage();
}

void StationWindow::checkImage()
{
    QString why;
    if (!prof.imageSha256.isEmpty() && !prof.imagePath.isEmpty()) {
        // Hashed again only when the file changed.
        const QByteArray key = fileKey(prof.imagePath);
        if (!key.isEmpty() && key == imageChecked)
            return;
        imageChecked = key;
        const StationImageCheck check = checkStationImage(prof.imagePath, prof.imageSha256);
        if (check.wrongImage)
            why = tr("Start is off: %1").arg(stationImageProblem(check, prof.imagePath));
    }
    if (why == refusal)
        return;
    refusal = why;
    startWhy->setText(why);
    startWhy->setAccessibleName(why);
    startWhy->setVisible(!why.isEmpty());
    updateButtons();
    // Checked only while the station stands: nothing is stopping.
    updateBanner(false);
}

void StationWindow::updateButtons()
{
    const bool running = runner.isRunning();
    const bool have = !prof.slots.isEmpty();
    startButton->setEnabled(have && !running && refusal.isEmpty());
    startButton->setToolTip(refusal.isEmpty() ? tr("Flash every device that announces itself")
                                              : refusal);
    openAction->setEnabled(!running && !prof.locked);
    newAction->setEnabled(!running && !prof.locked);
    recentMenu->setEnabled(!running && !prof.locked && !recentMenu->isEmpty());
    stopButton->setEnabled(running);
    abortButton->setEnabled(running);
    setupButton->setVisible(!prof.locked);
    setupButton->setEnabled(!running);
    recordsButton->setEnabled(!prof.record.isEmpty());
}

void StationWindow::showProblem(const QString &text)
{
    problemLabel->setText(text);
    problemLabel->setAccessibleName(text);
    problemLabel->show();
}

void StationWindow::addNote(const QString &text)
{
    noteLabel->setText(text);
    noteLabel->setAccessibleName(text);
}

void StationWindow::rebuildTiles()
{
    qDeleteAll(tileList);
    tileList.clear();
    columns = 0;
    for (const StationProfile::Slot &s : std::as_const(prof.slots)) {
        if (s.port == QLatin1String("auto"))
            continue; // its ports get tiles as the station finds them
        auto *tile = new SlotTile(grid);
        SlotView v;
        v.label = s.label;
        v.port = s.port;
        v.state = SlotView::State::Stopped;
        v.changeCount = 1;
        tile->setView(v);
        tileList.append(tile);
    }
    arrangeTiles();
}

// Columns that give the tiles the most room at a pleasant shape, for 1 to 128 slots.
void StationWindow::arrangeTiles()
{
    const int n = int(tileList.size());
    if (n == 0)
        return;
    const QSize area = scroll->contentsRect().size();
    // No more columns than fit across at the tiles' smallest: rows scroll, columns must not.
    const int spacing = gridLayout->horizontalSpacing();
    const int fit =
        std::max(1, (area.width() + spacing) / (tileList[0]->minimumSizeHint().width() + spacing));
    int best = 1;
    double bestSize = -1;
    for (int c = 1; c <= std::min(n, fit); ++c) {
        const int rows = (n + c - 1) / c;
        const double w = double(area.width()) / c;
        const double h = double(area.height()) / rows;
        // Tiles about twice as wide as high: the words on them run across.
        const double size = std::min(w / 2.0, h);
        if (size > bestSize + 0.5) {
            bestSize = size;
            best = c;
        }
    }
    if (best == columns)
        return;
    columns = best;
    for (int i = 0; i < n; ++i) {
        gridLayout->removeWidget(tileList[i]);
        gridLayout->addWidget(tileList[i], i / columns, i % columns);
    }
}

void StationWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    arrangeTiles();
}

bool StationWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == scroll && event->type() == QEvent::Resize)
        arrangeTiles();
    return QMainWindow::eventFilter(watched, event);
}

void StationWindow::refresh()
{
    const quint64 now = runner.changes();
    const Station::Snapshot s = runner.snapshot();
    // The last run's slots are shown until the profile changes: then its own are.
    if (tilesOfRun && (now != shownChanges || !runner.isRunning())) {
        shownChanges = now;
        // Ports found by the station as it runs ("auto") get tiles of their own.
        if (s.slots.size() > tileList.size()) {
            while (tileList.size() < s.slots.size())
                tileList.append(new SlotTile(grid));
            columns = 0;
            arrangeTiles();
        }
        for (int i = 0; i < s.slots.size() && i < tileList.size(); ++i) {
            const SlotView &v = s.slots[i];
            tileList[i]->setView(v);
            if (endingsShown.size() <= i)
                endingsShown.resize(i + 1);
            // The operator's Abort is no device's ending: nothing to tell apart by ear.
            if (v.endings > endingsShown[i] && v.state == SlotView::State::Aborted) {
                endingsShown[i] = v.endings;
            } else if (v.endings > endingsShown[i]) {
                endingsShown[i] = v.endings;
                const bool ok = v.state == SlotView::State::Ok;
                Q_EMIT chimed(ok);
                if (!isMuted()) {
                    // One short sound for OK, three for FAILED: told apart without looking.
                    QApplication::beep();
                    if (!ok) {
                        QTimer::singleShot(180, this, [] { QApplication::beep(); });
                        QTimer::singleShot(360, this, [] { QApplication::beep(); });
                    }
                }
            }
        }
    }
    // The last run's views do not know which adapters are there now.
    if (!runner.isRunning())
        checkStopped();
    updateHeader(s);
    const bool stopped = !runner.isRunning();
    for (SlotTile *tile : std::as_const(tileList))
        tile->setDimmed(stopped);
    updateBanner(s.stopping);
}

void StationWindow::updateBanner(bool stopping)
{
    QString bannerNow;
    // "press Start" only while Start can be pressed; else the reason it is off.
    if (!runner.isRunning())
        bannerNow = refusal.isEmpty() ? tr("STOPPED — no device is flashed: press Start")
                                      : tr("STOPPED — %1").arg(refusal);
    else if (stopping)
        bannerNow = tr("STOPPING — the devices being flashed finish; no new one starts");
    if (banner->text() != bannerNow) {
        banner->setText(bannerNow);
        banner->setAccessibleName(bannerNow);
    }
    banner->setVisible(!bannerNow.isEmpty() && pages->currentIndex() == 1);
}

QString StationWindow::bannerText() const
{
    return banner->isVisible() ? banner->text() : QString();
}

void StationWindow::updateHeader(const Station::Snapshot &s)
{
    if (runner.isRunning() && !s.imageSha256.isEmpty() && s.imageSha256 != imageShown)
        showImage(s.imageSha256, s.imageBytes);
    const StationTally &t = s.tally;
    const double percent = t.yieldPercent();
    QString yield =
        percent >= 0 ? QStringLiteral("%1 %").arg(percent, 0, 'f', 1) : QStringLiteral("–");
    // The operator's aborts are no device's result: left out, and said so.
    if (t.aborted > 0)
        yield += tr(" (%1 aborted, not counted)").arg(t.aborted);
    setText(countersLabel,
            tr("OK %1 · failed %2 · yield %3 · %4 %5 in the last hour%6")
                .arg(t.ok)
                .arg(t.notOk)
                .arg(yield)
                .arg(t.lastHour)
                .arg(t.lastHour == 1 ? tr("device") : tr("devices"))
                .arg(runner.isRunning() ? (s.stopping ? tr(" · stopping") : QString())
                                        : tr(" · stopped")));
    QString records;
    QString style;
    if (prof.record.isEmpty()) {
        records = tr("Records: none kept");
    } else if (RecordWriter *w = runner.records()) {
        const int waiting = w->waiting();
        const QString error = w->lastError();
        records = tr("Records: %1 — ").arg(running.recordShown);
        if (waiting > 0 && !error.isEmpty()) {
            records += tr("%1 records waiting (%2); spooled to %3 if still waiting when the "
                          "station closes")
                           .arg(waiting)
                           .arg(error, running.spoolPath);
            style = QStringLiteral("color: #b00000; font-weight: bold");
        } else {
            records += tr("connected, %1 written").arg(w->written());
        }
    } else {
        records = tr("Records: %1 — not opened yet").arg(recordWithoutPassword(prof.record));
    }
    setText(recordsLabel, records);
    if (recordsLabel->styleSheet() != style)
        recordsLabel->setStyleSheet(style);
}

void StationWindow::openProfile()
{
    // Where the last profile came from: a line's profiles live together, rarely in home.
    const QString folder = QSettings(QString::fromLatin1(SettingsName)).value(FolderKey).toString();
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Open a station profile"), QFileInfo(folder).isDir() ? folder : QString(),
        tr("Station profiles (*.kstation)"));
    if (!path.isEmpty())
        openProfileFile(path);
}

bool StationWindow::openProfileFile(const QString &path)
{
    if (runner.isRunning() || prof.locked)
        return false;
    QString problem;
    const std::optional<StationProfile> p = StationProfile::load(path, &problem);
    if (!p) {
        QMessageBox::warning(this, tr("Kelvra Station"), problem);
        return false;
    }
    setProfile(*p, path);
    return true;
}

void StationWindow::newProfile()
{
    StationSetup setup(StationProfile{}, {}, this);
    if (setup.exec() == QDialog::Accepted)
        setProfile(setup.profile(), setup.savedPath());
}

void StationWindow::editProfile()
{
    if (prof.locked || runner.isRunning())
        return;         // a locked station is not changed from its window
    checkProfileFile(); // a change on disk whose notice has not come yet
    if (prof.locked)
        return;
    StationSetup setup(prof, profPath, this);
    if (!profPath.isEmpty())
        setup.setOnDisk(profOnDisk);
    const int result = setup.exec();
    if (result == QDialog::Accepted)
        setProfile(setup.profile(), setup.savedPath());
    else if (result == StationSetup::Reload)
        checkProfileFile();
}

RecordsView *StationWindow::recordsView() const
{
    return recordsWindow;
}

void StationWindow::showRecords()
{
    if (prof.record.isEmpty())
        return;
    // Its own window beside the tiles, reading the station's store; it goes with the station.
    if (!recordsWindow || recordsFor != prof.record) {
        delete recordsWindow;
        recordsWindow = new RecordsView(prof.record, this);
        recordsWindow->setWindowFlag(Qt::Window);
        recordsWindow->setWindowTitle(
            tr("Records of %1 – Kelvra Station").arg(recordWithoutPassword(prof.record)));
        recordsWindow->resize(1000, 640);
        recordsFor = prof.record;
    }
    recordsWindow->show();
    recordsWindow->raise();
    recordsWindow->activateWindow();
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    if (closing) {
        event->ignore(); // closing already, waiting for the station to end
        return;
    }
    if (runner.isRunning()) {
        int flashing = 0;
        for (const SlotView &v : runner.snapshot().slots)
            flashing +=
                v.state == SlotView::State::Flashing || v.state == SlotView::State::Identified;
        // An idle station is still a line waiting for boards: closing it is asked too.
        const QString question =
            flashing == 0 ? tr("The station is running. Stop it and close?")
            : flashing == 1
                ? tr("1 device is being flashed. Stop it and close? Its download is recorded as "
                     "interrupted.")
                : tr("%1 devices are being flashed. Stop them and close? Their downloads are "
                     "recorded as interrupted.")
                      .arg(flashing);
        if (QMessageBox::question(this, tr("Kelvra Station"), question,
                                  QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    const QString left = endRun();
    if (!left.isEmpty())
        QMessageBox::warning(this, tr("Kelvra Station"), left);
    event->accept();
}

void StationWindow::shutDown()
{
    if (closing)
        return;
    endRun();
    hide();
}

QString StationWindow::endRun()
{
    if (runner.isRunning()) {
        // Until the station has ended, however long its ports take to close (an adapter that
        // takes no more bytes holds each for seconds): the records are let go of only then,
        // or its last endings would go to a writer that is no more.
        QEventLoop wait;
        connect(&runner, &StationRunner::stopped, &wait, &QEventLoop::quit);
        addNote(tr("closing: the devices being flashed are stopped"));
        closing = true;
        runner.abort();
        wait.exec();
        closing = false;
    }
    return closeRecords();
}

QString StationWindow::closeRecords()
{
    const RecordsLeft left = runner.closeRecords(running, RecordsStopMs);
    recordsOpenedFor.clear();
    QString text;
    if (left.unwritten > 0) {
        text = tr("%1 records are not in the database yet (%2).").arg(left.unwritten).arg(left.why);
        if (left.spooled > 0)
            text += tr(" %1 records of this run are in the spool %2 (kelvra-flash --record DEST "
                       "--import "
                       "%2 writes them).")
                        .arg(left.spooled)
                        .arg(running.spoolPath);
        else if (!left.spoolProblem.isEmpty())
            text += tr(" The spool %1 could not be written: %2.")
                        .arg(running.spoolPath, left.spoolProblem);
        if (left.journalled > 0)
            text += tr(" %1 records are kept in the journal %2; the next start writes them.")
                        .arg(left.journalled)
                        .arg(running.journalPath);
        if (left.lost > 0) {
            text += tr(" %1 records LOST: they are printed on standard error.").arg(left.lost);
            for (const FlashRecord &r : left.lostRecords) {
                const QByteArray line = r.jsonLine();
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            }
        }
        std::fprintf(stderr, "kelvra-station: %s\n", text.toLocal8Bit().constData());
    }
    return text;
}

} // namespace kelvra
