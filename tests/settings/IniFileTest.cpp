// The settings file on disk: reading it with its cache, writing it
// atomically, and refusing writes. What its bytes mean is the document's
// (IniDocumentTest.cpp).

#include "IniFile.h"
#include "IniCases.h"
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
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList FolderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

class TIniFileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }

    QString Path(const QString& name = QStringLiteral("relaydesk.ini")) const { return FDir.filePath(name); }

    QTemporaryDir FDir;
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(TIniFileTest, MissingFileReadsAsEmptyAndIsNotCreated)
{
    const TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString("s", "k", "fallback"), "fallback");
    EXPECT_FALSE(QFileInfo::exists(Path()));
}

TEST_F(TIniFileTest, PathThatIsNoRegularFileReadsAsEmpty)
{
    ASSERT_TRUE(QDir(FDir.path()).mkdir("folder.ini"));
    EXPECT_EQ(TIniFile(Path("folder.ini")).ReadString("s", "k", "fallback"), "fallback");

    // A FIFO must not block the read.
    ASSERT_EQ(::mkfifo(QFile::encodeName(Path("fifo.ini")).constData(), 0644), 0);
    EXPECT_EQ(TIniFile(Path("fifo.ini")).ReadString("s", "k", "fallback"), "fallback");
}

// ---------------------------------------------------------------------------
// Every read sees the file as it is on disk

void SetModified(const QString& path, const timespec& modified)
{
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

timespec Modified(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mtim;
}

// Rewrites the file in place (same inode) with text of the same size, and
// puts the modification time back, as `cp -p` or an editor keeping times would.
void RewriteInPlaceKeepingTime(const QString& path, const QByteArray& bytes)
{
    const timespec before = Modified(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.size(), bytes.size());
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    SetModified(path, before);
}

// Replaces the file by another one of the same size and modification time.
void ReplaceKeepingSizeAndTime(const QString& path, const QByteArray& bytes)
{
    const timespec before = Modified(path);
    const QString other = path + ".new";
    WriteBytes(other, bytes);
    SetModified(other, before);
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
}

TEST_F(TIniFileTest, ReadSeesChangesMadeByOthers)
{
    const TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "none");

    WriteBytes(Path(), "[s]\nk=1\n");
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "1");

    RewriteInPlaceKeepingTime(Path(), "[s]\nk=2\n");
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "2");

    ReplaceKeepingSizeAndTime(Path(), "[s]\nk=3\n");
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "3");

    TIniFile other(Path());
    other.WriteString("s", "k", "4");
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "4");

    ASSERT_TRUE(QFile::remove(Path()));
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "none");
}

// A file that has not changed for a while is read from memory; a change that
// keeps size and modification time must still be seen. (Waits a few seconds:
// a file changed just now is read again every time.)
TEST_F(TIniFileTest, ReadSeesChangesToAFileUnchangedForAWhile)
{
    const QString inPlace = Path("in-place.ini");
    const QString replaced = Path("replaced.ini");
    const QString removed = Path("removed.ini");
    const QString untouched = Path("untouched.ini");
    for (const QString& path : {inPlace, replaced, removed, untouched})
        WriteBytes(path, "[s]\nk=old\n");
    const TIniFile inPlaceIni(inPlace), replacedIni(replaced), removedIni(removed), untouchedIni(untouched);
    const TIniFile* const all[] = {&inPlaceIni, &replacedIni, &removedIni, &untouchedIni};
    for (const TIniFile* ini : all)
        ASSERT_EQ(ini->ReadString("s", "k", "none"), "old");

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (const TIniFile* ini : all)
        ASSERT_EQ(ini->ReadString("s", "k", "none"), "old");

    RewriteInPlaceKeepingTime(inPlace, "[s]\nk=new\n");
    ReplaceKeepingSizeAndTime(replaced, "[s]\nk=new\n");
    ASSERT_TRUE(QFile::remove(removed));

    EXPECT_EQ(inPlaceIni.ReadString("s", "k", "none"), "new");
    EXPECT_EQ(replacedIni.ReadString("s", "k", "none"), "new");
    EXPECT_EQ(removedIni.ReadString("s", "k", "none"), "none");
    EXPECT_EQ(untouchedIni.ReadString("s", "k", "none"), "old");
}

// A batch answers from its first reading: a change another program makes
// meanwhile is seen once the batch ends (an inner batch ending is not its
// end), a write through the file or a copy of it at once, and a file that
// was missing stays missing until the batch ends.
TEST_F(TIniFileTest, BatchReadsTheFileOnce)
{
    WriteBytes(Path(), "[s]\nk=1\n");
    const TIniFile ini(Path());
    const TIniFile missing(Path("missing.ini"));
    {
        const TIniFile::TBatch batch(ini);
        const TIniFile::TBatch missingBatch(missing);
        EXPECT_EQ(ini.ReadString("s", "k", "none"), "1");
        EXPECT_EQ(missing.ReadString("s", "k", "none"), "none");
        WriteBytes(Path(), "[s]\nk=2\n");
        WriteBytes(Path("missing.ini"), "[s]\nk=2\n");
        EXPECT_EQ(ini.ReadString("s", "k", "none"), "1");
        EXPECT_EQ(missing.ReadString("s", "k", "none"), "none");

        TIniFile copy = ini;
        copy.WriteString("s", "k", "3");
        EXPECT_EQ(ini.ReadString("s", "k", "none"), "3");
        {
            const TIniFile::TBatch inner(copy);
            EXPECT_EQ(copy.ReadString("s", "k", "none"), "3");
        }
        WriteBytes(Path(), "[s]\nk=4\n");
        EXPECT_EQ(ini.ReadString("s", "k", "none"), "3");
    }
    EXPECT_EQ(ini.ReadString("s", "k", "none"), "4");
    EXPECT_EQ(missing.ReadString("s", "k", "none"), "2");
}

// ---------------------------------------------------------------------------
// Writing

class TWriteTest : public TIniFileTest, public testing::WithParamInterface<TWriteCase> {};

TEST_P(TWriteTest, ChangesOnlyTheValue)
{
    const TWriteCase& c = GetParam();
    WriteBytes(Path(), Bytes(c.Before));
    TIniFile ini(Path());
    ini.ReadString(Text(c.Section), Text(c.Key), kDefault); // fills the cache

    ini.WriteString(Text(c.Section), Text(c.Key), Text(c.Value));

    EXPECT_EQ(ReadBytes(Path()), Bytes(c.After));
    EXPECT_EQ(ini.ReadString(Text(c.Section), Text(c.Key), kDefault), Text(c.Value));
    EXPECT_EQ(TIniFile(Path()).ReadString(Text(c.Section), Text(c.Key), kDefault), Text(c.Value));
    EXPECT_EQ(FolderEntries(FDir.path()), QStringList{"relaydesk.ini"});
}

INSTANTIATE_TEST_SUITE_P(Settings, TWriteTest, testing::ValuesIn(kWriteCases), TCaseName());

TEST_F(TIniFileTest, FirstWriteCreatesUtf8File)
{
    TIniFile ini(Path());
    ini.WriteString("Relay", "Name", "继电器");
    EXPECT_EQ(ReadBytes(Path()), QByteArray("[Relay]\nName=" UTF8_RELAY "\n"));

    ini.WriteString("Relay", "State", "on");
    EXPECT_EQ(ReadBytes(Path()), QByteArray("[Relay]\nName=" UTF8_RELAY "\nState=on\n"));
}

TEST_F(TIniFileTest, NewFileGetsTheUsualPermissions)
{
    const mode_t mask = ::umask(022);
    TIniFile(Path()).WriteString("s", "k", "v");
    ::umask(mask);
    EXPECT_EQ(QFileInfo(Path()).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                                                   | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
}

TEST_F(TIniFileTest, WriteKeepsThePermissions)
{
    WriteBytes(Path(), "[s]\nk=1\n");
    const auto permissions =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(Path(), permissions));
    TIniFile(Path()).WriteString("s", "k", "2");
    EXPECT_EQ(ReadBytes(Path()), QByteArray("[s]\nk=2\n"));
    EXPECT_EQ(QFileInfo(Path()).permissions(), permissions);
}

TEST_F(TIniFileTest, LongValueWrittenWhole)
{
    const QString value(3000, u'x');
    TIniFile ini(Path());
    ini.WriteString("s", "k", value);
    EXPECT_EQ(ReadBytes(Path()), "[s]\nk=" + value.toLatin1() + "\n");
    EXPECT_EQ(ini.ReadString("s", "k", kDefault), value.left(2047));
}

// ---------------------------------------------------------------------------
// Settings that would corrupt the file

class TBadSettingTest : public TIniFileTest, public testing::WithParamInterface<TBadSettingCase> {};

TEST_P(TBadSettingTest, RejectedAndFileUnchanged)
{
    const TBadSettingCase& c = GetParam();
    const QByteArray before("[s]\r\nk=1\r\n");
    WriteBytes(Path(), before);
    TIniFile ini(Path());
    const std::string message = WriteError(ini, c.Section, c.Key, c.Value);
    EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
    EXPECT_NE(message.find(Path().toStdString()), std::string::npos) << message;
    EXPECT_EQ(ReadBytes(Path()), before);

    TIniFile missing(Path("missing.ini"));
    EXPECT_FALSE(WriteError(missing, c.Section, c.Key, c.Value).empty());
    EXPECT_FALSE(QFileInfo::exists(missing.FileName()));
}

INSTANTIATE_TEST_SUITE_P(Settings, TBadSettingTest, testing::ValuesIn(kBadSettingCases), TCaseName());

// Settings a GB18030 file cannot take: refused, with the reason and the
// file's name, and the file stays as it was.
class TRefusedSettingTest : public TIniFileTest, public testing::WithParamInterface<TRefusedEditCase> {};

TEST_P(TRefusedSettingTest, RejectedAndFileUnchanged)
{
    const TRefusedEditCase& c = GetParam();
    const QByteArray before = Bytes(c.Before);
    WriteBytes(Path(), before);
    TIniFile ini(Path());
    const std::string message = WriteError(ini, Text(c.Section), Text(c.Key), Text(c.Value));
    EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
    EXPECT_NE(message.find(Path().toStdString()), std::string::npos) << message;
    EXPECT_EQ(ReadBytes(Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Settings, TRefusedSettingTest, testing::ValuesIn(kRefusedEditCases), TCaseName());

// ---------------------------------------------------------------------------
// Refused writes

TEST_F(TIniFileTest, PathThatIsAFolderRefused)
{
    ASSERT_TRUE(QDir(FDir.path()).mkdir("relaydesk.ini"));
    TIniFile ini(Path());
    EXPECT_EQ(WriteError(ini, "s", "k", "v"), UnableToWrite(Path()));
    EXPECT_TRUE(QFileInfo(Path()).isDir());
    EXPECT_TRUE(FolderEntries(Path()).isEmpty());
}

TEST_F(TIniFileTest, MissingFolderRefused)
{
    const QString path = FDir.filePath("missing/relaydesk.ini");
    TIniFile ini(path);
    EXPECT_EQ(WriteError(ini, "s", "k", "v"), UnableToWrite(path));
    EXPECT_FALSE(QFileInfo::exists(FDir.filePath("missing")));
}

struct TPermissionCase {
    const char* Name;
    mode_t FolderMode;
    mode_t FileMode; // 0: no file
};

void PrintTo(const TPermissionCase& c, std::ostream* out)
{
    *out << c.Name;
}

// The owner's and everybody else's bits agree, so each case refuses the same
// whether the test runs as the owner or as root switched to nobody.
const TPermissionCase kPermissionCases[] = {
    {"ReadOnlyFolder", 0555, 0666},
    {"ReadOnlyFile", 0777, 0444},
    {"ReadOnlyFolderNewFile", 0555, 0},
};

class TRefusedWriteTest : public TIniFileTest, public testing::WithParamInterface<TPermissionCase> {
protected:
    void SetUp() override
    {
        TIniFileTest::SetUp();
        // QTemporaryDir is private to its owner; nobody must reach the folder.
        ASSERT_NO_FATAL_FAILURE(SetMode(FDir.path(), 0755));
        ASSERT_TRUE(QDir(FDir.path()).mkdir("locked"));
        FFolder = FDir.filePath("locked");
    }

    void TearDown() override { ::chmod(QFile::encodeName(FFolder).constData(), 0755); }

    QString FFolder;
};

TEST_P(TRefusedWriteTest, FileUnchanged)
{
    const TPermissionCase& c = GetParam();
    const QString path = FFolder + "/relaydesk.ini";
    const QByteArray before("[s]\r\nk=1\r\n");
    if (c.FileMode != 0) {
        WriteBytes(path, before);
        ASSERT_NO_FATAL_FAILURE(SetMode(path, c.FileMode));
    }
    ASSERT_NO_FATAL_FAILURE(SetMode(FFolder, c.FolderMode));
    const QStringList entries = FolderEntries(FFolder);

    std::string message;
    {
        AS_NOBODY_OR_SKIP(unprivileged);
        TIniFile ini(path);
        // The file is reachable and readable: the write is refused for want of
        // write permission only.
        if (c.FileMode != 0) {
            ASSERT_EQ(ini.ReadString("s", "k", kDefault), "1");
        }
        message = WriteError(ini, "s", "k", "2");
    }
    EXPECT_EQ(message, UnableToWrite(path));
    EXPECT_EQ(FolderEntries(FFolder), entries);
    if (c.FileMode != 0) {
        EXPECT_EQ(ReadBytes(path), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TRefusedWriteTest, testing::ValuesIn(kPermissionCases), TCaseName());

} // namespace
