// The settings document on its own, with no file: what bytes read as, the
// bytes a change gives, and the changes it refuses.

#include "IniDocument.h"
#include "CaseName.h"
#include "IniCases.h"

#include <QByteArray>
#include <QString>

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

} // namespace
