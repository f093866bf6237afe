// The settings document on its own, with no file: what bytes read as, the
// bytes a change gives, and the changes it refuses.

#include "IniDocument.h"
#include "CaseName.h"
#include "IniCases.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Reading

struct TReadCase {
    const char* Name;
    std::string File;    // the document's bytes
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
    // "ſ" (U+017F) folds to "s" and the Kelvin sign (U+212A) to "k": names
    // that are not ASCII in the file match ASCII ones asked for, and back
    {"NamesFoldingToAsciiInTheFile",
     "[\xC5\xBF"
     "ection]\n\xE2\x84\xAA"
     "ey=1\n",
     "SECTION", "key", "1"},
    {"NamesFoldingToAsciiAskedFor", "[Section]\nKey=1\n",
     "\xC5\xBF"
     "ection",
     "\xE2\x84\xAA"
     "ey",
     "1"},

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
    // only the document's first bytes are a BOM; elsewhere U+FEFF is text
    {"FeffStartingAValueKept", "[s]\nk=" BOM "v\n", "s", "k", BOM "v"},
    {"FeffStartingAKeyIsPartOfIt", "[s]\n" BOM "k=v\n", "s", "k", kDefault},
    {"FeffStartingAKeyFoundByIt", "[s]\n" BOM "k=v\n", "s", BOM "k", "v"},
    {"FeffStartingASectionNameIsPartOfIt", "[" BOM "s]\nk=v\n", "s", "k", kDefault},
    {"Gb18030Value", "[Relay]\r\nName=" GB_RELAY "\r\n", "relay", "name", UTF8_RELAY},
    {"Gb18030Names", "[" GB_RELAY "]\n" GB_STATE "=" GB_OPEN "\n", "继电器", "状态", "打开"},
    {"Gb18030QuotedValue", "[s]\nk=\"" GB_CLOSED "\"\n", "s", "k", "关闭"},
    {"Gb18030BracketAsSecondByte", "[" GB_TRAIL_BRACKET "]\nk=v\n", "盷", "k", "v"},
    {"Gb18030TextAfterHeader", "[s] " GB_TRAIL_BRACKET "\nk=" GB_OPEN "\n", "s", "k", "打开"},
    {"Gb18030KeyOfSecondSection",
     "[" GB_RELAY "]\n" GB_LAMP "=1\n[" GB_CHANNEL "]\n" GB_LAMP "=" GB_OPEN "\n", "通道", "灯", "打开"},
};

class TReadTest : public testing::TestWithParam<TReadCase> {};

TEST_P(TReadTest, FindsTheValue)
{
    const TReadCase& c = GetParam();
    const std::optional<QString> value = TIniDocument(Bytes(c.File)).Value(Text(c.Section), Text(c.Key));
    if (c.Expected == kDefault) {
        EXPECT_EQ(value, std::nullopt);
    } else {
        EXPECT_EQ(value, Text(c.Expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TReadTest, testing::ValuesIn(kReadCases), TCaseName());

// ---------------------------------------------------------------------------
// Changing

class TEditTest : public testing::TestWithParam<TWriteCase> {};

TEST_P(TEditTest, ChangesOnlyTheValue)
{
    const TWriteCase& c = GetParam();
    const TIniDocument before(Bytes(c.Before));
    const TIniEdit edit = before.WithValue(Text(c.Section), Text(c.Key), Text(c.Value));
    ASSERT_TRUE(edit.Ok()) << edit.Error.toStdString();
    EXPECT_EQ(edit.Bytes, Bytes(c.After));
    EXPECT_EQ(before.Bytes(), Bytes(c.Before)) << "the document itself changed";

    const TIniDocument after(edit.Bytes);
    EXPECT_EQ(after.Value(Text(c.Section), Text(c.Key)), Text(c.Value));
    // The same change again finds the line the first one wrote and leaves
    // every byte as it is.
    EXPECT_EQ(after.WithValue(Text(c.Section), Text(c.Key), Text(c.Value)).Bytes, edit.Bytes);
}

INSTANTIATE_TEST_SUITE_P(Settings, TEditTest, testing::ValuesIn(kWriteCases), TCaseName());

// Changes one after another, each on the bytes of the one before, as a
// session of the panel makes them, starting from a missing file.
TEST(TEditSequenceTest, EachChangeBuildsOnTheLast)
{
    struct TStep {
        const char* Section;
        const char* Key;
        const char* Value;
    };
    const TStep steps[] = {
        {"language", "Language", "chs"}, {"chs", "ButtonOpen", "打开"}, {"language", "Language", "eng"},
        {"eng", "ButtonOpen", "Open"},   {"CHS", "buttonopen", "开"},
    };
    TIniDocument document;
    for (const TStep& step : steps) {
        const TIniEdit edit = document.WithValue(step.Section, step.Key, step.Value);
        ASSERT_TRUE(edit.Ok()) << edit.Error.toStdString();
        document = TIniDocument(edit.Bytes);
    }
    EXPECT_EQ(document.Bytes(), QByteArray("[language]\nLanguage=eng\n\n[chs]\nButtonOpen=\xE5\xBC\x80\n"
                                           "\n[eng]\nButtonOpen=Open\n"));
    EXPECT_EQ(document.Value("language", "language"), "eng");
    EXPECT_EQ(document.Value("chs", "ButtonOpen"), "开");
}

// ---------------------------------------------------------------------------
// Refused changes

class TBadSettingEditTest : public testing::TestWithParam<TBadSettingCase> {};

TEST_P(TBadSettingEditTest, RefusedWithTheReason)
{
    const TBadSettingCase& c = GetParam();
    const QString reason = TIniDocument::CheckSetting(c.Section, c.Key, c.Value);
    EXPECT_TRUE(reason.contains(QString::fromUtf8(c.Reason))) << reason.toStdString();

    // Refused by every document, an empty one as much as one that holds
    // the key.
    for (const char* bytes : {"", "[s]\r\nk=1\r\n"}) {
        const TIniEdit edit = TIniDocument(bytes).WithValue(c.Section, c.Key, c.Value);
        EXPECT_EQ(edit.Error, reason) << bytes;
        EXPECT_TRUE(edit.Bytes.isEmpty()) << bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TBadSettingEditTest, testing::ValuesIn(kBadSettingCases), TCaseName());

class TRefusedEditTest : public testing::TestWithParam<TRefusedEditCase> {};

TEST_P(TRefusedEditTest, RefusedWithTheReason)
{
    const TRefusedEditCase& c = GetParam();
    const TIniDocument before(Bytes(c.Before));
    ASSERT_FALSE(before.IsUtf8());
    ASSERT_EQ(TIniDocument::CheckSetting(Text(c.Section), Text(c.Key), Text(c.Value)), "")
        << "the setting is fine in itself";
    const TIniEdit edit = before.WithValue(Text(c.Section), Text(c.Key), Text(c.Value));
    EXPECT_TRUE(edit.Error.contains(QString::fromUtf8(c.Reason))) << edit.Error.toStdString();
    EXPECT_TRUE(edit.Bytes.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Settings, TRefusedEditTest, testing::ValuesIn(kRefusedEditCases), TCaseName());

// ---------------------------------------------------------------------------
// Large documents: every section and key is found through the document's
// index, the first copy of a name winning, in any shape of file

constexpr int kSectionCount = 30000;

// Small sections, each with "Key" and every seventh with "Extra" too, then a
// second copy of each (its name in capitals) with other values and a key
// of its own.
QByteArray ManySections()
{
    QByteArray bytes;
    for (int i = 0; i < kSectionCount; ++i) {
        bytes += "[Section" + QByteArray::number(i) + "]\r\nKey=" + QByteArray::number(i) + "\r\n";
        if (i % 7 == 0)
            bytes += "Extra = " + QByteArray::number(2 * i) + "\r\n";
    }
    for (int i = 0; i < kSectionCount; ++i)
        bytes += "[SECTION" + QByteArray::number(i) + "]\r\nKey=copy\r\nOnlyInCopy=1\r\n";
    return bytes;
}

TEST(TLargeDocumentTest, ManySmallSections)
{
    const TIniDocument document(ManySections());
    for (int i = 0; i < kSectionCount; ++i) {
        const QString section = QStringLiteral(" %1%2 ").arg(i % 2 ? "section" : "SECTION").arg(i);
        ASSERT_EQ(document.Value(section, "KEY"), QString::number(i)) << i;
        const std::optional<QString> extra =
            i % 7 == 0 ? std::optional<QString>(QString::number(2 * i)) : std::nullopt;
        ASSERT_EQ(document.Value(section, "extra"), extra) << i;
        ASSERT_EQ(document.Value(section, "OnlyInCopy"), std::nullopt) << i;
    }
    EXPECT_EQ(document.Value(QStringLiteral("Section%1").arg(kSectionCount), "Key"), std::nullopt);
    EXPECT_EQ(document.Value("Section", "Key"), std::nullopt);
    EXPECT_EQ(document.Value("Section1", "Section2"), std::nullopt);
}

// One section of many keys, then a copy of each key (the first wins), then
// a second section of the same key names.
TEST(TLargeDocumentTest, OneLargeSection)
{
    constexpr int kKeys = 40000;
    QByteArray bytes = "[Relay]\n";
    for (int i = 0; i < kKeys; ++i)
        bytes += "  Name" + QByteArray::number(i) + " = \"relay " + QByteArray::number(i) + "\"\n";
    for (int i = 0; i < kKeys; ++i)
        bytes += "NAME" + QByteArray::number(i) + "=copy\n";
    bytes += "[Other]\n";
    for (int i = 0; i < kKeys; i += 3)
        bytes += "Name" + QByteArray::number(i) + "=other " + QByteArray::number(i) + "\n";
    const TIniDocument document(bytes);
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_EQ(document.Value("relay", QStringLiteral("name%1").arg(i)), QStringLiteral("relay %1").arg(i))
            << i;
        const std::optional<QString> other =
            i % 3 == 0 ? std::optional<QString>(QStringLiteral("other %1").arg(i)) : std::nullopt;
        ASSERT_EQ(document.Value("other", QStringLiteral("name%1").arg(i)), other) << i;
    }
}

// Names that are not ASCII, in GB18030, across many sections.
TEST(TLargeDocumentTest, ManyGb18030Sections)
{
    constexpr int kCount = 5000;
    QByteArray bytes;
    for (int i = 0; i < kCount; ++i) {
        const QByteArray n = QByteArray::number(i);
        bytes += "[" GB_RELAY + n + "]\r\n" GB_LAMP + n + "=" GB_OPEN + n + "\r\n" GB_STATE "=" + n + "\r\n";
    }
    const TIniDocument document(bytes);
    ASSERT_FALSE(document.IsUtf8());
    for (int i = 0; i < kCount; ++i) {
        const QString n = QString::number(i);
        ASSERT_EQ(document.Value("继电器" + n, "灯" + n), "打开" + n) << i;
        ASSERT_EQ(document.Value("继电器" + n, "状态"), n) << i;
        ASSERT_EQ(document.Value("继电器" + n, "灯" + QString::number(i + 1)), std::nullopt) << i;
    }
}

// Names and lines far longer than any the panel writes.
TEST(TLargeDocumentTest, LongNames)
{
    const QByteArray section = "Section " + QByteArray(100000, 's');
    const QByteArray key = QByteArray(50000, 'k') + " key " + QByteArray(50000, 'K');
    const QByteArray relay = QByteArray(UTF8_RELAY).repeated(20000);
    const TIniDocument document("[" + section + "]\n" + key + "=1\n" + relay + "=2\n[" + relay + "]\n" + key
                                + "=3\n");
    EXPECT_EQ(document.Value(QString::fromLatin1(section).toUpper(), QString::fromLatin1(key).toLower()),
              "1");
    EXPECT_EQ(document.Value(QString::fromLatin1(section), QString::fromUtf8(relay)), "2");
    EXPECT_EQ(document.Value(QString::fromUtf8(relay), QString::fromLatin1(key)), "3");
    EXPECT_EQ(document.Value(QString::fromLatin1(section), QString::fromLatin1(key).chopped(1)),
              std::nullopt);
}

// A change in a large document: the bytes are the document's with one
// piece of text replaced.
struct TLargeEditCase {
    const char* Name;
    const char* Section;
    const char* Key;
    const char* Value;
    const char* Replaced; // once in the document
    const char* By;
};

void PrintTo(const TLargeEditCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TLargeEditCase kLargeEditCases[] = {
    {"ExistingKey", "section15000", "key", "new", "[Section15000]\r\nKey=15000\r\n",
     "[Section15000]\r\nKey=new\r\n"},
    {"NewKey", "Section15000", "New", "1", "[Section15000]\r\nKey=15000\r\n",
     "[Section15000]\r\nKey=15000\r\nNew=1\r\n"},
    {"KeyOfTheCopyGoesToTheFirst", "SECTION14", "OnlyInCopy", "2", "[Section14]\r\nKey=14\r\nExtra = 28\r\n",
     "[Section14]\r\nKey=14\r\nExtra = 28\r\nOnlyInCopy=2\r\n"},
    {"NewSection", "New", "k", "v", "OnlyInCopy=1\r\n[SECTION29999]\r\nKey=copy\r\nOnlyInCopy=1\r\n",
     "OnlyInCopy=1\r\n[SECTION29999]\r\nKey=copy\r\nOnlyInCopy=1\r\n\r\n[New]\r\nk=v\r\n"},
};

class TLargeEditTest : public testing::TestWithParam<TLargeEditCase> {
protected:
    static const QByteArray& Document()
    {
        static const QByteArray bytes = ManySections();
        return bytes;
    }
};

TEST_P(TLargeEditTest, ChangesOnlyTheValue)
{
    const TLargeEditCase& c = GetParam();
    const QByteArray& before = Document();
    ASSERT_EQ(before.count(c.Replaced), 1);
    const TIniEdit edit = TIniDocument(before).WithValue(c.Section, c.Key, c.Value);
    ASSERT_TRUE(edit.Ok()) << edit.Error.toStdString();
    EXPECT_TRUE(edit.Bytes == QByteArray(before).replace(c.Replaced, c.By));
    EXPECT_EQ(TIniDocument(edit.Bytes).Value(c.Section, c.Key), c.Value);
}

INSTANTIATE_TEST_SUITE_P(Settings, TLargeEditTest, testing::ValuesIn(kLargeEditCases), TCaseName());

// ---------------------------------------------------------------------------
// Long values: cut to their first 2047 code points exactly as if the whole
// value were decoded, whatever the characters at the cut and wherever a
// character sits in the value

struct TLongValueCase {
    const char* Name;
    std::string Value; // the value's bytes in the file, between "k=" and the line end
    std::string Text;  // the bytes that read as the value (without quotes and blanks around it)
};

void PrintTo(const TLongValueCase& c, std::ostream* out)
{
    *out << c.Name;
}

std::string Times(const std::string& piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// U+0080 and U+10000 in GB18030's four-byte form, and bytes that are no
// GB18030 character: a four-byte form cut short, 0xFF, 0x80.
#define GB_U0080 "\x81\x30\x81\x30"
#define GB_U10000 "\x90\x30\x81\x30"
const std::string kGbInvalid = std::string("\x81\x30"
                                           "a\xFF" GB_LAMP "\x80");

const TLongValueCase kLongValueCases[] = {
    {"Utf8Ascii", Times("x", 10000), Times("x", 10000)},
    {"Utf8ThreeByteCharacters", Times(UTF8_RELAY, 3000), Times(UTF8_RELAY, 3000)},
    {"Utf8FourByteCharacters", Times("😀", 3000), Times("😀", 3000)},
    {"Utf8QuotedWithBlanks", "\"" + Times("é ", 9000) + "\"  \t", Times("é ", 9000)},
    {"Gb18030TwoByteCharacters", Times(GB_RELAY, 3000), Times(GB_RELAY, 3000)},
    {"Gb18030FourByteCharacters", Times(GB_U0080, 5000), Times(GB_U0080, 5000)},
    {"Gb18030Supplementary", Times(GB_U10000, 5000), Times(GB_U10000, 5000)},
    {"Gb18030NotCharacters", Times(kGbInvalid, 3000), Times(kGbInvalid, 3000)},
    // a character split where a long value is decoded piece by piece (every
    // 4096 bytes), before the cut
    {"Gb18030FourByteAcrossPieces1", "a" + Times(GB_U10000, 3000), "a" + Times(GB_U10000, 3000)},
    {"Gb18030FourByteAcrossPieces2", "aa" + Times(GB_U10000, 3000), "aa" + Times(GB_U10000, 3000)},
    {"Gb18030FourByteAcrossPieces3", "aaa" + Times(GB_U0080, 3000), "aaa" + Times(GB_U0080, 3000)},
    {"Gb18030TwoByteAcrossPieces", Times(GB_U0080, 1000) + Times("a", 95) + Times(GB_RELAY, 2000),
     Times(GB_U0080, 1000) + Times("a", 95) + Times(GB_RELAY, 2000)},
    {"Gb18030CutShortAcrossPieces", Times("\x81\x30\x81", 4000), Times("\x81\x30\x81", 4000)},
    {"Gb18030NotCharactersAcrossPieces", Times(GB_U0080, 900) + Times(kGbInvalid, 3000),
     Times(GB_U0080, 900) + Times(kGbInvalid, 3000)},
    {"Gb18030QuotedWithBlanks", "'" + Times(GB_OPEN " ", 4000) + "' ", Times(GB_OPEN " ", 4000)},
};

class TLongValueTest : public testing::TestWithParam<TLongValueCase> {};

TEST_P(TLongValueTest, CutAsTheWholeValueDecoded)
{
    const TLongValueCase& c = GetParam();
    const TIniDocument document(Bytes("[s]\nk=" + c.Value + "\nx=1\n"));

    const QByteArray text = Bytes(c.Text);
    const bool utf8 = QString(QStringDecoder(QStringConverter::Utf8).decode(text)).toUtf8() == text;
    ASSERT_EQ(document.IsUtf8(), utf8);
    const auto flags = QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom;
    QStringDecoder decoder =
        utf8 ? QStringDecoder(QStringConverter::Utf8, flags) : QStringDecoder("GB18030", flags);
    ASSERT_TRUE(decoder.isValid());
    const QList<uint> whole = QString(decoder.decode(text)).toUcs4();
    ASSERT_GT(whole.size(), TIniDocument::kMaxValueLength);
    const QString expected = QString::fromUcs4(reinterpret_cast<const char32_t*>(whole.constData()),
                                               TIniDocument::kMaxValueLength);

    EXPECT_EQ(document.Value("s", "k"), expected);
    EXPECT_EQ(document.Value("s", "x"), "1");
}

INSTANTIATE_TEST_SUITE_P(Settings, TLongValueTest, testing::ValuesIn(kLongValueCases), TCaseName());

} // namespace
