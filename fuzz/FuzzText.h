#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <cstddef>
#include <cstdint>

// Takes one text off the front of the input: a length byte, then that many
// bytes, decoded as UTF-8 (invalid sequences become U+FFFD, as any text that
// reaches the program from a user would; a U+FEFF at the start stays).
inline QString TakeText(const std::uint8_t*& data, std::size_t& size)
{
    if (size == 0)
        return QString();
    std::size_t length = data[0] % 48;
    ++data;
    --size;
    if (length > size)
        length = size;
    QString text = QStringDecoder(QStringConverter::Utf8, QStringDecoder::Flag::ConvertInitialBom)
                       .decode(QByteArrayView(data, static_cast<qsizetype>(length)));
    data += length;
    size -= length;
    return text;
}
