// Which paths given to the watched file functions name a plain file.
#pragma once

#include <cstddef>

// The plain file path in a path argument of `length` bytes: the path
// itself, or what follows "file://". Null for a stream wrapper other than
// plain files ("php://", "phar://", "data:", ...), for "file://" without an
// absolute path, and for a path holding a NUL byte, which the functions
// refuse.
const char *PlainFilePath(const char *path, std::size_t length);

// Copies `text` into `buffer` of `size` bytes, cut to size - 1 bytes and
// always terminated, as snprintf("%s") would, without the formatting
// machinery (PHP's own snprintf, a few hundred instructions a call). False
// when nothing fits (a zero size).
bool CopyPath(char *buffer, std::size_t size, const char *text);
