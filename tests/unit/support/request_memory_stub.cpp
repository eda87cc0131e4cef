// The request allocator outside PHP: plain malloc, so that the sanitizers
// see every block the logic allocates.
#include <cstdlib>
#include <cstring>

#include "base/request_memory.h"

namespace velkor {

void *RequestAlloc(std::size_t size)
{
    return std::malloc(size ? size : 1);
}

void RequestFree(void *ptr)
{
    std::free(ptr);
}

char *RequestStrndup(const char *text, std::size_t length)
{
    return strndup(text, length);
}

} // namespace velkor
