// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Reads an input front to back, so that seeds can be written by hand: past
// the end every read gives zeros.
class InputReader {
  public:
    InputReader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }

    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    uint16_t U16()
    {
        uint16_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }

    uint32_t U32()
    {
        uint32_t value = U16();
        return value | static_cast<uint32_t>(U16()) << 16;
    }

    // Up to `count` bytes, fewer at the end of the input.
    std::string Bytes(std::size_t count)
    {
        std::size_t left = size_ - at_;
        std::size_t n = count < left ? count : left;
        std::string out(reinterpret_cast<const char *>(data_ + at_), n);
        at_ += n;
        return out;
    }

  private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A fault: says what broke, then aborts so that libFuzzer records the input.
[[noreturn]] inline void Fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

// The input as a heap block of exactly its size plus a NUL, so that the
// sanitizer catches a read past the terminator.
inline char *TerminatedCopy(const uint8_t *data, std::size_t size)
{
    auto *text = static_cast<char *>(std::malloc(size + 1));
    if (size) {
        std::memcpy(text, data, size);
    }
    text[size] = '\0';
    return text;
}

} // namespace fuzz

#define FUZZ_CHECK(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            ::fuzz::Fail(#condition, __FILE__, __LINE__);                                                              \
        }                                                                                                              \
    } while (0)
