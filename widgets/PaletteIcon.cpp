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

#include <memory>
#include <utility>

namespace {

// Draws one SVG text at whatever size it is asked for; the disabled and
// selected looks are the style's, made from that picture. The text is parsed
// once, when it is first drawn: a toolbar repaints its buttons often, and a
// window icon is asked for at several sizes at once.
class TSvgTextEngine final : public QIconEngine {
public:
    explicit TSvgTextEngine(QByteArray svg)
        : FSvg(std::move(svg))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        if (!FRenderer)
            FRenderer = std::make_unique<QSvgRenderer>(FSvg);
        if (FRenderer->isValid())
            FRenderer->render(painter, QRectF(rect));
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

    QIconEngine* clone() const override { return new TSvgTextEngine(FSvg); }

    QString key() const override { return QStringLiteral("relaydesk-inked-svg"); }

    bool isNull() override { return FSvg.isEmpty(); }

private:
    QByteArray FSvg;
    std::unique_ptr<QSvgRenderer> FRenderer;
};

QByteArray FileBytes(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

QByteArray InkedSvg(const QString& fileName, const QColor& ink)
{
    QByteArray svg = FileBytes(fileName);
    svg.replace("currentColor", ink.name(QColor::HexRgb).toLatin1());
    return svg;
}

QColor PaletteInk(const QPalette& palette)
{
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QIcon InkedSvgIcon(const QString& fileName, const QColor& ink)
{
    return QIcon(new TSvgTextEngine(InkedSvg(fileName, ink)));
}

QIcon SvgIcon(const QString& fileName)
{
    return QIcon(new TSvgTextEngine(FileBytes(fileName)));
}
