/*
 * Checks three base64 helpers. b64_decoded_size predicts the byte count from the text and its
 * trailing padding. b64_decode writes that many bytes plus a terminating NUL into a buffer that
 * must hold size + 1. FindPhpBody finds the code between a "<?php" at offset 0 and a closing "?>"
 * near the end of a text. The decode tests poison the output with 0x7f first, so any byte the
 * decoder leaves unwritten shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/base64.h"

TEST(Base64Size, ThreeBytesPerGroupLessPadding)
{
    // Three bytes per four characters, less one for each trailing '='. "QUI=" gives 3 − 1 = 2, and
    // "QUJDRA==" gives 6 − 2 = 4. Null and empty text both give 0.
    EXPECT_EQ(b64_decoded_size(nullptr), 0u);
    EXPECT_EQ(b64_decoded_size(""), 0u);
    EXPECT_EQ(b64_decoded_size("QUJD"), 3u);
    EXPECT_EQ(b64_decoded_size("QUI="), 2u);
    EXPECT_EQ(b64_decoded_size("QQ=="), 1u);
    EXPECT_EQ(b64_decoded_size("QUJDRA=="), 4u);
}

struct DecodeCase {
    const char *text;
    bool ok;
    const char *decoded;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, DecodesOrRejects)
{
    const DecodeCase &c = GetParam();
    unsigned char out[64];
    std::memset(out, 0x7f, sizeof out);
    std::size_t size = b64_decoded_size(c.text);
    // size + 1 is exactly the room for the decoded bytes and the NUL the decoder appends.
    ASSERT_EQ(b64_decode(c.text, out, size + 1), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), c.decoded);
        EXPECT_EQ(out[size], 0) << "decoded text is NUL-terminated";
    }
}

// Lengths that are not a multiple of four, and characters outside the alphabet (spaces and '*'
// among them), make the decode fail. '+' and '/' are the two extra alphabet characters.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Decode,
    ::testing::Values(DecodeCase{"", true, ""}, DecodeCase{"QUJD", true, "ABC"}, DecodeCase{"QUI=", true, "AB"},
                      DecodeCase{"QQ==", true, "A"}, DecodeCase{"PD9waHAgeCgpOyA/Pg==", true, "<?php x(); ?>"},
                      DecodeCase{"+/+/", true, "\xfb\xff\xbf"}, DecodeCase{"QUJDR", false, nullptr},
                      DecodeCase{"QUJ", false, nullptr}, DecodeCase{"QU*D", false, nullptr},
                      DecodeCase{"QU JD", false, nullptr}));

TEST(Base64Decode, RefusesMissingArgumentsAndShortOutput)
{
    unsigned char out[8];
    EXPECT_FALSE(b64_decode(nullptr, out, sizeof out));
    // A null output is refused even when a size is given.
    EXPECT_FALSE(b64_decode("QUJD", nullptr, 8));
    // Three bytes and the terminating NUL need four.
    EXPECT_FALSE(b64_decode("QUJD", out, 3));
    EXPECT_TRUE(b64_decode("QUJD", out, 4));
}

TEST(Base64Decode, OddPaddingNeverWritesPastTheDecodedSize)
{
    unsigned char out[4] = {1, 1, 1, 1};
    // "====" decodes to nothing; "A===" claims zero bytes as well.
    EXPECT_TRUE(b64_decode("====", out, 1));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_TRUE(b64_decode("A===", out, 1));
    EXPECT_EQ(out[1], 1);
}

// Callers take the decoded size's bytes as the decoding (the PHP-body
// finder searches all of them), so a "=" inside the text must not leave any
// of them unwritten: such a byte would be whatever the allocator left.
TEST(Base64Decode, InnerPaddingStillWritesEveryByteOfTheDecodedSize)
{
    struct {
        const char *text;
        std::string decoded;
    } const cases[] = {
        {"=0=A", std::string("\x03\x40\x00", 3)},
        {"QU=D", std::string("A@\x03", 3)},
        {"====QUJD", std::string("\0\0\0ABC", 6)},
        {"PD9waHAgeCgpOyA/Pg=A", std::string("<?php x(); ?>\0\0", 15)},
    };
    // An inner '=' decodes as six zero bits. For "QU=D" the values 16, 20, 0 and 3 give the bits
    // 01000001 01000000 00000011, which are 'A', '@' and 0x03.
    for (const auto &c : cases) {
        std::size_t size = b64_decoded_size(c.text);
        // Only trailing '=' characters reduce the size. "====QUJD" keeps all 6 bytes because its
        // padding is at the front.
        ASSERT_EQ(size, c.decoded.size()) << c.text;
        unsigned char out[32];
        std::memset(out, 0x7f, sizeof out);
        ASSERT_TRUE(b64_decode(c.text, out, size + 1)) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), c.decoded) << c.text;
        EXPECT_EQ(out[size], 0) << c.text;
    }
}

struct BodyCase {
    std::string text;
    std::size_t window;
    // Offset of the code in text, or -1 when no body is found. In that case code is not compared.
    long at;
    std::string code;
};

class PhpBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(PhpBody, FindsCodeBetweenOpenTagAndLateClosingTag)
{
    const BodyCase &c = GetParam();
    std::size_t length = 0;
    long at = FindPhpBody(c.text.data(), c.text.size(), c.window, &length);
    ASSERT_EQ(at, c.at) << c.text;
    if (at >= 0) {
        EXPECT_EQ(c.text.substr(at, length), c.code);
    }
}

// "<?php" must start at offset 0, and the closing tag plus whatever follows it must lie in the
// last window bytes. With a window of 9, "?>1234567" is 9 bytes and passes; one more trailing byte
// fails. The code runs from offset 5 up to the first "?>" in that window.
INSTANTIATE_TEST_SUITE_P(
    Texts, PhpBody,
    ::testing::Values(BodyCase{"<?php x(); ?>", 10, 5, " x(); "}, BodyCase{"<?php ?>", 9, 5, " "},
                      // Up to window - 2 bytes may follow the closing tag.
                      BodyCase{"<?php a(); ?>1234567", 9, 5, " a(); "},
                      BodyCase{"<?php a(); ?>12345678", 9, -1, ""},
                      BodyCase{"<?php a(); ?>12345678", 10, 5, " a(); "},
                      BodyCase{"<?php a(); ?>123456789", 10, -1, ""},
                      // The first closing tag inside the window ends the code.
                      BodyCase{"<?php a(); ?> ?>", 9, 5, " a(); "}, BodyCase{"<?ph x ?>", 9, -1, ""},
                      BodyCase{"x<?php ?>", 9, -1, ""}, BodyCase{"<?php", 9, -1, ""},
                      BodyCase{"<?php a();", 9, -1, ""}));
