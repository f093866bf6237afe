#pragma once

#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Lines of text for a log that only grows, kept compactly: about the line's
// UTF-8 length plus eight bytes each.
//
// The text of all lines is one byte stream cut into chunks of kChunkBytes; a
// line may run across chunk ends, so a line longer than a chunk is just several
// chunks. Where each line ends in that stream is kept in blocks of
// kEndsPerBlock offsets. Both are allocated a piece at a time and never moved,
// so appending is constant time, no growth ever copies what is stored, and the
// memory in use grows with the text (a chunk's pages are only touched as they
// fill).
//
// A line is stored exactly as given, whatever characters it holds, line
// breaks included: the store does not split text. Unpaired UTF-16 surrogates
// are kept too (encoded on their own, as three bytes each), so Line() gives
// back every appended text unit for unit.
class TLineStore {
public:
    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
    static constexpr std::size_t kEndsPerBlock = std::size_t{1} << 16;

    TLineStore() = default;
    TLineStore(const TLineStore&) = delete;
    TLineStore& operator=(const TLineStore&) = delete;

    // Appends line as the new last line. If memory runs out the store is left
    // as it was (std::bad_alloc is thrown).
    void Append(QStringView line);

    std::size_t Count() const { return FCount; }
    // Bytes of text held (the encoded length of all lines).
    std::uint64_t TextBytes() const { return FTextBytes; }

    // The line at index, 0 being the first appended; index must be below Count().
    QString Line(std::size_t index) const;
    // The start of the line at index: at most maxLength UTF-16 units, never
    // ending between the two halves of a surrogate pair.
    QString LinePrefix(std::size_t index, qsizetype maxLength) const;
    // The line's length in UTF-16 units, without decoding it into a string.
    qsizetype LineLength(std::size_t index) const;

private:
    std::uint64_t LineStart(std::size_t index) const { return index == 0 ? 0 : LineEnd(index - 1); }
    std::uint64_t LineEnd(std::size_t index) const
    {
        return FEnds[index / kEndsPerBlock][index % kEndsPerBlock];
    }
    // Calls visit(bytes, size) for each contiguous piece of [start, end).
    template <typename F>
    void VisitBytes(std::uint64_t start, std::uint64_t end, F&& visit) const;
    QString Decode(std::size_t index, qsizetype maxLength) const;

    std::vector<std::unique_ptr<char[]>> FChunks;
    std::vector<std::unique_ptr<std::uint64_t[]>> FEnds;
    std::size_t FCount = 0;
    std::uint64_t FTextBytes = 0;
    // Reused for encoding a line before it is copied into the chunks.
    std::vector<char> FScratch;
};
