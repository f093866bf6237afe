#pragma once

#include <QString>

// Every text the log view shows of its own: its context menu, the find bar,
// the save dialog, its progress and its errors. The window fills them from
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

    // Why a save through a symbolic link was refused (TFileReplace's
    // refusals), shown as SaveFailed's reason.
    QString RefusedLinkOfAnother =
        QStringLiteral("the path is a link, and a link on the way to the file belongs to another user");
    QString RefusedLinkToNothing =
        QStringLiteral("the path is a link that leads to no file, and no new file is made through a link");
    QString RefusedLinkLoop =
        QStringLiteral("the path is a link, and its links go round in a loop or are too many");
    QString RefusedNotAFile = QStringLiteral("it is no regular file but a folder, a device or a pipe");
    QString RefusedFileOfAnother =
        QStringLiteral("the path is a link to a file that belongs to another user or that others may change");
    QString RefusedFolderOfAnother = QStringLiteral(
        "the path is a link into a folder that belongs to another user or that others may write");
};
