/*
 * Turns PHP values and the call stack into cJSON trees while keeping a running estimate of the
 * JSON bytes they add, so each dump can stop once the estimate reaches max_bytes_in_json.
 * DumpPhpNode dispatches by type, sending strings through the length limits of value_limits and
 * arrays through DumpArray, which calls DumpPhpNode again one level deeper. DumpPhpBackTrace
 * fetches the engine's backtrace and hands each frame to DumpPhpBackTraceObject, which first
 * replaces secret-named arguments and then dumps the frame's members with hide_secrets set. Every
 * returned count is an estimate, not a measured length.
 */
#include "base/velkorprotect.h"
#include "report/value_dump.h"

#include <cjson/cJSON.h>
#include <cstdio>

#include "report/json_helpers.h"
#include "report/secret_names.h"
#include "report/value_limits.h"

extern "C" {
#include "zend_attributes.h"
#include "zend_builtin_functions.h"
}

namespace {

// Ten frames are fetched from the engine; at most five of them are written, counted as
// DumpPhpBackTrace describes.
constexpr int kBacktraceFetchLimit = 10;
constexpr int kBacktraceFrameLimit = 5;

// Frames of the module's own RASP code never show in a backtrace.
constexpr char kRaspClass[] = "VKRSecRASPModules";
// Compared as a whole string, so a path that merely ends in this name does not match.
constexpr char kRaspCodeName[] = "__velkor_rasp_eval.php";

// Zero for a nameless element (an item of a JSON array), so its cost counts the value only.
uint32_t NameLength(const char *name)
{
    return name ? static_cast<uint32_t>(strlen(name)) : 0;
}

// Returns name + text + 6, the estimate used for a quoted string member; e.g. name "pwd" with
// "(secret)" costs 3 + 8 + 6 = 17.
uint32_t DumpToken(cJSON *container, const char *name, const char *token)
{
    cJSON_AddItemToObjectOrArray(container, name, CreateText(token));
    return NameLength(name) + static_cast<uint32_t>(strlen(token)) + 6;
}

// The first element decides the kind: a string key makes a JSON object, an integer key a JSON
// array. Once it is an object, later integer keys get no_N_key names, N counting elements from 1;
// once it is an array, later string keys are dropped as names. Returns the members' estimate plus
// name + 5.
uint32_t DumpArray(cJSON *container, const char *name, HashTable *array, int depth, bool hide_secrets)
{
    // An empty array adds no member and costs 0.
    if (zend_hash_num_elements(array) == 0) {
        return 0;
    }
    uint32_t budget = VG().max_bytes_in_json;
    cJSON *json = nullptr;
    uint32_t total = 0;
    int count = 0;
    zend_ulong index;
    zend_string *key;
    zval *element;
    // The _IND form follows indirect slots to their values and skips undefined ones.
    ZEND_HASH_FOREACH_KEY_VAL_IND(array, index, key, element) {
        (void)index;
        count++;
        if (!json) {
            json = key ? cJSON_CreateObject() : cJSON_CreateArray();
            if (!json) {
                return 0;
            }
        }
        // Eleven bytes hold "no_", three digits, "_key" and the NUL; snprintf cuts longer counts,
        // e.g. 1000 gives "no_1000_ke".
        char numbered[11];
        const char *element_name = nullptr;
        if (cJSON_IsObject(json)) {
            if (key) {
                element_name = ZSTR_VAL(key);
            } else {
                NumberedKeyName(count, numbered);
                element_name = numbered;
            }
        }
        // Only string keys are tested, so elements with integer keys are never replaced by the
        // marker.
        if (hide_secrets && key && IsSecretName(ZSTR_VAL(key), ZSTR_LEN(key))) {
            total += DumpToken(json, element_name, kSecretMarker);
        } else if (depth - 1 > 0) {
            total += DumpPhpNode(json, element_name, element, depth - 1, hide_secrets);
        }
        // Tested after adding, so the element that reaches the budget is still kept and later ones
        // are dropped.
        if (total >= budget) {
            break;
        }
    } ZEND_HASH_FOREACH_END();
    // Reached when the loop visited no element, so nothing was created.
    if (!json) {
        return 0;
    }
    cJSON_AddItemToObjectOrArray(container, name, json);
    return total + NameLength(name) + 5;
}

// Empty strings never match, whatever text is given.
bool IsStringEqual(zval *value, const char *text)
{
    return Z_TYPE_P(value) == IS_STRING && Z_STRLEN_P(value) > 0 && strcmp(Z_STRVAL_P(value), text) == 0;
}

// The function a backtrace frame names, when it can be found without
// loading anything.
const zend_function *FrameFunction(HashTable *frame)
{
    // Without a string "function" member there is no function whose parameter names could be read.
    zval *function = zend_hash_find(frame, ZSTR_KNOWN(ZEND_STR_FUNCTION));
    if (!function || Z_TYPE_P(function) != IS_STRING) {
        return nullptr;
    }
    HashTable *functions = EG(function_table);
    zval *class_name = zend_hash_find(frame, ZSTR_KNOWN(ZEND_STR_CLASS));
    if (class_name && Z_TYPE_P(class_name) == IS_STRING) {
        // A class not loaded yet is not autoloaded; its frame then gets no function and its
        // arguments stay as they are.
        zend_class_entry *ce = zend_lookup_class_ex(Z_STR_P(class_name), nullptr, ZEND_FETCH_CLASS_NO_AUTOLOAD);
        if (!ce) {
            return nullptr;
        }
        functions = &ce->function_table;
    }
    // The name is looked up lower-cased, as function tables are keyed.
    return static_cast<const zend_function *>(
        zend_hash_str_find_ptr_lc(functions, Z_STRVAL_P(function), Z_STRLEN_P(function)));
}

// The name of parameter `i` (the variadic one past the last), or false.
bool ParameterName(const zend_function *function, uint32_t i, const char **name, std::size_t *length)
{
    // An argument past the declared parameters takes the variadic parameter's name, kept at index
    // num_args; e.g. f($a, ...$rest) called with four arguments reads indexes 1 to 3 all as
    // "rest". Without a variadic parameter such an argument has no name.
    uint32_t count = function->common.num_args;
    if (i >= count) {
        if (!(function->common.fn_flags & ZEND_ACC_VARIADIC)) {
            return false;
        }
        i = count;
    }
    if (!function->common.arg_info) {
        return false;
    }
    // User functions keep names as zend_string; internal ones as C strings in their own arg_info
    // layout, hence the cast.
    if (function->type == ZEND_USER_FUNCTION) {
        const zend_string *spelled = function->op_array.arg_info[i].name;
        *name = ZSTR_VAL(spelled);
        *length = ZSTR_LEN(spelled);
    } else {
        *name = reinterpret_cast<const zend_internal_arg_info *>(function->internal_function.arg_info)[i].name;
        *length = *name ? strlen(*name) : 0;
    }
    return *name != nullptr;
}

// Arguments whose parameter names look like secrets are replaced by the
// marker in the frame, a copy made for the event.
void HideSecretArguments(zval *frame)
{
    // Frames without a non-empty args array are left as they are.
    zval *args = zend_hash_find(Z_ARRVAL_P(frame), ZSTR_KNOWN(ZEND_STR_ARGS));
    if (!args || Z_TYPE_P(args) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(args)) == 0) {
        return;
    }
    const zend_function *function = FrameFunction(Z_ARRVAL_P(frame));
    if (!function) {
        return;
    }
    // Gives the frame its own args array when it is shared, so writing the marker changes no other
    // holder of that array.
    SEPARATE_ARRAY(args);
    uint32_t i = 0;
    zval *arg;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(args), arg) {
        const char *name;
        std::size_t length;
        if (ParameterName(function, i, &name, &length) && IsSecretName(name, length)) {
            // The old value is released before its slot is overwritten with the marker string.
            zval_ptr_dtor(arg);
            ZVAL_STRINGL(arg, kSecretMarker, sizeof kSecretMarker - 1);
        }
        i++;
    } ZEND_HASH_FOREACH_END();
}

} // namespace

// Shortens the text only when its member name has a limit, and returns name + stored length, to
// which DumpPhpNode adds 6. A null text adds nothing and costs 0.
uint32_t DumpStringWithMaxLength(cJSON *container, const char *name, const char *text)
{
    if (!text) {
        return 0;
    }
    uint32_t limit = 0;
    char shortened[kShortenedBufferSize];
    const char *stored = StringLimitFor(VG(), name, &limit) ? ShortenString(text, limit, shortened) : text;
    cJSON_AddItemToObjectOrArray(container, name, CreateText(stored));
    return NameLength(name) + static_cast<uint32_t>(strlen(stored));
}

uint32_t DumpPhpNode(cJSON *container, const char *name, zval *value, int depth, bool hide_secrets)
{
    // Null and both booleans are estimated at name + 4.
    uint32_t k = NameLength(name);
    switch (Z_TYPE_P(value)) {
    case IS_NULL:
        cJSON_AddItemToObjectOrArray(container, name, cJSON_CreateNull());
        return k + 4;
    case IS_FALSE:
    case IS_TRUE:
        cJSON_AddItemToObjectOrArray(container, name, cJSON_CreateBool(Z_TYPE_P(value) == IS_TRUE));
        return k + 4;
    case IS_LONG:
        cJSON_AddItemToObjectOrArray(container, name, CreateInteger(Z_LVAL_P(value)));
        return IntegerCost(k, Z_LVAL_P(value));
    // Doubles are sent as "%f" text, a string member shortened as strings are; e.g. 1.5 becomes
    // "1.500000".
    case IS_DOUBLE: {
        // The largest double printed with %f has a few hundred digits, which 512 bytes hold.
        char text[512];
        snprintf(text, sizeof text, "%f", Z_DVAL_P(value));
        return DumpStringWithMaxLength(container, name, text) + 6;
    }
    case IS_STRING:
        return DumpStringWithMaxLength(container, name, Z_STRVAL_P(value)) + 6;
    case IS_ARRAY:
        // The depth is lowered inside DumpArray, per element.
        return DumpArray(container, name, Z_ARRVAL_P(value), depth, hide_secrets);
    case IS_OBJECT:
        // What the engine put in place of a #[\SensitiveParameter] argument.
        if (Z_OBJCE_P(value) == zend_ce_sensitive_parameter_value) {
            return DumpToken(container, name, kSecretMarker);
        }
        // Objects, resources and references are sent as their kind only, never their contents.
        return DumpToken(container, name, "(object)");
    case IS_RESOURCE:
        return DumpToken(container, name, "(resource)");
    case IS_REFERENCE:
        return DumpToken(container, name, "(reference)");
    default:
        return DumpToken(container, name, "(unknown)");
    }
}

// True when the frame counts as written, which includes a frame that is not an array or has no
// members, though nothing is added for it. False, with nothing added, when depth is below 1, the
// budget is already reached, or the frame belongs to the RASP code.
bool DumpPhpBackTraceObject(cJSON *backtrace, zval *frame, int depth, uint32_t *total)
{
    uint32_t budget = VG().max_bytes_in_json;
    if (depth < 1 || *total >= budget) {
        return false;
    }
    if (Z_TYPE_P(frame) != IS_ARRAY) {
        return true;
    }
    // Done before any member is read, so the args member below is dumped with the markers already
    // in place.
    HideSecretArguments(frame);
    cJSON *object = nullptr;
    uint32_t label_length = 0;
    bool hidden = false;
    zend_ulong index;
    zend_string *key;
    zval *member;
    ZEND_HASH_FOREACH_KEY_VAL_IND(Z_ARRVAL_P(frame), index, key, member) {
        char numbered[24];
        // name points at numbered, which is filled just below, before it is read.
        const char *name = key ? ZSTR_VAL(key) : numbered;
        if (!key) {
            snprintf(numbered, sizeof numbered, ZEND_ULONG_FMT, index);
        }
        if (!object) {
            object = cJSON_CreateObject();
            if (!object) {
                return false;
            }
            // The first member's name length, plus 2, is charged once the frame is added; e.g. a
            // frame whose first member is "file" costs 6 more.
            label_length = static_cast<uint32_t>(strlen(name));
        }
        // A RASP class or the RASP file, either one, hides the whole frame.
        if (key && ((zend_string_equals_literal(key, "class") && IsStringEqual(member, kRaspClass)) ||
                    (zend_string_equals_literal(key, "file") && IsStringEqual(member, kRaspCodeName)))) {
            hidden = true;
        }
        // The frame's object and its call type are never sent.
        if (key && (zend_string_equals_literal(key, "object") || zend_string_equals_literal(key, "type"))) {
            continue;
        }
        *total += DumpPhpNode(object, name, member, depth - 1, true);
        // The member that reaches the budget is kept; later members of the frame are dropped.
        if (*total >= budget) {
            break;
        }
    } ZEND_HASH_FOREACH_END();
    if (!object) {
        return true;
    }
    // Deleted only after the loop, so every member already dumped into it is discarded as well.
    if (hidden) {
        cJSON_Delete(object);
        return false;
    }
    cJSON_AddItemToArray(backtrace, object);
    *total += label_length + 2;
    return true;
}

void DumpPhpBackTrace(cJSON *event, int depth, int skip)
{
    zval stack;
    // The engine leaves out the first skip frames itself and returns at most ten.
    zend_fetch_debug_backtrace(&stack, skip, DEBUG_BACKTRACE_PROVIDE_OBJECT, kBacktraceFetchLimit);
    // A result that is not an array is released and no backtrace member is added.
    if (Z_TYPE(stack) != IS_ARRAY) {
        zval_ptr_dtor(&stack);
        return;
    }
    cJSON *frames = cJSON_CreateArray();
    uint32_t total = 0;
    int written = 0;
    zval *frame;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(stack), frame) {
        // Only frames counted as written move toward the limit of five, while the byte total is
        // shared by all frames; once it is reached every further frame is refused.
        if (DumpPhpBackTraceObject(frames, frame, depth, &total) && ++written >= kBacktraceFrameLimit) {
            break;
        }
    } ZEND_HASH_FOREACH_END();
    // Added even when every frame was refused, as an empty array.
    cJSON_AddItemToObject(event, "backtrace", frames);
    zval_ptr_dtor(&stack);
}
