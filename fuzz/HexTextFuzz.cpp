// The ID-text conversion against a reference: a text converts exactly when
// it is "0x" and hexadecimal digits whose value fits in 32 bits, to that
// value; anything else raises the conversion error with the text quoted.
#include "HexText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    bool valid = text.size() > 2 && text[0] == '0' && text[1] == 'x';
    unsigned long long reference = 0;
    for (std::size_t i = 2; valid && i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            valid = false;
        else
            reference = reference * 16 + static_cast<unsigned>(digit);
        if (reference > 0xFFFFFFFFull)
            valid = false;
    }

    try {
        const std::uint32_t value = HexTextToInt(text);
        if (!valid || value != reference)
            std::abort();
        if (DeviceIdFromText(text.substr(2)) != (value & 0xFFFF))
            std::abort();
    } catch (const EConvertError& error) {
        // what() is a C string: a text with a NUL byte shows up to it.
        const std::string message = "'" + text + "' is not a valid integer value";
        if (valid || std::string(error.what()) != message.substr(0, message.find('\0')))
            std::abort();
    }
    return 0;
}
