// Test main for programs that need widgets: a QApplication on the offscreen
// platform, so the tests run without a display, in a home of their own.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

namespace {

QtMessageHandler PreviousHandler = nullptr;

// The offscreen platform says this for every dialog it shows; it tells a
// test nothing.
void QuietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("does not support propagateSizeHints")))
        return;
    if (PreviousHandler)
        PreviousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

// The program's home and XDG folders in a temporary folder of its own, so
// that nothing Qt or the code under test keeps for the user (the file
// dialog's state in QtProject.conf, a per-user settings copy, caches) is
// read from or written to the real home. Returns false when there is no
// temporary folder to be had.
bool UseOwnHome(const QTemporaryDir& home)
{
    if (!home.isValid())
        return false;
    const QDir dir(home.path());
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_STATE_HOME", "home/.local/state"},
    };
    for (const auto& [variable, folder] : folders) {
        if (!dir.mkpath(QString::fromLatin1(folder)))
            return false;
        qputenv(variable, QFile::encodeName(dir.filePath(QString::fromLatin1(folder))));
    }
    return true;
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QTemporaryDir home;
    if (!UseOwnHome(home)) {
        std::fprintf(stderr, "cannot make a home folder for the tests: %s\n", qPrintable(home.errorString()));
        return 1;
    }
    PreviousHandler = qInstallMessageHandler(QuietMessages);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relaydesk"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
