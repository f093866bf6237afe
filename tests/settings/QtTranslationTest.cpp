// Qt's own texts in the program's language: a message box's button and an
// edit box's context menu, as the user sees them.

#include "QtTranslation.h"
#include "CaseName.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

QString OkButtonText()
{
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok);
    return box.button(QMessageBox::Ok)->text();
}

// The first entry of an edit box's context menu (Undo), without its shortcut.
QString UndoMenuText()
{
    QLineEdit edit;
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    const QList<QAction*> actions = menu->actions();
    return actions.isEmpty() ? QString() : actions.first()->text().section(QLatin1Char('\t'), 0, 0);
}

bool QtCatalogueInstalled(const char* locale)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    return QFileInfo::exists(folder + QStringLiteral("/qtbase_") + QLatin1String(locale)
                             + QStringLiteral(".qm"));
}

struct TQtLanguageCase {
    const char* Name;
    const char* LangCode;
    const char* OkButton;
    const char* Undo;
};

void PrintTo(const TQtLanguageCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TQtLanguageCase kQtLanguageCases[] = {
    {"SimplifiedChinese", "chs", "确定", "撤消(&U)"},
    {"TraditionalChinese", "cht", "確定", "復原(&U)"},
    {"English", "eng", "OK", "&Undo"},
    // No language chosen: the designed texts are Simplified Chinese.
    {"NoLanguage", "", "确定", "撤消(&U)"},
    {"UnknownCode", "xyz", "OK", "&Undo"},
};

class TQtTranslationTest : public testing::TestWithParam<TQtLanguageCase> {
protected:
    void SetUp() override
    {
        if (!QtCatalogueInstalled("zh_CN") || !QtCatalogueInstalled("zh_TW"))
            GTEST_SKIP() << "Qt's translations (qtbase_zh_CN.qm, qtbase_zh_TW.qm) are not installed in "
                         << QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString()
                         << "; scripts/deps.sh test installs qt6-translations-l10n";
    }
    void TearDown() override { ApplyQtTranslation(QStringLiteral("eng")); }
};

TEST_P(TQtTranslationTest, QtTextsFollowTheLanguage)
{
    const TQtLanguageCase& c = GetParam();
    // From each of the other languages, so that a translator of an earlier
    // call never shows through.
    for (const char* before : {"chs", "cht", "eng"}) {
        ApplyQtTranslation(QString::fromLatin1(before));
        ApplyQtTranslation(QString::fromLatin1(c.LangCode));
        EXPECT_EQ(OkButtonText(), QString::fromUtf8(c.OkButton)) << "after " << before;
        EXPECT_EQ(UndoMenuText(), QString::fromUtf8(c.Undo)) << "after " << before;
    }
}

INSTANTIATE_TEST_SUITE_P(Lang, TQtTranslationTest, testing::ValuesIn(kQtLanguageCases), TCaseName());

} // namespace
