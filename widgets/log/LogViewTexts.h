#pragma once

#include <QString>

// Every text the log view shows of its own: its context menu, the find bar,
// the save dialog, its progress and its error. The window fills them from
// the settings file (TLogView::SetTexts); the English defaults stand until
// it does. All of them are shown as plain text.
struct TLogViewTexts {
    // The context menu.
    QString Copy = QStringLiteral("&Copy");
    QString SelectAll = QStringLiteral("Select All");
    QString ShowTimes = QStringLiteral("Show times");
    QString SaveLog = QStringLiteral("Save log...");
    QString Find = QStringLiteral("Find...");

    // The find bar. MatchOf is "%1 of %2": the match's number and how many
    // there are.
    QString FindPlaceholder = QStringLiteral("Find in log");
    QString FindNext = QStringLiteral("Next");
    QString FindPrevious = QStringLiteral("Previous");
    QString MatchCase = QStringLiteral("Match case");
    QString MatchOf = QStringLiteral("%1 of %2");
    QString NoMatch = QStringLiteral("No match");
    QString CloseFind = QStringLiteral("Close");

    // Saving. SaveFailed is "%1: %2": the file's path and why it failed.
    QString SaveTitle = QStringLiteral("Save log");
    QString TextFilter = QStringLiteral("Text (*.txt)");
    QString CsvFilter = QStringLiteral("CSV (*.csv)");
    QString Saving = QStringLiteral("Saving the log...");
    QString Cancel = QStringLiteral("Cancel");
    QString SaveFailed = QStringLiteral("%1: %2");
};
