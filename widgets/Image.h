#pragma once

#include <QPixmap>
#include <QWidget>

class QSvgRenderer;

// A picture control: shows one picture stretched to the control's size.
// It has no text, so no translation can ever change or clear it. An SVG
// picture's `currentColor` is the palette's window text colour, and follows
// the palette when it changes (PaletteIcon.h).
class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);
    ~TImage() override;

    // An SVG file is drawn at the control's size; other pictures are scaled.
    void SetPicture(const QString& fileName);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void LoadSvg();

    QString FSvgFile;
    QSvgRenderer* FRenderer = nullptr;
    QPixmap FPixmap;
};
