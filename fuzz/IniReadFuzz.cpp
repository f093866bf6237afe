// Arbitrary bytes as the settings file: every read ends, gives a value of at
// most 2047 characters, or the default, and never crashes.
#include "FuzzFile.h"
#include "IniFile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t* names = data;
    std::size_t namesSize = size < 64 ? size : 64;
    const QString section = TakeText(names, namesSize);
    const QString key = TakeText(names, namesSize);

    WriteFuzzFile(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    const TIniFile ini(FuzzFilePath());
    const QString missing = QStringLiteral("\x01missing");
    for (const QString& s : {section, QStringLiteral("chs"), QStringLiteral("eng"), QString()}) {
        for (const QString& k : {key, QStringLiteral("Language"), QStringLiteral("$RelayState")}) {
            const QString value = ini.ReadString(s, k, missing);
            if (value != missing && value.toUcs4().size() > 2047)
                std::abort();
        }
    }
    return 0;
}
