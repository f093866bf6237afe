#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

// A settings file in memory-backed storage, one per fuzzing process.
inline QString FuzzFilePath()
{
    static const QString path = QStringLiteral("/dev/shm/relaydesk-fuzz-%1.ini").arg(::getpid());
    return path;
}

inline void WriteFuzzFile(const QByteArray& bytes)
{
    QFile file(FuzzFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(bytes);
}

// Takes one text off the front of the input: a length byte, then that many
// bytes, decoded as UTF-8 (invalid sequences become U+FFFD, as any text that
// reaches the program from a user would).
inline QString TakeText(const std::uint8_t*& data, std::size_t& size)
{
    if (size == 0)
        return QString();
    std::size_t length = data[0] % 48;
    ++data;
    --size;
    if (length > size)
        length = size;
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
    data += length;
    size -= length;
    return text;
}
