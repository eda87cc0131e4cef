// Signals from watched calls: an event that waits for the agent's verdict.
#pragma once

struct cJSON;

// Adds a caller's own members to a signal, after the common fields.
using SignalMembers = void (*)(cJSON *event);

// Sends a signal (with `flag` set true before the common fields, when
// given, and the members `add_members` adds after them) and acts on the
// verdict. True when the call must not run: the agent blocked it and the
// script is halted, or agent code in the answer is ending the script. A
// signal that does not wait has no verdict to obey; without with_backtrace
// the event has no "backtrace" member.
bool SendSignalAndObey(const char *calling_file, const char *function_name, const char *flag,
                       bool with_backtrace = true, bool wait = true, SignalMembers add_members = nullptr);

// A change to an existing file counts toward the create/mutate threshold;
// the change that reaches it raises the signal, before it happens. True
// when the agent blocked it.
bool CountChange(const char *calling_file, const char *function_name);

// A write to (or, with `deletion`, a removal of) the running script
// itself, at `path`, signalled when the agent asked for it. True when the
// agent blocked it.
bool CheckSelfWrite(const char *path, const char *calling_file, const char *function_name, bool deletion);
