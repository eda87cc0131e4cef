#include "base/velkorprotect.h"
#include "agent/transport.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/answer_limits.h"
#include "agent/answer_reader.h"
#include "agent/framing.h"
#include "agent/global_config.h"
#include "agent/response.h"
#include "agent/settings.h"
#include "agent/udp_peer.h"
#include "base/process_id.h"
#include "base/request_memory.h"
#include "base/timeval_math.h"
#include "report/event_fit.h"
#include "report/json_helpers.h"

namespace {

// Time limits on the stream, in microseconds of the monotonic clock.
// - An answer: its first byte and each later piece within the silence
//   limit, and the whole answer within the answer limit of the message
//   going out, so that an agent trickling bytes under the silence limit
//   cannot hold a request. 500 ms is what a UDP wait for a report or a
//   script's message allows already, so a script is held no longer on the
//   stream than on UDP; a local agent moves even the largest answer (16 MB)
//   in a fraction of it.
// - Stale bytes before a waited message: taken without waiting, 2 ms at
//   most. Emptying a socket buffer takes microseconds; bytes still coming
//   after 2 ms are a flood.
// - A message going out: 100 ms for room when the agent is behind.
constexpr int64_t kAudsSilenceMicros = 100000;
constexpr int64_t kAudsAnswerMicros = 500000;
constexpr int64_t kDrainMicros = 2000;
constexpr int64_t kSendMicros = 100000;
constexpr std::size_t kAudsChunk = 1024000;
// A runaway agent must not take all of the request's memory.
constexpr std::size_t kAudsAnswerLimit = 16 * kAudsChunk;
constexpr std::size_t kUdpAnswerMax = 65506;
constexpr uint32_t kReportWaitMicros = 500000;
constexpr uint32_t kDirectWaitMicros = 500000;
constexpr std::size_t kPrintSlack = 64;
// How long a process stays on UDP, or silent after a refused listener,
// before it tries the stream again.
constexpr time_t kStreamRetrySeconds = 10;
// How long it takes the UDP port to be refused still after it was found
// free or held by someone else, before it is looked at again: the agent
// restarting leaves its port free for a moment, and the events after that
// moment should not wait long.
constexpr time_t kUdpRecheckSeconds = 1;
static_assert(kHeaderSize + kMaxMessageText + kPrintSlack <= kSendBufferSize);
// Past the longest message, on a cache line of its own.
constexpr std::size_t kSpareAreaOffset = (kHeaderSize + kMaxMessageText + kPrintSlack + 63) / 64 * 64;
static_assert(kSendBufferSize - kSpareAreaOffset >= 16384);

constexpr char kReadClosed[] = "AUDS read error - connection closed by the agent";
constexpr char kReadFailed[] = "AUDS read error - receive failed";
constexpr char kReadHalf[] = "AUDS read error - half a message? No bell character.";
constexpr char kReadSlow[] = "AUDS read error - no complete answer within 500 ms";
constexpr char kReadMemory[] = "Memory allocation error in ReadAUDS";
constexpr char kPeerUnknown[] = "AUDS peer refused: its credentials could not be read";
constexpr char kDrainFlood[] = "AUDS drain - the agent kept sending unasked bytes; connection replaced";

// The monotonic clock in microseconds: limits must not move with the wall
// clock.
int64_t MonotonicMicros()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Waits until `fd` reports one of `events` or the monotonic clock reaches
// `deadline`. A signal (PHP's own timers, a script's pcntl handlers) does
// not end the wait: it resumes with the time left. Returns the events that
// happened (POLLERR and POLLHUP included), 0 when the deadline passed (a
// deadline already past still looks once), -1 when poll failed.
int WaitFor(int fd, short events, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - MonotonicMicros();
        if (left < 0) {
            left = 0;
        }
        timespec limit = {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        pollfd p = {fd, events, 0};
        int r = ppoll(&p, 1, &limit, nullptr);
        if (r > 0) {
            return p.revents;
        }
        if (r == 0 || errno != EINTR) {
            return r;
        }
        if (left == 0) {
            return 0;
        }
    }
}

// Whether bytes (or the end of the stream) are there to read right now.
bool ReadableNow(int fd)
{
    return WaitFor(fd, POLLIN, 0) > 0;
}

void SetLastError(const char *text)
{
    std::snprintf(VG().last_error, sizeof VG().last_error, "%s", text);
}

void DropAudsConnection(VelkorGlobals &g)
{
    if (g.auds_socket != -1) {
        close(g.auds_socket);
        g.auds_socket = -1;
    }
}

// A connection inherited across fork() belongs to the parent; the child
// leaves it to the parent and makes its own.
void ForgetInheritedConnection(VelkorGlobals &g)
{
    if (g.auds_socket != -1 && g.auds_owner_pid != CurrentPid()) {
        close(g.auds_socket);
        g.auds_socket = -1;
    }
}

bool EnsureAudsConnection(VelkorGlobals &g)
{
    ForgetInheritedConnection(g);
    return g.auds_socket != -1 || EstablishAUDSConnection();
}

// What a wait for an answer is counted in, by message kind. The limit is
// the UDP one; zero stands for the agent's signal setting.
struct WaitAccount {
    uint32_t kind;
    uint32_t VelkorStats::*waits;
    uint32_t VelkorStats::*timeouts;
    timeval VelkorStats::*waited;
    uint32_t udp_limit_micros;
};

constexpr WaitAccount kWaitAccounts[] = {
    {kKindModuleReport, &VelkorStats::total_wait_for_response_module, &VelkorStats::total_timeout_wfa_module,
     &VelkorStats::total_time_wait_for_agent_module_ms, kReportWaitMicros},
    {kKindSignal, &VelkorStats::total_wait_for_response_signal, &VelkorStats::total_timeout_wfa_signal,
     &VelkorStats::total_time_wait_for_agent_signal_ms, 0},
    {kKindDirect, &VelkorStats::total_wait_for_response_rasp_direct, &VelkorStats::total_timeout_wfa_rasp_direct,
     &VelkorStats::total_time_wait_for_agent_rasp_direct_ms, kDirectWaitMicros},
};

const WaitAccount *WaitAccountOf(uint32_t kind)
{
    for (const WaitAccount &account : kWaitAccounts) {
        if (account.kind == kind) {
            return &account;
        }
    }
    return nullptr;
}

// Counts the wait and returns its UDP time limit in microseconds.
uint32_t StartWait(VelkorGlobals &g, const WaitAccount &account)
{
    g.stats.*account.waits += 1;
    return account.udp_limit_micros ? account.udp_limit_micros : g.signal_wait_time_micro_secs;
}

// Writes the whole message, waiting when the agent is behind and its socket
// buffer full, 100 ms at most for the whole message. -1 and errno when the
// connection failed before anything went out, else the bytes written.
ssize_t WriteMessage(int fd, const char *buffer, std::size_t length)
{
    const int64_t deadline = MonotonicMicros() + kSendMicros;
    std::size_t written = 0;
    while (written < length) {
        ssize_t sent = send(fd, buffer + written, length - written, MSG_NOSIGNAL);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && MonotonicMicros() < deadline) {
            int error = errno;
            int ready = WaitFor(fd, POLLOUT, deadline);
            if (ready > 0 && (ready & POLLOUT)) {
                continue;
            }
            errno = error;
        }
        return written == 0 && sent < 0 ? -1 : static_cast<ssize_t>(written);
    }
    return static_cast<ssize_t>(written);
}

// Sends one framed message on the stream. A connection found dead (the
// agent restarted or closed it) is replaced once, so the message is not
// lost. A message the agent does not take within the time limit closes the
// connection: the agent sees the stream end instead of a torn message.
bool SendAuds(VelkorGlobals &g, const char *buffer, std::size_t length)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!EnsureAudsConnection(g)) {
            return false;
        }
        ssize_t sent = WriteMessage(g.auds_socket, buffer, length);
        if (sent == static_cast<ssize_t>(length)) {
            return true;
        }
        int error = errno;
        DropAudsConnection(g);
        if (sent != -1 || (error != EPIPE && error != ECONNRESET && error != ENOTCONN)) {
            return false;
        }
    }
    return false;
}

int OpenUdpSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in &to = GlobalConfig.agent_udp_address;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Receives one datagram within `micros`, on the monotonic clock. Signals
// do not end the wait (it resumes with the time left); a zero limit only
// takes a datagram that is already there and never means "no limit".
ssize_t ReceiveUdp(int fd, uint32_t micros, char **out_text)
{
    *out_text = nullptr;
    const int64_t deadline = MonotonicMicros() + micros;
    char *buffer = nullptr;
    while (WaitFor(fd, POLLIN, deadline) > 0) {
        if (!buffer) {
            buffer = static_cast<char *>(malloc(kUdpAnswerMax + 1));
            if (!buffer) {
                break;
            }
        }
        ssize_t count = recv(fd, buffer, kUdpAnswerMax, MSG_DONTWAIT);
        if (count > 0) {
            buffer[count] = '\0';
            *out_text = buffer;
            return count;
        }
        // An empty datagram is no answer; a refused port or another
        // error ends the wait too. Only "nothing after all" waits on.
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Nothing is bound to the port any more: whoever binds it next
            // is checked before the next datagram.
            if (count < 0 && errno == ECONNREFUSED) {
                VG().udp_peer_checked = 0;
            }
            break;
        }
    }
    free(buffer);
    return 0;
}

// A refused answer changes nothing; it is counted, and last_error says
// why.
bool Refused(VelkorGlobals &g, const char *text, std::size_t length, const AnswerLimits &limits)
{
    char reason[128];
    if (!RefuseAnswer(text, length, limits, reason, sizeof reason)) {
        return false;
    }
    g.stats.refused_agent_answers++;
    SetLastError(reason);
    return true;
}

// Parses a verdict outside request memory, then copies what the request
// keeps (the context for an activation notice, the PHP code to run) into
// it; both are bounded by the verdict's limits.
bool ParseVerdict(const char *text, AgentResponse *record)
{
    velkor::LeaveRequestMemory();
    bool usable = GetResponseFromJson(text, record);
    cJSON *context = record->context;
    char *code = record->php_code;
    velkor::ReturnToRequestMemory();
    record->context = context ? cJSON_Duplicate(context, true) : nullptr;
    record->php_code = code ? estrdup(code) : nullptr;
    velkor::LeaveRequestMemory();
    cJSON_Delete(context);
    velkor::ReturnToRequestMemory();
    free(code);
    return usable;
}

void HandleSignalAnswer(VelkorGlobals &g, char *text, std::size_t length, AgentResponse *record, bool own_record)
{
    bool usable = false;
    if (text[0] == '{' && !Refused(g, text, length, kVerdictAnswerLimits)) {
        usable = ParseVerdict(text, record);
        if (own_record) {
            FreeAgentResponse(record);
        }
    }
    free(text);
    if (record->php_code) {
        usable = GetResponseFromPhp(record);
        efree(record->php_code);
        record->php_code = nullptr;
    }
    if (!usable) {
        g.long_running_deadline = time(nullptr) + g.long_running_secs;
    }
}

void ApplySettingsAnswer(VelkorGlobals &g, const char *text, std::size_t length)
{
    if (Refused(g, text, length, kSettingsAnswerLimits)) {
        return;
    }
    velkor::LeaveRequestMemory();
    GetSettingsFromJson(text);
    velkor::ReturnToRequestMemory();
    // PHP code may run from here on; it never runs while an answer is parsed
    // outside request memory.
    if (settings_engine_hooks.settings_applied) {
        settings_engine_hooks.settings_applied(g);
    }
}

// A script's own answer goes into its memory: one that plainly cannot fit
// under its memory limit is refused rather than ending the script.
void KeepAnswerForScript(VelkorGlobals &g, const char *text, std::size_t length, AgentResponse *record)
{
    std::size_t limit = PG(memory_limit) > 0 ? static_cast<std::size_t>(PG(memory_limit)) : 0;
    if (limit && zend_memory_usage(false) + length > limit) {
        g.stats.refused_agent_answers++;
        std::snprintf(g.last_error, sizeof g.last_error,
                      "Agent answer refused: %zu bytes would exceed the script's memory_limit", length);
        return;
    }
    record->raw_text = estrndup(text, length);
}

// Hands a received answer to its reader. Takes ownership of text (see
// ReadAUDS); a script gets its own copy in request memory.
void HandleAnswer(VelkorGlobals &g, uint32_t kind, char *text, std::size_t length, AgentResponse *record,
                  bool own_record)
{
    switch (kind) {
    case kKindModuleReport:
        ApplySettingsAnswer(g, text, length);
        free(text);
        break;
    case kKindSignal:
        HandleSignalAnswer(g, text, length, record, own_record);
        break;
    default:
        if (!own_record) {
            KeepAnswerForScript(g, text, strnlen(text, length), record);
        }
        free(text);
        break;
    }
}

// An abstract socket name has no owner and no permissions: any local user
// can bind it while the agent is down or restarting, and would then get
// every event and answer with PHP code that every site runs. So the
// listener's uid (the kernel records who called listen()) is checked
// before anything goes out on a new connection; a refused peer is closed
// unused.
bool PeerIsTheAgent(VelkorGlobals &g, int fd)
{
    ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
        g.stats.refused_agent_peers++;
        SetLastError(kPeerUnknown);
        return false;
    }
    if (AgentUidAllowed(GlobalConfig.agent_uids, peer.uid)) {
        return true;
    }
    g.stats.refused_agent_peers++;
    std::snprintf(g.last_error, sizeof g.last_error, "AUDS peer refused: uid %u", static_cast<unsigned>(peer.uid));
    return false;
}

} // namespace

char *SpareSendArea(VelkorGlobals &g, std::size_t *length)
{
    *length = kSendBufferSize - kSpareAreaOffset;
    return g.send_buffer + kSpareAreaOffset;
}

bool EstablishAUDSConnection()
{
    auto &g = VG();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const sockaddr_un &address = GlobalConfig.agent_socket;
    bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), GlobalConfig.agent_socket_length) == 0;
    if (connected && PeerIsTheAgent(g, fd)) {
        g.comm_method = kCommAuds;
        g.auds_socket = fd;
        g.auds_owner_pid = CurrentPid();
        return true;
    }
    close(fd);
    // A refused listener means someone else holds the agent's name: the
    // agent is down or cannot listen, and the UDP port is as open to that
    // user as the name was. Nothing goes anywhere until the next attempt.
    // With nothing listening, UDP is tried, once its owner is checked.
    g.comm_method = connected ? kCommSilent : kCommUdp;
    g.udp_peer_checked = 0;
    g.stream_left_pid = CurrentPid();
    g.stream_retry_at = time(nullptr) + kStreamRetrySeconds;
    return false;
}

void CloseAUDSConnection(VelkorGlobals &g)
{
    if (g.auds_socket != -1 && g.auds_owner_pid == CurrentPid()) {
        close(g.auds_socket);
        g.auds_socket = -1;
    }
}

bool ClearAUDS(int socket)
{
    if (socket == -1) {
        return false;
    }
    // Nothing there (the usual case) costs one poll that does not wait.
    if (!ReadableNow(socket)) {
        return true;
    }
    const int64_t deadline = MonotonicMicros() + kDrainMicros;
    auto *scratch = static_cast<char *>(malloc(kAudsChunk));
    std::size_t drained = 0;
    bool alive = scratch != nullptr;
    while (alive) {
        ssize_t got = recv(socket, scratch, kAudsChunk, 0);
        if (got <= 0) {
            alive = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            break;
        }
        drained += static_cast<std::size_t>(got);
        // An agent that never stops sending cannot hold the request here,
        // by bytes or by time.
        if (drained >= kAudsAnswerLimit || MonotonicMicros() >= deadline) {
            SetLastError(kDrainFlood);
            alive = false;
            break;
        }
        // Stale bytes that stop short of a BEL are the start of an answer
        // still coming: its rest would be taken for the next answer, so
        // the stream is out of step. The drain never waits for the rest.
        if (!ReadableNow(socket)) {
            alive = scratch[got - 1] == kBell;
            break;
        }
    }
    free(scratch);
    // A connection the agent closed, floods or is halfway through an
    // answer on is replaced before the message goes out.
    if (!alive) {
        DropAudsConnection(VG());
    }
    return true;
}

bool ReadAUDS(int socket, char **out_text, std::size_t *out_length, uint32_t kind)
{
    auto &g = VG();
    *out_text = nullptr;
    *out_length = 0;
    const int64_t started = MonotonicMicros();
    const int64_t deadline = started + kAudsAnswerMicros;
    int ready = WaitFor(socket, POLLIN, started + kAudsSilenceMicros);
    if (ready == 0) {
        if (const WaitAccount *account = WaitAccountOf(kind)) {
            g.stats.*account->timeouts += 1;
        }
        return false;
    }
    if (ready < 0) {
        return false;
    }
    AnswerReader reader;
    if (!StartAnswer(reader, kAudsChunk, kAudsAnswerLimit)) {
        SetLastError(kReadMemory);
        return false;
    }
    const char *failure = nullptr;
    while (!failure) {
        std::size_t room = 0;
        char *into = AnswerRoom(reader, &room);
        ssize_t got = recv(socket, into, room, 0);
        if (got > 0) {
            AnswerStep step = AcceptAnswerBytes(reader, static_cast<std::size_t>(got));
            if (step == AnswerStep::kComplete) {
                *out_text = TakeAnswer(reader, out_length);
                return true;
            }
            if (step == AnswerStep::kTooLarge) {
                failure = kReadMemory;
                break;
            }
            if (MonotonicMicros() >= deadline) {
                failure = kReadSlow;
            }
            continue;
        }
        if (got == 0) {
            failure = kReadClosed;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            failure = kReadFailed;
        } else {
            // Nothing more yet: wait for the next piece, no longer than the
            // silence limit and never past the answer's deadline.
            int64_t now = MonotonicMicros();
            int64_t until = now + kAudsSilenceMicros < deadline ? now + kAudsSilenceMicros : deadline;
            ready = now < deadline ? WaitFor(socket, POLLIN, until) : 0;
            if (ready < 0) {
                failure = kReadFailed;
            } else if (ready == 0) {
                failure = until == deadline ? kReadSlow : kReadHalf;
            }
        }
    }
    DropAnswer(reader);
    SetLastError(failure);
    return false;
}

namespace {

// UDP is the fall-back for a process that found no agent on the stream,
// and silence the state of one that found an impostor. A child forked after
// that choice (FPM workers start from a master that may have started
// before the agent) and a process that chose it a while ago try the stream
// again; the attempt costs one refused connect.
bool StreamWorthRetrying(const VelkorGlobals &g)
{
    return g.stream_left_pid != CurrentPid() || time(nullptr) >= g.stream_retry_at;
}

// UDP proves nothing about its peer: any local user can bind the agent's
// port while the agent is down. So before the first datagram after UDP was
// chosen, the kernel's socket tables must show the port held by an allowed
// uid alone; otherwise the message goes nowhere, the next one tries the
// stream again and, failing that, UDP is looked at anew after a second.
bool UdpPeerIsTheAgent(VelkorGlobals &g)
{
    if (g.udp_peer_checked) {
        return true;
    }
    const time_t now = time(nullptr);
    // Until the pause after a refusal is over, the port is taken to be
    // refused still, without another look or count.
    bool refused_lately = g.udp_refused_pid == CurrentPid() && now < g.udp_recheck_at;
    if (!refused_lately) {
        UdpPeerCheck check = CheckUdpPeer(GlobalConfig.agent_udp_address, GlobalConfig.agent_uids,
                                          GlobalConfig.allow_unverified_remote_agent);
        if (UdpPeerSendable(check)) {
            g.udp_peer_checked = 1;
            return true;
        }
        g.stats.refused_agent_peers++;
        DescribeUdpPeerCheck(check, g.last_error, sizeof g.last_error);
        g.udp_refused_pid = CurrentPid();
        g.udp_recheck_at = now + kUdpRecheckSeconds;
    }
    // The agent may be back on the stream first: a connect is cheap, so
    // the next message tries it.
    g.comm_method = kCommSilent;
    g.stream_retry_at = now;
    return false;
}

// Sends the printed message (text of length n after the header) on the
// stream. When the stream is lost for good, comm_method turns to UDP and the
// caller sends the message that way instead. -1 failed, 0 not sent (use
// UDP), 1 sent.
int SendOnStream(VelkorGlobals &g, char *buffer, std::size_t n, bool waits)
{
    if (EnsureAudsConnection(g)) {
        if (waits) {
            ClearAUDS(g.auds_socket);
        }
        buffer[kHeaderSize + n] = kBell;
        bool sent = SendAuds(g, buffer, kHeaderSize + n + 1);
        buffer[kHeaderSize + n] = '\0';
        if (sent) {
            return 1;
        }
    }
    return g.comm_method == kCommUdp ? 0 : -1;
}

int SendOnUdp(VelkorGlobals &g, char *buffer, std::size_t n)
{
    if (!UdpPeerIsTheAgent(g)) {
        return -1;
    }
    int fd = OpenUdpSocket();
    if (fd < 0) {
        return -1;
    }
    if (send(fd, buffer, kHeaderSize + n, 0) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for and reads the answer. Returns its length (0: none) and hands
// the text out in *answer.
std::size_t ReceiveAnswer(VelkorGlobals &g, uint32_t kind, int udp, char **answer)
{
    const WaitAccount &account = *WaitAccountOf(kind);
    uint32_t limit = StartWait(g, account);
    timeval started;
    gettimeofday(&started, nullptr);
    g.stats.total_agent_requests++;
    std::size_t length = 0;
    if (udp >= 0) {
        length = static_cast<std::size_t>(ReceiveUdp(udp, limit, answer));
        close(udp);
    } else if (!ReadAUDS(g.auds_socket, answer, &length, kind)) {
        // The stream is out of step after a failed read: a late or partial
        // answer must never be taken for the answer to a later message.
        DropAudsConnection(g);
        return 0;
    }
    timeval ended;
    gettimeofday(&ended, nullptr);
    TimevalAdd(g.stats.*account.waited, TimevalSub(ended, started));
    return length;
}

} // namespace

int SendCommBuffer(uint32_t kind, cJSON *document, AgentResponse *response, bool wait)
{
    auto &g = VG();
    if ((g.comm_method == kCommUdp || g.comm_method == kCommSilent) && StreamWorthRetrying(g)) {
        g.comm_method = kCommAuds;
    }
    if (g.comm_method == kCommSilent) {
        return kSendNotSent;
    }
    AgentResponse local;
    bool own_record = response == nullptr;
    AgentResponse *record = own_record ? &local : response;
    *record = AgentResponse{};

    char *buffer = g.send_buffer;
    char *text = buffer + kHeaderSize;
    // cJSON asks for a little room past what it finally writes, so it gets
    // some slack and the text's length is checked on its own.
    std::size_t n = 0;
    bool outside_raw = true;
    if (!PrintEventWithin(document, text, kMaxMessageText + kPrintSlack, kMaxMessageText, &n, &outside_raw)) {
        g.stats.failed_json_print_buffer_unknown++;
        return kSendNotSent;
    }
    // Only raw text from outside can break the structure the printer
    // writes; a message without it is not scanned again byte by byte.
    if (outside_raw && !CountBalancedBrackets(text)) {
        g.stats.failed_json_print_buffer_imbalanced++;
        return kSendNotSent;
    }
    WriteMessageHeader(buffer, kind);
    bool waits = KindWaitsForAnswer(kind, wait);

    int udp = -1;
    int on_stream = g.comm_method == kCommAuds ? SendOnStream(g, buffer, n, waits) : 0;
    if (on_stream < 0) {
        return kSendNotSent;
    }
    if (on_stream == 0) {
        if (g.comm_method != kCommUdp) {
            return kSendNotSent;
        }
        udp = SendOnUdp(g, buffer, n);
        if (udp < 0) {
            return kSendNotSent;
        }
    }
    if (!waits) {
        if (udp >= 0) {
            close(udp);
        }
        return kSendDone;
    }
    char *answer = nullptr;
    std::size_t length = ReceiveAnswer(g, kind, udp, &answer);
    if (length == 0) {
        free(answer);
        return kSendNoAnswer;
    }
    HandleAnswer(g, kind, answer, length, record, own_record);
    return kSendDone;
}
