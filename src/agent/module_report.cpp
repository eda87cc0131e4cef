#include "base/velkorprotect.h"
#include "agent/module_report.h"

#include <cjson/cJSON.h>
#include <cstring>

#include "agent/framing.h"
#include "agent/report_stats.h"
#include "agent/transport.h"
#include "base/process_id.h"
#include "iptrack/ip_table.h"
#include "report/json_helpers.h"
#include "requests/php_symbol.h"
#include "agent/watch_items.h"

// Exported by the engine but declared in none of its headers.
extern "C" PHPAPI char *php_ini_opened_path;

namespace {

constexpr const char *kStatusNames[] = {"startup", "running", "shutdown"};

// Room left in the message for the address table: a report must always go
// out, since the agent's settings arrive only as answers to reports. The
// address counters that follow the table are kept room for too.
constexpr std::size_t kIpCountersRoom = 3 * sizeof(",\"omitted_ip_entries\":4294967295");

std::size_t RoomForIpTable(cJSON *root)
{
    char *printed = cJSON_PrintUnformatted(root);
    if (!printed) {
        return 0;
    }
    std::size_t used = strlen(printed) + kIpCountersRoom;
    cJSON_free(printed);
    return used < kMaxMessageText ? kMaxMessageText - used : 0;
}

} // namespace

void DumpModuleDataToJson(cJSON *root, int kind)
{
    auto &g = VG();
    if (php_ini_opened_path) {
        cJSON_AddStringToObject(root, "ini", php_ini_opened_path);
    }
    cJSON_AddStringToObject(root, "php", VELKOR_PHP_TARGET);
    cJSON_AddStringToObject(root, "divovuz", VELKOR_VERSION);
    cJSON_AddStringToObject(root, "sapi", sapi_module.name ? sapi_module.name : "");
    AddIntegerToObject(root, "config_id", g.config_id);
    cJSON_AddStringToObject(root, "status", kStatusNames[kind]);
    AddIntegerToObject(root, "tid", CurrentTid());
    if (g.stats.start == 0) {
        return;
    }
    if (kind != kReportShutdown) {
        if (const char *server = GetPhpSymbol("SERVER_SOFTWARE")) {
            cJSON_AddStringToObject(root, "server", server);
        }
    }
    if (g.send_last_error && g.last_error[0]) {
        cJSON_AddStringToObject(root, "last_error", g.last_error);
    }
    cJSON *stats = cJSON_AddObjectToObject(root, "stats");
    if (stats) {
        DumpStatsToJson(g.stats, stats);
        DumpWatchCounts(g.watch_list.slots, kHookSlotCount, stats);
        if (g.track_ip_requests) {
            ip_hash_dump_table_to_json(g, stats, g.track_ip_requests_limit, RoomForIpTable(root));
        }
    }
}

bool SendModuleDataToAgent(int kind)
{
    auto &g = VG();
    if (g.in_eval) {
        return true;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        return false;
    }
    DumpModuleDataToJson(root, kind);
    int sent = SendCommBuffer(kKindModuleReport, root, nullptr, false);
    // The error is told once, to the agent: a report that never left (no
    // trusted agent, nothing printable) keeps it for the next. One written
    // while this report waited for its answer is newer, and stays too.
    const char *told = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, "last_error"));
    if (sent != kSendNotSent && told && std::strcmp(told, g.last_error) == 0) {
        g.last_error[0] = '\0';
    }
    cJSON_Delete(root);
    return g.stats.start != 0;
}
