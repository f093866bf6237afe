#include "AdvanceTable.h"

TAdvanceTable::TAdvanceTable(const QFont& font)
    : FMetrics(font)
{
}

qreal TAdvanceTable::Estimate(QStringView text)
{
    qreal width = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            width += Pair(QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else {
            width += Unit(unit);
        }
    }
    return width;
}

qreal TAdvanceTable::Exact(const QString& text) const
{
    return FMetrics.horizontalAdvance(text);
}

qreal TAdvanceTable::Unit(char16_t unit)
{
    std::unique_ptr<TPage>& page = FPages[unit >> 8];
    if (!page) {
        page = std::make_unique<TPage>();
        page->fill(-1.0f);
    }
    float& advance = (*page)[unit & 0xFF];
    if (advance < 0)
        advance = static_cast<float>(FMetrics.horizontalAdvance(QChar(unit)));
    return advance;
}

qreal TAdvanceTable::Pair(char32_t code)
{
    const auto known = FPairs.constFind(code);
    if (known != FPairs.cend())
        return *known;
    const qreal advance = FMetrics.horizontalAdvance(QString::fromUcs4(&code, 1));
    FPairs.insert(code, advance);
    return advance;
}
