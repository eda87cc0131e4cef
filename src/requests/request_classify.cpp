#include "requests/request_classify.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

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

constexpr char kHex[] = "0123456789abcdef";

// Fallback when the kernel gives no random bytes: a generator per thread,
// seeded so that processes started in the same second, forked children and
// threads do not repeat each other's ids.
void FillFromRand(unsigned char *bytes, std::size_t count)
{
    thread_local unsigned seed;
    thread_local pid_t seeded_by;
    if (seed == 0 || seeded_by != getpid()) {
        timeval now;
        gettimeofday(&now, nullptr);
        seed = static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec) << 12 ^
               static_cast<uint32_t>(getpid()) << 20 ^ static_cast<uint32_t>(gettid());
        seeded_by = getpid();
    }
    for (std::size_t i = 0; i < count; i++) {
        bytes[i] = static_cast<unsigned char>(rand_r(&seed));
    }
}

} // namespace

void GenerateUUID(char out[37])
{
    unsigned char bytes[36];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        FillFromRand(bytes, sizeof bytes);
    }
    for (int i = 0; i < 36; i++) {
        out[i] = kHex[bytes[i] % 16];
    }
    out[8] = out[13] = out[18] = out[23] = '-';
    out[36] = '\0';
}
