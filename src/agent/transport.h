// Exchanges with the agent: framing, sending over the stream (AUDS) or UDP,
// and the bounded wait for an answer.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;
struct AgentResponse;

// 0: sent and, when an answer was awaited, an answer arrived and was
// handled. 1: nothing sent, or no usable answer.
int SendCommBuffer(uint32_t kind, cJSON *document, AgentResponse *response, bool wait);

bool EstablishAUDSConnection();
bool ClearAUDS(int socket);
// Reads one BEL-terminated answer into out_text (released with free()).
// Answers are read outside the request allocator: a script close to its
// memory limit must never die of the module's 1 MB read buffer.
bool ReadAUDS(int socket, char **out_text, std::size_t *out_length, uint32_t kind);
