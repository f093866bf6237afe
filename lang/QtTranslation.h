#pragma once

#include <QString>

// Makes Qt's own texts (the buttons of message boxes, the context menus of
// edit boxes and the like) follow the program's language, where Qt ships a
// translation for it: "chs" and the empty code (the designed texts are
// Simplified Chinese) take Qt's zh_CN catalogue, "cht" its zh_TW one; "eng"
// and any other code take Qt's built-in English. A translator installed by
// an earlier call is removed first, so only the last call's language is in
// effect. Needs the application object; without Qt's translation files the
// texts stay English.
void ApplyQtTranslation(const QString& langCode);
