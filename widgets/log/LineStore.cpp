#include "LineStore.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Scratch space kept between appends up to this size; a longer line's buffer
// is given back afterwards.
constexpr std::size_t kScratchKept = std::size_t{64} * 1024;

// A line's time is kept as its difference to the line before: a first byte
// below kTime16 is that difference in milliseconds; kTime16 and kTime32 are
// followed by a difference of two or four bytes, kTimeAbsolute by the time
// itself in eight (a step back of the clock, or a jump too large). All
// little-endian. The first line of each checkpoint has no entry: its time is
// in the checkpoint.
constexpr unsigned char kTime16 = 0xFD;
constexpr unsigned char kTime32 = 0xFE;
constexpr unsigned char kTimeAbsolute = 0xFF;
constexpr std::size_t kLongestTimeEntry = 9;

std::size_t EncodeTime(std::int64_t previous, std::int64_t time, unsigned char* out)
{
    std::int64_t delta = 0;
    const bool fits = !__builtin_sub_overflow(time, previous, &delta) && delta >= 0;
    auto put = [out](std::size_t from, std::uint64_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i)
            out[from + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    if (fits && delta < kTime16) {
        out[0] = static_cast<unsigned char>(delta);
        return 1;
    }
    if (fits && delta <= 0xFFFF) {
        out[0] = kTime16;
        put(1, static_cast<std::uint64_t>(delta), 2);
        return 3;
    }
    if (fits && delta <= 0xFFFFFFFF) {
        out[0] = kTime32;
        put(1, static_cast<std::uint64_t>(delta), 4);
        return 5;
    }
    out[0] = kTimeAbsolute;
    put(1, static_cast<std::uint64_t>(time), 8);
    return kLongestTimeEntry;
}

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

// The memory of a store, shared with its snapshots: freed when the store and
// the last snapshot are gone.
struct TLineStore::TStorage {
    std::vector<char*> Chunks;
    std::vector<TBlock*> Blocks;
    std::vector<unsigned char*> TimeChunks;
    std::vector<TWideEnds*> Wide;

    TStorage() = default;
    TStorage(const TStorage&) = delete;
    TStorage& operator=(const TStorage&) = delete;
    ~TStorage()
    {
        for (char* chunk : Chunks)
            delete[] chunk;
        for (TBlock* block : Blocks)
            delete block;
        for (unsigned char* chunk : TimeChunks)
            delete[] chunk;
        for (TWideEnds* ends : Wide)
            delete ends;
    }
};

// A snapshot's own copy of the piece tables as they were, and the memory kept alive.
struct TLineStore::TSnapshot::TPieces {
    std::shared_ptr<const TStorage> Keep;
    std::vector<const char*> Chunks;
    std::vector<const TBlock*> Blocks;
    std::vector<const unsigned char*> TimeChunks;
};

TLineStore::TLineStore()
    : TLineStore(kNarrowSpan)
{
}

TLineStore::TLineStore(std::uint64_t narrowSpan)
    : FStorage(std::make_shared<TStorage>())
    , FNarrowSpan(std::min(narrowSpan, kNarrowSpan))
{
}

TLineStore::~TLineStore() = default;

void TLineStore::Repoint()
{
    FChunks = FStorage->Chunks.data();
    FBlocks = FStorage->Blocks.data();
    FTimeChunks = FStorage->TimeChunks.data();
}

void TLineStore::Append(QStringView line, std::int64_t msecsSinceEpoch)
{
    TStorage& storage = *FStorage;
    const std::size_t index = FCount;

    // Every allocation comes first, so that a failure leaves the store as it
    // was. A piece is made before it is listed, and the list has room for it
    // before it is made, so nothing is lost in between either.
    if (index % kEndsPerBlock == 0 && index / kEndsPerBlock == storage.Blocks.size()) {
        storage.Blocks.reserve(storage.Blocks.size() + 1);
        // Left uninitialized but for the wide ends: its pages are only
        // touched as lines come.
        auto* block = new TBlock;
        for (std::atomic<TWideEnds*>& wide : block->Wide)
            wide.store(nullptr, std::memory_order_relaxed);
        storage.Blocks.push_back(block);
        Repoint();
    }
    TBlock& block = *storage.Blocks[index / kEndsPerBlock];
    const std::size_t slot = SlotOf(index);
    const std::size_t inGroup = index % kCheckpointLines;

    const std::size_t worstCase = 3 * static_cast<std::size_t>(line.size());
    if (FScratch.size() < worstCase)
        FScratch.resize(worstCase);
    const std::size_t size = Encode(line, FScratch.data());

    const std::uint64_t newEnd = FTextBytes + size;
    while (storage.Chunks.size() * std::uint64_t{kChunkBytes} < newEnd) {
        storage.Chunks.reserve(storage.Chunks.size() + 1);
        storage.Chunks.push_back(new char[kChunkBytes]);
        Repoint();
    }

    const bool checkpoint = inGroup == 0;
    const std::uint64_t groupStart = checkpoint ? FTextBytes : block.CheckStart[slot];
    // A group's first line past the narrow span takes the group's wide ends.
    std::unique_ptr<TWideEnds> newWide;
    TWideEnds* wide = checkpoint ? nullptr : block.Wide[slot].load(std::memory_order_relaxed);
    if (wide == nullptr && newEnd - groupStart >= FNarrowSpan) {
        storage.Wide.reserve(storage.Wide.size() + 1);
        newWide.reset(new TWideEnds);
        newWide->From = inGroup;
    }
    unsigned char entry[kLongestTimeEntry];
    const std::size_t entrySize = checkpoint ? 0 : EncodeTime(FLastTime, msecsSinceEpoch, entry);
    while (storage.TimeChunks.size() * std::uint64_t{kTimeChunkBytes} < FTimeBytes + entrySize) {
        storage.TimeChunks.reserve(storage.TimeChunks.size() + 1);
        storage.TimeChunks.push_back(new unsigned char[kTimeChunkBytes]);
        Repoint();
    }

    // Nothing below can fail.
    std::size_t copied = 0;
    while (copied < size) {
        const std::size_t at = static_cast<std::size_t>((FTextBytes + copied) % kChunkBytes);
        const std::size_t piece = std::min(size - copied, kChunkBytes - at);
        std::memcpy(storage.Chunks[static_cast<std::size_t>((FTextBytes + copied) / kChunkBytes)] + at,
                    FScratch.data() + copied, piece);
        copied += piece;
    }
    for (std::size_t i = 0; i < entrySize; ++i) {
        const std::uint64_t at = FTimeBytes + i;
        storage.TimeChunks[static_cast<std::size_t>(at / kTimeChunkBytes)][at % kTimeChunkBytes] = entry[i];
    }

    if (checkpoint)
        block.CheckStart[slot] = FTextBytes;
    if (newWide) {
        newWide->Ends[inGroup] = newEnd;
        wide = newWide.get();
        storage.Wide.push_back(newWide.release());
        block.Wide[slot].store(wide, std::memory_order_release);
    } else if (wide != nullptr) {
        // Not read before the line is counted, so no snapshot reads it yet.
        wide->Ends[inGroup] = newEnd;
    } else {
        block.Ends[index % kEndsPerBlock] = static_cast<std::uint32_t>(newEnd - groupStart);
    }
    if (checkpoint) {
        block.CheckTime[slot] = msecsSinceEpoch;
        block.CheckTimeAt[slot] = FTimeBytes;
        block.CheckUtf16[slot] = FUtf16Length;
    }
    FTextBytes = newEnd;
    FTimeBytes += entrySize;
    FUtf16Length += static_cast<std::uint64_t>(line.size());
    FLastTime = msecsSinceEpoch;
    ++FCount;

    if (FScratch.size() > kScratchKept) {
        FScratch.clear();
        FScratch.shrink_to_fit();
    }
}

std::string TLineReader::Encoded(QStringView text)
{
    std::string bytes(3 * static_cast<std::size_t>(text.size()), '\0');
    bytes.resize(Encode(text, bytes.data()));
    return bytes;
}

TLineStore::TSnapshot TLineStore::Snapshot() const
{
    auto pieces = std::make_shared<TSnapshot::TPieces>();
    pieces->Keep = FStorage;
    pieces->Chunks.assign(FStorage->Chunks.begin(), FStorage->Chunks.end());
    pieces->Blocks.assign(FStorage->Blocks.begin(), FStorage->Blocks.end());
    pieces->TimeChunks.assign(FStorage->TimeChunks.begin(), FStorage->TimeChunks.end());

    TSnapshot snapshot;
    snapshot.FChunks = pieces->Chunks.data();
    snapshot.FBlocks = pieces->Blocks.data();
    snapshot.FTimeChunks = pieces->TimeChunks.data();
    snapshot.FCount = FCount;
    snapshot.FTextBytes = FTextBytes;
    snapshot.FUtf16Length = FUtf16Length;
    snapshot.FPieces = std::move(pieces);
    return snapshot;
}

QString TLineReader::Decode(std::size_t index, qsizetype maxLength) const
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
            length = ::Decode(FChunks[static_cast<std::size_t>(start / kChunkBytes)] + start % kChunkBytes,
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

QString TLineReader::Line(std::size_t index) const
{
    const std::uint64_t bytes = LineEnd(index) - LineStart(index);
    return Decode(index, static_cast<qsizetype>(bytes));
}

QString TLineReader::LinePrefix(std::size_t index, qsizetype maxLength) const
{
    return Decode(index, std::max<qsizetype>(maxLength, 0));
}

qsizetype TLineReader::LineLength(std::size_t index) const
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

std::string_view TLineReader::LineBytes(std::size_t index, std::string& scratch) const
{
    const std::uint64_t start = LineStart(index);
    const std::uint64_t end = LineEnd(index);
    if (start == end)
        return {};
    if (start / kChunkBytes == (end - 1) / kChunkBytes)
        return std::string_view(FChunks[static_cast<std::size_t>(start / kChunkBytes)] + start % kChunkBytes,
                                static_cast<std::size_t>(end - start));
    scratch.clear();
    VisitBytes(start, end,
               [&scratch](const char* bytes, std::size_t piece) { scratch.append(bytes, piece); });
    return scratch;
}

std::int64_t TLineReader::NextTime(std::int64_t previous, std::uint64_t* at) const
{
    const unsigned char lead = TimeByte((*at)++);
    if (lead < kTime16)
        return previous + lead;
    const std::size_t bytes = lead == kTime16 ? 2 : lead == kTime32 ? 4 : 8;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value |= std::uint64_t{TimeByte((*at)++)} << (8 * i);
    if (lead == kTimeAbsolute)
        return static_cast<std::int64_t>(value);
    return previous + static_cast<std::int64_t>(value);
}

std::int64_t TLineReader::Time(std::size_t index) const
{
    const TBlock& block = BlockOf(index);
    const std::size_t slot = SlotOf(index);
    std::int64_t time = block.CheckTime[slot];
    std::uint64_t at = block.CheckTimeAt[slot];
    for (std::size_t i = index % kCheckpointLines; i > 0; --i)
        time = NextTime(time, &at);
    return time;
}

std::uint64_t TLineReader::Utf16Start(std::size_t index, unsigned separator) const
{
    if (index >= FCount)
        return FUtf16Length + std::uint64_t{separator} * FCount;
    const std::size_t first = index - index % kCheckpointLines;
    std::uint64_t start = BlockOf(first).CheckUtf16[SlotOf(first)];
    for (std::size_t i = first; i < index; ++i)
        start += static_cast<std::uint64_t>(LineLength(i));
    return start + std::uint64_t{separator} * index;
}

std::size_t TLineReader::LineAtUtf16(std::uint64_t offset, unsigned separator) const
{
    if (FCount == 0)
        return 0;
    // The last checkpoint at or before offset, then line by line from there.
    auto checkpointStart = [this, separator](std::size_t checkpoint) {
        const std::size_t line = checkpoint * kCheckpointLines;
        return BlockOf(line).CheckUtf16[SlotOf(line)] + std::uint64_t{separator} * line;
    };
    std::size_t low = 0;
    std::size_t high = (FCount - 1) / kCheckpointLines;
    while (low < high) {
        const std::size_t middle = low + (high - low + 1) / 2;
        if (checkpointStart(middle) <= offset)
            low = middle;
        else
            high = middle - 1;
    }
    std::size_t line = low * kCheckpointLines;
    std::uint64_t start = checkpointStart(low);
    while (line + 1 < FCount) {
        const std::uint64_t next = start + static_cast<std::uint64_t>(LineLength(line)) + separator;
        if (next > offset)
            break;
        start = next;
        ++line;
    }
    return line;
}
