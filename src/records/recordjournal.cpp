#include "recordjournal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {

namespace {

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
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid;
}

bool lockFile(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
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
        QCryptographicHash::hash(destinationIdentity.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    return state + QStringLiteral("/kelvra-flash/journal-") + id + QStringLiteral(".jsonl");
}

bool RecordJournal::open(const QString &path, bool numbered, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("journal %1: cannot create the folder %2").arg(path, folder);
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
        *error = numbered ? QStringLiteral("journal %1: %2 stations hold its files already").arg(path).arg(MostStations)
                          : QStringLiteral("journal %1 is held by another station (pid %2)").arg(path).arg(heldBy);
        return false;
    }
    read(fd, left);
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
            QList<FlashRecord> adopted;
            read(ofd, adopted);
            bool kept = true;
            for (const FlashRecord &r : std::as_const(adopted)) {
                if (outstanding.contains(r.key()))
                    continue;
                QString why;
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
    const int f = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f < 0) {
        *error = QStringLiteral("journal %1: %2").arg(path, systemError(errno));
        return false;
    }
    struct stat kind {};
    if (::fstat(f, &kind) != 0 || !S_ISREG(kind.st_mode)) {
        ::close(f);
        *error = QStringLiteral("journal %1: not a regular file").arg(path);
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
    struct stat held {}, named {};
    if (::fstat(f, &held) != 0 || ::stat(QFile::encodeName(path).constData(), &named) != 0
        || held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        ::close(f);
        return take(path, error);
    }
    fd = f;
    filePath = path;
    return true;
}

void RecordJournal::read(int from, QList<FlashRecord> &records)
{
    QByteArray bytes;
    char buffer[65536];
    struct stat st {};
    if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode))
        return; // /dev/full as a sibling would read as endless zeros
    ::lseek(from, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    QSet<QString> committedKeys;
    QList<FlashRecord> found;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains(QLatin1String("committed"))) {
            committedKeys.insert(o.value(QLatin1String("committed")).toString());
            continue;
        }
        QString why;
        const std::optional<FlashRecord> r = FlashRecord::fromJson(o, &why);
        if (!r) {
            ++unreadable;
            continue;
        }
        found.append(*r);
    }
    QMutexLocker lock(&mutex);
    for (const FlashRecord &r : std::as_const(found)) {
        const QString key = r.key();
        if (committedKeys.contains(key) || outstanding.contains(key))
            continue;
        if (from == fd)
            outstanding.insert(key);
        records.append(r);
    }
    // A line cut short by a power cut must not swallow the next record appended after it.
    if (from == fd && !bytes.isEmpty() && !bytes.endsWith('\n'))
        writeAll("\n", true);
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
    const QByteArray line = record.jsonLine();
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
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

bool RecordJournal::reserve(QString *error)
{
    QMutexLocker lock(&mutex);
    return reserveLocked(error);
}

bool RecordJournal::reserveLocked(QString *error)
{
    struct stat st {};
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
    writeAll(QJsonDocument(QJsonObject{{"committed", key}}).toJson(QJsonDocument::Compact) + '\n', false);
}

} // namespace kelvra
