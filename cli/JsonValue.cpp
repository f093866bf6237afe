/*
 * Parses JSON text by recursive descent into a tree of values, and looks up members of that tree
 * by name and kind. One position moves forward through the text: Value picks a reader from the
 * first character, and Object and Array call Value again for what they contain. The first error
 * makes every level return false, and Document then drops the partly filled tree, so a caller gets
 * a whole document or nothing.
 */
#include "JsonValue.h"

#include "HexText.h"
#include "Utf8.h"

#include <cstdlib>

namespace {

// Bounds the recursion, and with it the stack that hostile or broken input can use. The outermost
// value has depth 0 and depth 32 is still read, so 33 nested arrays pass and a 34th is refused.
constexpr int kMaxDepth = 32;

class TJsonReader {
public:
    explicit TJsonReader(std::string_view text)
        : FText(text)
    {
    }

    // Only white space may follow the value; "1 2" fails because the position stops short of the
    // end.
    std::optional<TJsonValue> Document()
    {
        TJsonValue value;
        if (!Value(value, 0))
            return std::nullopt;
        SkipSpace();
        if (FPos != FText.size())
            return std::nullopt;
        return value;
    }

private:
    void SkipSpace()
    {
        while (FPos < FText.size()
               && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r'))
            ++FPos;
    }

    // Skips white space even when the character is not there, which is harmless since the callers
    // either fail or go on to a token that may follow white space.
    bool Take(char c)
    {
        SkipSpace();
        if (FPos < FText.size() && FText[FPos] == c) {
            ++FPos;
            return true;
        }
        return false;
    }

    // Matches exactly at the position, with no space skipped, as the second half of a surrogate
    // pair needs. What follows is not looked at: in "truex" the word matches and the caller then
    // fails on the x.
    bool Word(std::string_view word)
    {
        if (FText.substr(FPos, word.size()) != word)
            return false;
        FPos += word.size();
        return true;
    }

    bool Value(TJsonValue& value, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        SkipSpace();
        if (FPos >= FText.size())
            return false;
        const char c = FText[FPos];
        if (c == '{')
            return Object(value, depth);
        if (c == '[')
            return Array(value, depth);
        if (c == '"') {
            value.Kind = TJsonValue::TKind::String;
            return String(value.String);
        }
        if (c == 't' || c == 'f') {
            value.Kind = TJsonValue::TKind::Boolean;
            value.Boolean = c == 't';
            return Word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            value.Kind = TJsonValue::TKind::Null;
            return Word("null");
        }
        // Anything else is tried as a number, which fails without a digit; that is also how a
        // stray bracket or comma is refused.
        return Number(value);
    }

    bool Object(TJsonValue& value, int depth)
    {
        value.Kind = TJsonValue::TKind::Object;
        ++FPos; // '{'
        // The empty object is accepted only here. After a comma the loop insists on another name,
        // so a trailing comma fails.
        if (Take('}'))
            return true;
        for (;;) {
            SkipSpace();
            std::string name;
            if (FPos >= FText.size() || FText[FPos] != '"' || !String(name) || !Take(':'))
                return false;
            TJsonValue member;
            if (!Value(member, depth + 1))
                return false;
            // A repeated name replaces the earlier member, so the last one wins.
            value.Members[name] = std::move(member);
            if (Take('}'))
                return true;
            if (!Take(','))
                return false;
        }
    }

    bool Array(TJsonValue& value, int depth)
    {
        value.Kind = TJsonValue::TKind::Array;
        ++FPos; // '['
        if (Take(']'))
            return true;
        for (;;) {
            TJsonValue item;
            if (!Value(item, depth + 1))
                return false;
            value.Items.push_back(std::move(item));
            if (Take(']'))
                return true;
            if (!Take(','))
                return false;
        }
    }

    // Checks that four characters remain before reading, so the loop needs no bounds test of its
    // own.
    std::optional<unsigned> Hex4()
    {
        if (FPos + 4 > FText.size())
            return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = HexDigitValue(FText[FPos++]);
            if (digit < 0)
                return std::nullopt;
            value = (value << 4) | static_cast<unsigned>(digit);
        }
        return value;
    }

    bool String(std::string& text)
    {
        ++FPos; // '"'
        while (FPos < FText.size()) {
            const std::size_t start = FPos;
            const std::optional<char32_t> c = NextUtf8(FText, FPos);
            // Refuses malformed UTF-8 and raw control characters, which JSON allows in a string
            // only as escapes.
            if (!c || *c < 0x20)
                return false;
            if (*c == '"')
                return true;
            if (*c != '\\') {
                text.append(FText.substr(start, FPos - start));
                continue;
            }
            if (FPos >= FText.size())
                return false;
            const char escape = FText[FPos++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                text += escape;
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u': {
                std::optional<unsigned> unit = Hex4();
                if (!unit)
                    return false;
                char32_t code = *unit;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    // A high surrogate needs its low one.
                    if (!Word("\\u"))
                        return false;
                    const std::optional<unsigned> low = Hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return false;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    // A low surrogate without a high one before it is no character and has no
                    // valid UTF-8 form.
                    return false;
                }
                AppendUtf8(text, code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool Number(TJsonValue& value)
    {
        const std::size_t start = FPos;
        const auto digits = [this] {
            const std::size_t from = FPos;
            while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9')
                ++FPos;
            return FPos - from;
        };
        if (FPos < FText.size() && FText[FPos] == '-')
            ++FPos;
        const std::size_t intStart = FPos;
        const std::size_t intDigits = digits();
        // At least one digit, and no leading zero: "0" and "-0.5" pass, "01" and "-" do not.
        if (intDigits == 0 || (intDigits > 1 && FText[intStart] == '0'))
            return false;
        if (FPos < FText.size() && FText[FPos] == '.') {
            ++FPos;
            if (digits() == 0)
                return false;
        }
        if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
            ++FPos;
            if (FPos < FText.size() && (FText[FPos] == '+' || FText[FPos] == '-'))
                ++FPos;
            if (digits() == 0)
                return false;
        }
        value.Kind = TJsonValue::TKind::Number;
        // The copy gives strtod the terminating null that a string_view does not promise.
        value.Number = std::strtod(std::string(FText.substr(start, FPos - start)).c_str(), nullptr);
        return true;
    }

    std::string_view FText;
    std::size_t FPos = 0;
};

} // namespace

// A member of another kind counts as missing. The pointer refers into this value, so it must not
// outlive it.
const TJsonValue* TJsonValue::Member(const std::string& name, TKind kind) const
{
    const auto it = Members.find(name);
    return it != Members.end() && it->second.Kind == kind ? &it->second : nullptr;
}

// The fallback also stands in for a member that is not a string, such as a number; an empty string
// that is there is returned as it is.
std::string TJsonValue::Text(const std::string& name, const std::string& fallback) const
{
    const TJsonValue* value = Member(name, TKind::String);
    return value ? value->String : fallback;
}

// The result holds copies of its strings, so the text need not outlive the call.
std::optional<TJsonValue> ParseJson(std::string_view text)
{
    return TJsonReader(text).Document();
}
