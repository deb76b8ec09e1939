#pragma once
// Helpers shared by the transfer tests: what a device says and what a correct host sends.

#include "transfer/crc16.h"
#include "transfer/transferengine.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

namespace fixture
{

inline const QByteArray identity = QByteArray::fromHex("0123456789ABCDEF"
                                                       "0000"
                                                       "0201"
                                                       "00000000");
inline const QString identityLine = QStringLiteral("UID: 01 23 45 67 89 AB CD EF V1.2");

inline QByteArray announcement(const QByteArray &id = identity)
{
    return QByteArray(1, kelvra::ctl::ETX) + id;
}

// An image of `size` bytes that differs from block to block and inside each block.
inline QByteArray patternImage(qint64 size)
{
    QByteArray img(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        img[i] = char((i * 7 + i / 1024 * 13 + 1) & 0xff);
    return img;
}

// Block `index` of `image` exactly as it must appear on the wire: STX, 1024 data bytes with
// 0xFF past the image end, CRC high, CRC low.
inline QByteArray expectedBlock(const QByteArray &image, qint64 index)
{
    QByteArray data = image.mid(index * 1024, 1024);
    data.append(QByteArray(1024 - data.size(), char(0xff)));
    const uint16_t crc = crc16_ccitt(data.constData(), int(data.size()));
    return QByteArray(1, kelvra::ctl::STX) + data + char(crc >> 8) + char(crc & 0xff);
}

// What the device holds after a complete download: the image padded to whole blocks.
inline QByteArray padded(const QByteArray &image)
{
    const qint64 blocks = (image.size() + 1023) / 1024;
    return image + QByteArray(blocks * 1024 - image.size(), char(0xff));
}

// Writes `bytes` as the file `name` in `dir`; returns its path, or nothing on failure. The
// file is dated an hour back, as an image built earlier is: the flasher waits for a file that
// changed a moment ago to settle, and the tests that show that write their own.
inline QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    f.close();
    const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
    if (!f.open(QIODevice::ReadOnly) || !f.setFileTime(hourAgo, QFileDevice::FileModificationTime))
        return {};
    return f.fileName();
}

} // namespace fixture
