#include "Image.h"

#include "PaletteIcon.h"

#include <QEvent>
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
    FSvgFile.clear();
    if (fileName.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        // Read and parsed at the first paint, in the palette the control
        // has then, like the toolbar's pictures.
        FSvgFile = fileName;
    } else {
        FPixmap.load(fileName);
    }
    update();
}

void TImage::LoadSvg()
{
    delete FRenderer;
    FRenderer = new QSvgRenderer(InkedSvg(FSvgFile, PaletteInk(palette())), this);
}

void TImage::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange && FRenderer) {
        delete FRenderer;
        FRenderer = nullptr;
        update();
    }
    QWidget::changeEvent(event);
}

void TImage::paintEvent(QPaintEvent*)
{
    if (!FRenderer && !FSvgFile.isEmpty())
        LoadSvg();
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (FRenderer && FRenderer->isValid())
        FRenderer->render(&painter, QRectF(rect()));
    else if (!FPixmap.isNull())
        painter.drawPixmap(rect(), FPixmap);
}
