// Arbitrary bytes as the settings document, then one change of an arbitrary
// section, key and value. After the change the key reads back as written,
// every other key reads back as before, and the new bytes are the old ones
// with at most one line's text replaced and new text put in its place. A
// UTF-8 document takes every setting that is not refused for its own sake.
#include "FuzzText.h"
#include "IniDocument.h"

#include <QList>
#include <QPair>

#include <algorithm>
#include <cstdlib>

namespace {

// Candidate names: the texts of the document's "[...]" lines and of what
// stands before "=" on other lines, found loosely. The document decides what
// they really are; the check only needs names worth asking for.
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

bool IsLineBreak(char c)
{
    return c == '\n' || c == '\r';
}

// Whether after is before with one stretch of before that holds no line
// break (possibly empty) replaced by other bytes: before = A X B and
// after = A Y B, X without CR or LF.
bool KeepsAllButOneLine(const QByteArray& before, const QByteArray& after)
{
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < shorter && before[prefix] == after[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    auto lineBreakFree = [&](qsizetype begin, qsizetype end) {
        return std::none_of(before.constData() + begin, before.constData() + end, IsLineBreak);
    };
    if (prefix + suffix <= shorter)
        return lineBreakFree(prefix, before.size() - suffix);
    // The common prefix and suffix overlap: X is as short as it can be at
    // before.size() - shorter bytes, and may sit anywhere between them.
    const qsizetype width = before.size() - shorter;
    for (qsizetype begin = std::max<qsizetype>(0, shorter - suffix); begin <= prefix; ++begin) {
        if (lineBreakFree(begin, begin + width))
            return true;
    }
    return false;
}

QString Cut(const QString& value)
{
    const QList<uint> codePoints = value.toUcs4();
    if (codePoints.size() <= TIniDocument::kMaxValueLength)
        return value;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()),
                             TIniDocument::kMaxValueLength);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString section = TakeText(data, size);
    const QString key = TakeText(data, size);
    const QString value = TakeText(data, size);
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const TIniDocument before(bytes);
    const auto probes = Probes(bytes, section, key);
    QList<std::optional<QString>> values;
    for (const auto& probe : probes)
        values.append(before.Value(probe.first, probe.second));

    const TIniEdit edit = before.WithValue(section, key, value);
    if (!edit.Ok()) {
        // Only a GB18030 document can refuse a setting that is fine in itself.
        if (!edit.Bytes.isEmpty() || before.Bytes() != bytes
            || (before.IsUtf8() && TIniDocument::CheckSetting(section, key, value).isEmpty()))
            std::abort();
        return 0;
    }
    if (!TIniDocument::CheckSetting(section, key, value).isEmpty())
        std::abort();

    if (!KeepsAllButOneLine(bytes, edit.Bytes))
        std::abort();
    const TIniDocument after(edit.Bytes);
    if (after.Value(section, key) != Cut(value))
        std::abort();
    for (qsizetype i = 0; i < probes.size(); ++i) {
        if (SameName(probes[i].first, section) && SameName(probes[i].second, key))
            continue;
        if (after.Value(probes[i].first, probes[i].second) != values[i])
            std::abort();
    }
    return 0;
}
