// The panel started on a settings file too large for the memory left: the
// error box names the file, the window opens all the same, and once there
// is memory again the file is read. This program's allocation functions are
// replaced (AllocationControl.h), so that the settings file's index fails
// to allocate.

#include "AllocationControl.h"
#include "MainFormFixture.h"

#include "ResManager.h"

#include <QPushButton>

#include <cstdio>

namespace {

class TSettingsTooLargeTest : public MainFormFixture {
protected:
    // The language section, then sections enough for an index of about
    // 4.6 MB.
    void WriteLargeSettings()
    {
        QByteArray bytes = "[language]\nLanguage=eng\n\n[eng]\nButtonOpen=Open board\n";
        char line[40];
        for (int i = 0; i < 300000; ++i) {
            std::snprintf(line, sizeof line, "[%07d]\nk=v\n", i);
            bytes += line;
        }
        WriteSettings(bytes);
    }
};

TEST_F(TSettingsTooLargeTest, ErrorBoxNamesTheFileAndTheWindowOpens)
{
    WriteLargeSettings();
    AttachBoard();
    TModalWatcher watcher;
    {
        const TFailLargeAllocations fail(4 << 20);
        Start();
    }
    EXPECT_EQ(watcher.Messages, QStringList{"The settings file " + SettingsFile() + " is too large to read"});
    Form->show();
    EXPECT_TRUE(Form->isVisible());
    // The creation stopped at the error: the texts are the designed ones.
    EXPECT_NE(Find<QPushButton>("ButtonOpen")->text(), "Open board");

    // With memory again, the next read of the file works, and a handler
    // that reads it shows no error.
    ASSERT_NE(Form->ResManager, nullptr);
    EXPECT_EQ(Form->ResManager->ReadValue("language", "Language"), "eng");
    Click(Find<QPushButton>("ButtonOpen"));
    EXPECT_EQ(watcher.Messages.size(), 1) << watcher.Messages.join('\n').toStdString();
}

} // namespace
