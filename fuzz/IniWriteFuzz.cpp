// Arbitrary bytes as the settings file, then one write of an arbitrary
// section, key and value. After the write the key reads back as written, and
// every other key of the file reads back as before. A refused write leaves
// the file byte for byte as it was.
#include "FuzzFile.h"
#include "IniFile.h"

#include <QList>
#include <QPair>

#include <cstdlib>

namespace {

// Candidate names: the texts of the file's "[...]" lines and of what stands
// before "=" on other lines, found loosely. The reader decides what they
// really are; the check only needs names worth asking for.
QList<QPair<QString, QString>> Probes(const QByteArray& bytes, const QString& section, const QString& key)
{
    QList<QString> sections{section, QString()};
    QList<QString> keys{key};
    for (const QByteArray& line : bytes.split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (text.startsWith(QLatin1Char('[')) && text.contains(QLatin1Char(']')))
            sections.append(text.mid(1, text.indexOf(QLatin1Char(']')) - 1));
        else if (text.contains(QLatin1Char('=')))
            keys.append(text.left(text.indexOf(QLatin1Char('='))));
    }
    QList<QPair<QString, QString>> probes;
    for (const QString& s : sections) {
        for (const QString& k : keys)
            probes.append({s, k});
    }
    return probes.mid(0, 400);
}

bool SameName(const QString& a, const QString& b)
{
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString section = TakeText(data, size);
    const QString key = TakeText(data, size);
    const QString value = TakeText(data, size);
    const QByteArray file(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    WriteFuzzFile(file);

    TIniFile ini(FuzzFilePath());
    const QString missing = QStringLiteral("\x01missing");
    const auto probes = Probes(file, section, key);
    QList<QString> before;
    for (const auto& probe : probes)
        before.append(ini.ReadString(probe.first, probe.second, missing));

    try {
        ini.WriteString(section, key, value);
    } catch (const EIniFileException&) {
        QFile after(FuzzFilePath());
        if (!after.open(QIODevice::ReadOnly) || after.readAll() != file)
            std::abort();
        return 0;
    }

    const QString stored = ini.ReadString(section, key, missing);
    QString expected = value;
    const QList<uint> codePoints = expected.toUcs4();
    if (codePoints.size() > 2047)
        expected = QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), 2047);
    if (stored != expected)
        std::abort();
    for (qsizetype i = 0; i < probes.size(); ++i) {
        if (SameName(probes[i].first, section) && SameName(probes[i].second, key))
            continue;
        if (ini.ReadString(probes[i].first, probes[i].second, missing) != before[i])
            std::abort();
    }
    return 0;
}
