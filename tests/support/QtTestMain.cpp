// Test main for programs that need widgets: a QApplication on the offscreen
// platform, so the tests run without a display.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relaydesk"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
