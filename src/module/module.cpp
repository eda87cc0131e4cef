// The module entry, its functions, globals, start-up, shutdown and module
// information.
#include "base/velkorprotect.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>

#include "agent/global_config.h"
#include "agent/module_report.h"
#include "agent/sigpipe.h"
#include "agent/transport.h"
#include "module/ini.h"
#include "base/process_id.h"
#include "requests/request_fields.h"
#include "intercept/environment_change.h"
#include "module/module_callbacks.h"
#include "halt/script_gate.h"
#include "module/thread_start.h"
#include "module/request_end.h"
#include "intercept/intercept_table.h"
#include "intercept/user_function_hook.h"
#include "intercept/wide_watch.h"
#include "iptrack/ip_table.h"
#include "agent/settings.h"
#include "rasp/builtin_hooks.h"
#include "rasp/function_gate.h"
#include "rasp/published_vars.h"
#include "rasp/watch_list.h"
#include "rasp/thread_slots.h"
#include "rasp/call_forms.h"

extern "C" {
ZEND_DECLARE_MODULE_GLOBALS(velkorprotect)
#if defined(ZTS) && defined(COMPILE_DL_VELKORPROTECT)
ZEND_TSRMLS_CACHE_DEFINE()
#endif
void *velkor_emalloc(size_t size);
void velkor_efree(void *ptr);
}

namespace {

ZEND_BEGIN_ARG_INFO_EX(arginfo___vrmta, 0, 0, 2)
    ZEND_ARG_INFO(0, message)
    ZEND_ARG_INFO(0, wait_for_response)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vsad_builtin_function_wrapper, 0, 0, 3)
    ZEND_ARG_INFO(0, rasp_token)
    ZEND_ARG_INFO(0, function_name)
    ZEND_ARG_TYPE_INFO(0, function_args, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vsad_sampled_call, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry velkor_functions[] = {
    PHP_FE(__vrmta, arginfo___vrmta)
    PHP_FE(__vsad_builtin_function_wrapper, arginfo_vsad_builtin_function_wrapper)
    PHP_FE(__vsad_sampled_call, arginfo_vsad_sampled_call)
    PHP_FE_END
};

// Reads the agent's address and uids from the INI entries and chooses the
// transport: the abstract stream socket when the agent accepts a connection
// and runs as an allowed uid, UDP otherwise. The uids are in place before
// the first connection.
void PrepareAgentChannel(VelkorGlobals &g)
{
    strmaxcpy(GlobalConfig.agent_ip, INI_STR("velkorprotect.ip"), sizeof GlobalConfig.agent_ip);
    GlobalConfig.agent_port = static_cast<int32_t>(INI_INT("velkorprotect.port"));
    const char *uids = INI_STR("velkorprotect.agent_uid");
    AgentUidsFromIniValue(uids, uids ? std::strlen(uids) : 0, &GlobalConfig.agent_uids);
    const char *name = INI_STR("velkorprotect.agent_socket");
    if (!AgentSocketFromIniValue(name, name ? std::strlen(name) : 0, &GlobalConfig.agent_socket,
                                 &GlobalConfig.agent_socket_length)) {
        AgentSocketFromIniValue(kDefaultAgentSocket, sizeof kDefaultAgentSocket - 1, &GlobalConfig.agent_socket,
                                &GlobalConfig.agent_socket_length);
    }
    GlobalConfig.allow_unverified_remote_agent = INI_BOOL("velkorprotect.allow_unverified_remote_agent");
    EstablishAUDSConnection();
    FillAgentAddress(GlobalConfig, g.comm_method);
}

} // namespace

static PHP_GINIT_FUNCTION(velkorprotect)
{
#if defined(ZTS) && defined(COMPILE_DL_VELKORPROTECT)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    std::memset(velkorprotect_globals, 0, sizeof *velkorprotect_globals);
    CopyStartupSlots(*velkorprotect_globals);
    // Zero would name standard input.
    velkorprotect_globals->auds_socket = -1;
}

// A thread's persistent data and its connection to the agent go with its
// globals: in a threaded server a thread may end long before the process,
// and settings may have given it an address table of its own.
static PHP_GSHUTDOWN_FUNCTION(velkorprotect)
{
    CloseAUDSConnection(*velkorprotect_globals);
    ForgetBuiltinHooks(*velkorprotect_globals);
    ForgetWatchList(*velkorprotect_globals);
    free_ip_hash_table(*velkorprotect_globals);
    std::free(velkorprotect_globals->settings);
    velkorprotect_globals->settings = nullptr;
    std::free(velkorprotect_globals->rasp_eval);
    velkorprotect_globals->rasp_eval = nullptr;
}

PHP_MINIT_FUNCTION(velkorprotect)
{
#if defined(ZTS) && defined(COMPILE_DL_VELKORPROTECT)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    auto &g = VG();
    velkor_setup_sigpipe_handler();
    WatchForks();
    LearnServerApi();
    LearnCompilationLifetime();
    srand(static_cast<unsigned>(time(nullptr)));
    // The hooks belong to the module's own, hidden copy of cJSON: its
    // documents live in request memory, while another extension's use of
    // the system's libcjson keeps that library's allocator.
    cJSON_Hooks hooks = {velkor_emalloc, velkor_efree};
    cJSON_InitHooks(&hooks);
    RegisterVelkorIniEntries(type, module_number);
    // Command logging is on at start-up whatever the entry says; the
    // entry's value takes effect when the engine applies it again.
    StartThreadRecord(g);
    PrepareAgentChannel(g);
    InstallIntercepts();
    StartWideWatch();
    WatchEnvironmentChanges();
    StartPublishedVariables();
    if (!StartFunctionGates(RaspGateCall, WatchGateCall)) {
        strmaxcpy(g.last_error, "No reserved engine slot left: functions named by the agent cannot be hooked",
                  sizeof g.last_error);
    }
    settings_engine_hooks.replace_builtin_hooks = ReplaceBuiltinHooks;
    settings_engine_hooks.replace_watch_list = ReplaceWatchList;
    settings_engine_hooks.settings_applied = ForgetStaleCompiledScripts;
    // Engine hooks are process-wide: they go in here and out at shutdown
    // only, never while another thread may be running PHP code.
    InstallScriptGate();
    InstallCallFormRewrite();
    SendModuleDataToAgent(kReportStartup);
    RememberStartupSlots(g);
    return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(velkorprotect)
{
    auto &g = VG();
    UnregisterVelkorIniEntries(type, module_number);
    // A request that started and never reached its end is counted here; a
    // process that served none (an FPM master) reports none.
    unsigned kind = static_cast<unsigned>(g.stats.request_kind);
    if (g.request_open && kind <= 2 && g.stats.total_requests[kind] == 0) {
        timeval now;
        gettimeofday(&now, nullptr);
        g.stats.total_requests[kind]++;
        EndOfRequestStats(g.stats, now, kind);
    }
    SendModuleDataToAgent(kReportShutdown);
    CloseAUDSConnection(g);
    RemoveScriptGate();
    RemoveCallFormRewrite();
    // After the shutdown report, whose answer may still replace the list.
    ReleaseWatchList();
    UnhookBuiltinFunctions();
    ForgetStartupSlots();
    StopFunctionGates();
    RestoreIntercepts();
    StopWideWatch();
    StopWatchingEnvironmentChanges();
    velkor_restore_sigpipe_handler();
    std::free(g.rasp_eval);
    g.rasp_eval = nullptr;
    std::free(g.settings);
    g.settings = nullptr;
    free_ip_hash_table(g);
    cJSON_InitHooks(nullptr);
    return SUCCESS;
}

PHP_MINFO_FUNCTION(velkorprotect)
{
    char config[64];
    snprintf(config, sizeof config, "%s:%d", GlobalConfig.agent_ip, GlobalConfig.agent_port);
    php_info_print_table_start();
    php_info_print_table_header(2, "velkorprotect", "enabled");
    php_info_print_table_row(2, "Version", VELKOR_VERSION);
    php_info_print_table_row(2, "Config", config);
    char uids[kMaxAgentUids * 11 + 1];
    FormatAgentUids(GlobalConfig.agent_uids, uids, sizeof uids);
    php_info_print_table_row(2, "Agent uids", uids);
    php_info_print_table_row(2, "Agent socket", INI_STR("velkorprotect.agent_socket"));
    php_info_print_table_row(2, "Unverified remote agent",
                             GlobalConfig.allow_unverified_remote_agent ? "allowed" : "refused");
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

zend_module_entry velkorprotect_module_entry = {
    STANDARD_MODULE_HEADER,
    "velkorprotect",
    velkor_functions,
    PHP_MINIT(velkorprotect),
    PHP_MSHUTDOWN(velkorprotect),
    PHP_RINIT(velkorprotect),
    PHP_RSHUTDOWN(velkorprotect),
    PHP_MINFO(velkorprotect),
    VELKOR_VERSION,
    PHP_MODULE_GLOBALS(velkorprotect),
    PHP_GINIT(velkorprotect),
    PHP_GSHUTDOWN(velkorprotect),
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

extern "C" {
ZEND_GET_MODULE(velkorprotect)
}
