#include "seriallease.h"

#include "recordjournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra
{

namespace
{

constexpr int Format = 1;
const QLatin1String HeaderKey("kelvra_serials");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray line(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// The first line, its own key first (a JSON object's keys are written sorted), so that even
// a first line cut short says whose it is.
QByteArray headerLine(const QString &store, const QString &holder, const QString &place)
{
    auto text = [](const QString &s) {
        const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    return "{\"" + QByteArray(HeaderKey.data()) + "\":" + QByteArray::number(Format) +
           ",\"store\":" + text(store) + ",\"holder\":" + text(holder) +
           ",\"place\":" + text(place) + "}\n";
}

// Where a lease file was made: the machine and the file's own path. A copy of it (to another
// station's folder, or a station cloned from a disk image) holds the same holder's numbers,
// which would go to two boards while the store is away.
QString placeOf(const QString &path)
{
    QString machine;
    for (const char *file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile id(QString::fromLatin1(file));
        if (id.open(QIODevice::ReadOnly)) {
            machine = QString::fromLatin1(id.readAll()).trimmed();
            if (!machine.isEmpty())
                break;
        }
    }
    if (machine.isEmpty())
        machine = QSysInfo::machineHostName();
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return machine + QLatin1Char(':') +
           (folder.isEmpty() ? info.absoluteFilePath()
                             : folder + QLatin1Char('/') + info.fileName());
}

bool syncFolder(const QString &file)
{
    const int dir = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

QString key(const QString &pool, const QString &uid)
{
    return pool + QLatin1Char('\n') + uid;
}

} // namespace

SerialLeaseFile::~SerialLeaseFile()
{
    if (fd >= 0)
        ::close(fd);
}

QString SerialLeaseFile::pathFor(const QString &journalPath)
{
    const QFileInfo info(journalPath);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".serials.jsonl"));
}

bool SerialLeaseFile::open(const QString &path, const QString &store, QString *error)
{
    QMutexLocker lock(&mutex);
    const QString folder = QFileInfo(path).absolutePath();
    if (!makePrivateFolders(folder)) {
        *error = QStringLiteral("serial lease %1: cannot create the folder %2: %3")
                     .arg(path, folder, systemError(errno));
        return false;
    }
    const QByteArray name = QFile::encodeName(path);
    const int f =
        ::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, PrivateFileMode);
    if (f < 0) {
        *error = QStringLiteral("serial lease %1: %2").arg(path, systemError(errno));
        return false;
    }
    auto refuse = [&](const QString &why) {
        ::close(f);
        *error = why;
        return false;
    };
    struct stat kind {
    };
    if (::fstat(f, &kind) != 0 || !S_ISREG(kind.st_mode))
        return refuse(QStringLiteral("serial lease %1: not a regular file").arg(path));
    // One holder at a time, even within one process (a station whose worker still hangs on
    // a store that does not answer, and a new one): two would give the same numbers.
    if (::flock(f, LOCK_EX | LOCK_NB) != 0)
        return refuse(QStringLiteral("serial lease %1 is held by another station of this "
                                     "machine, or one that has not let go of it yet")
                          .arg(path));
    const QByteArray bytes = readWhole(f);

    // The lines as written; what follows the last newline, and a last line that cannot be
    // read, is a write a power cut tore: never returned to its caller as done, so dropped.
    QList<QByteArray> lines = bytes.split('\n');
    qsizetype kept = bytes.size();
    if (!bytes.endsWith('\n')) {
        kept -= lines.last().size();
        lines.removeLast();
    } else {
        lines.removeLast(); // the empty piece after the last newline
    }
    QList<QJsonObject> objects;
    for (const QByteArray &l : std::as_const(lines)) {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(l, &parseError);
        objects.append(parseError.error == QJsonParseError::NoError && doc.isObject()
                           ? doc.object()
                           : QJsonObject());
    }
    bool torn = !bytes.endsWith('\n');
    // A last line whole but unreadable is torn too; a first line that is none of ours is
    // looked at below as what it is.
    if (!torn && lines.size() > 1 && objects.last().isEmpty()) {
        kept -= lines.last().size() + 1;
        lines.removeLast();
        objects.removeLast();
        torn = true;
    }

    QHash<QString, QStringList> available;
    QList<Given> untold;
    QHash<QString, QString> given;
    QString holderFound;
    QString madeAt; // the header's place
    const QString fileName = path;
    if (lines.isEmpty()) {
        // Absent or empty, or only its first line begun: nothing was ever leased into it.
        // Anything else without a first line of ours is some other file, left as it is.
        const QByteArray begun = "{\"" + QByteArray(HeaderKey.data()) + "\"";
        if (!bytes.isEmpty() && !bytes.startsWith(begun) && !begun.startsWith(bytes))
            return refuse(QStringLiteral("%1 is not a lease file of serial numbers; it is left "
                                         "as it is")
                              .arg(fileName));
    } else {
        const QJsonObject header = objects.first();
        if (!header.contains(HeaderKey))
            return refuse(QStringLiteral("%1 is not a lease file of serial numbers; it is left "
                                         "as it is")
                              .arg(fileName));
        if (header.value(HeaderKey).toInt() != Format)
            return refuse(QStringLiteral("serial lease %1 is in a format this version does not "
                                         "know (%2); it is left as it is")
                              .arg(fileName)
                              .arg(header.value(HeaderKey).toVariant().toString()));
        if (header.value(QLatin1String("store")).toString() != store)
            return refuse(QStringLiteral("serial lease %1 belongs to the record store %2, not to "
                                         "this one; it is left as it is")
                              .arg(fileName, header.value(QLatin1String("store")).toString()));
        holderFound = header.value(QLatin1String("holder")).toString();
        if (holderFound.isEmpty())
            return refuse(QStringLiteral("serial lease %1 names no holder; it is left as it is")
                              .arg(fileName));
        madeAt = header.value(QLatin1String("place")).toString();
        for (qsizetype i = 1; i < objects.size(); ++i) {
            const QJsonObject &o = objects.at(i);
            auto unreadable = [&]() {
                return refuse(QStringLiteral("serial lease %1 line %2 cannot be read; it is left "
                                             "as it is")
                                  .arg(fileName)
                                  .arg(i + 1));
            };
            if (o.contains(QLatin1String("leased"))) {
                const QString pool = o.value(QLatin1String("leased")).toString();
                const QJsonValue values = o.value(QLatin1String("values"));
                if (pool.isEmpty() || !values.isArray())
                    return unreadable();
                QStringList &list = available[pool];
                for (const QJsonValue &v : values.toArray()) {
                    if (v.toString().isEmpty())
                        return unreadable();
                    if (!list.contains(v.toString()))
                        list.append(v.toString());
                }
            } else if (o.contains(QLatin1String("given"))) {
                const Given g{o.value(QLatin1String("given")).toString(),
                              o.value(QLatin1String("value")).toString(),
                              o.value(QLatin1String("uid")).toString()};
                if (g.pool.isEmpty() || g.value.isEmpty() || g.uid.isEmpty())
                    return unreadable();
                available[g.pool].removeAll(g.value);
                untold.append(g);
                given.insert(key(g.pool, g.uid), g.value);
            } else if (o.contains(QLatin1String("told"))) {
                const QString pool = o.value(QLatin1String("told")).toString();
                const QString value = o.value(QLatin1String("value")).toString();
                if (pool.isEmpty() || value.isEmpty())
                    return unreadable();
                available[pool].removeAll(value);
                untold.removeIf([&](const Given &g) { return g.pool == pool && g.value == value; });
            } else {
                return unreadable();
            }
        }
    }

    if (!lines.isEmpty() && madeAt != placeOf(path))
        return refuse(
            QStringLiteral("serial lease %1 is a copy of another station's (made as %2): its "
                           "numbers are that station's; it is left as it is (remove it, and this "
                           "station leases numbers of its own)")
                .arg(fileName, madeAt));
    // Ours: the torn tail goes, so that what is appended next is a line of its own, and the
    // file says no more than what was done.
    if (torn && !lines.isEmpty()) {
        if (::ftruncate(f, kept) != 0 || ::fdatasync(f) != 0)
            return refuse(QStringLiteral("serial lease %1: cannot drop its torn last line: %2")
                              .arg(fileName, systemError(errno)));
    }
    if (lines.isEmpty()) {
        holderFound = QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                               QLatin1Char('0'));
        if (::ftruncate(f, 0) != 0 ||
            !writeFully(f, headerLine(store, holderFound, placeOf(path))) || ::fdatasync(f) != 0 ||
            !syncFolder(path)) {
            const int why = errno;
            [[maybe_unused]] const int cut = ::ftruncate(f, 0);
            return refuse(QStringLiteral("serial lease %1: %2").arg(fileName, systemError(why)));
        }
        lines.append(QByteArray());
    }
    if (fd >= 0)
        ::close(fd);
    fd = f;
    filePath = path;
    storeId = store;
    holderName = holderFound;
    // Every pool the file ever held numbers of, whether or not it holds any now.
    seen.clear();
    for (auto it = available.cbegin(); it != available.cend(); ++it)
        seen.insert(it.key());
    for (auto it = available.begin(); it != available.end();) {
        if (it->isEmpty())
            it = available.erase(it);
        else
            ++it;
    }
    leased = available;
    pending = untold;
    givenHere = given;
    this->lines = lines.size();
    return true;
}

bool SerialLeaseFile::knows(const QString &pool) const
{
    QMutexLocker lock(&mutex);
    return seen.contains(pool);
}

QStringList SerialLeaseFile::available(const QString &pool) const
{
    QMutexLocker lock(&mutex);
    return leased.value(pool);
}

QList<SerialLeaseFile::Given> SerialLeaseFile::untold() const
{
    QMutexLocker lock(&mutex);
    return pending;
}

std::optional<QString> SerialLeaseFile::givenTo(const QString &pool, const QString &uid) const
{
    QMutexLocker lock(&mutex);
    const auto it = givenHere.constFind(key(pool, uid));
    if (it == givenHere.cend())
        return std::nullopt;
    // Once told, the store says what the UID holds: it may have voided the number since.
    for (const Given &g : pending)
        if (g.pool == pool && g.value == *it && g.uid == uid)
            return *it;
    return std::nullopt;
}

bool SerialLeaseFile::appendLine(const QJsonObject &o, QString *error)
{
    if (fd < 0) {
        *error = QStringLiteral("no serial lease file");
        return false;
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::stat(QFile::encodeName(filePath).constData(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        *error = QStringLiteral("serial lease %1 was removed or replaced while the station ran")
                     .arg(filePath);
        return false;
    }
    if (!writeFully(fd, line(o)) || ::fdatasync(fd) != 0) {
        const int why = errno;
        // A line cut short by a full disk must not glue itself to the next one.
        [[maybe_unused]] const int cut = ::ftruncate(fd, held.st_size);
        *error = QStringLiteral("serial lease %1: %2").arg(filePath, systemError(why));
        return false;
    }
    ++lines;
    return true;
}

bool SerialLeaseFile::addLease(const QString &pool, const QStringList &values, QString *error)
{
    QMutexLocker lock(&mutex);
    // What replay could not read back would make the whole file unreadable.
    if (pool.isEmpty() || values.contains(QString())) {
        *error = QStringLiteral("a lease needs its pool and its numbers");
        return false;
    }
    seen.insert(pool);
    QStringList &list = leased[pool];
    QStringList fresh;
    for (const QString &v : values)
        if (!list.contains(v) && !fresh.contains(v))
            fresh.append(v);
    if (fresh.isEmpty()) {
        if (list.isEmpty())
            leased.remove(pool);
        return true;
    }
    if (!appendLine(QJsonObject{{"leased", pool}, {"values", QJsonArray::fromStringList(fresh)}},
                    error)) {
        if (list.isEmpty())
            leased.remove(pool);
        return false;
    }
    list.append(fresh);
    compact();
    return true;
}

void SerialLeaseFile::drop(const QString &pool, const QStringList &values)
{
    QMutexLocker lock(&mutex);
    const auto it = leased.find(pool);
    if (it == leased.end())
        return;
    for (const QString &v : values)
        it->removeAll(v);
    if (it->isEmpty())
        leased.erase(it);
}

bool SerialLeaseFile::give(const QString &pool, const QString &value, const QString &uid,
                           QString *error)
{
    QMutexLocker lock(&mutex);
    if (uid.isEmpty()) {
        *error = QStringLiteral("a number goes to a device's UID, and none was given");
        return false;
    }
    const auto it = leased.find(pool);
    // Only a number held here and not given yet: anything else may be another's.
    if (it == leased.end() || !it->contains(value)) {
        *error = QStringLiteral("%1 is not a number of pool %2 leased here and not given")
                     .arg(value, pool);
        return false;
    }
    if (!appendLine(QJsonObject{{"given", pool}, {"value", value}, {"uid", uid}}, error))
        return false;
    it->removeAll(value);
    if (it->isEmpty())
        leased.erase(it);
    pending.append(Given{pool, value, uid});
    givenHere.insert(key(pool, uid), value);
    return true;
}

bool SerialLeaseFile::told(const QString &pool, const QString &value, QString *error)
{
    QMutexLocker lock(&mutex);
    const bool waiting = std::any_of(pending.cbegin(), pending.cend(), [&](const Given &g) {
        return g.pool == pool && g.value == value;
    });
    const bool held = leased.value(pool).contains(value);
    if (!waiting && !held)
        return true; // nothing here to change
    if (!appendLine(QJsonObject{{"told", pool}, {"value", value}}, error))
        return false;
    pending.removeIf([&](const Given &g) { return g.pool == pool && g.value == value; });
    if (const auto it = leased.find(pool); it != leased.end()) {
        it->removeAll(value);
        if (it->isEmpty())
            leased.erase(it);
    }
    compact();
    return true;
}

// Writes the file anew with just what is held, once it has grown well past that and nothing
// waits to be told (a number given while the store was away stays on disk as it was written
// until the store knows it). A failure leaves the old file, which still says the same.
void SerialLeaseFile::compact()
{
    qint64 held = 0;
    for (const QStringList &values : std::as_const(leased))
        held += values.size();
    if (!pending.isEmpty() || lines <= 4 * held + 64)
        return;
    QByteArray whole = headerLine(storeId, holderName, placeOf(filePath));
    qint64 count = 1;
    // A pool with nothing held keeps its line: the file still knows it leased numbers of it.
    QStringList pools(seen.cbegin(), seen.cend());
    pools.sort();
    for (const QString &pool : std::as_const(pools)) {
        whole += line(QJsonObject{{"leased", pool},
                                  {"values", QJsonArray::fromStringList(leased.value(pool))}});
        ++count;
    }
    // Through a symbolic link, the file it names is replaced, not the link.
    const QString canonical = QFileInfo(filePath).canonicalFilePath();
    const QString target = canonical.isEmpty() ? filePath : canonical;
    const QByteArray name = QFile::encodeName(target + QStringLiteral(".new-%1").arg(::getpid()));
    const int f =
        ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, PrivateFileMode);
    if (f < 0)
        return;
    // Held before it takes the name, so that no other opener finds it free in between.
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        ::unlink(name.constData());
        ::close(f);
        return;
    }
    struct stat old {
    };
    if (::fstat(fd, &old) == 0) {
        [[maybe_unused]] const int kept = ::fchmod(f, (old.st_mode & 0060) | PrivateFileMode);
    }
    if (!writeFully(f, whole) || ::fdatasync(f) != 0 ||
        ::rename(name.constData(), QFile::encodeName(target).constData()) != 0) {
        ::unlink(name.constData());
        ::close(f);
        return;
    }
    syncFolder(target);
    ::close(fd);
    fd = f;
    lines = count;
}

} // namespace kelvra
