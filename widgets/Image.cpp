/*
 * Shows one picture held either as an SVG renderer or as a pixmap: loading clears both before
 * filling one, and painting uses whichever is valid, or draws nothing when loading failed.
 */
#include "Image.h"

#include <QPainter>
#include <QSvgRenderer>

TImage::TImage(QWidget* parent)
    : QWidget(parent)
{
}

TImage::~TImage() = default;

void TImage::SetPicture(const QString& fileName)
{
    delete FRenderer;
    FRenderer = nullptr;
    FPixmap = QPixmap();
    if (fileName.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive))
        FRenderer = new QSvgRenderer(fileName, this);
    else
        FPixmap.load(fileName);
    update();
}

void TImage::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (FRenderer && FRenderer->isValid())
        FRenderer->render(&painter, QRectF(rect()));
    else if (!FPixmap.isNull())
        painter.drawPixmap(rect(), FPixmap);
}
