// The settings document and file when memory runs short: a file too large
// for the memory left is the settings-file error, which the panel shows in
// its error box, never an abort; and the document of a file of any shape
// takes a bounded amount of memory. This program's allocation functions are
// replaced (AllocationControl.h), so that allocations fail where a test says.

#include "AllocationControl.h"
#include "IniCases.h"
#include "IniDocument.h"
#include "IniFile.h"
#include "TestFiles.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RELAYDESK_SANITIZED_ADDRESSES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RELAYDESK_SANITIZED_ADDRESSES 1
#endif
#endif

namespace {

// count small sections of one key each: "[0000012]\nk=v12\n".
QByteArray SmallSections(int count)
{
    QByteArray bytes;
    char line[40];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "[%07d]\nk=v%d\n", i, i);
        bytes += line;
    }
    return bytes;
}

std::string TooLarge(const QString& path)
{
    return ("The settings file " + path + " is too large to read").toStdString();
}

// The value the read gives, or the message of the settings-file error it throws.
struct TReadOutcome {
    std::optional<QString> Value;
    std::string Error;
};

TReadOutcome Read(const TIniFile& ini, const QString& section, const QString& key)
{
    TReadOutcome outcome;
    try {
        outcome.Value = ini.ReadString(section, key, kDefault);
    } catch (const EIniFileException& e) {
        outcome.Error = e.what();
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// The document

TEST(TIniDocumentMemoryTest, ThrowsBadAllocWhenItsIndexDoesNotFit)
{
    const QByteArray bytes = SmallSections(20000); // an index of 320 kB
    {
        const TFailLargeAllocations fail(64 * std::size_t{1024});
        EXPECT_THROW(TIniDocument{bytes}, std::bad_alloc);
    }
    EXPECT_EQ(TIniDocument(bytes).Value("0019999", "K"), "v19999");
}

// What the document allocates besides its bytes, at most, for files of
// every shape: 8 bytes for each header and key line, allocated once.
struct TShapeCase {
    const char* Name;
    QByteArray (*Make)();
    double MostPerByte; // the peak of the document's allocations, per byte of the file
};

void PrintTo(const TShapeCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TShapeCase kShapeCases[] = {
    // 16 bytes of index for 16–17 bytes of file
    {"ManySmallSections", [] { return SmallSections(100000); }, 1.0},
    {"OrdinarySections",
     [] {
         QByteArray bytes;
         for (int s = 0; s < 500; ++s) {
             bytes += "[Relay" + QByteArray::number(s) + "]\r\n";
             for (int k = 0; k < 200; ++k)
                 bytes += "Key" + QByteArray::number(k) + " = Relay " + QByteArray::number(s) + ", value\r\n";
         }
         return bytes;
     },
     0.35},
    {"OneLargeSection",
     [] {
         QByteArray bytes = "[Relay]\n";
         for (int k = 0; k < 200000; ++k)
             bytes += "Name" + QByteArray::number(k) + "=" + QByteArray::number(k) + "\n";
         return bytes;
     },
     0.6},
    {"LongValues",
     [] {
         QByteArray bytes = "[Relay]\n";
         for (int k = 0; k < 1000; ++k)
             bytes += "Name" + QByteArray::number(k) + "=" + QByteArray(3000, 'v') + "\n";
         return bytes;
     },
     0.01},
    {"LongNames",
     [] {
         QByteArray bytes;
         for (int s = 0; s < 300; ++s) {
             bytes += "[" + QByteArray(2000, 's') + QByteArray::number(s) + "]\n";
             for (int k = 0; k < 10; ++k)
                 bytes += QByteArray(2000, 'k') + QByteArray::number(k) + "=1\n";
         }
         return bytes;
     },
     0.01},
    {"DuplicateSections",
     [] {
         QByteArray bytes;
         for (int s = 0; s < 100000; ++s)
             bytes += "[Relay]\nk=v\n";
         return bytes;
     },
     1.4},
    // the shortest lines that take an entry: three bytes each
    {"ShortestLines",
     [] {
         QByteArray bytes = "[s]\n";
         for (int k = 0; k < 300000; ++k)
             bytes += QByteArray(1, static_cast<char>('a' + k % 26)) + "=\n";
         return bytes;
     },
     2.7},
};

class TShapeTest : public testing::TestWithParam<TShapeCase> {};

TEST_P(TShapeTest, IndexStaysWithinItsBound)
{
    const TShapeCase& c = GetParam();
    const QByteArray bytes = c.Make();
    const TPeakAllocation peak;
    const TIniDocument document(bytes);
    const double perByte = static_cast<double>(peak.Bytes()) / static_cast<double>(bytes.size());
    EXPECT_LE(perByte, c.MostPerByte) << peak.Bytes() << " bytes for a file of " << bytes.size();
    EXPECT_NE(document.Bytes().size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, TShapeTest, testing::ValuesIn(kShapeCases), TCaseName());

// ---------------------------------------------------------------------------
// The file

class TIniFileMemoryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }

    QString Path(const QString& name = QStringLiteral("relaydesk.ini")) const { return FDir.filePath(name); }

    QTemporaryDir FDir;
};

// Which file a read comes from when it is too large: the one it names.
struct TTooLargeCase {
    const char* Name;
    bool Overlaid;   // the file has a per-user copy's path
    bool CopyExists; // and the copy is there
};

void PrintTo(const TTooLargeCase& c, std::ostream* out)
{
    *out << c.Name;
}

const TTooLargeCase kTooLargeCases[] = {
    {"File", false, false},
    {"Copy", true, true},
    {"FileWithoutItsCopy", true, false},
};

class TTooLargeTest : public TIniFileMemoryTest, public testing::WithParamInterface<TTooLargeCase> {};

TEST_P(TTooLargeTest, SettingsFileErrorNamesTheFile)
{
    const TTooLargeCase& c = GetParam();
    const QString file = Path();
    const QString copy = Path("copy/relaydesk.ini");
    WriteBytes(file, SmallSections(20000));
    if (c.CopyExists)
        WriteBytes(copy, SmallSections(30000));
    const TIniFile ini = c.Overlaid ? TIniFile(file, copy) : TIniFile(file);
    const QString& named = c.CopyExists ? copy : file;

    TReadOutcome outcome;
    {
        const TFailLargeAllocations fail(64 * std::size_t{1024});
        outcome = Read(ini, "0000001", "k");
    }
    EXPECT_EQ(outcome.Value, std::nullopt);
    EXPECT_EQ(outcome.Error, TooLarge(named));

    // Nothing of the failed read stays behind.
    outcome = Read(ini, "0019999", "k");
    EXPECT_EQ(outcome.Error, "");
    EXPECT_EQ(outcome.Value, "v19999");
}

INSTANTIATE_TEST_SUITE_P(Settings, TTooLargeTest, testing::ValuesIn(kTooLargeCases), TCaseName());

// Whichever of the read's allocations fails, the read gives the value or the
// settings-file error; an exception of any other kind, or one thrown where
// none may pass, would end the program here.
TEST_F(TIniFileMemoryTest, AnyAllocationFailingGivesTheValueOrTheError)
{
    QByteArray bytes = SmallSections(3000);
    bytes += "[" GB_RELAY "]\r\n" GB_LAMP "=" GB_OPEN "\r\nLong=" + QByteArray(20000, '\xB0') + "\r\n";
    WriteBytes(Path(), bytes);
    int failures = 0;
    for (long long count = 0; count < 10000; ++count) {
        const TIniFile ini(Path());
        TReadOutcome outcome;
        bool failed = false;
        {
            const TFailOneAllocation fail(count);
            outcome = Read(ini, "继电器", "灯");
            failed = fail.Failed();
        }
        if (!failed) {
            EXPECT_EQ(outcome.Value, "打开");
            break;
        }
        ++failures;
        if (outcome.Value) {
            EXPECT_EQ(outcome.Value, "打开") << count;
        } else {
            EXPECT_EQ(outcome.Error, TooLarge(Path())) << count;
        }
    }
    EXPECT_GT(failures, 0);
}

// Whichever of a write's allocations fails, the write either stores the
// value or is refused with the designed error, and a refused write leaves
// the file's bytes as they were.
TEST_F(TIniFileMemoryTest, AnyAllocationFailingInAWriteStoresOrRefuses)
{
    const QByteArray bytes = SmallSections(3000) + "[eng]\nLamp=off\n";
    int failures = 0;
    for (long long count = 0; count < 10000; ++count) {
        WriteBytes(Path(), bytes);
        TIniFile ini(Path());
        std::string error;
        bool failed = false;
        {
            const TFailOneAllocation fail(count);
            try {
                ini.WriteString(QStringLiteral("eng"), QStringLiteral("Lamp"), QStringLiteral("on"));
            } catch (const EIniFileException& e) {
                error = e.what();
            }
            failed = fail.Failed();
        }
        if (!failed) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(TIniFile(Path()).ReadString(QStringLiteral("eng"), QStringLiteral("Lamp"), QString()),
                      "on");
            break;
        }
        ++failures;
        if (!error.empty()) {
            EXPECT_EQ(error, "Unable to write to " + Path().toStdString()) << count;
            EXPECT_EQ(ReadBytes(Path()), bytes) << count;
        }
    }
    EXPECT_GT(failures, 0);
}

// A file read again (it changed, or it was written just now and every read
// reads it again) never has its old document held beside the new one.
TEST_F(TIniFileMemoryTest, ReadingAgainHoldsOneDocument)
{
    WriteBytes(Path(), SmallSections(100000)); // an index of 1.6 MB
    const TIniFile ini(Path());
    ASSERT_EQ(ini.ReadString("0000001", "k", kDefault), "v1");
    const TPeakAllocation peak;
    ASSERT_EQ(ini.ReadString("0099999", "k", kDefault), "v99999");
    EXPECT_LT(peak.Bytes(), 800 * 1024) << "the last read's document was held while the file was read again";
}

// Under a real limit of the address space, in a child process: a file whose
// bytes do not fit, and one whose bytes fit but whose index does not, give
// the settings-file error; a small one reads. The child ends by a signal if
// the error was thrown where it cannot pass.
TEST_F(TIniFileMemoryTest, AddressSpaceLimit)
{
#ifdef RELAYDESK_SANITIZED_ADDRESSES
    GTEST_SKIP() << "the sanitizer's shadow memory takes more address space than any limit would leave";
#endif
    constexpr long long kMegabyte = 1 << 20;
    constexpr long long kRoom = 32 * kMegabyte; // address space left to the read
    const QString huge = Path("huge.ini");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(1024 * kMegabyte)); // sparse: no disk space taken
    }
    const QString indexTooLarge = Path("sections.ini"); // 25 MB, and an index of 24 MB
    WriteBytes(indexTooLarge, SmallSections(1500000));
    const QString small = Path("small.ini");
    WriteBytes(small, SmallSections(50000));

    struct TLimitCase {
        QString File;
        const char* Section;
        std::string Expected; // the value, or the message of the error
    };
    const TLimitCase cases[] = {
        {huge, "0000001", TooLarge(huge)},
        {indexTooLarge, "1499999", TooLarge(indexTooLarge)},
        {small, "0049999", "value v49999"},
    };
    for (const TLimitCase& c : cases) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            long long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + kRoom);
            const rlimit addressSpace{limit, limit};
            std::string said = "setrlimit failed";
            int code = 3;
            if (::setrlimit(RLIMIT_AS, &addressSpace) == 0) {
                try {
                    said = "value " + TIniFile(c.File).ReadString(c.Section, "k", kDefault).toStdString();
                    code = 0;
                } catch (const EIniFileException& e) {
                    said = e.what();
                    code = 1;
                } catch (const std::exception& e) {
                    said = std::string("another exception: ") + e.what();
                    code = 2;
                }
            }
            [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], said.data(), said.size());
            ::_exit(code);
        }
        ::close(pipeFds[1]);
        std::string said;
        char buffer[512];
        for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(got));
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status))
            << c.File.toStdString() << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(said, c.Expected) << c.File.toStdString();
    }
}

} // namespace
