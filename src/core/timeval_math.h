// Arithmetic on the module's time accumulators. Every accumulator is kept
// normalised (0 <= tv_usec <= 999999), so one carry or one borrow suffices.
#pragma once

#include <cstdint>
#include <sys/time.h>

void TimevalAdd(timeval &acc, const timeval &d);
timeval TimevalSub(const timeval &later, const timeval &earlier);
bool TimevalGreater(const timeval &a, const timeval &b);
bool TimevalLess(const timeval &a, const timeval &b);
int64_t timeval_to_milliseconds(const timeval *tv);

// Folds one duration into a longest/shortest/sum triple. A shortest value
// below one millisecond counts as not yet set.
void FoldDuration(timeval &longest, timeval &shortest, timeval &total, const timeval &d);
