#include "LogSave.h"

#include "FileReplace.h"
#include "LogTime.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace {

// Lines written between two looks at Cancel() and two steps of Done().
constexpr std::size_t kBatchLines = 8192;
// Bytes gathered before they are written to the file.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The first record of a CSV file: the names of its fields.
constexpr std::string_view kCsvHeader = "time,line\r\n";

// The stored bytes as UTF-8: an unpaired surrogate (ED A0..BF xx; a pair is
// stored as one four-byte character) becomes U+FFFD.
void AppendUtf8(std::string& out, std::string_view bytes)
{
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = bytes.find('\xED', from);
        if (at == std::string_view::npos) {
            out.append(bytes.substr(from));
            return;
        }
        const bool surrogate = at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) >= 0xA0;
        if (!surrogate) {
            out.append(bytes.substr(from, at + 1 - from));
            from = at + 1;
            continue;
        }
        out.append(bytes.substr(from, at - from));
        out.append(kReplacement);
        from = std::min(at + 3, bytes.size());
    }
}

// The text as one CSV field: quoted, with its quotes doubled, when it holds
// a quote, a comma, CR or LF.
void AppendCsvField(std::string& out, std::string_view bytes, std::string& scratch)
{
    if (bytes.find('\xED') != std::string_view::npos) {
        scratch.clear();
        AppendUtf8(scratch, bytes);
        bytes = scratch;
    }
    if (bytes.find_first_of("\",\r\n") == std::string_view::npos) {
        out.append(bytes);
        return;
    }
    out += '"';
    std::size_t from = 0;
    for (std::size_t at = bytes.find('"'); at != std::string_view::npos; at = bytes.find('"', from)) {
        out.append(bytes.substr(from, at + 1 - from));
        out += '"';
        from = at + 1;
    }
    out.append(bytes.substr(from));
    out += '"';
}

// The system's words for errno value error.
QString Reason(int error)
{
    return QString::fromStdString(std::system_category().message(error));
}

} // namespace

TLogSave::TLogSave(TLineStore::TSnapshot lines, QString path, TFormat format, bool withTimes)
    : FLines(std::move(lines))
    , FPath(std::move(path))
    , FFormat(format)
    , FWithTimes(withTimes)
{
}

TLogSave::~TLogSave()
{
    Cancel();
    Wait();
}

void TLogSave::Start()
{
    if (FStarted.exchange(true))
        return;
    try {
        FThread = std::thread([this] { Run(); });
    } catch (...) {
        FStarted = false;
        throw;
    }
}

void TLogSave::Wait()
{
    if (FThread.joinable())
        FThread.join();
}

void TLogSave::Cancel()
{
    FCancel.store(true, std::memory_order_relaxed);
}

void TLogSave::AppendLine(std::string& out, TFormat format, bool withTimes, TLogClock& clock,
                          std::int64_t time, bool dayFirst, std::string_view storedBytes)
{
    char stamp[TLogClock::kLongest];
    std::string scratch;
    if (format == TFormat::Csv) {
        out.append(stamp, clock.Format(time, TLogClock::TStyle::Iso, stamp));
        out += ',';
        AppendCsvField(out, storedBytes, scratch);
        out += "\r\n";
        return;
    }
    if (withTimes) {
        out.append(stamp, clock.Format(time, dayFirst ? TLogClock::TStyle::DateTime : TLogClock::TStyle::Time,
                                       stamp));
        out += ' ';
    }
    AppendUtf8(out, storedBytes);
    out += '\n';
}

void TLogSave::Run()
{
    try {
        Write();
    } catch (const std::bad_alloc&) {
        FError = Reason(ENOMEM);
    } catch (const std::exception& error) {
        FError = QString::fromUtf8(error.what());
    }
    FFinished.store(true, std::memory_order_release);
}

void TLogSave::Write()
{
    // Where the file lands: FileReplace.h decides which links a save may go
    // through, as for the settings file.
    TFileReplace place(QFile::encodeName(FPath).toStdString());
    if (place.Refusal() != EReplaceRefusal::None) {
        FRefusal = place.Refusal();
        return;
    }
    if (place.State() == TFileReplace::EState::Failed) {
        FError = Reason(place.Error());
        return;
    }

    // The lines are gathered here and written a megabyte at a time straight
    // to the new file's descriptor, which tells why a write fell short (a
    // full disk).
    std::string buffer;
    buffer.reserve(kBufferBytes + 4096);
    TLogClock clock;
    const bool needDays = FFormat == TFormat::Text && FWithTimes;
    std::int64_t lastDay = 0;
    const auto writeLines = [&](int fd) {
        int error = 0;
        // CSV names its two fields first, as spreadsheets expect (RFC 4180's
        // optional header).
        if (FFormat == TFormat::Csv)
            buffer.append(kCsvHeader);
        const auto flush = [&] {
            if (!buffer.empty() && error == 0)
                error = WriteAll(fd, buffer.data(), buffer.size());
            buffer.clear();
        };
        const std::size_t total = FLines.Count();
        for (std::size_t first = 0; first < total && error == 0; first += kBatchLines) {
            if (FCancel.load(std::memory_order_relaxed))
                break;
            const std::size_t end = std::min(total, first + kBatchLines);
            FLines.ForEach(first, end, [&](std::size_t index, std::int64_t time, std::string_view bytes) {
                bool dayFirst = false;
                if (needDays) {
                    const std::int64_t day = clock.Day(time);
                    dayFirst = index == 0 || day != lastDay;
                    lastDay = day;
                }
                AppendLine(buffer, FFormat, FWithTimes, clock, time, dayFirst, bytes);
                if (buffer.size() >= kBufferBytes)
                    flush();
            });
            FDone.store(end, std::memory_order_relaxed);
        }
        flush();
        if (error == 0 && FCancel.load(std::memory_order_relaxed))
            error = ECANCELED;
        return error;
    };

    const int error = place.Replace(writeLines);
    if (error == ECANCELED && FCancel.load(std::memory_order_relaxed)) {
        FCancelled = true;
        return;
    }
    if (error != 0) {
        FError = Reason(error);
        return;
    }
    FOk = true;
}
