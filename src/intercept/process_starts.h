// Process starts beyond the six command functions: pcntl_exec(), mail()
// and mb_send_mail() with extra parameters for sendmail, error_log() by
// mail, FFI (a script that calls libc itself), imap_open() and
// imap_mail(); and any process start after a putenv() of a variable that
// changes what the child loads.
#pragma once

#include <cstddef>

extern "C" {
#include "zend_types.h"
}

inline constexpr std::size_t kCommandTextSize = 2048;

// The strings of `argv` (null: none), after `first` when given, as a shell
// would show them, in buffer; values that are not strings show as their
// type.
const char *JoinArgumentVector(HashTable *argv, const char *first, char *buffer, std::size_t size);

// Counts a process start toward the high-risk threshold, asks the agent
// when it is reached, and logs the command when `log` says so (command
// logging is on and the call names a command), timed as the module's own
// work. True when the call must not run: the agent blocked it.
bool ReportProcessStart(const char *function_name, const char *command, bool log);

struct WideFunction;

// The runners of the replaced functions (intercept/wide_table.h).
void RunPcntlExec(const WideFunction &function, zend_execute_data *execute_data, zval *return_value);
void RunMail(const WideFunction &function, zend_execute_data *execute_data, zval *return_value);
void RunErrorLog(const WideFunction &function, zend_execute_data *execute_data, zval *return_value);
void RunProcessCall(const WideFunction &function, zend_execute_data *execute_data, zval *return_value);

// putenv() of a variable that changes what a child process loads.
void NoteEnvironmentChange(const char *text, std::size_t length);
