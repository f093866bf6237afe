#pragma once

#include <QString>

#include <memory>
#include <stdexcept>

// The settings-file error; what() is the message shown to the user (UTF-8).
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A Windows-style INI (profile) file, read and written with the semantics of
// the Windows profile functions (see the implementation for the exact rules).
// Every read sees the file as it is on disk; every write replaces the file
// atomically and changes nothing but the one value it stores.
class TIniFile {
public:
    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return FFileName; }

    // The value of key in section; defaultValue when the file, the section or
    // the key is missing. A key that is present with an empty value gives the
    // empty text. Values are cut to 2047 characters.
    QString ReadString(const QString& section, const QString& key,
                       const QString& defaultValue) const;

    // Stores key=value in section, creating the file, the section and the key
    // as needed. Throws EIniFileException("Unable to write to <path>") when
    // the file cannot be written; the file is then left as it was.
    void WriteString(const QString& section, const QString& key, const QString& value);

private:
    // The parsed file of the last read and what the file looked like on disk
    // then; shared by copies, which name the same file.
    struct TCache;

    QString FFileName;
    std::shared_ptr<TCache> FCache;
};

// The settings file of an executable: its path with the last extension
// replaced by ".ini" (appended when the name has none).
QString SettingsFileFor(const QString& executablePath);
