// A settings file overlaid by a per-user copy: the file an installed program
// ships beside its executable, which its users cannot change.

#include "AppConfigFolders.h"
#include "IniFile.h"
#include "SettingsErrors.h"
#include "TestFiles.h"

#include "Unprivileged.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

// The installed file in a folder of its own (app/) and the user's
// configuration folder (config/); the copy goes to config/relaydesk/.
class TOverlayTest : public TAppConfigFolders {
protected:
    QString Original() const { return FDir.filePath("app/relaydesk.ini"); }
    QString CopyFolder() const { return FDir.filePath("config/relaydesk"); }
    QString Copy() const { return CopyFolder() + "/relaydesk.ini"; }

    TIniFile Overlaid() const { return TIniFile(Original(), Copy()); }
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(TOverlayTest, ReadsComeFromTheOriginalUntilTheCopyExists)
{
    WriteBytes(Original(), "[eng]\nButtonOK=OK\nButtonCancel=Cancel\n");
    const TIniFile ini = Overlaid();
    EXPECT_EQ(ini.ReadString("eng", "ButtonOK", "none"), "OK");
    EXPECT_EQ(ini.FileName(), Original());
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("config/relaydesk"))) << "a read made the copy";

    // The copy stands for the whole file: what it lacks is missing, even
    // where the original has it.
    WriteBytes(Copy(), "[eng]\nButtonOK=Okay\n");
    EXPECT_EQ(ini.ReadString("eng", "ButtonOK", "none"), "Okay");
    EXPECT_EQ(ini.ReadString("eng", "ButtonCancel", "none"), "none");
    EXPECT_EQ(ini.FileName(), Copy());

    ASSERT_TRUE(QFile::remove(Copy()));
    EXPECT_EQ(ini.ReadString("eng", "ButtonOK", "none"), "OK");
    EXPECT_EQ(ini.FileName(), Original());
}

TEST_F(TOverlayTest, NeitherFileReadsAsEmpty)
{
    const TIniFile ini = Overlaid();
    EXPECT_EQ(ini.ReadString("language", "Language", "none"), "none");
    EXPECT_FALSE(QFileInfo::exists(Copy()));
}

TEST_F(TOverlayTest, CopyThatCannotBeReadIsNotReplacedByTheOriginal)
{
    WriteBytes(Original(), "[s]\nk=original\n");
    ASSERT_TRUE(QDir().mkpath(Copy())); // a folder where the copy belongs
    EXPECT_EQ(Overlaid().ReadString("s", "k", "none"), "none");
}

// A file unchanged for a while is read from memory; a copy made by another
// process must still take over at once, and its removal hand back to the
// original. (Waits a few seconds, as a file changed just now is always read.)
TEST_F(TOverlayTest, CopyMadeByOthersIsSeenWhileTheOriginalIsReadFromMemory)
{
    WriteBytes(Original(), "[s]\nk=original\n");
    const TIniFile ini = Overlaid();
    ASSERT_EQ(ini.ReadString("s", "k", "none"), "original");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(ini.ReadString("s", "k", "none"), "original");

    WriteBytes(Copy(), "[s]\nk=copy\n");
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "copy");
    ASSERT_TRUE(QFile::remove(Copy()));
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "original");
}

// ---------------------------------------------------------------------------
// Writing

struct TFirstWriteCase {
    const char* Name;
    const char* Original; // nullptr: no original file
    const char* Section;
    const char* Key;
    const char* Value;
    QByteArray ExpectedCopy;
};

void PrintTo(const TFirstWriteCase& c, std::ostream* out)
{
    *out << c.Name;
}

// "继电器" in GB18030, as Windows writes it on a Chinese system.
#define GB_RELAY "\xBC\xCC\xB5\xE7\xC6\xF7"

const TFirstWriteCase kFirstWriteCases[] = {
    {"NewSectionAtTheEnd", "; texts\n[eng]\nButtonOK=OK\n", "language", "Language", "eng",
     "; texts\n[eng]\nButtonOK=OK\n\n[language]\nLanguage=eng\n"},
    {"ValueChangedInPlace", "[language]\r\nLanguage=chs\r\n[eng]\r\nButtonOK=OK\r\n", "language", "Language",
     "eng", "[language]\r\nLanguage=eng\r\n[eng]\r\nButtonOK=OK\r\n"},
    {"ByteOrderMarkKept", "\xEF\xBB\xBF[eng]\nButtonOK=OK", "eng", "ButtonOK", "Okay",
     "\xEF\xBB\xBF[eng]\nButtonOK=Okay"},
    {"Gb18030Kept", "[chs]\nCheckBox1=" GB_RELAY "1\n", "language", "Language", "chs",
     "[chs]\nCheckBox1=" GB_RELAY "1\n\n[language]\nLanguage=chs\n"},
    {"NoOriginal", nullptr, "language", "Language", "cht", "[language]\nLanguage=cht\n"},
};

class TFirstWriteTest : public TOverlayTest, public testing::WithParamInterface<TFirstWriteCase> {};

TEST_P(TFirstWriteTest, StartsTheCopyFromTheOriginal)
{
    const TFirstWriteCase& c = GetParam();
    if (c.Original)
        WriteBytes(Original(), c.Original);
    const QByteArray original = ReadBytes(Original());

    TIniFile ini = Overlaid();
    ASSERT_EQ(WriteError(ini, c.Section, c.Key, c.Value), "");

    EXPECT_EQ(ReadBytes(Copy()), c.ExpectedCopy);
    EXPECT_EQ(ReadBytes(Original()), original) << "the original was changed";
    EXPECT_EQ(c.Original != nullptr, QFileInfo::exists(Original()));
    EXPECT_EQ(ini.FileName(), Copy());
    EXPECT_EQ(ini.ReadString(c.Section, c.Key, "none"), c.Value);
    EXPECT_EQ(ModeOf(CopyFolder()), 0700u) << "the copy's folder is not private";
}

INSTANTIATE_TEST_SUITE_P(Settings, TFirstWriteTest, testing::ValuesIn(kFirstWriteCases), TCaseName());

TEST_F(TOverlayTest, LaterWritesChangeOnlyTheCopy)
{
    WriteBytes(Original(), "[eng]\nButtonOK=OK\n");
    TIniFile ini = Overlaid();
    ini.WriteString("language", "Language", "eng");
    // A new version of the package replaces the original; the user's copy
    // stays as it is and keeps being read.
    WriteBytes(Original(), "[eng]\nButtonOK=Fine\n");
    ini.WriteString("language", "Language", "cht");

    EXPECT_EQ(ReadBytes(Copy()), "[eng]\nButtonOK=OK\n\n[language]\nLanguage=cht\n");
    EXPECT_EQ(ReadBytes(Original()), "[eng]\nButtonOK=Fine\n");
    EXPECT_EQ(ini.ReadString("eng", "ButtonOK", "none"), "OK");
}

TEST_F(TOverlayTest, MissingFoldersOfTheCopyAreMadePrivate)
{
    WriteBytes(Original(), "[s]\nk=1\n");
    SetMode(FDir.filePath("config"), 0755);
    const QString deep = FDir.filePath("config/a/b/relaydesk.ini");
    TIniFile ini(Original(), deep);
    ini.WriteString("s", "k", "2");

    EXPECT_EQ(ReadBytes(deep), "[s]\nk=2\n");
    EXPECT_EQ(ModeOf(FDir.filePath("config/a")), 0700u);
    EXPECT_EQ(ModeOf(FDir.filePath("config/a/b")), 0700u);
    EXPECT_EQ(ModeOf(FDir.filePath("config")), 0755u) << "a folder that was there changed its mode";
}

TEST_F(TOverlayTest, RejectedSettingMakesNoCopy)
{
    WriteBytes(Original(), "[s]\nk=1\n");
    TIniFile ini = Overlaid();
    const std::string message = WriteError(ini, "s", "k", "two\nlines");
    EXPECT_NE(message.find(Copy().toStdString()), std::string::npos) << message;
    EXPECT_NE(message.find("line break"), std::string::npos) << message;
    EXPECT_FALSE(QFileInfo::exists(CopyFolder()));
    EXPECT_EQ(ReadBytes(Original()), "[s]\nk=1\n");
}

// ---------------------------------------------------------------------------
// Refused writes, as a user who may not write where the original lies

struct TRefusedCase {
    const char* Name;
    mode_t ConfigMode;        // the user's configuration folder
    const char* ExistingCopy; // nullptr: no copy yet
    mode_t CopyMode;
    mode_t OriginalMode;
    bool NamesTheOriginal; // the message names the original as unreadable
};

void PrintTo(const TRefusedCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TRefusedCase kRefusedCases[] = {
    {"ConfigFolderReadOnly", 0555, nullptr, 0, 0644, false},
    {"CopyReadOnly", 0777, "[s]\nk=copy\n", 0444, 0644, false},
    {"OriginalUnreadable", 0777, nullptr, 0, 0000, true},
};

class TRefusedOverlayTest : public TOverlayTest, public testing::WithParamInterface<TRefusedCase> {};

TEST_P(TRefusedOverlayTest, ErrorNamesTheCopyAndNothingChanges)
{
    const TRefusedCase& c = GetParam();
    WriteBytes(Original(), "[s]\nk=original\n");
    SetMode(Original(), c.OriginalMode);
    if (c.ExistingCopy) {
        WriteBytes(Copy(), c.ExistingCopy);
        SetMode(CopyFolder(), 0777);
        SetMode(Copy(), c.CopyMode);
    }
    SetMode(FDir.filePath("app"), 0555);
    SetMode(FDir.filePath("config"), c.ConfigMode);

    std::string message;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        TIniFile ini = Overlaid();
        message = WriteError(ini, "s", "k", "new");
    }
    SetMode(Original(), 0644);

    if (c.NamesTheOriginal) {
        EXPECT_EQ(message.rfind(UnableToWrite(Copy()) + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(Original().toStdString()), std::string::npos) << message;
    } else {
        EXPECT_EQ(message, UnableToWrite(Copy()));
    }
    EXPECT_EQ(ReadBytes(Original()), "[s]\nk=original\n");
    if (c.ExistingCopy) {
        EXPECT_EQ(ReadBytes(Copy()), c.ExistingCopy);
    } else {
        EXPECT_FALSE(QFileInfo::exists(CopyFolder()));
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TRefusedOverlayTest, testing::ValuesIn(kRefusedCases), TCaseName());

} // namespace
