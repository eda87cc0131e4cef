// The module's INI entries: the agent's UDP address, the uids the agent
// may run as, and command logging.
#pragma once

#include <cstddef>

// The value an INI text gives command logging: 1 only for a text of exactly
// "1"; -1 when there is no value at all (the change is refused).
int LogAllCommandsFromIniValue(const char *value, std::size_t length);

void RegisterVelkorIniEntries(int type, int module_number);
void UnregisterVelkorIniEntries(int type, int module_number);
