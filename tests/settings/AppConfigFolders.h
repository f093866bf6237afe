#pragma once

#include "TestFiles.h"

#include <QByteArray>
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

// TAppConfigFolders with XDG_CONFIG_HOME naming config/ while the test runs,
// so that the per-user copy's path is config/relaydesk/relaydesk.ini.
class TConfigHomeFolders : public TAppConfigFolders {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TAppConfigFolders::SetUp());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(FDir.filePath("config")));
    }

    void TearDown() override
    {
        if (FHadConfigHome)
            qputenv("XDG_CONFIG_HOME", FSavedConfigHome);
        else
            qunsetenv("XDG_CONFIG_HOME");
        TAppConfigFolders::TearDown();
    }

    QString PerUser() const { return FDir.filePath("config/relaydesk/relaydesk.ini"); }

    // Saved before SetUp runs: TearDown runs also when SetUp stops early, and
    // must put back what was there before the test.
    const QByteArray FSavedConfigHome = qgetenv("XDG_CONFIG_HOME");
    const bool FHadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
};
