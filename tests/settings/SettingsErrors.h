#pragma once

#include "IniFile.h"

#include <QString>

#include <functional>
#include <string>

// The message of the settings-file error fn throws; empty when it throws none.
inline std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const EIniFileException& e) {
        return e.what();
    }
    return {};
}

// The message of a write refused at path.
inline std::string UnableToWrite(const QString& path)
{
    return ("Unable to write to " + path).toStdString();
}

// The message of the error a write throws; empty when it throws none.
inline std::string WriteError(TIniFile& ini, const QString& section, const QString& key, const QString& value)
{
    return ErrorOf([&] { ini.WriteString(section, key, value); });
}
