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
class QMenu;
class QAction;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace kelvra
{

class RecordsView;
class SlotTile;

// What the window remembers (recent profiles, the last folder, full screen), in
// ~/.config/kelvra-station.conf: QSettings("kelvra-station").
inline constexpr const char *SettingsName = "kelvra-station";

class StationWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Repaints at most this often, however busy the line.
    static constexpr int RefreshMs = 100;
    // A profile file that changed is read once it has been left alone this long: an editor
    // or a copy writes it in more than one step.
    static constexpr int ProfileSettleMs = 300;
    // While no run is under way, the adapters and the image are looked at this often.
    static constexpr int StoppedCheckMs = 1000;
    // Start's colours (and disabled), the stopped banner's: text on fill.
    static constexpr QRgb StartFill = 0x2e7d32, StartText = 0xffffff;
    static constexpr QRgb StartOffFill = 0xc8c8c8, StartOffText = 0x3a3a3a;
    static constexpr QRgb BannerFill = 0x303030, BannerText = 0xffffff;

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
    // Why Start is refused before it is pressed (the image is not the pinned one); empty when
    // it is not.
    QString startRefusal() const { return refusal; }
    // The banner across a stopped station's tiles, while shown.
    QString bannerText() const;
    // The profiles opened last, the latest first (kept in the user's settings).
    QStringList recentProfiles() const;
    // The records window, once Records… opened it.
    RecordsView *recordsView() const;

    // A profile opened from the user's choice: remembered among the recent ones.
    bool openProfileFile(const QString &path);

public Q_SLOTS:
    // False when it could not start (problemText() says why).
    bool startStation();
    void stopStation();
    // Interrupts the downloads in flight as the operator's Abort: recorded as aborted.
    void abortStation();
    // The Abort button: asks first (default No), then abortStation().
    void askAbort();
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
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    // Ends the run (interrupting what is in flight) and settles the records; what did not
    // reach the store, in words, or nothing.
    QString endRun();
    void rebuildTiles();
    void arrangeTiles();
    void updateHeader(const Station::Snapshot &snapshot);
    void updateButtons();
    // The banner across the tiles: stopped (and why Start is off, while it is), or stopping.
    void updateBanner(bool stopping);
    // While no run is under way: whether each slot's adapter is there, and whether the image
    // is one Start would take.
    void checkStopped();
    void checkImage();
    void rememberProfile(const QString &path);
    void fillRecentMenu();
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
    QTimer stoppedTimer;     // checkStopped()
    QString refusal;         // startRefusal()
    QByteArray imageChecked; // the file key of the image refusal was decided for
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
    QLabel *startWhy = nullptr;
    QLabel *banner = nullptr;
    QMenu *recentMenu = nullptr;
    QAction *openAction = nullptr;
    QAction *newAction = nullptr;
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
