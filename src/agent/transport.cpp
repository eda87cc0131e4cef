#include "core/velkorprotect.h"
#include "agent/transport.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/answer_limits.h"
#include "agent/framing.h"
#include "agent/global_config.h"
#include "agent/response.h"
#include "agent/settings.h"
#include "core/process_id.h"
#include "core/request_memory.h"
#include "core/timeval_math.h"
#include "report/event_fit.h"

namespace {

constexpr int kAudsSilenceMs = 100;
constexpr int kDrainPollMs = 1;
constexpr std::size_t kAudsChunk = 1024000;
// A runaway agent must not take all of the request's memory.
constexpr std::size_t kAudsAnswerLimit = 16 * kAudsChunk;
constexpr std::size_t kUdpAnswerMax = 65506;
constexpr uint32_t kReportWaitMicros = 500000;
constexpr uint32_t kDirectWaitMicros = 500000;
constexpr std::size_t kPrintSlack = 64;
static_assert(kHeaderSize + kMaxMessageText + kPrintSlack <= kSendBufferSize);

// Waits up to `ms` for input, resuming after signals (PHP's own timers
// interrupt system calls). >0 ready, 0 timed out, <0 failed.
int PollIn(int fd, int ms)
{
    timeval start;
    gettimeofday(&start, nullptr);
    int left = ms;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
        timeval now;
        gettimeofday(&now, nullptr);
        timeval spent = TimevalSub(now, start);
        left = ms - static_cast<int>(timeval_to_milliseconds(&spent));
        if (left <= 0) {
            return 0;
        }
    }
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

// Waits up to `ms` for room to write, resuming after signals.
bool WaitWritable(int fd, int ms)
{
    pollfd p = {fd, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLOUT);
}

int MillisecondsSince(const timeval &start)
{
    timeval now;
    gettimeofday(&now, nullptr);
    timeval spent = TimevalSub(now, start);
    return static_cast<int>(timeval_to_milliseconds(&spent));
}

// Writes the whole message, waiting when the agent is behind and its socket
// buffer full, 100 ms at most for the whole message. -1 and errno when the
// connection failed before anything went out, else the bytes written.
ssize_t WriteMessage(int fd, const char *buffer, std::size_t length)
{
    timeval started;
    gettimeofday(&started, nullptr);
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
        int left = kAudsSilenceMs - MillisecondsSince(started);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0 && WaitWritable(fd, left)) {
            continue;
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

// Receives one datagram within `micros`; a zero limit still ends at once
// instead of meaning "no limit" to the kernel.
ssize_t ReceiveUdp(int fd, uint32_t micros, char **out_text)
{
    timeval limit = {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (micros == 0) {
        limit.tv_usec = 1;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto *buffer = static_cast<char *>(malloc(kUdpAnswerMax + 1));
    ssize_t count = buffer ? recvfrom(fd, buffer, kUdpAnswerMax, 0, nullptr, nullptr) : -1;
    if (count <= 0) {
        free(buffer);
        *out_text = nullptr;
        return 0;
    }
    buffer[count] = '\0';
    *out_text = buffer;
    return count;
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
}

// A script's own answer goes into its memory: one that would not fit
// under its memory limit is refused rather than ending the script.
void KeepAnswerForScript(VelkorGlobals &g, const char *text, std::size_t length, AgentResponse *record)
{
    constexpr std::size_t kMargin = 1024 * 1024;
    std::size_t limit = PG(memory_limit) > 0 ? static_cast<std::size_t>(PG(memory_limit)) : 0;
    if (limit && zend_memory_usage(false) + length + kMargin > limit) {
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

} // namespace

bool EstablishAUDSConnection()
{
    auto &g = VG();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_un address = AudsAddress();
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), kAudsAddressLength) == 0) {
        g.comm_method = kCommAuds;
        g.auds_socket = fd;
        g.auds_owner_pid = CurrentPid();
        return true;
    }
    close(fd);
    g.comm_method = kCommUdp;
    return false;
}

bool ClearAUDS(int socket)
{
    if (socket == -1) {
        return false;
    }
    char *scratch = nullptr;
    std::size_t drained = 0;
    bool alive = true;
    while (PollIn(socket, kDrainPollMs) > 0) {
        if (!scratch) {
            scratch = static_cast<char *>(malloc(kAudsChunk));
            if (!scratch) {
                alive = false;
                break;
            }
        }
        ssize_t got = recv(socket, scratch, kAudsChunk, 0);
        if (got <= 0) {
            alive = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            break;
        }
        drained += static_cast<std::size_t>(got);
        // An agent that never stops sending cannot hold the request here.
        if (drained >= kAudsAnswerLimit) {
            alive = false;
            break;
        }
    }
    free(scratch);
    // A connection the agent closed, or one it floods, is replaced before
    // the message goes out.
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
    int ready = PollIn(socket, kAudsSilenceMs);
    if (ready == 0) {
        if (const WaitAccount *account = WaitAccountOf(kind)) {
            g.stats.*account->timeouts += 1;
        }
        return false;
    }
    if (ready < 0) {
        return false;
    }
    std::size_t capacity = kAudsChunk, length = 0;
    auto *buffer = static_cast<char *>(malloc(capacity));
    if (!buffer) {
        SetLastError("Memory allocation error in ReadAUDS");
        return false;
    }
    for (;;) {
        ssize_t got = recv(socket, buffer + length, capacity - length, 0);
        if (got > 0) {
            length += static_cast<std::size_t>(got);
            if (buffer[length - 1] == kBell) {
                buffer[length - 1] = '\0';
                *out_text = buffer;
                *out_length = length - 1;
                return true;
            }
            if (length == capacity) {
                char *larger = capacity < kAudsAnswerLimit ? static_cast<char *>(realloc(buffer, capacity * 2)) : nullptr;
                if (!larger) {
                    free(buffer);
                    SetLastError("Memory allocation error in ReadAUDS");
                    return false;
                }
                buffer = larger;
                capacity *= 2;
            }
            continue;
        }
        const char *failure = got == 0 ? "AUDS read error - connection closed by the agent"
                              : (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                                  ? "AUDS read error - receive failed"
                              : PollIn(socket, kAudsSilenceMs) <= 0 ? "AUDS read error - half a message? No bell character."
                                                                    : nullptr;
        if (failure) {
            free(buffer);
            SetLastError(failure);
            return false;
        }
    }
}

namespace {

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

int SendOnUdp(char *buffer, std::size_t n)
{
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
    AgentResponse local;
    bool own_record = response == nullptr;
    AgentResponse *record = own_record ? &local : response;
    *record = AgentResponse{};

    char *buffer = g.send_buffer;
    char *text = buffer + kHeaderSize;
    // cJSON asks for a little room past what it finally writes, so it gets
    // some slack and the text's length is checked on its own.
    if (!PrintEventWithin(document, text, kMaxMessageText + kPrintSlack, kMaxMessageText)) {
        g.stats.failed_json_print_buffer_unknown++;
        return kSendNotSent;
    }
    if (!CountBalancedBrackets(text)) {
        g.stats.failed_json_print_buffer_imbalanced++;
        return kSendNotSent;
    }
    std::size_t n = std::strlen(text);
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
        udp = SendOnUdp(buffer, n);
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
