#pragma once

#include <QFontMetricsF>
#include <QHash>
#include <QString>
#include <QStringView>

#include <array>
#include <memory>

// Advances of single characters in one font, looked up the first time each
// is met and kept in pages of 256.
//
// Estimate() is the width of a text without shaping it: the sum of its
// characters' advances (nanoseconds, where shaping a line takes
// microseconds). A surrogate pair counts as the one character it encodes, an
// unpaired surrogate as a unit of its own. Kerning and ligatures only narrow a
// text, so the estimate is rarely below the shaped width and a little above
// it at most; Exact() is the shaped width.
class TAdvanceTable {
public:
    explicit TAdvanceTable(const QFont& font);

    // The sum of the characters' advances: the width without shaping.
    qreal Estimate(QStringView text);
    // The width of text as painted, shaped.
    qreal Exact(const QString& text) const;

private:
    using TPage = std::array<float, 256>;

    qreal Unit(char16_t unit);
    qreal Pair(char32_t code);

    QFontMetricsF FMetrics;
    std::array<std::unique_ptr<TPage>, 256> FPages;
    QHash<char32_t, qreal> FPairs;
};
