/*
 * Gives the form tests a real main window that talks to a HID double and reads its settings from a
 * temporary folder. Boards and settings have to be in place before Start, which builds the window;
 * afterwards the tests act on its widgets and read the log and the written frames.
 */
#pragma once

#include "FakeHidApi.h"
#include "LogView.h"
#include "Main.h"
#include "QtPrinters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

// A main window on the HID double, with its settings file in a fresh folder.
class MainFormFixture : public testing::Test {
protected:
    TFakeHidApi Hid;
    QTemporaryDir Dir;

    QString SettingsFile() const { return Dir.filePath(QStringLiteral("relaydesk.ini")); }

    void WriteSettings(const QByteArray& bytes)
    {
        // Closed on leaving the function, so the bytes are on disk before Start.
        QFile file(SettingsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The board the window opens at start.
    void AttachBoard() { Hid.AddDevice("/dev/hidraw0", 0x5131, 0x2007); }

    TMainForm& Start()
    {
        Form = std::make_unique<TMainForm>(Hid, SettingsFile());
        return *Form;
    }

    template <typename T>
    T* Find(const char* name) const
    {
        T* child = Form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    // Boxes are numbered from 1, as in CheckBox1.
    QCheckBox* Relay(int n) const { return Find<QCheckBox>(("CheckBox" + std::to_string(n)).c_str()); }

    QStringList LogLines() const
    {
        const auto* log = Find<TLogView>("RichEdit1");
        QStringList lines;
        for (int i = 0; i < log->LineCount(); ++i)
            lines.append(log->Line(i));
        return lines;
    }

    // The reports written so far, as "00 A0 05 01 A6".
    std::vector<std::string> Frames() const
    {
        std::vector<std::string> frames;
        for (const TFakeHidApi::TWrite& write : Hid.Writes)
            frames.push_back(HexBytes(write.Bytes));
        return frames;
    }

    void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }

    // Declared last and so destroyed first, while Hid and Dir still exist.
    std::unique_ptr<TMainForm> Form;
};
