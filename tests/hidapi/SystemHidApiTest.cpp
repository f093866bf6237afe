#include "Main.h"
#include "ResManager.h"
#include "log/LogView.h"

#include <QComboBox>
#include <QFile>

#include <gtest/gtest.h>

namespace {

bool HidrawNodesExist()
{
    for (int i = 0; i < 64; ++i) {
        if (QFile::exists(QStringLiteral("/dev/hidraw%1").arg(i)))
            return true;
    }
    return false;
}

// The panel as a user starts it: the real HID library and the settings file
// beside the executable, which does not exist.
TEST(SystemHidApi, StartWithoutBoardOrSettingsLogsExactlyOneEmptyLine)
{
    if (HidrawNodesExist())
        GTEST_SKIP() << "this machine has HID devices; the test needs a machine without any";
    const QString settings = DefaultSettingsFile();
    QFile::remove(settings);

    TMainForm form;
    const auto* log = form.findChild<TLogView*>(QStringLiteral("RichEdit1"));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->LineCount(), 1);
    EXPECT_EQ(log->Line(0), QString());
    EXPECT_EQ(form.findChild<QComboBox*>(QStringLiteral("ComboBox1"))->count(), 0);
    EXPECT_FALSE(QFile::exists(settings));
    form.show();
    form.close();
}

} // namespace
