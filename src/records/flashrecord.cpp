#include "flashrecord.h"

namespace kelvra {

QString FlashRecord::timeText(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject FlashRecord::toJson() const
{
    return {{"started_at", timeText(startedAt)},
            {"finished_at", timeText(finishedAt)},
            {"station", station},
            {"port", port},
            {"uid", uid},
            {"device_version", deviceVersion},
            {"image_path", imagePath},
            {"image_sha256", imageSha256},
            {"image_bytes", imageBytes},
            {"result", result},
            {"detail", detail},
            {"blocks", blocks},
            {"naks", naks},
            {"seconds", seconds}};
}

} // namespace kelvra
