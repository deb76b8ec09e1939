/*
 * Runs child processes and a throwaway database cluster with blocking waits, so that a test reads
 * as a straight sequence of steps. Each whole line of a program's standard output is consumed
 * once: waitFor() moves it from the pipe into `out` and `seen`, and finish() drains what is left
 * after the exit. The server class drives PostgreSQL's own command line tools through run(), and
 * start() has to succeed before url() or connect() is of use. stop() and restart() work on the
 * same data folder and port, so a test can take the database away and bring it back with its rows.
 */
#pragma once
// Programs under test as separate processes (their output read line by line as it comes),
// rows read back with plain SQL, and a PostgreSQL server of the test's own.

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QVariant>

#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fixture
{

inline QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A program under test whose standard output is read line by line as it comes.
class Program
{
public:
    Program(const QString &bin, const QStringList &args, const QProcessEnvironment &env = {})
    {
        // An empty environment means the child inherits the test's own.
        if (!env.isEmpty())
            proc.setProcessEnvironment(env);
        proc.start(bin, args);
        proc.waitForStarted();
    }
    ~Program()
    {
        // A terminate request first, so that the program can shut down in its own way; after 3
        // seconds it is killed. The last wait collects the process before `proc` is destroyed.
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(3000))
                proc.kill();
            proc.waitForFinished();
        }
    }
    // The next JSON object on stdout for which `want` holds; earlier ones are kept in `seen`.
    QJsonObject waitFor(const std::function<bool(const QJsonObject &)> &want, int ms = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (proc.canReadLine()) {
                const QByteArray line = proc.readLine();
                out += QString::fromLocal8Bit(line);
                // A line that is no JSON object becomes an empty one: it still lands in `seen` and
                // is passed to `want`, which must cope with missing keys.
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                seen << o;
                if (want(o))
                    return o;
            }
            // Checked only once the buffered lines are used up, so what a program printed just
            // before it ended is still found.
            if (clock.elapsed() > ms || proc.state() == QProcess::NotRunning) {
                if (ms > 0) { // what the program said helps more than an empty object
                    err += QString::fromLocal8Bit(proc.readAllStandardError());
                    qWarning("waited %d ms in vain; stderr so far: %s", ms, qPrintable(err));
                }
                return {};
            }
            proc.waitForReadyRead(100);
        }
    }
    QJsonObject waitForDone(const QString &uid, int ms = 20000)
    {
        // Lines already consumed are not searched again: a "done" that an earlier wait passed over
        // is found only in `seen`.
        return waitFor(
            [&](const QJsonObject &o) { return o["event"] == "done" && o["uid"] == uid; }, ms);
    }
    // Waits until standard error holds `text`.
    bool waitForError(const QString &text, int ms = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        // `err` keeps growing over the program's life, so text that came before this call counts
        // at once.
        while (!err.contains(text)) {
            if (clock.elapsed() > ms || proc.state() == QProcess::NotRunning) {
                qWarning("no \"%s\" on stderr: %s", qPrintable(text), qPrintable(err));
                return false;
            }
            // This waits on standard output, the current read channel; standard error is picked up
            // after each round, at most about 50 ms later. Lines arriving on standard output
            // meanwhile stay buffered for waitFor().
            proc.waitForReadyRead(50);
            err += QString::fromLocal8Bit(proc.readAllStandardError());
        }
        return true;
    }
    // Returns the exit code, or -1 when the program is still running after `ms` or ended by a
    // crash.
    int finish(int ms = 10000)
    {
        if (!proc.waitForFinished(ms))
            return -1;
        // Nothing matches and the time is 0, so this files the remaining whole lines in `seen` and
        // returns without a warning. A last line without a newline is left for the read below.
        waitFor([](const QJsonObject &) { return false; }, 0); // the lines left
        out += QString::fromLocal8Bit(proc.readAllStandardOutput());
        err += QString::fromLocal8Bit(proc.readAllStandardError());
        return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }
    void signal(int sig) { ::kill(pid_t(proc.processId()), sig); }

    QProcess proc;
    QList<QJsonObject> seen;
    QString out;
    QString err;
};

inline QList<QVariantList> rows(QSqlDatabase db, const QString &sql)
{
    QList<QVariantList> result;
    QSqlQuery q(db);
    if (!q.exec(sql))
        qWarning() << q.lastError().text();
    // After a failed query next() is false at once, so the caller gets an empty list, as for a
    // query without rows.
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        result << row;
    }
    return result;
}

inline int freeLoopbackPort()
{
    // The address is zeroed, so the bind asks for port 0 and the system picks a free one;
    // getsockname() then tells which. The socket is closed again so that the server can bind that
    // port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A PostgreSQL server of our own: a fresh cluster in a temporary folder, on a free loopback
// port, run as an unprivileged user, stopped when done.
class PostgresServer
{
public:
    bool start()
    {
        const QStringList versions =
            QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (versions.isEmpty()) {
            problem = "PostgreSQL is not installed (Debian package postgresql)";
            return false;
        }
        bin = "/usr/lib/postgresql/" + versions.last() + "/bin/";
        // PostgreSQL's server tools refuse to run as root, so a test run as root hands them to the
        // postgres user. That user must own the temporary folder, which QTemporaryDir opens to its
        // creator alone, to put the cluster, the log and the socket there.
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam("postgres");
            if (!pw) {
                problem = "no postgres user to run the server as";
                return false;
            }
            asUser = {"--reuid=" + QString::number(pw->pw_uid),
                      "--regid=" + QString::number(pw->pw_gid), "--clear-groups"};
            for (const QString &path : {dir.path()})
                if (::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) != 0)
                    return false;
        }
        port = freeLoopbackPort();
        const QString data = dir.filePath("data");
        if (!run("initdb", {"-D", data, "-A", "trust", "-U", "kelvra", "--no-sync"}))
            return false;
        // -w returns only when the server accepts connections, which createdb below relies on.
        if (!run("pg_ctl", {"-D", data, "-l", dir.filePath("server.log"), "-w", "-o",
                            QString("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                                .arg(port)
                                .arg(dir.path()),
                            "start"}))
            return false;
        // Set before createdb runs: should that fail, the destructor still stops the server.
        running = true;
        return run("createdb",
                   {"-h", "127.0.0.1", "-p", QString::number(port), "-U", "kelvra", "line"});
    }
    bool stop()
    {
        if (!running)
            return true;
        // Cleared first, so a stop() by the test makes the one in the destructor do nothing. Fast
        // mode disconnects open clients instead of waiting for them to leave.
        running = false;
        return run("pg_ctl", {"-D", dir.filePath("data"), "-w", "-m", "fast", "stop"});
    }
    // Starts the existing cluster again after a stop(); it does not stop a running one. The port
    // is unchanged, so url() stays valid.
    bool restart()
    {
        running =
            run("pg_ctl", {"-D", dir.filePath("data"), "-l", dir.filePath("server.log"), "-w", "-o",
                           QString("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                               .arg(port)
                               .arg(dir.path()),
                           "start"});
        return running;
    }
    // The destructor's body runs before the members go, so the server is down before `dir` removes
    // its files.
    ~PostgresServer() { stop(); }
    bool isRunning() const { return running; }

    QString url() const { return QString("postgresql://kelvra@127.0.0.1:%1/line").arg(port); }
    QSqlDatabase connect(const QString &name)
    {
        // The handle is returned whether or not open() succeeded; isOpen() tells. No password is
        // needed, since initdb set up trust authentication.
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", name);
        db.setHostName("127.0.0.1");
        db.setPort(port);
        db.setUserName("kelvra");
        db.setDatabaseName("line");
        db.open();
        return db;
    }

    QString problem;

private:
    bool run(const QString &tool, const QStringList &args)
    {
        QProcess p;
        // The postgres user may have no access to the folder the test was started in, so the tools
        // run in one it owns.
        p.setWorkingDirectory(dir.path());
        if (asUser.isEmpty())
            p.start(bin + tool, args);
        else
            p.start("setpriv", asUser + QStringList{bin + tool} + args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            problem = tool + ": " +
                      QString::fromLocal8Bit(p.readAllStandardError() + p.readAllStandardOutput());
            return false;
        }
        return true;
    }

    QTemporaryDir dir;
    QString bin;
    // The setpriv options that switch the user; empty when the test does not run as root, and the
    // tools then start directly.
    QStringList asUser;
    int port = 0;
    bool running = false;
};

} // namespace fixture
