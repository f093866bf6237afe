/*
 * Asks for a replacement serial number and lets the dialog be accepted only when the text passes a
 * check and the user confirms it. Each edit runs TextEdited, which passes the field's text to
 * Problem and enables OK only if the answer is empty. accept() repeats that check, then asks for
 * confirmation before handing over to QDialog::accept. The wording comes through the stored
 * lookup, with the Chinese text given as the designed one.
 */
#include "SerialNumberDialog.h"

#include "BoardKind.h"
#include "ErrorBox.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

TSerialNumberDialog::TSerialNumberDialog(const QString& oldSerial, TTextLookup text, QWidget* parent)
    : QDialog(parent)
    , FOldSerial(oldSerial)
    , FText(std::move(text))
{
    setObjectName(QStringLiteral("SerialNumberForm"));
    setWindowTitle(FText(QStringLiteral("$SerialTitle"), QStringLiteral("设置序列号")));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);

    auto* old = new QLabel(oldSerial, this);
    old->setObjectName(QStringLiteral("LabelOldSerial"));
    // With the label's default automatic format, a serial such as "<b>12" would be taken for
    // markup and lose part of its characters on screen.
    old->setTextFormat(Qt::PlainText);
    FEdit = new QLineEdit(this);
    FEdit->setObjectName(QStringLiteral("EditNewSerial"));
    // Room for a pasted text too long by some: the check says why it is.
    FEdit->setMaxLength(64);
    FProblem = new QLabel(this);
    FProblem->setObjectName(QStringLiteral("LabelSerialProblem"));
    FProblem->setTextFormat(Qt::PlainText);
    FProblem->setWordWrap(true);

    auto* form = new QFormLayout;
    auto* oldLabel = new QLabel(FText(QStringLiteral("$SerialOld"), QStringLiteral("当前序列号：")), this);
    oldLabel->setTextFormat(Qt::PlainText);
    auto* newLabel = new QLabel(FText(QStringLiteral("$SerialNew"), QStringLiteral("新序列号：")), this);
    newLabel->setTextFormat(Qt::PlainText);
    newLabel->setBuddy(FEdit);
    form->addRow(oldLabel, old);
    form->addRow(newLabel, FEdit);
    FEdit->setAccessibleName(newLabel->text());

    auto* buttons = new QDialogButtonBox(this);
    FOk = buttons->addButton(FText(QStringLiteral("ButtonOK"), QStringLiteral("确定")),
                             QDialogButtonBox::AcceptRole);
    FOk->setObjectName(QStringLiteral("ButtonOK"));
    QPushButton* cancel = buttons->addButton(FText(QStringLiteral("ButtonCancel"), QStringLiteral("取消")),
                                             QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("ButtonCancel"));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(FProblem);
    layout->addWidget(buttons);

    ConnectHandler(FOk, &QPushButton::clicked, this, [this] { accept(); });
    ConnectHandler(cancel, &QPushButton::clicked, this, [this] { reject(); });
    ConnectHandler(FEdit, &QLineEdit::textChanged, this, [this] { TextEdited(); });
    // textChanged reports only later edits, so this call sets the starting state: no message and
    // OK disabled. It uses FProblem and FOk, so both must exist by now.
    TextEdited();
}

QString TSerialNumberDialog::NewSerial() const
{
    return FEdit->text();
}

QString TSerialNumberDialog::Problem(const QString& text, const TTextLookup& lookup)
{
    const auto notAscii = [&lookup] {
        return lookup(QStringLiteral("$SerialNotAscii"), QStringLiteral("序列号只能包含可打印的 ASCII 字符"));
    };
    // Runs before the length check, so a text with both faults is told about its characters. Space
    // (0x20) passes; DEL (0x7F) and "é" (0xE9) do not. Past this loop each QChar is one ASCII
    // byte, so size() is also the byte count.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() >= 0x7F)
            return notAscii();
    }
    if (text.size() != static_cast<qsizetype>(kSerialLength))
        return FillIn(
            lookup(QStringLiteral("$SerialLength"), QStringLiteral("序列号须为 5 个字符，现为 %1 个")),
            {QString::number(text.size())});
    // The core's own rule has the last word.
    if (!SerialProblem(text.toStdString()).empty())
        return notAscii();
    return {};
}

// Nothing typed yet says nothing; OK waits for a number that can be one.
void TSerialNumberDialog::TextEdited()
{
    const QString problem = Problem(FEdit->text(), FText);
    FProblem->setText(FEdit->text().isEmpty() ? QString() : problem);
    // An empty field has a length problem, so OK stays disabled even though no message is shown.
    FOk->setEnabled(problem.isEmpty());
}

void TSerialNumberDialog::accept()
{
    const QString serial = NewSerial();
    if (!Problem(serial, FText).isEmpty())
        return;
    QMessageBox confirm(
        QMessageBox::Question, windowTitle(),
        FillIn(FText(QStringLiteral("$SerialConfirm"), QStringLiteral("将序列号由 %1 改为 %2？")),
               {FOldSerial, serial}),
        QMessageBox::Ok | QMessageBox::Cancel, this);
    confirm.setTextFormat(Qt::PlainText);
    confirm.button(QMessageBox::Ok)->setText(FText(QStringLiteral("ButtonOK"), QStringLiteral("确定")));
    confirm.button(QMessageBox::Cancel)
        ->setText(FText(QStringLiteral("ButtonCancel"), QStringLiteral("取消")));
    // Enter in the confirmation picks Cancel, so pressing it twice does not carry the change
    // through.
    confirm.setDefaultButton(QMessageBox::Cancel);
    // Any other answer leaves this dialog open with the typed text intact.
    if (confirm.exec() == QMessageBox::Ok)
        QDialog::accept();
}
