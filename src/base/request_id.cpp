/*
 * Turns a per-thread counter into request ids. Each id is the 128-bit SipHash-1-3 of the counter
 * under the source's key, written as 32 lower-case hexadecimal digits grouped 8-4-4-4-12.
 * NextRequestId rekeys whenever the fork generation it is given differs from the source's
 * keyed_in, and rekeying resets the counter to 0. RekeyRequestIds takes its key from getrandom
 * without blocking, or else from Mix of the clock, the process and thread ids and the source's
 * address.
 */
#include "base/request_id.h"

#include <cstring>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr uint64_t Rotl(uint64_t x, int b)
{
    // Callers pass only 13, 16, 17, 21 and 32; b of 0 would shift by 64, which is undefined.
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    void Round()
    {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }

    void Rounds(int n)
    {
        for (int i = 0; i < n; i++) {
            Round();
        }
    }

    uint64_t Sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// SipHash-1-3 with its 128-bit output, of one 8-byte message.
void SipHash128(const uint64_t key[2], uint64_t message, uint64_t out[2])
{
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL ^ 0xee,
               key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    s.v3 ^= message;
    s.Round();
    s.v0 ^= message;
    // The message is one full 8-byte block, so the final block has no tail bytes and holds only
    // the length, 8, in its top byte.
    constexpr uint64_t kLengthBlock = uint64_t{8} << 56;
    s.v3 ^= kLengthBlock;
    s.Round();
    s.v0 ^= kLengthBlock;
    s.v2 ^= 0xee;
    s.Rounds(3);
    out[0] = s.Sum();
    // The second half comes from three more rounds after flipping v1, following the first half's
    // three.
    s.v1 ^= 0xdd;
    s.Rounds(3);
    out[1] = s.Sum();
}

uint64_t Mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The eight hexadecimal digits of a 32-bit value, most significant first,
// computed eight at a time: each nibble is spread into a byte of its own,
// then turned into its digit without a branch.
void PutHex8(char *out, uint32_t value)
{
    uint64_t v = value;
    v = (v | (v << 16)) & 0x0000ffff0000ffffULL;
    v = (v | (v << 8)) & 0x00ff00ff00ff00ffULL;
    v = (v | (v << 4)) & 0x0f0f0f0f0f0f0f0fULL;
    // Nibbles above 9 get 'a' - '0' - 10 more.
    uint64_t letters = ((v + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    v += 0x3030303030303030ULL + letters * ('a' - '0' - 10);
    // Example 0x1a: the spreading puts nibble a in the lowest byte and 1 in the next. These become
    // 'a' and '1', and on a little-endian host the swap moves the lowest byte last, so the copy
    // writes 0000001a.
    v = __builtin_bswap64(v);
    std::memcpy(out, &v, sizeof v);
}

} // namespace

void RekeyRequestIds(RequestIdSource &source, uint32_t fork_generation)
{
    uint64_t key[2];
    // A short read or an error, such as the kernel's pool not being ready under GRND_NONBLOCK,
    // takes the fallback.
    if (getrandom(key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
        timeval now;
        gettimeofday(&now, nullptr);
        key[0] = Mix(static_cast<uint64_t>(now.tv_sec) * 1000003u ^ static_cast<uint64_t>(now.tv_usec));
        key[1] = Mix(static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(gettid()) ^
                     reinterpret_cast<uintptr_t>(&source));
    }
    source.key[0] = key[0];
    source.key[1] = key[1];
    source.counter = 0;
    source.keyed_in = fork_generation;
}

void NextRequestId(RequestIdSource &source, uint32_t fork_generation, char out[37])
{
    if (source.keyed_in != fork_generation) {
        RekeyRequestIds(source, fork_generation);
    }
    uint64_t bits[2];
    SipHash128(source.key, source.counter++, bits);
    // 8-4-4-4-12 digits from the 32 of the two halves.
    char digits[32];
    PutHex8(digits, static_cast<uint32_t>(bits[0] >> 32));
    PutHex8(digits + 8, static_cast<uint32_t>(bits[0]));
    PutHex8(digits + 16, static_cast<uint32_t>(bits[1] >> 32));
    PutHex8(digits + 24, static_cast<uint32_t>(bits[1]));
    // Digits 0-7, 8-11, 12-15, 16-19 and 20-31 go between dashes at 8, 13, 18 and 23, filling 36
    // characters before the terminator.
    std::memcpy(out, digits, 8);
    out[8] = '-';
    std::memcpy(out + 9, digits + 8, 4);
    out[13] = '-';
    std::memcpy(out + 14, digits + 12, 4);
    out[18] = '-';
    std::memcpy(out + 19, digits + 16, 4);
    out[23] = '-';
    std::memcpy(out + 24, digits + 20, 12);
    out[36] = '\0';
}
