#include "recordjournal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra
{

namespace
{

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The numbered siblings of a journal: line-2.jsonl for line.jsonl.
QString numberedPath(const QString &path, int n)
{
    if (n == 1)
        return path;
    const QFileInfo info(path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    return info.dir().filePath(info.completeBaseName() + QStringLiteral("-%1").arg(n) + suffix);
}

// Another process's lock on the whole file, or 0 when there is none (or it is ours).
pid_t holder(int fd)
{
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid;
}

bool lockFile(int fd)
{
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

constexpr int Format = 1;
const QLatin1String HeaderKey("kelvra_journal");

QByteArray headerLine(const QString &store)
{
    return QJsonDocument(QJsonObject{{HeaderKey, Format}, {"store", store}})
               .toJson(QJsonDocument::Compact) +
           '\n';
}

} // namespace

// A file's lines, sorted.
struct JournalContents {
    bool empty = true;   // no line but blank ones
    bool header = false; // its first line names a store
    int format = 0;
    QString store;
    QList<FlashRecord> records; // in file order, committed ones too
    QSet<QString> committedKeys;
    QList<QByteArray> unreadable;

    qsizetype waiting() const
    {
        QSet<QString> keys;
        for (const FlashRecord &r : records)
            if (!committedKeys.contains(r.key()))
                keys.insert(r.key());
        return keys.size();
    }
};

namespace
{

JournalContents parse(const QByteArray &bytes)
{
    JournalContents c;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (c.empty && o.contains(HeaderKey)) {
            c.empty = false;
            c.header = true;
            c.format = o.value(HeaderKey).toInt();
            c.store = o.value(QLatin1String("store")).toString();
            continue;
        }
        c.empty = false;
        if (o.contains(QLatin1String("committed"))) {
            c.committedKeys.insert(o.value(QLatin1String("committed")).toString());
            continue;
        }
        QString why;
        const std::optional<FlashRecord> r = FlashRecord::fromJson(o, &why);
        if (r)
            c.records.append(*r);
        else
            c.unreadable.append(line);
    }
    return c;
}

// Why a file holding `c` must not be used as the journal of `store`; empty when it may.
// Lines cut short in a journal are a power cut's doing; in a file that does not say it is a
// journal they mean it is something else (notes, a database).
QString refusal(const QString &path, const JournalContents &c, const QString &store)
{
    if (c.empty)
        return {};
    if (c.header && c.format != Format)
        return QStringLiteral(
                   "journal %1 is in a format this version does not know (%2); it is left as it is")
            .arg(path)
            .arg(c.format);
    if (c.header && c.store != store)
        return QStringLiteral(
                   "journal %1 belongs to the record store %2, not to this one (%3 records in it "
                   "wait "
                   "for that store); it is left as it is: give that store with --record to write "
                   "them, or give another --journal")
            .arg(path, c.store)
            .arg(c.waiting());
    // This version names the store in the first line of every journal it writes: a file whose
    // records carry a run (made by this version) and that names no store is a spool, whose
    // records belong to the store they were spooled from.
    if (!c.header && std::any_of(c.records.cbegin(), c.records.cend(),
                                 [](const FlashRecord &r) { return !r.run.isEmpty(); }))
        return QStringLiteral(
                   "%1 is a spool of records, not a journal: it names no store, and its records "
                   "may be "
                   "for another; it is left as it is: write them with --record STORE --import %1, "
                   "and give --journal a new file")
            .arg(path);
    if (!c.header && !c.unreadable.isEmpty())
        return QStringLiteral("%1 is not a journal of records (%2 of its lines are none); it is "
                              "left as it is: "
                              "give --journal a new file, or an empty one")
            .arg(path)
            .arg(c.unreadable.size());
    return {};
}

} // namespace

RecordJournal::~RecordJournal()
{
    if (fd >= 0)
        ::close(fd);
}

QString RecordJournal::defaultPath(const QString &destinationIdentity)
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(destinationIdentity.toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16));
    return state + QStringLiteral("/kelvra-flash/journal-") + id + QStringLiteral(".jsonl");
}

bool makePrivateFolders(const QString &folder)
{
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    qsizetype at = 0;
    while (at >= 0) {
        at = absolute.indexOf(QLatin1Char('/'), at + 1);
        const QByteArray part = QFile::encodeName(at < 0 ? absolute : absolute.left(at));
        struct stat there {
        };
        if (::stat(part.constData(), &there) != 0 &&
            ::mkdir(part.constData(), PrivateFolderMode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {
    };
    if (::stat(QFile::encodeName(absolute).constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool RecordJournal::open(const QString &path, bool numbered, const QString &store, QString *error)
{
    storeId = store;
    const QString folder = QFileInfo(path).absolutePath();
    if (!makePrivateFolders(folder)) {
        *error = QStringLiteral("journal %1: cannot create the folder %2: %3")
                     .arg(path, folder, systemError(errno));
        return false;
    }
    constexpr int MostStations = 64;
    for (int n = 1; n <= (numbered ? MostStations : 1); ++n) {
        QString problem;
        if (take(numberedPath(path, n), &problem))
            break;
        if (!problem.isEmpty()) {
            *error = problem;
            return false;
        }
    }
    if (fd < 0) {
        *error = numbered ? QStringLiteral("journal %1: %2 stations hold its files already")
                                .arg(path)
                                .arg(MostStations)
                          : QStringLiteral("journal %1 is held by another station (pid %2)")
                                .arg(path)
                                .arg(heldBy);
        return false;
    }
    // Looked at again now that it is ours: another station may have written it meanwhile.
    const QByteArray bytes = readWhole(fd);
    const JournalContents mine = parse(bytes);
    QString problem = refusal(filePath, mine, storeId);
    if (problem.isEmpty() && !mine.unreadable.isEmpty())
        setAside(mine.unreadable, &problem);
    if (problem.isEmpty() && !mine.empty && !mine.header)
        addHeader(bytes, &problem);
    if (!problem.isEmpty()) {
        ::close(fd);
        fd = -1;
        *error = problem;
        return false;
    }
    unreadable += int(mine.unreadable.size());
    adopt(mine, true, left);
    // A line cut short by a power cut must not swallow the next record appended after it.
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        writeAll("\n", true);
    if (!numbered)
        return true;
    // Files of stations that ended without writing everything and did not come back.
    for (int n = 1; n <= MostStations; ++n) {
        const QString other = numberedPath(path, n);
        if (other == filePath || !QFileInfo::exists(other))
            continue;
        const int ofd = ::open(QFile::encodeName(other).constData(), O_RDWR | O_CLOEXEC);
        if (ofd < 0)
            continue;
        if (lockFile(ofd)) {
            const JournalContents theirs = parse(readWhole(ofd));
            QString why;
            // Not ours (written by something else, or a newer version): left as it is.
            bool kept = refusal(other, theirs, storeId).isEmpty();
            if (kept && !theirs.unreadable.isEmpty()) {
                kept = setAside(theirs.unreadable, &why);
                unreadable += kept ? int(theirs.unreadable.size()) : 0;
            }
            QList<FlashRecord> adopted;
            if (kept)
                adopt(theirs, false, adopted);
            for (const FlashRecord &r : std::as_const(adopted)) {
                kept = append(r, &why) && kept;
                left.append(r);
            }
            if (kept)
                ::unlink(QFile::encodeName(other).constData());
        }
        ::close(ofd);
    }
    return true;
}

// Opens and locks one file. False with an empty `error` when another process holds it.
bool RecordJournal::take(const QString &path, QString *error)
{
    const int f = ::open(QFile::encodeName(path).constData(),
                         O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, PrivateFileMode);
    if (f < 0) {
        *error = QStringLiteral("journal %1: %2").arg(path, systemError(errno));
        return false;
    }
    struct stat kind {
    };
    if (::fstat(f, &kind) != 0 || !S_ISREG(kind.st_mode)) {
        ::close(f);
        *error = QStringLiteral("journal %1: not a regular file").arg(path);
        return false;
    }
    // Looked at before the lock: a file that is not this store's journal is refused as what it
    // is, whoever holds it (SQLite locks a database a station has open).
    if (const QString no = refusal(path, parse(readWhole(f)), storeId); !no.isEmpty()) {
        ::close(f);
        *error = no;
        return false;
    }
    if (!lockFile(f)) {
        const int why = errno;
        const pid_t pid = holder(f);
        ::close(f);
        if (why == EACCES || why == EAGAIN) {
            heldBy = pid;
            return false;
        }
        *error = QStringLiteral("journal %1: %2").arg(path, systemError(why));
        return false;
    }
    // A station adopting this file may have removed it between our open and our lock: what
    // we hold would then be a file nobody finds again.
    struct stat held {
    }, named{};
    if (::fstat(f, &held) != 0 || ::stat(QFile::encodeName(path).constData(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        ::close(f);
        return take(path, error);
    }
    fd = f;
    filePath = path;
    return true;
}

// The records of a file not yet committed, each once; those of our own file are outstanding.
void RecordJournal::adopt(const JournalContents &contents, bool own, QList<FlashRecord> &records)
{
    QMutexLocker lock(&mutex);
    for (const FlashRecord &r : contents.records) {
        const QString key = r.key();
        if (contents.committedKeys.contains(key) || outstanding.contains(key))
            continue;
        if (own)
            outstanding.insert(key);
        records.append(r);
    }
}

// A journal from before journals named their store gets that first line: the whole is
// written to a new file beside it, which then takes its name, so a crash leaves the old file
// or the new one, never half of either.
bool RecordJournal::addHeader(const QByteArray &bytes, QString *error)
{
    // Through a symbolic link, the file it names is replaced, not the link.
    const QString canonical = QFileInfo(filePath).canonicalFilePath();
    const QString target = canonical.isEmpty() ? filePath : canonical;
    const QByteArray name = QFile::encodeName(target + QStringLiteral(".new-%1").arg(::getpid()));
    auto fail = [&](int why, int f) {
        if (f >= 0) {
            ::unlink(name.constData());
            ::close(f);
        }
        *error = QStringLiteral(
                     "journal %1: cannot add the line naming its store: %2 (it is left as it was)")
                     .arg(filePath, systemError(why));
        return false;
    };
    const int f =
        ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, PrivateFileMode);
    if (f < 0)
        return fail(errno, -1);
    // Whom the old file let read it stays so, others aside: records are not everybody's.
    struct stat old {
    };
    if (::fstat(fd, &old) == 0) {
        [[maybe_unused]] const int kept = ::fchmod(f, (old.st_mode & 0060) | PrivateFileMode);
    }
    QByteArray whole = headerLine(storeId) + bytes;
    if (!whole.endsWith('\n'))
        whole += '\n';
    if (!lockFile(f) || !writeFully(f, whole) || ::fdatasync(f) != 0 ||
        ::rename(name.constData(), QFile::encodeName(target).constData()) != 0)
        return fail(errno, f);
    const int dir = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    ::close(fd);
    fd = f;
    headerAdded = true;
    return true;
}

// Lines no record could be read from go to a file beside the journal before anything empties
// it; each line once, however often the journal is opened before that.
bool RecordJournal::setAside(const QList<QByteArray> &lines, QString *error)
{
    const QByteArray name = QFile::encodeName(setAsidePath());
    QSet<QByteArray> there;
    {
        QFile kept(setAsidePath());
        if (kept.open(QIODevice::ReadOnly))
            for (const QByteArray &line : kept.readAll().split('\n'))
                there.insert(line);
    }
    QByteArray out;
    for (const QByteArray &line : lines) {
        if (there.contains(line))
            continue;
        there.insert(line);
        out += line + '\n';
    }
    if (out.isEmpty())
        return true;
    const int f =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PrivateFileMode);
    const bool ok = f >= 0 && writeFully(f, out) && ::fdatasync(f) == 0;
    const int why = errno;
    if (f >= 0)
        ::close(f);
    if (!ok)
        *error = QStringLiteral("journal %1: its unreadable lines cannot be kept aside in %2: %3 "
                                "(it is left as it was)")
                     .arg(filePath, setAsidePath(), systemError(why));
    return ok;
}

QByteArray readWhole(int from)
{
    QByteArray bytes;
    char buffer[65536];
    struct stat st {
    };
    if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode))
        return bytes;
    ::lseek(from, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

bool writeFully(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool RecordJournal::writeAll(const QByteArray &bytes, bool sync)
{
    return writeFully(fd, bytes) && (!sync || ::fdatasync(fd) == 0);
}

bool RecordJournal::append(const FlashRecord &record, QString *error)
{
    QMutexLocker lock(&mutex);
    if (fd < 0) {
        *error = QStringLiteral("no journal");
        return false;
    }
    if (!inPlaceLocked()) {
        *error = QStringLiteral("journal %1 was removed or replaced while the station ran")
                     .arg(filePath);
        return false;
    }
    QByteArray line = record.jsonLine();
    struct stat before {
    };
    const bool sized = ::fstat(fd, &before) == 0;
    // The first record says whose it is.
    if (sized && before.st_size == 0)
        line.prepend(headerLine(storeId));
    if (!writeAll(line, true)) {
        const int why = errno;
        // A line cut short by a full disk must not glue itself to the next record.
        if (sized) {
            [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
        }
        *error = QStringLiteral("journal %1: %2").arg(filePath, systemError(why));
        return false;
    }
    outstanding.insert(record.key());
    return true;
}

bool RecordJournal::inPlace() const
{
    QMutexLocker lock(&mutex);
    return inPlaceLocked();
}

bool RecordJournal::inPlaceLocked() const
{
    struct stat held {
    }, named{};
    return fd >= 0 && ::fstat(fd, &held) == 0 &&
           ::stat(QFile::encodeName(filePath).constData(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

bool RecordJournal::reserve(QString *error)
{
    QMutexLocker lock(&mutex);
    return reserveLocked(error);
}

bool RecordJournal::reserveLocked(QString *error)
{
    struct stat st {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *error = QStringLiteral("journal %1: %2").arg(filePath, systemError(errno));
        return false;
    }
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, ReservedBytes) == 0)
        return true;
    const int why = errno;
    if (why == EOPNOTSUPP || why == ENOSYS)
        return true;
    *error = QStringLiteral("journal %1: %2").arg(filePath, systemError(why));
    return false;
}

void RecordJournal::committed(const QString &key)
{
    QMutexLocker lock(&mutex);
    if (fd < 0 || !outstanding.remove(key))
        return;
    if (outstanding.isEmpty()) {
        // Everything in the file is in the store: start afresh. A crash before this costs
        // a replay of records the store ignores. Emptying it gave back the space set aside
        // for boards in flight: take it again.
        if (::ftruncate(fd, 0) == 0) {
            QString ignored;
            reserveLocked(&ignored);
            return;
        }
    }
    // Unsynced: a commit line lost with the power makes its record a harmless replay.
    writeAll(QJsonDocument(QJsonObject{{"committed", key}}).toJson(QJsonDocument::Compact) + '\n',
             false);
}

} // namespace kelvra
