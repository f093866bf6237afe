#pragma once

#include <QPixmap>
#include <QWidget>

class QSvgRenderer;

// A picture control: shows one picture stretched to the control's size.
// It has no text, so no translation can ever change or clear it.
class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);
    ~TImage() override;

    // An SVG file is drawn at the control's size; other pictures are scaled.
    void SetPicture(const QString& fileName);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer* FRenderer = nullptr;
    QPixmap FPixmap;
};
