#pragma once

#include <QString>
#include <QStringView>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Read access to the first Count() lines of a line store's memory: the
// store itself (TLineStore) and a snapshot of it (TLineStore::TSnapshot)
// read through this.
//
// The text of all lines is one byte stream cut into chunks of kChunkBytes; a
// line may run across chunk ends, so a line longer than a chunk is just several
// chunks. Where each line ends in that stream is kept in blocks of
// kEndsPerBlock offsets, four bytes each: an offset from where the line's
// group of kCheckpointLines lines starts (a group whose lines span 4 GiB or
// more keeps its ends from there on in eight bytes each, in a table of its
// own). The time of each line is a second byte stream of
// differences to the line before (one byte while lines come less than a
// quarter of a second apart), with the absolute time and the running UTF-16
// length kept every kCheckpointLines lines, so that a line's time and where it
// starts in the whole log's text are found in a bounded number of steps.
// Every piece is allocated once and never moved.
class TLineReader {
public:
    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
    static constexpr std::size_t kEndsPerBlock = std::size_t{1} << 16;
    static constexpr std::size_t kCheckpointLines = 128;
    static constexpr std::size_t kTimeChunkBytes = std::size_t{1} << 16;

    std::size_t Count() const { return FCount; }
    // Bytes of text held (the encoded length of all lines).
    std::uint64_t TextBytes() const { return FTextBytes; }
    // UTF-16 units of all lines together.
    std::uint64_t Utf16Length() const { return FUtf16Length; }

    // The line at index, 0 being the first appended; index must be below Count().
    QString Line(std::size_t index) const;
    // The start of the line at index: at most maxLength UTF-16 units, never
    // ending between the two halves of a surrogate pair.
    QString LinePrefix(std::size_t index, qsizetype maxLength) const;
    // The line's length in UTF-16 units, without decoding it into a string.
    qsizetype LineLength(std::size_t index) const;
    // The wall-clock time the line was appended with (milliseconds since
    // 1970-01-01 UTC).
    std::int64_t Time(std::size_t index) const;

    // Where the line at index starts in the text of the whole log, in UTF-16
    // units: the lengths of the lines before it, plus separator units after
    // each of them (1 for a log read as lines joined by "\n"). index may be
    // Count(), which gives the end of the last line (plus a separator).
    std::uint64_t Utf16Start(std::size_t index, unsigned separator = 0) const;
    // The last line that starts at or before offset (counted as Utf16Start
    // counts it): the line holding offset, the end of the log being in the
    // last line. 0 for an empty log.
    std::size_t LineAtUtf16(std::uint64_t offset, unsigned separator = 0) const;

    // The line's stored bytes: UTF-8, except that an unpaired surrogate is
    // encoded on its own (three bytes, ED A0..BF xx). Points into the store,
    // or into scratch when the line runs across a chunk end; valid until
    // scratch changes.
    std::string_view LineBytes(std::size_t index, std::string& scratch) const;

    // Calls visit(index, time, bytes) for each line in [first, end), bytes as
    // LineBytes gives them; the times are read one after the other, so this
    // costs the same per line however far from a checkpoint the lines are.
    template <typename F>
    void ForEach(std::size_t first, std::size_t end, F&& visit) const;

    // The bytes the store keeps for text (see LineBytes).
    static std::string Encoded(QStringView text);

protected:
    // Searching scans the text where it lies.
    friend class TLogSearch;

    // The ends of a group's lines from line From of the group on, for a
    // group whose lines span more than four bytes of offset can tell.
    struct TWideEnds {
        std::size_t From;
        std::uint64_t Ends[kCheckpointLines];
    };

    struct TBlock {
        static constexpr std::size_t kCheckpoints = kEndsPerBlock / kCheckpointLines;
        // Where each line of the block ends in the text stream, from where its
        // group starts (CheckStart).
        std::uint32_t Ends[kEndsPerBlock];
        // For every group, that is every kCheckpointLines-th line: where the
        // line starts in the text stream, its time, where the time of the line
        // after it starts in the time stream, and the UTF-16 units of all
        // lines before it.
        std::uint64_t CheckStart[kCheckpoints];
        std::int64_t CheckTime[kCheckpoints];
        std::uint64_t CheckTimeAt[kCheckpoints];
        std::uint64_t CheckUtf16[kCheckpoints];
        // The group's wide ends, once it has them (null before). Set while a
        // snapshot may read the block, hence atomic; the lines a snapshot
        // holds are all before From when it is set later.
        std::atomic<TWideEnds*> Wide[kCheckpoints];
    };

    TLineReader() = default;
    ~TLineReader() = default;
    TLineReader(const TLineReader&) = default;
    TLineReader& operator=(const TLineReader&) = default;

    std::uint64_t LineStart(std::size_t index) const
    {
        if (index % kCheckpointLines == 0)
            return BlockOf(index).CheckStart[SlotOf(index)];
        return LineEnd(index - 1);
    }
    std::uint64_t LineEnd(std::size_t index) const
    {
        const TBlock& block = BlockOf(index);
        const std::size_t slot = SlotOf(index);
        const std::size_t inGroup = index % kCheckpointLines;
        const TWideEnds* wide = block.Wide[slot].load(std::memory_order_acquire);
        if (wide != nullptr && inGroup >= wide->From)
            return wide->Ends[inGroup];
        return block.CheckStart[slot] + block.Ends[index % kEndsPerBlock];
    }
    const TBlock& BlockOf(std::size_t index) const { return *FBlocks[index / kEndsPerBlock]; }
    static std::size_t SlotOf(std::size_t index) { return (index % kEndsPerBlock) / kCheckpointLines; }
    // Calls visit(bytes, size) for each contiguous piece of [start, end).
    template <typename F>
    void VisitBytes(std::uint64_t start, std::uint64_t end, F&& visit) const;
    QString Decode(std::size_t index, qsizetype maxLength) const;
    // The time after previous from the entry at *at in the time stream,
    // which is moved past it.
    std::int64_t NextTime(std::int64_t previous, std::uint64_t* at) const;
    unsigned char TimeByte(std::uint64_t at) const
    {
        return FTimeChunks[at / kTimeChunkBytes][at % kTimeChunkBytes];
    }

    const char* const* FChunks = nullptr;
    const TBlock* const* FBlocks = nullptr;
    const unsigned char* const* FTimeChunks = nullptr;
    std::size_t FCount = 0;
    std::uint64_t FTextBytes = 0;
    std::uint64_t FUtf16Length = 0;
};

// Lines of text for a log that only grows, each with the time it was
// appended, kept compactly: about the line's UTF-8 length plus five bytes
// each (see TLineReader for the layout). Appending is constant time, no growth
// ever copies what is stored, and the memory in use grows with the text (a
// chunk's pages are only touched as they fill).
//
// A line is stored exactly as given, whatever characters it holds, line
// breaks included: the store does not split text. Unpaired UTF-16 surrogates
// are kept too (encoded on their own, as three bytes each), so Line() gives
// back every appended text unit for unit. Times are kept exactly as given,
// whatever their order: a wall clock may step back.
class TLineStore : public TLineReader {
public:
    class TSnapshot;

    // The bytes a group of lines may span before its ends take eight bytes
    // each instead of four.
    static constexpr std::uint64_t kNarrowSpan = std::uint64_t{1} << 32;

    TLineStore();
    // A store whose groups take wide ends from narrowSpan bytes (at most
    // kNarrowSpan) on: tests make it small to reach them with little text.
    explicit TLineStore(std::uint64_t narrowSpan);
    ~TLineStore();
    TLineStore(const TLineStore&) = delete;
    TLineStore& operator=(const TLineStore&) = delete;

    // Appends line as the new last line, appended at msecsSinceEpoch. If
    // memory runs out the store is left as it was (std::bad_alloc is thrown).
    void Append(QStringView line, std::int64_t msecsSinceEpoch);
    // A line without a time: it is kept as 0 (1970-01-01 UTC).
    void Append(QStringView line) { Append(line, 0); }

    // The lines appended so far, readable from any thread while this store
    // goes on appending (on its own thread): nothing a snapshot reads is
    // written again, and the snapshot keeps the memory alive even after the
    // store is gone.
    TSnapshot Snapshot() const;

private:
    struct TStorage;

    void Repoint();

    std::shared_ptr<TStorage> FStorage;
    std::uint64_t FNarrowSpan = kNarrowSpan;
    std::int64_t FLastTime = 0;
    std::uint64_t FTimeBytes = 0;
    // Reused for encoding a line before it is copied into the chunks.
    std::vector<char> FScratch;
};

class TLineStore::TSnapshot : public TLineReader {
public:
    // An empty snapshot: no lines.
    TSnapshot() = default;

private:
    friend class TLineStore;
    struct TPieces;

    std::shared_ptr<const TPieces> FPieces;
};

template <typename F>
void TLineReader::VisitBytes(std::uint64_t start, std::uint64_t end, F&& visit) const
{
    while (start < end) {
        const std::size_t at = static_cast<std::size_t>(start % kChunkBytes);
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - start, kChunkBytes - at));
        visit(FChunks[static_cast<std::size_t>(start / kChunkBytes)] + at, piece);
        start += piece;
    }
}

template <typename F>
void TLineReader::ForEach(std::size_t first, std::size_t end, F&& visit) const
{
    std::string scratch;
    std::int64_t time = 0;
    std::uint64_t at = 0;
    for (std::size_t i = first; i < end; ++i) {
        if (i == first || i % kCheckpointLines == 0) {
            const TBlock& block = BlockOf(i);
            const std::size_t slot = SlotOf(i);
            time = block.CheckTime[slot];
            at = block.CheckTimeAt[slot];
            for (std::size_t j = i - i % kCheckpointLines + 1; j <= i; ++j)
                time = NextTime(time, &at);
        } else {
            time = NextTime(time, &at);
        }
        visit(i, time, LineBytes(i, scratch));
    }
}
