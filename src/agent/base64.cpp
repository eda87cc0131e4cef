/*
 * Decodes standard-alphabet base64 and finds PHP code framed by "<?php" and "?>". b64_decoded_size
 * derives the output length from the text length and its trailing padding. b64_decode checks the
 * whole text first, then writes exactly that many bytes plus a NUL. FindPhpBody is meant for the
 * decoded bytes.
 */
#include "agent/base64.h"

#include <cstring>

namespace {

// Maps one alphabet character to its 6-bit value, and anything else, "=" included, to -1.
int SextetOf(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsBase64Text(const char *text, std::size_t length)
{
    for (std::size_t i = 0; i < length; i++) {
        // "=" passes at any position here; whether it appears only as trailing padding is not
        // checked.
        if (text[i] != '=' && SextetOf(text[i]) < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

std::size_t b64_decoded_size(const char *text)
{
    if (!text) {
        return 0;
    }
    std::size_t length = std::strlen(text);
    // Each group of four characters gives three bytes, and each trailing "=" removes one: an
    // 8-character text ending in "==" gives 6 - 2 = 4.
    std::size_t size = length / 4 * 3;
    for (std::size_t i = length; i > 0 && text[i - 1] == '=' && size > 0; i--) {
        size--;
    }
    return size;
}

bool b64_decode(const char *text, unsigned char *out, std::size_t out_size)
{
    if (!text || !out) {
        return false;
    }
    std::size_t length = std::strlen(text);
    std::size_t size = b64_decoded_size(text);
    // The decoded size must be strictly below out_size so the terminating NUL still fits, and the
    // text length must be a multiple of four.
    if (size >= out_size || length % 4 != 0 || !IsBase64Text(text, length)) {
        return false;
    }
    // Exactly `size` bytes are written: callers take that many as the
    // decoding. Only the trailing "=" shorten it (b64_decoded_size); a "="
    // anywhere else decodes as a zero sextet and its group still gives three
    // bytes, so no byte of the decoded size is left unwritten.
    std::size_t written = 0;
    for (std::size_t i = 0; i < length && written < size; i += 4) {
        int s[4];
        for (int k = 0; k < 4; k++) {
            int v = SextetOf(text[i + k]);
            s[k] = v < 0 ? 0 : v;
        }
        unsigned long group = (unsigned long)s[0] << 18 | (unsigned long)s[1] << 12 | (unsigned long)s[2] << 6 | (unsigned long)s[3];
        unsigned char bytes[3] = {(unsigned char)(group >> 16), (unsigned char)(group >> 8), (unsigned char)group};
        for (int k = 0; k < 3 && written < size; k++) {
            out[written++] = bytes[k];
        }
    }
    out[written] = '\0';
    return true;
}

long FindPhpBody(const char *text, std::size_t length, std::size_t window, std::size_t *code_length)
{
    static const char kOpen[] = "<?php";
    if (length < 5 || std::memcmp(text, kOpen, 5) != 0) {
        return -1;
    }
    // Only the last `window` bytes are searched for "?>", so code followed by more trailing text
    // than that is not found. The i < 5 test refuses a close that overlaps the opening tag.
    std::size_t from = length > window ? length - window : 0;
    for (std::size_t i = from; i + 1 < length; i++) {
        if (text[i] == '?' && text[i + 1] == '>') {
            if (i < 5) {
                return -1;
            }
            *code_length = i - 5;
            // The code starts right after the five bytes of "<?php": "<?php echo 1;?>" has its
            // "?>" at 13, giving offset 5 and length 8.
            return 5;
        }
    }
    return -1;
}
