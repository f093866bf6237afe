#include "ErrorBox.h"

#include <QApplication>
#include <QMessageBox>

void ShowException(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), message, QMessageBox::Ok,
                    QApplication::activeWindow());
    // The message may quote what the user typed or what a file holds.
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}
