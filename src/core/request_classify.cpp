#include "core/request_classify.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

int32_t RequestKindOf(const char *method)
{
    if (!method) {
        return 2;
    }
    if (std::strcmp(method, "GET") == 0) {
        return 0;
    }
    if (std::strcmp(method, "POST") == 0) {
        return 1;
    }
    return 2;
}

DiagnosticRequest DiagnosticTriggerOf(const char *uri)
{
    const char *query = uri ? std::strchr(uri, '?') : nullptr;
    if (!query || query[1] != '?') {
        return kOrdinaryRequest;
    }
    if (std::strcmp(query + 1, "??status??") == 0) {
        return kStatusRequest;
    }
    if (std::strcmp(query + 1, "??action??") == 0) {
        return kActionRequest;
    }
    return kOrdinaryRequest;
}

namespace {
// Process-wide, like the C library generator it drives.
uint32_t seed;
} // namespace

void GenerateUUID(char out[37])
{
    static const char kHex[] = "0123456789abcdef";
    uint32_t base = seed ? seed : static_cast<uint32_t>(time(nullptr));
    srand(base);
    // The next seed is the last one plus one draw, so calls within the same second do not reseed
    // from the same time.
    seed = base + static_cast<uint32_t>(rand());
    for (int i = 0; i < 36; i++) {
        out[i] = kHex[rand() % 16];
    }
    out[8] = out[13] = out[18] = out[23] = '-';
    out[36] = '\0';
}
