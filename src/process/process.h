#pragma once
// What every program of the project does alike with its process: the event loop it runs on,
// quitting on signals, its command line, its arguments' secrets, its exit statuses, lines out.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

class QCommandLineOption;
class QCommandLineParser;

namespace kelvra
{
struct DestinationProblem;
}

namespace kelvra::process
{

// Exit statuses shared by the programs.
enum Exit : int {
    ExitOk = 0,
    ExitCanceled = 1, // the device ended the download: CAN, or a restart with no retry left
    ExitUsage = 2,
    ExitUnavailable = 3, // a port, or the record store, could not be opened or was lost
    ExitImage = 4,
    ExitTimeout = 5,
    ExitRecordsLost = 6, // a station ended with records that reached neither its store nor the disk
};

// Before the application object: the main thread runs on EpollEventDispatcher (its cost per
// pass grows with the ready lines, not with every open one), other threads on Qt's own loop
// instead of glib's, which costs a command line tool time on every pass and gives it nothing.
// A QT_NO_GLIB set by the user is left as it is.
void installEventLoop();

// Lifts the soft limit on open files to the hard one. A station holds two descriptors a port
// (the line and its lock file) and the simulator two a device; a desktop's soft limit of
// 1024 would end a station at some five hundred adapters, with every open after that failing.
void raiseOpenFileLimit();

// Parses the command line and handles what every tool does alike: a parse error (usage
// error on stderr), --help, the built-in --version when `builtinVersion` (both exit), and
// `list` when given (prints the serial ports). Returns the exit status when the tool is
// done, nothing when it should go on.
std::optional<int> parseCommandLine(QCommandLineParser &parser, const QString &tool,
                                    bool builtinVersion, const QCommandLineOption *list = nullptr);

// Reads a whole-number option into `out` when it is set. A value that is not a number from
// `min` to `max` is a usage error, reported on stderr; returns false then.
bool intOption(const QString &tool, const QCommandLineParser &parser, const QCommandLineOption &opt,
               int min, int &out, int max = std::numeric_limits<int>::max());

// Reads a time-out in seconds (above 0, at most a day) into `seconds` when it is set; a usage
// error on stderr and false otherwise.
bool secondsOption(const QString &tool, const QCommandLineParser &parser,
                   const QCommandLineOption &opt, double &seconds);

// Makes SIGINT, SIGTERM and SIGHUP (the terminal or ssh session closed) end the event loop with
// `status` (through a self-pipe, so the handler itself does nothing but write one byte).
void quitOnSignals(int status);
// Runs `handler` from the event loop on SIGINT, SIGTERM and SIGHUP instead. A later call
// replaces the handler; a signal that came before the loop runs is served once it does.
void onQuitSignals(std::function<void()> handler);
// Whether one of those signals has come, for waits outside the event loop.
bool quitSignalled();

// Overwrites the password of every postgresql:// address among the arguments, and the value
// of every secret item of its query (sslpassword=, password=), with '*', in the process's own
// argument memory (what /proc/PID/cmdline and ps show).
void hidePasswords(int argc, char **argv);

// The arguments as given, for the application object to read, taken before hidePasswords()
// blanks the process's own (Qt reads them again later, for the command line parser).
class KeptArguments
{
public:
    KeptArguments(int argc, char **argv);
    char **data() { return pointers.data(); }

private:
    std::vector<std::string> kept;
    std::vector<char *> pointers;
};

// A record destination that names none, in the words of the --record option kelvra-flash and
// kelvra-station share (a profile's record and the window's setup take the same text).
QString recordOptionProblem(const DestinationProblem &problem);

// One line on stdout, flushed at once so pipes see every event as it happens.
void printLine(const QString &line);
void printJson(const QJsonObject &object);

// "tool: message" on stderr.
void printError(const QString &tool, const QString &message);

} // namespace kelvra::process
