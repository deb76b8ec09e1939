// Takes pictures of the station's Setup and records view as a line with serial numbers has
// them, saved as PNG, the screen's size (tools/screenshot_serials.sh runs it under Xvfb):
//   stationshot setup FOLDER OUT.png    Setup of a profile in FOLDER (made there) whose devices
//                                       each get a number of a pool
//   stationshot records DB OUT.png      the records view of a SQLite store made at DB: a
//                                       morning's records with their numbers and the pool's use
//   stationshot records-filter DB OUT.png   the same, the records of one number chosen
#include "records/recordstore.h"
#include "records/serialstore.h"
#include "station/serialpool.h"
#include "stationapp/recordsview.h"
#include "stationapp/stationsetup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>

#include <cstdio>

using namespace kelvra;

namespace
{

const QString PoolText = QStringLiteral("pool=board,offset=0x100,format=le32,range=100000-199999");

QString number(qint64 position)
{
    return QString::number(100000 + position);
}

// A morning at a line of three stations: each device given its number, most flashed ok at
// once, some after a time-out, one failed for good; a number voided for a scrapped board.
bool fillStore(const QString &file, QString *error)
{
    QFile::remove(file);
    const std::optional<RecordDestination> dest = RecordDestination::parse(file, error);
    if (!dest)
        return false;
    RecordStore store(*dest);
    SerialStore serials(store);
    QString stored;
    const std::optional<SerialPool> pool = SerialPool::fromText(PoolText, QDir::current(), error);
    if (!pool || !store.open(error) ||
        !serials.definePool(pool->name, pool->definition(), pool->size(), &stored, error))
        return false;
    const QStringList stations = {QStringLiteral("line-1"), QStringLiteral("line-2"),
                                  QStringLiteral("line-3")};
    for (const QString &station : stations) {
        if (!serials.lease(QStringLiteral("board"), station, 16, number, error))
            return false;
    }
    QDateTime at(QDate(2026, 12, 16), QTime(7, 30));
    QRandomGenerator random(27);
    for (int device = 0; device < 36; ++device) {
        const QString &station = stations.at(device % 3);
        const QString uid = QStringLiteral("0C3D4%1").arg(device + 1, 11, 10, QLatin1Char('0'));
        const std::optional<QStringList> held =
            serials.leased(QStringLiteral("board"), station, error);
        if (!held || held->isEmpty())
            return false;
        QString value = held->first();
        if (!serials.give(QStringLiteral("board"), &value, station, uid, station, error))
            return false;
        const int tries = device % 7 == 3 ? 2 : 1;
        for (int attempt = 1; attempt <= tries; ++attempt) {
            if (device == 29 && attempt == 1)
                break; // given, not flashed yet
            FlashRecord r;
            at = at.addSecs(40 + random.bounded(50));
            r.finishedAt = at.toUTC();
            r.startedAt = r.finishedAt.addSecs(-8);
            r.station = station;
            r.port = QStringLiteral("ttyUSB%1").arg(device % 4);
            r.uid = uid;
            r.deviceVersion = QStringLiteral("2.4.1");
            r.imagePath = QStringLiteral("/srv/firmware/board-2.5.0.kvx");
            r.imageSha256 = QStringLiteral("3f9a0c1be27d44a8") + QString(48, QLatin1Char('0'));
            r.imageBytes = 131072;
            const bool failed = device == 17 || attempt < tries;
            r.result = device == 17 ? QStringLiteral("failed")
                       : failed     ? QStringLiteral("timeout")
                                    : QStringLiteral("ok");
            r.detail = device == 17 ? QStringLiteral("failed 3 times: checksum mismatch")
                       : failed     ? QStringLiteral("no answer after block 12")
                                    : QStringLiteral("Download OK");
            r.blocks = failed ? 12 : 128;
            r.naks = device % 5 == 0 ? 1 : 0;
            r.seconds = 7.5 + random.bounded(20) / 10.0;
            r.serialPool = QStringLiteral("board");
            r.serial = value;
            r.sentSha256 = QString(64, QLatin1Char('b'));
            if (store.insert(r, error) != RecordStore::Insert::New)
                return false;
        }
    }
    return serials
        .voidNumber(QStringLiteral("board"), number(900), 900, QStringLiteral("line-1"), error)
        .has_value();
}

void saveLater(QWidget *w, const QString &out, int ms)
{
    QTimer::singleShot(ms, w, [w, out] {
        if (!w->grab().save(out))
            std::fprintf(stderr, "stationshot: %s could not be written\n", qPrintable(out));
        QApplication::quit();
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        std::fputs("usage: stationshot setup|records|records-filter FOLDER|DB OUT.png\n", stderr);
        return 2;
    }
    const QString what = args[1];
    const QString out = args[3];
    QString error;
    if (what == QLatin1String("setup")) {
        const QDir folder(args[2]);
        QFile image(folder.filePath(QStringLiteral("board-2.5.0.kvx")));
        if (!image.open(QIODevice::WriteOnly) || image.write(QByteArray(131072, '\x5a')) < 0)
            return 1;
        image.close();
        StationProfile profile;
        profile.imagePath = image.fileName();
        profile.record = folder.filePath(QStringLiteral("line.db"));
        profile.stationName = QStringLiteral("line-1");
        for (int i = 0; i < 4; ++i)
            profile.slots.append({QString::number(i + 1), QStringLiteral("/dev/ttyUSB%1").arg(i)});
        profile.serial = SerialPool::fromText(PoolText, folder, &error);
        if (!profile.serial) {
            std::fprintf(stderr, "stationshot: %s\n", qPrintable(error));
            return 1;
        }
        auto *setup = new StationSetup(profile, folder.filePath(QStringLiteral("line.kstation")));
        setup->show();
        saveLater(setup, out, 800);
        return QApplication::exec();
    }
    if (what != QLatin1String("records") && what != QLatin1String("records-filter")) {
        std::fprintf(stderr, "stationshot: %s is neither setup nor records\n", qPrintable(what));
        return 2;
    }
    if (!fillStore(args[2], &error)) {
        std::fprintf(stderr, "stationshot: %s\n", qPrintable(error));
        return 1;
    }
    RecordsView view(args[2]);
    view.setWindowTitle(QStringLiteral("Records of %1 – Kelvra Station").arg(args[2]));
    // Maximised, as a quality engineer reads a day's records.
    view.setGeometry(view.screen()->availableGeometry());
    view.show();
    if (what == QLatin1String("records-filter"))
        view.findChild<QLineEdit *>(QStringLiteral("lineEditSerial"))->setText(number(17));
    saveLater(&view, out, 1500);
    return QApplication::exec();
}
