/*
 * Shows a station profile as a form and turns the form back into a profile to be saved. The
 * widgets are the working copy: the constructor fills them from the profile given, and profile()
 * reads them back whenever a save needs it. Edits to the image field run imageChanged(), which
 * leaves the file's hash and size behind for pinning, for the serial number check and for the
 * time-out. A save goes through confirmLock(), save() and saveAs(), and any of them can stop it
 * and leave the dialog open. An empty path stands for a profile not saved yet, so relative names
 * have no folder to be resolved in until saveAs() has written one.
 */
#include "stationsetup.h"

#include "link/portlist.h"
#include "process/process.h"
#include "records/recordstore.h"
#include "station/stationstart.h"
#include "stationapp/recordsview.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kelvra
{

namespace
{

// The order matches the header labels and the column count of 4 given to the table in the
// constructor; a new column has to be added in all three places.
enum Column { UseColumn, LabelColumn, PortColumn, DetailsColumn };

// A row whose field is a layout gets a label without a buddy, which shows its '&' instead
// of taking it as the row's accelerator.
QLabel *buddyLabel(const QString &text, QWidget *buddy)
{
    auto *label = new QLabel(text);
    label->setBuddy(buddy);
    return label;
}

} // namespace

// Resolves the port to its real device, then looks in byPathDir for a link that leads to the same
// one. A port that does not exist, or that has no such link, comes back as it was given.
QString StationSetup::stablePortName(const QString &port, const QString &byPathDir)
{
    const QString device = QFileInfo(devicePath(port)).canonicalFilePath();
    // canonicalFilePath() is empty for a file that does not exist. Without this return a dangling
    // link, whose canonical path is empty too, would count as a match.
    if (device.isEmpty())
        return port;
    const QDir dir(byPathDir);
    // QDir::System is needed because the links lead to device nodes, which are not regular files.
    // Sorting by name makes the choice repeatable when several links lead to one device: the first
    // by name wins.
    for (const QFileInfo &link :
         dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
        if (link.canonicalFilePath() == device)
            return link.absoluteFilePath();
    return port;
}

StationSetup::StationSetup(const StationProfile &profile, const QString &path, QWidget *parent)
    : QDialog(parent), path(path)
{
    setWindowTitle(tr("Station setup"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;

    // The text is set before textChanged is connected, so filling the field starts nothing; the
    // call near the end of the constructor does the first evaluation.
    image = new QLineEdit(profile.imagePath);
    image->setAccessibleName(tr("Image file"));
    auto *browse = new QPushButton(tr("&Browse…"));
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, tr("Firmware image"), inProfileFolder(image->text()),
                                         tr("Firmware images (*.kvx);;All files (*)"));
        // A cancelled file dialog returns an empty name, which must not wipe the field. Setting
        // the text runs imageChanged() through the signal.
        if (!file.isEmpty())
            image->setText(file);
    });
    auto *imageRow = new QHBoxLayout;
    imageRow->addWidget(image, 1);
    imageRow->addWidget(browse);
    form->addRow(buddyLabel(tr("&Image:"), image), imageRow);
    imageInfo = new QLabel;
    imageInfo->setObjectName(QStringLiteral("imageInfo"));
    imageInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QString(), imageInfo);
    pin = new QCheckBox(tr("Flash only this image (pin its S&HA-256)"));
    // The profile's hash decides only whether the box is ticked. What profile() writes is the hash
    // imageChanged() took of the file the field names, so pinning follows the image chosen here.
    pin->setChecked(!profile.imageSha256.isEmpty());
    form->addRow(QString(), pin);
    connect(image, &QLineEdit::textChanged, this, &StationSetup::imageChanged);

    slotTable = new QTableWidget(0, 4);
    slotTable->setAccessibleName(tr("Slots"));
    slotTable->setHorizontalHeaderLabels(
        {tr("Use"), tr("Label"), tr("Port"), tr("What the system knows of it")});
    slotTable->horizontalHeader()->setStretchLastSection(true);
    // A port's whole name tells the sockets apart (by-path names differ at their end).
    slotTable->horizontalHeader()->setSectionResizeMode(UseColumn, QHeaderView::ResizeToContents);
    slotTable->horizontalHeader()->setSectionResizeMode(PortColumn, QHeaderView::ResizeToContents);
    slotTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    slotTable->verticalHeader()->hide();
    // The profile's slots first, in their order; then the ports present and not used yet.
    QStringList taken;
    // Ports are remembered by canonical path, since one device can go by several names. If a slot
    // is stored as a by-path link to /dev/ttyUSB2, the name ttyUSB2 found below resolves to the
    // same path and gets no second row.
    for (const StationProfile::Slot &s : profile.slots) {
        addSlotRow(s.port, s.label, describePort(QFileInfo(devicePath(s.port)).fileName()), true);
        taken << QFileInfo(devicePath(s.port)).canonicalFilePath();
    }
    for (const QString &name : serialPortNames()) {
        const QString canonical = QFileInfo(devicePath(name)).canonicalFilePath();
        if (taken.contains(canonical) || isPhantomPort(devicePath(name)))
            continue;
        taken << canonical;
        // Ports found by the scan start unticked and without a label, so a save does not make them
        // slots unless somebody ticks them.
        addSlotRow(stablePortName(name), QString(), describePort(name), false);
    }
    auto *slotButtons = new QHBoxLayout;
    auto *up = new QPushButton(tr("Move &up"));
    auto *down = new QPushButton(tr("Move do&wn"));
    extraPort = new QLineEdit;
    extraPort->setPlaceholderText(tr("another port: a name under /dev or a path"));
    extraPort->setAccessibleName(tr("Another port"));
    auto *add = new QPushButton(tr("A&dd"));
    connect(up, &QPushButton::clicked, this, [this] { moveRow(-1); });
    connect(down, &QPushButton::clicked, this, [this] { moveRow(1); });
    connect(add, &QPushButton::clicked, this, [this] {
        const QString port = extraPort->text().trimmed();
        if (port.isEmpty())
            return;
        // A port typed in is ticked at once, unlike those the scan found, and is added even if no
        // such device is present now.
        addSlotRow(port, QString(), describePort(QFileInfo(devicePath(port)).fileName()), true);
        extraPort->clear();
    });
    slotButtons->addWidget(up);
    slotButtons->addWidget(down);
    slotButtons->addWidget(extraPort, 1);
    slotButtons->addWidget(add);
    auto *slotsBox = new QVBoxLayout;
    slotsBox->addWidget(slotTable);
    slotsBox->addLayout(slotButtons);
    form->addRow(buddyLabel(tr("Sl&ots:"), slotTable), slotsBox);

    record = new QLineEdit(profile.record);
    record->setPlaceholderText(tr("line.db, or postgresql://user@host/db (password in ~/.pgpass)"));
    record->setAccessibleName(tr("Record destination"));
    auto *test = new QPushButton(tr("&Test"));
    connect(test, &QPushButton::clicked, this, &StationSetup::testRecords);
    auto *recordRow = new QHBoxLayout;
    recordRow->addWidget(record, 1);
    recordRow->addWidget(test);
    form->addRow(buddyLabel(tr("&Records:"), record), recordRow);
    recordResult = new QLabel;
    recordResult->setObjectName(QStringLiteral("recordResult"));
    recordResult->setWordWrap(true);
    form->addRow(QString(), recordResult);
    // No serial numbers are shown as an empty field, and parsedSerial() turns an empty field back
    // into none.
    serial = new QLineEdit(profile.serial ? profile.serial->text() : QString());
    serial->setPlaceholderText(
        tr("none; e.g. pool=board,offset=0x100,format=le32,range=1000-99999"));
    serial->setAccessibleName(tr("Serial numbers"));
    serial->setToolTip(
        tr("Give every device its own number of a pool, written into its image: "
           "pool=NAME,offset=N,format=F[,width=W],range=FIRST-LAST[/STEP] or list=FILE, "
           "[,warn=PERCENT][,lease=N]. Formats le16 le32 le64 be16 be32 be64 dec hex for ranges, "
           "bytes text for lists. The record store hands the numbers out."));
    form->addRow(buddyLabel(tr("Serial numbers:"), serial), serial);
    serialInfo = new QLabel;
    serialInfo->setObjectName(QStringLiteral("serialInfo"));
    serialInfo->setWordWrap(true);
    serialInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QString(), serialInfo);
    connect(serial, &QLineEdit::textChanged, this, &StationSetup::serialChanged);
    // The record field matters to the serial line as well: a pool without a record destination is
    // reported as wrong, so the verdict has to be renewed when either text changes.
    connect(record, &QLineEdit::textChanged, this, &StationSetup::serialChanged);
    stationName = new QLineEdit(profile.stationName);
    stationName->setPlaceholderText(defaultStationName());
    form->addRow(tr("Station &name:"), stationName);
    spool = new QLineEdit(profile.spool);
    spool->setPlaceholderText(defaultSpoolPath());
    form->addRow(tr("S&pool:"), spool);
    timeout = new QDoubleSpinBox;
    // The special text is shown at the minimum of the range, so 0 reads as waiting for ever.
    // Raising the minimum would move that text to another value.
    timeout->setRange(0, 86400);
    timeout->setSpecialValueText(tr("wait for ever"));
    timeout->setSuffix(tr(" s"));
    timeout->setToolTip(tr("Give up on a device that shows no progress this long. A new "
                           "profile's follows the image chosen (three times its transfer at "
                           "115200 baud, at least 30 s) until you set one."));
    timeout->setValue(profile.timeoutSeconds);
    // A new profile's time-out fits the image chosen, until the engineer sets one.
    timeoutFollowsImage = path.isEmpty() && profile.timeoutSeconds == 0;
    // Connected after the profile's value is set, so that loading does not count as the engineer's
    // own choice and switch off following the image.
    connect(timeout, &QDoubleSpinBox::valueChanged, this, [this] { timeoutFollowsImage = false; });
    form->addRow(tr("Ti&me-out:"), timeout);
    retries = new QSpinBox;
    retries->setRange(0, 1000);
    retries->setValue(profile.retries);
    form->addRow(tr("Retries after a restart:"), retries);
    attempts = new QSpinBox;
    attempts->setRange(1, 1000);
    attempts->setValue(profile.attempts);
    form->addRow(tr("Failed attempts a device gets:"), attempts);
    again = new QCheckBox(tr("Flash a device &again that was flashed OK in this run"));
    again->setChecked(profile.again);
    form->addRow(QString(), again);
    locked = new QCheckBox(
        tr("&Locked: the operator cannot change the image, the slots or these settings"));
    locked->setChecked(profile.locked);
    form->addRow(QString(), locked);
    layout->addLayout(form);

    changeNote = new QLabel;
    changeNote->setObjectName(QStringLiteral("changeNote"));
    changeNote->setWordWrap(true);
    changeNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    changeNote->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    reloadButton = new QPushButton(tr("R&eload the profile"));
    reloadButton->setToolTip(
        tr("Read the profile again from its file; what was changed here is dropped"));
    // Closes the dialog with a result other than accepted or rejected and writes nothing, so
    // whoever opened it can tell that the profile is to be read again.
    connect(reloadButton, &QPushButton::clicked, this, [this] { done(Reload); });
    auto *changeRow = new QHBoxLayout;
    changeRow->addWidget(changeNote, 1);
    changeRow->addWidget(reloadButton);
    // Both stay hidden until saveAs() finds that the file was changed by someone else.
    changeNote->hide();
    reloadButton->hide();
    layout->addLayout(changeRow);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    // accept() is called only after the file is written. If the question is answered No or the
    // save fails, the dialog stays open with everything entered still in it.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (confirmLock() && save())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Has to come after all the fields are made: it writes to the image line, the pin box, the
    // serial line and the time-out, and through serialChanged() reads the record field.
    imageChanged();
    // Room for by-path port names beside their details, within a 1366×768 screen.
    const QSize room = screen()->availableGeometry().size() * 9 / 10;
    // With 1366×768 available, nine tenths are 1229×691, so the fixed 1200×680 applies; with
    // 1024×600 available the dialog gets 922×540.
    resize(std::min(1200, room.width()), std::min(680, room.height()));
}

// Appends a row and puts an item in all four cells. profile() uses the items of the first three
// without testing for null, so a row must not be added with cells left out.
void StationSetup::addSlotRow(const QString &port, const QString &label, const QString &details,
                              bool used)
{
    const int row = slotTable->rowCount();
    slotTable->insertRow(row);
    auto *use = new QTableWidgetItem;
    // The flags leave out ItemIsEditable: the box can be ticked but its cell takes no text. The
    // label and port items keep the default flags and can be edited in place.
    use->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    use->setCheckState(used ? Qt::Checked : Qt::Unchecked);
    slotTable->setItem(row, UseColumn, use);
    slotTable->setItem(row, LabelColumn, new QTableWidgetItem(label));
    auto *portItem = new QTableWidgetItem(port);
    portItem->setToolTip(port);
    slotTable->setItem(row, PortColumn, portItem);
    auto *info = new QTableWidgetItem(details);
    info->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    slotTable->setItem(row, DetailsColumn, info);
}

// Swaps the current row with its neighbour, by being -1 for up and 1 for down. The order matters
// beyond looks, since profile() lists the slots in row order and numbers those without a label by
// it.
void StationSetup::moveRow(int by)
{
    const int row = slotTable->currentRow();
    const int to = row + by;
    // The current row is -1 when none is selected. The first row moved up gives -1 as its target,
    // and the last of three rows moved down gives 3, so both are left where they are.
    if (row < 0 || to < 0 || to >= slotTable->rowCount())
        return;
    for (int c = 0; c < slotTable->columnCount(); ++c) {
        // takeItem() hands the item over without deleting it. Both are taken before either is set,
        // because setItem() deletes an item it finds in the cell. Tick, text, tooltip and flags
        // move along with the item.
        QTableWidgetItem *a = slotTable->takeItem(row, c);
        QTableWidgetItem *b = slotTable->takeItem(to, c);
        slotTable->setItem(row, c, b);
        slotTable->setItem(to, c, a);
    }
    // The selection follows the slot, so pressing the button again moves the same one further.
    slotTable->setCurrentCell(to, slotTable->currentColumn());
}

// Without a saved profile there is no folder to resolve against and the name is returned as typed,
// possibly relative; imageChanged() tests for that case.
QString StationSetup::inProfileFolder(const QString &name) const
{
    return path.isEmpty() ? name : fileIn(QFileInfo(path).absoluteDir(), name);
}

// Runs on every change of the text, so half-typed names pass through here and simply show as
// unreadable. The old hash is cleared first, so that no failing branch can leave the hash of an
// earlier image to be pinned.
void StationSetup::imageChanged()
{
    imageSha.clear();
    const QString name = inProfileFolder(image->text());
    QFile file(name);
    qint64 size = -1;
    if (name.isEmpty()) {
        imageInfo->setText(tr("no image chosen"));
    } else if (QDir::isRelativePath(name)) {
        imageInfo->setText(tr("relative to the profile's folder, which Save chooses: give the "
                              "whole path to see the image now"));
    } else if (!file.open(QIODevice::ReadOnly)) {
        imageInfo->setText(tr("cannot be read: %1").arg(file.errorString()));
    } else {
        size = file.size();
        imageSha = sha256Hex(file);
        imageInfo->setText(tr("%1 bytes, sha256 %2").arg(size).arg(imageSha));
    }
    imageInfo->setAccessibleName(imageInfo->text());
    // -1 means that the size is not known, and the checks of a serial number against the image are
    // then skipped. An empty file is a known size of 0 and is checked.
    imageBytes = imageSha.isEmpty() ? -1 : size;
    pin->setEnabled(!imageSha.isEmpty());
    // The image field's signal is connected before the serial fields are made, hence the test.
    if (serialInfo)
        serialChanged(); // the number must fit in this image
    if (timeoutFollowsImage) {
        // Without the blocker, setValue() would emit valueChanged, whose handler clears
        // timeoutFollowsImage, and the next image chosen would no longer adjust the time-out.
        const QSignalBlocker quiet(timeout);
        timeout->setValue(defaultTimeoutSeconds(size));
    }
}

// Has three outcomes: a pool; nothing with an empty problem, when no numbers are wanted; and
// nothing with a problem, when the text is wrong. Callers tell the last two apart by the problem
// alone, which is why it is cleared first. It must not be null.
std::optional<SerialPool> StationSetup::parsedSerial(QString *problem) const
{
    problem->clear();
    const QString text = serial->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // A list file is the profile's folder's, as the image is.
    const QDir folder = path.isEmpty() ? QDir::current() : QFileInfo(path).absoluteDir();
    std::optional<SerialPool> pool = SerialPool::fromText(text, folder, problem);
    if (pool && path.isEmpty() && !pool->listFile.isEmpty() &&
        QDir::isRelativePath(pool->listFile)) {
        *problem = tr("the list %1 is relative to the profile's folder, which Save chooses: save "
                      "the profile first, or give the whole path")
                       .arg(pool->listFile);
        return std::nullopt;
    }
    return pool;
}

// Only reports; the refusal to save is made separately in saveAs(). The text counts as wrong
// unless it reaches one of two good ends: a pool that fits and has a record destination, or an
// empty field.
void StationSetup::serialChanged()
{
    QString problem;
    const std::optional<SerialPool> pool = parsedSerial(&problem);
    QString said;
    bool wrong = true;
    if (pool) {
        const QString misfit = imageBytes >= 0 ? pool->imageProblem(imageBytes) : QString();
        if (!misfit.isEmpty()) {
            said = misfit;
        } else if (record->text().trimmed().isEmpty()) {
            said = tr("the record store hands the numbers out: set where records go above");
        } else {
            wrong = false;
            // The offset is shown in decimal, whatever way it was typed: 0x100 appears as 256.
            said = tr("pool %1: %2 numbers, written as %3 (%4 bytes) at offset %5 of the image")
                       .arg(pool->name)
                       .arg(pool->size())
                       .arg(SerialPool::formatName(pool->format))
                       .arg(pool->width)
                       .arg(pool->offset);
        }
    } else if (problem.isEmpty()) {
        wrong = false;
        said = tr("every device gets the same image");
    } else {
        said = problem;
    }
    serialInfo->setText(said);
    serialInfo->setAccessibleName(said);
    serialInfo->setStyleSheet(wrong ? QStringLiteral("color: #b00000") : QString());
}

// Reads the fields without judging them, so the result can be incomplete; saveAs() does the
// checking.
StationProfile StationSetup::profile() const
{
    StationProfile p;
    p.imagePath = image->text().trimmed();
    p.imageSha256 = pin->isChecked() ? imageSha : QString();
    int shown = 0;
    for (int row = 0; row < slotTable->rowCount(); ++row) {
        if (slotTable->item(row, UseColumn)->checkState() != Qt::Checked)
            continue;
        // Counts ticked rows, labelled or not. With the rows A (ticked), an unticked one and a
        // ticked one without a label, the last is called 2, not 3.
        ++shown;
        const QString label = slotTable->item(row, LabelColumn)->text().trimmed();
        p.slots.append({label.isEmpty() ? QString::number(shown) : label,
                        slotTable->item(row, PortColumn)->text().trimmed()});
    }
    p.record = recordWithoutPassword(record->text().trimmed());
    p.stationName = stationName->text().trimmed();
    p.spool = spool->text().trimmed();
    p.timeoutSeconds = timeout->value();
    p.retries = retries->value();
    p.attempts = attempts->value();
    p.again = again->isChecked();
    p.locked = locked->isChecked();
    QString ignored; // saveAs() says what is wrong with it
    // A faulty text yields the same empty value here as no text at all, so the reason must be
    // asked for again before saving, or the numbers would be dropped silently.
    p.serial = parsedSerial(&ignored);
    return path.isEmpty() ? p : p.inFolder(QFileInfo(path).absolutePath());
}

// Tries the destination as typed, without saving anything, and shows the outcome under the field.
// An empty field returns false too, since nothing was proven.
bool StationSetup::testRecords()
{
    QString problem;
    bool ok = false;
    const QString text = record->text().trimmed();
    const QString file = recordFile(text);
    if (text.isEmpty()) {
        problem = tr("No records are kept: the station flashes without proof of what it did.");
    } else if (!file.isEmpty() && QDir::isRelativePath(file) && path.isEmpty()) {
        problem = tr("%1 is relative to the profile's folder, which Save chooses: save the "
                     "profile first, or give the whole path.")
                      .arg(file);
    } else {
        const QString resolved =
            path.isEmpty() ? text : recordIn(QFileInfo(path).absolutePath(), text);
        DestinationProblem wrong;
        const std::optional<RecordDestination> dest = RecordDestination::parse(resolved, &wrong);
        problem = process::recordOptionProblem(wrong);
        if (dest) {
            const QString made = recordFile(resolved);
            // Must be asked before the store is opened, because opening can make the file. A
            // destination that is not a file has an empty name here and counts as there already,
            // so nothing is removed for it.
            const bool wasThere = made.isEmpty() || QFileInfo::exists(made);
            {
                // The inner block closes the store before the files it made are removed below.
                RecordStore store(*dest);
                ok = store.open(&problem, RecordStore::Access::Write);
            }
            if (ok)
                problem = tr("%1 takes records: connected, the table is there and a test row "
                             "was written and rolled back.")
                              .arg(dest->shown);
            // Only proven: the station makes the file when it starts.
            if (!wasThere) {
                // Runs only if the file was not there before the test, so an existing database is
                // left in place. It also runs after a failed open, which may have left a file
                // behind.
                for (const QString &suffix : sqliteFileSuffixes())
                    QFile::remove(made + suffix);
                if (ok)
                    problem += QLatin1Char(' ') + tr("The file was made for the test and removed "
                                                     "again; the station makes it when it starts.");
            }
        }
    }
    recordResult->setText(problem);
    recordResult->setAccessibleName(problem);
    recordResult->setStyleSheet(ok ? QString() : QStringLiteral("color: #b00000"));
    return ok;
}

// Asks only when the lock is ticked, and again on each such save. No is the default button, so
// pressing Enter does not lock the profile.
bool StationSetup::confirmLock()
{
    if (!locked->isChecked())
        return true;
    return QMessageBox::question(
               this, tr("Save the profile locked?"),
               tr("A locked profile is final for this window: once it is saved, the window "
                  "offers no Setup any more, and the image, the slots and the settings can be "
                  "changed only in the profile file itself (\"locked\": false).\n\nSave it "
                  "locked?"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// Asks for a file name only while the profile has none. The name chosen is not kept here: saveAs()
// stores it once the write has succeeded, so after a failed first save the next attempt asks
// again.
bool StationSetup::save()
{
    QString file = path;
    if (file.isEmpty()) {
        file = QFileDialog::getSaveFileName(this, tr("Save the station profile"), QString(),
                                            tr("Station profiles (*.kstation)"));
        if (file.isEmpty())
            return false;
        // A name typed as line3 becomes line3.kstation.
        if (!file.endsWith(QLatin1String(".kstation")))
            file += QStringLiteral(".kstation");
    }
    return saveAs(file);
}

// Tells the dialog what the file held when it was read; an empty value means that it held no
// readable profile. The separate flag keeps that apart from never having been told, in which case
// changedOnDisk() raises no objection.
void StationSetup::setOnDisk(const std::optional<StationProfile> &asRead)
{
    guarded = true;
    onDisk = asRead;
}

namespace
{

QString shownValue(const QString &value)
{
    return value.isEmpty() ? StationSetup::tr("none") : value;
}

// Gives label and port of each slot in order, such as "1 ttyUSB0, 2 ttyUSB1", so a changed order
// shows up as a change too.
QString shownSlots(const QList<StationProfile::Slot> &slotList)
{
    QStringList parts;
    for (const StationProfile::Slot &s : slotList)
        parts << QStringLiteral("%1 %2").arg(s.label, s.port);
    return parts.isEmpty() ? StationSetup::tr("none") : parts.join(QStringLiteral(", "));
}

} // namespace

// Names each differing setting by its key with the old and new value, such as "retries": 0 → 3. An
// empty result means no difference, and changedOnDisk() relies on that: a setting added to the
// profile has to be added here, or a change to it on disk would be overwritten unnoticed.
QString StationSetup::changesBetween(const StationProfile &before, const StationProfile &after)
{
    QStringList changes;
    auto changed = [&](const char *key, const QString &was, const QString &now) {
        // All three texts are filled in by one arg() call, so a percent sign with a digit inside a
        // path or label is not taken for a placeholder.
        if (was != now)
            changes << QStringLiteral("\"%1\": %2 → %3").arg(QLatin1String(key), was, now);
    };
    auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    auto number = [](double v) { return QString::number(v); };
    changed("locked", flag(before.locked), flag(after.locked));
    changed("image_sha256", shownValue(before.imageSha256), shownValue(after.imageSha256));
    changed("image", shownValue(before.imagePath), shownValue(after.imagePath));
    changed("slots", shownSlots(before.slots), shownSlots(after.slots));
    changed("record", shownValue(before.record), shownValue(after.record));
    changed("station_name", shownValue(before.stationName), shownValue(after.stationName));
    changed("spool", shownValue(before.spool), shownValue(after.spool));
    changed("timeout", number(before.timeoutSeconds), number(after.timeoutSeconds));
    changed("retries", number(before.retries), number(after.retries));
    changed("attempts", number(before.attempts), number(after.attempts));
    changed("again", flag(before.again), flag(after.again));
    changed("serial", shownValue(before.serial ? before.serial->text() : QString()),
            shownValue(after.serial ? after.serial->text() : QString()));
    return changes.join(QStringLiteral("; "));
}

// Returns why the file must not be overwritten, or an empty text if it may be. Writing to a file
// other than the one opened is not held up here.
QString StationSetup::changedOnDisk(const QString &file) const
{
    // Only the file the window read is guarded; one that is gone holds nothing to lose.
    if (!guarded || path.isEmpty() || !QFileInfo::exists(file) ||
        QFileInfo(file).absoluteFilePath() != QFileInfo(path).absoluteFilePath())
        return {};
    QString problem;
    const std::optional<StationProfile> now = StationProfile::load(file, &problem);
    // A file that cannot be loaded now is an objection only if it could be when it was read. If it
    // was already unreadable then, saving over it loses nothing that was seen here.
    if (!now)
        return onDisk ? tr("it cannot be read any more (%1)").arg(problem) : QString();
    // Compared with a default profile, so the message lists what the file sets. The leading words
    // keep the result from being empty even when the file holds only defaults.
    if (!onDisk)
        return tr("it holds a profile now: ") + changesBetween(StationProfile{}, *now);
    return changesBetween(*onDisk, *now);
}

// Checks for a change on disk first, then the contents, and writes last. False leaves the file
// unwritten by a failed check and the reason on show in the dialog.
bool StationSetup::saveAs(const QString &file)
{
    const StationProfile p = profile();
    if (const QString change = changedOnDisk(file); !change.isEmpty()) {
        const QString text =
            tr("Not saved: %1 changed on disk since it was read (%2). Reload it to see "
               "the change; what was changed here is then dropped.")
                .arg(QFileInfo(file).fileName(), change);
        changeNote->setText(text);
        changeNote->setAccessibleName(text);
        changeNote->show();
        reloadButton->show();
        return false;
    }
    QString problem;
    QString serialProblem;
    // Parsed a second time for the reason, which profile() dropped.
    parsedSerial(&serialProblem);
    // The first problem found ends the chain, so one is shown at a time. Writing the file is its
    // last link and is reached only when every check before it has passed; new checks belong ahead
    // of it.
    if (p.imagePath.isEmpty())
        problem = tr("Choose the image first.");
    else if (!serialProblem.isEmpty())
        problem = tr("Serial numbers: %1").arg(serialProblem);
    else if (p.serial && p.record.isEmpty())
        problem = tr("Serial numbers are handed out by the record store: set where records go.");
    // A station whose numbers would land past its image's end could never start.
    else if (const QString misfit =
                 p.serial && imageBytes >= 0 ? p.serial->imageProblem(imageBytes) : QString();
             !misfit.isEmpty())
        problem = tr("Serial numbers: %1").arg(misfit);
    else if (p.slots.isEmpty())
        problem = tr("Tick at least one port as a slot.");
    // A line whose records or spool have no folder could never start, and a locked one
    // would offer no Setup to mend it.
    else if (const QString missing = missingFolder(p, file); !missing.isEmpty())
        problem = missing;
    else if (!p.save(file, &problem))
        problem = tr("Not saved: ") + problem;
    if (!problem.isEmpty()) {
        recordResult->setText(problem);
        recordResult->setAccessibleName(problem);
        return false;
    }
    // Set only after the write. From here on relative names are resolved in this file's folder,
    // and a later save goes to it without asking.
    path = file;
    return true;
}

} // namespace kelvra
