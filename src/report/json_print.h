// A printer for the documents the module sends, with cJSON's unformatted
// output byte for byte, at a fraction of its cost: the printed text is most
// of the work of an event. cJSON checks the room left before every piece
// and scans each string twice, byte by byte; this one scans strings many
// bytes at a time and stops as soon as the text passes its limit.
#pragma once

#include <cstddef>

struct cJSON;

enum class JsonPrint {
    kPrinted,
    // Longer than the limit, or a value cJSON cannot print either (a raw
    // member without text, an item of no known type).
    kFailed,
    // A member of type number: left to cJSON, whose text for a double
    // depends on printf and the locale. The module's own integers are raw
    // text (report/json_helpers.h) and never get here.
    kHasNumber,
};

// Prints `document` into out (capacity bytes) with a closing NUL; the text
// is at most `limit` bytes and its length goes to *length. When
// outside_raw is given, it is set when the text holds raw text other than
// the module's integers: only such text can unbalance the structure (every
// string is escaped), so only such a message needs its brackets counted.
// It is set too when the document is left to cJSON (kHasNumber): unknown.
JsonPrint PrintJson(const cJSON *document, char *out, std::size_t capacity, std::size_t limit,
                    std::size_t *length, bool *outside_raw = nullptr);
