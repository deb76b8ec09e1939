#pragma once

#include "telemetry/telemetryport.h"
#include "telemetrychart.h"
#include "telemetrymodels.h"
#include "telemetryrecorder.h"
#include "telemetryseries.h"

#include <QMainWindow>
#include <QTimer>

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableView;

namespace kelvra
{

// kelvra-monitor's window: a device's telemetry live (chart, thresholds, user-data log,
// counters), recorded to CSV and replayed from it. Frames only go into the stores as they
// arrive; the views catch up on a timer (RefreshMs), never once per frame.
class MonitorWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int RefreshMs = 50;
    enum class Kind { Threshold, Volts, Data, Oversized, Count };

    // Shows the open (or save) file dialog and returns the chosen path, or an empty string.
    using FileChooser = std::function<QString(QWidget *parent, bool save)>;

    // Lists the serial ports found under /dev, in the updater's order.
    explicit MonitorWindow(QWidget *parent = nullptr);
    // Lists the given ports instead, in the given order.
    explicit MonitorWindow(const QStringList &portNames, QWidget *parent = nullptr);
    ~MonitorWindow() override;

    void setFileChooser(FileChooser chooser) { chooseFile = std::move(chooser); }

    // The port named in the chooser (a listed name or a typed path).
    bool openPort(const QString &portName);
    void closePort();
    bool startRecording(const QString &path);
    void stopRecording();
    // Shows a recording instead of the line: at its pace (1), ten times faster (10) or all at
    // once (TelemetryReplay::AllAtOnce).
    bool openRecording(const QString &path, int speed);
    void clear();

    const TelemetrySeries &series() const { return points; }
    TelemetryChart *chart() const { return chartView; }
    ThresholdModel *thresholds() { return &thresholdModel; }
    UserDataModel *userData() { return &userDataModel; }
    const TelemetryRecorder &recorder() const { return recording; }
    const TelemetryReplay &replay() const { return replaying; }
    const TelemetryPort &port() const { return line; }
    qint64 count(Kind kind) const { return counts[int(kind)]; }
    QString statusText() const;
    QString countersText() const;

Q_SIGNALS:
    void replayFinished(qint64 frames, const QString &error);

private:
    void build(const QStringList &portNames);
    void onFrame(const TelemetryFrame &frame);
    void take(const TelemetryFrame &frame);
    void refresh();
    void setStatus(const QString &text);
    void updateButtons();
    void copyUserData();
    void onRecordClicked();
    void onOpenRecordingClicked();
    void onRecordingFailed(const QString &message);

    TelemetryPort line;
    TelemetrySeries points;
    ThresholdModel thresholdModel;
    UserDataModel userDataModel;
    TelemetryRecorder recording;
    TelemetryReplay replaying;
    QList<UserDataRow> pendingRows;
    qint64 counts[int(Kind::Count)] = {};
    qint64 framesAtLastSecond = 0;
    int framesPerSecond = 0;
    int refreshesThisSecond = 0;
    QTimer refreshTimer;
    FileChooser chooseFile;
    QString lastReplay;
    bool showingRecording = false; // the views hold a recording, not the line

    QComboBox *portBox = nullptr;
    QPushButton *openButton = nullptr;
    QPushButton *recordButton = nullptr;
    QPushButton *openRecordingButton = nullptr;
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
    QTableView *thresholdTable = nullptr;
    QTableView *userDataTable = nullptr;
    QLabel *droppedLabel = nullptr;
    QLabel *countersLabel = nullptr;
    QAction *copyAction = nullptr;
};

} // namespace kelvra
