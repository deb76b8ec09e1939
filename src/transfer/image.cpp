#include "image.h"

#include <QFile>

namespace kelvra {

ImageStatus openImage(QFile &file, const QString &path)
{
    file.close();
    file.setFileName(path);
    if (path.isEmpty() || !QFile::exists(path))
        return ImageStatus::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return ImageStatus::NotReadable;
    if (file.size() == 0) {
        file.close();
        return ImageStatus::Empty;
    }
    return ImageStatus::Ready;
}

QString imageStatusText(ImageStatus status)
{
    switch (status) {
    case ImageStatus::Ready:
        return {};
    case ImageStatus::Missing:
    case ImageStatus::Empty:
        return QStringLiteral("File is Vacant");
    case ImageStatus::NotReadable:
        return QStringLiteral("File is not readable");
    }
    return {};
}

QString imageProblemText(ImageStatus status, const QString &path)
{
    switch (status) {
    case ImageStatus::Ready:
        return {};
    case ImageStatus::Missing:
        return path.isEmpty() ? QStringLiteral("no image given")
                              : QStringLiteral("%1: no such file").arg(path);
    case ImageStatus::Empty:
        return QStringLiteral("%1: the file is empty (0 bytes); nothing to flash").arg(path);
    case ImageStatus::NotReadable: {
        QFile probe(path);
        probe.open(QIODevice::ReadOnly);
        return QStringLiteral("%1: cannot be read (%2)").arg(path, probe.errorString());
    }
    }
    return {};
}

} // namespace kelvra
