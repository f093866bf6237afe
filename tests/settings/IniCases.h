#pragma once

// The settings-file cases shared by the document's tests and the file's:
// changes with the bytes they give, and settings that are refused. The
// document's tests check the bytes and the reasons; the file's tests check
// that the file on disk gets exactly those bytes, or stays as it was.

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <ostream>
#include <string>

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

inline const char* const kDefault = "<default>";

inline QByteArray Bytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// The text of UTF-8 bytes. A U+FEFF at the start is kept: it is a
// character of the text, as it is in the document.
inline QString Text(const std::string& utf8)
{
    return QStringDecoder(QStringConverter::Utf8, QStringDecoder::Flag::ConvertInitialBom)
        .decode(Bytes(utf8));
}

// ---------------------------------------------------------------------------
// Changes: the bytes before, the setting, the bytes after

struct TWriteCase {
    const char* Name;
    std::string Before;  // the document's bytes
    std::string Section; // UTF-8
    std::string Key;
    std::string Value;
    std::string After; // the document's bytes after the change
};

inline void PrintTo(const TWriteCase& c, std::ostream* out)
{
    *out << c.Name;
}

inline const TWriteCase kWriteCases[] = {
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
    // U+FEFF (a BOM's character) reads back also at the start of a value
    {"ValueStartingWithFeff", "[s]\nk=1\n", "s", "k", BOM "v", "[s]\nk=" BOM "v\n"},

    // the encoding is kept
    {"Utf8BomKept", BOM "[s]\nk=1\n", "s", "k", "继电器", BOM "[s]\nk=" UTF8_RELAY "\n"},
    {"Gb18030ValueStaysGb18030", "[Relay]\r\nName=" GB_RELAY "\r\nState=x\r\n", "Relay", "State", "打开",
     "[Relay]\r\nName=" GB_RELAY "\r\nState=" GB_OPEN "\r\n"},
    {"Gb18030NewSectionStaysGb18030", "[" GB_RELAY "]\r\n" GB_STATE "=" GB_CLOSED "\r\n", "通道", "灯",
     "关闭",
     "[" GB_RELAY "]\r\n" GB_STATE "=" GB_CLOSED "\r\n\r\n[" GB_CHANNEL "]\r\n" GB_LAMP "=" GB_CLOSED "\r\n"},
    // a GB18030 document whose only bytes that are not UTF-8 go: pure ASCII
    // reads the same in either encoding
    {"Gb18030TurningIntoAscii", "[s]\nk=" GB_TRAIL_BRACKET "\nx=1\n", "s", "k", "plain",
     "[s]\nk=plain\nx=1\n"},
    {"Gb18030KeyFoundByDecodedName", "[" GB_TRAIL_BRACKET "]\n" GB_LAMP "=" GB_OPEN "\n", "盷", "灯", "关闭",
     "[" GB_TRAIL_BRACKET "]\n" GB_LAMP "=" GB_CLOSED "\n"},
};

// ---------------------------------------------------------------------------
// Settings that would corrupt the file

struct TBadSettingCase {
    const char* Name;
    QString Section;
    QString Key;
    QString Value;
    const char* Reason; // part of the message
};

inline void PrintTo(const TBadSettingCase& c, std::ostream* out)
{
    *out << c.Name;
}

inline const TBadSettingCase kBadSettingCases[] = {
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

// ---------------------------------------------------------------------------
// Settings fine in themselves that a GB18030 document cannot take: its new
// bytes would be valid UTF-8 and read as UTF-8 next time

struct TRefusedEditCase {
    const char* Name;
    std::string Before;
    const char* Section;
    const char* Key;
    const char* Value;
    const char* Reason; // part of the message
};

inline void PrintTo(const TRefusedEditCase& c, std::ostream* out)
{
    *out << c.Name;
}

inline const TRefusedEditCase kRefusedEditCases[] = {
    // the new value "隆" (C2 A1) would read back as "¡"
    {"ValueWouldReadAsUtf8", "[s]\nk=" GB_TRAIL_BRACKET "\n", "s", "k", "隆", "read back"},
    // the value stored reads back, but "隆" in the other key would read as "¡"
    {"OtherTextsWouldReadAsUtf8", "[s]\na=" GB_TRAIL_BRACKET "\nb=\xC2\xA1\n", "s", "a", "x", "other texts"},
};
