#include "report/json_print.h"

#include "report/json_helpers.h"

#include <array>
#include <cjson/cJSON.h>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The bytes a JSON string cannot hold as they are: quotes, backslashes and
// control bytes (the string's end, a NUL, is never scanned: lengths are
// known).
constexpr std::array<uint8_t, 256> EscapedBytes()
{
    std::array<uint8_t, 256> marks{};
    for (int c = 0; c < 32; c++) {
        marks[c] = 1;
    }
    marks['"'] = 1;
    marks['\\'] = 1;
    return marks;
}

constexpr std::array<uint8_t, 256> kEscaped = EscapedBytes();

// Whether any of eight bytes needs an escape. A borrow in the subtractions
// below starts only at such a byte, so the answer is exact.
inline bool AnyEscapedIn(uint64_t block)
{
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    uint64_t quote = block ^ (kOnes * '"');
    uint64_t backslash = block ^ (kOnes * '\\');
    uint64_t control = (block - kOnes * 0x20) & ~block;
    return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) != 0;
}

// How many bytes from `text` need no escape, at most `length`. Strings are
// mostly plain, so whole blocks are looked at at once where the processor
// allows; the loads stay inside the string (its length is known), which
// keeps the sanitizers and valgrind content.
std::size_t PlainRun(const unsigned char *text, std::size_t length)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    for (; i + 16 <= length; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        // Unsigned: a byte is a control byte when min(byte, 0x1f) is itself.
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
        __m128i special = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(block, quote),
                                                             _mm_cmpeq_epi8(block, backslash)));
        if (int mask = _mm_movemask_epi8(special)) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (uint64_t block; i + 8 <= length; i += 8) {
        std::memcpy(&block, text + i, sizeof block);
        if (AnyEscapedIn(block)) {
            break;
        }
    }
    while (i < length && !kEscaped[text[i]]) {
        i++;
    }
    return i;
}

class Writer {
public:
    Writer(char *out, std::size_t room) : out_(out), room_(room) {}

    bool Put(const void *bytes, std::size_t count)
    {
        if (count > room_ - used_) {
            return false;
        }
        std::memcpy(out_ + used_, bytes, count);
        used_ += count;
        return true;
    }

    bool Put(char c)
    {
        if (used_ == room_) {
            return false;
        }
        out_[used_++] = c;
        return true;
    }

    std::size_t Used() const { return used_; }

    // Room for `count` more bytes written straight at Tail(), then
    // Advance(count).
    bool HasRoom(std::size_t count) const { return count <= room_ - used_; }
    char *Tail() { return out_ + used_; }
    void Advance(std::size_t count) { used_ += count; }

    bool outside_raw = false;

private:
    char *out_;
    std::size_t room_;
    std::size_t used_ = 0;
};

// The escapes cJSON writes: short forms where JSON has them, else \u00xx in
// lower-case hex.
bool PutEscaped(Writer &w, unsigned char c)
{
    switch (c) {
    case '"': return w.Put("\\\"", 2);
    case '\\': return w.Put("\\\\", 2);
    case '\b': return w.Put("\\b", 2);
    case '\f': return w.Put("\\f", 2);
    case '\n': return w.Put("\\n", 2);
    case '\r': return w.Put("\\r", 2);
    case '\t': return w.Put("\\t", 2);
    default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        return w.Put(escape, sizeof escape);
    }
    }
}

// A string with its quotes, any length, escapes included.
[[gnu::noinline]] bool PutAnyString(Writer &w, const unsigned char *p, std::size_t left)
{
    if (!w.Put('"')) {
        return false;
    }
    while (left > 0) {
        std::size_t run = PlainRun(p, left);
        if (!w.Put(p, run)) {
            return false;
        }
        p += run;
        left -= run;
        if (left == 0) {
            break;
        }
        if (!PutEscaped(w, *p)) {
            return false;
        }
        p++;
        left--;
    }
    return w.Put('"');
}

// Most keys and texts of an event are short and plain: they are checked
// and copied in one pass, without the general path's set-up. A missing
// string prints as "", as in cJSON.
constexpr std::size_t kShortText = 24;

inline bool PutString(Writer &w, const char *text)
{
    if (!text) {
        return w.Put("\"\"", 2);
    }
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t length = std::strlen(text);
    if (length <= kShortText && w.HasRoom(length + 2)) {
        char *out = w.Tail();
        std::size_t i = 0;
        for (uint64_t block; i + 8 <= length; i += 8) {
            std::memcpy(&block, p + i, sizeof block);
            if (AnyEscapedIn(block)) {
                break;
            }
            std::memcpy(out + 1 + i, &block, sizeof block);
        }
        while (i < length && !kEscaped[p[i]]) {
            out[1 + i] = static_cast<char>(p[i]);
            i++;
        }
        if (i == length) {
            out[0] = '"';
            out[1 + length] = '"';
            w.Advance(length + 2);
            return true;
        }
    }
    return PutAnyString(w, p, length);
}

JsonPrint PutValue(Writer &w, const cJSON *item);

JsonPrint PutMembers(Writer &w, const cJSON *item, char open, char close, bool keyed)
{
    if (!w.Put(open)) {
        return JsonPrint::kFailed;
    }
    for (const cJSON *member = item->child; member; member = member->next) {
        if (keyed && !(PutString(w, member->string) && w.Put(':'))) {
            return JsonPrint::kFailed;
        }
        JsonPrint printed = PutValue(w, member);
        if (printed != JsonPrint::kPrinted) {
            return printed;
        }
        if (member->next && !w.Put(',')) {
            return JsonPrint::kFailed;
        }
    }
    return w.Put(close) ? JsonPrint::kPrinted : JsonPrint::kFailed;
}

JsonPrint Done(bool written)
{
    return written ? JsonPrint::kPrinted : JsonPrint::kFailed;
}

JsonPrint PutValue(Writer &w, const cJSON *item)
{
    switch (item->type & 0xff) {
    case cJSON_NULL: return Done(w.Put("null", 4));
    case cJSON_False: return Done(w.Put("false", 5));
    case cJSON_True: return Done(w.Put("true", 4));
    case cJSON_Number: return JsonPrint::kHasNumber;
    case cJSON_Raw:
        if (!item->valuestring) {
            return JsonPrint::kFailed;
        }
        w.outside_raw = w.outside_raw || !IsModuleInteger(item);
        return Done(w.Put(item->valuestring, std::strlen(item->valuestring)));
    case cJSON_String: return Done(PutString(w, item->valuestring));
    case cJSON_Array: return PutMembers(w, item, '[', ']', false);
    case cJSON_Object: return PutMembers(w, item, '{', '}', true);
    default: return JsonPrint::kFailed;
    }
}

} // namespace

JsonPrint PrintJson(const cJSON *document, char *out, std::size_t capacity, std::size_t limit, std::size_t *length,
                    bool *outside_raw)
{
    *length = 0;
    if (!document || !out || capacity == 0) {
        return JsonPrint::kFailed;
    }
    // One byte of the capacity is kept for the closing NUL.
    Writer w(out, limit < capacity ? limit : capacity - 1);
    JsonPrint printed = PutValue(w, document);
    if (outside_raw) {
        *outside_raw = w.outside_raw || printed == JsonPrint::kHasNumber;
    }
    if (printed == JsonPrint::kPrinted) {
        out[w.Used()] = '\0';
        *length = w.Used();
    }
    return printed;
}
