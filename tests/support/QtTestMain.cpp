// Test main for programs that need widgets: a QApplication on the offscreen
// platform, so the tests run without a display.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>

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

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    PreviousHandler = qInstallMessageHandler(QuietMessages);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relaydesk"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
