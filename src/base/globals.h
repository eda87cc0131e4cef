// The per-thread module globals record. Plain data only: the engine
// zero-fills it for every interpreter thread, and it must stay usable from
// code that is built and unit-tested without PHP.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "base/request_id.h"
#include "base/hook_slots.h"
#include "base/watch_item.h"

// Where a request's URI and client address come from
// (requests/request_fields.h).
enum RequestFieldsSource : uint8_t {
    kFieldsNone,               // the CLI: no URI, no client
    kFieldsByLookup,           // the server API's lookup (FastCGI, FPM)
    kFieldsFromEnvironment,    // plain CGI: the process environment, which
                               // is what its lookup reads
    kFieldsUriInRequestInfo,   // the built-in server: the URI from its request
                               // record, the client from $_SERVER
    kFieldsFromServerArray,    // $_SERVER, built when first needed
};

struct VelkorStats {
    time_t start;
    uint32_t intercepted_calls;
    uint32_t total_deposits;
    uint32_t total_activations;
    uint32_t total_signals;
    uint32_t total_wait_for_response_module;
    uint32_t total_wait_for_response_signal;
    uint32_t total_wait_for_response_rasp_direct;
    uint32_t failed_stat_calls;
    uint32_t failed_json_print_buffer_unknown;
    uint32_t failed_json_print_buffer_imbalanced;
    uint32_t invalid_return_value_agent_supplied_function;
    uint32_t total_agent_requests;
    uint32_t total_timeout_wfa_module;
    uint32_t total_timeout_wfa_rasp_direct;
    uint32_t total_timeout_wfa_signal;
    uint32_t total_ip_entries;
    uint32_t dropped_ip_entries;
    uint32_t total_requests[3];
    timeval longest_request_ms[3];
    timeval shortest_request_ms[3];
    timeval total_request_time_ms[3];
    timeval longest_divovuz_request_ms[3];
    timeval shortest_divovuz_request_ms[3];
    timeval total_divovuz_request_time_ms[3];
    timeval request_start;
    timeval request_divovuz_time;
    uint32_t total_rasp_eval_calls;
    uint32_t total_rasp_rinit_calls;
    timeval total_rasp_eval_time_ms;
    timeval total_time_wait_for_agent_module_ms;
    timeval total_time_wait_for_agent_signal_ms;
    timeval total_time_wait_for_agent_rasp_direct_ms;
    timeval total_rasp_rinit_eval_time_ms;
    int32_t request_kind;
    uint32_t rinit_eval_error_count;
    uint32_t total_rasp_rinit_eval_error;
    uint32_t rinit_eval_base64decode_error;
    uint32_t user_function_call_failures;
    uint32_t bad_token_in_function_call;
    uint32_t intercept_tally;
    uint32_t f[14];
    // Answers refused for their size or shape before they were parsed.
    uint32_t refused_agent_answers;
    // Stream connections closed unused because the listener did not run as
    // an allowed uid.
    uint32_t refused_agent_peers;
};

struct ip_hash_node;
struct PublishedState;
struct _zend_op_array;
struct _zend_class_entry;

// Agent code compiled once and run many times in one request: the RASP code
// runs before every call of a hooked function, and compiling it is most of
// the cost of an evaluation. Request memory, released at request end.
struct AgentCodeCache {
    struct _zend_op_array *op_array;
    uint32_t generation;               // of the code text it was compiled from
    struct _zend_class_entry *scope;   // the calling class of the last run
    // The code's own variable table, emptied after each run and kept for
    // the next, so that a run does not build a table anew; a run that
    // starts while it is in use (one evaluation inside another) gets one
    // of its own.
    struct _zend_array *variables;
    uint8_t variables_in_use;
};

// Size of the per-thread message print area: header, JSON text, terminator.
inline constexpr std::size_t kSendBufferSize = 61440;

struct VelkorGlobals {
    const char *request_uri;
    int32_t status_request;
    const char *client_ip;
    // Which of the two were read (and copied) in this request, and where
    // they come from (requests/request_fields.h).
    uint8_t request_fields_read;
    RequestFieldsSource request_fields_source;
    char *rasp_eval;
    // Changes whenever rasp_eval does, so that a compilation of older code
    // is never run.
    uint32_t rasp_eval_generation;
    AgentCodeCache rasp_code_cache;
    // The variables published to the RASP code in this request
    // (rasp/published_vars.h), request memory.
    PublishedState *published;
    uint8_t rinit_enabled;
    time_t uptime_base;
    VelkorStats stats;
    uint32_t config_id;
    int32_t stats_interval_secs;
    time_t next_stats_time;
    uint8_t stats_pending;
    int32_t status_page_enabled;
    int32_t mod_create_mutate_count;
    int32_t current_create_mutate_count;
    int32_t mod_high_risk_count;
    int32_t current_high_risk_count;
    int64_t long_running_secs;
    time_t user_function_sample_timeout;
    time_t long_running_deadline;
    uint8_t send_included_files_auds;
    uint8_t send_self_deletion;
    uint8_t send_self_mutation;
    uint32_t max_string_len_in_json;
    uint32_t max_filepath_len_in_json;
    uint32_t max_bytes_in_json;
    uint32_t max_included_file_str_len;
    int32_t log_all_commands;
    uint32_t signal_wait_time_micro_secs;
    uint8_t in_eval;
    // Evaluations of the RASP code under way, one inside another when the
    // agent's code set off a script's code that made a hooked call.
    uint32_t eval_depth;
    // A specially compiled function was hooked: scripts OPcache holds must
    // be compiled anew once the settings are applied.
    uint8_t compiled_scripts_stale;
    // The records of the specially compiled functions hooked when settings
    // were last applied (rasp/call_forms.h).
    uint32_t rewritten_for[kRewrittenMax];
    uint32_t rewritten_count;
    uint32_t comm_method;
    // Whether the engine's start-up INI leaves server variables unfiltered
    // (1 yes, 2 no, 0 not looked at yet).
    uint8_t server_values_unfiltered;
    // Where the stream was last given up (nothing listening, or a refused
    // listener), and when to try it again: a forked child at once, the
    // same process from then on (an agent that was down at start-up or
    // restarted is back on its secure transport).
    int stream_left_pid;
    time_t stream_retry_at;
    // UDP was chosen and the owner of the agent's port checked since: the
    // check runs once per choice of UDP, never per message.
    uint8_t udp_peer_checked;
    // After a check that refused the port, the process (and when) that
    // may check again.
    int udp_refused_pid;
    time_t udp_recheck_at;
    char *settings;
    // Changes whenever settings does.
    uint32_t settings_generation;
    char request_id[37];
    RequestIdSource request_ids;
    char rasp_token[37];
    char last_error[1024];
    uint8_t send_last_error;
    uint8_t track_ip_requests;
    uint32_t track_ip_requests_limit;
    uint32_t track_ip_requests_lifetime_sec;
    uint32_t track_ip_requests_hash_limit;
    // Bucket heads of the client address table, persistent memory; as many
    // as ip_hash_buckets says (the count it was allocated with).
    ip_hash_node **ip_hash_table;
    uint32_t ip_hash_buckets;
    int auds_socket;
    // The process that opened auds_socket: a forked child must never talk
    // over its parent's connection, or answers reach the wrong process.
    int auds_owner_pid;
    // What happens to this thread's PHP code at the VM's next interrupt
    // check (ScriptGate, halt/script_gate.h).
    uint8_t script_gate;
    // A request started and has not reached its end yet.
    uint8_t request_open;
    // This request was halted by a block: no further watched call runs in
    // it.
    uint8_t halted;
    // The block message is written once per request.
    uint8_t halt_message_written;
    // The block message came due while an output handler ran, and goes out
    // at request end.
    uint8_t halt_message_pending;
    // The watched call whose own handler reports the write it is making:
    // the plain-files layer stays silent for what that frame opens.
    struct _zend_execute_data *reporting_call;
    // A putenv() of this request set a variable that changes what a child
    // process loads: every process start is then a command. The names set
    // that are not on the fixed list (LD_* ones), to look up in events.
    uint8_t loader_environment_set;
    uint8_t loader_name_count;
    char loader_names[4][64];
    // Run-time changes of the settings PHP writes files for through its own
    // open() (intercept/setting_watch.h), request memory.
    struct SettingChange *setting_changes[2];
    // A hash of the path each of those settings was last reported with:
    // an application that sets the same log path on every request (a
    // debug log) is reported once per process, a script-like path always.
    uint64_t reported_setting_paths[2];
    // Internal functions hooked for RASP evaluation, slots 0..n-1 in use
    // (names set), the rest free.
    HookSlot builtin_hooks[kHookSlotCount];
    // The agent's watch list (base/watch_item.h).
    WatchList watch_list;
    // Every gated function's role on this thread, by its record's number
    // (base/hook_slots.h).
    HookRole hook_roles[kMaxGateRecords];
    // Messages are printed here; one area per thread keeps the send path
    // free of allocation.
    char send_buffer[kSendBufferSize];
};

// Transport choice held in comm_method. Silent: someone other than the
// agent holds the agent's stream name or UDP port (or nothing holds the
// port), so nothing is sent to anyone until the stream is tried again.
enum : uint32_t { kCommNone = 0, kCommUdp = 1, kCommAuds = 2, kCommSilent = 3 };

// Request kinds, the index of every per-kind statistic.
enum : int32_t { kRequestGet = 0, kRequestPost = 1, kRequestOther = 2 };
