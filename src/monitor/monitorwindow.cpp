/*
 * Shows telemetry from serial ports or from a replayed recording as a chart, a threshold table, a
 * user-data log and counters, and can record or save it. Live frames come from a TelemetryPort
 * through onFrame(), which records them, while replayed ones come through feedFor(); both end in
 * take(), which sorts them into their feed, the models and the trigger. The position of a feed in
 * `feeds` is shared by the chart's sources, the threshold rows and the trigger, so feedsChanged()
 * must follow any change to the list or its labels. User-data rows wait in pendingRows until
 * refresh(), driven by a timer, hands them on in batches. A replay and live lines exclude each
 * other: showingRecording says which of them the feeds belong to, and a switch goes through
 * feedsReplaced() and clear().
 */
#include "monitorwindow.h"

#include "link/portlist.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kelvra
{

namespace
{
// One entry of the span box. An `ms` of 0 stands for the whole series; the box itself may also
// hold an entry of -1, which updateSpanBox() adds for a zoomed width.
struct SpanChoice {
    const char *label;
    qint64 ms;
};
// The order is the order in the span box: updateSpanBox() uses an index here as the box's index,
// and the first index past the end as the place of the custom entry.
const SpanChoice Spans[] = {
    {"10 s", 10'000}, {"1 min", 60'000}, {"10 min", 600'000}, {"1 h", 3'600'000}, {"All", 0}};
constexpr int DefaultSpan = 1; // a minute
// ~/.config/kelvra-monitor.conf: the folder files were last chosen in.
constexpr char SettingsName[] = "kelvra-monitor";
const QString FolderKey = QStringLiteral("folder");

// The same file behind two spellings (ttyUSB0, /dev/ttyUSB0, a symlink) is one port.
QString devicePathOf(const QString &portName)
{
    const QString path = devicePath(portName);
    // canonicalFilePath() follows symlinks but gives an empty string for a file that does not
    // exist. An unplugged device then falls back to its plain path, so it can still be matched by
    // name.
    const QString target = QFileInfo(path).canonicalFilePath();
    return target.isEmpty() ? path : target;
}

// "2.5 s", "90 s", "12 min", "3 h"
QString spanText(qint64 ms)
{
    // Three significant digits without trailing zeros: 2'500 gives "2.5 s" and 2'000 gives "2 s".
    if (ms < 10'000)
        return QLocale::c().toString(double(ms) / 1000, 'g', 3) + QStringLiteral(" s");
    // Seconds go on to ten minutes, so that 90'000 reads "90 s" and not a rounded "2 min".
    if (ms < 600'000)
        return QString::number(std::llround(double(ms) / 1000)) + QStringLiteral(" s");
    // Minutes go on to ten hours for the same reason: 720'000 gives "12 min" and 5'400'000 gives
    // "90 min".
    if (ms < 36'000'000)
        return QString::number(std::llround(double(ms) / 60'000)) + QStringLiteral(" min");
    return QString::number(std::llround(double(ms) / 3'600'000)) + QStringLiteral(" h");
}

// "1:05.3", "1:02:03.0"
QString durationText(qint64 ms)
{
    // A negative time counts as zero, and what is below a tenth is cut off, not rounded: 65'399 ms
    // is 653 tenths, shown as "1:05.3".
    const qint64 tenths = std::max<qint64>(ms, 0) / 100;
    const qint64 s = tenths / 10, h = s / 3600;
    // The minutes are padded to two digits only when hours stand before them. 3'723'000 ms gives h
    // = 1, minutes 62 % 60 = 2 and seconds 3, so "1:02:03.0"; without the hour the same rest would
    // read "2:03.0".
    const QString rest = QStringLiteral("%1:%2.%3")
                             .arg((s / 60) % 60, h > 0 ? 2 : 1, 10, QLatin1Char('0'))
                             .arg(s % 60, 2, 10, QLatin1Char('0'))
                             .arg(tenths % 10);
    return h > 0 ? QString::number(h) + u':' + rest : rest;
}

// "telemetry-2026-12-17-091503.csv": new files sort by when they were made.
QString datedName(const QString &stem, const char *suffix)
{
    // The format ends in the dot, so `suffix` is passed without one.
    return stem + QDateTime::currentDateTime().toString(QStringLiteral("-yyyy-MM-dd-HHmmss.")) +
           QLatin1String(suffix);
}
} // namespace

// One port, or one port of a recording: its line, its points, and the thresholds and
// user data it sent, kept for saving.
struct MonitorWindow::Feed {
    // What replayed frames find their feed by (feedFor()), and what saved rows carry as their
    // port. openPort() keeps it unique among live feeds.
    QString label;
    QString portName; // as it was opened; empty for a recording's
    // Null for a feed that came from a recording, so code that walks the feeds tests it before
    // use.
    std::unique_ptr<TelemetryPort> line;
    // The chart holds a pointer to this series. A Feed lives behind its own unique_ptr, so the
    // address stays the same when the list of feeds grows.
    TelemetrySeries points;
    // Thresholds, user data and oversized frames; volts live in `points` alone. keep() makes sure
    // utcMs never falls from one entry to the next, which the binary searches in saveRecording()
    // rely on.
    std::deque<TelemetryFrame> kept; // oldest first
    // How many frames have left the front of `kept`. The frame at kept[i] has the lasting number
    // keptDropped + i: after 100 drops, kept[5] is number 105, and it keeps that number when more
    // go.
    qint64 keptDropped = 0;
};

MonitorWindow::MonitorWindow(QWidget *parent) : MonitorWindow(serialPortNames(), parent) {}

// chooseFile is a stored function, so the file dialogs can be replaced by another way of choosing.
// It returns an empty string when the user cancels, which the callers take as "do nothing".
MonitorWindow::MonitorWindow(const QStringList &portNames, QWidget *parent)
    : QMainWindow(parent), chooseFile([](QWidget *p, FileKind kind, const QString &suggested) {
          const QString csv = tr("Telemetry recordings (*.csv)");
          switch (kind) {
          case FileKind::OpenRecording:
              return QFileDialog::getOpenFileName(p, tr("Open a recording"), suggested, csv);
          case FileKind::Record:
              return QFileDialog::getSaveFileName(p, tr("Record telemetry"), suggested, csv);
          case FileKind::SaveRecording:
              return QFileDialog::getSaveFileName(p, tr("Save as a recording"), suggested, csv);
          case FileKind::SavePng:
              return QFileDialog::getSaveFileName(p, tr("Save the chart"), suggested,
                                                  tr("PNG images (*.png)"));
          case FileKind::SaveSvg:
              return QFileDialog::getSaveFileName(p, tr("Save the chart"), suggested,
                                                  tr("SVG images (*.svg)"));
          }
          return QString();
      })
{
    // Empty when no folder was saved yet; choose() then starts in the home folder.
    lastFolder = QSettings(QString::fromLatin1(SettingsName)).value(FolderKey).toString();
    // The widgets must exist before the connections and the first status, button and replay-bar
    // updates below, which use them.
    build(portNames);
    // A replayed frame goes straight to take(), past onFrame(), so it never reaches the recorder.
    // A label seen for the first time gets its feed here.
    connect(&replaying, &TelemetryReplay::frame, this,
            [this](const TelemetryFrame &f) { take(feedFor(f.port), f); });
    connect(
        &replaying, &TelemetryReplay::finished, this, [this](qint64 frames, const QString &error) {
            // Takes in the rows still pending, so the log and the counters are complete before the
            // status and replayFinished() announce the end.
            refresh();
            setStatus(
                error.isEmpty()
                    ? tr("Replayed %1: %2 frames").arg(QFileInfo(lastReplay).fileName()).arg(frames)
                    : error);
            updateButtons();
            updateReplayBar();
            Q_EMIT replayFinished(frames, error);
        });
    // Going back in a replay plays it again from its start.
    connect(&replaying, &TelemetryReplay::rewound, this, [this] {
        // clear() empties the feeds but keeps them and their labels, so the frames played again
        // land in the same feeds and the chart's sources stay valid.
        clear();
        showingRecording = true;
    });
    connect(&replaying, &TelemetryReplay::progress, this, [this] { updateReplayBar(); });
    connect(&recording, &TelemetryRecorder::failed, this, &MonitorWindow::onRecordingFailed);
    // The pace of the whole display: between two ticks frames only collect, however fast they
    // come.
    refreshTimer.setInterval(RefreshMs);
    connect(&refreshTimer, &QTimer::timeout, this, &MonitorWindow::refresh);
    refreshTimer.start();
    setStatus(tr("Closed"));
    updateButtons();
    updateReplayBar();
    refresh();
}

MonitorWindow::~MonitorWindow()
{
    // The feeds are members and go before the base class deletes the child widgets. The chart
    // would be left with pointers into destroyed series, so it lets go of them first.
    chartView->setSources({});
}

// Creates the widgets and connects them. Starting values are mostly set before their signals are
// connected, so that they trigger nothing; buildSaveMenu() has to come after the chart and the
// save button, as it attaches to both.
void MonitorWindow::build(const QStringList &portNames)
{
    setWindowTitle(tr("Kelvra Telemetry Monitor"));
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);

    // The line: ports, recording and replay, status.
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Port:"), central));
    portBox = new QComboBox(central);
    portBox->setObjectName(QStringLiteral("comboBoxPort"));
    portBox->setEditable(true); // any path may be typed in
    // Typing a path and pressing Enter leaves the list as it is; the text is only read when the
    // port is opened.
    portBox->setInsertPolicy(QComboBox::NoInsert);
    portBox->addItems(portNames);
    portBox->setMinimumContentsLength(14);
    portBox->setAccessibleName(tr("Serial port"));
    top->addWidget(portBox);
    labelEdit = new QLineEdit(central);
    labelEdit->setObjectName(QStringLiteral("lineEditLabel"));
    labelEdit->setPlaceholderText(tr("label"));
    labelEdit->setAccessibleName(tr("Label of the port's series"));
    labelEdit->setToolTip(tr("The name the port's series go by on the chart and in recordings "
                             "(the port's name when empty)"));
    labelEdit->setMaximumWidth(labelEdit->fontMetrics().horizontalAdvance(QLatin1Char('M')) * 8);
    top->addWidget(labelEdit);
    auto *rescan = new QToolButton(central);
    rescan->setObjectName(QStringLiteral("toolButtonRescan"));
    rescan->setText(tr("Rescan"));
    rescan->setAccessibleName(tr("Rescan the serial ports"));
    connect(rescan, &QToolButton::clicked, this, [this] {
        // clear() also empties the edit field, so the text is held here and put back after the
        // list is filled, whether or not the new list contains it.
        const QString typed = portBox->currentText();
        portBox->clear();
        portBox->addItems(serialPortNames());
        portBox->setCurrentText(typed);
    });
    top->addWidget(rescan);
    openButton = new QPushButton(tr("Open"), central);
    openButton->setObjectName(QStringLiteral("pushButtonOpen"));
    openButton->setToolTip(tr("Open the port beside those open already, or close it"));
    connect(openButton, &QPushButton::clicked, this, [this] {
        // One button for both directions. The port is looked up by its device, so "ttyUSB0" closes
        // what was opened as "/dev/ttyUSB0". A lost line is not Closed, so the button closes that
        // too.
        const QString name = portBox->currentText().trimmed();
        if (const Feed *feed = feedOfPort(name);
            feed && feed->line->state() != TelemetryPort::State::Closed)
            closePort(name);
        else
            openPort(name, labelEdit->text().trimmed());
    });
    connect(portBox, &QComboBox::currentTextChanged, this, [this] { updateButtons(); });
    top->addWidget(openButton);
    statusLabel = new QLabel(central);
    statusLabel->setObjectName(QStringLiteral("labelStatus"));
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusLabel->setMinimumWidth(80);
    top->addWidget(statusLabel, 1);
    recordButton = new QPushButton(tr("Record…"), central);
    recordButton->setObjectName(QStringLiteral("pushButtonRecord"));
    connect(recordButton, &QPushButton::clicked, this, &MonitorWindow::onRecordClicked);
    top->addWidget(recordButton);
    saveButton = new QToolButton(central);
    saveButton->setObjectName(QStringLiteral("toolButtonSave"));
    saveButton->setText(tr("Save"));
    saveButton->setAccessibleName(tr("Save what the window holds"));
    saveButton->setPopupMode(QToolButton::InstantPopup);
    top->addWidget(saveButton);
    openRecordingButton = new QPushButton(tr("Open recording…"), central);
    openRecordingButton->setObjectName(QStringLiteral("pushButtonOpenRecording"));
    connect(openRecordingButton, &QPushButton::clicked, this,
            &MonitorWindow::onOpenRecordingClicked);
    top->addWidget(openRecordingButton);
    speedBox = new QComboBox(central);
    speedBox->setObjectName(QStringLiteral("comboBoxReplaySpeed"));
    speedBox->setAccessibleName(tr("Replay speed"));
    // Each entry carries its speed as data, which is what openRecording() searches for and the
    // handlers read; the texts are for show.
    speedBox->addItem(tr("1×"), 1);
    speedBox->addItem(tr("10×"), 10);
    speedBox->addItem(tr("All at once"), TelemetryReplay::AllAtOnce);
    // With nothing loaded the choice just stays in the box, where onOpenRecordingClicked() reads
    // it for the next replay.
    connect(speedBox, &QComboBox::currentIndexChanged, this, [this] {
        if (replaying.isLoaded())
            replaying.setSpeed(speedBox->currentData().toInt());
    });
    top->addWidget(speedBox);
    layout->addLayout(top);

    // The chart's controls.
    auto *controls = new QHBoxLayout;
    controls->addWidget(new QLabel(tr("Span:"), central));
    spanBox = new QComboBox(central);
    spanBox->setObjectName(QStringLiteral("comboBoxSpan"));
    spanBox->setAccessibleName(tr("Time span"));
    for (const SpanChoice &s : Spans)
        spanBox->addItem(tr(s.label), s.ms);
    spanBox->setCurrentIndex(DefaultSpan);
    spanBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    controls->addWidget(spanBox);
    pauseButton = new QPushButton(tr("Pause"), central);
    pauseButton->setObjectName(QStringLiteral("pushButtonPause"));
    pauseButton->setCheckable(true);
    pauseButton->setToolTip(tr("Stop the view; frames keep arriving and being recorded"));
    controls->addWidget(pauseButton);
    auto *resetButton = new QPushButton(tr("Reset view"), central);
    resetButton->setObjectName(QStringLiteral("pushButtonReset"));
    resetButton->setToolTip(tr("Follow the newest frames again (Home; a double click)"));
    controls->addWidget(resetButton);
    autoYBox = new QCheckBox(tr("Automatic y"), central);
    autoYBox->setObjectName(QStringLiteral("checkBoxAutoY"));
    autoYBox->setChecked(true);
    controls->addWidget(autoYBox);
    yMinBox = new QSpinBox(central);
    yMinBox->setObjectName(QStringLiteral("spinBoxYMin"));
    yMinBox->setAccessibleName(tr("Lowest y"));
    yMaxBox = new QSpinBox(central);
    yMaxBox->setObjectName(QStringLiteral("spinBoxYMax"));
    yMaxBox->setAccessibleName(tr("Highest y"));
    for (QSpinBox *box : {yMinBox, yMaxBox})
        box->setRange(-128, 127);
    yMinBox->setValue(-128);
    yMaxBox->setValue(127);
    controls->addWidget(yMinBox);
    controls->addWidget(yMaxBox);
    controls->addSpacing(12);
    // The index of a box is the index of its series in TelemetrySeries, SeriesNames and the
    // chart's visibility calls.
    for (int s = 0; s < TelemetrySeries::Count; ++s) {
        seriesBoxes[s] = new QCheckBox(QLatin1String(TelemetryChart::SeriesNames[s]), central);
        seriesBoxes[s]->setObjectName(QStringLiteral("checkBox_") +
                                      QLatin1String(TelemetryChart::SeriesNames[s]));
        seriesBoxes[s]->setChecked(true);
        controls->addWidget(seriesBoxes[s]);
    }
    controls->addStretch(1);
    layout->addLayout(controls);
    buildTriggerBar(central, layout);

    chartView = new TelemetryChart(central);
    chartView->setObjectName(QStringLiteral("chart"));
    chartView->setSpan(Spans[DefaultSpan].ms);
    readoutLabel = new QLabel(central);
    readoutLabel->setObjectName(QStringLiteral("labelReadout"));
    readoutLabel->setAccessibleName(tr("Values under the pointer"));
    cursorsLabel = new QLabel(central);
    cursorsLabel->setObjectName(QStringLiteral("labelCursors"));
    cursorsLabel->setAccessibleName(tr("Cursors"));
    cursorsLabel->setWordWrap(true);
    cursorsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cursorsLabel->setToolTip(tr("A click on the chart places cursor 1, Ctrl and a click cursor "
                                "2 (keys 1 and 2; Ctrl+arrows move the last one; Esc removes "
                                "them)"));
    cursorsLabel->setText(tr("Cursors: a click on the chart, Ctrl and a click"));

    // `activated` comes only from the user, so updateSpanBox() can move the box without setting
    // the chart's span. The custom entry's -1 is passed over: choosing it leaves the view as it
    // is.
    connect(spanBox, &QComboBox::activated, this, [this](int i) {
        const qint64 ms = spanBox->itemData(i).toLongLong();
        if (ms >= 0)
            chartView->setSpan(ms);
    });
    connect(pauseButton, &QPushButton::toggled, chartView, &TelemetryChart::setPaused);
    connect(resetButton, &QPushButton::clicked, this, [this] {
        // Reset uses the span named in the box. When that is the custom entry (-1) there is no
        // width to go back to, and the default of one minute is used.
        const qint64 ms = spanBox->currentData().toLongLong();
        chartView->setSpan(ms >= 0 ? ms : Spans[DefaultSpan].ms);
    });
    connect(autoYBox, &QCheckBox::toggled, this, [this](bool on) {
        // The range on show is read before automatic scaling goes off, and rounded outward so
        // nothing visible is cut: -3.2 to 7.1 becomes -4 to 8.
        if (!on) // fixed starts from what automatic showed
            chartView->setFixedY(int(std::floor(chartView->yRange().first)),
                                 int(std::ceil(chartView->yRange().second)));
        chartView->setAutoY(on);
        yMinBox->setEnabled(!on);
        yMaxBox->setEnabled(!on);
        if (!on) {
            // Unblocked, the first setValue() would run applyFixed with the new minimum and the
            // old maximum, and the chart would jump through a range nobody chose.
            const QSignalBlocker a(yMinBox), b(yMaxBox);
            yMinBox->setValue(std::clamp(int(std::floor(chartView->yRange().first)), -128, 127));
            yMaxBox->setValue(std::clamp(int(std::ceil(chartView->yRange().second)), -128, 127));
        }
    });
    auto applyFixed = [this] { chartView->setFixedY(yMinBox->value(), yMaxBox->value()); };
    connect(yMinBox, &QSpinBox::valueChanged, this, applyFixed);
    connect(yMaxBox, &QSpinBox::valueChanged, this, applyFixed);
    // The automatic box was checked before its signal was connected, so its handler has not run
    // and the fixed limits are disabled here by hand.
    yMinBox->setEnabled(false);
    yMaxBox->setEnabled(false);
    for (int s = 0; s < TelemetrySeries::Count; ++s)
        connect(seriesBoxes[s], &QCheckBox::toggled, chartView,
                [this, s](bool on) { chartView->setSeriesVisible(s, on); });
    // The chart can change its own view, for instance by a double click or a key. The controls
    // then follow it with their signals blocked, or each would send the state back to the chart as
    // a new request.
    connect(chartView, &TelemetryChart::viewChanged, this, [this] {
        const QSignalBlocker b(pauseButton);
        pauseButton->setChecked(chartView->isPaused());
        for (int s = 0; s < TelemetrySeries::Count; ++s) {
            const QSignalBlocker c(seriesBoxes[s]);
            seriesBoxes[s]->setChecked(chartView->isSeriesVisible(s));
        }
        updateSpanBox();
    });
    // The label's accessible name says what it is; its description carries the values.
    connect(chartView, &TelemetryChart::readoutChanged, readoutLabel, [this](const QString &text) {
        readoutLabel->setText(text);
        readoutLabel->setAccessibleDescription(text);
    });
    connect(chartView, &TelemetryChart::cursorsChanged, cursorsLabel, [this](const QString &text) {
        // An empty text means no cursors are set: the hint on how to place one comes back, while
        // the accessible description stays empty because there are no values to read out.
        cursorsLabel->setText(text.isEmpty() ? tr("Cursors: a click on the chart, Ctrl and a click")
                                             : text);
        cursorsLabel->setAccessibleDescription(text);
    });

    // Thresholds and triggers, and the user-data log beside them, under the chart.
    thresholdTable = new QTableView(central);
    thresholdTable->setObjectName(QStringLiteral("tableThresholds"));
    thresholdTable->setAccessibleName(tr("Thresholds"));
    thresholdTable->setModel(&thresholdModel);
    thresholdTable->verticalHeader()->hide();
    thresholdTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    thresholdTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Hidden until feedsChanged() finds a second port to tell apart.
    thresholdTable->setColumnHidden(ThresholdModel::PortColumn, true);
    triggerList = new QListWidget(central);
    triggerList->setObjectName(QStringLiteral("listTriggers"));
    triggerList->setAccessibleName(tr("Trigger events"));
    triggerList->setToolTip(tr("The times the trigger fired; a click shows one"));
    // Activation covers the keyboard and the connection below a plain click. The item carries its
    // own time, so it stays right when older items are removed from the top.
    connect(triggerList, &QListWidget::itemActivated, this,
            [this](QListWidgetItem *item) { showEvent(item->data(Qt::UserRole).toLongLong()); });
    connect(triggerList, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { showEvent(item->data(Qt::UserRole).toLongLong()); });
    auto *eventsBox = new QWidget(central);
    auto *eventsLayout = new QVBoxLayout(eventsBox);
    eventsLayout->setContentsMargins(0, 0, 0, 0);
    eventsLayout->setSpacing(2);
    auto *eventsTitle = new QLabel(tr("Trigger events"), eventsBox);
    eventsTitle->setBuddy(triggerList);
    eventsLayout->addWidget(eventsTitle);
    eventsLayout->addWidget(triggerList);
    auto *left = new QSplitter(Qt::Vertical, central);
    left->addWidget(thresholdTable);
    left->addWidget(eventsBox);
    left->setStretchFactor(0, 3);
    left->setStretchFactor(1, 1);

    auto *logBox = new QWidget(central);
    auto *logLayout = new QVBoxLayout(logBox);
    logLayout->setContentsMargins(0, 0, 0, 0);
    userDataTable = new QTableView(logBox);
    userDataTable->setObjectName(QStringLiteral("tableUserData"));
    userDataTable->setAccessibleName(tr("User data"));
    userDataTable->setModel(&userDataModel);
    userDataTable->verticalHeader()->hide();
    userDataTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    userDataTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    userDataTable->horizontalHeader()->setStretchLastSection(true);
    userDataTable->setWordWrap(false);
    userDataTable->setTextElideMode(Qt::ElideRight);
    // Rows have one fixed height, so a batch of appended rows need not be measured one by one.
    userDataTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    userDataTable->verticalHeader()->setDefaultSectionSize(userDataTable->fontMetrics().height() +
                                                           6);
    userDataTable->setColumnWidth(UserDataModel::HexColumn, 320);
    userDataTable->setColumnHidden(UserDataModel::PortColumn, true);
    userDataTable->setContextMenuPolicy(Qt::ActionsContextMenu);
    copyAction = new QAction(tr("Copy"), userDataTable);
    copyAction->setObjectName(QStringLiteral("actionCopy"));
    copyAction->setShortcut(QKeySequence::Copy);
    // The shortcut acts only while the table has the focus, so Ctrl+C still copies selected text
    // in the status line or an edit field.
    copyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(copyAction, &QAction::triggered, this, &MonitorWindow::copyUserData);
    userDataTable->addAction(copyAction);
    droppedLabel = new QLabel(logBox);
    droppedLabel->setObjectName(QStringLiteral("labelDropped"));
    droppedLabel->hide(); // until a row is dropped
    logLayout->addWidget(userDataTable);
    logLayout->addWidget(droppedLabel);
    // The count goes back to 0 when the log starts over, which hides the label again.
    connect(&userDataModel, &UserDataModel::droppedChanged, this, [this](qint64 dropped) {
        droppedLabel->setText(
            tr("%1 oldest rows dropped (the log keeps %2)").arg(dropped).arg(userDataModel.cap()));
        droppedLabel->setVisible(dropped > 0);
    });

    auto *below = new QSplitter(Qt::Horizontal, central);
    below->addWidget(left);
    below->addWidget(logBox);
    below->setStretchFactor(1, 1);
    below->setSizes({380, 720});
    auto *split = new QSplitter(Qt::Vertical, central);
    auto *chartBox = new QWidget(split);
    auto *chartLayout = new QVBoxLayout(chartBox);
    chartLayout->setContentsMargins(0, 0, 0, 0);
    chartLayout->addWidget(chartView, 1);
    chartLayout->addWidget(readoutLabel);
    chartLayout->addWidget(cursorsLabel);
    split->addWidget(chartBox);
    split->addWidget(below);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);
    buildReplayBar(central, layout);

    countersLabel = new QLabel(central);
    countersLabel->setObjectName(QStringLiteral("labelCounters"));
    layout->addWidget(countersLabel);
    setCentralWidget(central);
    // Runs this late because it puts its actions on the chart and its menu on the save button.
    buildSaveMenu();

    auto *quit = new QAction(tr("Quit"), this);
    quit->setObjectName(QStringLiteral("actionQuit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q)); // on every desktop, as the man page says
    quit->setShortcutContext(Qt::WindowShortcut);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    addAction(quit);
    resize(1100, 720);
}

// Builds the trigger controls. The boxes carry the TriggerSetup enum values as data:
// triggerSetupFromBar() reads them back and armTrigger() looks them up, so the order of the
// entries is free.
void MonitorWindow::buildTriggerBar(QWidget *parent, QVBoxLayout *layout)
{
    auto *bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("Trigger:"), parent));
    triggerKindBox = new QComboBox(parent);
    triggerKindBox->setObjectName(QStringLiteral("comboBoxTriggerKind"));
    triggerKindBox->setAccessibleName(tr("Trigger on"));
    triggerKindBox->addItem(tr("a level"), int(TriggerSetup::Kind::Level));
    triggerKindBox->addItem(tr("a threshold alarm"), int(TriggerSetup::Kind::Alarm));
    bar->addWidget(triggerKindBox);
    triggerSourceBox = new QComboBox(parent);
    triggerSourceBox->setObjectName(QStringLiteral("comboBoxTriggerSeries"));
    triggerSourceBox->setAccessibleName(tr("Trigger series"));
    triggerSourceBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    bar->addWidget(triggerSourceBox);
    triggerEdgeBox = new QComboBox(parent);
    triggerEdgeBox->setObjectName(QStringLiteral("comboBoxTriggerEdge"));
    triggerEdgeBox->setAccessibleName(tr("Trigger edge"));
    triggerEdgeBox->addItem(tr("rising"), int(TriggerSetup::Edge::Rising));
    triggerEdgeBox->addItem(tr("falling"), int(TriggerSetup::Edge::Falling));
    triggerEdgeBox->addItem(tr("either"), int(TriggerSetup::Edge::Either));
    bar->addWidget(triggerEdgeBox);
    bar->addWidget(new QLabel(tr("through"), parent));
    triggerLevelBox = new QSpinBox(parent);
    triggerLevelBox->setObjectName(QStringLiteral("spinBoxTriggerLevel"));
    triggerLevelBox->setAccessibleName(tr("Trigger level"));
    triggerLevelBox->setRange(-128, 127);
    bar->addWidget(triggerLevelBox);
    triggerModeBox = new QComboBox(parent);
    triggerModeBox->setObjectName(QStringLiteral("comboBoxTriggerMode"));
    triggerModeBox->setAccessibleName(tr("Trigger mode"));
    triggerModeBox->addItem(tr("single"), int(TriggerSetup::Mode::Single));
    triggerModeBox->addItem(tr("normal"), int(TriggerSetup::Mode::Normal));
    triggerModeBox->setToolTip(tr("Single: the view stops at the first event. Normal: it moves "
                                  "to each new event."));
    bar->addWidget(triggerModeBox);
    triggerPreBox = new QDoubleSpinBox(parent);
    triggerPreBox->setObjectName(QStringLiteral("spinBoxTriggerPre"));
    triggerPreBox->setAccessibleName(tr("Time shown before the event"));
    triggerPreBox->setRange(0, 3600);
    triggerPreBox->setDecimals(3);
    triggerPreBox->setValue(1);
    triggerPreBox->setSuffix(tr(" s before"));
    bar->addWidget(triggerPreBox);
    triggerArmButton = new QPushButton(tr("Arm"), parent);
    triggerArmButton->setObjectName(QStringLiteral("pushButtonArm"));
    triggerArmButton->setCheckable(true);
    // Only a press by the user gets here: armTrigger(), disarmTrigger() and onTriggered() move the
    // button with its signals blocked, or arming would start over from within itself.
    connect(triggerArmButton, &QPushButton::toggled, this, [this](bool on) {
        if (on)
            armTrigger(triggerSetupFromBar());
        else
            disarmTrigger();
    });
    bar->addWidget(triggerArmButton);
    triggerStateLabel = new QLabel(tr("Off"), parent);
    triggerStateLabel->setObjectName(QStringLiteral("labelTrigger"));
    triggerStateLabel->setAccessibleName(tr("Trigger state"));
    bar->addWidget(triggerStateLabel, 1);
    connect(triggerKindBox, &QComboBox::currentIndexChanged, this, [this] {
        // An alarm has neither edge nor level, and its sources are threshold channels where a
        // level has series, so the source list is rebuilt as well.
        const bool level = triggerKindBox->currentData().toInt() == int(TriggerSetup::Kind::Level);
        triggerEdgeBox->setEnabled(level);
        triggerLevelBox->setEnabled(level);
        updateTriggerChoices();
    });
    layout->addLayout(bar);
    updateTriggerChoices();
}

void MonitorWindow::buildReplayBar(QWidget *parent, QVBoxLayout *layout)
{
    replayBar = new QWidget(parent);
    replayBar->setObjectName(QStringLiteral("replayBar"));
    auto *bar = new QHBoxLayout(replayBar);
    bar->setContentsMargins(0, 0, 0, 0);
    replayPauseButton = new QPushButton(tr("Pause replay"), replayBar);
    replayPauseButton->setObjectName(QStringLiteral("pushButtonPauseReplay"));
    replayPauseButton->setCheckable(true);
    connect(replayPauseButton, &QPushButton::toggled, this, [this](bool on) {
        replaying.setPaused(on);
        updateReplayBar();
    });
    bar->addWidget(replayPauseButton);
    replaySlider = new QSlider(Qt::Horizontal, replayBar);
    replaySlider->setObjectName(QStringLiteral("sliderReplay"));
    replaySlider->setAccessibleName(tr("Replay position"));
    // The position is a per mille of the recording's duration, which keeps the slider independent
    // of its length; seekTo() and updateReplayBar() convert between the two.
    replaySlider->setRange(0, 1000);
    replaySlider->setPageStep(50);
    // A drag seeks where it is let go; a click or a key at once.
    connect(replaySlider, &QSlider::sliderReleased, this,
            [this] { seekTo(replaySlider->value()); });
    connect(replaySlider, &QSlider::actionTriggered, this, [this](int action) {
        // A drag reports a move for every step; seeking on each would restart the work again and
        // again, so the release handler above does it once.
        if (action == QAbstractSlider::SliderMove)
            return;
        // Where the action moved to, taken now: the bar's update of where the replay is may
        // set the slider back before the event loop comes round.
        const int to = replaySlider->sliderPosition();
        // The seek waits for the event loop, so the slider has finished its own step before
        // updateReplayBar() touches it. If a drag has begun by then, the seek is dropped and the
        // drag's release decides.
        QTimer::singleShot(0, this, [this, to] {
            if (!replaySlider->isSliderDown())
                seekTo(to);
        });
    });
    bar->addWidget(replaySlider, 1);
    replayPositionLabel = new QLabel(replayBar);
    replayPositionLabel->setObjectName(QStringLiteral("labelReplayPosition"));
    bar->addWidget(replayPositionLabel);
    layout->addWidget(replayBar);
}

void MonitorWindow::buildSaveMenu()
{
    saveMenu = new QMenu(this);
    // Adds one action to the save menu and to the chart, so both trigger the same slot.
    auto add = [this](const QString &text, const char *name, auto slot) {
        QAction *a = saveMenu->addAction(text);
        a->setObjectName(QLatin1String(name));
        connect(a, &QAction::triggered, this, slot);
        chartView->addAction(a);
    };
    add(tr("Save everything as a recording…"), "actionSaveAll",
        [this] { saveRecordingAs(Range::All); });
    add(tr("Save the visible range as a recording…"), "actionSaveVisible",
        [this] { saveRecordingAs(Range::Visible); });
    add(tr("Save the chart as PNG…"), "actionSavePng", [this] { saveChartAs(FileKind::SavePng); });
    add(tr("Save the chart as SVG…"), "actionSaveSvg", [this] { saveChartAs(FileKind::SaveSvg); });
    saveButton->setMenu(saveMenu); // and the chart's context menu
}

QString MonitorWindow::statusText() const
{
    return statusLabel->text();
}

void MonitorWindow::showProblem(const QString &text)
{
    // The problem goes in front of the present status, so "B: no such port" and "Listening on
    // /dev/ttyUSB0" can be read together.
    setStatus(text + QStringLiteral("; ") + statusText());
}

void MonitorWindow::setStatus(const QString &text)
{
    statusLabel->setText(text);
    // The label may be narrower than its text, so the tooltip holds the whole of it.
    statusLabel->setToolTip(text);
}

// One port speaks as before ("Listening on /dev/ttyUSB0", "Connection lost"); several name
// each port's state.
void MonitorWindow::updateLineStatus()
{
    // Closed lines are left out; with nothing open or lost the status is "Closed". One lost and
    // one open port give "Connection lost: A; Listening on /dev/ttyUSB1": a lost port goes by its
    // label, an open one by its device path.
    QStringList open, lost;
    for (const auto &feed : feeds) {
        if (!feed->line)
            continue;
        switch (feed->line->state()) {
        case TelemetryPort::State::Open:
            open << feed->line->devicePath();
            break;
        case TelemetryPort::State::Lost:
            lost << feed->label;
            break;
        case TelemetryPort::State::Closed:
            break;
        }
    }
    QStringList parts;
    // The bare form is used only when a single port is lost and none is open, where no name is
    // needed to tell which.
    if (!lost.isEmpty())
        parts << (open.isEmpty() && lost.size() == 1
                      ? tr("Connection lost")
                      : tr("Connection lost: %1").arg(lost.join(QStringLiteral(", "))));
    if (!open.isEmpty())
        parts << tr("Listening on %1").arg(open.join(QStringLiteral(", ")));
    setStatus(parts.isEmpty() ? tr("Closed") : parts.join(QStringLiteral("; ")));
}

void MonitorWindow::updateButtons()
{
    // Null for an empty field or a port that was never opened here; the button then offers "Open".
    const Feed *feed = feedOfPort(portBox->currentText().trimmed());
    openButton->setText(feed && feed->line->state() != TelemetryPort::State::Closed ? tr("Close")
                                                                                    : tr("Open"));
    recordButton->setText(recording.isRecording() ? tr("Stop recording") : tr("Record…"));
    // What a replay shows is no line's: there is nothing to record.
    recordButton->setEnabled(recording.isRecording() || !showingRecording);
}

void MonitorWindow::updateSpanBox()
{
    // The box names the span the chart shows: a choice of its own, or what a zoom made it.
    const qint64 shown = chartView->viewEnd() - chartView->viewStart();
    int match = -1;
    for (int i = 0; i < int(std::size(Spans)); ++i) {
        const qint64 ms = Spans[i].ms;
        // "All" matches only a chart that is following with span 0; once paused it shows a fixed
        // stretch. A set width must equal the width shown, and, unless paused, also be the chart's
        // own span: an "All" chart that happens to show exactly 60'000 ms is not "1 min".
        if ((ms == 0 && !chartView->isPaused() && chartView->span() == 0) ||
            (ms > 0 && ms == shown && (chartView->isPaused() || chartView->span() == ms)))
            match = i;
    }
    const int custom = int(std::size(Spans));
    const QSignalBlocker b(spanBox);
    if (match >= 0) {
        // At most one custom entry exists, behind the fixed ones, and it goes as soon as a fixed
        // choice matches again.
        if (spanBox->count() > custom)
            spanBox->removeItem(custom);
        spanBox->setCurrentIndex(match);
        return;
    }
    const QString text = tr("custom: %1").arg(spanText(shown));
    // The -1 marks the entry as no real span, which the span box's handler and the reset button
    // check. A further zoom only changes its text.
    if (spanBox->count() == custom)
        spanBox->addItem(text, qint64(-1));
    else
        spanBox->setItemText(custom, text);
    spanBox->setCurrentIndex(custom);
}

// `feed` must be a valid index; there is no fallback as in series() and portState().
QString MonitorWindow::feedLabel(int feed) const
{
    return feeds[size_t(feed)]->label;
}

// Past the last feed the answer is noPoints, so a caller can ask for feed 0 before a port was
// opened. The reference lasts only as long as the feed does.
const TelemetrySeries &MonitorWindow::series(int feed) const
{
    return feed < feedCount() ? feeds[size_t(feed)]->points : noPoints;
}

// A feed that does not exist and a feed of a recording both count as Closed.
TelemetryPort::State MonitorWindow::portState(int feed) const
{
    if (feed >= feedCount() || !feeds[size_t(feed)]->line)
        return TelemetryPort::State::Closed;
    return feeds[size_t(feed)]->line->state();
}

// Finds the feed whose line was opened on the same device, by comparing resolved paths. The paths
// are resolved afresh on each call, so a symlink is judged by where it points now. Feeds without a
// line never match, so a caller may use `line` on the result unchecked.
MonitorWindow::Feed *MonitorWindow::feedOfPort(const QString &portName) const
{
    if (portName.isEmpty())
        return nullptr;
    const QString path = devicePathOf(portName);
    for (const auto &feed : feeds)
        if (feed->line && devicePathOf(feed->portName) == path)
            return feed.get();
    return nullptr;
}

// Used for replayed frames: the first frame with an unknown label creates a feed without a line.
// Labels are compared as they are, with no path lookup.
int MonitorWindow::feedFor(const QString &label)
{
    for (int i = 0; i < feedCount(); ++i)
        if (feeds[size_t(i)]->label == label)
            return i;
    return addFeed(label);
}

// Takes ownership of the line, if there is one, and returns the new feed's index. The chart, the
// models and the trigger choices learn of it before this returns.
int MonitorWindow::addFeed(const QString &label, std::unique_ptr<TelemetryPort> line)
{
    auto feed = std::make_unique<Feed>();
    feed->label = label;
    feed->line = std::move(line);
    feeds.push_back(std::move(feed));
    feedsChanged();
    return feedCount() - 1;
}

// Drops the feeds together with their lines. feedsChanged() has to follow in the same go, as the
// chart holds pointers to the old series until it gets new sources. Callers then run clear() for
// the counts, rows and events.
void MonitorWindow::feedsReplaced()
{
    feeds.clear();
    triggering.reset();
    disarmTrigger();
    feedsChanged();
}

// Brings everything that goes by feed index or label up to date. Sources and labels are listed in
// the order of `feeds`, so source 1 in the chart, the threshold table and the trigger is feeds[1].
void MonitorWindow::feedsChanged()
{
    QList<TelemetryChart::ChartSource> sources;
    QStringList labels;
    for (const auto &feed : feeds) {
        sources << TelemetryChart::ChartSource{&feed->points, feed->label};
        labels << feed->label;
    }
    chartView->setSources(sources);
    if (labels.isEmpty())
        thresholdModel.clear();
    else
        thresholdModel.setSources(labels);
    // The port columns matter once there are two ports to tell apart.
    thresholdTable->setColumnHidden(ThresholdModel::PortColumn, feeds.size() < 2);
    userDataTable->setColumnHidden(UserDataModel::PortColumn, feeds.size() < 2);
    userDataModel.setPortShown(feeds.size() >= 2);
    updateTriggerChoices();
}

// Opens a new line, or opens the closed line of a known device again and continues its feed. On
// failure the status says why, and the feeds and a running replay stay as they were.
bool MonitorWindow::openPort(const QString &portName, const QString &label)
{
    const QString name = portName.trimmed();
    // A recording's ports are no line's: opening one starts over.
    Feed *feed = showingRecording ? nullptr : feedOfPort(name);
    // A lost line counts as open here; only one in state Closed may be opened again.
    if (feed && feed->line->state() != TelemetryPort::State::Closed) {
        setStatus(tr("%1 is open already").arg(name));
        return false;
    }
    // A port opened again without a label keeps the one it had. A new port without one gets its
    // name less the folder: "/dev/ttyUSB0" becomes "ttyUSB0".
    QString wanted = label.isEmpty() && feed ? feed->label : label;
    if (wanted.isEmpty())
        wanted = name.startsWith(QLatin1String("/dev/")) ? name.mid(5) : name;
    // Two live feeds under one label could not be told apart in a recording, and feedFor() would
    // merge them on replay. A shown recording's labels are not checked, since its feeds go when
    // the port opens.
    if (!showingRecording)
        for (const auto &other : feeds)
            if (other.get() != feed && other->label == wanted) {
                setStatus(tr("The label %1 names another port already").arg(wanted));
                return false;
            }
    // `fresh` owns a new line until it has opened; if that fails, it is destroyed on return and no
    // feed was made. `port` points to the line in either case and stays valid when ownership moves
    // to the feed.
    std::unique_ptr<TelemetryPort> fresh;
    TelemetryPort *port = feed ? feed->line.get() : (fresh = newPort()).get();
    port->setLabel(wanted);
    // A port that cannot be opened leaves a replay running.
    if (!port->open(name)) {
        setStatus(port->errorText());
        updateButtons();
        return false;
    }
    // `feed` is null in this case, so the new line becomes the first feed after the old ones are
    // dropped. The replay is stopped first, or it could still send frames into the live feeds.
    if (showingRecording) {
        replaying.stop();
        showingRecording = false;
        feedsReplaced();
        clear();
        chartView->setSpan(Spans[DefaultSpan].ms);
        updateReplayBar();
    }
    if (feed) {
        // A port opened again starts a new stretch of its series.
        feed->points.markBreak();
        // The trigger needs the break as well: a last value of -5 before closing and a first of 20
        // now would otherwise count as a rise through 0.
        triggering.breakAt(indexOf(feed));
        if (feed->label != wanted) {
            feed->label = wanted;
            feedsChanged();
        }
    } else {
        feed = feeds[size_t(addFeed(wanted, std::move(fresh)))].get();
    }
    feed->portName = name;
    portBox->setCurrentText(name);
    // The label belonged to this port; left in the field it would be refused as a duplicate for
    // the next one.
    labelEdit->clear();
    updateLineStatus();
    updateButtons();
    // This comes last because the handlers from newPort() look the line up among the feeds: a
    // frame signalled before addFeed() would find no feed and be dropped.
    port->receive();
    return true;
}

// Creates a line that is connected but not yet open or part of a feed; openPort() does both.
std::unique_ptr<TelemetryPort> MonitorWindow::newPort()
{
    auto line = std::make_unique<TelemetryPort>();
    TelemetryPort *port = line.get();
    // The index is looked up at each signal and not stored, because the line gets its feed only
    // after it has opened. Until then the answer is -1 and frames are ignored.
    auto feedIndex = [this, port] {
        for (int i = 0; i < feedCount(); ++i)
            if (feeds[size_t(i)]->line.get() == port)
                return i;
        return -1;
    };
    connect(port, &TelemetryPort::frame, this, [this, feedIndex](const TelemetryFrame &f) {
        if (const int i = feedIndex(); i >= 0)
            onFrame(i, f);
    });
    connect(port, &TelemetryPort::lost, this, [this, feedIndex] {
        if (const int i = feedIndex(); i >= 0) {
            // The gap is marked at once in both the series and the trigger, so after a
            // reconnection neither the chart's line nor a level crossing spans the time without a
            // connection.
            feeds[size_t(i)]->points.markBreak();
            triggering.breakAt(i);
        }
        updateLineStatus();
        updateButtons();
    });
    connect(port, &TelemetryPort::reopened, this, [this] {
        updateLineStatus();
        updateButtons();
    });
    return line;
}

// Returns -1 for a feed that is not in the list.
int MonitorWindow::indexOf(const Feed *feed) const
{
    for (int i = 0; i < feedCount(); ++i)
        if (feeds[size_t(i)].get() == feed)
            return i;
    return -1;
}

void MonitorWindow::closePort(const QString &portName)
{
    // A port closed on purpose is no lost connection: its line ends at its last point, and
    // opening it again starts a new stretch.
    if (Feed *feed = feedOfPort(portName.trimmed())) {
        feed->line->close();
        triggering.breakAt(indexOf(feed));
    }
    updateLineStatus();
    updateButtons();
}

// Closes the lines but keeps the feeds, so their points, labels and log stay on show and can still
// be saved.
void MonitorWindow::closePort()
{
    for (int i = 0; i < feedCount(); ++i)
        if (feeds[size_t(i)]->line) {
            feeds[size_t(i)]->line->close();
            triggering.breakAt(i);
        }
    updateLineStatus();
    updateButtons();
}

// Rebuilds a frame for each threshold received so far, with the time it last changed, so a
// recording begins with the limits already in force.
QList<TelemetryFrame> MonitorWindow::knownThresholds() const
{
    QList<TelemetryFrame> known;
    for (int row = 0; row < thresholdModel.rowCount(); ++row) {
        if (!thresholdModel.isKnown(row))
            continue;
        TelemetryFrame f;
        f.kind = TelemetryFrame::Kind::Threshold;
        f.threshold = thresholdModel.threshold(row);
        f.utcMs = thresholdModel.changedMs(row);
        // The table holds Channels rows for each feed, in feed order, so the division gives the
        // feed: rows 0 to Channels - 1 belong to feed 0, the next Channels to feed 1.
        f.port = feedLabel(row / ThresholdModel::Channels);
        known << f;
    }
    return known;
}

bool MonitorWindow::startRecording(const QString &path)
{
    // A replay's thresholds are not the line's: a recording holds the line's frames only.
    if (!recording.start(path, showingRecording ? QList<TelemetryFrame>{} : knownThresholds())) {
        setStatus(tr("Cannot record: %1").arg(recording.errorText()));
        updateButtons();
        return false;
    }
    setStatus(tr("Recording to %1").arg(path));
    updateButtons();
    return true;
}

void MonitorWindow::stopRecording()
{
    // Path and count are taken before stop() ends the recording they describe.
    const QString path = recording.path();
    const qint64 frames = recording.frames();
    if (recording.stop())
        setStatus(tr("Recorded %1 frames to %2").arg(frames).arg(path));
    else
        setStatus(tr("Recording failed: %1").arg(recording.errorText()));
    updateButtons();
}

void MonitorWindow::onRecordingFailed(const QString &message)
{
    setStatus(tr("Recording failed: %1").arg(message));
    updateButtons();
}

// Asks for a file, starting in the folder last used, and remembers the folder of the answer. An
// empty result means the user canceled; the saved folder is then left alone.
QString MonitorWindow::choose(FileKind kind, const QString &name)
{
    QString folder = lastFolder;
    // The remembered folder may have been deleted or be on a drive that is not mounted.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    QString path = chooseFile(this, kind, name.isEmpty() ? folder : folder + u'/' + name);
    // A name typed without an ending gets the one of the kind chosen: "run" is saved as
    // run.csv, which the open dialog lists, and "chart" as the image asked for.
    QString ending;
    switch (kind) {
    case FileKind::OpenRecording:
        break;
    case FileKind::Record:
    case FileKind::SaveRecording:
        ending = QStringLiteral(".csv");
        break;
    case FileKind::SavePng:
        ending = QStringLiteral(".png");
        break;
    case FileKind::SaveSvg:
        ending = QStringLiteral(".svg");
        break;
    }
    // Never over a file of that name the dialog did not ask about replacing.
    if (!path.isEmpty() && !ending.isEmpty() && QFileInfo(path).suffix().isEmpty() &&
        !QFileInfo::exists(path + ending))
        path += ending;
    if (!path.isEmpty()) {
        lastFolder = QFileInfo(path).absolutePath();
        QSettings(QString::fromLatin1(SettingsName)).setValue(FolderKey, lastFolder);
    }
    return path;
}

void MonitorWindow::onRecordClicked()
{
    if (recording.isRecording()) {
        stopRecording();
        return;
    }
    const QString path = choose(FileKind::Record, datedName(QStringLiteral("telemetry"), "csv"));
    if (!path.isEmpty())
        startRecording(path);
}

void MonitorWindow::onOpenRecordingClicked()
{
    const QString path = choose(FileKind::OpenRecording, {});
    if (!path.isEmpty())
        openRecording(path, speedBox->currentData().toInt());
}

void MonitorWindow::saveRecordingAs(Range range)
{
    const QString path =
        choose(FileKind::SaveRecording, datedName(QStringLiteral("telemetry"), "csv"));
    if (!path.isEmpty())
        saveRecording(path, range);
}

void MonitorWindow::saveChartAs(FileKind kind)
{
    const QString path =
        choose(kind, datedName(QStringLiteral("chart"), kind == FileKind::SaveSvg ? "svg" : "png"));
    if (!path.isEmpty())
        saveChart(path);
}

// A file saved over the one being recorded to replaces it: the recording would go on into
// a file no longer there, and end.
bool MonitorWindow::refuseRecordingFile(const QString &path)
{
    if (!recording.isRecording())
        return false;
    // A target that does not exist yet has no canonical path and so cannot be the file being
    // recorded to. Otherwise symlinks and relative spellings of the same file compare equal.
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty() || target != QFileInfo(recording.path()).canonicalFilePath())
        return false;
    setStatus(tr("Cannot save %1: it is the file being recorded to").arg(path));
    return true;
}

bool MonitorWindow::saveChart(const QString &path)
{
    if (refuseRecordingFile(path))
        return false;
    QString error;
    if (!chartView->saveImage(path, &error)) {
        setStatus(tr("Cannot save the chart: %1").arg(error));
        return false;
    }
    setStatus(tr("Saved the chart to %1").arg(path));
    return true;
}

// Writes the feeds' frames to one file in time order, by repeatedly taking the earliest next frame
// among them. Returns true only once the file is committed; on failure or cancel the writer is
// told to cancel and the status gives the reason.
bool MonitorWindow::saveRecording(const QString &path, Range range)
{
    if (refuseRecordingFile(path))
        return false;
    const bool all = range == Range::All;
    // The range includes t0 and excludes t1, since both ends are found by lower bound: a frame
    // exactly at the right edge of the view is not saved.
    const qint64 t0 = all ? std::numeric_limits<qint64>::min() : chartView->viewStart();
    const qint64 t1 = all ? std::numeric_limits<qint64>::max() : chartView->viewEnd();

    // Each port's frames in time order: volts from its series, the rest from what it kept;
    // the ports merged by time. The thresholds in force where a range starts come first,
    // marked as a recording marks those known at its start. Kept frames are counted from the
    // port's first (dropped ones included), as the oldest may go while the file is written.
    struct Cursor {
        const Feed *feed;
        // Both pairs are half-open ranges: `volts` is the next index to write and voltsEnd the
        // first one not to write, and likewise for `kept`.
        qint64 volts, voltsEnd;
        qint64 kept, keptEnd;
    };
    std::vector<Cursor> cursors;
    std::vector<TelemetryFrame> carried;
    qint64 keptDropped = 0, total = 0;
    for (const auto &feed : feeds) {
        const TelemetrySeries &s = feed->points;
        auto byTime = [](const TelemetryFrame &f, qint64 ms) { return f.utcMs < ms; };
        const auto from = std::lower_bound(feed->kept.begin(), feed->kept.end(), t0, byTime);
        const auto to = std::lower_bound(feed->kept.begin(), feed->kept.end(), t1, byTime);
        // The ends are fixed here, so frames that arrive during the writing are left out. With
        // keptDropped at 100 and a start at position 5, `kept` is 105; if three more frames go
        // meanwhile, 105 - 103 finds the same frame at position 2.
        Cursor c{feed.get(), all ? 0 : s.lowerBound(t0), all ? s.size() : s.lowerBound(t1),
                 feed->keptDropped + (from - feed->kept.begin()),
                 feed->keptDropped + (to - feed->kept.begin())};
        cursors.push_back(c);
        keptDropped += feed->keptDropped;
        total += c.voltsEnd - c.volts + c.keptEnd - c.kept;
        // A save of everything already contains the thresholds themselves, so nothing has to be
        // carried in.
        if (all)
            continue;
        // The newest threshold of each channel from before the range: the walk runs forward in
        // time, so a later frame replaces an earlier one. The channel comes from the frame and is
        // checked before it is used as an index.
        std::optional<TelemetryFrame> last[ThresholdModel::Channels];
        for (auto it = feed->kept.begin(); it != from; ++it)
            if (it->kind == TelemetryFrame::Kind::Threshold &&
                it->threshold.channel < ThresholdModel::Channels)
                last[it->threshold.channel] = *it;
        for (const auto &t : last)
            if (t) {
                carried.push_back(*t);
                carried.back().port = feed->label;
            }
    }

    // Frames keep arriving while a large file is written: the ports are read between slices,
    // behind a progress dialog that can cancel.
    QProgressDialog progress(tr("Saving %1…").arg(QFileInfo(path).fileName()), tr("Cancel"), 0,
                             int(std::min<qint64>(total / 1000, std::numeric_limits<int>::max())),
                             this);
    // processEvents() below lets the user act in the middle of the loop. Being modal, the dialog
    // keeps input from this window, whose controls could otherwise replace the feeds that the
    // cursors point into.
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    QString problem;
    RecordingWriter file(path);
    // From here `ok` gathers the result of each write; the first failure skips the rest and ends
    // the loop below.
    bool ok = file.open();
    for (const TelemetryFrame &t : carried)
        ok = ok && file.addCarried(t);
    constexpr int SliceRows = 20'000;
    // `inSlice` counts passes: at every 20'000th the progress is shown and events are handled,
    // which is when ports deliver frames and a cancel is noticed. It then starts over from 0.
    for (int inSlice = 1; ok; ++inSlice) {
        if (inSlice == SliceRows) {
            inSlice = 0;
            progress.setValue(int(std::min<qint64>(file.rows() / 1000, progress.maximum())));
            QCoreApplication::processEvents();
            if (progress.wasCanceled()) {
                problem = tr("canceled");
                break;
            }
        }
        // Picks the earliest frame among the cursors. The comparisons are strict, so at equal
        // times the feed listed first wins, and within a feed a kept frame goes before a volts
        // frame.
        Cursor *next = nullptr;
        bool volts = false;
        qint64 best = 0;
        for (Cursor &c : cursors) {
            if (c.kept < c.keptEnd) {
                // Frames kept while events were handled can push old ones out. If the next one due
                // is number 105 and 110 have been dropped, it is gone, and the save ends with a
                // message instead of leaving a hole.
                if (c.kept < c.feed->keptDropped) {
                    problem = tr("the oldest frames went while saving (the window keeps %1 "
                                 "thresholds and user-data frames a port)")
                                  .arg(KeptFrames);
                    break;
                }
                const qint64 ms = c.feed->kept[size_t(c.kept - c.feed->keptDropped)].utcMs;
                if (!next || ms < best) {
                    next = &c;
                    volts = false;
                    best = ms;
                }
            }
            if (c.volts < c.voltsEnd && (!next || c.feed->points.timeAt(c.volts) < best)) {
                next = &c;
                volts = true;
                best = c.feed->points.timeAt(c.volts);
            }
        }
        // With no `next` left, every cursor has reached its end and the file is complete.
        if (!problem.isEmpty() || !next)
            break;
        TelemetryFrame f;
        if (volts) {
            // The series stores only time and values, so the volts frame is put together again
            // from them, in the order take() appended them: volt1, volt2, linkq.
            const TelemetrySeries &s = next->feed->points;
            f.kind = TelemetryFrame::Kind::Volts;
            f.utcMs = s.timeAt(next->volts);
            const TelemetrySeries::Values v = s.values(next->volts);
            f.volt1 = v[0];
            f.volt2 = v[1];
            f.linkq = v[2];
            ++next->volts;
        } else {
            f = next->feed->kept[size_t(next->kept - next->feed->keptDropped)];
            ++next->kept;
        }
        f.port = next->feed->label; // the label the port goes by now, for all its rows
        ok = file.add(f);
    }
    progress.reset();
    // The commit happens only when no problem came up and every write succeeded; if it fails
    // itself, the writer's error is reported like any other.
    if (problem.isEmpty() && !(ok && file.commit()))
        problem = file.errorText();
    if (!problem.isEmpty()) {
        file.cancel();
        setStatus(tr("Cannot save %1: %2").arg(path, problem));
        return false;
    }
    const qint64 written = file.rows();
    QString text = tr("Saved %1 frames to %2").arg(written).arg(path);
    // Said only for a save of everything, as the count covers each feed's whole time and does not
    // show whether a visible range is affected.
    if (keptDropped > 0 && all)
        text +=
            tr(" (%1 older thresholds and user-data frames were no longer held)").arg(keptDropped);
    setStatus(text);
    return true;
}

bool MonitorWindow::openRecording(const QString &path, int speed)
{
    // A file that is no recording leaves the line, its recording and the views as they are
    // (the replay's first frames come from the event loop, after the views are cleared).
    if (!replaying.start(path, speed)) {
        setStatus(replaying.errorText());
        return false;
    }
    // The lines are closed before the recording stops and the feeds are dropped, so live frames
    // cannot mix with the replay.
    closePort();
    QString ended;
    if (recording.isRecording()) {
        stopRecording();
        // The status line is about to be overwritten, so the outcome of the recording is carried
        // into the new text: "Replaying a.csv (Recorded 120 frames to b.csv)".
        ended = QStringLiteral(" (") + statusText() + QStringLiteral(")");
    }
    feedsReplaced();
    clear();
    showingRecording = true;
    lastReplay = path;
    // A speed the box does not offer gives -1 and leaves the box alone. The signal is blocked
    // because the replay was started with this speed already.
    const int speedIndex = speedBox->findData(speed);
    if (speedIndex >= 0) {
        const QSignalBlocker b(speedBox);
        speedBox->setCurrentIndex(speedIndex);
    }
    {
        const QSignalBlocker b(replayPauseButton);
        replayPauseButton->setChecked(false);
    }
    // Played all at once, the whole recording is shown (span 0); at a pace, the view follows with
    // a minute.
    chartView->setSpan(speed == TelemetryReplay::AllAtOnce ? 0 : Spans[DefaultSpan].ms);
    setStatus(tr("Replaying %1").arg(QFileInfo(path).fileName()) + ended);
    updateButtons();
    updateReplayBar();
    return true;
}

void MonitorWindow::seekTo(int perMille)
{
    // 250 per mille of an 80 s recording seeks to 20 s. The product is taken as a double, since
    // nanoseconds times 1000 would overflow a qint64 for recordings longer than about 106 days.
    replaying.seek(qint64(double(replaying.durationNs()) * perMille / 1000));
    updateReplayBar();
}

void MonitorWindow::updateReplayBar()
{
    const bool shown = showingRecording;
    replayBar->setVisible(shown);
    if (!shown)
        return;
    const qint64 duration = replaying.durationNs();
    // The position is capped at the duration so that the slider and the text do not run past the
    // end.
    const qint64 position =
        duration > 0 ? std::min(replaying.positionNs(), duration) : replaying.positionNs();
    replayPauseButton->setEnabled(replaying.isRunning());
    {
        // Unblocked, this would fire the toggled handler, which sets the pause again and calls
        // this method.
        const QSignalBlocker b(replayPauseButton);
        replayPauseButton->setChecked(replaying.isPaused());
    }
    replayPauseButton->setText(replaying.isPaused() ? tr("Resume replay") : tr("Pause replay"));
    // Played to its end, a replay can still be moved back.
    replaySlider->setEnabled(replaying.isLoaded() && duration > 0);
    // The handle is left alone while the user drags it. Otherwise 20 s of 80 s puts it at 250; a
    // duration of 0 would divide by zero and is skipped.
    if (!replaySlider->isSliderDown() && duration > 0) {
        const QSignalBlocker b(replaySlider);
        replaySlider->setValue(int(std::llround(double(position) * 1000 / double(duration))));
    }
    const QString where =
        tr("%1 of %2").arg(durationText(position / 1'000'000), durationText(duration / 1'000'000));
    replayPositionLabel->setText(where);
    // The slider's value is a per mille: a screen reader says the time instead.
    if (replaySlider->accessibleDescription() != where)
        replaySlider->setAccessibleDescription(where);
}

// Empties what the feeds and views hold but keeps the feeds, their labels and their lines, so
// incoming frames continue in the same places. An armed trigger stays armed.
void MonitorWindow::clear()
{
    for (const auto &feed : feeds) {
        feed->points.clear();
        feed->kept.clear();
        feed->keptDropped = 0;
    }
    QStringList labels;
    for (const auto &feed : feeds)
        labels << feed->label;
    // Clearing forgets the ports too, so the labels are set again to give each feed its rows, now
    // without known values.
    thresholdModel.clear();
    if (!labels.isEmpty())
        thresholdModel.setSources(labels);
    userDataModel.clear();
    pendingRows.clear();
    fired.clear();
    triggering.clearEvents();
    triggerList->clear();
    triggering.startOver(); // nothing crosses from points that are gone, nor is in alarm
    if (!triggering.isArmed())
        triggerStateLabel->setText(tr("Off"));
    chartView->setMarkers({});
    std::fill(std::begin(counts), std::end(counts), 0);
    // Goes back together with the counts; left at the old total, it would hold the rate at 0 until
    // the new total had caught up.
    framesAtLastSecond = 0;
    framesPerSecond = 0;
    chartView->dataAdded();
    refresh();
}

// Live frames are recorded as they come, paused view or not.
void MonitorWindow::onFrame(int feed, const TelemetryFrame &frame)
{
    if (recording.isRecording())
        recording.write(frame);
    take(feed, frame);
}

void MonitorWindow::keep(Feed &feed, const TelemetryFrame &frame)
{
    // If the newest frame was at 1'000 and this one says 990, it is stored with 1'000. Only the
    // copy changes: the recorder and the views get the frame with its own time.
    feed.kept.push_back(frame);
    // Kept in time order, as the series keeps its points: a wall clock set back does not
    // move a frame before the ones that came earlier.
    if (feed.kept.size() > 1)
        feed.kept.back().utcMs = std::max(feed.kept.back().utcMs, feed.kept.end()[-2].utcMs);
    // One frame is added per call, so removing one is enough to hold the limit. The count keeps
    // the numbering used by saveRecording() intact.
    if (qsizetype(feed.kept.size()) > KeptFrames) {
        feed.kept.pop_front();
        ++feed.keptDropped;
    }
}

// The one way into the window's data for live and replayed frames alike. Each kind updates its
// count and its store; if the frame fires the trigger, the view moves only after the frame has
// been stored.
void MonitorWindow::take(int index, const TelemetryFrame &f)
{
    Feed &feed = *feeds[size_t(index)];
    std::optional<qint64> event;
    switch (f.kind) {
    case TelemetryFrame::Kind::Threshold:
        ++counts[int(Kind::Threshold)];
        thresholdModel.update(index, f.threshold, f.utcMs);
        keep(feed, f);
        // Followed armed or not: arming while a channel is in alarm is no event.
        event = triggering.threshold(index, f.utcMs, f.threshold);
        break;
    case TelemetryFrame::Kind::Volts:
        ++counts[int(Kind::Volts)];
        // Volts go into the series and not into `kept`; saveRecording() merges the two again.
        feed.points.append(f.utcMs, {f.volt1, f.volt2, f.linkq});
        if (triggering.isArmed()) {
            // Where the line breaks for a silence, nothing crosses either.
            const std::vector<TelemetrySeries::Gap> &gaps = feed.points.gaps();
            // A gap recorded at the index of the newest point means the line broke just before it,
            // so the trigger must not compare this point with the one before.
            if (!gaps.empty() && gaps.back().index == feed.points.size() - 1)
                triggering.breakAt(index);
            // The trigger gets the time the series stored, which is where the chart draws the
            // point, so a marker sits on it even if the frame's own time differs.
            event = triggering.volts(index, feed.points.lastTime(), {f.volt1, f.volt2, f.linkq});
        }
        break;
    case TelemetryFrame::Kind::Data:
        ++counts[int(Kind::Data)];
        // Rows wait for refresh(), so a burst of frames costs the table one insertion and not one
        // each.
        pendingRows << UserDataRow{feed.label, f.utcMs, f.length, f.data, false};
        keep(feed, f);
        break;
    case TelemetryFrame::Kind::Oversized:
        ++counts[int(Kind::Oversized)];
        // The data was too long to hold, so the row gets an empty payload, the length and the flag
        // that marks it as oversized.
        pendingRows << UserDataRow{feed.label, f.utcMs, f.length, {}, true};
        keep(feed, f);
        break;
    }
    if (event)
        onTriggered(*event);
}

// Reads the bar into a setup. The hold-off is left out here because armTrigger() takes it from the
// view at that moment.
TriggerSetup MonitorWindow::triggerSetupFromBar() const
{
    TriggerSetup setup;
    setup.kind = TriggerSetup::Kind(triggerKindBox->currentData().toInt());
    // The source box packs two numbers in a QPoint: x is the feed's index, y the series or
    // threshold channel.
    const QPoint which = triggerSourceBox->currentData().toPoint();
    setup.source = which.x();
    setup.channel = which.y();
    setup.level = triggerLevelBox->value();
    setup.edge = TriggerSetup::Edge(triggerEdgeBox->currentData().toInt());
    setup.mode = TriggerSetup::Mode(triggerModeBox->currentData().toInt());
    // Seconds to milliseconds, rounded because a decimal fraction times 1000 need not come out
    // whole in binary: 0.25 s gives 250.
    setup.preMs = qint64(std::llround(triggerPreBox->value() * 1000));
    return setup;
}

void MonitorWindow::updateTriggerChoices()
{
    // The selection is remembered before the list is cleared and looked for again at the end, so
    // adding a port does not change what the trigger is set to. If the entry is gone, the first
    // one is chosen.
    const QPoint current = triggerSourceBox->currentData().toPoint();
    const bool level = triggerKindBox->currentData().toInt() == int(TriggerSetup::Kind::Level);
    const QSignalBlocker b(triggerSourceBox);
    triggerSourceBox->clear();
    // At least one source is listed, so a trigger can be set up before any port is open.
    const int sources = std::max(feedCount(), 1);
    for (int s = 0; s < sources; ++s) {
        // The port's label stands in front only when there are several: with two feeds, "A channel
        // 0"; with one, just "channel 0".
        const QString label = s < feedCount() && feedCount() > 1 ? feedLabel(s) + u' ' : QString();
        for (int c = 0; c < (level ? TelemetrySeries::Count : ThresholdModel::Channels); ++c)
            triggerSourceBox->addItem(label + (level ? QLatin1String(TelemetryChart::SeriesNames[c])
                                                     : tr("channel %1").arg(c)),
                                      QPoint(s, c));
    }
    const int at = triggerSourceBox->findData(current);
    triggerSourceBox->setCurrentIndex(std::max(at, 0));
}

// Arms the trigger from the bar or from a caller's own setup, and makes the bar show it. Its
// hold-off is always replaced by the width of the view, but not less than the chart's smallest
// span.
void MonitorWindow::armTrigger(const TriggerSetup &setup)
{
    TriggerSetup s = setup;
    // Normal mode takes one event a view: the next after the span shown has passed.
    s.holdoffMs =
        std::max<qint64>(chartView->viewEnd() - chartView->viewStart(), TelemetryChart::MinSpanMs);
    triggering.arm(s);
    // The bar shows what is armed, however it was set up.
    {
        const QSignalBlocker a(triggerKindBox), b(triggerEdgeBox), c(triggerLevelBox),
            d(triggerModeBox), e(triggerPreBox);
        triggerKindBox->setCurrentIndex(triggerKindBox->findData(int(s.kind)));
        triggerEdgeBox->setCurrentIndex(triggerEdgeBox->findData(int(s.edge)));
        // The kind box is blocked, so its handler does not run and the edge and level boxes are
        // enabled or disabled here instead.
        triggerEdgeBox->setEnabled(s.kind == TriggerSetup::Kind::Level);
        triggerLevelBox->setEnabled(s.kind == TriggerSetup::Kind::Level);
        triggerLevelBox->setValue(s.level);
        triggerModeBox->setCurrentIndex(triggerModeBox->findData(int(s.mode)));
        triggerPreBox->setValue(double(s.preMs) / 1000);
    }
    // The list depends on the kind, so it has to be rebuilt after the kind box is set and before
    // the source is looked up in it.
    updateTriggerChoices();
    triggerSourceBox->setCurrentIndex(
        std::max(triggerSourceBox->findData(QPoint(s.source, s.channel)), 0));
    for (int i = 0; i < feedCount(); ++i)
        triggering.breakAt(i); // what came before arming crosses nothing
    {
        // Blocked because the toggled handler would call this method again with the setup read
        // from the bar.
        const QSignalBlocker b(triggerArmButton);
        triggerArmButton->setChecked(true);
    }
    triggerArmButton->setText(tr("Disarm"));
    triggerStateLabel->setText(tr("Armed"));
}

// Also called when nothing is armed, as in feedsReplaced(). Past events stay listed and marked;
// only clear() removes them.
void MonitorWindow::disarmTrigger()
{
    triggering.disarm();
    {
        const QSignalBlocker b(triggerArmButton);
        triggerArmButton->setChecked(false);
    }
    triggerArmButton->setText(tr("Arm"));
    triggerStateLabel->setText(
        fired.isEmpty() ? tr("Off")
                        : tr("Off; last fired at %1").arg(TelemetryChart::timeText(fired.last())));
}

void MonitorWindow::onTriggered(qint64 ms)
{
    fired << ms;
    // The markers and the list below are both held to MaxEvents by dropping the oldest, so they
    // show the same events.
    if (fired.size() > MaxEvents)
        fired.removeFirst();
    chartView->setMarkers(fired);
    // takeItem() hands the item over to the caller, so it must be deleted here.
    if (triggerList->count() >= MaxEvents)
        delete triggerList->takeItem(0);
    // Giving the list as parent appends the item to it, which keeps the oldest at row 0.
    auto *item = new QListWidgetItem(TelemetryChart::timeText(ms), triggerList);
    item->setData(Qt::UserRole, ms);
    showEvent(ms);
    // In single mode the trigger has disarmed itself by now. The button follows without its
    // signal, so disarmTrigger() does not overwrite the "Fired at" text.
    if (!triggering.isArmed()) { // single: done
        {
            const QSignalBlocker b(triggerArmButton);
            triggerArmButton->setChecked(false);
        }
        triggerArmButton->setText(tr("Arm"));
        triggerStateLabel->setText(tr("Fired at %1").arg(TelemetryChart::timeText(ms)));
    } else {
        triggerStateLabel->setText(tr("Armed; fired at %1").arg(TelemetryChart::timeText(ms)));
    }
}

// The view stops with the event `preMs` from its left edge, at the span shown.
void MonitorWindow::showEvent(qint64 ms)
{
    // With 60'000 ms shown and 1'000 ms before, an event at 500'000 gives the view 499'000 to
    // 559'000. A lead longer than the span is cut to it, which puts the event at the right edge
    // and keeps it in view: 440'000 to 500'000.
    const qint64 span =
        std::max<qint64>(chartView->viewEnd() - chartView->viewStart(), TelemetryChart::MinSpanMs);
    const qint64 pre = std::min(triggering.setup().preMs, span);
    chartView->setView(ms - pre, ms - pre + span);
}

QString MonitorWindow::countersText() const
{
    return tr("Frames: %1 volts, %2 thresholds, %3 user data, %4 too long to hold; %5 frames/s")
        .arg(counts[int(Kind::Volts)])
        .arg(counts[int(Kind::Threshold)])
        .arg(counts[int(Kind::Data)])
        .arg(counts[int(Kind::Oversized)])
        .arg(framesPerSecond);
}

// Runs on each tick of the timer, and directly where the display must be current at once, as after
// clear() and at the end of a replay.
void MonitorWindow::refresh()
{
    if (!pendingRows.isEmpty()) {
        userDataModel.append(pendingRows);
        pendingRows.clear();
        // A paused view leaves the log where the user was reading; the rows are added all the
        // same.
        if (!chartView->isPaused())
            userDataTable->scrollToBottom();
    }
    chartView->dataAdded();
    // The rate is taken once every 1000 / RefreshMs calls, about a second; with an interval of 50
    // ms that would be 20 calls. It is the growth of the total since the last time, so a jump from
    // 1'200 to 1'250 frames shows 50.
    if (++refreshesThisSecond >= 1000 / RefreshMs) {
        refreshesThisSecond = 0;
        qint64 total = 0;
        for (qint64 c : counts)
            total += c;
        framesPerSecond = int(std::max<qint64>(0, total - framesAtLastSecond));
        framesAtLastSecond = total;
    }
    const QString text = countersText();
    // Skips the repaint when nothing has changed.
    if (countersLabel->text() != text)
        countersLabel->setText(text);
    if (showingRecording && replaying.isRunning())
        updateReplayBar();
}

void MonitorWindow::copyUserData()
{
    QModelIndexList selected = userDataTable->selectionModel()->selectedRows();
    // Selected rows come in the order they were selected; sorting puts the copied lines in the
    // order of the log.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex &index : std::as_const(selected))
        lines << userDataModel.rowText(index.row());
    // An empty selection leaves the clipboard's contents alone.
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

} // namespace kelvra
