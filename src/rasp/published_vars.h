// The variables an evaluation publishes to the agent's code: globals named
// "__vsad_...", which the code reads and writes through $GLOBALS. Each
// name's entry in the global symbol table points to a slot of the module's
// own, as the entries of a script's compiled variables point to theirs, so
// that publishing and withdrawing a variable is a write to its slot, with
// no change to the table: an empty slot is a variable that is not there
// (isset(), $GLOBALS, get_defined_vars() and count() all pass it by).
//
// Whatever a name held when an evaluation starts (a variable of the
// script's own by that name, or an outer evaluation's value) is set aside
// for the evaluation and put back when it ends.
#pragma once

#include "base/velkorprotect.h"

enum PublishedVariable : int {
    kPublishedSettings,
    kPublishedRequestId,
    kPublishedRaspToken,
    kPublishedFunctionName,
    kPublishedAction,
    kPublishedRasp,
    kPublishedArgs,
    kPublishedVariables,
};

// What an evaluation set aside; plain data on the caller's stack.
struct PublishedSetAside {
    zval values[kPublishedVariables];
};

// At start-up: the names and constant values, interned for the process.
void StartPublishedVariables();

// Publishes one evaluation: the settings text, request id and token, the
// function's name ("rinit" at request start), "none" and "{}" for the
// verdict, and the arguments (an array moved in) or none.
void PublishEvaluation(PublishedSetAside &aside, const char *function_name, zval *args);
// The value the agent's code left in a variable (references followed), or
// null when it is not set.
zval *PublishedValue(PublishedVariable variable);
// Empties every variable and puts back what was set aside. Values are
// released last, so that a destructor this runs finds the table whole.
void WithdrawEvaluation(PublishedSetAside &aside);

// At request end: the module's entries leave the symbol table, and its
// slots and strings are released.
void ReleasePublishedVariables();
