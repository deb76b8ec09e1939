#include "image.h"

#include <QFile>

namespace kelvra {

ImageStatus openImage(QFile &file, const QString &path)
{
    file.close();
    file.setFileName(path);
    if (path.isEmpty() || !QFile::exists(path))
        return ImageStatus::Vacant;
    if (!file.open(QIODevice::ReadOnly))
        return ImageStatus::NotReadable;
    if (file.size() == 0) {
        file.close();
        return ImageStatus::Vacant;
    }
    return ImageStatus::Ready;
}

QString imageStatusText(ImageStatus status)
{
    switch (status) {
    case ImageStatus::Ready:
        return {};
    case ImageStatus::Vacant:
        return QStringLiteral("File is Vacant");
    case ImageStatus::NotReadable:
        return QStringLiteral("File is not readable");
    }
    return {};
}

} // namespace kelvra
