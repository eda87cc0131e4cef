#include "base/velkorprotect.h"
#include "intercept/process_starts.h"

#include <cstring>
#include <iterator>

#include "base/protect_time.h"
#include "intercept/call_arguments.h"
#include "intercept/intercept_rules.h"
#include "intercept/signal.h"
#include "intercept/wide_rules.h"
#include "intercept/wide_function.h"
#include "intercept/write_events.h"

namespace {

// A process start: counted, asked about at the threshold, logged; then
// the function's own handler runs unless the agent blocked it.
void RunAsCommand(const WideFunction &function, zend_execute_data *execute_data, zval *return_value,
                  const char *command)
{
    if (!ReportProcessStart(function.display, command, VG().log_all_commands > 0)) {
        RunOwnHandler(function, execute_data, return_value);
    }
}

const char *SendmailCommand(const char *extra, std::size_t extra_length, char *buffer, std::size_t size)
{
    const char *sendmail = INI_STR("sendmail_path");
    snprintf(buffer, size, "%s%s%.*s", sendmail ? sendmail : "", extra_length ? " " : "",
             static_cast<int>(extra_length), extra ? extra : "");
    return buffer;
}

bool Halted()
{
    return VG().halted != 0;
}

} // namespace

const char *JoinArgumentVector(HashTable *argv, const char *first, char *buffer, std::size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    buffer[0] = '\0';
    std::size_t used = first ? AppendShellWord(buffer, size, 0, first, std::strlen(first)) : 0;
    if (!argv) {
        return buffer;
    }
    zval *value;
    ZEND_HASH_FOREACH_VAL(argv, value) {
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) == IS_STRING) {
            used = AppendShellWord(buffer, size, used, Z_STRVAL_P(value), Z_STRLEN_P(value));
        } else if (Z_TYPE_P(value) == IS_LONG) {
            char number[24];
            int length = snprintf(number, sizeof number, ZEND_LONG_FMT, Z_LVAL_P(value));
            used = AppendShellWord(buffer, size, used, number, static_cast<std::size_t>(length));
        } else {
            // Converted by the function itself, which may run a script's
            // __toString(): only its type is shown.
            const char *type = zend_zval_type_name(value);
            char shown[32];
            int length = snprintf(shown, sizeof shown, "<%s>", type);
            used = AppendShellWord(buffer, size, used, shown, static_cast<std::size_t>(length));
        }
    } ZEND_HASH_FOREACH_END();
    return buffer;
}

bool ReportProcessStart(const char *function_name, const char *command, bool log)
{
    auto &g = VG();
    // Only the call that moves the count can reach the threshold.
    g.current_high_risk_count++;
    bool signal = ThresholdReached(g.current_high_risk_count, g.mod_high_risk_count);
    // A start that is neither signalled nor logged costs a count: reading
    // the clock would be most of it.
    if (!signal && !log) {
        return false;
    }
    timeval started;
    gettimeofday(&started, nullptr);
    const char *calling_file = zend_get_executed_filename();
    bool blocked = signal && SendSignalAndObey(calling_file, function_name, nullptr);
    if (!blocked && log) {
        SendCommandLog(calling_file, function_name, command);
    }
    AddProtectTime(started);
    return blocked;
}

void RunPcntlExec(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    if (Halted() || !CoerceStringArgument(execute_data, 0)) {
        return;
    }
    zval *path = Argument(execute_data, 0);
    zval *args = Argument(execute_data, 1);
    char command[kCommandTextSize];
    const char *text = nullptr;
    if (path && Z_TYPE_P(path) == IS_STRING) {
        text = JoinArgumentVector(args && Z_TYPE_P(args) == IS_ARRAY ? Z_ARRVAL_P(args) : nullptr, Z_STRVAL_P(path),
                                  command, sizeof command);
    }
    RunAsCommand(function, execute_data, return_value, text);
}

// mail($to, $subject, $message, $headers, $params) and mb_send_mail():
// PHP runs sendmail_path through the shell, with the script's extra
// parameters. A mail without them runs only the command the host set, and
// is left alone unless a putenv() changed what that command loads.
void RunMail(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    if (Halted() || !CoerceStringArgument(execute_data, 4)) {
        return;
    }
    zval *extra = Argument(execute_data, 4);
    bool has_extra = extra && Z_TYPE_P(extra) == IS_STRING && Z_STRLEN_P(extra) > 0;
    if (!has_extra && !VG().loader_environment_set) {
        RunOwnHandler(function, execute_data, return_value);
        return;
    }
    char command[kCommandTextSize];
    SendmailCommand(has_extra ? Z_STRVAL_P(extra) : nullptr, has_extra ? Z_STRLEN_P(extra) : 0, command,
                    sizeof command);
    RunAsCommand(function, execute_data, return_value, command);
}

// error_log($message, 1, $to) mails the message: sendmail runs.
void RunErrorLog(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    if (Halted()) {
        return;
    }
    zval *type = Argument(execute_data, 1);
    bool mails = type && (Z_TYPE_P(type) == IS_LONG || Z_TYPE_P(type) == IS_STRING ||
                          Z_TYPE_P(type) == IS_DOUBLE || Z_TYPE_P(type) == IS_TRUE) &&
                 zval_get_long(type) == 1;
    // Appending to a file (type 3) goes through the plain-files layer.
    if (!mails) {
        RunOwnHandler(function, execute_data, return_value);
        return;
    }
    char command[kCommandTextSize];
    RunAsCommand(function, execute_data, return_value, SendmailCommand(nullptr, 0, command, sizeof command));
}

// FFI (a script that calls into libc, system() and execve() included) and
// imap (whose mailbox names can run a command through rsh): every call.
void RunProcessCall(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    if (!Halted()) {
        RunAsCommand(function, execute_data, return_value, nullptr);
    }
}

void NoteEnvironmentChange(const char *text, std::size_t length)
{
    if (!ChangesWhatProcessesLoad(text, length)) {
        return;
    }
    auto &g = VG();
    g.loader_environment_set = 1;
    const char *equals = static_cast<const char *>(std::memchr(text, '=', length));
    std::size_t name_length = equals ? static_cast<std::size_t>(equals - text) : length;
    if (IsLoaderVariable(text, name_length) || name_length >= sizeof g.loader_names[0]) {
        return;
    }
    for (uint8_t i = 0; i < g.loader_name_count; i++) {
        if (std::strlen(g.loader_names[i]) == name_length && std::memcmp(g.loader_names[i], text, name_length) == 0) {
            return;
        }
    }
    if (g.loader_name_count < std::size(g.loader_names)) {
        std::memcpy(g.loader_names[g.loader_name_count], text, name_length);
        g.loader_names[g.loader_name_count][name_length] = '\0';
        g.loader_name_count++;
    }
}
