#include "LogSaveFlow.h"

#include "ErrorBox.h"
#include "LogSave.h"
#include "LogView.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressDialog>

#include <algorithm>
#include <stdexcept>

namespace {

// Pause between two looks at a running save.
constexpr int kSavePollMs = 20;
// Steps of the save's progress bar.
constexpr int kProgressSteps = 1000;

// The format of a save to *path: the suffix decides, ".csv" or ".txt" (any
// case); otherwise the filter picked, whose suffix a name without one gets.
TLogSave::TFormat SaveFormat(QString* path, const QString& filter, const TLogViewTexts& texts)
{
    const QString suffix = QFileInfo(*path).suffix().toLower();
    if (suffix == QLatin1String("csv"))
        return TLogSave::TFormat::Csv;
    if (suffix == QLatin1String("txt"))
        return TLogSave::TFormat::Text;
    const bool csv = filter == texts.CsvFilter;
    if (suffix.isEmpty() && !path->endsWith(u'.'))
        path->append(csv ? QLatin1String(".csv") : QLatin1String(".txt"));
    return csv ? TLogSave::TFormat::Csv : TLogSave::TFormat::Text;
}

// Why the save was refused, in the view's words; empty when it was not.
QString RefusalText(EReplaceRefusal refusal, const TLogViewTexts& texts)
{
    switch (refusal) {
    case EReplaceRefusal::None:
        break;
    case EReplaceRefusal::LinkOfAnother:
        return texts.RefusedLinkOfAnother;
    case EReplaceRefusal::LinkToNothing:
        return texts.RefusedLinkToNothing;
    case EReplaceRefusal::LinkLoop:
        return texts.RefusedLinkLoop;
    case EReplaceRefusal::NotAFile:
        return texts.RefusedNotAFile;
    case EReplaceRefusal::FileOfAnother:
        return texts.RefusedFileOfAnother;
    case EReplaceRefusal::FolderOfAnother:
        return texts.RefusedFolderOfAnother;
    }
    return QString();
}

} // namespace

TLogSaveFlow::TLogSaveFlow(TLogView& view)
    : FView(view)
{
}

TLogSaveFlow::~TLogSaveFlow()
{
    if (FSave)
        FSave->Cancel();
}

void TLogSaveFlow::SetFolder(const QString& folder)
{
    FLastSavePath = folder;
}

void TLogSaveFlow::Save()
{
    // One save at a time: asking again brings the one under way forward.
    if (FSaveDialog) {
        FSaveDialog->raise();
        FSaveDialog->activateWindow();
        return;
    }
    if (FSave) {
        if (FProgress) {
            FProgress->raise();
            FProgress->activateWindow();
        }
        return;
    }
    const TLogViewTexts& texts = FView.Texts();
    const QString filters = texts.TextFilter + QStringLiteral(";;") + texts.CsvFilter;
    const QString preselected = FLastSaveFilter.isEmpty() ? texts.TextFilter : FLastSaveFilter;
    if (TLogView::FAskSavePath) {
        QString filter = preselected;
        const QString path = TLogView::FAskSavePath(&FView, texts.SaveTitle, filters, &filter);
        Start(path, filter);
        return;
    }
    // Opened, not exec()'d: the event loop goes on while the user picks a
    // file, and with it a chase running in the window.
    auto* dialog = new QFileDialog(&FView, texts.SaveTitle, FLastSavePath, filters);
    dialog->setObjectName(QStringLiteral("SaveLogDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectNameFilter(preselected);
    ConnectHandler(dialog, &QFileDialog::accepted, &FView,
                   [this, dialog] { Start(dialog->selectedFiles().value(0), dialog->selectedNameFilter()); });
    FSaveDialog = dialog;
    dialog->open();
}

void TLogSaveFlow::Start(QString path, const QString& filter)
{
    if (path.isEmpty() || FSave)
        return;
    const TLogViewTexts& texts = FView.Texts();
    const TLogSave::TFormat format = SaveFormat(&path, filter, texts);
    FLastSavePath = path;
    FLastSaveFilter = format == TLogSave::TFormat::Csv ? texts.CsvFilter : texts.TextFilter;
    FSavePath = path;
    FSave = std::make_unique<TLogSave>(FView.Store().Snapshot(), path, format, FView.ShowTimes());
    FSave->Start();
    FSavePoll.start(kSavePollMs, &FView);
    if (FSave->Total() > TLogView::kProgressFrom) {
        auto* progress = new QProgressDialog(&FView);
        progress->setObjectName(QStringLiteral("SaveLogProgress"));
        progress->setAttribute(Qt::WA_DeleteOnClose);
        progress->setWindowTitle(texts.SaveTitle);
        // The label is the settings file's text: plain, never markup.
        auto* label = new QLabel(texts.Saving, progress);
        label->setTextFormat(Qt::PlainText);
        progress->setLabel(label);
        progress->setCancelButtonText(texts.Cancel);
        progress->setRange(0, kProgressSteps);
        progress->setAutoClose(false);
        progress->setAutoReset(false);
        progress->setMinimumDuration(0);
        // Window-modal and shown, not exec()'d: the window keeps painting and
        // a running chase keeps going, but nothing else is asked of it until
        // the file is written.
        progress->setWindowModality(Qt::WindowModal);
        // Cancel, Esc and closing the dialog all stop the save.
        const auto cancel = [this] {
            if (FSave)
                FSave->Cancel();
        };
        ConnectHandler(progress, &QProgressDialog::canceled, &FView, cancel);
        ConnectHandler(progress, &QProgressDialog::rejected, &FView, cancel);
        FProgress = progress;
        progress->show();
    }
}

void TLogSaveFlow::Poll()
{
    if (!FSave) {
        FSavePoll.stop();
        return;
    }
    if (FProgress && FSave->Total() > 0) {
        const auto step = static_cast<int>(FSave->Done() * kProgressSteps / FSave->Total());
        if (step != FProgress->value())
            FProgress->setValue(std::min(step, kProgressSteps - 1));
    }
    if (!FSave || !FSave->Finished())
        return;
    FSavePoll.stop();
    const std::unique_ptr<TLogSave> save = std::move(FSave);
    if (FProgress) {
        FProgress->disconnect(&FView);
        FProgress->close();
    }
    const QString path = FSavePath;
    emit FView.SaveFinished(path, save->Ok());
    if (save->Ok() || save->Cancelled())
        return;
    const TLogViewTexts& texts = FView.Texts();
    const QString refused = RefusalText(save->Refusal(), texts);
    throw std::runtime_error(
        texts.SaveFailed.arg(QDir::toNativeSeparators(path), refused.isEmpty() ? save->Error() : refused)
            .toStdString());
}
