#include "base/velkorprotect.h"
#include "intercept/write_events.h"

#include <cjson/cJSON.h>
#include <cstring>
#include <sys/stat.h>

#include "agent/framing.h"
#include "agent/response.h"
#include "agent/transport.h"
#include "base/bailout.h"
#include "base/request_memory.h"
#include "intercept/path_rules.h"
#include "intercept/wide_rules.h"
#include "report/value_limits.h"
#include "report/common_fields.h"
#include "report/json_helpers.h"

namespace {

// Deposits and command logs wait for no answer, so nothing of theirs
// outlives the event: it is built in the spare end of the thread's message
// area (base/event_arena.h). build() makes and sends the event and gives it
// back (null when it could not be made).
template <typename Build>
void SendArenaEvent(Build &&build)
{
    std::size_t length = 0;
    char *area = SpareSendArea(VG(), &length);
    velkor::OpenEventArena(area, length);
    cJSON *event = nullptr;
    OnBailout([&] { event = build(); }, [] { velkor::CloseEventArena(); });
    // Only members that did not fit in the arena are released one by one.
    if (!velkor::CloseEventArena()) {
        cJSON_Delete(event);
    }
}

cJSON *BuildAndSendDeposit(const DepositFacts &facts)
{
    auto &g = VG();
    cJSON *event = cJSON_CreateObject();
    if (!event) {
        return event;
    }
    DumpCommonFields(event, facts.path, facts.function_name, true);
    if (facts.operation) {
        AddStringToObjectCS(event, "operation", facts.operation);
    }
    if (facts.setting) {
        AddStringToObjectCS(event, "setting", facts.setting);
    }
    if (facts.directory) {
        AddTrueToObjectCS(event, "directory");
    }
    AddIntegerToObjectCS(event, "fi", facts.fi);
    if (facts.mode) {
        AddStringToObjectCS(event, "mode", facts.mode);
    }
    AddIntegerToObjectCS(event, "size", facts.is_new ? 0 : facts.size);
    if (facts.is_new) {
        AddTrueToObjectCS(event, "new");
    }
    if (facts.source) {
        AddStringToObjectCS(event, "source", facts.source);
    }
    if (SendCommBuffer(kKindDeposit, event, nullptr, false) != kSendNotSent) {
        g.stats.total_deposits++;
    }
    return event;
}

// The loader variables the environment holds now, as "NAME=value". Looked
// up by name through the C library: a module loaded with its own symbol
// scope may see another copy of `environ` than the one putenv() changes.
void AddLoaderVariable(cJSON *&list, cJSON *event, const char *name)
{
    const char *value = getenv(name);
    if (!value) {
        return;
    }
    if (!list && !(list = cJSON_AddArrayToObject(event, "environment"))) {
        return;
    }
    char entry[512];
    snprintf(entry, sizeof entry, "%s=%s", name, value);
    cJSON_AddItemToArray(list, CreateText(entry));
}

void AddLoaderEnvironment(cJSON *event)
{
    auto &g = VG();
    cJSON *list = nullptr;
    for (const char *const *name = kLoaderVariables; *name; name++) {
        AddLoaderVariable(list, event, *name);
    }
    for (uint8_t i = 0; i < g.loader_name_count; i++) {
        AddLoaderVariable(list, event, g.loader_names[i]);
    }
}

} // namespace

void SendDeposit(const DepositFacts &facts)
{
    SendArenaEvent([&] { return BuildAndSendDeposit(facts); });
}

void SendCommandLog(const char *calling_file, const char *function_name, const char *command)
{
    SendArenaEvent([&] {
        cJSON *event = cJSON_CreateObject();
        if (!event) {
            return event;
        }
        DumpCommonFields(event, calling_file, function_name, true);
        if (command) {
            AddStringToObjectCS(event, "command", command);
        }
        if (VG().loader_environment_set) {
            AddLoaderEnvironment(event);
        }
        AddIntegerToObjectCS(event, "action", VG().log_all_commands);
        AgentResponse response = {};
        SendCommBuffer(kKindCommandLog, event, &response, false);
        FreeAgentResponse(&response);
        return event;
    });
}

char *ResolvePlainPath(const char *path, std::size_t path_length, char *buffer, std::size_t length)
{
    if (length == 0) {
        return nullptr;
    }
    const char *plain = PlainFilePath(path, path_length);
    if (!plain) {
        return nullptr;
    }
    // Relative paths are taken from the (virtual) working directory, as the
    // write itself takes them; never from the include path.
    char resolved[MAXPATHLEN];
    if (!tsrm_realpath(plain, resolved)) {
        return nullptr;
    }
    CopyPath(buffer, length, resolved);
    return buffer;
}

char *ResolveNewPath(const char *path, std::size_t path_length, char *buffer, std::size_t length)
{
    const char *plain = PlainFilePath(path, path_length);
    if (!plain || length == 0) {
        return nullptr;
    }
    const char *slash = std::strrchr(plain, '/');
    const char *name = slash ? slash + 1 : plain;
    char folder[MAXPATHLEN];
    std::size_t folder_length = slash ? static_cast<std::size_t>(slash - plain) : 0;
    if (folder_length >= sizeof folder || *name == '\0') {
        return nullptr;
    }
    std::memcpy(folder, plain, folder_length);
    folder[folder_length] = '\0';
    const char *look_up = slash ? (folder_length ? folder : "/") : ".";
    char resolved[MAXPATHLEN];
    if (!tsrm_realpath(look_up, resolved)) {
        return nullptr;
    }
    snprintf(buffer, length, "%s%s%s", resolved, std::strcmp(resolved, "/") == 0 ? "" : "/", name);
    return buffer;
}

int IsFileOfInterest(const char *path, struct stat *st)
{
    if (stat(path, st) != 0) {
        VG().stats.failed_stat_calls++;
        return -1;
    }
    // The directory bit is also set for block devices and sockets.
    return (st->st_mode & S_IFDIR) ? -1 : 0;
}
