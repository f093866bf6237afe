#pragma once

#include <QDialog>

#include <memory>

class QEvent;
class TResManager;
class QResizeEvent;
namespace Ui {
class TAboutForm;
}

// The About dialog: title, version, the maker's homepage and copyright. A
// click on the homepage line opens the homepage in the web browser.
class TAboutForm : public QDialog {
    Q_OBJECT
public:
    // manager translates the dialog (null: the designed texts); parent is
    // the main window: the dialog is centred on it. Construction runs
    // FormCreate.
    explicit TAboutForm(const TResManager* manager, QWidget* parent = nullptr);
    ~TAboutForm() override;

protected:
    // LabelHomepage is a plain label, so that the translation, which goes by
    // exact class names, treats it as one; its clicks are caught here.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Panel1 stays at the top and spans the dialog's width.
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate();
    void ButtonOKClick();
    void LabelHomepageClick();
    void ApplyDesign();
    void ConnectHandlers();
    // Sizes every label to its text, as the texts may have been translated.
    void FitLabels();

    std::unique_ptr<Ui::TAboutForm> FUi;
    const TResManager* FResManager;
};
