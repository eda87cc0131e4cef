// Which paths given to the watched file functions name a plain file.
#pragma once

#include <cstddef>

// The plain file path in a path argument of `length` bytes: the path
// itself, or what follows "file://". Null for a stream wrapper other than
// plain files ("php://", "phar://", "data:", ...), for "file://" without an
// absolute path, and for a path holding a NUL byte, which the functions
// refuse.
const char *PlainFilePath(const char *path, std::size_t length);
