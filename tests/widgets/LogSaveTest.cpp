/*
 * Saves logs to real files in a temporary folder and compares the bytes on disk with what the
 * lines should give. The tests fill a TLineStore, hand a snapshot of it to TLogSave, start the
 * save and look at the target file and its folder afterwards. SaveOrFail and
 * ExpectFailureKeepsOldFile run a save to its end, while the snapshot and cancel tests drive one
 * by hand because they act between its steps. CSV output also goes through Python, so the quoting
 * is judged by a reader that shares no code with the writer. After a cancelled or failed save, an
 * old file must be unchanged.
 */
#include "log/LogSave.h"
#include "CaseName.h"
#include "QtPrinters.h"
#include "TestFiles.h"
#include "TimeZone.h"
#include "Unprivileged.h"
#include "log/LineStore.h"
#include "log/LogTime.h"

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A day in milliseconds. It finds midnight only in UTC, since a local day can last 23 or 25 hours
// where summer time is kept.
constexpr std::int64_t kDay = 86400000;
// 2026-12-22 13:05:01.123 UTC.
constexpr std::int64_t kNoon = 1797944701123;
// 2026-03-29 01:00:00.000 UTC: Europe changes to summer time.
constexpr std::int64_t kSummerChange = 1774746000000;

struct TLine {
    QString Text;
    // Milliseconds since 1970 in UTC; may be negative, and may be less than the line before.
    std::int64_t Msecs;
};

// Appends in list order without sorting by time, which the cases with a clock stepping back depend
// on.
void Fill(TLineStore& store, const std::vector<TLine>& lines)
{
    for (const TLine& line : lines)
        store.Append(line.Text, line.Msecs);
}

// Saves lines and waits for it; the save must succeed.
void SaveOrFail(const TLineStore& store, const QString& path, TLogSave::TFormat format, bool withTimes)
{
    // The snapshot is taken here, before the save starts. A failed ASSERT below leaves only this
    // function, so the calling test still goes on to its own checks.
    TLogSave save(store.Snapshot(), path, format, withTimes);
    save.Start();
    save.Wait();
    ASSERT_TRUE(save.Finished());
    ASSERT_TRUE(save.Ok()) << save.Error().toStdString();
    EXPECT_FALSE(save.Cancelled());
    // Progress has to end at the full number of lines, also for an empty store, where both are 0.
    EXPECT_EQ(save.Done(), store.Count());
}

class LogSave : public testing::Test {
protected:
    QString PathOf(const QString& name) const { return FDir.filePath(name); }
    // The names in the folder, so a test sees that no temporary file is left.
    QStringList Names(const QString& folder) const
    {
        // Hidden entries are listed too, because a temporary file whose name starts with a dot
        // would otherwise go unseen.
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    // Each test gets a new folder, removed with its contents when the fixture is destroyed, so the
    // checks on folder contents never see another test's files.
    QTemporaryDir FDir;
};

// The lines a saved text shows, each as the log shows it.
struct TTextCase {
    const char* Name;
    bool WithTimes;
    const char* Expected;
};

// Both cases save the same seven lines. With times, the date stands on the first line and wherever
// the day differs from the line before, so it returns for "next day" and again for "back", which
// is on the earlier day. An empty line still gets its time and the space after it.
const TTextCase kTextCases[] = {
    {"WithoutTimes", false, "a\n\n继电器[1]: 1\n\"q\", x\n\xEF\xBF\xBD end\nnext day\nback\n"},
    {"WithTimes", true,
     "2026-12-22 13:05:01.123 a\n"
     "13:05:01.143 \n"
     "13:05:01.163 继电器[1]: 1\n"
     "23:59:59.999 \"q\", x\n"
     "23:59:59.999 \xEF\xBF\xBD end\n"
     "2026-12-23 00:00:00.000 next day\n"
     "2026-12-22 23:00:00.000 back\n"},
};

class LogSaveText : public LogSave, public testing::WithParamInterface<TTextCase> {};

TEST_P(LogSaveText, WritesEachLineAsTheLogShowsIt)
{
    // Local time equals UTC here, so the expected times can be read straight off the constants.
    const TScopedTimeZone zone("UTC0");
    // The midnight after kNoon: 1797944701123 less the 47101123 ms since the day began, plus
    // 86400000, is 1797984000000, or 2026-12-23 00:00 UTC.
    const std::int64_t midnight = kNoon - kNoon % kDay + kDay;
    TLineStore store;
    Fill(store, {{QStringLiteral("a"), kNoon},
                 {QString(), kNoon + 20},
                 {QStringLiteral("继电器[1]: 1"), kNoon + 40},
                 {QStringLiteral("\"q\", x"), midnight - 1},
                 // Half a surrogate pair: the file holds U+FFFD for it.
                 {QString(QChar(0xD800)) + QStringLiteral(" end"), midnight - 1},
                 {QStringLiteral("next day"), midnight},
                 // The clock stepped back over midnight.
                 {QStringLiteral("back"), midnight - 3600000}});
    const QString path = PathOf(QStringLiteral("log.txt"));
    SaveOrFail(store, path, TLogSave::TFormat::Text, GetParam().WithTimes);

    EXPECT_EQ(ReadBytes(path), QByteArray(GetParam().Expected));
    // The same prefix the log shows, from the one formatter.
    if (GetParam().WithTimes) {
        // No line in this store holds a line break, so piece i is line i. The final newline adds
        // one empty piece at the end, which the loop does not reach.
        const QStringList saved = QString::fromUtf8(ReadBytes(path)).split(u'\n');
        for (std::size_t i = 0; i < store.Count(); ++i)
            EXPECT_TRUE(saved[static_cast<qsizetype>(i)].startsWith(LogTimePrefix(store, i))) << "line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSaveText, testing::ValuesIn(kTextCases), TCaseName());

// What Python's csv module reads from a saved CSV file (csv_readback.py).
QJsonArray ReadBackCsv(const QString& path)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        // The early returns record a failure first, so their empty array is not mistaken for a
        // file without records.
        ADD_FAILURE() << "python3 is needed to read the CSV back (scripts/deps.sh test installs it)";
        return {};
    }
    QProcess reader;
    reader.start(python, {QStringLiteral(QT_TESTCASE_SOURCEDIR "/csv_readback.py"), path});
    // Allows up to a minute. On a timeout the return destroys the QProcess, which kills a script
    // still running.
    if (!reader.waitForFinished(60000)) {
        ADD_FAILURE() << "csv_readback.py did not finish";
        return {};
    }
    const QByteArray output = reader.readAllStandardOutput();
    if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0) {
        ADD_FAILURE() << "csv_readback.py: " << reader.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(output).array();
}

TEST_F(LogSave, CsvIsReadBackWholeByAnIndependentReader)
{
    const TScopedTimeZone zone(kEuropeZone);
    const std::vector<TLine> lines = {
        {QStringLiteral("继电器[3]: 1"), kNoon},
        {QString(), kNoon + 1},
        {QStringLiteral("comma, inside"), kNoon + 2},
        {QStringLiteral("\"quoted\" and \"\""), kNoon + 3},
        {QStringLiteral("line\nbreak"), kNoon + 4},
        {QStringLiteral("crlf\r\nand cr\rtoo"), kNoon + 5},
        {QStringLiteral(" spaces kept "), kNoon + 6},
        {QStringLiteral("打开所有继电器, \"全部\"\n第二行"), kNoon + 7},
        {QStringLiteral("smile \U0001F600"), kNoon + 8},
        {QString(QChar(0xDE00)) + QStringLiteral("lone"), kNoon + 9},
        // Across the change to summer time: each line has its own offset.
        {QStringLiteral("winter"), kSummerChange - 1},
        {QStringLiteral("summer"), kSummerChange},
        {QStringLiteral("before 1970"), -kDay * 365 + 1},
        {QStringLiteral("clock back"), kNoon - 10 * kDay},
    };
    TLineStore store;
    Fill(store, lines);
    const QString path = PathOf(QStringLiteral("log.csv"));
    // The times are switched off here, yet the checks below expect the time column: in CSV it does
    // not depend on that flag.
    SaveOrFail(store, path, TLogSave::TFormat::Csv, false);

    const QJsonArray records = ReadBackCsv(path);
    ASSERT_EQ(records.size(), static_cast<qsizetype>(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const QJsonObject record = records[static_cast<qsizetype>(i)].toObject();
        const QString expected = i == 9 ? QStringLiteral("\uFFFDlone") : lines[i].Text;
        EXPECT_EQ(record[QStringLiteral("text")].toString(), expected) << "line " << i;
        // JSON numbers arrive as doubles, which hold these counts exactly because they are far
        // below 2^53.
        EXPECT_EQ(static_cast<std::int64_t>(record[QStringLiteral("msecs")].toDouble()), lines[i].Msecs)
            << "line " << i;
    }
    EXPECT_EQ(records[0].toObject()[QStringLiteral("time")].toString(),
              QStringLiteral("2026-12-22T14:05:01.123+01:00"));
    // One millisecond before the change it is 00:59:59.999 UTC, shown at +01:00. The next line is
    // 01:00 UTC and shows 03:00 at +02:00, so local time skips an hour between them.
    EXPECT_EQ(records[10].toObject()[QStringLiteral("time")].toString(),
              QStringLiteral("2026-03-29T01:59:59.999+01:00"));
    EXPECT_EQ(records[11].toObject()[QStringLiteral("time")].toString(),
              QStringLiteral("2026-03-29T03:00:00.000+02:00"));

    // The header first; records end with CRLF; a quoted field keeps its own
    // line breaks as they were.
    const QByteArray bytes = ReadBytes(path);
    EXPECT_TRUE(bytes.startsWith("time,line\r\n2026-12-22T14:05:01.123+01:00,继电器[3]: 1\r\n"));
    EXPECT_TRUE(bytes.contains(",\"line\nbreak\"\r\n"));
    // Quotes inside a field are doubled and the field is quoted as a whole, so the two quotes at
    // the end of the text become four, and the closing one makes five.
    EXPECT_TRUE(bytes.contains(",\"\"\"quoted\"\" and \"\"\"\"\"\r\n"));
    EXPECT_TRUE(bytes.endsWith(",clock back\r\n"));
}

TEST_F(LogSave, ReplacesAnOldFileAndLeavesNoOtherFile)
{
    const QString path = PathOf(QStringLiteral("log.txt"));
    // Far longer than the four bytes of the new text, so a save that wrote over the old file
    // without shortening it would leave a tail of "o".
    WriteBytes(path, QByteArray(100000, 'o'));
    SetMode(path, 0640);
    TLineStore store;
    Fill(store, {{QStringLiteral("new"), kNoon}});
    SaveOrFail(store, path, TLogSave::TFormat::Text, false);
    EXPECT_EQ(ReadBytes(path), QByteArray("new\n"));
    EXPECT_EQ(Names(FDir.path()), QStringList{QStringLiteral("log.txt")});
    // The replaced file keeps its permissions; a new one gets what the umask leaves.
    EXPECT_EQ(ModeOf(path), 0640u);
    const QString fresh = PathOf(QStringLiteral("fresh.txt"));
    SaveOrFail(store, fresh, TLogSave::TFormat::Text, false);
    // The umask can only be read by setting it, so it is put back at once. It belongs to the whole
    // process, and no save is running at this point.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, for example, the new file has mode 0644.
    EXPECT_EQ(ModeOf(fresh), 0666u & ~mask);
}

// An empty log: an empty text file, a CSV file of the header alone.
TEST_F(LogSave, EmptyLogIsAnEmptyFileOrTheHeader)
{
    struct TCase {
        const char* Name;
        TLogSave::TFormat Format;
        QByteArray Expected;
    };
    for (const TCase& c : {TCase{"text", TLogSave::TFormat::Text, QByteArray()},
                           TCase{"csv", TLogSave::TFormat::Csv, QByteArray("time,line\r\n")}}) {
        SCOPED_TRACE(c.Name);
        const QString path = PathOf(QStringLiteral("log.") + QString::fromLatin1(c.Name));
        // Old content is put there first, so a save that skipped writing an empty log would be
        // noticed.
        WriteBytes(path, QByteArray("old"));
        TLineStore store;
        SaveOrFail(store, path, c.Format, true);
        EXPECT_EQ(ReadBytes(path), c.Expected);
        if (c.Format == TLogSave::TFormat::Csv) {
            EXPECT_EQ(ReadBackCsv(path).size(), 0) << "no record after the header";
        }
    }
}

// Lines appended after the snapshot, while the save runs, are not in the
// file; the store goes on appending meanwhile (run under AddressSanitizer).
TEST_F(LogSave, HoldsTheLinesThereWereWhenItStarted)
{
    TLineStore store;
    for (int i = 0; i < 300000; ++i)
        store.Append(QStringLiteral("继电器[%1]: 1").arg(i % 16 + 1), kNoon + 20 * std::int64_t{i});
    const QString path = PathOf(QStringLiteral("log.txt"));
    // The snapshot is fixed here at 300000 lines, before the first "after" line is appended.
    TLogSave save(store.Snapshot(), path, TLogSave::TFormat::Text, true);
    save.Start();
    for (int i = 0; i < 200000; ++i)
        store.Append(QStringLiteral("after %1").arg(i), kNoon);
    save.Wait();
    ASSERT_TRUE(save.Ok()) << save.Error().toStdString();
    EXPECT_EQ(save.Total(), 300000u);

    const QByteArray bytes = ReadBytes(path);
    EXPECT_EQ(bytes.count('\n'), 300000);
    EXPECT_FALSE(bytes.contains("after"));
}

// When the save is stopped. ByDestroying calls neither Cancel nor Wait and leaves the stopping to
// the destructor.
enum class TCancelAt { BeforeStart, WhileWriting, ByDestroying };

struct TCancelCase {
    const char* Name;
    TCancelAt At;
};

const TCancelCase kCancelCases[] = {
    {"BeforeStart", TCancelAt::BeforeStart},
    {"WhileWriting", TCancelAt::WhileWriting},
    {"ByDestroying", TCancelAt::ByDestroying},
};

class LogSaveCancel : public LogSave, public testing::WithParamInterface<TCancelCase> {};

TEST_P(LogSaveCancel, LeavesTheOldFileAsItWas)
{
    const QString path = PathOf(QStringLiteral("log.csv"));
    const QByteArray old("old,file\r\n");
    WriteBytes(path, old);
    TLineStore store;
    // Two million lines, so that the save is still busy when it is cancelled or destroyed.
    for (int i = 0; i < 2000000; ++i)
        store.Append(QStringLiteral("继电器[%1]: 0").arg(i % 16 + 1), kNoon + 20 * std::int64_t{i});

    {
        // The inner block ends the save's life before the file and folder are checked. With
        // ByDestroying, the destructor has to stop the writing and remove what it wrote by then.
        TLogSave save(store.Snapshot(), path, TLogSave::TFormat::Csv, false);
        if (GetParam().At == TCancelAt::BeforeStart)
            save.Cancel();
        save.Start();
        if (GetParam().At != TCancelAt::BeforeStart) {
            // Waits for the first progress, so the stop falls in the middle of writing. The check
            // of Finished keeps a save that fails early from looping here forever.
            while (save.Done() == 0 && !save.Finished())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (GetParam().At == TCancelAt::WhileWriting) {
            save.Cancel();
            save.Wait();
            ASSERT_TRUE(save.Finished());
            EXPECT_TRUE(save.Cancelled());
            EXPECT_FALSE(save.Ok());
            // Shows that the cancel cut the save short and did not arrive after the last line.
            EXPECT_LT(save.Done(), save.Total());
        }
        if (GetParam().At == TCancelAt::BeforeStart) {
            save.Wait();
            EXPECT_TRUE(save.Cancelled());
            EXPECT_EQ(save.Done(), 0u);
        }
    }
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(Names(FDir.path()), QStringList{QStringLiteral("log.csv")});
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSaveCancel, testing::ValuesIn(kCancelCases), TCaseName());

// A save that fails says why and leaves the old file byte for byte.
void ExpectFailureKeepsOldFile(const QString& path, const QByteArray& old, const TLineStore& store,
                               const char* reason)
{
    TLogSave save(store.Snapshot(), path, TLogSave::TFormat::Text, true);
    save.Start();
    save.Wait();
    ASSERT_TRUE(save.Finished());
    EXPECT_FALSE(save.Ok());
    EXPECT_FALSE(save.Cancelled());
    // The case is ignored because system messages start with a capital: "no such file" matches "No
    // such file or directory".
    EXPECT_TRUE(save.Error().contains(QLatin1String(reason), Qt::CaseInsensitive))
        << save.Error().toStdString();
    EXPECT_EQ(ReadBytes(path), old);
}

TEST_F(LogSave, ReadOnlyFolderKeepsTheOldFile)
{
    // The folder is reachable by everyone and written by its owner only.
    SetMode(FDir.path(), 0755);
    const QString folder = PathOf(QStringLiteral("readonly"));
    const QString path = folder + QStringLiteral("/log.txt");
    const QByteArray old("old log\n");
    WriteBytes(path, old);
    SetMode(path, 0666);
    // Comes after the log is written, since creating a file needs a writable folder. The file
    // itself stays writable by everyone, so a refusal can only come from the folder.
    SetMode(folder, 0555);
    TLineStore store;
    Fill(store, {{QStringLiteral("new"), kNoon}});
    {
        // Root is not held back by permission bits, so the save has to run as another user.
        AS_NOBODY_OR_SKIP(nobody);
        ExpectFailureKeepsOldFile(path, old, store, "permission denied");
    }
    EXPECT_EQ(Names(folder), QStringList{QStringLiteral("log.txt")});
    // Files can only be removed from a writable folder, so without this the temporary folder could
    // not be cleaned up by an ordinary user.
    SetMode(folder, 0755);
}

TEST_F(LogSave, MissingFolderIsReported)
{
    TLineStore store;
    Fill(store, {{QStringLiteral("new"), kNoon}});
    const QString path = PathOf(QStringLiteral("no/such/folder/log.txt"));
    // There is no old file here. The text stands for what ReadBytes gives when it cannot read the
    // path, so the check is that no file has appeared.
    ExpectFailureKeepsOldFile(path, QByteArray("<unreadable>"), store, "no such file");
    EXPECT_TRUE(Names(FDir.path()).isEmpty());
}

// A small tmpfs that the save fills up: mounting one needs root.
TEST_F(LogSave, FullDiskKeepsTheOldFile)
{
    const QString folder = PathOf(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray mountPoint = QFile::encodeName(folder);
    // The mount is tried only as root; a refused mount skips the test too.
    if (::geteuid() != 0 || ::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Unmounts on every way out of the test, failed assertions included, and before the fixture
    // removes the folder the mount sits on.
    struct TUnmount {
        QByteArray Point;
        ~TUnmount() { ::umount(Point.constData()); }
    } unmount{mountPoint};

    const QString path = folder + QStringLiteral("/log.txt");
    const QByteArray old(100000, 'o');
    WriteBytes(path, old);
    TLineStore store;
    // A line takes at least 29 bytes with its time, so the text needs about 2.9 MB and cannot fit
    // in 256 KB, even without the old file.
    for (int i = 0; i < 100000; ++i)
        store.Append(QStringLiteral("继电器[%1]: 1").arg(i % 16 + 1), kNoon + 20 * std::int64_t{i});
    ExpectFailureKeepsOldFile(path, old, store, "no space left");
    EXPECT_EQ(Names(folder), QStringList{QStringLiteral("log.txt")});
}

} // namespace
