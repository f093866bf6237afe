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
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// "继电器" and friends in GB18030, as Windows writes them on a Chinese system.
#define GB_RELAY "\xBC\xCC\xB5\xE7\xC6\xF7"               // 继电器
#define GB_STATE "\xD7\xB4\xCC\xAC"                       // 状态
#define GB_OPEN "\xB4\xF2\xBF\xAA"                        // 打开
#define GB_CLOSED "\xB9\xD8\xB1\xD5"                      // 关闭
#define GB_CHANNEL "\xCD\xA8\xB5\xC0"                     // 通道
#define GB_LAMP "\xB5\xC6"                                // 灯
#define GB_TRAIL_BRACKET "\xB1\x5D"                       // 盷: its second byte is ']'
#define UTF8_RELAY "\xE7\xBB\xA7\xE7\x94\xB5\xE5\x99\xA8" // 继电器
#define BOM "\xEF\xBB\xBF"

namespace {

const char* const kDefault = "<default>";

QByteArray Bytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString Text(const std::string& utf8)
{
    return QString::fromUtf8(Bytes(utf8));
}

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

struct TReadCase {
    const char* Name;
    std::string File;    // the file's bytes
    std::string Section; // UTF-8
    std::string Key;
    std::string Expected; // kDefault when the value is not found
};

std::string Repeat(char c, size_t count)
{
    return std::string(count, c);
}

void PrintTo(const TReadCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TReadCase kReadCases[] = {
    // names match without regard to case
    {"SectionAndKeyIgnoreCase", "[Relay]\nOpenAll=on\n", "rELAY", "OPENALL", "on"},
    {"NonAsciiNamesIgnoreCase", "[État]\nÉchelle=1\n", "état", "échelle", "1"},

    // quotes
    {"DoubleQuotesRemoved", "[s]\nk=\"quoted value\"\n", "s", "k", "quoted value"},
    {"SingleQuotesRemoved", "[s]\nk='quoted value'\n", "s", "k", "quoted value"},
    {"MismatchedQuotesKept", "[s]\nk=\"mixed'\n", "s", "k", "\"mixed'"},
    {"OpeningQuoteOnlyKept", "[s]\nk=\"open\n", "s", "k", "\"open"},
    {"LoneQuoteKept", "[s]\nk=\"\n", "s", "k", "\""},
    {"OnlyOuterPairRemoved", "[s]\nk=\"\"a\"b\"\"\n", "s", "k", "\"a\"b\""},
    {"BlanksInsideQuotesKept", "[s]\nk = \t\"  padded  \" \t\n", "s", "k", "  padded  "},
    {"EmptyQuotesGiveEmpty", "[s]\nk=\"\"\n", "s", "k", ""},

    // blanks and '='
    {"BlanksAroundNamesAndValue", " \t[ \tMy Section\t ]\n \t my key \t=\t some value \t\n", "My Section",
     "my key", "some value"},
    {"BlanksAroundAskedNames", "[s]\nk=v\n", " s\t", "\tk ", "v"},
    {"SplitAtFirstEquals", "[s]\nk = a=b = c\n", "s", "k", "a=b = c"},
    // only space and tab are blanks: U+3000 (full-width space) belongs to the text
    {"FullWidthSpaceInValueKept", "[s]\nk=\xE3\x80\x80v\xE3\x80\x80\n", "s", "k",
     "\xE3\x80\x80v\xE3\x80\x80"},
    {"FullWidthSpaceInSectionKept", "[\xE3\x80\x80s]\nk=v\n", "s", "k", kDefault},
    {"TextAfterHeaderIgnored", "[s] trailing ; text\nk=v\n", "s", "k", "v"},
    {"KeyOnHeaderLineIsNoKey", "[s]k=v\n", "s", "k", kDefault},
    {"LineWithoutEqualsIsNoKey", "[s]\nk\n", "s", "k", kDefault},
    {"HeaderWithoutBracketOpensNothing", "[s]\n[broken\nk=v\n", "s", "k", "v"},
    {"HeaderWithoutBracketIsNoSection", "[broken\nk=v\n", "broken", "k", kDefault},

    // empty and missing
    {"EmptyValueIsNotDefault", "[s]\nk=\n", "s", "k", ""},
    {"BlankValueIsEmpty", "[s]\nk= \t \n", "s", "k", ""},
    {"MissingKey", "[s]\nother=1\n", "s", "k", kDefault},
    {"MissingSection", "[s]\nk=1\n", "t", "k", kDefault},
    {"KeyOfAnotherSection", "[s]\nk=1\n[t]\nx=2\n", "t", "k", kDefault},
    {"EmptyFile", "", "s", "k", kDefault},
    {"EmptyKeyAskedFor", "[s]\n=v\n", "s", "", kDefault},

    // duplicates: the first section and the first key win
    {"DuplicateKeyFirstWins", "[s]\nk=first\nK=second\n", "s", "k", "first"},
    {"DuplicateSectionFirstWins", "[s]\nk=first\n[S]\nk=second\n", "s", "k", "first"},
    {"KeyOnlyInSecondCopyNotFound", "[s]\na=1\n[S]\nb=2\n", "s", "b", kDefault},

    // keys before any section
    {"KeyBeforeSectionsNotInEmptyName", "k=orphan\n[s]\nx=1\n", "", "k", kDefault},
    {"KeyBeforeSectionsNotInFirst", "k=orphan\n[s]\nx=1\n", "s", "k", kDefault},
    {"KeyBeforeEmptyHeaderNotInIt", "k=orphan\n[]\nx=1\n", "", "k", kDefault},
    {"EmptySectionName", "[s]\nk=1\n[ ]\nk=empty name\n", "", "k", "empty name"},

    // line ends
    {"LfLines", "[s]\na=1\nb=2\n", "s", "b", "2"},
    {"CrLfLines", "[s]\r\na=1\r\nb=2\r\n", "s", "a", "1"},
    {"CrLines", "[s]\ra=1\rb=2\r", "s", "b", "2"},
    {"MixedLineEnds", "[s]\ra=1\r\r\nb=2\nc=3", "s", "c", "3"},
    {"CrEndsTheHeaderLine", "[t]\n[s]\rk=v\r", "s", "k", "v"},

    // the value's length
    {"LongValueCut", "[s]\nk=" + Repeat('x', 3000) + "\n", "s", "k", Repeat('x', 2047)},
    {"LongQuotedValueCutAfterUnquoting", "[s]\nk=\"" + Repeat('x', 3000) + "\"\n", "s", "k",
     Repeat('x', 2047)},
    {"LongestValueKept", "[s]\nk=" + Repeat('x', 2047) + "\n", "s", "k", Repeat('x', 2047)},
    // "😀" is one code point, two UTF-16 units
    {"CutCountsCodePoints", "[s]\nk=" + Repeat('x', 2046) + "😀yz\n", "s", "k", Repeat('x', 2046) + "😀"},
    {"CutNeverSplitsASurrogatePair", "[s]\nk=" + Repeat('x', 2047) + "😀\n", "s", "k", Repeat('x', 2047)},

    // encodings
    {"Utf8", "[" UTF8_RELAY "]\nName=" UTF8_RELAY "\n", UTF8_RELAY, "name", UTF8_RELAY},
    {"Utf8WithBom", BOM "[s]\nk=v\n", "s", "k", "v"},
    {"Gb18030Value", "[Relay]\r\nName=" GB_RELAY "\r\n", "relay", "name", UTF8_RELAY},
    {"Gb18030Names", "[" GB_RELAY "]\n" GB_STATE "=" GB_OPEN "\n", "继电器", "状态", "打开"},
    {"Gb18030QuotedValue", "[s]\nk=\"" GB_CLOSED "\"\n", "s", "k", "关闭"},
    {"Gb18030BracketAsSecondByte", "[" GB_TRAIL_BRACKET "]\nk=v\n", "盷", "k", "v"},
};

class TReadTest : public TIniFileTest, public testing::WithParamInterface<TReadCase> {};

TEST_P(TReadTest, FindsTheValue)
{
    const TReadCase& c = GetParam();
    WriteBytes(Path(), Bytes(c.File));
    const TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString(Text(c.Section), Text(c.Key), QString::fromLatin1(kDefault)), Text(c.Expected));
}

INSTANTIATE_TEST_SUITE_P(Settings, TReadTest, testing::ValuesIn(kReadCases), TCaseName());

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

// ---------------------------------------------------------------------------
// Writing

struct TWriteCase {
    const char* Name;
    std::string Before;  // the file's bytes
    std::string Section; // UTF-8
    std::string Key;
    std::string Value;
    std::string After; // the file's bytes after the write
};

void PrintTo(const TWriteCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TWriteCase kWriteCases[] = {
    // an existing key: only its line changes, keeping its own line end
    {"ExistingKeyOnlyLineChanges",
     "; relay names\r\n\n[Relay]\nFirst = 1 ; note\n  Second  =  old value  \r\n\n[Other]\nSecond=keep\n",
     "relay", "SECOND", "new",
     "; relay names\r\n\n[Relay]\nFirst = 1 ; note\nSecond=new\r\n\n[Other]\nSecond=keep\n"},
    {"ExistingKeyOnLastLineWithoutLineEnd", "[s]\nk=1", "s", "k", "22", "[s]\nk=22"},
    {"ExistingKeyInFirstOfDuplicateSections", "[A]\nk=1\n[a]\nk=2\n", "a", "k", "9", "[A]\nk=9\n[a]\nk=2\n"},
    {"FirstOfDuplicateKeys", "[s]\nk=1\nK=2\n", "s", "k", "9", "[s]\nk=9\nK=2\n"},
    {"NamesTrimmedLikeTheFile", "[s]\nk=1\n", " s ", "\tk ", "9", "[s]\nk=9\n"},
    {"ExistingKeyInCrFile", "[s]\rk=1\rx=2\r", "s", "k", "9", "[s]\rk=9\rx=2\r"},

    // a new key in an existing section: after its last non-blank line
    {"NewKeyBeforeBlankSeparator", "[A]\na=1\n\n\n[B]\nb=2\n", "A", "c", "3",
     "[A]\na=1\nc=3\n\n\n[B]\nb=2\n"},
    {"NewKeyAfterHeaderOnly", "[A]\n\n[B]\n", "A", "c", "3", "[A]\nc=3\n\n[B]\n"},
    {"NewKeyAfterHeaderWithoutLineEnd", "[A]", "A", "c", "3", "[A]\nc=3"},
    {"NewKeyAfterLastLineWithoutLineEnd", "[A]\na=1", "A", "c", "3", "[A]\na=1\nc=3"},
    {"NewKeyInCrLfFile", "[A]\r\na=1\r\n\r\n[B]\r\n", "A", "c", "3", "[A]\r\na=1\r\nc=3\r\n\r\n[B]\r\n"},
    {"NewKeyInFirstOfDuplicateSections", "[A]\nx=1\n\n[a]\nk=2\n", "a", "k", "9",
     "[A]\nx=1\nk=9\n\n[a]\nk=2\n"},
    {"KeyBeforeSectionsUntouched", "k=0\n[A]\nx=1\n", "A", "k", "9", "k=0\n[A]\nx=1\nk=9\n"},
    {"NewKeyAfterNonKeyLine", "[A]\na=1\n; comment\n\n", "A", "c", "3", "[A]\na=1\n; comment\nc=3\n\n"},

    // a new section at the end
    {"NewSection", "[A]\na=1\n", "B", "b", "2", "[A]\na=1\n\n[B]\nb=2\n"},
    {"NewSectionAfterLineWithoutLineEnd", "[A]\na=1", "B", "b", "2", "[A]\na=1\n\n[B]\nb=2\n"},
    {"NewSectionAfterBlankLine", "[A]\na=1\n\n", "B", "b", "2", "[A]\na=1\n\n[B]\nb=2\n"},
    {"NewSectionAfterBlanksWithoutLineEnd", "[A]\na=1\n \t", "B", "b", "2", "[A]\na=1\n \t\n[B]\nb=2\n"},
    {"NewSectionInCrLfFile", "[A]\r\na=1\r\n", "B", "b", "2", "[A]\r\na=1\r\n\r\n[B]\r\nb=2\r\n"},
    {"NewSectionInCrFile", "[A]\ra=1\r", "B", "b", "2", "[A]\ra=1\r\r[B]\rb=2\r"},
    {"NewSectionAfterKeysOutsideSections", "k=1", "B", "b", "2", "k=1\n\n[B]\nb=2\n"},
    {"NewSectionWithEmptyName", "[A]\na=1\n", "", "k", "v", "[A]\na=1\n\n[]\nk=v\n"},
    {"NewSectionInEmptyFile", "", "B", "b", "2", "[B]\nb=2\n"},
    {"NewSectionInFileOfBomOnly", BOM, "B", "b", "2", BOM "[B]\nb=2\n"},
    {"NewSectionWhenHeaderLacksBracket", "[B\nb=1\n", "B", "b", "2", "[B\nb=1\n\n[B]\nb=2\n"},

    // values that would not read back as they are get quotes
    {"ValueWithBlankEndsQuoted", "[s]\nk=1\n", "s", "k", " padded ", "[s]\nk=\" padded \"\n"},
    {"QuotedValueQuotedAgain", "[s]\nk=1\n", "s", "k", "'q'", "[s]\nk=\"'q'\"\n"},
    {"ValueWithOneQuoteAsIs", "[s]\nk=1\n", "s", "k", "\"q", "[s]\nk=\"q\n"},
    {"EmptyValue", "[s]\nk=1\n", "s", "k", "", "[s]\nk=\n"},
    {"ValueWithEqualsAndBrackets", "[s]\nk=1\n", "s", "k", "a=[b]", "[s]\nk=a=[b]\n"},

    // the encoding is kept
    {"Utf8BomKept", BOM "[s]\nk=1\n", "s", "k", "继电器", BOM "[s]\nk=" UTF8_RELAY "\n"},
    {"Gb18030ValueStaysGb18030", "[Relay]\r\nName=" GB_RELAY "\r\nState=x\r\n", "Relay", "State", "打开",
     "[Relay]\r\nName=" GB_RELAY "\r\nState=" GB_OPEN "\r\n"},
    {"Gb18030NewSectionStaysGb18030", "[" GB_RELAY "]\r\n" GB_STATE "=" GB_CLOSED "\r\n", "通道", "灯",
     "关闭",
     "[" GB_RELAY "]\r\n" GB_STATE "=" GB_CLOSED "\r\n\r\n[" GB_CHANNEL "]\r\n" GB_LAMP "=" GB_CLOSED "\r\n"},
    {"Gb18030KeyFoundByDecodedName", "[" GB_TRAIL_BRACKET "]\n" GB_LAMP "=" GB_OPEN "\n", "盷", "灯", "关闭",
     "[" GB_TRAIL_BRACKET "]\n" GB_LAMP "=" GB_CLOSED "\n"},
};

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

struct TBadSettingCase {
    const char* Name;
    QString Section;
    QString Key;
    QString Value;
    const char* Reason; // part of the message
};

void PrintTo(const TBadSettingCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TBadSettingCase kBadSettingCases[] = {
    {"ValueWithLf", "s", "k", "line\nbreak", "line break"},
    {"ValueWithCr", "s", "k", "line\rbreak", "line break"},
    {"KeyWithLf", "s", "k\nx", "v", "line break"},
    {"SectionWithCr", "s\rt", "k", "v", "line break"},
    {"KeyWithEquals", "s", "a=b", "v", "\"=\""},
    {"EmptyKey", "s", "", "v", "empty"},
    {"BlankKey", "s", " \t", "v", "empty"},
    {"KeyReadAsHeader", "s", "[x]", "v", "\"[\""},
    {"SectionWithClosingBracket", "a]b", "k", "v", "\"]\""},
    {"ValueWithLoneSurrogate", "s", "k", QString(QChar(0xD800)), "Unicode"},
};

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

// In a GB18030 file whose only non-UTF-8 bytes are in the value replaced, the
// new value "隆" (C2 A1) would leave valid UTF-8 that reads back as "¡".
TEST_F(TIniFileTest, ValueThatWouldReadBackDifferentlyRejected)
{
    const QByteArray before("[s]\nk=" GB_TRAIL_BRACKET "\n");
    WriteBytes(Path(), before);
    TIniFile ini(Path());
    const std::string message = WriteError(ini, "s", "k", "隆");
    EXPECT_NE(message.find("read back"), std::string::npos) << message;
    EXPECT_EQ(ReadBytes(Path()), before);
}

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

// ---------------------------------------------------------------------------

struct TSettingsFileCase {
    const char* Executable;
    const char* Expected;
};

const TSettingsFileCase kSettingsFileCases[] = {
    {"/a/b/relaydesk", "/a/b/relaydesk.ini"}, {"/a/b/x.exe", "/a/b/x.ini"},
    {"/a/b.c/prog", "/a/b.c/prog.ini"},       {"/a/b/x.tar.gz", "/a/b/x.tar.ini"},
    {"/a/b/.hidden", "/a/b/.hidden.ini"},     {"relaydesk", "relaydesk.ini"},
};

TEST(SettingsFileForTest, ReplacesTheLastExtension)
{
    for (const TSettingsFileCase& c : kSettingsFileCases)
        EXPECT_EQ(SettingsFileFor(c.Executable), c.Expected) << c.Executable;
}

} // namespace
