#pragma once

#include "flashrecord.h"

#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

namespace kelvra
{

// Records on local disk from the moment a station reports an ending until the store has
// committed them: a station that is killed, loses its terminal, crashes or loses power
// writes them at its next start. One JSON line a record, appended and synced; a record the
// store took is followed by a line {"committed": KEY}, and once every record in the file is
// committed the file is emptied. Writing a record twice is harmless (its key), so replaying
// a record whose commit line never made it to disk costs nothing.
//
// A journal belongs to one process at a time (a lock on the file): a second station on the
// same machine and store takes the next free file (NAME-2.jsonl, …), and adopts the records
// of any such file that nobody holds.
//
// A journal names its store in a first line of its own ({"kelvra_journal": 1, "store": ID},
// written with its first record), so a journal is only ever replayed into the store it was
// made for. A file given as a journal is used only when it is absent, empty or a journal of
// that store; anything else (notes, a database, another store's journal) is left as it is
// and refused. A journal without that first line, from before it existed, is taken when every
// line of it is a record or a commit note, and is given the line at once.
// Writes all of `bytes` to `fd` (unbuffered, short writes continued); false, with errno
// set, when the system refused some of it.
bool writeFully(int fd, const QByteArray &bytes);
// The whole of the file open at `fd`, from its start; nothing for what is not a regular file
// (/dev/full would read as endless zeros).
QByteArray readWhole(int fd);

// Records name every board and station: the files and folders they live in are the user's
// alone unless the user's umask is stricter still (a group given access keeps it: existing
// files and folders are never changed).
constexpr int PrivateFileMode = 0600;
constexpr int PrivateFolderMode = 0700;
// Creates `folder` and any missing parent with PrivateFolderMode; false with errno set.
bool makePrivateFolders(const QString &folder);

struct JournalContents;

class RecordJournal
{
public:
    RecordJournal() = default;
    ~RecordJournal();
    RecordJournal(const RecordJournal &) = delete;
    RecordJournal &operator=(const RecordJournal &) = delete;

    // Where a station's journal for a store (RecordDestination::identity) lives by default:
    // in $XDG_STATE_HOME/kelvra-flash (~/.local/state/kelvra-flash), one file per store.
    static QString defaultPath(const QString &destinationIdentity);

    // Opens and locks `path`, or with `numbered` the first free of path, path-2, …, as the
    // journal of the store `store` (RecordDestination::identity); reads the records it and any
    // unheld numbered sibling of the same store still hold. False with `error` when the file
    // cannot be used, is no journal of `store` (left untouched) or, not numbered, another
    // process holds it.
    bool open(const QString &path, bool numbered, const QString &store, QString *error);
    QString path() const { return filePath; }

    // Records from earlier runs that the store has not committed, oldest first. Lines that
    // could not be read (a write cut short by a power cut) are not returned: they are kept
    // in setAsidePath() before anything empties the journal.
    QList<FlashRecord> leftOver() const { return left; }
    int unreadableLines() const { return unreadable; }
    QString setAsidePath() const { return filePath + QStringLiteral(".unreadable"); }
    // The journal had no first line naming its store (written before it had one) and was
    // given it.
    bool upgraded() const { return headerAdded; }

    // Appends and syncs; false with `error` when the record did not reach the disk, or the
    // file was removed or replaced (what is appended there nobody finds again).
    bool append(const FlashRecord &record, QString *error);
    // The file held is still the one its name gives.
    bool inPlace() const;
    // The store has the record: marks it, and empties the file when nothing is outstanding.
    void committed(const QString &key);
    // Sets disk space aside past the file's end, so that the records of the boards being
    // flashed can be appended even when the disk fills up meanwhile. False, with `error`, when
    // there is no room; true as well where the file system cannot set space aside (appends
    // are then checked as they come).
    bool reserve(QString *error);
    static constexpr qint64 ReservedBytes = 256 * 1024; // a record and its commit line: < 1 KiB

private:
    bool take(const QString &path, QString *error);
    bool inPlaceLocked() const;
    bool reserveLocked(QString *error);
    void adopt(const JournalContents &contents, bool own, QList<FlashRecord> &records);
    bool addHeader(const QByteArray &bytes, QString *error);
    bool setAside(const QList<QByteArray> &lines, QString *error);
    bool writeAll(const QByteArray &bytes, bool sync);

    mutable QMutex mutex;
    int fd = -1;
    long heldBy = 0; // the process holding the file we could not take
    QString filePath;
    QString storeId;
    QList<FlashRecord> left;
    int unreadable = 0;
    bool headerAdded = false;
    QSet<QString> outstanding; // keys of records in the file not yet committed
};

} // namespace kelvra
