// Who may be the agent: the uids a process listening on the abstract
// stream socket must run as before the module sends it anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// More uids than an administrator plausibly names; a longer list is taken
// for a mistake rather than cut.
inline constexpr std::size_t kMaxAgentUids = 16;

struct AgentUids {
    uint32_t count;
    uid_t uids[kMaxAgentUids];
};

// Reads the text of velkorprotect.agent_uid: decimal uids separated by
// commas, spaces and tabs allowed around each. Anything else (an empty
// text or element, a sign, a letter, a uid past 4294967294, more than 16
// uids, no value at all) is malformed: *out then allows root alone and the
// result is false. A typo must never widen the set of accepted peers, and
// a part of a list is not what the administrator meant either.
bool AgentUidsFromIniValue(const char *value, std::size_t length, AgentUids *out);

bool AgentUidAllowed(const AgentUids &allowed, uid_t uid);

// The list as "0,33", for the module information; whole uids only, as
// many as fit `size`.
void FormatAgentUids(const AgentUids &allowed, char *out, std::size_t size);
