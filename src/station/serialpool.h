#pragma once
// Serial numbers: a pool names where in the image each device's own number goes, how it is
// written there, and where the numbers come from (a range, or a list file of one value a
// line). The record store hands the numbers out (records/serialstore.h); this is the pool's
// definition and the bytes a number becomes.
//
// A pool is given as a profile's "serial" object or as the text of --serial, the same keys:
//   pool=NAME,offset=N,format=F[,width=W],range=FIRST-LAST[/STEP][,warn=P][,lease=N]
//   pool=NAME,offset=N,format=F,width=W,list=FILE[,warn=P][,lease=N]
// N may be decimal or 0x hex. Formats: le16 le32 le64 be16 be32 be64 (an integer of 2/4/8
// bytes), dec and hex (zero-padded ASCII of `width` characters, hex in upper case) for
// ranges; bytes (hex digits, optionally in pairs split by ':' '-' or ' ', exactly `width`
// bytes) and text (printable ASCII, exactly `width` characters) for lists.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

class QDir;

namespace kelvra
{

struct SerialPool {
    enum class Format { Le16, Le32, Le64, Be16, Be32, Be64, Decimal, Hex, Bytes, Text };

    QString name;
    qint64 offset = 0;
    Format format = Format::Le32;
    int width = 4; // bytes written at `offset`
    // A range: first, first + step, … up to last.
    quint64 first = 0;
    quint64 last = 0;
    quint64 step = 1;
    // A list: the file as given (relative: to the profile's folder) and its values, in their
    // canonical form (bytes: upper-case hex pairs without separators; text: as it stands), in
    // file order. Blank lines and lines starting with '#' are no values.
    QString listFile;
    QStringList list;
    QString listSha256; // of the file's bytes as read
    // The list's values counted: list.size() once read; a pool known from its definition
    // alone has its size without its values.
    qint64 listSize = 0;
    int warnPercent = 90; // say so once this share of the pool is handed out
    int lease = 0;        // numbers a station holds for an outage; 0: the station's choice

    // A pool known from its definition alone has no list file, and is a list pool all the same.
    bool isList() const { return format == Format::Bytes || format == Format::Text; }
    // How many numbers the pool has.
    qint64 size() const;
    // The number at `position` (0 … size() - 1) as the store keeps it: a range's in decimal,
    // a list's canonical value.
    QString valueAt(qint64 position) const;
    // Where `value` (canonical) is in the pool; nothing when it is none of the pool's.
    std::optional<qint64> positionOf(const QString &value) const;
    // A number as a person typed it, in the store's form; nothing, with `why`, when it is no
    // number of this pool.
    std::optional<QString> canonical(const QString &text, QString *why) const;
    // The `width` bytes `value` (canonical) becomes in the image.
    QByteArray encode(const QString &value) const;
    // `image` with `value` written at the offset. The image must be large enough
    // (imageProblem() is empty): else, or when `value` is none of the pool's, nothing (an
    // empty array), never an image without its number.
    QByteArray patched(const QByteArray &image, const QString &value) const;
    // Why the pool cannot be written into an image of `imageBytes` bytes ("the serial number
    // (offset 4096, 4 bytes) does not fit in the image of 2048 bytes"); empty when it fits.
    QString imageProblem(qint64 imageBytes) const;

    // What the store keeps to know the pool again: which numbers it holds and in what order
    // (a range's first, last and step; a list's format, width, hash and size), compact JSON
    // with its keys sorted. Where and how a station writes them (offset, a range's format) is
    // the station's own. Two stations with the same name and another definition are refused.
    QString definition() const;
    // The pool a definition describes, as far as it can without its list (a list pool's
    // values are then unknown: list stays empty) or a station (a range reads back as le64 at
    // offset 0). Nothing, with `error`, when it is none.
    static std::optional<SerialPool> fromDefinition(const QString &name, const QString &definition,
                                                    QString *error);

    // From --serial's text. The list file (relative: to `folder`) is read and checked.
    // Nothing, with `error` naming the key, value or list line at fault, when it is no pool,
    // a format that cannot hold the range, a list line that does not parse or repeats.
    static std::optional<SerialPool> fromText(const QString &text, const QDir &folder,
                                              QString *error);
    QString text() const;
    // From and to a profile's "serial" object (the same keys as the text; numbers as JSON
    // numbers, range as "FIRST-LAST/STEP"). fromJson reads the list as fromSpec does.
    static std::optional<SerialPool> fromJson(const QJsonObject &o, const QDir &folder,
                                              QString *error);
    QJsonObject toJson() const;

    static QString formatName(Format f);
    static std::optional<Format> formatFromName(const QString &name);

    bool operator==(const SerialPool &) const = default;
};

} // namespace kelvra
