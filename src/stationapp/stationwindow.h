#pragma once
// kelvra-station: the production station in a window. A tile per slot, the shift's counters,
// where records go and whether they get there; Start, Stop (the devices in flight finish)
// and Abort. A locked profile offers no way to change the image or the slots.

#include "station/stationprofile.h"
#include "stationapp/stationrunner.h"

#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <optional>

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace kelvra
{

class RecordsView;
class SlotTile;

class StationWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Repaints at most this often, however busy the line.
    static constexpr int RefreshMs = 100;
    // A profile file that changed is read once it has been left alone this long: an editor
    // or a copy writes it in more than one step.
    static constexpr int ProfileSettleMs = 300;

    explicit StationWindow(QWidget *parent = nullptr);
    ~StationWindow() override;

    // The station to run; `path` is where it was read from (empty: not saved yet).
    void setProfile(const StationProfile &profile, const QString &path = {});
    const StationProfile &profile() const { return prof; }
    QString profilePath() const { return profPath; }
    // Where a journal is kept (default: one per store under the user's state folder).
    void setJournalPath(const QString &path) { journalPath = path; }

    bool isRunning() const { return runner.isRunning(); }
    bool isMuted() const;
    QString problemText() const;
    // For tests and screenshots: the tiles in slot order, the header's texts.
    QList<SlotTile *> tiles() const { return tileList; }
    QString countersText() const;
    QString recordsText() const;
    // The records window, once Records… opened it.
    RecordsView *recordsView() const;

public Q_SLOTS:
    // False when it could not start (problemText() says why).
    bool startStation();
    void stopStation();
    void abortStation();
    void openProfile();
    void newProfile();
    void editProfile();
    void showRecords();
    // Reads the profile file again when it changed since it was read, and takes it while no
    // run is under way (a run goes on as it started; the change is taken when it stops).
    // Says what changed, the lock and the pin first. The window calls it when the file is
    // touched, and before Setup opens.
    void checkProfileFile();
    // SIGTERM, SIGINT, SIGHUP (a shutdown, a logout): the downloads in flight end as
    // interrupted and the records are settled as on closing, without a question.
    void shutDown();

Q_SIGNALS:
    void stationStopped();
    // Played by the window; a test listens here.
    void chimed(bool ok);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    // Ends the run (interrupting what is in flight) and settles the records; what did not
    // reach the store, in words, or nothing.
    QString endRun();
    void rebuildTiles();
    void arrangeTiles();
    void updateHeader(const Station::Snapshot &snapshot);
    void updateButtons();
    void showProblem(const QString &text);
    void addNote(const QString &text);
    StationOptions options() const;
    // Lets go of the record store; what it did not take, in words (empty when nothing).
    QString closeRecords();
    void showImage(const QString &sha256, qint64 bytes);
    QString pinnedText() const;
    void adoptProfile(const StationProfile &profile, const QString &path, bool keepTiles);
    void watchProfile();

    StationProfile prof;
    QString profPath;
    // The profile as its file held it when last read (nothing: it could not be read), to tell
    // a change on disk from the window's own copy, which options given beside it may differ from.
    std::optional<StationProfile> profOnDisk;
    QFileSystemWatcher profileWatch;
    QTimer profileSettle;
    QString profileNotice; // what the window last said of the file (said once)
    QString journalPath;
    StationRunner runner;
    StationOptions running; // what the current or last run was started with
    QTimer refreshTimer;
    quint64 shownChanges = ~quint64(0);
    QList<quint64> endingsShown;
    QString lastRecordsNote;
    QString recordsOpenedFor; // the profile's record destination the open store is for
    QString imageShown;       // sha256 of the image the header names
    bool closing = false;     // a close waits for the station to end
    bool tilesOfRun = false; // the tiles show the current or last run's slots (not a new profile's)

    QStackedWidget *pages = nullptr;
    QLabel *imageLabel = nullptr;
    QLabel *recordsLabel = nullptr;
    QLabel *countersLabel = nullptr;
    QLabel *problemLabel = nullptr;
    QLabel *noteLabel = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopButton = nullptr;
    QPushButton *abortButton = nullptr;
    QPushButton *setupButton = nullptr;
    QPushButton *recordsButton = nullptr;
    QCheckBox *muteBox = nullptr;
    QScrollArea *scroll = nullptr;
    QWidget *grid = nullptr;
    QGridLayout *gridLayout = nullptr;
    QList<SlotTile *> tileList;
    int columns = 0;
    QPointer<RecordsView> recordsWindow;
    QString recordsFor; // the destination it reads
};

} // namespace kelvra
