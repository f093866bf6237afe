#include "About.h"

#include "BuildInfo.h"
#include "ErrorBox.h"
#include "ResManager.h"
#include "ui_About.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QStringList>
#include <QUrl>

namespace {

constexpr int kPanelHeight = 233;

// The designed texts are set in a Song (serif) face; the first of these that
// is installed is used, else the default font.
QFont SerifCjkFont(int pointSize, bool bold)
{
    static const char* const kFamilies[] = {
        "SimSun", "宋体", "NSimSun", "Noto Serif CJK SC", "Source Han Serif SC", "AR PL UMing CN"};
    QFont font;
    const QStringList installed = QFontDatabase::families();
    for (const char* family : kFamilies) {
        const QString name = QString::fromUtf8(family);
        if (installed.contains(name, Qt::CaseInsensitive)) {
            font.setFamily(name);
            break;
        }
    }
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

// A bevel's line runs along its top edge: the line is drawn in the middle of
// the frame rectangle, which is made two pixels high at the top.
void PutLineAtTop(QFrame* bevel)
{
    bevel->setFrameRect(QRect(0, 0, bevel->width(), 2));
}

} // namespace

TAboutForm::TAboutForm(const TResManager* manager, QWidget* parent)
    : QDialog(parent)
    , FUi(std::make_unique<Ui::TAboutForm>())
    , FResManager(manager)
{
    FUi->setupUi(this);
    ApplyDesign();
    ConnectHandlers();
    RunHandler([this] { FormCreate(); });
    FitLabels();
}

TAboutForm::~TAboutForm() = default;

// What the layout file cannot say: the ordinary sizeable border, the build's
// texts, the fonts, the picture and the look of the homepage link.
void TAboutForm::ApplyDesign()
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);

    FUi->Image1->SetPicture(QStringLiteral(":/pictures/AboutPicture.svg"));

    // The version as --version and the package give it, all four parts.
    FUi->LabelVersion->setText(QStringLiteral("版本：") + QStringLiteral(RELAYDESK_VERSION));
    FUi->LabelHomepage->setText(QStringLiteral("主页：") + QStringLiteral(RELAYDESK_HOMEPAGE));
    FUi->LabelCopyright1->setText(QStringLiteral(RELAYDESK_COPYRIGHT));
    FUi->LabelCopyright2->setText(QStringLiteral(RELAYDESK_COMPANY));

    FUi->LabelTitle->setFont(SerifCjkFont(16, true));
    const QFont textFont = SerifCjkFont(9, false);
    for (QLabel* label : {FUi->LabelVersion, FUi->LabelHomepage, FUi->LabelCopyright1, FUi->LabelCopyright2})
        label->setFont(textFont);

    QPalette link = FUi->LabelHomepage->palette();
    link.setColor(QPalette::WindowText, Qt::blue);
    FUi->LabelHomepage->setPalette(link);
    FUi->LabelHomepage->setCursor(Qt::PointingHandCursor);

    for (QFrame* bevel : {FUi->Bevel1, FUi->Bevel2, FUi->Bevel3})
        PutLineAtTop(bevel);
}

void TAboutForm::ConnectHandlers()
{
    ConnectHandler(FUi->ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    FUi->LabelHomepage->installEventFilter(this);
}

void TAboutForm::FormCreate()
{
    if (FResManager)
        FResManager->TranslateForm(this);
}

void TAboutForm::FitLabels()
{
    for (QLabel* label : FUi->Panel1->findChildren<QLabel*>())
        label->adjustSize();
}

void TAboutForm::ButtonOKClick()
{
    close();
}

void TAboutForm::LabelHomepageClick()
{
    // The built-in address, never the label's text, which may be translated.
    // Whether a browser started is not examined.
    QDesktopServices::openUrl(QUrl(QStringLiteral(RELAYDESK_HOMEPAGE)));
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event)
{
    // A click: the left button released over the label it was pressed on
    // (the label holds the mouse from the press on).
    if (watched == FUi->LabelHomepage && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton
            && FUi->LabelHomepage->rect().contains(mouse->position().toPoint())) {
            RunHandler([this] { LabelHomepageClick(); });
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TAboutForm::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    FUi->Panel1->setGeometry(0, 0, width(), kPanelHeight);
}
