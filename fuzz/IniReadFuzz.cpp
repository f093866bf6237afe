// Arbitrary bytes as the settings document: parsing ends, and every read
// gives a value of at most 2047 characters or none, and never crashes.
#include "FuzzText.h"
#include "IniDocument.h"

#include <QList>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t* names = data;
    std::size_t namesSize = size < 64 ? size : 64;
    const QString section = TakeText(names, namesSize);
    const QString key = TakeText(names, namesSize);

    const TIniDocument document(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    for (const QString& s : {section, QStringLiteral("chs"), QStringLiteral("eng"), QString()}) {
        for (const QString& k : {key, QStringLiteral("Language"), QStringLiteral("$RelayState")}) {
            const std::optional<QString> value = document.Value(s, k);
            if (value && value->toUcs4().size() > TIniDocument::kMaxValueLength)
                std::abort();
        }
    }
    return 0;
}
