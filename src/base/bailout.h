// State that must be put right when PHP code run by the module ends in a
// bailout. A fatal error, a compile error or the time limit unwinds by
// longjmp straight to the engine's outer handler, past every statement that
// follows the call, so a flag set around the call would stay set for the
// rest of the process. (Request memory needs no such care: the engine
// drops the whole request heap after a bailout.)
#pragma once

#include <cstdint>

#include "base/velkorprotect.h"

// Runs body(); when it bails out, runs undo() and passes the bailout on to
// the engine, which ends the request as it would have. Kept out of line so
// that setjmp lives in a frame of its own: the callers' variables that
// body() changes are then never left indeterminate by the longjmp. Neither
// callable may hold anything with a destructor.
template <typename Body, typename Undo>
[[gnu::noinline]] void OnBailout(Body &&body, Undo &&undo)
{
    zend_try {
        body();
    } zend_catch {
        undo();
        zend_bailout();
    } zend_end_try();
}

// Runs body() with `flag` set to 1; the flag has its earlier value again
// however body() ends, a bailout included (so a nested use leaves the
// outer one's flag set).
template <typename Body>
void WithFlagSet(uint8_t &flag, Body &&body)
{
    const uint8_t before = flag;
    flag = 1;
    OnBailout(body, [&flag, before] { flag = before; });
    flag = before;
}
