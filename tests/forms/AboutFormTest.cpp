/*
 * Checks the About dialog from the outside: its texts, layout, homepage click and ways of closing.
 * A test starts the main window, then passes Open a lambda that works on the dialog while it is
 * up. What the lambda reads goes into locals of the test, which are compared after the dialog has
 * ended. Addresses the dialog opens are caught by a handler registered with QDesktopServices for
 * the homepage's scheme, so no browser starts. Tests that need their own settings write them
 * before Start.
 */
#include "About.h"
#include "BuildInfo.h"
#include "CaseName.h"
#include "Image.h"
#include "MainFormFixture.h"
#include "ModalWatcher.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMap>
#include <QUrl>

namespace {

// Both the expected address and the scheme that is intercepted come from this one build constant,
// so a changed homepage needs no change in the tests.
const QString kHomepage = QStringLiteral(RELAYDESK_HOMEPAGE);

// Takes the place of the web browser: keeps every address it is asked to
// open.
class TBrowser : public QObject {
    Q_OBJECT
public:
    // Repeats are kept, so a click that opened the homepage twice would show as two entries.
    QList<QUrl> Opened;

    // QDesktopServices calls this by its name, given as the string "Open" in SetUp; it must stay a
    // slot taking one QUrl, and a rename has to be made in both places.
    Q_SLOT void Open(const QUrl& url) { Opened.append(url); }
};

// ASSERT_NE cannot be used in a function that returns a value, so a missing label is recorded as a
// failure and null goes back to the caller.
QLabel* Label(QDialog& dialog, const char* name)
{
    auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(name));
    EXPECT_NE(label, nullptr) << name;
    return label;
}

// The main window with its About dialog a click away; addresses opened go to
// Browser.
class AboutDialog : public MainFormFixture {
protected:
    TModalWatcher Watcher;
    TBrowser Browser;
    QString Scheme = QUrl(kHomepage).scheme();

    // The handler is registered for one scheme; an address with another scheme would not reach
    // Browser.
    void SetUp() override { QDesktopServices::setUrlHandler(Scheme, &Browser, "Open"); }
    // The handler table belongs to the whole process, so the entry is taken out here, while
    // Browser still exists.
    void TearDown() override { QDesktopServices::unsetUrlHandler(Scheme); }

    // Clicks SpeedButtonAbout and answers the dialog with answer.
    void Open(const std::function<void(QDialog&)>& answer)
    {
        ClickAndAnswer(Watcher, "SpeedButtonAbout", answer);
    }

    // Searches all levels below Form, so a dialog that was merely hidden and not deleted still
    // counts as left.
    bool DialogLeft() const { return !Form->findChildren<TAboutForm*>().isEmpty(); }
};

const char* const kLabels[] = {"LabelTitle", "LabelVersion", "LabelHomepage", "LabelCopyright1",
                               "LabelCopyright2"};

TEST_F(AboutDialog, ShowsTheDesignedTextsCentredOnTheMainWindow)
{
    Start();
    // Shown first so that the main window has a place on the screen against which the dialog's
    // centre can be judged.
    Form->show();
    QString name, caption;
    QMap<QString, QString> texts;
    QStringList clipped, notPlain;
    QSize size;
    bool resizable = false, hasPicture = false;
    QPoint centre;
    Open([&](QDialog& dialog) {
        name = dialog.objectName();
        caption = dialog.windowTitle();
        size = dialog.size();
        // A window of fixed size has equal minimum and maximum sizes; a difference means the user
        // can resize it.
        resizable = dialog.minimumSize() != dialog.maximumSize();
        centre = dialog.frameGeometry().center();
        for (const char* labelName : kLabels) {
            QLabel* label = Label(dialog, labelName);
            texts[QString::fromLatin1(labelName)] = label->text();
            // A label smaller than its size hint in either direction would cut off its text.
            if (label->width() < label->sizeHint().width() || label->height() < label->sizeHint().height())
                clipped.append(QString::fromLatin1(labelName));
            // QLabel's default format guesses from the text and would render markup; plain text
            // has to be set explicitly.
            if (label->textFormat() != Qt::PlainText)
                notPlain.append(QString::fromLatin1(labelName));
        }
        hasPicture = dialog.findChild<TImage*>(QStringLiteral("Image1")) != nullptr;
        Press(dialog, "ButtonOK");
    });
    EXPECT_EQ(name, "AboutForm");
    EXPECT_EQ(caption, QStringLiteral("关于"));
    EXPECT_EQ(size, QSize(420, 320));
    EXPECT_TRUE(resizable);
    EXPECT_TRUE(CentredOnMainWindow(centre));
    EXPECT_EQ(texts["LabelTitle"], QStringLiteral("HID设备测试程序"));
    EXPECT_EQ(texts["LabelVersion"], QStringLiteral("版本：") + QStringLiteral(RELAYDESK_VERSION));
    EXPECT_EQ(texts["LabelHomepage"], QStringLiteral("主页：") + kHomepage);
    EXPECT_EQ(texts["LabelCopyright1"], QStringLiteral(RELAYDESK_COPYRIGHT));
    EXPECT_EQ(texts["LabelCopyright2"], QStringLiteral(RELAYDESK_COMPANY));
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(", ").toStdString();
    EXPECT_TRUE(notPlain.isEmpty()) << notPlain.join(", ").toStdString();
    EXPECT_TRUE(hasPicture);
    // Showing the dialog and pressing OK must not open an address by themselves.
    EXPECT_TRUE(Browser.Opened.isEmpty());
    Form->close();
}

TEST_F(AboutDialog, ThePanelStaysAtTheTopAcrossTheWholeWidth)
{
    Start();
    QRect panel;
    Open([&](QDialog& dialog) {
        // Larger than the designed 420 by 320 in both directions. The geometry is read straight
        // after, so the panel has to follow within the resize itself: its width grows to 560 while
        // its top left corner stays at 0, 0.
        dialog.resize(560, 400);
        auto* panelFrame = dialog.findChild<QFrame*>(QStringLiteral("Panel1"));
        ASSERT_NE(panelFrame, nullptr);
        panel = panelFrame->geometry();
        Press(dialog, "ButtonOK");
    });
    EXPECT_EQ(panel, QRect(0, 0, 560, 233));
}

// The shipped texts in each language give the version as --version does,
// every part separated (1.22.12.13, not 1.22.1213).
TEST_F(AboutDialog, TheShippedTextsShowTheVersionOfTheBuild)
{
    const QByteArray shipped = ReadBytes(QStringLiteral(RELAYDESK_SHIPPED_SETTINGS));
    for (const char* langCode : {"chs", "cht", "eng"}) {
        SCOPED_TRACE(langCode);
        // The leading newline puts the section header on a line of its own even if the shipped
        // text does not end with one.
        WriteSettings(shipped + "\n[language]\nLanguage=" + langCode + "\n");
        Start();
        QString version;
        bool clipped = false;
        Open([&](QDialog& dialog) {
            QLabel* label = Label(dialog, "LabelVersion");
            version = label->text();
            clipped = label->width() < label->sizeHint().width();
            Press(dialog, "ButtonOK");
        });
        // Just the end is compared, because the words before the number depend on the language.
        EXPECT_TRUE(version.endsWith(QStringLiteral(RELAYDESK_VERSION))) << version.toStdString();
        EXPECT_FALSE(clipped);
        Form->close();
    }
}

TEST_F(AboutDialog, ShowsTranslatedTextsLiterallyAndStillOpensTheBuiltInAddress)
{
    WriteSettings("[language]\nLanguage=eng\n[eng]\nAboutForm=About\n"
                  "LabelTitle=<b>x</b>\n"
                  "LabelVersion=Version 1.22 (December build, with a much longer line)\n"
                  "LabelHomepage=Homepage: <a href=\"https://elsewhere.invalid/\">elsewhere</a>\n"
                  "ButtonOK=OK\n");
    Start();
    QString caption, ok;
    QMap<QString, QString> texts;
    QStringList clipped, notPlain;
    Open([&](QDialog& dialog) {
        caption = dialog.windowTitle();
        ok = dialog.findChild<QPushButton*>(QStringLiteral("ButtonOK"))->text();
        for (const char* labelName : kLabels) {
            QLabel* label = Label(dialog, labelName);
            texts[QString::fromLatin1(labelName)] = label->text();
            if (label->width() < label->sizeHint().width())
                clipped.append(QString::fromLatin1(labelName));
            if (label->textFormat() != Qt::PlainText)
                notPlain.append(QString::fromLatin1(labelName));
        }
        QTest::mouseClick(Label(dialog, "LabelHomepage"), Qt::LeftButton);
        Press(dialog, "ButtonOK");
    });
    EXPECT_EQ(caption, "About");
    EXPECT_EQ(ok, "OK");
    EXPECT_EQ(texts["LabelTitle"], "<b>x</b>");
    EXPECT_EQ(texts["LabelVersion"], "Version 1.22 (December build, with a much longer line)");
    EXPECT_EQ(texts["LabelHomepage"], "Homepage: <a href=\"https://elsewhere.invalid/\">elsewhere</a>");
    // Keys the section does not hold keep the designed texts.
    EXPECT_EQ(texts["LabelCopyright1"], QStringLiteral(RELAYDESK_COPYRIGHT));
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(", ").toStdString();
    EXPECT_TRUE(notPlain.isEmpty()) << notPlain.join(", ").toStdString();
    // One entry, the built-in address: the link inside the translated text has no effect on the
    // click.
    EXPECT_EQ(Browser.Opened, QList<QUrl>{QUrl(kHomepage)});
}

// Only a left click on the homepage line opens the homepage, once.
struct TClickCase {
    const char* Name;
    const char* Label;
    Qt::MouseButton Button;
    // Number of times the homepage must be opened; it becomes the length of the expected list, so
    // 1 gives a list with the homepage and 0 an empty one.
    int Opens;
};

// GoogleTest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const TClickCase& c, std::ostream* out)
{
    *out << c.Name;
}

// AboutDialog already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AboutDialogClick : public AboutDialog, public testing::WithParamInterface<TClickCase> {};

TEST_P(AboutDialogClick, OpensTheHomepageOnlyFromItsLine)
{
    Start();
    Open([](QDialog& dialog) {
        QTest::mouseClick(Label(dialog, GetParam().Label), GetParam().Button);
        Press(dialog, "ButtonOK");
    });
    EXPECT_EQ(Browser.Opened, QList<QUrl>(GetParam().Opens, QUrl(kHomepage)));
    EXPECT_TRUE(Watcher.Messages.isEmpty()) << Watcher.Messages.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Clicks, AboutDialogClick,
                         testing::Values(TClickCase{"HomepageLeft", "LabelHomepage", Qt::LeftButton, 1},
                                         TClickCase{"HomepageRight", "LabelHomepage", Qt::RightButton, 0},
                                         TClickCase{"Version", "LabelVersion", Qt::LeftButton, 0},
                                         TClickCase{"Title", "LabelTitle", Qt::LeftButton, 0}),
                         TCaseName());

TEST_F(AboutDialog, APressOnTheLineReleasedElsewhereOpensNothing)
{
    Start();
    Open([](QDialog& dialog) {
        QLabel* homepage = Label(dialog, "LabelHomepage");
        QTest::mousePress(homepage, Qt::LeftButton);
        // The release goes to the same label, as it does while a button is held, but at x = -20,
        // left of its edge. Half the height keeps y inside, so the horizontal position alone
        // decides.
        QTest::mouseRelease(homepage, Qt::LeftButton, {}, QPoint(-20, homepage->height() / 2));
        Press(dialog, "ButtonOK");
    });
    EXPECT_TRUE(Browser.Opened.isEmpty());
}

// OK and every other way of closing end the dialog alike.
struct TCloseCase {
    const char* Name;
    // Runs on the open dialog and must end it by itself; the test presses nothing afterwards.
    std::function<void(QDialog&)> Close;
};

void PrintTo(const TCloseCase& c, std::ostream* out)
{
    *out << c.Name;
}

class AboutDialogClose : public AboutDialog, public testing::WithParamInterface<TCloseCase> {};

TEST_P(AboutDialogClose, ClosesAndDestroysTheDialog)
{
    Start();
    bool wasVisible = false;
    Open([&](QDialog& dialog) {
        // Read before closing, so the test cannot pass on a dialog that was never shown.
        wasVisible = dialog.isVisible();
        GetParam().Close(dialog);
    });
    EXPECT_TRUE(wasVisible);
    EXPECT_FALSE(DialogLeft());
    EXPECT_TRUE(Browser.Opened.isEmpty());
    EXPECT_TRUE(Watcher.Messages.isEmpty()) << Watcher.Messages.join(", ").toStdString();
}

// Three different routes: the button, the window's close request and the Escape key. Each must
// leave no dialog behind under Form.
INSTANTIATE_TEST_SUITE_P(Ways, AboutDialogClose,
                         testing::Values(TCloseCase{"Ok", [](QDialog& d) { Press(d, "ButtonOK"); }},
                                         TCloseCase{"CloseBox", [](QDialog& d) { d.close(); }},
                                         TCloseCase{"Escape",
                                                    [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }}),
                         TCaseName());

} // namespace

#include "AboutFormTest.moc"
