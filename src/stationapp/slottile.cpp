#include "slottile.h"

#include <QFileInfo>
#include <QPainter>

namespace kelvra
{

namespace
{

QString portShown(const QString &port)
{
    // A by-path name is long; the operator knows the socket by its label anyway.
    return port.startsWith(QLatin1Char('/')) ? QFileInfo(port).fileName() : port;
}

QString seconds(qint64 ms)
{
    return SlotTile::tr("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

QString device(const SlotView &v)
{
    return v.version.isEmpty() ? v.uid : v.uid + QStringLiteral(" V") + v.version;
}

} // namespace

SlotTile::SlotTile(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

QColor SlotTile::stateColor(SlotView::State state)
{
    switch (state) {
    case SlotView::State::NoAdapter:
    case SlotView::State::Stopped:
        return QColor(0xd0, 0xd0, 0xd0);
    case SlotView::State::Unusable:
        return QColor(0xf0, 0xc0, 0x60);
    case SlotView::State::Waiting:
        return QColor(0xf4, 0xf4, 0xf4);
    case SlotView::State::Identified:
    case SlotView::State::Flashing:
        return QColor(0xff, 0xf0, 0xa0);
    case SlotView::State::Ok:
        return QColor(0x4c, 0xbb, 0x4c);
    case SlotView::State::Failed:
        return QColor(0xe0, 0x3c, 0x3c);
    case SlotView::State::Skipped:
        return QColor(0x6c, 0x9c, 0xe0);
    }
    return Qt::white;
}

QString SlotTile::stateText(const SlotView &v)
{
    switch (v.state) {
    case SlotView::State::NoAdapter:
        return tr("no adapter");
    case SlotView::State::Unusable:
        return tr("cannot be used: %1").arg(v.reason);
    case SlotView::State::Waiting:
        return v.reason.isEmpty() ? tr("waiting for a device") : v.reason;
    case SlotView::State::Identified:
        return tr("device identified, %1").arg(device(v));
    case SlotView::State::Flashing: {
        const int pct = v.total > 0 ? int(v.bytes * 100 / v.total) : 0;
        QString text = tr("flashing %1, %2%").arg(device(v)).arg(pct);
        // Time left from the rate so far, once there is one to speak of.
        if (v.bytes > 0 && v.elapsedMs > 500 && v.total > v.bytes)
            text += tr(", %1 left")
                        .arg(seconds(qint64(double(v.total - v.bytes) * v.elapsedMs / v.bytes)));
        return text;
    }
    case SlotView::State::Ok:
        return tr("OK, %1, %2").arg(device(v), seconds(v.elapsedMs));
    case SlotView::State::Failed:
        return tr("FAILED, %1%2")
            .arg(v.uid.isEmpty() ? QString() : device(v) + QStringLiteral(": "), v.reason);
    case SlotView::State::Skipped:
        return tr("skipped, %1: flashed with this image in this run already").arg(device(v));
    case SlotView::State::Stopped:
        return tr("stopped");
    }
    return {};
}

QString SlotTile::accessibleText(const SlotView &v)
{
    // What else reads the port goes with every state: it explains a slot that never sees its
    // device, and a download that stalls.
    return tr("Slot %1, %2: %3%4")
        .arg(v.label, portShown(v.port), stateText(v),
             v.shared.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(v.shared));
}

void SlotTile::setView(const SlotView &view)
{
    const bool progressOnly = view.state == current.state &&
                              view.state == SlotView::State::Flashing && view.uid == current.uid &&
                              view.label == current.label && view.shared == current.shared;
    current = view;
    if (view.changeCount == shownChangeCount)
        return;
    // 128 downloads each moving ten times a second would keep the window painting; a
    // progress bar read from a step away needs far less.
    if (progressOnly && sinceShown.isValid() && sinceShown.elapsed() < ProgressRepaintMs)
        return;
    shownChangeCount = view.changeCount;
    sinceShown.start();
    const QString text = accessibleText(current);
    if (text != accessibleName())
        setAccessibleName(text);
    setToolTip(text);
    update();
}

void SlotTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, palette().window());
    const QRect box = r.adjusted(3, 3, -3, -3);
    const QColor fill = stateColor(current.state);
    p.setPen(QPen(fill.darker(140), 2));
    p.setBrush(fill);
    p.drawRoundedRect(box, 6, 6);
    const bool dark = fill.lightness() < 140;
    p.setPen(dark ? Qt::white : Qt::black);

    // The label: large, readable from a step away.
    const int pad = 6;
    QRect inner = box.adjusted(pad, pad / 2, -pad, -pad / 2);
    QFont big = font();
    big.setBold(true);
    big.setPixelSize(std::clamp(inner.height() / 3, 12, 48));
    p.setFont(big);
    const QFontMetrics bigMetrics(big);
    const QRect labelRect(inner.left(), inner.top(), inner.width(), bigMetrics.height());
    p.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter, current.label);

    QFont small = font();
    small.setPixelSize(std::clamp(inner.height() / 9, 9, 14));
    p.setFont(small);
    const QFontMetrics smallMetrics(small);
    p.drawText(
        labelRect, Qt::AlignRight | Qt::AlignTop,
        smallMetrics.elidedText(portShown(current.port), Qt::ElideMiddle, inner.width() / 2));

    QFont state = font();
    state.setBold(current.state == SlotView::State::Ok || current.state == SlotView::State::Failed);
    state.setPixelSize(std::clamp(inner.height() / 7, 10, 20));
    p.setFont(state);
    int y = labelRect.bottom() + 2;
    QRect textRect(inner.left(), y, inner.width(), inner.bottom() - y);
    if (current.state == SlotView::State::Flashing) {
        const int barHeight = std::max(8, inner.height() / 8);
        const QRect bar(inner.left(), inner.bottom() - barHeight, inner.width(), barHeight);
        p.setPen(Qt::black);
        p.setBrush(Qt::white);
        p.drawRect(bar);
        const double part = current.total > 0 ? double(current.bytes) / double(current.total) : 0;
        p.fillRect(bar.adjusted(1, 1, -int((bar.width() - 2) * (1 - part)) - 1, 0),
                   QColor(0x30, 0x70, 0xd0));
        textRect.setBottom(bar.top() - 2);
    }
    p.setPen(dark ? Qt::white : Qt::black);
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               current.shared.isEmpty() ? stateText(current)
                                        : stateText(current) + QLatin1Char('\n') + current.shared);
    if (!current.present && current.state != SlotView::State::NoAdapter &&
        current.state != SlotView::State::Stopped) {
        p.setFont(small);
        p.drawText(inner, Qt::AlignRight | Qt::AlignBottom, tr("(no adapter now)"));
    }
}

} // namespace kelvra
