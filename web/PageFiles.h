#pragma once

#include <cstddef>
#include <string_view>

// The page's files (web/page/), built into the program by EmbedPage.cmake:
// the daemon serves them from memory, with no file of its own to install.
struct TPageFile {
    const char* Path; // "/index.html"
    const char* ContentType;
    const unsigned char* Data;
    std::size_t Size;
    const char* ETag; // "\"<sha256 prefix>\""
};

// The file at a request's path ("/" is /index.html); null when there is none.
const TPageFile* FindPageFile(std::string_view path);
