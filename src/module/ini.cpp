#include "base/velkorprotect.h"
#include "module/ini.h"

#include "agent/agent_peer.h"
#include "agent/global_config.h"
#include "intercept/wide_watch.h"

#include <cstring>

// Process-wide: read from the system INI once at start-up (the engine
// applies the entries again on every new thread, so their handlers only
// check them).
TrustedClients diagnostic_clients;

static ZEND_INI_MH(velkor_modify_log_all_commands)
{
    int enabled = new_value ? LogAllCommandsFromIniValue(ZSTR_VAL(new_value), ZSTR_LEN(new_value)) : -1;
    if (enabled < 0) {
        return FAILURE;
    }
    VG().log_all_commands = enabled;
    return SUCCESS;
}

// A malformed list is refused, so the engine keeps the default (root
// alone) and `php --ri` shows what is in force. The value is taken into the
// process-wide config once at start-up, never here: a later application of
// the entry may happen on a request thread.
static ZEND_INI_MH(velkor_check_agent_uid)
{
    AgentUids uids;
    return new_value && AgentUidsFromIniValue(ZSTR_VAL(new_value), ZSTR_LEN(new_value), &uids) ? SUCCESS : FAILURE;
}

// A malformed socket name is refused in the same way: the default stays.
static ZEND_INI_MH(velkor_check_agent_socket)
{
    sockaddr_un address;
    socklen_t length;
    return new_value && AgentSocketFromIniValue(ZSTR_VAL(new_value), ZSTR_LEN(new_value), &address, &length)
               ? SUCCESS
               : FAILURE;
}

// The status a block gives a web response; a malformed value is refused and
// the default stays.
static ZEND_INI_MH(velkor_check_block_status)
{
    return new_value && BlockStatusFromIniValue(ZSTR_VAL(new_value), ZSTR_LEN(new_value)) >= 0 ? SUCCESS : FAILURE;
}

// The clients the diagnostic pages answer; likewise.
static ZEND_INI_MH(velkor_check_diagnostic_clients)
{
    TrustedClients clients;
    return new_value && TrustedClientsFromIniValue(ZSTR_VAL(new_value), ZSTR_LEN(new_value), &clients) ? SUCCESS
                                                                                                        : FAILURE;
}

PHP_INI_BEGIN()
PHP_INI_ENTRY("velkorprotect.ip", "127.0.0.1", PHP_INI_SYSTEM, nullptr)
PHP_INI_ENTRY("velkorprotect.port", "1721", PHP_INI_SYSTEM, nullptr)
PHP_INI_ENTRY("velkorprotect.log_all_commands", "0", PHP_INI_SYSTEM, velkor_modify_log_all_commands)
PHP_INI_ENTRY("velkorprotect.agent_uid", "0", PHP_INI_SYSTEM, velkor_check_agent_uid)
PHP_INI_ENTRY("velkorprotect.agent_socket", kDefaultAgentSocket, PHP_INI_SYSTEM, velkor_check_agent_socket)
PHP_INI_ENTRY("velkorprotect.allow_unverified_remote_agent", "0", PHP_INI_SYSTEM, nullptr)
PHP_INI_ENTRY("velkorprotect.block_status", "403", PHP_INI_SYSTEM, velkor_check_block_status)
PHP_INI_ENTRY("velkorprotect.diagnostic_clients", kDefaultDiagnosticClients, PHP_INI_SYSTEM,
              velkor_check_diagnostic_clients)
PHP_INI_ENTRY("velkorprotect.wide_watch", "1", PHP_INI_SYSTEM, nullptr)
PHP_INI_END()

void RegisterVelkorIniEntries(int type, int module_number)
{
    REGISTER_INI_ENTRIES();
    // The entries hold checked values, or their defaults.
    const char *status = INI_STR("velkorprotect.block_status");
    block_status = BlockStatusFromIniValue(status, status ? std::strlen(status) : 0);
    const char *clients = INI_STR("velkorprotect.diagnostic_clients");
    TrustedClientsFromIniValue(clients, clients ? std::strlen(clients) : 0, &diagnostic_clients);
    wide_watch = INI_BOOL("velkorprotect.wide_watch");
}

void UnregisterVelkorIniEntries(int type, int module_number)
{
    UNREGISTER_INI_ENTRIES();
}
