// Serial pools: the bytes a number becomes in the image, what a pool definition refuses, what
// the store keeps to know a pool again, and a station's lease of numbers on its own disk.
#include "records/seriallease.h"
#include "station/serialpool.h"
#include "station/stationprofile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

using namespace kelvra;

// Checks serial number pools and the lease file that holds numbers on a station's disk, calling
// the classes directly with no station process or store. The pool tests turn KEY=VALUE text into a
// SerialPool, take a typed number to its canonical form, then to a position, bytes and a patched
// image. The lease tests drive a number through addLease, give and told, then let the object go
// and open the file again to see what really reached the disk. One temporary folder serves the
// whole class, so list files are rewritten or removed between rows, and a test must set up the
// contents it relies on.
class TestSerialPool : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Creates parent folders as needed and replaces any earlier contents, which lets rows reuse
    // names such as macs.txt. An empty path is the failure signal, so callers that depend on the
    // file check isEmpty().
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // A failed write returns -1 and a partial one a smaller count, so comparing with the full
        // size catches both.
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // An unreadable file and an empty one both come back as an empty array. Callers therefore
    // compare with contents that are not empty, or look for something the file must hold.
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // List names in the text are resolved against the temporary folder. A refused text gives a
    // warning and a default SerialPool instead of ending the test, so callers check that name is
    // set before trusting other results.
    SerialPool pool(const QString &poolText)
    {
        QString error;
        const std::optional<SerialPool> p =
            SerialPool::fromText(poolText, QDir(dir.path()), &error);
        if (!p)
            qWarning("%s: %s", qPrintable(poolText), qPrintable(error));
        return p.value_or(SerialPool{});
    }

    // A lease file's whole state, to compare before and after.
    static QString state(const SerialLeaseFile &lease, const QStringList &pools)
    {
        // The fields are joined into one string so a single QCOMPARE covers them and prints the
        // difference. With 1, 2 and 3 leased and 1 given to UID-A it reads: the holder, then
        // "sn=2,3", then "untold sn 1 UID-A". Only the pools passed in have their free numbers
        // listed, while untold() is taken for the whole file.
        QStringList out{lease.holder()};
        for (const QString &p : pools)
            out << p + QLatin1Char('=') + lease.available(p).join(QLatin1Char(','));
        for (const SerialLeaseFile::Given &g : lease.untold())
            out << QStringLiteral("untold %1 %2 %3").arg(g.pool, g.value, g.uid);
        return out.join(QLatin1Char('|'));
    }

private Q_SLOTS:
    // Each row gives a pool's text without its name and offset, the list file's contents (a null
    // array for a range), a number as someone might type it, and the bytes expected in the image.
    // Expected bytes that may contain zeros carry an explicit length, because QByteArray would
    // otherwise stop at the first zero.
    void formats_data()
    {
        QTest::addColumn<QString>("poolText");
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("bytes");
        // These bounds span 2^56 numbers, all using the full eight bytes, so every byte of the
        // le64 and be64 results is checked. The whole 64-bit range could not be used here: it has
        // more numbers than a pool has positions, as a row in refusals_data shows.
        const QString big = QStringLiteral("range=0x0100000000000000-0x01FFFFFFFFFFFFFF");
        QTest::newRow("le16") << "format=le16,range=0-65535" << QByteArray() << "0x1234"
                              << QByteArray("\x34\x12", 2);
        // 305419896 is 0x12345678, so each byte differs and a swapped order cannot go unnoticed.
        QTest::newRow("le32") << "format=le32,range=0-0xFFFFFFFF" << QByteArray() << "305419896"
                              << QByteArray("\x78\x56\x34\x12", 4);
        // 1010 is the second number of 1000, 1010, 1020 and so on, and 0x3F2 in hex, hence F2 03
        // 00 00. The width may be stated for a fixed-size format as long as it agrees with it.
        QTest::newRow("le32 step") << "format=le32,width=4,range=1000-2000/10" << QByteArray()
                                   << "1010" << QByteArray("\xF2\x03\x00\x00", 4);
        QTest::newRow("le64") << "format=le64," + big << QByteArray() << "0x0102030405060708"
                              << QByteArray("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
        QTest::newRow("be16") << "format=be16,range=0-65535" << QByteArray() << "0x1234"
                              << QByteArray("\x12\x34", 2);
        QTest::newRow("be32") << "format=be32,range=0-0xFFFFFFFF" << QByteArray() << "305419896"
                              << QByteArray("\x12\x34\x56\x78", 4);
        QTest::newRow("be64") << "format=be64," + big << QByteArray() << "0x0102030405060708"
                              << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        QTest::newRow("dec") << "format=dec,width=8,range=1-99999999" << QByteArray() << "42"
                             << QByteArray("00000042");
        QTest::newRow("dec full width")
            << "format=dec,width=3,range=1-999" << QByteArray() << "999" << QByteArray("999");
        // Hex is written as upper-case ASCII digits padded with zeros on the left: 0xbeef in six
        // characters becomes 00BEEF, whatever the case it was typed in.
        QTest::newRow("hex") << "format=hex,width=6,range=0-0xFFFFFF" << QByteArray() << "0xbeef"
                             << QByteArray("00BEEF");
        // Comment and blank lines are not values, so the first MAC address is the pool's first
        // number. The list is in lower case and the request in upper case: both must reduce to the
        // same canonical form to match.
        QTest::newRow("bytes colons")
            << "format=bytes,width=6,list=list.txt"
            << QByteArray("# line 3\n\n00:1a:2b:3c:4d:5e\nAA:BB:CC:DD:EE:FF\n")
            << "00:1A:2B:3C:4D:5E" << QByteArray("\x00\x1A\x2B\x3C\x4D\x5E", 6);
        QTest::newRow("bytes dashes, CRLF")
            << "format=bytes,width=6,list=list.txt" << QByteArray("  00-1a-2b-3c-4d-5e  \r\n")
            << "001a2b3c4d5e" << QByteArray("\x00\x1A\x2B\x3C\x4D\x5E", 6);
        QTest::newRow("bytes bare")
            << "format=bytes,width=4,list=list.txt" << QByteArray("deadBEEF\n") << "de ad be ef"
            << QByteArray("\xDE\xAD\xBE\xEF", 4);
        QTest::newRow("bytes spaces")
            << "format=bytes,width=3,list=list.txt" << QByteArray("01 02 ff\n") << "0102FF"
            << QByteArray("\x01\x02\xFF", 3);
        // The last line has no newline and must still count as a value.
        QTest::newRow("text") << "format=text,width=8,list=list.txt"
                              << QByteArray("#keys\nK3Y-0001\nK3Y-0002") << "K3Y-0002"
                              << QByteArray("K3Y-0002");
    }

    // The number's bytes land at the offset, and nothing else of the image changes.
    void formats()
    {
        QFETCH(QString, poolText);
        QFETCH(QByteArray, list);
        QFETCH(QString, value);
        QFETCH(QByteArray, bytes);
        // A null list marks a range row and leaves any earlier list.txt alone, which is harmless
        // because a range never reads it.
        if (!list.isNull())
            QVERIFY(!write(QStringLiteral("list.txt"), list).isEmpty());
        // An odd offset makes sure the number is placed byte by byte, with no assumption that it
        // sits on a multiple of its own size.
        constexpr int Offset = 37;
        QString error;
        const std::optional<SerialPool> p = SerialPool::fromText(
            QStringLiteral("pool=sn,offset=%1,").arg(Offset) + poolText, QDir(dir.path()), &error);
        QVERIFY2(p, qPrintable(error));
        QCOMPARE(p->width, bytes.size());
        QString why;
        const std::optional<QString> canonical = p->canonical(value, &why);
        QVERIFY2(canonical, qPrintable(why));
        // Position and value must be inverses of each other for the canonical form. For the "le32
        // step" row, "1010" gives position 1 and position 1 gives "1010" back.
        QVERIFY(p->positionOf(*canonical));
        QCOMPARE(p->valueAt(*p->positionOf(*canonical)), *canonical);
        QCOMPARE(p->encode(*canonical), bytes);

        // The image has 37 bytes before the number and 29 after it, 70 in all for a 4-byte format.
        // The filler repeats every 7 bytes, so a shift of the tail by a byte or a few would show,
        // which it would not in a uniform image.
        QByteArray image(Offset + bytes.size() + 29, '\0');
        for (qsizetype i = 0; i < image.size(); ++i)
            image[i] = char(0xA0 + i % 7);
        QVERIFY(p->imageProblem(image.size()).isEmpty());
        const QByteArray out = p->patched(image, *canonical);
        QCOMPARE(out.size(), image.size());
        QCOMPARE(out.mid(Offset, bytes.size()), bytes);
        QCOMPARE(out.left(Offset), image.left(Offset));
        QCOMPARE(out.mid(Offset + bytes.size()), image.mid(Offset + bytes.size()));
        // Exactly as wide as the image's end, it still fits; a byte more, it does not.
        QVERIFY(p->imageProblem(Offset + bytes.size()).isEmpty());
        QVERIFY(!p->imageProblem(Offset + bytes.size() - 1).isEmpty());
        // When the number does not fit, patched() returns an empty array, not the unchanged image:
        // a caller can then not mistake an unnumbered image for a numbered one.
        QVERIFY(p->patched(image.left(Offset + bytes.size() - 1), *canonical).isEmpty());
    }

    // Each row pairs a pool text with a part of the message it must produce. The part usually
    // begins with the key or the list line at fault, and where it stops after the colon only the
    // place of the fault is pinned, not the wording. Apart from the last row, no text here may
    // yield a pool.
    void refusals_data()
    {
        QTest::addColumn<QString>("poolText");
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("error");
        const QString base = QStringLiteral("pool=sn,offset=0,format=le32,");
        const QString macs = QStringLiteral("pool=sn,offset=0,format=bytes,width=6,list=macs.txt");
        QTest::newRow("unknown key")
            << base + "range=1-9,colour=red" << QByteArray() << "unknown key \"colour\"";
        QTest::newRow("no key=value")
            << base + "range=1-9,le32" << QByteArray() << "\"le32\" is not KEY=VALUE";
        QTest::newRow("duplicate key")
            << base + "range=1-9,offset=4" << QByteArray() << "offset: given twice";
        QTest::newRow("missing offset")
            << "pool=sn,format=le32,range=1-9" << QByteArray() << "offset: missing";
        QTest::newRow("missing pool")
            << "offset=0,format=le32,range=1-9" << QByteArray() << "pool: missing";
        QTest::newRow("missing format")
            << "pool=sn,offset=0,range=1-9" << QByteArray() << "format: missing";
        QTest::newRow("neither range nor list")
            << "pool=sn,offset=0,format=le32" << QByteArray() << "range: missing";
        QTest::newRow("range and list") << base + "range=1-9,list=macs.txt" << QByteArray()
                                        << "range: a pool takes a range or a list, not both";
        QTest::newRow("pool name") << "pool=line 3,offset=0,format=le32,range=1-9" << QByteArray()
                                   << "pool: \"line 3\" is no pool name";
        QTest::newRow("pool name too long")
            << "pool=" + QString(65, QLatin1Char('a')) + ",offset=0,format=le32,range=1-9"
            << QByteArray() << "pool: ";
        QTest::newRow("format") << "pool=sn,offset=0,format=le24,range=1-9" << QByteArray()
                                << "format: \"le24\" is no format";
        QTest::newRow("offset") << "pool=sn,offset=12k,format=le32,range=1-9" << QByteArray()
                                << "offset: \"12k\"";
        // 0x10000000000000000 is 2^64, one more than 64 bits can hold. It has to be refused, not
        // wrapped round to offset 0.
        QTest::newRow("offset overflow")
            << "pool=sn,offset=0x10000000000000000,format=le32,range=1-9" << QByteArray()
            << "offset: ";
        QTest::newRow("le16 cannot hold")
            << "pool=sn,offset=0,format=le16,range=1-70000" << QByteArray()
            << "range: format le16 of 2 bytes holds "
               "numbers up to 65535, not 70000";
        // The limit follows from the width: three decimal digits reach 999 and two hex digits
        // reach 255. The range's end is checked when the pool is defined, so a number too wide for
        // its field is found before any board is flashed.
        QTest::newRow("dec cannot hold") << "pool=sn,offset=0,format=dec,width=3,range=1-1000"
                                         << QByteArray() << "holds numbers up to 999, not 1000";
        QTest::newRow("hex cannot hold") << "pool=sn,offset=0,format=hex,width=2,range=0-0x100"
                                         << QByteArray() << "holds numbers up to 255, not 256";
        QTest::newRow("width mismatch") << base + "width=2,range=1-9" << QByteArray()
                                        << "width: format le32 is 4 bytes wide, not 2";
        QTest::newRow("dec without width") << "pool=sn,offset=0,format=dec,range=1-9"
                                           << QByteArray() << "width: format dec needs a width";
        QTest::newRow("hex too wide")
            << "pool=sn,offset=0,format=hex,width=17,range=1-9" << QByteArray()
            << "width: format hex needs a width from 1 "
               "to 16";
        QTest::newRow("bytes without width") << "pool=sn,offset=0,format=bytes,list=macs.txt"
                                             << QByteArray("00\n") << "width: format bytes";
        QTest::newRow("list of integers")
            << base + "list=macs.txt" << QByteArray("1\n") << "list: format le32 takes a range";
        QTest::newRow("range of bytes")
            << "pool=sn,offset=0,format=bytes,width=6,range=1-9" << QByteArray()
            << "range: format bytes takes its values "
               "from a list";
        QTest::newRow("first after last")
            << base + "range=9-1" << QByteArray() << "range: it starts at 9, after its end 1";
        QTest::newRow("step 0") << base + "range=1-9/0" << QByteArray()
                                << "range: its step must be 1 or more";
        // 18446744073709551616 is 2^64, so it fails as a number before its size is compared with
        // what the format holds.
        QTest::newRow("range overflow")
            << "pool=sn,offset=0,format=le64,range=1-18446744073709551616" << QByteArray()
            << "range: \"18446744073709551616\" is no "
               "number";
        QTest::newRow("range shape")
            << base + "range=1..9" << QByteArray() << "range: \"1..9\" is not FIRST-LAST";
        // Both ends are valid 64-bit numbers, but the range holds 2^64 of them while positions are
        // signed 64-bit. A step can bring such a range within bounds, as positions() shows with a
        // step of 3.
        QTest::newRow("more numbers than positions")
            << "pool=sn,offset=0,format=le64,range=0-0xFFFFFFFFFFFFFFFF" << QByteArray()
            << "range: it holds more numbers than a pool can";
        QTest::newRow("warn") << base + "range=1-9,warn=120" << QByteArray() << "warn: \"120\"";
        QTest::newRow("lease") << base + "range=1-9,lease=-1" << QByteArray() << "lease: \"-1\"";
        QTest::newRow("list line")
            << macs << QByteArray("# MACs\n00:11:22:33:44:55\n\n00:11:22:33:44\n")
            << "macs.txt line 4: \"00:11:22:33:44\" is 5 bytes, not 6";
        QTest::newRow("list line not hex") << macs << QByteArray("00:11:22:33:44:5G\n")
                                           << "macs.txt line 1: \"00:11:22:33:44:5G\" is not hex";
        // Without its colons this line is twelve hex digits, exactly six bytes, so a check of the
        // length alone would accept it. Separators have to stand between whole bytes.
        QTest::newRow("list line odd digits")
            << macs << QByteArray("0:11:22:33:44:55:6\n") << "macs.txt line 1: ";
        // Duplicates are found by value and not by spelling: dashes or colons make no difference.
        // The message quotes the line as written, and a CRLF ending counts as one line end.
        QTest::newRow("list duplicate")
            << macs << QByteArray("00:11:22:33:44:55\r\n00:11:22:33:44:66\r\n00-11-22-33-44-55\r\n")
            << "macs.txt line 3: 00-11-22-33-44-55 repeats line 1";
        QTest::newRow("list not UTF-8")
            << "pool=sn,offset=0,format=text,width=3,list=macs.txt" << QByteArray("abc\n\xff\xfe\n")
            << "macs.txt line 2: not "
               "UTF-8";
        // The value is three characters long and so has the right width. It is the tab inside it
        // that must be refused.
        QTest::newRow("text not printable") << "pool=sn,offset=0,format=text,width=3,list=macs.txt"
                                            << QByteArray("abc\na\tc\n") << "macs.txt line 2: ";
        // The bytes C3 A9 are one character in UTF-8, so the value has the three characters asked
        // for but would take four bytes in the image. Limiting text to ASCII keeps characters and
        // bytes the same count.
        QTest::newRow("text not ASCII") << "pool=sn,offset=0,format=text,width=3,list=macs.txt"
                                        << QByteArray("ab\xc3\xa9\n") << "macs.txt line 1: ";
        QTest::newRow("text width")
            << "pool=sn,offset=0,format=text,width=3,list=macs.txt" << QByteArray("abcd\n")
            << "macs.txt line 1: \"abcd\" is 4 "
               "characters, not 3";
        QTest::newRow("empty list")
            << macs << QByteArray("# nothing yet\n\n   \n") << "list: macs.txt holds no values";
        QTest::newRow("no list file") << "pool=sn,offset=0,format=bytes,width=6,list=gone.txt"
                                      << QByteArray() << "list: gone.txt: ";
        QTest::newRow("image too small")
            << "pool=sn,offset=4096,format=le32,range=1-9" << QByteArray()
            << "the serial number (offset 4096, 4 bytes) does not fit in the image of 2048 bytes";
    }

    // Each names what is at fault: the key, or the list file and its line.
    void refusals()
    {
        QFETCH(QString, poolText);
        QFETCH(QByteArray, list);
        QFETCH(QString, error);
        // The file left by the row before is removed, so a row without a list cannot read one that
        // happens to be there.
        QFile::remove(dir.filePath(QStringLiteral("macs.txt")));
        if (!list.isNull())
            QVERIFY(!write(QStringLiteral("macs.txt"), list).isEmpty());
        QString why;
        const std::optional<SerialPool> p = SerialPool::fromText(poolText, QDir(dir.path()), &why);
        // A pool that was made has left no parse error, so its image check supplies the message.
        // If a row that should be refused while parsing is accepted by mistake, its small offset
        // fits in 2048 bytes, the message is empty, and the comparison below fails.
        if (p)
            why = p->imageProblem(2048);
        QVERIFY2(why.contains(error), qPrintable(why));
        if (!p)
            return;
        // The one row a pool is made for: it is refused by the image only.
        QCOMPARE(QString(QTest::currentDataTag()), QString("image too small"));
        QVERIFY(p->patched(QByteArray(2048, 'x'), QStringLiteral("5")).isEmpty());
    }

    // The same keys read back as text and as a profile's object.
    void specAndJson_data()
    {
        QTest::addColumn<QString>("poolText");
        QTest::newRow("range") << "pool=line-3.sn,offset=0x100,format=be32,range=1000-99999/7,"
                                  "warn=80,lease=16";
        QTest::newRow("dec") << "pool=sn,offset=8,format=dec,width=10,range=1-9999999999";
        QTest::newRow("list") << "pool=mac,offset=64,format=bytes,width=6,list=macs.txt";
    }

    // Compares whole pools with ==, not single keys, so a setting that text() or toJson() drops or
    // alters makes the test fail. The list file stays in place throughout because each reading
    // resolves its name again.
    void specAndJson()
    {
        QFETCH(QString, poolText);
        QVERIFY(
            !write(QStringLiteral("macs.txt"), "00:11:22:33:44:55\n00:11:22:33:44:56\n").isEmpty());
        const SerialPool p = pool(poolText);
        QVERIFY(!p.name.isEmpty());
        QString error;
        const std::optional<SerialPool> again =
            SerialPool::fromText(p.text(), QDir(dir.path()), &error);
        QVERIFY2(again, qPrintable(error));
        QCOMPARE(*again, p);
        // Through the JSON text too: numbers as a profile file holds them.
        const QJsonObject o = QJsonDocument::fromJson(QJsonDocument(p.toJson()).toJson()).object();
        const std::optional<SerialPool> json = SerialPool::fromJson(o, QDir(dir.path()), &error);
        QVERIFY2(json, qPrintable(error));
        QCOMPARE(*json, p);
    }

    // The store knows a pool by what decides which number goes where, and by nothing else.
    void definition()
    {
        // The two pools share the same list bytes under different file names and differ in name,
        // warn, lease and the spelling of the offset (0x10 is 16). Their definitions must still be
        // equal, or a station with its own settings would look like another pool to the store.
        const QByteArray macs("00:11:22:33:44:55\n00:11:22:33:44:56\n");
        write(QStringLiteral("macs.txt"), macs);
        write(QStringLiteral("other/list.txt"), macs);
        const SerialPool a = pool("pool=a,offset=16,format=bytes,width=6,list=macs.txt,warn=80");
        const SerialPool b = pool("pool=b,offset=0x10,format=bytes,width=6,list=other/list.txt,"
                                  "warn=95,lease=8");
        QVERIFY(a.isList() && b.isList());
        QCOMPARE(a.definition(), b.definition());
        const SerialPool r = pool("pool=a,offset=256,format=le32,range=1000-99999");
        // The exact text is compared because the definition is a stored key: changing its spelling
        // would make existing pools look different. The numbers are decimal strings, which keeps
        // 64-bit values exact where a JSON number read as a double would round them.
        QCOMPARE(r.definition(), QString("{\"first\":\"1000\",\"last\":\"99999\",\"step\":\"1\"}"));
        // Where and how a station writes the numbers is its own: the pool's numbers go on.
        for (const char *same :
             {"pool=z,offset=0x100,format=le32,range=0x3E8-99999/1,warn=50,lease=3",
              "pool=a,offset=260,format=le32,range=1000-99999",
              "pool=a,offset=256,format=be32,range=1000-99999",
              "pool=a,offset=256,format=le64,range=1000-99999",
              "pool=a,offset=256,format=dec,width=6,range=1000-99999",
              "pool=a,offset=256,format=hex,width=5,range=1000-99999"})
            QCOMPARE(pool(same).definition(), r.definition());

        const QStringList others{
            "pool=a,offset=256,format=le32,range=1000-99998",
            "pool=a,offset=256,format=le32,range=1001-99999",
            "pool=a,offset=256,format=le32,range=1000-99999/2",
        };
        // Each new definition is compared with all those before it and not only with the first, so
        // the changes of last, first and step must also differ from one another.
        QStringList seen{r.definition()};
        for (const QString &poolText : others) {
            const QString d = pool(poolText).definition();
            QVERIFY2(!seen.contains(d), qPrintable(poolText));
            seen << d;
        }
        // The same list file's name with other contents is another pool.
        write(QStringLiteral("macs.txt"), "00:11:22:33:44:55\n00:11:22:33:44:57\n");
        const SerialPool changed = pool("pool=a,offset=16,format=bytes,width=6,list=macs.txt");
        write(QStringLiteral("macs.txt"), "00:11:22:33:44:55\n00:11:22:33:44:56\n# end\n");
        const SerialPool commented = pool("pool=a,offset=16,format=bytes,width=6,list=macs.txt");
        // Pool a was read before macs.txt was rewritten and must keep the definition of the
        // contents it read. If definition() went back to the file, it would follow the file's
        // latest contents.
        QVERIFY(changed.definition() != a.definition());
        // The values are the same and only a comment line was added, yet the definition changes:
        // for a list, the file's contents count, not just the values in it. Editing a comment in a
        // list that is in use therefore makes it another pool.
        QVERIFY(commented.definition() != a.definition());
        // The same file is read once as text, 17 characters a line, and once as 6 bytes. For a
        // list the format is part of the definition, unlike for a range, where the loop above
        // shows it left out.
        QVERIFY(pool("pool=a,offset=16,format=text,width=17,list=macs.txt").definition() !=
                commented.definition());

        // Read back, a pool places every number as it did.
        for (const SerialPool &p : {a, r,
                                    pool("pool=a,offset=9,format=hex,width=16,range=0-"
                                         "0xFFFFFFFFFFFFFFFE/3")}) {
            QString error;
            const std::optional<SerialPool> back =
                SerialPool::fromDefinition(QStringLiteral("back"), p.definition(), &error);
            QVERIFY2(back, qPrintable(error));
            QCOMPARE(back->name, QString("back"));
            QCOMPARE(back->definition(), p.definition());
            QCOMPARE(back->isList(), p.isList());
            QCOMPARE(back->size(), p.size());
            if (back->isList()) {
                // A list's definition carries its width and size but not its values, so the pool
                // read back has an empty list. canonical() can then check only the form:
                // aa-bb-cc-dd-ee-ff is in no list here and is still accepted and normalised.
                QCOMPARE(back->width, p.width);
                QVERIFY(back->list.isEmpty());
                QString why;
                QCOMPARE(back->canonical(QStringLiteral("aa-bb-cc-dd-ee-ff"), &why).value_or(why),
                         QString("AABBCCDDEEFF"));
                continue;
            }
            // The first, second and last positions fix the start, the step and the end. For r,
            // position 0 is 1000 and position 98999 is 99999. The hex pool takes the same check to
            // positions above 2^62.
            for (const qint64 at : {qint64(0), qint64(1), p.size() - 1}) {
                QCOMPARE(back->valueAt(at), p.valueAt(at));
                QCOMPARE(back->positionOf(p.valueAt(at)).value_or(-1), at);
            }
        }
        // Covers missing keys, JSON of the wrong type, text that is no JSON, a zero step, an
        // unknown key and an empty list. The altered ones are made by replacing text in a good
        // definition: if the spelling there changes, the replacement finds nothing, the good
        // definition is accepted, and the check fails.
        for (const QString &bad :
             {QString("{}"), QString("[1]"), QString("not json"),
              QString(r.definition()).replace("\"step\":\"1\"", "\"step\":\"0\""),
              QString(r.definition()).replace("}", ",\"name\":\"a\"}"),
              QString(a.definition()).replace("\"list_size\":2", "\"list_size\":0")}) {
            QString error;
            QVERIFY2(!SerialPool::fromDefinition(QStringLiteral("a"), bad, &error),
                     qPrintable(bad));
            QVERIFY(!error.isEmpty());
        }
    }

    // A row with an empty value expects a refusal and gives part of its message; the others expect
    // that canonical form and no error. The range counts 1000, 1010 up to 2000, so 990 and 2010
    // are on the step but outside, while 1005 is inside but off the step.
    void canonical_data()
    {
        QTest::addColumn<QString>("poolText");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        const QString range = QStringLiteral("pool=sn,offset=0,format=le32,range=1000-2000/10");
        const QString macs = QStringLiteral("pool=mac,offset=0,format=bytes,width=6,list=macs.txt");
        QTest::newRow("decimal") << range << " 1500 "
                                 << "1500" << QString();
        QTest::newRow("0x hex") << range << "0x3f2"
                                << "1010" << QString();
        QTest::newRow("first") << range << "1000"
                               << "1000" << QString();
        QTest::newRow("last") << range << "2000"
                              << "2000" << QString();
        QTest::newRow("below") << range << "990" << QString() << "990 is outside the pool";
        QTest::newRow("above") << range << "2010" << QString() << "2010 is outside the pool";
        QTest::newRow("off the step")
            << range << "1005" << QString() << "1005 is none of the pool's numbers";
        // Letters do not make a number hex: without the 0x prefix it is read as decimal and
        // refused.
        QTest::newRow("no number") << range << "12ab" << QString() << "\"12ab\" is no number";
        QTest::newRow("negative") << range << "-1000" << QString() << "is no number";
        QTest::newRow("mac as listed") << macs << "00:1a:2b:3c:4d:5e"
                                       << "001A2B3C4D5E" << QString();
        QTest::newRow("mac dashes, upper") << macs << "00-1A-2B-3C-4D-5F"
                                           << "001A2B3C4D5F" << QString();
        QTest::newRow("mac bare") << macs << "001a2b3c4d5e"
                                  << "001A2B3C4D5E" << QString();
        // The form is right, so only the lookup in the list can refuse it. The message repeats the
        // address as it was typed, not in its canonical form, so the operator recognises it.
        QTest::newRow("mac not in list") << macs << "00:1a:2b:3c:4d:60" << QString()
                                         << "00:1a:2b:3c:4d:60 is not in the pool's list";
        QTest::newRow("mac short") << macs << "00:1a:2b" << QString() << "is 3 bytes, not 6";
    }

    void canonical()
    {
        QFETCH(QString, poolText);
        QFETCH(QString, text);
        QFETCH(QString, value);
        QFETCH(QString, error);
        write(QStringLiteral("macs.txt"), "00:1a:2b:3c:4d:5e\n00:1a:2b:3c:4d:5f\n");
        const SerialPool p = pool(poolText);
        QVERIFY(!p.name.isEmpty());
        QString why;
        const std::optional<QString> got = p.canonical(text, &why);
        // On an unexpected success the value itself is printed, which tells more than that the
        // refusal did not come.
        if (value.isEmpty()) {
            QVERIFY2(!got, qPrintable(got.value_or(QString())));
            QVERIFY2(why.contains(error), qPrintable(why));
            return;
        }
        QVERIFY2(got, qPrintable(why));
        QCOMPARE(*got, value);
        QVERIFY(p.positionOf(value));
        QCOMPARE(p.valueAt(*p.positionOf(value)), value);
    }

    // A range's positions at the ends of 64 bits.
    void positions()
    {
        // From 2 in steps of 3, (2^64 - 1 - 2) / 3 rounds down to 6148914691236517204 steps, and
        // the first number makes the size one more. The last number is 2 + 3 * 6148914691236517204
        // = 18446744073709551614, one short of the range's end, so the end itself has no position.
        // Adding another step to the last number would overflow 64 bits, which is why the top of
        // the range is tried.
        const SerialPool p = pool("pool=sn,offset=0,format=le64,range=2-0xFFFFFFFFFFFFFFFF/3");
        QCOMPARE(p.size(), qint64(6148914691236517205));
        QCOMPARE(p.valueAt(0), QString("2"));
        QCOMPARE(p.valueAt(p.size() - 1), QString("18446744073709551614"));
        // A position just past the last gives an empty string, not a wrapped number.
        QCOMPARE(p.valueAt(p.size()), QString());
        QCOMPARE(p.positionOf(QStringLiteral("18446744073709551614")).value_or(-1), p.size() - 1);
        QVERIFY(!p.positionOf(QStringLiteral("18446744073709551615")));
        QCOMPARE(p.positionOf(QStringLiteral("5")).value_or(-1), qint64(1));
        QVERIFY(!p.positionOf(QStringLiteral("0x5"))); // not the store's form
        QCOMPARE(p.encode(QStringLiteral("18446744073709551614")),
                 QByteArray("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
        QCOMPARE(p.encode(QStringLiteral("4")), QByteArray()); // off the step: no bytes
    }

    // A profile keeps its pool, its list named relative to the profile as its other files.
    void profile()
    {
        write(QStringLiteral("station/lists/macs.txt"), "00:11:22:33:44:55\n");
        const QString file = dir.filePath(QStringLiteral("station/line.kstation"));
        StationProfile p;
        p.imagePath = dir.filePath(QStringLiteral("station/fw.kvx"));
        p.slots = {{QStringLiteral("1"), QStringLiteral("/dev/ttyUSB0")}};
        QString error;
        p.serial = SerialPool::fromText(
            QStringLiteral("pool=mac,offset=64,format=bytes,width=6,list=lists/macs.txt,lease=4"),
            QDir(dir.filePath(QStringLiteral("station"))), &error);
        QVERIFY2(p.serial, qPrintable(error));
        // The list is given as an absolute path, and the saved profile must name it as
        // lists/macs.txt, relative to the folder of line.kstation. Loading has to undo that, so
        // the pool read back equals this one.
        p.serial->listFile = dir.filePath(QStringLiteral("station/lists/macs.txt"));
        QVERIFY2(p.save(file, &error), qPrintable(error));
        const QJsonObject saved = QJsonDocument::fromJson(read(file)).object();
        QCOMPARE(saved.value("serial").toObject().value("list").toString(),
                 QString("lists/macs.txt"));
        // toInt() gives 0 for a JSON string, so a result of 64 also proves that the offset was
        // saved as a number.
        QCOMPARE(saved.value("serial").toObject().value("offset").toInt(), 64);
        const std::optional<StationProfile> loaded = StationProfile::load(file, &error);
        QVERIFY2(loaded, qPrintable(error));
        QVERIFY(loaded->serial);
        QCOMPARE(*loaded->serial, *p.serial);
        QCOMPARE(*loaded, p);

        // Without one, none.
        p.serial.reset();
        // Saved over the same file, the profile must lose its earlier "serial" key: one left
        // behind would bring the old pool back at the next load.
        QVERIFY2(p.save(file, &error), qPrintable(error));
        QVERIFY(!QJsonDocument::fromJson(read(file)).object().contains("serial"));
        QVERIFY(!StationProfile::load(file, &error).value().serial);
    }

    // Rows hold the raw JSON put after "serial", since some of these types cannot be expressed in
    // KEY=VALUE text. The expected messages carry the key "serial" in front of the pool's own
    // error, so the reader knows which part of the profile to look at.
    void profileRefused_data()
    {
        QTest::addColumn<QByteArray>("serial");
        QTest::addColumn<QString>("error");
        QTest::newRow("not an object") << QByteArray("\"sn\"") << "\"serial\" must be an object";
        QTest::newRow("unknown key") << QByteArray("{\"pool\":\"sn\",\"offset\":0,\"format\":"
                                                   "\"le32\",\"range\":\"1-9\",\"size\":4}")
                                     << "\"serial\": unknown key \"size\"";
        QTest::newRow("offset text")
            << QByteArray("{\"pool\":\"sn\",\"offset\":\"x\",\"format\":\"le32\","
                          "\"range\":\"1-9\"}")
            << "\"serial\": offset: \"x\"";
        QTest::newRow("offset fraction") << QByteArray("{\"pool\":\"sn\",\"offset\":1.5,"
                                                       "\"format\":\"le32\",\"range\":\"1-9\"}")
                                         << "\"serial\": offset: must be a whole number";
        QTest::newRow("range a number")
            << QByteArray("{\"pool\":\"sn\",\"offset\":0,\"format\":\"le32\","
                          "\"range\":9}")
            << "\"serial\": range: must be text";
        QTest::newRow("list line")
            << QByteArray("{\"pool\":\"sn\",\"offset\":0,\"format\":\"bytes\","
                          "\"width\":2,\"list\":\"macs.txt\"}")
            << "\"serial\": macs.txt line 2: ";
    }

    void profileRefused()
    {
        QFETCH(QByteArray, serial);
        QFETCH(QString, error);
        write(QStringLiteral("bad/macs.txt"), "00:11\n00:11:22\n");
        const QString file = write(
            QStringLiteral("bad/line.kstation"),
            "{\"image\": \"fw.kvx\", \"slots\": [\"/dev/ttyUSB0\"], \"serial\": " + serial + "}");
        QString why;
        QVERIFY(!StationProfile::load(file, &why));
        QVERIFY2(why.contains(error), qPrintable(why));
        // The message has to begin with the profile's path, as the pool's own error knows nothing
        // of the file it was read from.
        QVERIFY2(why.startsWith(file), qPrintable(why));
    }

    // A lease has one holder at a time, even within one process (a station's worker that
    // still hangs on a store, and the next one): the second is refused until the first lets go.
    void leaseHeldOnce()
    {
        const QString path = dir.filePath(QStringLiteral("held/line.serials.jsonl"));
        QString error;
        // Held by pointer so that reset() can release the lease in the middle of the test. A lock
        // that belongs to the process, as POSIX fcntl record locks do, would let the second open
        // through here, so this guards the choice of lock as well.
        auto first = std::make_unique<SerialLeaseFile>();
        QVERIFY2(first->open(path, QStringLiteral("store-1"), &error), qPrintable(error));
        QVERIFY(first->addLease(QStringLiteral("sn"), {QStringLiteral("1")}, &error));
        SerialLeaseFile second;
        QVERIFY(!second.open(path, QStringLiteral("store-1"), &error));
        QVERIFY2(error.contains("held by another station"), qPrintable(error));
        first.reset();
        // The object that was refused can be opened again, and it reads the number the first one
        // wrote.
        QVERIFY2(second.open(path, QStringLiteral("store-1"), &error), qPrintable(error));
        QCOMPARE(second.available(QStringLiteral("sn")), QStringList{"1"});
    }

    // Follows numbers through their states: leased and free, given to a board but not yet told to
    // the store, and told. Each block destroys its lease object before the next one opens the
    // file, both to release the hold and to make the later checks depend on the file alone.
    void leaseGiveTold()
    {
        const QString path = dir.filePath(QStringLiteral("lease/a/line.serials.jsonl"));
        // The lease sits beside the journal, with .serials.jsonl in place of the extension. The
        // folder does not exist yet, so open() has to create it.
        QCOMPARE(SerialLeaseFile::pathFor(dir.filePath(QStringLiteral("lease/a/line.jsonl"))),
                 path);
        QString error;
        QString holder;
        {
            SerialLeaseFile lease;
            QVERIFY2(lease.open(path, QStringLiteral("store-1"), &error), qPrintable(error));
            QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$"))
                        .match(lease.holder())
                        .hasMatch());
            holder = lease.holder();
            struct stat st {
            };
            // The mask drops the file type bits from st_mode and leaves the permissions: only the
            // owner may read or write the lease.
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            QCOMPARE(int(st.st_mode & 0777), 0600);
            QVERIFY(lease.addLease("sn", {"1", "2", "3"}, &error));
            QVERIFY(lease.addLease("mac", {"AABBCCDDEEFF"}, &error));
            QVERIFY(lease.addLease("sn", {"3", "4"}, &error)); // 3 is held already
            QVERIFY(lease.give("sn", "2", "UID-A", &error));
            QVERIFY(lease.give("mac", "AABBCCDDEEFF", "UID-A", &error));
            // Never a number that is not held here, nor one given already.
            QVERIFY(!lease.give("sn", "2", "UID-B", &error));
            QVERIFY(!error.isEmpty());
            QVERIFY(!lease.give("sn", "9", "UID-B", &error));
            // Nothing is written that could not be read back.
            QVERIFY(!lease.give("sn", "3", "", &error));
            QVERIFY(!lease.addLease("", {"7"}, &error));
            QVERIFY(!lease.addLease("sn", {"7", ""}, &error));
            // 3 is listed once although it was leased twice, and the order of leasing is kept. 7
            // is absent: a batch with one empty value is refused as a whole, not taken in part.
            QCOMPARE(lease.available("sn"), (QStringList{"1", "3", "4"}));
            QVERIFY(lease.told("mac", "AABBCCDDEEFF", &error));
            QCOMPARE(lease.available("sn"), (QStringList{"1", "3", "4"}));
            QCOMPARE(lease.available("mac"), QStringList());
            // Telling the store about the mac number ends only that entry. The sn number given to
            // the same board stays untold, so entries are matched by pool and value and not by
            // board alone.
            QCOMPARE(lease.untold().size(), 1);
            QCOMPARE(lease.untold().first().value, QString("2"));
            QCOMPARE(lease.untold().first().uid, QString("UID-A"));
            QCOMPARE(lease.givenTo("sn", "UID-A").value_or(QString()), QString("2"));
            // Told, the store speaks for it (the number may be voided since).
            QVERIFY(!lease.givenTo("mac", "UID-A"));
            QVERIFY(!lease.givenTo("sn", "UID-B"));
        }
        {
            SerialLeaseFile again;
            QVERIFY2(again.open(path, QStringLiteral("store-1"), &error), qPrintable(error));
            // The holder is made once, with the file, and read back from then on. A new one at
            // each start would leave the station unable to show that the numbers leased earlier
            // are its own.
            QCOMPARE(again.holder(), holder);
            QCOMPARE(again.available("sn"), (QStringList{"1", "3", "4"}));
            QCOMPARE(again.available("mac"), QStringList());
            QCOMPARE(again.untold().size(), 1);
            QCOMPARE(again.givenTo("sn", "UID-A").value_or(QString()), QString("2"));
            QVERIFY(again.told("sn", "2", &error));
            QVERIFY(again.untold().isEmpty());
            QVERIFY(!again.givenTo("sn", "UID-A"));
        }
        SerialLeaseFile third;
        QVERIFY2(third.open(path, QStringLiteral("store-1"), &error), qPrintable(error));
        QVERIFY(third.untold().isEmpty());
        QCOMPARE(third.available("sn"), (QStringList{"1", "3", "4"}));
    }

    // Each tail is appended raw to a good lease file. The second row is complete JSON and is still
    // not counted, because a line is finished only by its newline. The last row has its newline
    // but cannot be read, and as the last line it is treated as torn too.
    void leaseTornLine_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::newRow("cut in a line") << QByteArray("{\"given\":\"sn\",\"value\":\"3\",\"ui");
        QTest::newRow("whole line, no newline")
            << QByteArray("{\"given\":\"sn\",\"value\":\"3\",\"uid\":\"UID-C\"}");
        QTest::newRow("zeros") << QByteArray(16, '\0');
        QTest::newRow("unreadable last line")
            << QByteArray("{\"given\":\"sn\",\"val\x00\x00\n", 21);
    }

    // A power cut mid-write: the lease reads as it was before, and the next line written is
    // read back whole.
    void leaseTornLine()
    {
        // The file is named after the row, so each tail meets a fresh lease and not one repaired
        // by an earlier row.
        QFETCH(QByteArray, tail);
        const QString path =
            dir.filePath(QStringLiteral("torn/%1.jsonl").arg(QTest::currentDataTag()));
        QString error;
        QString before;
        {
            SerialLeaseFile lease;
            QVERIFY2(lease.open(path, "store-1", &error), qPrintable(error));
            QVERIFY(lease.addLease("sn", {"1", "2", "3"}, &error));
            QVERIFY(lease.give("sn", "1", "UID-A", &error));
            before = state(lease, {"sn"});
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        QCOMPARE(f.write(tail), tail.size());
        f.close();
        {
            SerialLeaseFile lease;
            QVERIFY2(lease.open(path, "store-1", &error), qPrintable(error));
            // Number 3 must still be free. Had the tail naming UID-C been taken as a given line,
            // the state would differ and the give below would be refused.
            QCOMPARE(state(lease, {"sn"}), before);
            // The new line must not be joined to the torn tail, or the two together would be
            // unreadable and the number given to UID-D lost. Opening the file once more is what
            // shows it.
            QVERIFY2(lease.give("sn", "3", "UID-D", &error), qPrintable(error));
        }
        SerialLeaseFile lease;
        QVERIFY2(lease.open(path, "store-1", &error), qPrintable(error));
        QCOMPARE(lease.available("sn"), QStringList{"2"});
        QCOMPARE(lease.givenTo("sn", "UID-D").value_or(QString()), QString("3"));
        // The two are 1 for UID-A from before the cut and 3 for UID-D from after it.
        QCOMPARE(lease.untold().size(), 2);
    }

    // Each row is a whole file that open() must refuse when asked for store-1, with part of the
    // message. They range from files of quite another kind to leases that are well formed but
    // belong to another store, format or place.
    void leaseRefused_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("error");
        QTest::newRow("another store's")
            << QByteArray("{\"kelvra_serials\":1,\"store\":\"store-2\",\"holder\":"
                          "\"0123456789abcdef\"}\n{\"leased\":\"sn\",\"values\":[\"7\"]}\n")
            << "belongs to the record store store-2";
        QTest::newRow("a newer format")
            << QByteArray("{\"kelvra_serials\":2,\"store\":\"store-1\",\"holder\":\"ab\"}\n")
            << "in a format this version does not know (2)";
        QTest::newRow("a JSON array") << QByteArray("[1, 2, 3]\n") << "is not a lease file";
        QTest::newRow("notes") << QByteArray("serials for line 3\nask Ann\n")
                               << "is not a lease file";
        // A single line without a newline looks like a torn write, but here there is no valid
        // header before it. It must be refused and not cut away as a tail, which would destroy
        // someone's file.
        QTest::newRow("one note") << QByteArray("serials") << "is not a lease file";
        QTest::newRow("a database")
            << QByteArray("SQLite format 3\0\x10\0\x01\x01\0@  \0\0\0\x02", 28)
            << "is not a lease file";
        QTest::newRow("a journal") << QByteArray("{\"kelvra_journal\":1,\"store\":\"store-1\"}\n")
                                   << "is not a lease file";
        // The store and the format match, so only the recorded place gives the copy away.
        // Accepting it would let two stations hand out the same number 7.
        QTest::newRow("a copy of another station's")
            << QByteArray("{\"kelvra_serials\":1,\"store\":\"store-1\",\"holder\":\"ab\","
                          "\"place\":\"0123:/elsewhere/line.serials.jsonl\"}\n"
                          "{\"leased\":\"sn\",\"values\":[\"7\"]}\n")
            << "is a copy of another station's (made as 0123:/elsewhere/line.serials.jsonl)";
        // An unreadable line with a good one after it is no interrupted write, so the tolerance
        // shown in leaseTornLine does not apply. Skipping it could hide that a number was already
        // given, hence the whole file is refused.
        QTest::newRow("a line in the middle")
            << QByteArray("{\"kelvra_serials\":1,\"store\":\"store-1\",\"holder\":\"ab\"}\n"
                          "{\"leased\":\"sn\",\"values\":[\"7\"]}\nnoise\n"
                          "{\"given\":\"sn\",\"value\":\"7\",\"uid\":\"U\"}\n")
            << "line 3 cannot be read";
    }

    // Anything but this store's lease is left exactly as it is.
    void leaseRefused()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, error);
        const QString path =
            write(QStringLiteral("refused/%1").arg(QTest::currentDataTag()), contents);
        QVERIFY(!path.isEmpty());
        SerialLeaseFile lease;
        QString why;
        QVERIFY(!lease.open(path, QStringLiteral("store-1"), &why));
        QVERIFY2(why.contains(error), qPrintable(why));
        QVERIFY2(why.contains(path), qPrintable(why));
        // The contents are compared byte for byte, so open() may not cut, repair or add a header
        // before it has recognised the file as its own.
        QCOMPARE(read(path), contents);
        QString no;
        // A failed open leaves no usable lease behind. Several rows do hold the number 7 in pool
        // sn, and it must still not be given.
        QVERIFY(!lease.give("sn", "7", "U", &no));
    }

    // Grown long, the file is written anew with what is still held, and reads the same.
    void leaseRewrite()
    {
        const QString path = dir.filePath(QStringLiteral("rewrite/line.serials.jsonl"));
        QString error;
        QString holder;
        QStringList held;
        for (int i = 0; i < 10; ++i)
            held << QStringLiteral("h%1").arg(i);
        {
            SerialLeaseFile lease;
            QVERIFY2(lease.open(path, "store-1", &error), qPrintable(error));
            holder = lease.holder();
            QVERIFY(lease.addLease("sn", held, &error));
            QVERIFY(lease.addLease("other", {"x"}, &error));
            for (int i = 0; i < 300; ++i) {
                const QString v = QStringLiteral("n%1").arg(i);
                QVERIFY(lease.addLease("sn", {v}, &error));
                QVERIFY(lease.give("sn", v, QStringLiteral("UID-%1").arg(i), &error));
                QVERIFY(lease.told("sn", v, &error));
            }
            QCOMPARE(lease.available("sn"), held);
            // Given while the store is away: kept whatever the file's length.
            QVERIFY(lease.give("sn", "h0", "UID-H", &error));
            // These rounds go on while h0 is given but untold. A rewrite that kept only the free
            // numbers would lose it, and the station could then give it to a second board.
            for (int i = 0; i < 100; ++i) {
                const QString v = QStringLiteral("m%1").arg(i);
                QVERIFY(lease.addLease("sn", {v}, &error));
                QVERIFY(lease.give("sn", v, QStringLiteral("UID-M%1").arg(i), &error));
                QVERIFY(lease.told("sn", v, &error));
            }
        }
        // 4 lines for each number handed over and told: far more than were written.
        const QByteArray bytes = read(path);
        // Without rewriting there would be 1204 lines: the header, two leases, 900 from the first
        // loop, one for h0 and 300 from the second. The limit is 44 + 64 + 300 + 10 = 418, where
        // 11 is the count of h0 to h9 and x, and the 300 leaves room for the second loop's lines.
        QVERIFY2(bytes.count('\n') < 4 * 11 + 64 + 3 * 100 + 10, bytes.constData());
        struct stat st {
        };
        // Checked again because a file written anew has permissions of its own and could easily
        // end up readable by others.
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        // The folder must hold the lease alone, so neither a temporary file from a rewrite nor a
        // separate lock file may stay behind.
        QCOMPARE(QDir(dir.filePath("rewrite")).entryList(QDir::Files),
                 QStringList{"line.serials.jsonl"});
        {
            SerialLeaseFile lease;
            QVERIFY2(lease.open(path, "store-1", &error), qPrintable(error));
            QCOMPARE(lease.holder(), holder);
            QCOMPARE(lease.available("sn"), held.mid(1));
            QCOMPARE(lease.available("other"), QStringList{"x"});
            QCOMPARE(lease.untold().size(), 1);
            QCOMPARE(lease.givenTo("sn", "UID-H").value_or(QString()), QString("h0"));
            // Told at last, the file shrinks to what is held.
            QVERIFY(lease.told("sn", "h0", &error));
            // Here told() follows addLease() with no give() between, and the number must leave the
            // lease all the same: the final check finds only h1 to h9 free. That is two lines a
            // round, 128 in all.
            for (int i = 0; i < 64; ++i) {
                QVERIFY(lease.addLease("sn", {QStringLiteral("k%1").arg(i)}, &error));
                QVERIFY(lease.told("sn", QStringLiteral("k%1").arg(i), &error));
            }
            // The limit is 40 + 64 + 1 = 105 lines for the ten numbers still held, h1 to h9 and x,
            // fewer than the 128 the loop adds. The file is read while the lease is open, so the
            // lines must already have left the program's buffers.
            QVERIFY2(read(path).count('\n') <= 4 * 10 + 64 + 1, read(path).constData());
        }
        SerialLeaseFile last;
        QVERIFY2(last.open(path, "store-1", &error), qPrintable(error));
        QCOMPARE(last.available("sn"), held.mid(1));
        QVERIFY(last.untold().isEmpty());
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSerialPool)
#include "test_serialpool.moc"
