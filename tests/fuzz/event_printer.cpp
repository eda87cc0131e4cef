// The module's own printer of events (PrintJson). Every event carries
// texts a script or a visitor chose (arguments, paths, the user agent), so
// on any document parsed from the input it must give cJSON's unformatted
// text byte for byte, keep to its limit, and say whether the text holds raw
// text other than the module's integers (the only text that can unbalance
// a message). The first input byte picks a limit and what to turn into raw
// members; the rest is the JSON document.
#include <cjson/cJSON.h>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "report/json_helpers.h"
#include "report/json_print.h"
#include "support/fuzz_support.h"

namespace {

// Whole numbers become the module's integer members (raw text), as its own
// events hold them; other numbers stay numbers, which the printer leaves
// to cJSON.
// The module's integer for a whole number, or null.
cJSON *AsModuleInteger(const cJSON *item)
{
    if (!cJSON_IsNumber(item) || item->valuedouble != std::floor(item->valuedouble) ||
        !(std::fabs(item->valuedouble) < 9e15)) {
        return nullptr;
    }
    return CreateInteger(static_cast<long long>(item->valuedouble));
}

void IntegersAsRawText(cJSON *parent)
{
    for (cJSON *item = parent->child; item;) {
        cJSON *next = item->next;
        if (cJSON *integer = AsModuleInteger(item)) {
            // The member keeps its key.
            integer->string = item->string;
            item->string = nullptr;
            cJSON_ReplaceItemViaPointer(parent, item, integer);
        } else {
            IntegersAsRawText(item);
        }
        item = next;
    }
}

bool HoldsNumber(const cJSON *item)
{
    for (; item; item = item->next) {
        if (cJSON_IsNumber(item) || HoldsNumber(item->child)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz::InputReader input(data, size);
    uint8_t options = input.Byte();
    std::string json = input.Bytes(size);
    cJSON *root = cJSON_Parse(json.c_str());
    if (!root) {
        return 0;
    }
    if (options & 1) {
        if (cJSON *integer = AsModuleInteger(root)) {
            cJSON_Delete(root);
            root = integer;
        } else {
            IntegersAsRawText(root);
        }
    }
    // A raw member of the input's own text, as a script's message is added.
    std::string raw = json.substr(0, (options >> 1) & 7);
    if ((options & 0x10) && cJSON_IsObject(root)) {
        cJSON_AddRawToObject(root, "rasp", raw.c_str());
    }

    char *expected = cJSON_PrintUnformatted(root);
    std::vector<char> out(json.size() * 8 + 256);
    std::size_t length = 0;
    bool outside_raw = false;
    JsonPrint printed = PrintJson(root, out.data(), out.size(), out.size() - 1, &length, &outside_raw);
    bool added_raw = (options & 0x10) && cJSON_IsObject(root);
    if (HoldsNumber(root)) {
        FUZZ_CHECK(printed == JsonPrint::kHasNumber);
        FUZZ_CHECK(outside_raw);
    } else if (expected) {
        FUZZ_CHECK(printed == JsonPrint::kPrinted);
        FUZZ_CHECK(length == std::strlen(expected));
        FUZZ_CHECK(std::memcmp(out.data(), expected, length) == 0 && out[length] == '\0');
        FUZZ_CHECK(outside_raw == added_raw);

        // One byte short of the text, the printer refuses it; at its length
        // it gives the same text.
        if (length > 0) {
            std::size_t cut = 0;
            FUZZ_CHECK(PrintJson(root, out.data(), out.size(), length - 1, &cut) == JsonPrint::kFailed);
        }
        std::size_t exact = 0;
        FUZZ_CHECK(PrintJson(root, out.data(), length + 1, length, &exact) == JsonPrint::kPrinted);
        FUZZ_CHECK(exact == length && std::memcmp(out.data(), expected, length) == 0);
    }
    cJSON_free(expected);
    cJSON_Delete(root);
    return 0;
}
