// Pictures that follow the palette: drawn on a light and on a dark window,
// the parts in the window's text colour stand out from the background on
// both, and the logo has no light band on a dark window.
#include "PaletteIcon.h"
#include "Image.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

#include <gtest/gtest.h>

#include <cmath>

namespace {

const QString kPictures = QStringLiteral(RELAYDESK_PICTURES);

struct TScheme {
    const char* Name;
    QColor Window;
    QColor Text;
};

const TScheme kSchemes[] = {
    {"light", QColor(0xEF, 0xEF, 0xEF), QColor(0x10, 0x10, 0x10)},
    {"dark", QColor(0x20, 0x20, 0x24), QColor(0xE8, 0xE8, 0xE8)},
};

double Luminance(QRgb pixel)
{
    return 0.2126 * qRed(pixel) + 0.7152 * qGreen(pixel) + 0.0722 * qBlue(pixel);
}

// The icon drawn at size over the window colour.
QImage OnWindow(const QIcon& icon, QSize size, const QColor& window)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(window);
    QPainter painter(&image);
    icon.paint(&painter, QRect(QPoint(), size));
    return image;
}

// Share of the picture's pixels whose luminance differs from the window's by
// more than a quarter of the scale: what can be told apart at a glance.
double Distinct(const QImage& image, const QColor& window)
{
    const double background = Luminance(window.rgb());
    int distinct = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            distinct += std::abs(Luminance(image.pixel(x, y)) - background) > 64 ? 1 : 0;
    return double(distinct) / (image.width() * image.height());
}

TEST(PaletteIconTest, InkReplacesCurrentColourOnly)
{
    const QByteArray svg = InkedSvg(kPictures + QStringLiteral("/Exit.svg"), QColor(0x12, 0x34, 0x56));
    ASSERT_FALSE(svg.isEmpty());
    EXPECT_FALSE(svg.contains("currentColor"));
    EXPECT_TRUE(svg.contains("#123456"));
    // The coloured parts keep their colours.
    EXPECT_TRUE(svg.contains("#C0504D"));
    EXPECT_TRUE(InkedSvg(kPictures + QStringLiteral("/no-such.svg"), Qt::black).isEmpty());
}

// The gear of Options and the door of Exit nearly vanished on a dark
// window when they were drawn in fixed dark greys.
TEST(PaletteIconTest, ToolbarPicturesStandOutOnLightAndDark)
{
    for (const char* picture : {"Option.svg", "Exit.svg"}) {
        for (const TScheme& scheme : kSchemes) {
            const QIcon icon =
                InkedSvgIcon(kPictures + QLatin1Char('/') + QLatin1String(picture), scheme.Text);
            const QImage image = OnWindow(icon, QSize(38, 38), scheme.Window);
            EXPECT_GT(Distinct(image, scheme.Window), 0.18) << picture << " on " << scheme.Name;
        }
    }
}

TEST(PaletteIconTest, IconIsDrawnAtTheSizeAskedFor)
{
    const QIcon icon = InkedSvgIcon(kPictures + QStringLiteral("/Option.svg"), Qt::black);
    for (int size : {16, 38, 96}) {
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        EXPECT_EQ(pixmap.size(), QSize(size, size));
    }
    EXPECT_FALSE(icon.pixmap(QSize(38, 38), QIcon::Disabled).isNull());
}

// The logo control draws in its own palette's text colour, follows a change
// of palette, and its band stays close to the window on a dark one (the
// band's right end, where nothing else is drawn).
TEST(PaletteIconTest, LogoFollowsThePaletteWithoutALightBand)
{
    TImage logo;
    logo.resize(240, 48);
    logo.SetPicture(kPictures + QStringLiteral("/Logo.svg"));
    for (const TScheme& scheme : kSchemes) {
        QPalette palette = logo.palette();
        palette.setColor(QPalette::Window, scheme.Window);
        palette.setColor(QPalette::WindowText, scheme.Text);
        logo.setPalette(palette);
        logo.setAutoFillBackground(true);
        const QImage image = logo.grab().toImage();

        const double background = Luminance(scheme.Window.rgb());
        double band = 0;
        int count = 0;
        for (int y = 4; y < 10; ++y)
            for (int x = 222; x < 236; ++x, ++count)
                band += Luminance(image.pixel(x, y));
        EXPECT_LT(std::abs(band / count - background), 40) << "band on " << scheme.Name;

        // The name's strokes are drawn in the text colour: the letters part
        // of the strip stands out.
        const QImage name = image.copy(QRect(52, 8, 90, 34));
        EXPECT_GT(Distinct(name, scheme.Window), 0.08) << "name on " << scheme.Name;
    }
}

} // namespace
