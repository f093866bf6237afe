#include "PaletteIcon.h"

#include <QApplication>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#include <utility>

namespace {

// Draws one SVG text at whatever size it is asked for; the disabled and
// selected looks are the style's, made from that picture.
class TInkedSvgEngine final : public QIconEngine {
public:
    explicit TInkedSvgEngine(QByteArray svg)
        : FSvg(std::move(svg))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        QSvgRenderer renderer(FSvg);
        if (renderer.isValid())
            renderer.render(painter, QRectF(rect));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap pixmap(size * scale);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            paint(&painter, QRect(QPoint(), pixmap.size()), mode, state);
        }
        pixmap.setDevicePixelRatio(scale);
        if (mode == QIcon::Normal || mode == QIcon::Active)
            return pixmap;
        // Disabled and selected: the style's own look, made from the picture.
        QStyleOption option;
        option.palette = QApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    QIconEngine* clone() const override { return new TInkedSvgEngine(FSvg); }

    QString key() const override { return QStringLiteral("relaydesk-inked-svg"); }

    bool isNull() override { return FSvg.isEmpty(); }

private:
    QByteArray FSvg;
};

} // namespace

QByteArray InkedSvg(const QString& fileName, const QColor& ink)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    svg.replace("currentColor", ink.name(QColor::HexRgb).toLatin1());
    return svg;
}

QColor PaletteInk(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QIcon InkedSvgIcon(const QString& fileName, const QColor& ink)
{
    return QIcon(new TInkedSvgEngine(InkedSvg(fileName, ink)));
}
