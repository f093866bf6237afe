#pragma once

#include "FileReplace.h"
#include "LineStore.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

class TLogClock;

// Writes the lines of a snapshot of the log to a file, on a thread of its
// own, so the window goes on (a running chase included) while it writes.
//
// Text: UTF-8, one line per log line ("\n" after each); with times, each
// line starts as the log shows it: "HH:MM:SS.mmm ", and "yyyy-MM-dd
// HH:MM:SS.mmm " on the first line of each local day. Csv (RFC 4180): the
// header record "time,line", then one record per line, the local time in ISO
// 8601 with milliseconds and the UTC offset, then the text; a field holding a
// quote, comma, CR or LF is quoted, quotes doubled; records end with CRLF. A text unit the file
// cannot hold (half of a surrogate pair) is written as U+FFFD.
//
// The file is replaced whole or not at all: the lines go to a new file in the
// same folder, which is flushed to disk and then renamed over the old one,
// keeping the old one's permissions. A failed or cancelled save leaves
// whatever was at the path as it was. The replace is TFileReplace's, the
// settings file's too: through a symbolic link the save goes only into a
// file and folder that no one but the user (or root) controls, and is
// refused otherwise (Refusal()) before anything is written.
//
// Start() begins; Done() and Finished() may be asked from any thread while
// it runs; Ok(), Cancelled() and Error() once Finished() is true. The
// destructor cancels a save still running and waits for it.
class TLogSave {
public:
    enum class TFormat { Text, Csv };

    TLogSave(TLineStore::TSnapshot lines, QString path, TFormat format, bool withTimes);
    ~TLogSave();
    TLogSave(const TLogSave&) = delete;
    TLogSave& operator=(const TLogSave&) = delete;

    // Starts writing on a thread of its own; a second call does nothing.
    void Start();
    // Waits until a started save has finished; returns at once if it was
    // never started.
    void Wait();
    // Asks the save to stop; it finishes soon after, cancelled, unless it
    // was already done.
    void Cancel();

    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Lines written so far, of Total().
    std::size_t Done() const { return FDone.load(std::memory_order_relaxed); }
    std::size_t Total() const { return FLines.Count(); }

    // After Finished(): whether the file now holds every line.
    bool Ok() const { return FOk; }
    // After Finished(): whether Cancel() stopped it (the old file is untouched).
    bool Cancelled() const { return FCancelled; }
    // After Finished(), when neither Ok nor Cancelled: why the path was
    // refused (None when it was not), or else why it failed, as the system
    // tells it ("Permission denied", "No space left on device").
    EReplaceRefusal Refusal() const { return FRefusal; }
    QString Error() const { return FError; }

    // The bytes one line takes in a file of format: what the save writes,
    // appended to out. dayFirst tells whether the line starts a local day.
    static void AppendLine(std::string& out, TFormat format, bool withTimes, TLogClock& clock,
                           std::int64_t time, bool dayFirst, std::string_view storedBytes);

private:
    void Run();
    void Write();

    const TLineStore::TSnapshot FLines;
    const QString FPath;
    const TFormat FFormat;
    const bool FWithTimes;

    std::thread FThread;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FCancel{false};
    std::atomic<bool> FFinished{false};
    std::atomic<std::size_t> FDone{0};
    // Written by the save's thread before FFinished, read after it.
    bool FOk = false;
    bool FCancelled = false;
    EReplaceRefusal FRefusal = EReplaceRefusal::None;
    QString FError;
};
