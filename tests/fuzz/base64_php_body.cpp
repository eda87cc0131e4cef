// Base64 decoding and the finder of the PHP code between "<?php" and "?>",
// as verdicts ("response_php") and settings ("rasp_eval") use them. The
// input is the base64 text; its decoding, when it succeeds, is searched for
// the code, and so is the raw input itself (without a terminator, so that
// a read past its end shows).
#include <cstring>
#include <string>

#include "agent/base64.h"
#include "agent/response.h"
#include "agent/settings.h"
#include "support/fuzz_support.h"

namespace {

std::string Encode(const unsigned char *bytes, std::size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (size - i == 1) {
        unsigned v = bytes[i] << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (size - i == 2) {
        unsigned v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// The finder's answer must describe "<?php", code, then "?>" ending within
// the last `window` bytes.
void CheckBody(const char *text, std::size_t length, std::size_t window)
{
    std::size_t code_length = 12345;
    long at = FindPhpBody(text, length, window, &code_length);
    if (at < 0) {
        FUZZ_CHECK(at == -1);
        return;
    }
    FUZZ_CHECK(at == 5);
    FUZZ_CHECK(std::memcmp(text, "<?php", 5) == 0);
    std::size_t close = 5 + code_length;
    FUZZ_CHECK(close + 2 <= length);
    FUZZ_CHECK(text[close] == '?' && text[close + 1] == '>');
    FUZZ_CHECK(length - close <= window);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    char *text = fuzz::TerminatedCopy(data, size);
    std::size_t length = std::strlen(text);
    std::size_t decoded_size = b64_decoded_size(text);
    FUZZ_CHECK(decoded_size <= length / 4 * 3);

    // Decoded twice into buffers filled differently beforehand: a success
    // must write every one of the decoded size's bytes and the NUL after
    // them, since callers take that many bytes as the decoding.
    auto *zeros = static_cast<unsigned char *>(std::malloc(decoded_size + 1));
    auto *ones = static_cast<unsigned char *>(std::malloc(decoded_size + 1));
    std::memset(zeros, 0x00, decoded_size + 1);
    std::memset(ones, 0xff, decoded_size + 1);
    bool ok = b64_decode(text, zeros, decoded_size + 1);
    FUZZ_CHECK(b64_decode(text, ones, decoded_size + 1) == ok);
    // No room for the NUL: refused.
    FUZZ_CHECK(!b64_decode(text, ones, decoded_size));
    if (ok) {
        FUZZ_CHECK(length % 4 == 0);
        FUZZ_CHECK(std::memcmp(zeros, ones, decoded_size + 1) == 0);
        FUZZ_CHECK(zeros[decoded_size] == '\0');
        // Text without padding is the encoding of what it decodes to.
        if (!std::memchr(text, '=', length)) {
            FUZZ_CHECK(Encode(zeros, decoded_size) == std::string(text, length));
        }
        for (std::size_t window : {kVerdictCodeWindow, kRaspEvalCodeWindow}) {
            CheckBody(reinterpret_cast<char *>(zeros), decoded_size, window);
        }
    }
    std::free(zeros);
    std::free(ones);

    // The finder on bytes that are not terminated.
    auto *raw = static_cast<char *>(std::malloc(size ? size : 1));
    if (size) {
        std::memcpy(raw, data, size);
    }
    for (std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{kVerdictCodeWindow},
                               std::size_t{kRaspEvalCodeWindow}, size, size + 7}) {
        CheckBody(raw, size, window);
    }
    std::free(raw);
    std::free(text);
    return 0;
}
