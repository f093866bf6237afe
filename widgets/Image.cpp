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
        FSvgFile = fileName;
        LoadSvg();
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
    if (event->type() == QEvent::PaletteChange && !FSvgFile.isEmpty()) {
        LoadSvg();
        update();
    }
    QWidget::changeEvent(event);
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
