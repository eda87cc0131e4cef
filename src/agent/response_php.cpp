// Runs the PHP code of a verdict inside the script and takes the verdict
// from the $velkor_action of the scope the code ran in.
#include "base/velkorprotect.h"
#include "agent/response.h"
#include "agent/agent_code.h"
#include "base/bailout.h"

#include <cstring>

namespace {

// Shortest code worth evaluating; "<?php ?>" leaves a single blank.
constexpr std::size_t kMinimumCodeLength = 7;

constexpr char kActionName[] = "velkor_action";
constexpr std::size_t kActionNameLength = sizeof kActionName - 1;

// Only what the agent's code sets may count as its verdict: a value left
// from an earlier verdict, or one the script set itself, must not. The
// global goes too, since code inside a function may set the verdict there.
void ClearVelkorAction(zend_array *scope)
{
    zend_hash_str_del_ind(scope, kActionName, kActionNameLength);
    if (scope != &EG(symbol_table)) {
        zend_hash_str_del_ind(&EG(symbol_table), kActionName, kActionNameLength);
    }
}

// The scope the code ran in decides; inside a function, a global set
// through $GLOBALS is taken when the local is not set. Code that declared
// `global $velkor_action` has a local that refers to the global.
bool ReadVelkorAction(zend_array *scope, int32_t *action)
{
    zval *value = zend_hash_str_find_ind(scope, kActionName, kActionNameLength);
    if (!value && scope != &EG(symbol_table)) {
        value = zend_hash_str_find_ind(&EG(symbol_table), kActionName, kActionNameLength);
    }
    if (!value) {
        return false;
    }
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) != IS_LONG || Z_LVAL_P(value) < 0 || Z_LVAL_P(value) > 2) {
        return false;
    }
    *action = static_cast<int32_t>(Z_LVAL_P(value));
    return true;
}

} // namespace

bool GetResponseFromPhp(AgentResponse *record)
{
    auto &g = VG();
    // Agent code never runs from a call the agent's code made itself.
    if (CalledByAgentCode(EG(current_execute_data)) || !record->php_code ||
        std::strlen(record->php_code) < kMinimumCodeLength) {
        record->action = kVerdictNone;
        return false;
    }
    bool ran = false;
    bool decided = false;
    int32_t action = kVerdictNone;
    // Module reports are held back while agent code runs; a fatal error in
    // the code must not leave them held back for the rest of the process.
    WithFlagSet(g.in_eval, [&] {
        // Clearing can run a destructor, which is PHP code too.
        ClearVelkorAction(AgentCodeScope());
        ran = EvalAgentCode(record->php_code, kVerdictCodeName);
        decided = ran && ReadVelkorAction(AgentCodeScope(), &action);
    });
    record->action = decided ? action : kVerdictNone;
    if (ran && !decided) {
        g.stats.invalid_return_value_agent_supplied_function++;
    }
    return decided;
}
