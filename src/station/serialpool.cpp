/*
 * Turns the description of a number pool into a checked SerialPool, and a pool's value into the
 * bytes of a firmware image. Text, JSON and a stored definition are three ways in: fromText,
 * fromJson and fromDefinition each reduce their input to key and text pairs and hand them to
 * build(), which holds the rules they share. After that a pool is arithmetic over positions:
 * valueAt() and positionOf() convert between a position and a value in canonical form, and
 * canonical() brings typed text into that form. patched() writes a value through encode() once
 * imageProblem() finds room for it. definition() gives the part of a pool that fixes its numbers
 * and their order, apart from where and how they are written.
 */
#include "serialpool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <limits>
#include <utility>

namespace kelvra
{

namespace
{

using Fields = QList<std::pair<QString, QString>>;

// The keys a pool may be given, in the order an error message lists them. build() and fromJson()
// both refuse a key that is not here, so a new key starts in this list, and one whose value must
// be text also goes into `texts` in fromJson().
const QStringList &keys()
{
    static const QStringList k{"pool",  "offset", "format", "width",
                               "range", "list",   "warn",   "lease"};
    return k;
}

// Used for the message alone: the pattern in build() spells out its own 64, so the two change
// together.
constexpr int MostNameChars = 64;
constexpr int MostListWidth = 256;
constexpr int MostDecimalWidth = 20; // 2^64 - 1 has 20 digits
// 16 hex digits are 64 bits, the most a range's number can have.
constexpr int MostHexWidth = 16;
constexpr int MostLease = 1000000;
// Positions are counted in a qint64, so a pool holds at most that many numbers.
constexpr quint64 MostNumbers = quint64(std::numeric_limits<qint64>::max());

// Decimal or 0x hex, the whole of 64 bits; nothing for anything else, an overflow included.
std::optional<quint64> number(const QString &text)
{
    // Spaces around the number are dropped, those inside it are not. "0x1F" gives 31, and "010"
    // gives ten, as a leading zero does not mean octal.
    const QString t = text.trimmed();
    bool ok = false;
    quint64 v = 0;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const QString digits = t.mid(2);
        static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
        // The digits are checked first because toULongLong() is more lenient, with a sign for one.
        // A bare "0x" fails here too, since the pattern wants at least one digit.
        if (!hex.match(digits).hasMatch())
            return std::nullopt;
        v = digits.toULongLong(&ok, 16);
    } else {
        static const QRegularExpression dec(QStringLiteral("^[0-9]+$"));
        if (!dec.match(t).hasMatch())
            return std::nullopt;
        v = t.toULongLong(&ok, 10);
    }
    // All digits but more than 64 bits: 18446744073709551615 still passes, 18446744073709551616
    // ends here.
    if (!ok)
        return std::nullopt;
    return v;
}

// The canonical (decimal) form of a range's number, nothing for any other text.
std::optional<quint64> decimal(const QString &value)
{
    // One number has one spelling here, so values can be compared as text: "7" is read, "007",
    // "+7" and "0x7" are not. number() is the lenient reader, for what people type.
    static const QRegularExpression dec(QStringLiteral("^(0|[1-9][0-9]*)$"));
    if (!dec.match(value).hasMatch())
        return std::nullopt;
    bool ok = false;
    const quint64 v = value.toULongLong(&ok, 10);
    return ok ? std::optional<quint64>(v) : std::nullopt;
}

// The bytes a format takes by itself, or 0 when the pool has to state its width. build(), text()
// and toJson() all take 0 to mean that a width is needed. The switch has no default, so a compiler
// that warns about unhandled enumerators points here when a format is added.
int impliedWidth(SerialPool::Format f)
{
    switch (f) {
    case SerialPool::Format::Le16:
    case SerialPool::Format::Be16:
        return 2;
    case SerialPool::Format::Le32:
    case SerialPool::Format::Be32:
        return 4;
    case SerialPool::Format::Le64:
    case SerialPool::Format::Be64:
        return 8;
    case SerialPool::Format::Decimal:
    case SerialPool::Format::Hex:
    case SerialPool::Format::Bytes:
    case SerialPool::Format::Text:
        return 0;
    }
    return 0;
}

// The largest number a range format of `width` holds.
quint64 largest(SerialPool::Format f, int width)
{
    constexpr quint64 All = std::numeric_limits<quint64>::max();
    switch (f) {
    case SerialPool::Format::Le16:
    case SerialPool::Format::Le32:
    case SerialPool::Format::Le64:
    case SerialPool::Format::Be16:
    case SerialPool::Format::Be32:
    case SerialPool::Format::Be64:
        // Two bytes hold up to 2^16 - 1 = 65535. Eight bytes are a case of their own because
        // shifting a 64-bit number by 64 is undefined.
        return width >= 8 ? All : (quint64(1) << (8 * width)) - 1;
    case SerialPool::Format::Hex:
        // Four bits a digit: width 4 holds up to FFFF, 65535. Width 16 would shift by 64, as
        // above.
        return width >= 16 ? All : (quint64(1) << (4 * width)) - 1;
    case SerialPool::Format::Decimal: {
        // 10^20 does not fit in 64 bits, so at 20 digits the type is the limit. 10^19 still fits,
        // so 19 digits can go through the loop; width 4 gives 10000 - 1 = 9999.
        if (width >= MostDecimalWidth)
            return All;
        quint64 power = 1;
        for (int i = 0; i < width; ++i)
            power *= 10;
        return power - 1;
    }
    case SerialPool::Format::Bytes:
    // List values are not numbers. build() refuses a range for these formats before it asks for
    // the largest number.
    case SerialPool::Format::Text:
        return 0;
    }
    return 0;
}

// A bytes value as typed: hex pairs, optionally split by ':' '-' or ' ' between pairs.
std::optional<QString> parseBytes(const QString &text, int width, QString *why)
{
    // "0a:1B-2c" with width 3 gives "0A1B2C". Separators may be mixed or left out, but one at most
    // stands between two pairs, as the loop wants two hex digits right after it. Empty text skips
    // the loop and fails the length check, since build() lets no width below 1 through.
    const QString t = text.trimmed();
    QString hex;
    qsizetype i = 0;
    auto isHex = [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    };
    auto isSeparator = [](QChar c) {
        return c == QLatin1Char(':') || c == QLatin1Char('-') || c == QLatin1Char(' ');
    };
    while (i < t.size()) {
        // The size is tested first so that at(i + 1) stays inside the text. An odd digit at the
        // end fails here, and so does "a:b", whose digits are not in pairs.
        if (i + 1 >= t.size() || !isHex(t.at(i)) || !isHex(t.at(i + 1))) {
            *why = QStringLiteral("\"%1\" is not hex digits in pairs (split by ':', '-' or ' ')")
                       .arg(t);
            return std::nullopt;
        }
        hex += t.mid(i, 2);
        i += 2;
        if (i < t.size() && isSeparator(t.at(i))) {
            ++i;
            // Without this check the loop would simply end after the separator, and "0A:" would
            // pass as "0A".
            if (i >= t.size()) {
                *why = QStringLiteral("\"%1\" ends in a separator").arg(t);
                return std::nullopt;
            }
        }
    }
    if (hex.size() != 2 * width) {
        *why = QStringLiteral("\"%1\" is %2 bytes, not %3").arg(t).arg(hex.size() / 2).arg(width);
        return std::nullopt;
    }
    // Upper case is the canonical form: the same bytes typed in either case become equal text,
    // which the search for repeats and the list lookups rely on.
    return hex.toUpper();
}

// Returns the text unchanged, inner and outer spaces included; readList() and canonical() trim
// before they call it. As every character is ASCII, `width` characters are also `width` bytes once
// encode() converts them.
std::optional<QString> parseText(const QString &text, int width, QString *why)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            *why = QStringLiteral("\"%1\" holds a character that is not printable ASCII (U+%2)")
                       .arg(text)
                       .arg(c.unicode(), 4, 16, QLatin1Char('0'));
            return std::nullopt;
        }
    }
    if (text.size() != width) {
        *why =
            QStringLiteral("\"%1\" is %2 characters, not %3").arg(text).arg(text.size()).arg(width);
        return std::nullopt;
    }
    return text;
}

// A list value in its canonical form.
std::optional<QString> parseListValue(SerialPool::Format f, const QString &text, int width,
                                      QString *why)
{
    return f == SerialPool::Format::Bytes ? parseBytes(text, width, why)
                                          : parseText(text, width, why);
}

QString keyError(const QString &key, const QString &what)
{
    return QStringLiteral("%1: %2").arg(key, what);
}

// Reads the list file into `pool`; false with `error` naming the file and line at fault.
bool readList(SerialPool &pool, const QDir &folder, QString *error)
{
    // `pool` must have its format and width by now, as each line is checked against them. A
    // relative name is taken from `folder`, an absolute one stays as it is.
    const QString name = pool.listFile;
    QFile file(QDir::cleanPath(folder.absoluteFilePath(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = keyError(QStringLiteral("list"),
                          QStringLiteral("%1: %2").arg(name, file.errorString()));
        return false;
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got even when reading broke off, so without this check a shortened
    // list could pass for the whole one.
    if (file.error() != QFileDevice::NoError) {
        *error = keyError(QStringLiteral("list"),
                          QStringLiteral("%1: %2").arg(name, file.errorString()));
        return false;
    }
    // The hash covers the file's raw bytes, comments and line endings included. It is part of
    // definition(), so editing just a comment in the file already makes it another definition.
    pool.listSha256 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    pool.list.clear();
    QHash<QString, int> seen; // value -> its line
    int lineNumber = 0;
    // Blank and comment lines are counted too, so that the number in a message is the one an
    // editor shows. A newline at the end of the file yields one last empty piece, which is skipped
    // like a blank line.
    for (QByteArray line : bytes.split('\n')) {
        ++lineNumber;
        if (line.endsWith('\r'))
            line.chop(1);
        // A new decoder for each line, so an error belongs to the line it occurred in. The
        // decoding happens in the conversion to QString, which is why hasError() is asked after
        // it.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = QString(utf8(line)).trimmed();
        auto refuse = [&](const QString &why) {
            *error = QStringLiteral("%1 line %2: %3").arg(name).arg(lineNumber).arg(why);
            return false;
        };
        if (utf8.hasError())
            return refuse(QStringLiteral("not UTF-8 text"));
        // A '#' that opens a line makes it a comment, so a text value cannot begin with one.
        // Trimming likewise means that no listed value begins or ends with a space.
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            continue;
        QString why;
        const std::optional<QString> value = parseListValue(pool.format, text, pool.width, &why);
        if (!value)
            return refuse(why);
        // Compared in canonical form: "0a:1b" repeats an earlier "0A1B". A repeated value would
        // have two positions, and two devices could get the same number.
        if (const auto earlier = seen.constFind(*value); earlier != seen.cend())
            return refuse(QStringLiteral("%1 repeats line %2").arg(text).arg(earlier.value()));
        seen.insert(*value, lineNumber);
        // The order in the file is the order of positions: the first value is position 0.
        pool.list.append(*value);
    }
    if (pool.list.isEmpty()) {
        *error = keyError(QStringLiteral("list"), QStringLiteral("%1 holds no values").arg(name));
        return false;
    }
    pool.listSize = pool.list.size();
    return true;
}

// The pool that `fields` (key, text) give; `folder` for a relative list file, none to leave
// the list unread.
std::optional<SerialPool> build(const Fields &fields, const QDir *folder, QString *error)
{
    // `fields` is a list and not a map so that a key given twice gets this far and is refused,
    // instead of the later value quietly replacing the earlier.
    QHash<QString, QString> given;
    for (const auto &[key, value] : fields) {
        if (!keys().contains(key)) {
            *error = QStringLiteral("unknown key \"%1\" (a pool takes %2)")
                         .arg(key, keys().join(QStringLiteral(", ")));
            return std::nullopt;
        }
        if (given.contains(key)) {
            *error = keyError(key, QStringLiteral("given twice"));
            return std::nullopt;
        }
        given.insert(key, value);
    }
    auto refuse = [&](const QString &key, const QString &what) {
        *error = keyError(key, what);
        return std::nullopt;
    };
    for (const char *required : {"pool", "offset", "format"})
        if (!given.contains(QLatin1String(required)))
            return refuse(QLatin1String(required), QStringLiteral("missing"));
    const bool hasRange = given.contains(QStringLiteral("range"));
    const bool hasList = given.contains(QStringLiteral("list"));
    if (hasRange && hasList)
        return refuse(QStringLiteral("range"), QStringLiteral("a pool takes a range or a list, "
                                                              "not both"));
    if (!hasRange && !hasList)
        return refuse(QStringLiteral("range"),
                      QStringLiteral("missing (a pool takes a range or a list)"));

    // The steps below build on each other: the format decides which widths are allowed, and both
    // must be set before a range's end or a list's lines can be checked.
    SerialPool p;
    p.name = given.value(QStringLiteral("pool"));
    static const QRegularExpression nameChars(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    if (!nameChars.match(p.name).hasMatch())
        return refuse(QStringLiteral("pool"),
                      QStringLiteral("\"%1\" is no pool name (1 to %2 of A-Z a-z 0-9 . _ -)")
                          .arg(p.name)
                          .arg(MostNameChars));

    const QString offsetText = given.value(QStringLiteral("offset"));
    const std::optional<quint64> offset = number(offsetText);
    // number() reads all of 64 bits, but the offset is kept in a qint64; anything above its
    // maximum would turn negative in the cast.
    if (!offset || *offset > MostNumbers)
        return refuse(
            QStringLiteral("offset"),
            QStringLiteral("\"%1\" is no byte offset (decimal or 0x hex)").arg(offsetText));
    p.offset = qint64(*offset);

    const QString formatText = given.value(QStringLiteral("format"));
    const std::optional<SerialPool::Format> format = SerialPool::formatFromName(formatText);
    if (!format)
        return refuse(QStringLiteral("format"),
                      QStringLiteral("\"%1\" is no format (le16, le32, le64, be16, be32, be64, "
                                     "dec, hex, bytes, text)")
                          .arg(formatText));
    p.format = *format;

    // A width beside a format that implies one is accepted when it agrees: le32 with width=4
    // passes, with width=8 it is refused.
    const int implied = impliedWidth(p.format);
    std::optional<quint64> width;
    if (given.contains(QStringLiteral("width"))) {
        width = number(given.value(QStringLiteral("width")));
        if (!width)
            return refuse(
                QStringLiteral("width"),
                QStringLiteral("\"%1\" is no number").arg(given.value(QStringLiteral("width"))));
    }
    if (implied > 0) {
        if (width && *width != quint64(implied))
            return refuse(QStringLiteral("width"),
                          QStringLiteral("format %1 is %2 bytes wide, not %3")
                              .arg(formatText)
                              .arg(implied)
                              .arg(*width));
        p.width = implied;
    } else {
        // Decimal and hex stop at the digits a 64-bit number can need; bytes and text have no
        // number behind them and may be wider.
        const int most = p.format == SerialPool::Format::Decimal ? MostDecimalWidth
                         : p.format == SerialPool::Format::Hex   ? MostHexWidth
                                                                 : MostListWidth;
        if (!width || *width < 1 || *width > quint64(most))
            return refuse(
                QStringLiteral("width"),
                QStringLiteral("format %1 needs a width from 1 to %2").arg(formatText).arg(most));
        p.width = int(*width);
    }

    // The format decides where the values come from: bytes and text need a list, the others a
    // range. These two checks leave the branch on `hasRange` below with a pool whose format suits
    // its source.
    if (p.isList() && hasRange)
        return refuse(QStringLiteral("range"),
                      QStringLiteral("format %1 takes its values from a list").arg(formatText));
    if (!p.isList() && hasList)
        return refuse(
            QStringLiteral("list"),
            QStringLiteral("format %1 takes a range (a list takes bytes or text)").arg(formatText));

    // Without this key, the pool keeps the default its member starts with. The same goes for
    // `lease`, where 0 is a valid count as well.
    if (given.contains(QStringLiteral("warn"))) {
        const std::optional<quint64> warn = number(given.value(QStringLiteral("warn")));
        if (!warn || *warn < 1 || *warn > 100)
            return refuse(QStringLiteral("warn"),
                          QStringLiteral("\"%1\" is no percentage from 1 to 100")
                              .arg(given.value(QStringLiteral("warn"))));
        p.warnPercent = int(*warn);
    }
    if (given.contains(QStringLiteral("lease"))) {
        const std::optional<quint64> lease = number(given.value(QStringLiteral("lease")));
        if (!lease || *lease > quint64(MostLease))
            return refuse(QStringLiteral("lease"), QStringLiteral("\"%1\" is no count from 0 to %2")
                                                       .arg(given.value(QStringLiteral("lease")))
                                                       .arg(MostLease));
        p.lease = int(*lease);
    }

    if (hasRange) {
        // The parts may hold neither '-' nor '/', so the split is unambiguous and a negative
        // number cannot get in. "0x10 - 0x20 / 4" gives "0x10", "0x20" and "4", with the spaces
        // around them dropped.
        const QString range = given.value(QStringLiteral("range"));
        static const QRegularExpression shape(
            QStringLiteral("^\\s*([^-/]+?)\\s*-\\s*([^-/]+?)\\s*(?:/\\s*([^-/]+?)\\s*)?$"));
        const QRegularExpressionMatch m = shape.match(range);
        if (!m.hasMatch())
            return refuse(QStringLiteral("range"),
                          QStringLiteral("\"%1\" is not FIRST-LAST or FIRST-LAST/STEP").arg(range));
        const std::optional<quint64> first = number(m.captured(1));
        const std::optional<quint64> last = number(m.captured(2));
        // A step left out is 1. A step that is written but unreadable stays empty here and is
        // refused below together with the two ends.
        const std::optional<quint64> step =
            m.captured(3).isEmpty() ? std::optional<quint64>(1) : number(m.captured(3));
        for (const auto &[v, text] :
             {std::pair{first, m.captured(1)}, std::pair{last, m.captured(2)},
              std::pair{step, m.captured(3)}}) {
            if (!v)
                return refuse(QStringLiteral("range"),
                              QStringLiteral("\"%1\" is no number from 0 to %2 (decimal or 0x hex)")
                                  .arg(text)
                                  .arg(std::numeric_limits<quint64>::max()));
        }
        if (*first > *last)
            return refuse(
                QStringLiteral("range"),
                QStringLiteral("it starts at %1, after its end %2").arg(*first).arg(*last));
        if (*step < 1)
            return refuse(QStringLiteral("range"), QStringLiteral("its step must be 1 or more"));
        // The pool holds the quotient plus one numbers, so the quotient must stay below the limit
        // or size() would overflow. With the whole 64-bit range, step 2 gives exactly 2^63 - 1 and
        // is refused, step 3 is accepted. The order of the checks matters: the start is known not
        // to exceed the end, so the difference cannot wrap, and the step is not 0.
        if ((*last - *first) / *step >= MostNumbers)
            return refuse(
                QStringLiteral("range"),
                QStringLiteral("it holds more numbers than a pool can (%1)").arg(MostNumbers));
        // The written end is checked even when the steps do not land on it: 0-256/3 in two hex
        // digits is refused, although its highest number is 255. In return, encode() can count on
        // each number of the pool fitting the width.
        const quint64 most = largest(p.format, p.width);
        if (*last > most)
            return refuse(
                QStringLiteral("range"),
                QStringLiteral("format %1 of %2 %3 holds numbers up to %4, not %5")
                    .arg(formatText)
                    .arg(p.width)
                    .arg(implied > 0 ? QStringLiteral("bytes") : QStringLiteral("characters"))
                    .arg(most)
                    .arg(*last));
        p.first = *first;
        p.last = *last;
        p.step = *step;
    } else {
        p.listFile = given.value(QStringLiteral("list"));
        if (p.listFile.isEmpty())
            return refuse(QStringLiteral("list"), QStringLiteral("no file named"));
        // Without a folder the list stays empty and its hash and size unset; fromDefinition()
        // fills those two in from the definition.
        if (folder && !readList(p, *folder, error))
            return std::nullopt;
    }
    return p;
}

} // namespace

// These names are what text(), toJson() and a list's definition() write down, so changing one
// makes what was written earlier unreadable.
QString SerialPool::formatName(Format f)
{
    switch (f) {
    case Format::Le16:
        return QStringLiteral("le16");
    case Format::Le32:
        return QStringLiteral("le32");
    case Format::Le64:
        return QStringLiteral("le64");
    case Format::Be16:
        return QStringLiteral("be16");
    case Format::Be32:
        return QStringLiteral("be32");
    case Format::Be64:
        return QStringLiteral("be64");
    case Format::Decimal:
        return QStringLiteral("dec");
    case Format::Hex:
        return QStringLiteral("hex");
    case Format::Bytes:
        return QStringLiteral("bytes");
    case Format::Text:
        return QStringLiteral("text");
    }
    return {};
}

// Searches through formatName(), so the two directions cannot disagree; a new format has to be
// added to the loop as well. Case counts: "LE16" is no format.
std::optional<SerialPool::Format> SerialPool::formatFromName(const QString &name)
{
    for (const Format f : {Format::Le16, Format::Le32, Format::Le64, Format::Be16, Format::Be32,
                           Format::Be64, Format::Decimal, Format::Hex, Format::Bytes, Format::Text})
        if (formatName(f) == name)
            return f;
    return std::nullopt;
}

// A list pool made from a definition has no values loaded and answers with the size recorded
// there. For the range 10-20/4 it is 10 / 4 + 1 = 3: the numbers 10, 14 and 18.
qint64 SerialPool::size() const
{
    if (isList())
        return list.isEmpty() ? listSize : list.size();
    return qint64((last - first) / step) + 1;
}

// Empty for a position outside the pool, and for any position of a list whose values are not
// loaded. In the range 10-20/4, position 2 is 10 + 2 * 4 = 18. The sum cannot overflow, since a
// position below size() never leads past `last`.
QString SerialPool::valueAt(qint64 position) const
{
    if (position < 0 || position >= size())
        return {};
    if (isList())
        return list.value(position);
    return QString::number(first + quint64(position) * step);
}

// The reverse of valueAt(), and as strict: it takes a value in canonical form, so typed text goes
// through canonical() first. In the range 10-20/4, "14" is position 1, while "15" lies between
// steps and "0x0E" is not the canonical spelling; both give nothing. A list is searched from its
// start, so the cost grows with its length.
std::optional<qint64> SerialPool::positionOf(const QString &value) const
{
    if (isList()) {
        const qsizetype at = list.indexOf(value);
        return at < 0 ? std::nullopt : std::optional<qint64>(at);
    }
    const std::optional<quint64> v = decimal(value);
    if (!v || *v < first || *v > last || (*v - first) % step != 0)
        return std::nullopt;
    return qint64((*v - first) / step);
}

// Brings typed text into the form that positionOf() looks up: "0x0E" becomes "14", and "0a:1b"
// becomes "0A1B" in a bytes pool. `why` is written on failure and must not be null.
std::optional<QString> SerialPool::canonical(const QString &text, QString *why) const
{
    if (isList()) {
        const std::optional<QString> value = parseListValue(format, text.trimmed(), width, why);
        if (!value)
            return std::nullopt;
        // With the list not loaded there is nothing to look the value up in, so any value of the
        // right form and width is accepted.
        if (!list.isEmpty() && !list.contains(*value)) {
            *why = QStringLiteral("%1 is not in the pool's list").arg(text.trimmed());
            return std::nullopt;
        }
        return value;
    }
    const std::optional<quint64> v = number(text);
    if (!v) {
        *why = QStringLiteral("\"%1\" is no number (decimal or 0x hex)").arg(text.trimmed());
        return std::nullopt;
    }
    // Comes before the step check, whose unsigned subtraction would wrap for a number below
    // `first`.
    if (*v < first || *v > last) {
        *why = QStringLiteral("%1 is outside the pool (%2 to %3)").arg(*v).arg(first).arg(last);
        return std::nullopt;
    }
    if ((*v - first) % step != 0) {
        *why = QStringLiteral("%1 is none of the pool's numbers (from %3 in steps of %2)")
                   .arg(*v)
                   .arg(step)
                   .arg(first);
        return std::nullopt;
    }
    return QString::number(*v);
}

// Gives exactly `width` bytes, or none when the value is refused. A range's value must be one of
// the pool's numbers; a list's value is checked for its form and width, not for being in the list.
QByteArray SerialPool::encode(const QString &value) const
{
    if (isList()) {
        QString why;
        const std::optional<QString> v = parseListValue(format, value, width, &why);
        if (!v)
            return {};
        return format == Format::Bytes ? QByteArray::fromHex(v->toLatin1()) : v->toLatin1();
    }
    // This also ensures that decimal() yields a number in the next statement, and one that fits
    // the width, because it is no larger than `last`.
    if (!positionOf(value))
        return {};
    const quint64 v = *decimal(value);
    QByteArray out(width, '\0');
    switch (format) {
    case Format::Le16:
    case Format::Le32:
    case Format::Le64:
        // Lowest byte first: 258 in le32 is 02 01 00 00. The big-endian loop below takes the same
        // bytes but fills from the end, giving 00 00 01 02.
        for (int i = 0; i < width; ++i)
            out[i] = char((v >> (8 * i)) & 0xff);
        return out;
    case Format::Be16:
    case Format::Be32:
    case Format::Be64:
        for (int i = 0; i < width; ++i)
            out[width - 1 - i] = char((v >> (8 * i)) & 0xff);
        return out;
    case Format::Decimal:
        // rightJustified() pads on the left: 258 with width 6 becomes the characters "000258". As
        // hex with width 4 it is "0102", in upper-case digits.
        return QByteArray::number(v).rightJustified(width, '0');
    case Format::Hex:
        return QByteArray::number(v, 16).toUpper().rightJustified(width, '0');
    case Format::Bytes:
    case Format::Text:
        return {};
    }
    return {};
}

// Returns a changed copy of the same length, since `width` bytes replace `width` bytes. An empty
// result means that the value or the image did not fit; imageProblem() gives the reason for the
// image.
QByteArray SerialPool::patched(const QByteArray &image, const QString &value) const
{
    const QByteArray bytes = encode(value);
    if (bytes.size() != width || !imageProblem(image.size()).isEmpty())
        return {};
    QByteArray out = image;
    out.replace(offset, width, bytes);
    return out;
}

QString SerialPool::imageProblem(qint64 imageBytes) const
{
    // The width is subtracted from the image's size and not added to the offset, which may be
    // close to the largest qint64 and would overflow. With 4 bytes in an image of 256, offset 252
    // still fits and 253 does not. An image shorter than the width gives a negative limit, which
    // no offset meets.
    if (offset <= imageBytes - width)
        return {};
    return QStringLiteral(
               "the serial number (offset %1, %2 bytes) does not fit in the image of %3 bytes")
        .arg(offset)
        .arg(width)
        .arg(imageBytes);
}

// The same pool gives the same text each time, since QJsonObject keeps its keys sorted and the
// compact form adds no spaces, so two definitions can be compared as strings. The range 10-20/4
// gives {"first":"10","last":"20","step":"4"}. A range ending at 18 has the same numbers but
// another definition.
QString SerialPool::definition() const
{
    // Which numbers a pool holds and in what order, not where or how a station writes them: a
    // firmware that moves its number, or a station that writes it in another form, goes on
    // with the same pool's numbers.
    QJsonObject o;
    if (isList()) {
        // A list's values are what its format reads, of its width.
        o.insert(QStringLiteral("format"), formatName(format));
        o.insert(QStringLiteral("width"), width);
        o.insert(QStringLiteral("list_sha256"), listSha256);
        o.insert(QStringLiteral("list_size"), size());
    } else {
        // As text: a JSON number is a double, and loses a 64-bit number's last digits.
        o.insert(QStringLiteral("first"), QString::number(first));
        o.insert(QStringLiteral("last"), QString::number(last));
        o.insert(QStringLiteral("step"), QString::number(step));
    }
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Reads what definition() wrote, through build(), so that the same limits apply. The pool that
// results can count and name its numbers, but its offset is a placeholder, its warn and lease are
// defaults, and a list's values are absent: it does not describe how to write an image.
std::optional<SerialPool> SerialPool::fromDefinition(const QString &name, const QString &definition,
                                                     QString *error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(definition.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("no pool definition: %1").arg(definition);
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    // A range's numbers are written by each station its own way: read back as the widest
    // integer, which holds any of them.
    const bool list = o.contains(QLatin1String("list_sha256"));
    const QString formatText =
        list ? o.value(QLatin1String("format")).toString() : formatName(Format::Le64);
    const std::optional<Format> format = formatFromName(formatText);
    // Compared with o.keys(), which comes sorted, so these names must stay in alphabetical order.
    // A missing key and an extra one are both refused.
    const QStringList expected = list ? QStringList{"format", "list_sha256", "list_size", "width"}
                                      : QStringList{"first", "last", "step"};
    if (!format || o.keys() != expected ||
        (list && *format != Format::Bytes && *format != Format::Text)) {
        *error = QStringLiteral("no pool definition: %1").arg(definition);
        return std::nullopt;
    }
    // A width that is missing or no integer becomes "-1", which build() refuses as no number. A
    // range's end that is not stored as text becomes empty in the same way, and the range then
    // fails to parse.
    Fields fields{{"pool", name},
                  {"format", formatText},
                  {"offset", QStringLiteral("0")},
                  {"width", list ? QString::number(o.value(QLatin1String("width")).toInteger(-1))
                                 : QStringLiteral("8")}};
    if (list) {
        // No file is read: the name only passes the check that one is named.
        fields.append({QStringLiteral("list"), QStringLiteral("-")});
    } else {
        fields.append(
            {QStringLiteral("range"), QStringLiteral("%1-%2/%3")
                                          .arg(o.value(QLatin1String("first")).toString(),
                                               o.value(QLatin1String("last")).toString(),
                                               o.value(QLatin1String("step")).toString())});
    }
    QString why;
    std::optional<SerialPool> p = build(fields, nullptr, &why);
    if (!p) {
        *error = QStringLiteral("pool definition %1: %2").arg(definition, why);
        return std::nullopt;
    }
    if (list) {
        // The placeholder name goes again, and the hash and size come from the definition. They
        // are checked here because build() sees neither without a file.
        p->listFile.clear();
        p->listSha256 = o.value(QLatin1String("list_sha256")).toString();
        p->listSize = o.value(QLatin1String("list_size")).toInteger(-1);
        static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
        if (p->listSize < 1 || !hex64.match(p->listSha256).hasMatch()) {
            *error = QStringLiteral("no pool definition: %1").arg(definition);
            return std::nullopt;
        }
    }
    return p;
}

// Reads "pool=NAME,offset=0x100,format=le32,range=1-100". Each comma separates, so a list file
// with a comma in its name can be given through JSON but not here; an empty part, as after a
// trailing comma, is refused.
std::optional<SerialPool> SerialPool::fromText(const QString &text, const QDir &folder,
                                               QString *error)
{
    Fields fields;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        if (eq < 0) {
            *error = QStringLiteral("\"%1\" is not KEY=VALUE").arg(part.trimmed());
            return std::nullopt;
        }
        // Split at the first '=' alone, so a file name may contain more of them.
        fields.append({part.left(eq).trimmed(), part.mid(eq + 1).trimmed()});
    }
    return build(fields, &folder, error);
}

// Writes the form that fromText() reads. A step of 1, a width the format implies, and warn or
// lease at their defaults are left out, and reading the text fills them in again.
QString SerialPool::text() const
{
    QStringList parts{QStringLiteral("pool=") + name, QStringLiteral("offset=%1").arg(offset),
                      QStringLiteral("format=") + formatName(format)};
    if (impliedWidth(format) == 0)
        parts.append(QStringLiteral("width=%1").arg(width));
    if (isList())
        parts.append(QStringLiteral("list=") + listFile);
    else
        parts.append(step == 1 ? QStringLiteral("range=%1-%2").arg(first).arg(last)
                               : QStringLiteral("range=%1-%2/%3").arg(first).arg(last).arg(step));
    // What is left at its default is left out, as a person would write it.
    if (warnPercent != SerialPool{}.warnPercent)
        parts.append(QStringLiteral("warn=%1").arg(warnPercent));
    if (lease != 0)
        parts.append(QStringLiteral("lease=%1").arg(lease));
    return parts.join(QLatin1Char(','));
}

// The same keys as in the text, with offset, width, warn and lease as either numbers or strings. A
// number beyond 2^53 has to be given as a string, which build() reads in full.
std::optional<SerialPool> SerialPool::fromJson(const QJsonObject &o, const QDir &folder,
                                               QString *error)
{
    static const QStringList texts{"pool", "format", "range", "list"};
    Fields fields;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        const QString key = it.key();
        const QJsonValue v = it.value();
        if (!keys().contains(key)) {
            *error = QStringLiteral("unknown key \"%1\" (a pool takes %2)")
                         .arg(key, keys().join(QStringLiteral(", ")));
            return std::nullopt;
        }
        if (texts.contains(key)) {
            if (!v.isString()) {
                *error = keyError(key, QStringLiteral("must be text"));
                return std::nullopt;
            }
            fields.append({key, v.toString()});
        } else if (v.isString()) {
            fields.append({key, v.toString()}); // "0x100" reads as it does in the text
        } else {
            // Whole numbers only: a double that is none, or too large to be exact, is refused.
            const double d = v.toDouble(-1);
            constexpr double Exact = 9007199254740992.0; // 2^53
            // The limits are tested before the cast, as converting a double that is outside a
            // qint64 is undefined. The last test finds fractions: 2.5 becomes 2 and no longer
            // matches. true and null are no doubles and are refused too.
            if (!v.isDouble() || d < 0 || d > Exact || d != double(qint64(d))) {
                *error = keyError(key, QStringLiteral("must be a whole number from 0"));
                return std::nullopt;
            }
            fields.append({key, QString::number(qint64(d))});
        }
    }
    return build(fields, &folder, error);
}

// Unlike text(), it writes warn, lease and the step even at their defaults. A list is stored by
// its file's name, without values or hash, so fromJson() reads the file anew and takes what it
// holds then.
QJsonObject SerialPool::toJson() const
{
    QJsonObject o{{"pool", name},
                  {"offset", offset},
                  {"format", formatName(format)},
                  {"warn", warnPercent},
                  {"lease", lease}};
    if (impliedWidth(format) == 0)
        o.insert(QStringLiteral("width"), width);
    if (isList())
        o.insert(QStringLiteral("list"), listFile);
    else
        o.insert(QStringLiteral("range"),
                 QStringLiteral("%1-%2/%3").arg(first).arg(last).arg(step));
    return o;
}

} // namespace kelvra
