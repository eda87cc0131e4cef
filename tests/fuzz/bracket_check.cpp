// The structural check of a printed message before it goes out
// (CountBalancedBrackets). On any text: it must hold, and a raw BEL must
// fail it. When the input is JSON, the check is also run on cJSON's
// unformatted print of it, as the send path does: a printed document must
// pass, save for the one case the check cannot read (a string ending in a
// backslash, whose closing quote looks escaped).
#include <cjson/cJSON.h>
#include <cstring>

#include "agent/framing.h"
#include "support/fuzz_support.h"

namespace {

bool EndsInBackslash(const char *text)
{
    std::size_t length = text ? std::strlen(text) : 0;
    return length > 0 && text[length - 1] == '\\';
}

// Whether any key or string value ends in a backslash.
bool HasUnreadableString(const cJSON *item)
{
    for (; item; item = item->next) {
        if (EndsInBackslash(item->string)) {
            return true;
        }
        if (cJSON_IsString(item) && EndsInBackslash(item->valuestring)) {
            return true;
        }
        if (HasUnreadableString(item->child)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    char *text = fuzz::TerminatedCopy(data, size);
    bool balanced = CountBalancedBrackets(text);
    if (std::strchr(text, kBell)) {
        FUZZ_CHECK(!balanced);
    }

    cJSON *root = cJSON_Parse(text);
    if (root) {
        char *printed = cJSON_PrintUnformatted(root);
        if (printed) {
            // Control characters are printed escaped: no raw BEL.
            FUZZ_CHECK(std::strchr(printed, kBell) == nullptr);
            if (!HasUnreadableString(root)) {
                FUZZ_CHECK(CountBalancedBrackets(printed));
            }
            cJSON_free(printed);
        }
        cJSON_Delete(root);
    }
    std::free(text);
    return 0;
}
