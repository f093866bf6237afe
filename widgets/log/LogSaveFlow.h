#pragma once

#include <QBasicTimer>
#include <QPointer>
#include <QString>

#include <memory>

class QFileDialog;
class QProgressDialog;
class TLogSave;
class TLogView;

// "Save log..." of one log view: asking for the file (without holding the
// event loop), writing the whole log to it on a thread of its own (TLogSave),
// the progress of a long save with Cancel, and its end: the view's
// SaveFinished, and the error box for a save that failed or was refused
// (why, in the view's texts). The view delivers the poll timer's events
// (PollTimerId) to Poll.
class TLogSaveFlow {
public:
    explicit TLogSaveFlow(TLogView& view);
    // A save still running is cancelled (the file is left as it was) and
    // waited for.
    ~TLogSaveFlow();
    TLogSaveFlow(const TLogSaveFlow&) = delete;
    TLogSaveFlow& operator=(const TLogSaveFlow&) = delete;

    // Whether a save is being written.
    bool Saving() const { return FSave != nullptr; }
    // Asks for a file and begins writing to it; while a dialog or a save is
    // open, brings that forward instead.
    void Save();
    // Shows how far the save is and finishes it when it is done; throws the
    // failure's message.
    void Poll();
    int PollTimerId() const { return FSavePoll.timerId(); }
    // Where the dialog starts until a save of this run has gone elsewhere:
    // the folder a save went to last time (empty: the dialog's own choice).
    void SetFolder(const QString& folder);
    // Where the dialog starts now: the last save's path, or the folder.
    const QString& StartPath() const { return FLastSavePath; }

private:
    // Begins writing the log to path, in the format chosen by filter and
    // path's suffix; nothing for an empty path.
    void Start(QString path, const QString& filter);

    TLogView& FView;
    // The save being written, its progress, and where the last one went.
    std::unique_ptr<TLogSave> FSave;
    QString FSavePath;
    QBasicTimer FSavePoll;
    QPointer<QProgressDialog> FProgress;
    QPointer<QFileDialog> FSaveDialog;
    QString FLastSavePath;
    QString FLastSaveFilter;
};
