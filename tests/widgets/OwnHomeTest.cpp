// The widget tests run in a home of their own (tests/support/QtTestMain.cpp):
// what Qt keeps for the user when a file dialog closes lands there, and
// nothing reaches the real home of whoever runs the tests.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

QString Variable(const char* name)
{
    return QFile::decodeName(qgetenv(name));
}

} // namespace

TEST(OwnHome, HomeAndXdgFoldersAreTemporaryFoldersOfTheTests)
{
    const QString temp = QDir(QDir::tempPath()).canonicalPath();
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        SCOPED_TRACE(name);
        const QFileInfo folder(Variable(name));
        ASSERT_TRUE(folder.isDir());
        EXPECT_TRUE(folder.canonicalFilePath().startsWith(temp + QLatin1Char('/')));
    }
    EXPECT_EQ(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)).canonicalPath(),
              QDir(Variable("XDG_CONFIG_HOME")).canonicalPath());
}

TEST(OwnHome, AFileDialogKeepsItsStateInTheTestsHome)
{
    const QString kept = QDir(Variable("XDG_CONFIG_HOME")).filePath(QStringLiteral("QtProject.conf"));
    QFile::remove(kept);
    {
        QFileDialog dialog(nullptr, QStringLiteral("Save log"), QDir::tempPath());
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        QTimer::singleShot(0, &dialog, &QDialog::reject);
        dialog.exec();
    }
    EXPECT_TRUE(QFile::exists(kept)) << qPrintable(kept);
}
