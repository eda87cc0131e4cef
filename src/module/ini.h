// The module's INI entries: the agent's UDP address, the uids the agent
// may run as, command logging, the status of a blocked response and the
// clients of the diagnostic pages, and the wider watch.
#pragma once

#include <cstddef>

#include "halt/stop_execution.h"
#include "requests/trusted_clients.h"

// The value an INI text gives command logging: 1 only for a text of exactly
// "1"; -1 when there is no value at all (the change is refused).
int LogAllCommandsFromIniValue(const char *value, std::size_t length);

// The HTTP status of a web response that a block halted, from the INI text:
// 0 (the status stays as the application set it) or 100 to 599, in
// decimal digits only; -1 for anything else (the change is refused).
int BlockStatusFromIniValue(const char *value, std::size_t length);
// Who velkorprotect.diagnostic_clients lets see the diagnostic pages.
extern TrustedClients diagnostic_clients;


void RegisterVelkorIniEntries(int type, int module_number);
void UnregisterVelkorIniEntries(int type, int module_number);
