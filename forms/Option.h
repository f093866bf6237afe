#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class TResManager;
namespace Ui {
class TOptionForm;
}

// The Options dialog: chooses the language of the program's texts. The main
// window shows it modally and, on OK, makes the chosen language current and
// saves it.
class TOptionForm : public QDialog {
    Q_OBJECT
public:
    // manager translates the dialog and tells the current language (null:
    // the designed texts, the designed selection); parent is the main
    // window: the dialog is centred on it. Construction runs FormCreate.
    explicit TOptionForm(const TResManager* manager, QWidget* parent = nullptr);
    ~TOptionForm() override;

    // The position of the selected language in the list; -1 when none is
    // selected.
    int LanguageIndex() const;

private:
    void FormCreate();
    void ApplyDesign();
    void ConnectHandlers();

    std::unique_ptr<Ui::TOptionForm> FUi;
    const TResManager* FResManager;
};

// The language code for a position in the dialog's list, whatever the item's
// text: 0 "chs", 1 "cht", 2 "eng"; any other position (none selected, or an
// item a translated list adds) keeps currentCode.
QString LangCodeForIndex(int index, const QString& currentCode);
