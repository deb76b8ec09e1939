#pragma once

#include "telemetry/telemetryport.h"
#include "telemetrychart.h"
#include "telemetrymodels.h"
#include "telemetryrecorder.h"
#include "telemetryseries.h"
#include "telemetrytrigger.h"

#include <QMainWindow>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QSlider;
class QSpinBox;
class QTableView;
class QVBoxLayout;
class QToolButton;

namespace kelvra
{

// kelvra-monitor's window: the telemetry of one or more devices live (chart on one time axis,
// thresholds, user-data log, counters), recorded to CSV and replayed from it, with cursors to
// measure and a trigger to catch an event. Frames only go into the stores as they arrive; the
// views catch up on a timer (RefreshMs), never once per frame.
class MonitorWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int RefreshMs = 50;
    // Thresholds and user-data frames a port keeps for saving; the oldest go beyond it.
    static constexpr qsizetype KeptFrames = 200'000;
    // Trigger events listed and marked; the oldest go beyond it.
    static constexpr qsizetype MaxEvents = 1000;
    enum class Kind { Threshold, Volts, Data, Oversized, Count };
    enum class FileKind { OpenRecording, Record, SaveRecording, SavePng, SaveSvg };
    enum class Range { All, Visible };

    // Shows the open (or save) file dialog, starting at `suggested` (a folder, or a path for
    // a file to save), and returns the chosen path or an empty string.
    using FileChooser =
        std::function<QString(QWidget *parent, FileKind kind, const QString &suggested)>;

    // Lists the serial ports found under /dev, in the updater's order.
    explicit MonitorWindow(QWidget *parent = nullptr);
    // Lists the given ports instead, in the given order.
    explicit MonitorWindow(const QStringList &portNames, QWidget *parent = nullptr);
    ~MonitorWindow() override;

    void setFileChooser(FileChooser chooser) { chooseFile = std::move(chooser); }

    // Opens the named port (a listed name or a typed path) beside those open already; its
    // series are named `label`, or the port's name when it is empty.
    bool openPort(const QString &portName, const QString &label = {});
    // Closes one port (its points stay on the chart), or all of them.
    void closePort(const QString &portName);
    void closePort();
    // Records every port's frames to one file, starting with the thresholds known.
    bool startRecording(const QString &path);
    void stopRecording();
    // Shows a recording instead of the line: at its pace (1), ten times faster (10) or all at
    // once (TelemetryReplay::AllAtOnce).
    bool openRecording(const QString &path, int speed);
    void clear();
    // Saves what the window holds, or the chart's visible time range, as a recording; and
    // the chart as an image (PNG or SVG, by the name's end).
    bool saveRecording(const QString &path, Range range);
    bool saveChart(const QString &path);
    void armTrigger(const TriggerSetup &setup);
    void disarmTrigger();
    const TelemetryTrigger &trigger() const { return triggering; }
    // The times the trigger fired, oldest first (the latest MaxEvents).
    const QList<qint64> &triggerTimes() const { return fired; }

    // The ports (and a recording's ports), in the order they came.
    int feedCount() const { return int(feeds.size()); }
    QString feedLabel(int feed) const;
    const TelemetrySeries &series(int feed = 0) const;
    TelemetryPort::State portState(int feed = 0) const;
    TelemetryChart *chart() const { return chartView; }
    ThresholdModel *thresholds() { return &thresholdModel; }
    UserDataModel *userData() { return &userDataModel; }
    const TelemetryRecorder &recorder() const { return recording; }
    const TelemetryReplay &replay() const { return replaying; }
    qint64 count(Kind kind) const { return counts[int(kind)]; }
    QString statusText() const;
    // Puts a problem before the status (a port given at start that did not open).
    void showProblem(const QString &text);
    QString countersText() const;

Q_SIGNALS:
    void replayFinished(qint64 frames, const QString &error);

private:
    struct Feed;

    void build(const QStringList &portNames);
    void buildTriggerBar(QWidget *parent, QVBoxLayout *layout);
    void buildReplayBar(QWidget *parent, QVBoxLayout *layout);
    void buildSaveMenu();
    int feedFor(const QString &label);
    int addFeed(const QString &label, std::unique_ptr<TelemetryPort> line = {});
    int indexOf(const Feed *feed) const;
    std::unique_ptr<TelemetryPort> newPort();
    Feed *feedOfPort(const QString &portName) const;
    void onFrame(int feed, const TelemetryFrame &frame);
    void take(int feed, const TelemetryFrame &frame);
    void keep(Feed &feed, const TelemetryFrame &frame);
    void onTriggered(qint64 ms);
    void showEvent(qint64 ms);
    void refresh();
    void setStatus(const QString &text);
    void updateLineStatus();
    void updateButtons();
    void updateSpanBox();
    void updateReplayBar();
    void updateTriggerChoices();
    void feedsChanged();
    void feedsReplaced();
    void seekTo(int perMille);
    void copyUserData();
    void onRecordClicked();
    void onOpenRecordingClicked();
    void onRecordingFailed(const QString &message);
    void saveRecordingAs(Range range);
    void saveChartAs(FileKind kind);
    bool refuseRecordingFile(const QString &path);
    TriggerSetup triggerSetupFromBar() const;
    QString choose(FileKind kind, const QString &name);
    QList<TelemetryFrame> knownThresholds() const;

    std::vector<std::unique_ptr<Feed>> feeds;
    TelemetrySeries noPoints; // series() of a window without ports
    ThresholdModel thresholdModel;
    UserDataModel userDataModel;
    TelemetryRecorder recording;
    TelemetryReplay replaying;
    TelemetryTrigger triggering;
    QList<qint64> fired;
    QList<UserDataRow> pendingRows;
    qint64 counts[int(Kind::Count)] = {};
    qint64 framesAtLastSecond = 0;
    int framesPerSecond = 0;
    int refreshesThisSecond = 0;
    QTimer refreshTimer;
    FileChooser chooseFile;
    QString lastReplay;
    QString lastFolder;
    bool showingRecording = false; // the views hold a recording, not the line
    bool triggeredSinceRefresh = false;

    QComboBox *portBox = nullptr;
    QLineEdit *labelEdit = nullptr;
    QPushButton *openButton = nullptr;
    QPushButton *recordButton = nullptr;
    QPushButton *openRecordingButton = nullptr;
    QToolButton *saveButton = nullptr;
    QMenu *saveMenu = nullptr;
    QComboBox *speedBox = nullptr;
    QLabel *statusLabel = nullptr;
    QComboBox *spanBox = nullptr;
    QPushButton *pauseButton = nullptr;
    QCheckBox *autoYBox = nullptr;
    QSpinBox *yMinBox = nullptr;
    QSpinBox *yMaxBox = nullptr;
    QCheckBox *seriesBoxes[TelemetrySeries::Count] = {};
    TelemetryChart *chartView = nullptr;
    QLabel *readoutLabel = nullptr;
    QLabel *cursorsLabel = nullptr;
    QComboBox *triggerKindBox = nullptr;
    QComboBox *triggerSourceBox = nullptr;
    QComboBox *triggerEdgeBox = nullptr;
    QSpinBox *triggerLevelBox = nullptr;
    QComboBox *triggerModeBox = nullptr;
    QDoubleSpinBox *triggerPreBox = nullptr;
    QPushButton *triggerArmButton = nullptr;
    QLabel *triggerStateLabel = nullptr;
    QListWidget *triggerList = nullptr;
    QWidget *replayBar = nullptr;
    QPushButton *replayPauseButton = nullptr;
    QSlider *replaySlider = nullptr;
    QLabel *replayPositionLabel = nullptr;
    QTableView *thresholdTable = nullptr;
    QTableView *userDataTable = nullptr;
    QLabel *droppedLabel = nullptr;
    QLabel *countersLabel = nullptr;
    QAction *copyAction = nullptr;
};

} // namespace kelvra
