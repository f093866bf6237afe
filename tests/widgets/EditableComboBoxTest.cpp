// The path box's combo box: typed into, picked from and opened, it does
// what a combo box made editable by Qt does, beside one, with its popup's
// list and its completer's entries made only when first needed.
#include "EditableComboBox.h"
#include "WaitFor.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace {

const QStringList kEntries = {QStringLiteral("/dev/hidraw0"), QStringLiteral("/dev/hidraw12"),
                              QStringLiteral("/dev/usb/hiddev0"), QStringLiteral("/DEV/Hidraw3")};

// Ours and Qt's, side by side in one window, the same entries, none picked.
class EditableComboBoxTest : public testing::Test {
protected:
    void SetUp() override
    {
        Reference.setEditable(true);
        for (QComboBox* box : Boxes()) {
            box->setInsertPolicy(QComboBox::NoInsert);
            box->addItems(kEntries);
            box->setCurrentIndex(-1);
        }
        Reference.move(0, 40);
        Window.resize(400, 100);
        Window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window, kEventGuardMs));
        Window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Window, kEventGuardMs));
    }

    QList<QComboBox*> Boxes() { return {&Ours, &Reference}; }

    QWidget Window;
    TEditableComboBox Ours{&Window};
    QComboBox Reference{&Window};
    // Where the focus is while neither box has it.
    QLineEdit Elsewhere{&Window};
};

TEST_F(EditableComboBoxTest, IsTheComboBoxQtMakesEditable)
{
    EXPECT_TRUE(Ours.isEditable());
    // Not a class of its own for Qt: translated and named as a combo box.
    EXPECT_STREQ(Ours.metaObject()->className(), "QComboBox");
    QCompleter* ours = Ours.completer();
    QCompleter* qts = Reference.completer();
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->caseSensitivity(), qts->caseSensitivity());
    EXPECT_EQ(ours->completionMode(), qts->completionMode());
    EXPECT_EQ(ours->completionColumn(), qts->completionColumn());
    EXPECT_EQ(ours->widget(), &Ours);
    EXPECT_EQ(ours->parent(), Ours.lineEdit());
    EXPECT_EQ(Ours.lineEdit()->hasFrame(), Reference.lineEdit()->hasFrame());
    EXPECT_EQ(Ours.focusPolicy(), Reference.focusPolicy());
    EXPECT_EQ(Ours.testAttribute(Qt::WA_InputMethodEnabled),
              Reference.testAttribute(Qt::WA_InputMethodEnabled));
    EXPECT_EQ(Ours.sizeHint(), Reference.sizeHint());
    // Its entries from the first focus on.
    Ours.setFocus();
    ASSERT_TRUE(WaitFor("the focus", [&] { return Ours.hasFocus(); }));
    EXPECT_EQ(ours->model(), Ours.model());
    EXPECT_EQ(ours->completionColumn(), qts->completionColumn());
}

// Keys typed into the box, or straight into its line edit, once the box has
// the focus for the first time, complete and pick as they do in Qt's box.
TEST_F(EditableComboBoxTest, TypingCompletesAndPicksAsQtsBoxDoes)
{
    struct TCase {
        const char* Name;
        const char* Typed;
        bool IntoTheLineEdit;
    };
    const TCase cases[] = {
        {"a prefix of several, other case", "/DEV/HID", false},
        {"one entry's prefix", "/dev/usb", false},
        {"straight into the line edit", "/dev/hidraw1", true},
        {"no entry's prefix", "/tmp/x", false},
        {"a whole entry", "/dev/hidraw0", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A box made anew each time: the first key is the one that counts.
        Elsewhere.setFocus();
        ASSERT_TRUE(WaitFor("the focus elsewhere", [&] { return Elsewhere.hasFocus(); }));
        TEditableComboBox ours(&Window);
        QComboBox reference(&Window);
        reference.setEditable(true);
        for (QComboBox* box : {static_cast<QComboBox*>(&ours), &reference}) {
            box->setInsertPolicy(QComboBox::NoInsert);
            box->addItems(kEntries);
            box->setCurrentIndex(-1);
            box->show();
        }
        std::vector<QString> shown;
        std::vector<int> picked;
        for (QComboBox* box : {static_cast<QComboBox*>(&ours), &reference}) {
            ASSERT_FALSE(box->hasFocus());
            box->setFocus();
            ASSERT_TRUE(WaitFor("the focus", [&] { return box->hasFocus(); }));
            QWidget* target = c.IntoTheLineEdit ? static_cast<QWidget*>(box->lineEdit()) : box;
            QTest::keyClicks(target, QString::fromUtf8(c.Typed));
            shown.push_back(box->lineEdit()->text() + u'|' + box->lineEdit()->selectedText());
            QTest::keyClick(target, Qt::Key_Return);
            picked.push_back(box->currentIndex());
        }
        EXPECT_EQ(shown[0], shown[1]);
        EXPECT_EQ(picked[0], picked[1]);
    }
}

TEST_F(EditableComboBoxTest, PopupListIsPreparedOnceBeforeItFirstOpens)
{
    EXPECT_EQ(Ours.findChild<QAbstractItemView*>(), nullptr);
    int prepared = 0;
    bool visibleWhenPrepared = true;
    Ours.WhenPopupFirstOpens([&](QAbstractItemView* view) {
        ++prepared;
        EXPECT_EQ(view, Ours.view());
        visibleWhenPrepared = view->isVisible();
    });
    for (int open = 0; open < 2; ++open) {
        Ours.showPopup();
        ASSERT_TRUE(WaitFor("the popup", [&] { return Ours.view()->isVisible(); }));
        EXPECT_EQ(Ours.view()->model()->rowCount(), kEntries.size());
        Ours.hidePopup();
    }
    EXPECT_EQ(prepared, 1);
    EXPECT_FALSE(visibleWhenPrepared);
    // Picked from the popup as from Qt's.
    QSignalSpy activated(&Ours, &QComboBox::activated);
    Ours.showPopup();
    ASSERT_TRUE(WaitFor("the popup", [&] { return Ours.view()->isVisible(); }));
    Ours.view()->setCurrentIndex(Ours.model()->index(2, 0));
    QTest::keyClick(Ours.view(), Qt::Key_Return);
    ASSERT_TRUE(WaitFor("the pick", [&] { return activated.count() == 1; }));
    EXPECT_EQ(Ours.currentText(), kEntries[2]);
}

} // namespace
