#include "core/velkorprotect.h"
#include "core/request_memory.h"

namespace velkor {

void *RequestAlloc(std::size_t size)
{
    return emalloc(size);
}

void RequestFree(void *ptr)
{
    efree(ptr);
}

char *RequestStrndup(const char *text, std::size_t length)
{
    return estrndup(text, length);
}

} // namespace velkor

// cJSON documents live in request memory, so none of them outlives its
// request.
extern "C" void *velkor_emalloc(size_t size)
{
    return emalloc(size);
}

extern "C" void velkor_efree(void *ptr)
{
    efree(ptr);
}
