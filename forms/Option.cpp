#include "Option.h"

#include "ErrorBox.h"
#include "ResManager.h"
#include "ui_Option.h"

namespace {

// The language codes in the order of the dialog's list.
const char* const kLangCodes[] = {"chs", "cht", "eng"};
constexpr int kLangCodeCount = static_cast<int>(sizeof kLangCodes / sizeof kLangCodes[0]);

} // namespace

QString LangCodeForIndex(int index, const QString& currentCode)
{
    if (index < 0 || index >= kLangCodeCount)
        return currentCode;
    return QString::fromLatin1(kLangCodes[index]);
}

TOptionForm::TOptionForm(const TResManager* manager, QWidget* parent)
    : QDialog(parent)
    , FUi(std::make_unique<Ui::TOptionForm>())
    , FResManager(manager)
{
    FUi->setupUi(this);
    ApplyDesign();
    ConnectHandlers();
    RunHandler([this] { FormCreate(); });
}

TOptionForm::~TOptionForm() = default;

// What the layout file cannot say: the fixed border with system menu, close
// box and minimise box, and no maximise box. Without a position of its own
// the dialog is centred on its parent when it is shown.
void TOptionForm::ApplyDesign()
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(284, 183);
}

void TOptionForm::ConnectHandlers()
{
    ConnectHandler(FUi->ButtonOK, &QPushButton::clicked, this, [this] { accept(); });
    ConnectHandler(FUi->ButtonCancel, &QPushButton::clicked, this, [this] { reject(); });
}

void TOptionForm::FormCreate()
{
    const TResManager* manager = FResManager;
    if (!manager)
        return;
    manager->TranslateForm(this);

    // The item of the current language; another code keeps the selection
    // as it is (the designed first item, or none after a translated list).
    const QString code = manager->LangCode;
    for (int index = 0; index < kLangCodeCount; ++index) {
        if (code == QLatin1String(kLangCodes[index])) {
            FUi->ComboBoxLanguage->setCurrentIndex(index);
            break;
        }
    }
}

int TOptionForm::LanguageIndex() const
{
    return FUi->ComboBoxLanguage->currentIndex();
}
