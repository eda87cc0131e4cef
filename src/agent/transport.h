// Exchanges with the agent: framing, sending over the stream (AUDS) or UDP,
// and the bounded wait for an answer.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;
struct AgentResponse;
struct VelkorGlobals;

enum SendResult : int {
    // Sent and, when an answer was awaited, an answer arrived and was
    // handled.
    kSendDone = 0,
    // Nothing went out: no transport, or the event could not be printed.
    kSendNotSent = 1,
    // Sent, but no usable answer arrived in time.
    kSendNoAnswer = 2,
};

// Prints the event (shrinking it to fit one message when it must), frames
// and sends it, and waits for the answer when the kind asks for one. The
// document may be shrunk in place.
int SendCommBuffer(uint32_t kind, cJSON *document, AgentResponse *response, bool wait);

// The end of the thread's message area that no message reaches, where an
// event can be built before it is printed into the front
// (base/request_memory.h, OpenEventArena); its length goes to *length.
char *SpareSendArea(VelkorGlobals &g, std::size_t *length);

// Connects to the abstract stream socket and keeps the connection only when
// the listener runs as one of the agent uids; otherwise (nothing listening,
// or a refused peer: counted, named in last_error) the transport turns to
// UDP.
bool EstablishAUDSConnection();
// Closes the stream connection of these globals when this process opened
// it (module and thread shutdown); one inherited across fork() belongs to
// the parent and is left alone.
void CloseAUDSConnection(VelkorGlobals &g);
// Discards stale bytes before a waited message without waiting for more:
// 2 ms and 16,384,000 bytes at most. Past these, when the stale bytes stop
// short of a BEL (an answer still coming) or when the agent closed the
// connection, the connection is dropped and the message goes out on a new
// one.
bool ClearAUDS(int socket);
// Reads one BEL-terminated answer into out_text (released with free()):
// the first byte and each later piece within 100 ms, the whole answer
// within 500 ms; a failure sets last_error (a plain time-out excepted).
// Answers are read outside the request allocator: a script close to its
// memory limit must never die of the module's 1 MB read buffer.
bool ReadAUDS(int socket, char **out_text, std::size_t *out_length, uint32_t kind);
