#include "Main.h"
#include "AtSpiGuard.h"
#include "BuildInfo.h"
#include "CommandLine.h"
#include "ErrorBox.h"
#include "PaletteIcon.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <memory>

int main(int argc, char* argv[])
{
    // --help and --version answer before Qt starts, so they need no display.
    const TCommandLineAnswer answer = AnswerCommandLine(argc, argv);
    if (answer.Exit) {
        std::fputs(answer.Text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relaydesk"));
    QApplication::setApplicationVersion(QStringLiteral(RELAYDESK_VERSION));
    // Lets the desktop match the window to its menu entry (Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral(RELAYDESK_APP_ID));
    QApplication::setWindowIcon(SvgIcon(QStringLiteral(":/pictures/relaydesk.svg")));
    // Calls from assistive technology that Qt's bridge cannot take.
    InstallAtSpiGuard();

    // Every handler shows its own errors; this catches what would escape
    // the creation of the main window or the message loop.
    RunHandler([] {
        TMainForm mainForm;
        mainForm.show();
        QApplication::exec();
    });
    return 0;
}
