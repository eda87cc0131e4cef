// Stopping a script: the activation notice to the agent, then the halt.
#pragma once

#include <cstdint>

struct cJSON;
struct AgentResponse;

// The HTTP status of a web response that a block halted
// (velkorprotect.block_status, read once at start-up): 0 keeps the
// application's.
inline constexpr int kDefaultBlockStatus = 403;
extern int block_status;

inline constexpr char kBlockMessage[] = "Velkor Divovuz: malware detected - execution halted";

// Sends the activation notice (kind) for a decision with action code
// `action` (2 blocks) and halts: at once, with the block message, or, with
// RASP detail, by stopping the next code unit that would run. Takes
// ownership of rasp_detail and of the response's context.
void VELKOR_STOP_EXECUTION(uint32_t kind, const char *file_name, const char *function_name, cJSON *rasp_detail,
                           int32_t action, AgentResponse *agent_response);

// Writes the block message, once per request; inside an output handler it
// is held back until request end.
void WriteBlockMessage();
// At request end: writes a block message that was held back.
void WriteHeldBlockMessage();
