#pragma once

#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

// A fresh folder holding the program's folder app/ and the user's
// configuration folder config/, where the per-user copy goes to
// config/relaydesk/. The user nobody may reach inside, so that tests can
// refuse writes by permissions also when they run as root.
class TAppConfigFolders : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        // QTemporaryDir is private to its owner; nobody must reach inside.
        SetMode(FDir.path(), 0755);
        ASSERT_TRUE(QDir(FDir.path()).mkpath("app"));
        ASSERT_TRUE(QDir(FDir.path()).mkpath("config"));
    }

    void TearDown() override
    {
        // Folders a test locked must be removable again.
        for (const char* folder : {"app", "config", "config/relaydesk"}) {
            if (QFileInfo(FDir.filePath(folder)).isDir())
                ::chmod(QFile::encodeName(FDir.filePath(folder)).constData(), 0755);
        }
    }

    QTemporaryDir FDir;
};
