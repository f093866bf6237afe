// Saving the log from the view: the file asked for, the format picked, the
// progress of a long save and its Cancel, and the error box of a failed one.
#include "CaseName.h"
#include "LogViewFixture.h"
#include "ModalWatcher.h"
#include "TestFiles.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds the instant in the machine's own time zone, so the wall clock times in the expected text
// hold wherever the test runs, although the milliseconds passed to the view differ from zone to
// zone.
std::int64_t Local(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec)).toMSecsSinceEpoch();
}

// The local time as ISO 8601 with milliseconds and the UTC offset, made here
// from Qt's own calendar and offset.
QByteArray Iso(std::int64_t msecs)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecs);
    // The offset is in seconds and negative west of UTC. Its sign is written apart from its size,
    // since dividing a negative number would put a minus in the minutes too: -12600 becomes 210
    // minutes and is printed as "-03:30".
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return (local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
            + QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60))
        .toUtf8();
}

// What the save dialog was asked and how it answered.
struct TAsked {
    // Counts the calls, so a test can tell one question from none or from two.
    int Count = 0;
    QWidget* Parent = nullptr;
    QString Title;
    QString Filters;
    // The filter that was set when the dialog was asked, taken before the answer replaces it.
    QString Preselected;
};

// Puts a scripted answer in the place of the file dialog. A test sets AnswerPath and AnswerFilter,
// starts a save, and then reads from Asked what the view passed and from Folder what was written.
class LogViewSave : public LogViewFixture {
public:
    void SetUp() override
    {
        LogViewFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // folder to write in.
        ASSERT_TRUE(Folder.isValid());
        // The hook is static, so it outlives this fixture and serves whichever view asks. It
        // captures this, which is why TearDown has to take it out again.
        TLogView::FAskSavePath = [this](QWidget* parent, const QString& title, const QString& filters,
                                        QString* chosen) {
            ++Asked.Count;
            Asked.Parent = parent;
            Asked.Title = title;
            Asked.Filters = filters;
            // chosen goes both ways: it comes in with the preselected filter and goes out with the
            // picked one, so it must be copied before the answer is stored in it.
            Asked.Preselected = *chosen;
            // With no filter to answer, chosen keeps its value, just as when a user leaves the
            // preselected format alone.
            if (!AnswerFilter.isEmpty())
                *chosen = AnswerFilter;
            return AnswerPath;
        };
    }
    // Clears the hook while the fixture still exists; a later call through it would otherwise
    // reach a destroyed object.
    void TearDown() override { TLogView::FAskSavePath = nullptr; }

    // Answers the dialog with name in the test's folder and filter (empty:
    // the preselected one), saves, and waits for the save to end.
    bool Save(const QString& name, const QString& filter = QString())
    {
        // An empty name gives an empty path, which is how the hook reports a cancelled dialog.
        AnswerPath = name.isEmpty() ? QString() : Folder.filePath(name);
        AnswerFilter = filter;
        // The spy is connected before the save starts, so an end signalled from within SaveLog
        // would be counted as well.
        QSignalSpy finished(&View, &TLogView::SaveFinished);
        View.SaveLog();
        // A cancelled dialog starts no save, so waiting for SaveFinished would just run into the
        // timeout.
        if (AnswerPath.isEmpty())
            return false;
        if (!WaitFor("the save to end", [&finished] { return !finished.isEmpty(); }))
            return false;
        // The signal's second argument tells whether the file was written. False from Save can
        // therefore mean a cancelled dialog, a timeout or a failed save; tests that care which one
        // check further.
        return finished.first().at(1).toBool();
    }
    // Three calls that make four lines. The second text has quotes, a comma and a line break, and
    // the third falls on the next day, so CSV quoting, splitting and the change of date are all
    // met.
    void FillTimed()
    {
        View.AppendLine(QStringLiteral("first"), Local(2026, 12, 22, 13, 5, 1, 123));
        View.AppendLine(QStringLiteral("say \"hi\", then\nbye"), Local(2026, 12, 22, 13, 5, 2, 0));
        View.AppendLine(QStringLiteral("继电器[3]: 1"), Local(2026, 12, 23, 0, 0, 0, 5));
    }
    // Rows end in CRLF. The field with quotes and a comma is enclosed in quotes with its inner
    // quotes doubled, while "bye" stays bare. Both pieces of the split text carry the time of the
    // one call that added them, 13:05:02.000.
    QByteArray CsvOfTimed() const
    {
        return "time,line\r\n" + Iso(Local(2026, 12, 22, 13, 5, 1, 123)) + ",first\r\n"
               + Iso(Local(2026, 12, 22, 13, 5, 2, 0)) + ",\"say \"\"hi\"\", then\"\r\n"
               + Iso(Local(2026, 12, 22, 13, 5, 2, 0)) + ",bye\r\n" + Iso(Local(2026, 12, 23, 0, 0, 0, 5))
               + ",继电器[3]: 1\r\n";
    }

    QTemporaryDir Folder;
    TAsked Asked;
    // Read at the moment the view asks, so it has to be set before the save is started. Empty
    // means cancelled.
    QString AnswerPath;
    QString AnswerFilter;
};

struct TFormatCase {
    const char* Name;
    bool ShowTimes;
    // The name typed and the filter picked (empty: the preselected one).
    QString Typed;
    QString Filter;
    // The file written and what it holds.
    QString Written;
    // A function of the fixture and not a ready value, so the expected bytes are made while the
    // test runs; CsvOfTimed needs the fixture and the local UTC offset.
    std::function<QByteArray(const LogViewSave&)> Bytes;
};

class LogViewSaveFormat : public LogViewSave, public testing::WithParamInterface<TFormatCase> {};

// Without times the text file has the bare lines, and the last one also ends in a line feed.
const QByteArray kPlainText = "first\nsay \"hi\", then\nbye\n继电器[3]: 1\n";
// The full date stands on the first line and again where the day changes. The two lines in between
// are still on 22 December, so they show the time alone.
const QByteArray kTimedText =
    "2026-12-22 13:05:01.123 first\n13:05:02.000 say \"hi\", then\n13:05:02.000 bye\n"
    "2026-12-23 00:00:00.005 继电器[3]: 1\n";

TEST_P(LogViewSaveFormat, WritesTheWholeLogInThePickedFormat)
{
    FillTimed();
    // Showing times changes the text format but not the CSV: the cases expect the same CSV bytes
    // with it off and with it on.
    View.SetShowTimes(GetParam().ShowTimes);
    ASSERT_TRUE(Save(GetParam().Typed, GetParam().Filter));
    EXPECT_EQ(ReadBytes(Folder.filePath(GetParam().Written)), GetParam().Bytes(*this));
    // The complete listing is compared, so a leftover temporary file, or a second file without the
    // added suffix, would fail the test.
    EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files), QStringList{GetParam().Written})
        << "nothing else is left";
}

// The cases settle which choice wins. A typed .txt or .csv, in capitals too, beats the filter.
// Without a suffix the filter adds its own, so "log" becomes "log.csv". Any other suffix stays
// while the filter sets the content, so "run.log" holds CSV.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogViewSaveFormat,
    testing::Values(TFormatCase{"TextByDefault", false, QStringLiteral("log"), QString(),
                                QStringLiteral("log.txt"), [](const LogViewSave&) { return kPlainText; }},
                    TFormatCase{"TextWithTheTimesShown", true, QStringLiteral("log.txt"), QString(),
                                QStringLiteral("log.txt"), [](const LogViewSave&) { return kTimedText; }},
                    TFormatCase{"CsvByItsFilter", false, QStringLiteral("log"), TLogViewTexts().CsvFilter,
                                QStringLiteral("log.csv"),
                                [](const LogViewSave& f) { return f.CsvOfTimed(); }},
                    TFormatCase{"CsvByItsSuffixWhateverTheFilter", true, QStringLiteral("log.CSV"),
                                TLogViewTexts().TextFilter, QStringLiteral("log.CSV"),
                                [](const LogViewSave& f) { return f.CsvOfTimed(); }},
                    TFormatCase{"TextBySuffixUnderTheCsvFilter", false, QStringLiteral("log.txt"),
                                TLogViewTexts().CsvFilter, QStringLiteral("log.txt"),
                                [](const LogViewSave&) { return kPlainText; }},
                    TFormatCase{"AnotherSuffixIsKeptAndTheFilterDecides", false, QStringLiteral("run.log"),
                                TLogViewTexts().CsvFilter, QStringLiteral("run.log"),
                                [](const LogViewSave& f) { return f.CsvOfTimed(); }}),
    TCaseName());

TEST_F(LogViewSave, AsksWithTheViewsTextsAndPreselectsTheLastFormat)
{
    TLogViewTexts texts;
    texts.SaveTitle = QStringLiteral("保存日志");
    texts.TextFilter = QStringLiteral("文本 (*.txt)");
    texts.CsvFilter = QStringLiteral("CSV 表格 (*.csv)");
    View.SetTexts(texts);
    Fill(3);
    ASSERT_TRUE(Save(QStringLiteral("a"), texts.CsvFilter));
    EXPECT_EQ(Asked.Count, 1);
    EXPECT_EQ(Asked.Parent, &View);
    EXPECT_EQ(Asked.Title, texts.SaveTitle);
    // Two semicolons are Qt's separator between the filters of a file dialog.
    EXPECT_EQ(Asked.Filters, texts.TextFilter + QStringLiteral(";;") + texts.CsvFilter);
    EXPECT_EQ(Asked.Preselected, texts.TextFilter);
    EXPECT_TRUE(QFileInfo::exists(Folder.filePath(QStringLiteral("a.csv"))));

    // This answer names no filter, so the CSV picked in the first save must come back as the
    // preselected one, and it is also what gives "b" its suffix.
    ASSERT_TRUE(Save(QStringLiteral("b")));
    EXPECT_EQ(Asked.Preselected, texts.CsvFilter);
    EXPECT_TRUE(QFileInfo::exists(Folder.filePath(QStringLiteral("b.csv"))));
}

TEST_F(LogViewSave, ACancelledDialogWritesNothing)
{
    Fill(3);
    // A spy of the test's own, because the one inside Save is gone when Save returns.
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    EXPECT_FALSE(Save(QString()));
    EXPECT_EQ(Asked.Count, 1);
    EXPECT_FALSE(View.Saving());
    // Gives a wrongly started save the time to signal its end before the check that nothing came.
    QTest::qWait(50);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(QDir(Folder.path()).isEmpty());
}

TEST_F(LogViewSave, CtrlSAndTheContextMenuSave)
{
    Fill(2);
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    // The save is started by a key here and not through Save, so the answer is set by hand.
    AnswerPath = Folder.filePath(QStringLiteral("keys.txt"));
    Key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(WaitFor("the save to end", [&finished] { return !finished.isEmpty(); }));
    EXPECT_EQ(ReadBytes(AnswerPath), QByteArray("line 0\nline 1\n"));

    AnswerPath = Folder.filePath(QStringLiteral("menu.txt"));
    QMenu* menu = OpenContextMenu(0);
    ASSERT_NE(menu, nullptr);
    QAction* save = MenuAction(menu, View.Texts().SaveLog);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->shortcut(), QKeySequence(QKeySequence::Save));
    Choose(menu, save);
    // The same spy has already counted the first save, so the second one is over when the size
    // reaches 2.
    ASSERT_TRUE(WaitFor("the second save to end", [&finished] { return finished.size() == 2; }));
    EXPECT_EQ(ReadBytes(AnswerPath), QByteArray("line 0\nline 1\n"));
}

struct TFailureCase {
    const char* Name;
    // Sets up the folder; returns the name to save as.
    std::function<QString(const QTemporaryDir&)> Prepare;
};

class LogViewSaveFailure : public LogViewSave, public testing::WithParamInterface<TFailureCase> {};

TEST_P(LogViewSaveFailure, ShowsTheErrorBoxWithThePathAndTheReason)
{
    Fill(3);
    const QString name = GetParam().Prepare(Folder);
    // Must exist before the save, so that it is already watching when the box opens.
    TModalWatcher watcher;
    EXPECT_FALSE(Save(name));
    // Save waits for SaveFinished and not for the box, so the box gets a wait of its own.
    ASSERT_TRUE(WaitFor("the error box", [&watcher] { return !watcher.Messages.isEmpty(); }));
    ASSERT_EQ(watcher.Messages.size(), 1);
    const QString path = QDir::toNativeSeparators(Folder.filePath(name));
    const QString message = watcher.Messages.first();
    EXPECT_TRUE(message.startsWith(path + QStringLiteral(": "))) << message.toStdString();
    // The 2 stands for the colon and the space after the path; anything longer has a reason in it.
    EXPECT_GT(message.size(), path.size() + 2) << "a reason follows the path";
    EXPECT_FALSE(View.Saving());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogViewSaveFailure,
    testing::Values(TFailureCase{"FolderMissing",
                                 [](const QTemporaryDir&) { return QStringLiteral("missing/log.txt"); }},
                    TFailureCase{"ADirectoryInTheWay",
                                 [](const QTemporaryDir& folder) {
                                     // A directory already has the name of the file, so the file
                                     // cannot be put there although the folder itself is writable.
                                     QDir(folder.path()).mkdir(QStringLiteral("log.txt"));
                                     return QStringLiteral("log.txt");
                                 }}),
    TCaseName());

TEST_F(LogViewSave, TheErrorBoxShowsMarkupInThePathAsText)
{
    Fill(1);
    TModalWatcher watcher;
    // The slash in the closing tag is a path separator as well, so the name points into folders
    // that do not exist. The save fails and the tags reach the error box.
    EXPECT_FALSE(Save(QStringLiteral("<b>no</b>/log.txt")));
    ASSERT_TRUE(WaitFor("the error box", [&watcher] { return !watcher.Messages.isEmpty(); }));
    ASSERT_EQ(watcher.Messages.size(), 1);
    EXPECT_TRUE(watcher.Messages.first().contains(QStringLiteral("<b>no</b>")));
}

// A long log: the save goes on its own thread, the view keeps taking lines
// (as a running chase appends them) and those are not in the file.
TEST_F(LogViewSave, ALongSaveShowsProgressAndTheWindowGoesOn)
{
    // The smallest log that shows progress: one line above the limit, while
    // AShortSaveShowsNoProgress stops exactly at it.
    const int lines = static_cast<int>(TLogView::kProgressFrom) + 1;
    for (int i = 0; i < lines; ++i)
        View.AppendLine(QStringLiteral("继电器[%1]: 1").arg(i % 16 + 1), 0);
    AnswerPath = Folder.filePath(QStringLiteral("long.txt"));
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    View.SaveLog();
    ASSERT_TRUE(View.Saving()) << "SaveLog returns while the file is written";
    auto* progress = View.findChild<QProgressDialog*>(QStringLiteral("SaveLogProgress"));
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    const auto* label = progress->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    // Plain text keeps markup in a caller's text from being interpreted by the label.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), View.Texts().Saving);

    // A chase's loop: events every millisecond, a line each step.
    const QDeadlineTimer guard(kEventGuardMs);
    int appended = 0;
    // Events have to be processed for the end of the save to arrive here. The guard bounds the
    // loop, and the assertion after it tells a timeout from a finished save.
    while (finished.isEmpty() && !guard.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        View.AppendLine(QStringLiteral("during the save"), 0);
        ++appended;
    }
    ASSERT_EQ(finished.size(), 1) << "timed out waiting for the save to end";
    EXPECT_TRUE(finished.first().at(1).toBool());
    EXPECT_GT(appended, 0);
    const QByteArray written = ReadBytes(AnswerPath);
    // Each line ends in one line feed, so the count shows that the file has exactly the lines
    // present when the save began, none lost and none added.
    EXPECT_EQ(written.count('\n'), lines);
    // The last line is the one made with i = lines - 1, so its number comes from the same formula
    // as in the loop above.
    EXPECT_TRUE(written.endsWith(QStringLiteral("继电器[%1]: 1\n").arg((lines - 1) % 16 + 1).toUtf8()));
    EXPECT_FALSE(written.contains("during the save"));
    // Lets the event loop run, so that a dialog left for later deletion is gone before it is
    // looked for.
    QTest::qWait(10);
    EXPECT_EQ(View.findChild<QProgressDialog*>(QStringLiteral("SaveLogProgress")), nullptr);
}

TEST_F(LogViewSave, AShortSaveShowsNoProgress)
{
    for (std::size_t i = 0; i < TLogView::kProgressFrom; ++i)
        View.AppendLine(QStringLiteral("x"), 0);
    AnswerPath = Folder.filePath(QStringLiteral("short.txt"));
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    View.SaveLog();
    EXPECT_EQ(View.findChild<QProgressDialog*>(QStringLiteral("SaveLogProgress")), nullptr);
    ASSERT_TRUE(WaitFor("the save to end", [&finished] { return !finished.isEmpty(); }));
    EXPECT_TRUE(finished.first().at(1).toBool());
}

TEST_F(LogViewSave, CancelLeavesTheOldFileAsItWas)
{
    // The log has to be long enough that progress is shown and the save is still under way when
    // Cancel is clicked.
    for (int i = 0; i < 500000; ++i)
        View.AppendLine(QStringLiteral("继电器[%1]: 0").arg(i % 16 + 1), 0);
    AnswerPath = Folder.filePath(QStringLiteral("kept.txt"));
    // An earlier file under the same name, so the test can see whether a save broken off halfway
    // has touched it.
    WriteBytes(AnswerPath, "the old record\n");
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    TModalWatcher watcher;
    View.SaveLog();
    auto* progress = View.findChild<QProgressDialog*>(QStringLiteral("SaveLogProgress"));
    ASSERT_NE(progress, nullptr);
    auto* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), View.Texts().Cancel);
    cancel->click();
    ASSERT_TRUE(WaitFor("the save to end", [&finished] { return !finished.isEmpty(); }));
    // A cancelled save still emits SaveFinished, with false, so whoever waits for the end is not
    // left waiting.
    EXPECT_FALSE(finished.first().at(1).toBool());
    EXPECT_EQ(ReadBytes(AnswerPath), QByteArray("the old record\n"));
    EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("kept.txt")});
    // An error box might open after the signal, so the watcher is given a moment before it is
    // checked.
    QTest::qWait(50);
    EXPECT_TRUE(watcher.Messages.isEmpty()) << "a cancelled save is no failure";
}

// Without a seam, the file dialog asks while the event loop goes on.
TEST_F(LogViewSave, TheFileDialogDoesNotHoldTheEventLoop)
{
    // Takes out the hook set in SetUp, so SaveLog opens the real dialog.
    TLogView::FAskSavePath = nullptr;
    Fill(2);
    QSignalSpy finished(&View, &TLogView::SaveFinished);
    View.SaveLog();
    auto* dialog = View.findChild<QFileDialog*>(QStringLiteral("SaveLogDialog"));
    ASSERT_NE(dialog, nullptr) << "SaveLog returned with the dialog open";
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->windowTitle(), View.Texts().SaveTitle);
    bool ticked = false;
    // The timer can fire only if the event loop is running, which shows that the open dialog does
    // not block it.
    QTimer::singleShot(1, [&] { ticked = true; });
    EXPECT_TRUE(WaitFor("a timer to fire while the dialog is open", [&ticked] { return ticked; }));
    // Asking again while it is open brings it forward, no second one.
    View.SaveLog();
    EXPECT_EQ(View.findChildren<QFileDialog*>().size(), 1);

    const QString path = Folder.filePath(QStringLiteral("picked.csv"));
    // Typed into the dialog's name field, as a user does.
    dialog->setDirectory(Folder.path());
    // This is the object name inside Qt's own dialog, so the test depends on that dialog being
    // used and not the platform's native one.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("picked.csv"));
    // accept is protected in QFileDialog but public in QDialog. The call through the base is
    // virtual and still runs the file dialog's version.
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(WaitFor("the save to end", [&finished] { return !finished.isEmpty(); }));
    // The filter was left alone, so the CSV row comes from the typed suffix. Just the end is
    // compared, because the row begins with the line's time.
    EXPECT_TRUE(ReadBytes(path).endsWith(",line 1\r\n")) << ReadBytes(path).toStdString();
}

} // namespace
