/*
 * Puts a thread's module globals into their starting state: settings text marked uninitialized, no
 * RASP code, zeroed statistics, a fresh address table and the first report due one interval on.
 * Module start-up runs it once; a request thread awaiting its start runs it again and then sends a
 * start-up report to the agent.
 */
#include "base/velkorprotect.h"
#include "module/thread_start.h"

#include <cstdlib>
#include <cstring>

#include "agent/module_report.h"
#include "iptrack/ip_table.h"

namespace {

constexpr char kUninitializedSettings[] = "{\"settings\": \"uninitialized\"}";

void SetSettingsDefaults(VelkorGlobals &g)
{
    // -1 leaves each request without a long-running deadline: accounting sets one only for 1
    // second or more.
    g.long_running_secs = -1;
    g.user_function_sample_timeout = 0;
    g.send_included_files_auds = 0;
    g.send_self_deletion = 0;
    g.send_self_mutation = 0;
    g.send_last_error = 0;
    g.track_ip_requests = 0;
    g.signal_wait_time_micro_secs = 100000;
}

} // namespace

void StartThreadRecord(VelkorGlobals &g)
{
    g.rinit_enabled = 0;
    g.last_error[0] = '\0';
    std::memset(&g.stats, 0, sizeof g.stats);
    std::free(g.settings);
    g.settings = strdup(kUninitializedSettings);
    g.settings_generation++;
    std::free(g.rasp_eval);
    g.rasp_eval = nullptr;
    g.stats.request_kind = kRequestOther;
    gettimeofday(&g.stats.request_start, nullptr);
    g.track_ip_requests_hash_limit = 1000;
    initialize_ip_hash_table(g);
    g.stats_interval_secs = 300;
    // With the 300-second interval, a thread started at time T finds its first report due only
    // after T+300.
    g.next_stats_time = time(nullptr) + g.stats_interval_secs;
    g.status_page_enabled = 1;
    g.log_all_commands = 1;
    SetSettingsDefaults(g);
    g.stats.intercept_tally = 1;
    g.stats.start = time(nullptr);
    g.uptime_base = g.stats.start;
}

void StartRequestThread(VelkorGlobals &g)
{
    StartThreadRecord(g);
    // The stream is tried first, as at start-up; the start-up report opens
    // the thread's own connection, or turns the thread to UDP.
    g.comm_method = kCommAuds;
    SendModuleDataToAgent(kReportStartup);
}
