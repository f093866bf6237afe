#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The conversion error of an ID text; what() is the message shown to the user.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Converts a text of the form "0x" followed by hexadecimal digits (0-9, A-F,
// a-f) whose value fits in 32 bits. Anything else (no digits, a sign, blanks,
// a second prefix, other characters, a wider value) throws EConvertError with
// the message "'<text>' is not a valid integer value".
std::uint32_t HexTextToInt(const std::string& prefixedText);

// The value of one hexadecimal digit (0-9, a-f, A-F); -1 for any other character.
int HexDigitValue(char c);

// The vendor or product ID typed in the device row: "0x" is put in front of
// the text, and only the low 16 bits of its value are used.
std::uint16_t DeviceIdFromText(const std::string& text);

// An ID as every front end shows it: four lower-case hexadecimal digits
// ("5131", "05df"), which DeviceIdFromText reads back.
std::string DeviceIdToText(std::uint16_t id);
