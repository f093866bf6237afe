// Measures what reading the settings file costs at start: a fresh process
// reads a generated file through TIniFile (one ReadString, which reads the
// file and builds the document), at growing file sizes and in two shapes:
//
//   sections  many small sections, "[s000123]\nk=v\n" (14 bytes a section)
//   keys      ordinary sections of 200 keys each, "Key0042=Relay 7, value 42"
//             lines of about 26 bytes
//   long      few sections, long names and values of 1000-3000 bytes
//
// For each file and run the program starts itself again (a fresh process,
// so that the peak is the read's own) and reports the time of that first
// ReadString, the resident memory it added and the process's peak resident
// memory minus the resident memory before the read, and the mean time of a
// lookup afterwards (from memory). The figures are the median of the runs.
//
//   bench_settings [runs] [sizes in MB ...]     (default 3 runs of 1 10 50)
//   bench_settings --shape <sections|keys|long> <MB> <file>   writes a file
//   bench_settings --read <file>                reads it once, prints the
//                                               figures (one line)
#include "IniFile.h"
#include "ResidentMemory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kSectionKeys = 200; // keys a section of the "keys" shape holds
constexpr int kLookups = 100000;

// The file of the shape with at least megabytes × 2^20 bytes, and the
// section and key its last value sits under.
struct TShape {
    QByteArray Bytes;
    QString Section;
    QString Key;
};

TShape MakeShape(const std::string& shape, long megabytes)
{
    const qsizetype size = static_cast<qsizetype>(megabytes) << 20;
    TShape made;
    made.Bytes.reserve(size + 4096);
    char line[64];
    if (shape == "sections") {
        for (long s = 0; made.Bytes.size() < size; ++s) {
            std::snprintf(line, sizeof line, "[s%06ld]\nk=v\n", s);
            made.Bytes += line;
            made.Section = QString::asprintf("s%06ld", s);
        }
        made.Key = QStringLiteral("k");
    } else if (shape == "keys") {
        for (long s = 0; made.Bytes.size() < size; ++s) {
            std::snprintf(line, sizeof line, "[Relay%05ld]\n", s);
            made.Bytes += line;
            for (int k = 0; k < kSectionKeys; ++k) {
                std::snprintf(line, sizeof line, "Key%04d=Relay %ld, value %d\n", k, s, k);
                made.Bytes += line;
            }
            made.Section = QString::asprintf("Relay%05ld", s);
        }
        made.Key = QString::asprintf("Key%04d", kSectionKeys - 1);
    } else if (shape == "long") {
        for (long s = 0; made.Bytes.size() < size; ++s) {
            const QByteArray name = "Section " + QByteArray(1000, 'n') + QByteArray::number(s);
            made.Bytes += "[" + name + "]\n";
            for (int k = 0; k < 100; ++k) {
                made.Bytes += "Key " + QByteArray(1000 + k * 20, 'k') + QByteArray::number(k) + " = ";
                made.Bytes += QByteArray(3000, 'v') + "\n";
            }
            made.Section = QString::fromLatin1(name);
        }
        made.Key = QStringLiteral("Key ") + QString(1000 + 99 * 20, u'k') + QStringLiteral("99");
    }
    return made;
}

// Writes the file of the shape; the section and key to look up go into
// <path>.names beside it.
int WriteShape(const std::string& shape, long megabytes, const QString& path)
{
    const TShape made = MakeShape(shape, megabytes);
    QFile file(path);
    QFile names(path + QStringLiteral(".names"));
    if (made.Bytes.isEmpty() || !file.open(QIODevice::WriteOnly)
        || file.write(made.Bytes) != made.Bytes.size() || !names.open(QIODevice::WriteOnly))
        return 1;
    names.write(made.Section.toUtf8() + '\n' + made.Key.toUtf8() + '\n');
    return 0;
}

// The process's peak resident memory (VmHWM) since ResetPeakResident.
long PeakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string field;
    while (status >> field) {
        if (field == "VmHWM:") {
            long kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024L;
        }
    }
    return 0;
}

// Starts the peak afresh from the resident memory now (Linux 4.0 and later).
void ResetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

int ReadOnce(const QString& path)
{
    QFile names(path + QStringLiteral(".names"));
    if (!names.open(QIODevice::ReadOnly))
        return 1;
    const QString section = QString::fromUtf8(names.readLine()).trimmed();
    const QString key = QString::fromUtf8(names.readLine()).trimmed();

    const long before = ResidentBytes();
    ResetPeakResident();
    const TClock::time_point start = TClock::now();
    const TIniFile ini(path);
    const QString value = ini.ReadString(section, key, QStringLiteral("<missing>"));
    const double startMs = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    const long after = ResidentBytes();
    const long peak = PeakResidentBytes();

    // Lookups from memory: the file stays as it is, so after the first read
    // the cache holds once its timestamps are old enough to be trusted; the
    // file's own read is then skipped.
    const TClock::time_point lookups = TClock::now();
    qsizetype found = 0;
    for (int i = 0; i < kLookups; ++i)
        found += ini.ReadString(section, key, QString()).size();
    const double lookupUs =
        std::chrono::duration<double, std::micro>(TClock::now() - lookups).count() / kLookups;

    std::printf("%.3f %ld %ld %ld %.3f %s\n", startMs, after - before, peak - before, peak, lookupUs,
                value == QStringLiteral("<missing>") || found == 0 ? "missing" : "found");
    return 0;
}

struct TFigures {
    double StartMs = 0;
    long Added = 0;
    long PeakAdded = 0;
    long Peak = 0;
    double LookupUs = 0;
    bool Found = false;
    bool Ok = false;
};

TFigures RunChild(const char* self, const QString& path)
{
    TFigures figures;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return figures;
    const QByteArray file = QFile::encodeName(path);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(self, self, "--read", file.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    char found[16] = {};
    figures.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0
                 && std::sscanf(out.c_str(), "%lf %ld %ld %ld %lf %15s", &figures.StartMs, &figures.Added,
                                &figures.PeakAdded, &figures.Peak, &figures.LookupUs, found)
                        == 6;
    figures.Found = std::strcmp(found, "found") == 0;
    if (!figures.Ok)
        std::fprintf(stderr, "the reader ended with status %d: %s\n", status, out.c_str());
    return figures;
}

template <typename T>
T Median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Megabytes(double bytes)
{
    return bytes / (1 << 20);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "--shape") == 0)
        return WriteShape(argv[2], std::atol(argv[3]), QString::fromLocal8Bit(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0)
        return ReadOnce(QString::fromLocal8Bit(argv[2]));

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<long> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::atol(argv[i]));
    if (sizes.empty())
        sizes = {1, 10, 50};

    QTemporaryDir dir;
    const char* self = "/proc/self/exe";
    char exe[4096] = {};
    if (readlink(self, exe, sizeof exe - 1) <= 0)
        return 1;

    // Every file first, then a pause: the cache trusts a file only once its
    // timestamps are more than 2 s old, and the lookups are to come from it.
    const char* const shapes[] = {"sections", "keys", "long"};
    std::vector<QString> paths;
    for (const char* shape : shapes) {
        for (const long megabytes : sizes) {
            paths.push_back(dir.filePath(QStringLiteral("%1-%2.ini").arg(shape).arg(megabytes)));
            if (WriteShape(shape, megabytes, paths.back()) != 0)
                return 1;
        }
    }
    sleep(3);

    std::printf("| shape | file | start (first ReadString) | resident added | peak added | peak / file "
                "| lookup |\n|---|---|---|---|---|---|---|\n");
    std::size_t next = 0;
    for (const char* shape : shapes) {
        for (const long megabytes : sizes) {
            (void)megabytes;
            const QString& path = paths[next++];
            const double fileBytes = static_cast<double>(QFile(path).size());
            std::vector<double> startMs, lookupUs;
            std::vector<long> added, peakAdded;
            bool ok = true;
            for (int run = 0; run < runs && ok; ++run) {
                const TFigures figures = RunChild(exe, path);
                ok = figures.Ok && figures.Found;
                startMs.push_back(figures.StartMs);
                lookupUs.push_back(figures.LookupUs);
                added.push_back(figures.Added);
                peakAdded.push_back(figures.PeakAdded);
            }
            if (!ok) {
                std::printf("| %s | %.1f MB | failed | | | | |\n", shape, Megabytes(fileBytes));
                std::fflush(stdout);
                continue;
            }
            const long peak = Median(peakAdded);
            std::printf("| %s | %.1f MB | %.0f ms | %.0f MB | %.0f MB | %.2f | %.2f µs |\n", shape,
                        Megabytes(fileBytes), Median(startMs), Megabytes(static_cast<double>(Median(added))),
                        Megabytes(static_cast<double>(peak)), static_cast<double>(peak) / fileBytes,
                        Median(lookupUs));
            std::fflush(stdout);
        }
    }
    return 0;
}
