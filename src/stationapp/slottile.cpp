#include "slottile.h"

#include <QFileInfo>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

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
    QString d = v.version.isEmpty() ? v.uid : v.uid + QStringLiteral(" V") + v.version;
    // Joined by a no-break space: a tile's wrapped text never leaves "SN" at a line's end and
    // its number on the next, where it reads as a number of its own.
    if (!v.serial.isEmpty())
        d += SlotTile::tr(" SN\u00a0%1").arg(v.serial);
    return d;
}

// The parts of a tile's text: the device (with its time), and what happened with what to do.
struct Detail {
    QString device;
    QString said;
};

Detail detailOf(const SlotView &v)
{
    Detail d;
    switch (v.state) {
    case SlotView::State::NoAdapter:
        break;
    case SlotView::State::Unusable:
        d.said = v.reason;
        break;
    case SlotView::State::Waiting:
        d.said = v.reason.isEmpty() ? SlotTile::tr("for a device") : v.reason;
        break;
    case SlotView::State::Identified:
        d.device = device(v);
        break;
    case SlotView::State::Flashing:
        d.device = device(v);
        // Time left from the rate so far, once there is one to speak of.
        if (v.bytes > 0 && v.elapsedMs > 500 && v.total > v.bytes)
            d.said = SlotTile::tr("%1 left").arg(
                seconds(qint64(double(v.total - v.bytes) * v.elapsedMs / v.bytes)));
        break;
    case SlotView::State::Ok:
        if (v.done) {
            d.device = device(v);
            d.said = SlotTile::tr("already flashed, take it off");
        } else {
            d.device = v.elapsedMs > 0 ? SlotTile::tr("%1, %2").arg(device(v), seconds(v.elapsedMs))
                                       : device(v);
        }
        break;
    case SlotView::State::Failed:
    case SlotView::State::Aborted: {
        d.device = device(v);
        const QString next = SlotTile::nextStep(v);
        d.said = next.isEmpty() ? v.reason : SlotTile::tr("%1; %2").arg(v.reason, next);
        break;
    }
    case SlotView::State::Stopped:
        d.said = v.present ? SlotTile::tr("adapter present") : SlotTile::tr("stopped");
        break;
    }
    return d;
}

// Relative luminance of an sRGB colour (WCAG 2.x).
double luminance(const QColor &c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// `text` broken into the lines it takes at `width` in `font` (a word longer than the line,
// a UID on a narrow tile, is broken where it must be).
QStringList wrapped(const QString &text, const QFont &font, int width)
{
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        if (paragraph.isEmpty())
            lines << QString();
    }
    return lines;
}

// `text` wrapped into `rect` in the largest size from `maxPx` down to `minPx` at which all of
// it fits; what does not fit even then ends in "…" on the last line there is room for.
struct Fitted {
    QFont font;
    QStringList lines;
};

Fitted fitText(const QRect &rect, const QString &text, QFont font, int maxPx, int minPx)
{
    Fitted f;
    if (text.isEmpty() || rect.height() <= 0)
        return f;
    int px = std::max(maxPx, minPx);
    for (;;) {
        font.setPixelSize(px);
        f.lines = wrapped(text, font, rect.width());
        if (px <= minPx || f.lines.size() * QFontMetrics(font).lineSpacing() <= rect.height())
            break;
        px = std::max(minPx, std::min(px - 1, px * 9 / 10));
    }
    f.font = font;
    const QFontMetrics m(font);
    const int room = std::max(1, rect.height() / m.lineSpacing());
    if (f.lines.size() > room) {
        const QString rest = f.lines.mid(room - 1).join(QLatin1Char(' '));
        f.lines = f.lines.mid(0, room - 1);
        f.lines << m.elidedText(rest, Qt::ElideRight, rect.width());
    }
    return f;
}

} // namespace

SlotTile::SlotTile(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

QColor SlotTile::stateColor(SlotView::State state, bool dimmed)
{
    QColor c;
    switch (state) {
    case SlotView::State::NoAdapter:
    case SlotView::State::Stopped:
        c = QColor(0xd0, 0xd0, 0xd0);
        break;
    case SlotView::State::Unusable:
        c = QColor(0xf0, 0xc0, 0x60);
        break;
    case SlotView::State::Waiting:
        c = QColor(0xf4, 0xf4, 0xf4);
        break;
    case SlotView::State::Identified:
    case SlotView::State::Flashing:
        c = QColor(0xff, 0xf0, 0xa0);
        break;
    case SlotView::State::Ok:
        c = QColor(0x4c, 0xbb, 0x4c);
        break;
    case SlotView::State::Failed:
        c = QColor(0xc6, 0x28, 0x28);
        break;
    case SlotView::State::Aborted:
        c = QColor(0x9c, 0xa6, 0xd8);
        break;
    }
    if (!dimmed)
        return c;
    // Stopped: most of the colour gone toward a grey, enough left to tell the results apart.
    const QColor grey(0xb4, 0xb4, 0xb4);
    return QColor((c.red() + 2 * grey.red()) / 3, (c.green() + 2 * grey.green()) / 3,
                  (c.blue() + 2 * grey.blue()) / 3);
}

double SlotTile::contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor SlotTile::textColor(const QColor &fill)
{
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrastRatio(black, fill) >= contrastRatio(white, fill) ? black : white;
}

QString SlotTile::nextStep(const SlotView &v)
{
    if (v.state != SlotView::State::Failed && v.state != SlotView::State::Aborted)
        return {};
    switch (v.result) {
    case Outcome::Result::Ok:
        return {};
    case Outcome::Result::Canceled:
    case Outcome::Result::Timeout:
        return tr("reseat the board and check its cable");
    case Outcome::Result::Restarted:
        return tr("check the board's power, then reseat it");
    case Outcome::Result::Lost:
    case Outcome::Result::OpenFailed:
        return tr("check the adapter and its cable");
    case Outcome::Result::Interrupted:
    case Outcome::Result::Aborted:
        return tr("press Start to flash it again");
    case Outcome::Result::GivenUp:
        return tr("take it off the line");
    case Outcome::Result::Failed:
        break;
    }
    switch (v.cause) {
    case FailureCause::ImageRead:
    case FailureCause::ImageChanged:
        return tr("check the image file, then reseat the board");
    case FailureCause::DeviceRestart:
        return tr("check the board's power, then reseat it");
    case FailureCause::DeviceChanged:
        return tr("one board at a time on the fixture; reseat it");
    case FailureCause::AnnouncementBroken:
    case FailureCause::Resends:
        return tr("check the cable, then reseat the board");
    case FailureCause::NoRequest:
        return tr("reset the board into its bootloader");
    case FailureCause::None:
        break;
    }
    return tr("reseat the board");
}

QString SlotTile::stateWord(const SlotView &v, bool brief)
{
    switch (v.state) {
    case SlotView::State::NoAdapter:
        return tr("no adapter");
    case SlotView::State::Unusable:
        return tr("cannot be used");
    case SlotView::State::Waiting:
        return tr("waiting");
    case SlotView::State::Identified:
        return tr("identified");
    case SlotView::State::Flashing:
        // Brief: the colour and the bar say flashing; the figure is what changes.
        return (brief ? tr("%1%") : tr("flashing %1%"))
            .arg(v.total > 0 ? int(v.bytes * 100 / v.total) : 0);
    case SlotView::State::Ok:
        return tr("OK");
    case SlotView::State::Failed:
        return tr("FAILED");
    case SlotView::State::Aborted:
        return tr("ABORTED");
    case SlotView::State::Stopped:
        // The banner says the station stopped; the tile, whether its adapter is there.
        return v.present ? tr("stopped") : tr("no adapter");
    }
    return {};
}

QString SlotTile::detailText(const SlotView &v)
{
    // What happened and what to do first: on a small tile the device is what is cut short.
    const Detail d = detailOf(v);
    if (d.device.isEmpty() || d.said.isEmpty())
        return d.device + d.said;
    return d.said + QLatin1Char('\n') + d.device;
}

QString SlotTile::stateText(const SlotView &v)
{
    const Detail d = detailOf(v);
    switch (v.state) {
    case SlotView::State::NoAdapter:
        return tr("no adapter");
    case SlotView::State::Unusable:
        return tr("cannot be used: %1").arg(v.reason);
    case SlotView::State::Waiting:
        return v.reason.isEmpty() ? tr("waiting for a device") : v.reason;
    case SlotView::State::Identified:
        return tr("device identified, %1").arg(d.device);
    case SlotView::State::Flashing: {
        const int pct = v.total > 0 ? int(v.bytes * 100 / v.total) : 0;
        QString text = tr("flashing %1, %2%").arg(d.device).arg(pct);
        if (!d.said.isEmpty())
            text += QStringLiteral(", ") + d.said;
        return text;
    }
    case SlotView::State::Ok:
        return v.done ? tr("OK — already flashed, take it off, %1").arg(d.device)
                      : tr("OK, %1").arg(d.device);
    case SlotView::State::Failed:
        return tr("FAILED, %1%2")
            .arg(d.device.isEmpty() ? QString() : d.device + QStringLiteral(": "), d.said);
    case SlotView::State::Aborted:
        return tr("ABORTED, %1%2")
            .arg(d.device.isEmpty() ? QString() : d.device + QStringLiteral(": "), d.said);
    case SlotView::State::Stopped:
        return v.present ? tr("stopped, adapter present") : tr("stopped, no adapter");
    }
    return {};
}

QString SlotTile::accessibleText(const SlotView &v)
{
    // What else reads the port goes with every state: it explains a slot that never sees its
    // device, and a download that stalls. A result whose adapter has gone says so.
    const bool gone =
        !v.present && (v.state == SlotView::State::Ok || v.state == SlotView::State::Failed ||
                       v.state == SlotView::State::Aborted);
    return tr("Slot %1, %2: %3%4%5")
        .arg(v.label, portShown(v.port), stateText(v), gone ? tr(" (no adapter now)") : QString(),
             v.shared.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(v.shared));
}

void SlotTile::setDimmed(bool dim)
{
    if (dim == dimmed)
        return;
    dimmed = dim;
    update();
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
    if (text != accessibleName()) {
        setAccessibleName(text);
        // Whatever a small tile cuts short is here whole.
        setAccessibleDescription(text);
    }
    setToolTip(text);
    update();
}

// Where and how large the tile's words go, for its size now.
struct SlotTile::Layout {
    QFont labelFont;
    QString label;
    QRect labelRect;
    QFont portFont;
    QString port;
    QRect inner;
    QFont wordFont;
    QString word;
    QRect wordRect;
    bool wordBelow = false; // no room beside the label: the word leads the text
    QRect bar;              // the progress bar, while flashing
    Fitted detail;
    QRect detailRect;
};

SlotTile::Layout SlotTile::layOut() const
{
    Layout l;
    const QRect box = rect().adjusted(3, 3, -3, -3);
    const int pad = std::clamp(box.height() / 24, 3, 14);
    l.inner = box.adjusted(pad + 1, pad / 2, -pad - 1, -pad / 2);
    const QRect &inner = l.inner;
    const int h = inner.height();
    // A low tile (128 slots on a small screen) puts the word beside the label, not under it.
    const bool compact = h < CompactBelow;

    // The label: the largest, read from two metres; the port beside it, small (a low tile has
    // no room for it: the tooltip names it).
    l.labelFont = font();
    l.labelFont.setBold(true);
    int labelPx = compact ? std::clamp(h * 45 / 100, 10, 40) : std::clamp(h * 26 / 100, 12, 110);
    l.labelFont.setPixelSize(labelPx);
    // Beside the word, the label takes at most half the width: smaller, not cut, where it can.
    while (compact && labelPx > 10 &&
           QFontMetrics(l.labelFont).horizontalAdvance(current.label) > inner.width() / 2) {
        labelPx = std::min(labelPx - 1, labelPx * 9 / 10);
        l.labelFont.setPixelSize(labelPx);
    }
    const QFontMetrics labelMetrics(l.labelFont);
    l.portFont = font();
    l.portFont.setPixelSize(std::clamp(h / 12, 9, 22));
    const QFontMetrics portMetrics(l.portFont);
    l.port = compact ? QString()
                     : portMetrics.elidedText(portShown(current.port), Qt::ElideMiddle,
                                              inner.width() / 2);
    const int portWidth = l.port.isEmpty() ? 0 : portMetrics.horizontalAdvance(l.port) + pad;
    l.label = labelMetrics.elidedText(current.label, Qt::ElideRight,
                                      compact ? inner.width() / 2 : inner.width() - portWidth);
    l.labelRect = QRect(inner.left(), inner.top(), labelMetrics.horizontalAdvance(l.label),
                        labelMetrics.height());

    // The state word: next in size, shrunk only where the tile is too narrow for it.
    l.wordFont = font();
    l.wordFont.setBold(true);
    l.word = stateWord(current, compact);
    const int gap = labelPx / 3;
    const int wordWidth = compact ? inner.width() - l.labelRect.width() - gap : inner.width();
    int wordPx =
        compact ? labelPx * 85 / 100 : std::clamp(h * 19 / 100, 11, std::max(11, labelPx * 8 / 10));
    l.wordFont.setPixelSize(wordPx);
    while (wordPx > 9 && QFontMetrics(l.wordFont).horizontalAdvance(l.word) > wordWidth) {
        wordPx = std::min(wordPx - 1, wordPx * 9 / 10);
        l.wordFont.setPixelSize(wordPx);
    }
    const QFontMetrics wordMetrics(l.wordFont);
    l.wordBelow = compact && wordMetrics.horizontalAdvance(l.word) > wordWidth;
    l.wordRect =
        compact
            ? QRect(l.labelRect.right() + gap, inner.top(), wordWidth, l.labelRect.height())
            : QRect(inner.left(), l.labelRect.bottom() + 1, inner.width(), wordMetrics.height());

    int bottom = inner.bottom();
    if (current.state == SlotView::State::Flashing) {
        const int barHeight = compact ? std::max(4, h / 8) : std::max(8, h / 10);
        l.bar = QRect(inner.left(), inner.bottom() - barHeight, inner.width(), barHeight);
        bottom = l.bar.top() - 2;
    }

    // The reason, the next step and the device: wrapped, as large as the room left lets them
    // be up to most of the word's size, cut short only at the smallest (the tooltip has them
    // whole).
    QString detail =
        l.wordBelow ? l.word + QLatin1Char('\n') + detailText(current) : detailText(current);
    const bool gone = !current.present && (current.state == SlotView::State::Ok ||
                                           current.state == SlotView::State::Failed ||
                                           current.state == SlotView::State::Aborted);
    if (gone)
        detail += tr("\n(no adapter now)");
    if (!current.shared.isEmpty())
        detail += QLatin1Char('\n') + current.shared;
    const int top = std::max(l.labelRect.bottom(), l.wordRect.bottom()) + 2;
    l.detailRect = QRect(inner.left(), top, inner.width(), bottom - top);
    l.detail = fitText(l.detailRect, detail.trimmed(), font(), std::max(9, wordPx * 8 / 10), 9);
    return l;
}

SlotTile::TextSizes SlotTile::textSizes() const
{
    const Layout l = layOut();
    TextSizes t;
    t.labelPx = l.labelFont.pixelSize();
    t.labelWhole = l.label == current.label;
    if (l.wordBelow) {
        t.wordPx = l.detail.font.pixelSize();
        t.wordWhole = !l.detail.lines.isEmpty() && l.detail.lines.first().startsWith(l.word);
    } else {
        t.wordPx = l.wordFont.pixelSize();
        t.wordWhole = QFontMetrics(l.wordFont).horizontalAdvance(l.word) <= l.wordRect.width();
    }
    t.detailPx = l.detail.lines.isEmpty() ? 0 : l.detail.font.pixelSize();
    t.detailLines = int(l.detail.lines.size());
    return t;
}

void SlotTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), palette().window());
    const QColor fill = stateColor(current.state, dimmed);
    p.setPen(QPen(fill.darker(140), 2));
    p.setBrush(fill);
    p.drawRoundedRect(rect().adjusted(3, 3, -3, -3), 6, 6);
    const QColor ink = textColor(fill);
    const Layout l = layOut();

    p.setPen(ink);
    p.setFont(l.labelFont);
    p.drawText(l.labelRect, Qt::AlignLeft | Qt::AlignVCenter, l.label);
    if (!l.port.isEmpty()) {
        p.setFont(l.portFont);
        p.drawText(l.inner, Qt::AlignRight | Qt::AlignTop, l.port);
    }
    if (!l.wordBelow) {
        p.setFont(l.wordFont);
        p.drawText(l.wordRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(l.wordFont).elidedText(l.word, Qt::ElideRight, l.wordRect.width()));
    }
    if (l.bar.isValid()) {
        p.setPen(Qt::black);
        p.setBrush(Qt::white);
        p.drawRect(l.bar);
        const double part = current.total > 0 ? double(current.bytes) / double(current.total) : 0;
        p.fillRect(l.bar.adjusted(1, 1, -int((l.bar.width() - 2) * (1 - part)) - 1, 0),
                   QColor(0x30, 0x70, 0xd0));
        p.setPen(ink);
    }
    p.setFont(l.detail.font);
    const int spacing = QFontMetrics(l.detail.font).lineSpacing();
    int y = l.detailRect.top();
    for (const QString &line : l.detail.lines) {
        p.drawText(QRect(l.detailRect.left(), y, l.detailRect.width(), spacing),
                   Qt::AlignLeft | Qt::AlignVCenter, line);
        y += spacing;
    }
}

} // namespace kelvra
