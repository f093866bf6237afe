#include "LineStore.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Scratch space kept between appends up to this size; a longer line's buffer
// is given back afterwards.
constexpr std::size_t kScratchKept = std::size_t{64} * 1024;

bool IsHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-8, except that an unpaired surrogate is encoded on its own (three bytes)
// instead of being replaced, so that decoding restores it.
std::size_t Encode(QStringView text, char* out)
{
    auto* const begin = reinterpret_cast<unsigned char*>(out);
    unsigned char* o = begin;
    const char16_t* s = text.utf16();
    const char16_t* const end = s + text.size();
    while (s != end) {
        const char32_t unit = *s++;
        if (unit < 0x80) {
            *o++ = static_cast<unsigned char>(unit);
        } else if (unit < 0x800) {
            *o++ = static_cast<unsigned char>(0xC0 | (unit >> 6));
            *o++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        } else if (IsHighSurrogate(static_cast<char16_t>(unit)) && s != end && IsLowSurrogate(*s)) {
            const char32_t code = 0x10000 + ((unit - 0xD800) << 10) + (*s++ - 0xDC00);
            *o++ = static_cast<unsigned char>(0xF0 | (code >> 18));
            *o++ = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else {
            *o++ = static_cast<unsigned char>(0xE0 | (unit >> 12));
            *o++ = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        }
    }
    return static_cast<std::size_t>(o - begin);
}

// Decodes what Encode wrote, at most maxLength units of it; never splits a
// pair. Returns the number of units written to out.
qsizetype Decode(const char* bytes, std::size_t size, qsizetype maxLength, char16_t* out)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = b + size;
    char16_t* o = out;
    char16_t* const last = out + maxLength;
    while (b != end && o != last) {
        const unsigned char lead = *b;
        if (lead < 0x80) {
            *o++ = lead;
            b += 1;
        } else if (lead < 0xE0) {
            *o++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (b[1] & 0x3F));
            b += 2;
        } else if (lead < 0xF0) {
            *o++ = static_cast<char16_t>(((lead & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F));
            b += 3;
        } else {
            if (last - o < 2)
                break;
            const char32_t code = (char32_t{lead & 0x07u} << 18) | (char32_t{b[1] & 0x3Fu} << 12)
                                  | (char32_t{b[2] & 0x3Fu} << 6) | char32_t{b[3] & 0x3Fu};
            *o++ = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            b += 4;
        }
    }
    return o - out;
}

} // namespace

void TLineStore::Append(QStringView line)
{
    // Every allocation comes first, so that a failure leaves the store as it was.
    if (FCount % kEndsPerBlock == 0 && FCount / kEndsPerBlock == FEnds.size()) {
        std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[kEndsPerBlock]);
        FEnds.push_back(std::move(block));
    }

    const std::size_t worstCase = 3 * static_cast<std::size_t>(line.size());
    if (FScratch.size() < worstCase)
        FScratch.resize(worstCase);
    const std::size_t size = Encode(line, FScratch.data());

    const std::uint64_t newEnd = FTextBytes + size;
    while (FChunks.size() * std::uint64_t{kChunkBytes} < newEnd) {
        // Left uninitialized, so that its pages are only touched as they fill.
        std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
        FChunks.push_back(std::move(chunk));
    }

    // Nothing below can fail.
    std::size_t copied = 0;
    while (copied < size) {
        const std::size_t at = static_cast<std::size_t>((FTextBytes + copied) % kChunkBytes);
        const std::size_t piece = std::min(size - copied, kChunkBytes - at);
        std::memcpy(FChunks[static_cast<std::size_t>((FTextBytes + copied) / kChunkBytes)].get() + at,
                    FScratch.data() + copied, piece);
        copied += piece;
    }
    FTextBytes = newEnd;
    FEnds[FCount / kEndsPerBlock][FCount % kEndsPerBlock] = newEnd;
    ++FCount;

    if (FScratch.size() > kScratchKept) {
        FScratch.clear();
        FScratch.shrink_to_fit();
    }
}

template <typename F>
void TLineStore::VisitBytes(std::uint64_t start, std::uint64_t end, F&& visit) const
{
    while (start < end) {
        const std::size_t at = static_cast<std::size_t>(start % kChunkBytes);
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - start, kChunkBytes - at));
        visit(FChunks[static_cast<std::size_t>(start / kChunkBytes)].get() + at, piece);
        start += piece;
    }
}

QString TLineStore::Decode(std::size_t index, qsizetype maxLength) const
{
    const std::uint64_t start = LineStart(index);
    std::uint64_t end = LineEnd(index);
    // Each unit takes at most three bytes, so a prefix never needs more.
    const std::uint64_t enough = 3 * static_cast<std::uint64_t>(maxLength) + 3;
    if (end - start > enough)
        end = start + enough;
    const std::size_t size = static_cast<std::size_t>(end - start);

    // Never more units than bytes.
    QString text(static_cast<qsizetype>(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(maxLength))),
                 Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(text.data());
    qsizetype length = 0;
    if (start / kChunkBytes == (end == start ? start : end - 1) / kChunkBytes) {
        if (size > 0)
            length =
                ::Decode(FChunks[static_cast<std::size_t>(start / kChunkBytes)].get() + start % kChunkBytes,
                         size, text.size(), out);
    } else {
        // A character may straddle two chunks: decode a joined copy.
        std::string joined;
        joined.reserve(size);
        VisitBytes(start, end,
                   [&joined](const char* bytes, std::size_t piece) { joined.append(bytes, piece); });
        length = ::Decode(joined.data(), joined.size(), text.size(), out);
    }
    text.truncate(length);
    return text;
}

QString TLineStore::Line(std::size_t index) const
{
    const std::uint64_t bytes = LineEnd(index) - LineStart(index);
    return Decode(index, static_cast<qsizetype>(bytes));
}

QString TLineStore::LinePrefix(std::size_t index, qsizetype maxLength) const
{
    return Decode(index, std::max<qsizetype>(maxLength, 0));
}

qsizetype TLineStore::LineLength(std::size_t index) const
{
    // One unit per lead byte, two for the four-byte form (a surrogate pair).
    qsizetype length = 0;
    VisitBytes(LineStart(index), LineEnd(index), [&length](const char* bytes, std::size_t piece) {
        for (const char* b = bytes; b != bytes + piece; ++b) {
            const auto byte = static_cast<unsigned char>(*b);
            if ((byte & 0xC0) != 0x80)
                length += byte >= 0xF0 ? 2 : 1;
        }
    });
    return length;
}
