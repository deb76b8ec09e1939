#include "monitorwindow.h"

#include "link/portlist.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kelvra
{

namespace
{
struct SpanChoice {
    const char *label;
    qint64 ms;
};
const SpanChoice Spans[] = {
    {"10 s", 10'000}, {"1 min", 60'000}, {"10 min", 600'000}, {"1 h", 3'600'000}, {"All", 0}};
constexpr int DefaultSpan = 1; // a minute
} // namespace

MonitorWindow::MonitorWindow(QWidget *parent) : MonitorWindow(serialPortNames(), parent) {}

MonitorWindow::MonitorWindow(const QStringList &portNames, QWidget *parent)
    : QMainWindow(parent), chooseFile([](QWidget *p, bool save) {
          const QString filter = tr("Telemetry recordings (*.csv)");
          return save ? QFileDialog::getSaveFileName(p, tr("Record telemetry"),
                                                     QStringLiteral("telemetry.csv"), filter)
                      : QFileDialog::getOpenFileName(p, tr("Open a recording"), QString(), filter);
      })
{
    build(portNames);
    connect(&line, &TelemetryPort::frame, this, &MonitorWindow::onFrame);
    connect(&line, &TelemetryPort::lost, this, [this] {
        setStatus(tr("Connection lost"));
        updateButtons();
    });
    connect(&line, &TelemetryPort::reopened, this, [this] {
        setStatus(tr("Listening on %1").arg(line.devicePath()));
        updateButtons();
    });
    connect(&replaying, &TelemetryReplay::frame, this, &MonitorWindow::take);
    connect(
        &replaying, &TelemetryReplay::finished, this, [this](qint64 frames, const QString &error) {
            refresh();
            setStatus(
                error.isEmpty()
                    ? tr("Replayed %1: %2 frames").arg(QFileInfo(lastReplay).fileName()).arg(frames)
                    : error);
            updateButtons();
            Q_EMIT replayFinished(frames, error);
        });
    connect(&recording, &TelemetryRecorder::failed, this, &MonitorWindow::onRecordingFailed);
    refreshTimer.setInterval(RefreshMs);
    connect(&refreshTimer, &QTimer::timeout, this, &MonitorWindow::refresh);
    refreshTimer.start();
    setStatus(tr("Closed"));
    updateButtons();
    refresh();
}

MonitorWindow::~MonitorWindow() = default;

void MonitorWindow::build(const QStringList &portNames)
{
    setWindowTitle(tr("Kelvra Telemetry Monitor"));
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);

    // The line: port, open/close, recording and replay, status.
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Port:"), central));
    portBox = new QComboBox(central);
    portBox->setObjectName(QStringLiteral("comboBoxPort"));
    portBox->setEditable(true); // any path may be typed in
    portBox->setInsertPolicy(QComboBox::NoInsert);
    portBox->addItems(portNames);
    portBox->setMinimumContentsLength(14);
    portBox->setAccessibleName(tr("Serial port"));
    top->addWidget(portBox);
    auto *rescan = new QToolButton(central);
    rescan->setObjectName(QStringLiteral("toolButtonRescan"));
    rescan->setText(tr("Rescan"));
    rescan->setAccessibleName(tr("Rescan the serial ports"));
    connect(rescan, &QToolButton::clicked, this, [this] {
        const QString typed = portBox->currentText();
        portBox->clear();
        portBox->addItems(serialPortNames());
        portBox->setCurrentText(typed);
    });
    top->addWidget(rescan);
    openButton = new QPushButton(tr("Open"), central);
    openButton->setObjectName(QStringLiteral("pushButtonOpen"));
    connect(openButton, &QPushButton::clicked, this, [this] {
        if (line.state() == TelemetryPort::State::Closed)
            openPort(portBox->currentText());
        else
            closePort();
    });
    top->addWidget(openButton);
    statusLabel = new QLabel(central);
    statusLabel->setObjectName(QStringLiteral("labelStatus"));
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(statusLabel, 1);
    recordButton = new QPushButton(tr("Record…"), central);
    recordButton->setObjectName(QStringLiteral("pushButtonRecord"));
    connect(recordButton, &QPushButton::clicked, this, &MonitorWindow::onRecordClicked);
    top->addWidget(recordButton);
    openRecordingButton = new QPushButton(tr("Open recording…"), central);
    openRecordingButton->setObjectName(QStringLiteral("pushButtonOpenRecording"));
    connect(openRecordingButton, &QPushButton::clicked, this,
            &MonitorWindow::onOpenRecordingClicked);
    top->addWidget(openRecordingButton);
    speedBox = new QComboBox(central);
    speedBox->setObjectName(QStringLiteral("comboBoxReplaySpeed"));
    speedBox->setAccessibleName(tr("Replay speed"));
    speedBox->addItem(tr("1×"), 1);
    speedBox->addItem(tr("10×"), 10);
    speedBox->addItem(tr("All at once"), TelemetryReplay::AllAtOnce);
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
    for (int s = 0; s < TelemetrySeries::Count; ++s) {
        seriesBoxes[s] = new QCheckBox(QLatin1String(TelemetryChart::SeriesNames[s]), central);
        seriesBoxes[s]->setObjectName(QStringLiteral("checkBox_") +
                                      QLatin1String(TelemetryChart::SeriesNames[s]));
        seriesBoxes[s]->setChecked(true);
        controls->addWidget(seriesBoxes[s]);
    }
    controls->addStretch(1);
    layout->addLayout(controls);

    chartView = new TelemetryChart(&points, central);
    chartView->setObjectName(QStringLiteral("chart"));
    chartView->setSpan(Spans[DefaultSpan].ms);
    readoutLabel = new QLabel(central);
    readoutLabel->setObjectName(QStringLiteral("labelReadout"));
    readoutLabel->setAccessibleName(tr("Values under the pointer"));

    connect(spanBox, &QComboBox::currentIndexChanged, this,
            [this](int i) { chartView->setSpan(spanBox->itemData(i).toLongLong()); });
    connect(pauseButton, &QPushButton::toggled, chartView, &TelemetryChart::setPaused);
    connect(resetButton, &QPushButton::clicked, this,
            [this] { chartView->setSpan(spanBox->currentData().toLongLong()); });
    connect(autoYBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!on) // fixed starts from what automatic showed
            chartView->setFixedY(int(std::floor(chartView->yRange().first)),
                                 int(std::ceil(chartView->yRange().second)));
        chartView->setAutoY(on);
        yMinBox->setEnabled(!on);
        yMaxBox->setEnabled(!on);
        if (!on) {
            const QSignalBlocker a(yMinBox), b(yMaxBox);
            yMinBox->setValue(std::clamp(int(std::floor(chartView->yRange().first)), -128, 127));
            yMaxBox->setValue(std::clamp(int(std::ceil(chartView->yRange().second)), -128, 127));
        }
    });
    auto applyFixed = [this] { chartView->setFixedY(yMinBox->value(), yMaxBox->value()); };
    connect(yMinBox, &QSpinBox::valueChanged, this, applyFixed);
    connect(yMaxBox, &QSpinBox::valueChanged, this, applyFixed);
    yMinBox->setEnabled(false);
    yMaxBox->setEnabled(false);
    for (int s = 0; s < TelemetrySeries::Count; ++s)
        connect(seriesBoxes[s], &QCheckBox::toggled, chartView,
                [this, s](bool on) { chartView->setSeriesVisible(s, on); });
    connect(chartView, &TelemetryChart::viewChanged, this, [this] {
        const QSignalBlocker b(pauseButton);
        pauseButton->setChecked(chartView->isPaused());
        for (int s = 0; s < TelemetrySeries::Count; ++s) {
            const QSignalBlocker c(seriesBoxes[s]);
            seriesBoxes[s]->setChecked(chartView->isSeriesVisible(s));
        }
    });
    // The label's accessible name says what it is; its description carries the values.
    connect(chartView, &TelemetryChart::readoutChanged, readoutLabel, [this](const QString &text) {
        readoutLabel->setText(text);
        readoutLabel->setAccessibleDescription(text);
    });

    // Thresholds and the user-data log beside each other, under the chart.
    thresholdTable = new QTableView(central);
    thresholdTable->setObjectName(QStringLiteral("tableThresholds"));
    thresholdTable->setAccessibleName(tr("Thresholds"));
    thresholdTable->setModel(&thresholdModel);
    thresholdTable->verticalHeader()->hide();
    thresholdTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    thresholdTable->setSelectionBehavior(QAbstractItemView::SelectRows);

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
    userDataTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    userDataTable->verticalHeader()->setDefaultSectionSize(userDataTable->fontMetrics().height() +
                                                           6);
    userDataTable->setColumnWidth(UserDataModel::HexColumn, 320);
    userDataTable->setContextMenuPolicy(Qt::ActionsContextMenu);
    copyAction = new QAction(tr("Copy"), userDataTable);
    copyAction->setObjectName(QStringLiteral("actionCopy"));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(copyAction, &QAction::triggered, this, &MonitorWindow::copyUserData);
    userDataTable->addAction(copyAction);
    droppedLabel = new QLabel(logBox);
    droppedLabel->setObjectName(QStringLiteral("labelDropped"));
    logLayout->addWidget(userDataTable);
    logLayout->addWidget(droppedLabel);
    connect(&userDataModel, &UserDataModel::droppedChanged, this, [this](qint64 dropped) {
        droppedLabel->setText(
            tr("%1 oldest rows dropped (the log keeps %2)").arg(dropped).arg(userDataModel.cap()));
    });
    droppedLabel->setText(tr("0 oldest rows dropped (the log keeps %1)").arg(userDataModel.cap()));

    auto *below = new QSplitter(Qt::Horizontal, central);
    below->addWidget(thresholdTable);
    below->addWidget(logBox);
    below->setStretchFactor(1, 1);
    below->setSizes({380, 720});
    auto *split = new QSplitter(Qt::Vertical, central);
    auto *chartBox = new QWidget(split);
    auto *chartLayout = new QVBoxLayout(chartBox);
    chartLayout->setContentsMargins(0, 0, 0, 0);
    chartLayout->addWidget(chartView, 1);
    chartLayout->addWidget(readoutLabel);
    split->addWidget(chartBox);
    split->addWidget(below);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);

    countersLabel = new QLabel(central);
    countersLabel->setObjectName(QStringLiteral("labelCounters"));
    layout->addWidget(countersLabel);
    setCentralWidget(central);
    resize(1100, 720);
}

QString MonitorWindow::statusText() const
{
    return statusLabel->text();
}

void MonitorWindow::setStatus(const QString &text)
{
    statusLabel->setText(text);
    statusLabel->setToolTip(text);
}

void MonitorWindow::updateButtons()
{
    openButton->setText(line.state() == TelemetryPort::State::Closed ? tr("Open") : tr("Close"));
    recordButton->setText(recording.isRecording() ? tr("Stop recording") : tr("Record…"));
}

bool MonitorWindow::openPort(const QString &portName)
{
    // A port that cannot be opened leaves a replay running.
    if (!line.open(portName)) {
        setStatus(line.errorText());
        updateButtons();
        return false;
    }
    replaying.stop();
    // A recording shown so far makes way for the line.
    if (showingRecording) {
        showingRecording = false;
        clear();
        chartView->setSpan(spanBox->currentData().toLongLong());
    }
    portBox->setCurrentText(portName);
    setStatus(tr("Listening on %1").arg(line.devicePath()));
    updateButtons();
    line.receive();
    return true;
}

void MonitorWindow::closePort()
{
    line.close();
    setStatus(tr("Closed"));
    updateButtons();
}

bool MonitorWindow::startRecording(const QString &path)
{
    if (!recording.start(path)) {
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

void MonitorWindow::onRecordClicked()
{
    if (recording.isRecording()) {
        stopRecording();
        return;
    }
    const QString path = chooseFile(this, true);
    if (!path.isEmpty())
        startRecording(path);
}

void MonitorWindow::onOpenRecordingClicked()
{
    const QString path = chooseFile(this, false);
    if (!path.isEmpty())
        openRecording(path, speedBox->currentData().toInt());
}

bool MonitorWindow::openRecording(const QString &path, int speed)
{
    // A file that is no recording leaves the line, its recording and the views as they are
    // (the replay's first frames come from the event loop, after the views are cleared).
    if (!replaying.start(path, speed)) {
        setStatus(replaying.errorText());
        return false;
    }
    if (line.state() != TelemetryPort::State::Closed)
        closePort();
    if (recording.isRecording())
        stopRecording();
    clear();
    showingRecording = true;
    lastReplay = path;
    chartView->setSpan(speed == TelemetryReplay::AllAtOnce ? 0
                                                           : spanBox->currentData().toLongLong());
    if (speed == TelemetryReplay::AllAtOnce) {
        const QSignalBlocker b(spanBox);
        spanBox->setCurrentIndex(int(std::size(Spans)) - 1);
    }
    setStatus(tr("Replaying %1").arg(QFileInfo(path).fileName()));
    return true;
}

void MonitorWindow::clear()
{
    points.clear();
    thresholdModel.clear();
    userDataModel.clear();
    pendingRows.clear();
    std::fill(std::begin(counts), std::end(counts), 0);
    framesAtLastSecond = 0;
    framesPerSecond = 0;
    chartView->dataAdded();
    refresh();
}

// Live frames are recorded as they come, paused view or not.
void MonitorWindow::onFrame(const TelemetryFrame &frame)
{
    if (recording.isRecording())
        recording.write(frame);
    take(frame);
}

void MonitorWindow::take(const TelemetryFrame &f)
{
    switch (f.kind) {
    case TelemetryFrame::Kind::Threshold:
        ++counts[int(Kind::Threshold)];
        thresholdModel.update(f.threshold, f.utcMs);
        break;
    case TelemetryFrame::Kind::Volts:
        ++counts[int(Kind::Volts)];
        points.append(f.utcMs, {f.volt1, f.volt2, f.linkq});
        break;
    case TelemetryFrame::Kind::Data:
        ++counts[int(Kind::Data)];
        pendingRows << UserDataRow{f.utcMs, f.length, f.data, false};
        break;
    case TelemetryFrame::Kind::Oversized:
        ++counts[int(Kind::Oversized)];
        pendingRows << UserDataRow{f.utcMs, f.length, {}, true};
        break;
    }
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

void MonitorWindow::refresh()
{
    if (!pendingRows.isEmpty()) {
        userDataModel.append(pendingRows);
        pendingRows.clear();
        if (!chartView->isPaused())
            userDataTable->scrollToBottom();
    }
    chartView->dataAdded();
    if (++refreshesThisSecond >= 1000 / RefreshMs) {
        refreshesThisSecond = 0;
        qint64 total = 0;
        for (qint64 c : counts)
            total += c;
        framesPerSecond = int(std::max<qint64>(0, total - framesAtLastSecond));
        framesAtLastSecond = total;
    }
    const QString text = countersText();
    if (countersLabel->text() != text)
        countersLabel->setText(text);
}

void MonitorWindow::copyUserData()
{
    QModelIndexList selected = userDataTable->selectionModel()->selectedRows();
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex &index : std::as_const(selected))
        lines << userDataModel.rowText(index.row());
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

} // namespace kelvra
