#pragma once
// The line engineer's setup of a station: the image (pinned by its SHA-256 if wanted), the
// slots in order with the labels the operator sees, where records go (tested before it is
// saved), the settings, and whether the operator may change any of it.

#include "station/stationprofile.h"

#include <QDialog>

#include <optional>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace kelvra
{

class StationSetup : public QDialog
{
    Q_OBJECT

public:
    // What exec() returns when the engineer chose to read the profile again from its file
    // (it changed on disk since the window read it); nothing was saved.
    static constexpr int Reload = 2;

    StationSetup(const StationProfile &profile, const QString &path, QWidget *parent = nullptr);

    // The profile as its file held it when the window read it (nothing: it could not be
    // read). Saving over that file is refused, naming the change, once it holds anything
    // else: a lock or pin set there meanwhile is never written away unseen.
    void setOnDisk(const std::optional<StationProfile> &asRead);
    // What changed from `before` to `after`, key by key as the file names them, the lock and
    // the pin first ("\"locked\": false → true; …"); empty when nothing did.
    static QString changesBetween(const StationProfile &before, const StationProfile &after);

    // Relative paths are the profile's folder's; they stay relative until the profile has
    // a file, and are made absolute against its folder once it has.
    StationProfile profile() const;
    QString savedPath() const { return path; }

    // The stable name of a port: its /dev/serial/by-path link (the physical USB socket) when
    // there is one, else the port as given.
    static QString stablePortName(const QString &port,
                                  const QString &byPathDir = QStringLiteral("/dev/serial/by-path"));

public Q_SLOTS:
    // Connects, creates the table when missing and proves a row can be written (rolled back);
    // says the result in words. A SQLite file that was not there is removed again: a Cancel
    // leaves nothing behind. A relative SQLite path is tested in the profile's folder only,
    // so never before the profile has one.
    bool testRecords();
    // Saves to the profile's path, asking for one when it has none. False when not saved.
    bool save();
    // Asks, before a profile is saved locked, whether that is meant: a locked profile's window
    // offers no Setup any more. True to go on (nothing to ask, or Yes; No is the default).
    bool confirmLock();
    bool saveAs(const QString &file);

private:
    void imageChanged();
    // Reads the serial numbers' text and says what it sets up, or what is wrong with it.
    void serialChanged();
    // The pool the text sets up: nothing when it is empty (`problem` empty) or wrong (`problem`
    // says why).
    std::optional<SerialPool> parsedSerial(QString *problem) const;
    void addSlotRow(const QString &port, const QString &label, const QString &details, bool used);
    void moveRow(int by);
    // Why the profile file may not be written now (it changed since it was read), or empty.
    QString changedOnDisk(const QString &file) const;
    // `name` as the profile means it: absolute against the profile's folder, or as it is when
    // the profile has no file yet.
    QString inProfileFolder(const QString &name) const;

    QString path;
    bool guarded = false; // setOnDisk() was given
    std::optional<StationProfile> onDisk;
    QLabel *changeNote = nullptr;
    QPushButton *reloadButton = nullptr;
    QLineEdit *image = nullptr;
    QLabel *imageInfo = nullptr;
    QString imageSha;       // of the file chosen, as read
    qint64 imageBytes = -1; // its size; -1 while none is read
    QCheckBox *pin = nullptr;
    QTableWidget *slotTable = nullptr;
    QLineEdit *extraPort = nullptr;
    QLineEdit *record = nullptr;
    QLabel *recordResult = nullptr;
    QLineEdit *stationName = nullptr;
    QLineEdit *spool = nullptr;
    QLineEdit *serial = nullptr;
    QLabel *serialInfo = nullptr;
    QDoubleSpinBox *timeout = nullptr;
    bool timeoutFollowsImage = false; // a new profile's, until the engineer sets it
    QSpinBox *retries = nullptr;
    QSpinBox *attempts = nullptr;
    QCheckBox *again = nullptr;
    QCheckBox *locked = nullptr;
};

} // namespace kelvra
