/*
 * Replaces numbered markers in a text with the given values.
 */
#include "WindowText.h"

QString FillIn(const QString& text, std::initializer_list<QString> values)
{
    QString filled;
    filled.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // With two values the bound is '3', so "%3" stays as written, as does a final '%'.
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1'
            && text[i + 1] < QChar(u'1' + static_cast<char16_t>(values.size()))) {
            filled += values.begin()[text[i + 1].unicode() - u'1'];
            ++i;
        } else {
            filled += text[i];
        }
    }
    return filled;
}
