#pragma once

#include <QString>

#include <functional>
#include <initializer_list>

// The window's texts as its parts look them up: the text under key in the
// window's language; designed when there is none.
using TTextLookup = std::function<QString(const QString& key, const QString& designed)>;

// text with %1, %2, ... replaced by values, in one pass: a translated text
// may hold other % signs, and a value is never read for markers itself.
QString FillIn(const QString& text, std::initializer_list<QString> values);
