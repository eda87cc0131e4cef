#include "rasp/published_vars.h"

#include <cstring>
#include <initializer_list>
#include <sys/random.h>

#include "requests/request_fields.h"

// This request's slots and the strings published in them, request memory
// (the globals record holds the pointer).
struct PublishedState {
    zval slots[kPublishedVariables];
    // Where each name's entry was last seen in the symbol table (bucket
    // number + 1; 0 when not known): usually it is still there.
    uint32_t where[kPublishedVariables];
    zend_string *settings;
    uint32_t settings_generation;
    zend_string *request_id;
    zend_string *function_name;
    uint64_t token_state[2];
};

namespace {

constexpr const char *kNames[kPublishedVariables] = {
    "__vsad_settings", "__vsad_request_id", "__vsad_rasp_token", "__vsad_intercepted_fn_name",
    "__vsad_action", "__vsad_rasp", "__vsad_intercepted_fn_args",
};

// Interned for the whole process at start-up.
zend_string *names[kPublishedVariables];
zend_string *no_action;
zend_string *no_detail;

PublishedState &State(VelkorGlobals &g)
{
    if (!g.published) {
        auto *state = static_cast<PublishedState *>(ecalloc(1, sizeof(PublishedState)));
        if (getrandom(state->token_state, sizeof state->token_state, GRND_NONBLOCK) !=
            static_cast<ssize_t>(sizeof state->token_state)) {
            state->token_state[0] = static_cast<uint64_t>(rand()) << 32 ^ static_cast<uint64_t>(rand());
            state->token_state[1] = reinterpret_cast<uintptr_t>(state) ^ static_cast<uint64_t>(time(nullptr));
        }
        state->token_state[1] |= 1;
        g.published = state;
    }
    return *g.published;
}

// xoroshiro128+: a token needs no system call per evaluation, only a state
// the script cannot see, drawn from the kernel once per request.
uint64_t NextRandom(uint64_t state[2])
{
    uint64_t s0 = state[0];
    uint64_t s1 = state[1];
    uint64_t result = s0 + s1;
    s1 ^= s0;
    state[0] = ((s0 << 24) | (s0 >> 40)) ^ s1 ^ (s1 << 16);
    state[1] = (s1 << 37) | (s1 >> 27);
    return result;
}

// "00" to "ff", two characters for each value of a byte.
constexpr auto kHexPairs = [] {
    struct Pairs {
        char text[512];
    } pairs = {};
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 256; i++) {
        pairs.text[2 * i] = kHex[i >> 4];
        pairs.text[2 * i + 1] = kHex[i & 15];
    }
    return pairs;
}();

// A fresh token in the form of a UUID: 32 random hex digits and 4 dashes.
void NewToken(uint64_t state[2], char out[37])
{
    uint64_t bits[2] = {NextRandom(state), NextRandom(state)};
    unsigned char bytes[16];
    std::memcpy(bytes, bits, sizeof bytes);
    char hex[32];
    for (int i = 0; i < 16; i++) {
        std::memcpy(hex + 2 * i, kHexPairs.text + 2 * bytes[i], 2);
    }
    std::memcpy(out, hex, 8);
    std::memcpy(out + 9, hex + 8, 4);
    std::memcpy(out + 14, hex + 12, 4);
    std::memcpy(out + 19, hex + 16, 4);
    std::memcpy(out + 24, hex + 20, 12);
    out[8] = out[13] = out[18] = out[23] = '-';
    out[36] = '\0';
}

// A request string kept while its text stays the same.
zend_string *Kept(zend_string *&kept, const char *text)
{
    std::size_t length = std::strlen(text);
    if (!kept || !zend_string_equals_cstr(kept, text, length)) {
        if (kept) {
            zend_string_release(kept);
        }
        kept = zend_string_init(text, length, 0);
    }
    return kept;
}

zend_string *SettingsText(VelkorGlobals &g, PublishedState &s)
{
    if (!s.settings || s.settings_generation != g.settings_generation) {
        if (s.settings) {
            zend_string_release(s.settings);
            s.settings = nullptr;
        }
        // No settings text (it could not be printed) is published as empty.
        const char *text = g.settings ? g.settings : "";
        s.settings = zend_string_init(text, std::strlen(text), 0);
        s.settings_generation = g.settings_generation;
    }
    return s.settings;
}

bool IsOwnEntry(const Bucket *bucket, const zval *slot, const zend_string *name)
{
    return bucket->key == name && Z_TYPE(bucket->val) == IS_INDIRECT && Z_INDIRECT(bucket->val) == slot;
}

// The zval a name's entry leads to: the module's slot, or the script's own
// variable by that name (its compiled variable, or the value in the
// table). A name with no entry gets one that points to the slot; the slot
// is emptied without releasing what it held, as an entry that was taken
// from it (a script's compiled variable attached by that name, with the
// slot's value) owns that value now.
[[gnu::always_inline]] inline zval *Target(PublishedState &s, int i)
{
    HashTable *table = &EG(symbol_table);
    uint32_t at = s.where[i];
    if (EXPECTED(at && at <= table->nNumUsed && IsOwnEntry(table->arData + (at - 1), &s.slots[i], names[i]))) {
        return &s.slots[i];
    }
    zval *entry = zend_hash_find_known_hash(table, names[i]);
    if (!entry) {
        ZVAL_UNDEF(&s.slots[i]);
        zval indirect;
        ZVAL_INDIRECT(&indirect, &s.slots[i]);
        entry = zend_hash_add_new(table, names[i], &indirect);
    }
    s.where[i] = static_cast<uint32_t>(reinterpret_cast<Bucket *>(entry) - table->arData) + 1;
    return Z_TYPE_P(entry) == IS_INDIRECT ? Z_INDIRECT_P(entry) : entry;
}

[[gnu::always_inline]] inline void Put(PublishedState &s, PublishedSetAside &aside, int i, zval *value)
{
    zval *target = Target(s, i);
    ZVAL_COPY_VALUE(&aside.values[i], target);
    ZVAL_COPY_VALUE(target, value);
}

void PutString(PublishedState &s, PublishedSetAside &aside, int i, zend_string *text)
{
    zval value;
    ZVAL_STR_COPY(&value, text);
    Put(s, aside, i, &value);
}

} // namespace

void StartPublishedVariables()
{
    for (int i = 0; i < kPublishedVariables; i++) {
        names[i] = zend_string_init_interned(kNames[i], std::strlen(kNames[i]), 1);
    }
    no_action = zend_string_init_interned("none", sizeof "none" - 1, 1);
    no_detail = zend_string_init_interned("{}", sizeof "{}" - 1, 1);
}

void PublishEvaluation(PublishedSetAside &aside, const char *function_name, zval *args)
{
    auto &g = VG();
    PublishedState &s = State(g);
    NewToken(s.token_state, g.rasp_token);
    PutString(s, aside, kPublishedSettings, SettingsText(g, s));
    PutString(s, aside, kPublishedRequestId, Kept(s.request_id, RequestId(g)));
    zval token;
    ZVAL_STRINGL(&token, g.rasp_token, sizeof g.rasp_token - 1);
    Put(s, aside, kPublishedRaspToken, &token);
    PutString(s, aside, kPublishedFunctionName, Kept(s.function_name, function_name));
    PutString(s, aside, kPublishedAction, no_action);
    PutString(s, aside, kPublishedRasp, no_detail);
    zval none;
    ZVAL_UNDEF(&none);
    Put(s, aside, kPublishedArgs, args ? args : &none);
}

zval *PublishedValue(PublishedVariable variable)
{
    zval *value = Target(State(VG()), variable);
    ZVAL_DEREF(value);
    return Z_ISUNDEF_P(value) ? nullptr : value;
}

void WithdrawEvaluation(PublishedSetAside &aside)
{
    PublishedState &s = State(VG());
    zval ours[kPublishedVariables];
    for (int i = 0; i < kPublishedVariables; i++) {
        zval *target = Target(s, i);
        ZVAL_COPY_VALUE(&ours[i], target);
        ZVAL_COPY_VALUE(target, &aside.values[i]);
    }
    for (zval &value : ours) {
        zval_ptr_dtor(&value);
    }
}

void ReleasePublishedVariables()
{
    auto &g = VG();
    PublishedState *s = g.published;
    if (!s) {
        return;
    }
    g.published = nullptr;
    for (int i = 0; i < kPublishedVariables; i++) {
        zval *entry = zend_hash_find_known_hash(&EG(symbol_table), names[i]);
        if (entry && Z_TYPE_P(entry) == IS_INDIRECT && Z_INDIRECT_P(entry) == &s->slots[i]) {
            zval value;
            ZVAL_COPY_VALUE(&value, &s->slots[i]);
            ZVAL_UNDEF(&s->slots[i]);
            zend_hash_del(&EG(symbol_table), names[i]);
            zval_ptr_dtor(&value);
        }
    }
    for (zend_string *text : {s->settings, s->request_id, s->function_name}) {
        if (text) {
            zend_string_release(text);
        }
    }
    efree(s);
}
