// Base64 (RFC 4648 alphabet, "=" padding) decoding of the PHP code the agent
// sends in verdicts and settings.
#pragma once

#include <cstddef>

std::size_t b64_decoded_size(const char *text);

// Decodes into out, which needs room for the decoded size plus a NUL:
// out_size counts that NUL. A success writes every byte of the decoded size
// and the NUL after them; a "=" that is not part of the trailing padding
// decodes as a zero sextet.
bool b64_decode(const char *text, unsigned char *out, std::size_t out_size);

// Locates the code between a leading "<?php" and the first "?>" found in the
// last `window` bytes. Returns the code's offset, or -1 when the text is not
// framed that way; *code_length receives its length.
long FindPhpBody(const char *text, std::size_t length, std::size_t window, std::size_t *code_length);
