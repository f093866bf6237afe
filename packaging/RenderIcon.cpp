// render-icon: draws an SVG picture into square PNG files of the sizes asked
// for, for the hicolor icon theme; run by the build, so no binary pictures
// are kept in the sources.
//
//   render-icon SVG-FILE OUTPUT-FOLDER SIZE...
//
// writes OUTPUT-FOLDER/<SIZE>x<SIZE>/apps/<name>.png for each SIZE, <name>
// being the SVG file's base name. Exit code 0 on success, 1 on any failure
// (message on standard error), 2 on a wrong command line.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

namespace {

void Complain(const QString& message)
{
    std::fprintf(stderr, "render-icon: %s\n", qUtf8Printable(message));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4) {
        Complain(QStringLiteral("usage: render-icon SVG-FILE OUTPUT-FOLDER SIZE..."));
        return 2;
    }
    const QString& svgFile = arguments[1];
    const QString& outputFolder = arguments[2];

    QSvgRenderer renderer(svgFile);
    if (!renderer.isValid()) {
        Complain(QStringLiteral("%1 is not a readable SVG picture").arg(svgFile));
        return 1;
    }
    const QString name = QFileInfo(svgFile).completeBaseName();

    for (qsizetype i = 3; i < arguments.size(); ++i) {
        bool ok = false;
        const int size = arguments[i].toInt(&ok);
        if (!ok || size < 1 || size > 4096) {
            Complain(QStringLiteral("%1 is no icon size (1 to 4096 pixels)").arg(arguments[i]));
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            // The picture keeps its aspect ratio and is centred in the square.
            renderer.setAspectRatioMode(Qt::KeepAspectRatio);
            renderer.render(&painter, QRectF(0, 0, size, size));
        }
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(outputFolder).arg(size);
        if (!QDir().mkpath(folder)) {
            Complain(QStringLiteral("cannot create %1").arg(folder));
            return 1;
        }
        const QString pngFile = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!image.save(pngFile, "PNG")) {
            Complain(QStringLiteral("cannot write %1").arg(pngFile));
            return 1;
        }
    }
    return 0;
}
