#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

// Sets the process's time zone for a test (a POSIX TZ rule, so no zone
// files are needed) and puts the old one back after it.
class TScopedTimeZone {
public:
    explicit TScopedTimeZone(const char* rule)
        : FHad(qEnvironmentVariableIsSet("TZ"))
        , FOld(qgetenv("TZ"))
    {
        qputenv("TZ", rule);
        tzset();
    }
    ~TScopedTimeZone()
    {
        if (FHad)
            qputenv("TZ", FOld);
        else
            qunsetenv("TZ");
        tzset();
    }
    TScopedTimeZone(const TScopedTimeZone&) = delete;
    TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

private:
    bool FHad;
    QByteArray FOld;
};

// Central Europe: UTC+1, summer time UTC+2 from the last Sunday of March
// 01:00 UTC to the last Sunday of October 01:00 UTC.
constexpr const char* kEuropeZone = "CET-1CEST,M3.5.0,M10.5.0/3";
