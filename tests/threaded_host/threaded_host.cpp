// A small threaded PHP server for the tests: it starts the thread-safe
// engine once, then runs waves of threads; each thread takes its own
// interpreter context, serves its requests one after another (request
// start, the script, request end) as threaded web servers do, and gives
// the context back when it ends. Requests look like web requests: the
// request URI, client address and method are set per request.
//
//   threaded_host --script FILE [--threads N] [--requests M] [--waves W]
//                 [--uri TEMPLATE] [--remote-addr TEMPLATE] [--method M]
//                 [-d name=value]... [--quiet] [--rss-every K]
//
// In the templates, {t} is the thread's number (0 .. N*W-1, in start
// order) and {r} the request's number within its thread. Every request
// prints one line, "thread=T request=R output=TEXT", its output with
// backslashes and line ends escaped; --quiet prints none. --rss-every K
// prints "rss requests=N kb=KB" after every K requests served in all.
// The last line is "served N requests, F failed to start".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "main/php.h"
#include "main/SAPI.h"
#include "main/php_main.h"
#include "main/php_variables.h"
#include "TSRM.h"
}

namespace {

struct Options {
    std::string script;
    unsigned threads = 1;
    unsigned requests = 1;
    unsigned waves = 1;
    std::string uri = "/index.php";
    std::string remote_addr = "127.0.0.1";
    std::string method = "GET";
    std::string ini;
    bool quiet = false;
    unsigned long rss_every = 0;
};

Options options;
std::mutex print_lock;
std::atomic<unsigned long> served{0};
std::atomic<unsigned long> failed{0};

// What the request being served on this thread needs from the server.
struct RequestContext {
    std::string uri;
    std::string query;
    std::string remote_addr;
    std::string output;
};

thread_local RequestContext *current = nullptr;

std::string Expand(const std::string &pattern, unsigned thread, unsigned request)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); i++) {
        if (pattern.compare(i, 3, "{t}") == 0) {
            out += std::to_string(thread);
            i += 2;
        } else if (pattern.compare(i, 3, "{r}") == 0) {
            out += std::to_string(request);
            i += 2;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string Escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

long ResidentKilobytes()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) {
        return -1;
    }
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
        resident = -1;
    }
    std::fclose(f);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t WriteOutput(const char *text, size_t length)
{
    if (current) {
        current->output.append(text, length);
    }
    return length;
}

void Flush(void *) {}

int SendHeaders(sapi_headers_struct *)
{
    return SAPI_HEADER_SENT_SUCCESSFULLY;
}

char *ReadCookies()
{
    return nullptr;
}

void RegisterVariable(const char *name, const std::string &value, zval *into)
{
    php_register_variable_safe(const_cast<char *>(name), value.c_str(), value.size(), into);
}

void RegisterServerVariables(zval *into)
{
    if (!current) {
        return;
    }
    RegisterVariable("REQUEST_URI", current->uri, into);
    RegisterVariable("QUERY_STRING", current->query, into);
    RegisterVariable("REQUEST_METHOD", options.method, into);
    RegisterVariable("REMOTE_ADDR", current->remote_addr, into);
    RegisterVariable("SCRIPT_FILENAME", options.script, into);
    RegisterVariable("SCRIPT_NAME", "/index.php", into);
    RegisterVariable("PHP_SELF", "/index.php", into);
    RegisterVariable("HTTP_HOST", "localhost", into);
    RegisterVariable("SERVER_PORT", "80", into);
    RegisterVariable("SERVER_SOFTWARE", "threaded-host", into);
}

void LogMessage(const char *message, int)
{
    std::lock_guard<std::mutex> hold(print_lock);
    std::fprintf(stderr, "%s\n", message);
}

int Startup(sapi_module_struct *module)
{
    return php_module_startup(module, nullptr);
}

sapi_module_struct host_sapi;

void FillSapi()
{
    std::memset(&host_sapi, 0, sizeof host_sapi);
    host_sapi.name = const_cast<char *>("threaded-host");
    host_sapi.pretty_name = const_cast<char *>("Threaded test host");
    host_sapi.startup = Startup;
    host_sapi.shutdown = php_module_shutdown_wrapper;
    host_sapi.ub_write = WriteOutput;
    host_sapi.flush = Flush;
    host_sapi.sapi_error = php_error;
    host_sapi.send_headers = SendHeaders;
    host_sapi.read_cookies = ReadCookies;
    host_sapi.register_server_variables = RegisterServerVariables;
    host_sapi.log_message = LogMessage;
    host_sapi.default_post_reader = nullptr;
}

void ServeRequest(unsigned thread, unsigned request)
{
    RequestContext context;
    context.uri = Expand(options.uri, thread, request);
    std::size_t mark = context.uri.find('?');
    context.query = mark == std::string::npos ? "" : context.uri.substr(mark + 1);
    context.remote_addr = Expand(options.remote_addr, thread, request);
    current = &context;

    SG(server_context) = &context;
    SG(request_info).request_method = options.method.c_str();
    SG(request_info).query_string = context.query.empty() ? nullptr : context.query.data();
    SG(request_info).request_uri = context.uri.data();
    SG(request_info).path_translated = options.script.data();
    SG(request_info).content_type = nullptr;
    SG(request_info).content_length = 0;
    SG(request_info).proto_num = 1001;
    if (php_request_startup() == FAILURE) {
        failed++;
    } else {
        zend_file_handle file;
        zend_stream_init_filename(&file, options.script.c_str());
        php_execute_script(&file);
        zend_destroy_file_handle(&file);
        php_request_shutdown(nullptr);
    }
    SG(server_context) = nullptr;
    current = nullptr;

    unsigned long total = ++served;
    if (!options.quiet || (options.rss_every && total % options.rss_every == 0)) {
        std::lock_guard<std::mutex> hold(print_lock);
        if (!options.quiet) {
            std::printf("thread=%u request=%u output=%s\n", thread, request, Escaped(context.output).c_str());
        }
        if (options.rss_every && total % options.rss_every == 0) {
            std::printf("rss requests=%lu kb=%ld\n", total, ResidentKilobytes());
        }
        std::fflush(stdout);
    }
}

void ServeThread(unsigned thread)
{
    // The thread's own interpreter context: every extension's per-thread
    // globals are made here, and released by ts_free_thread().
    ts_resource(0);
    for (unsigned r = 0; r < options.requests; r++) {
        ServeRequest(thread, r);
    }
    ts_free_thread();
}

[[noreturn]] void Usage(const char *problem)
{
    std::fprintf(stderr, "threaded_host: %s\n", problem);
    std::fprintf(stderr, "usage: threaded_host --script FILE [--threads N] [--requests M] [--waves W] "
                         "[--uri T] [--remote-addr T] [--method M] [-d name=value]... [--quiet] "
                         "[--rss-every K]\n");
    std::exit(2);
}

unsigned Count(const char *text, const char *name)
{
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value == 0 || value > 1000000000UL) {
        Usage((std::string("bad count for ") + name).c_str());
    }
    return static_cast<unsigned>(value);
}

void ParseOptions(int argc, char **argv)
{
    options.ini = "html_errors=0\nmax_execution_time=0\n";
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                Usage((arg + " needs a value").c_str());
            }
            return argv[++i];
        };
        if (arg == "--script") {
            options.script = value();
        } else if (arg == "--threads") {
            options.threads = Count(value(), "--threads");
        } else if (arg == "--requests") {
            options.requests = Count(value(), "--requests");
        } else if (arg == "--waves") {
            options.waves = Count(value(), "--waves");
        } else if (arg == "--uri") {
            options.uri = value();
        } else if (arg == "--remote-addr") {
            options.remote_addr = value();
        } else if (arg == "--method") {
            options.method = value();
        } else if (arg == "-d") {
            options.ini += std::string(value()) + "\n";
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--rss-every") {
            options.rss_every = Count(value(), "--rss-every");
        } else {
            Usage(("unknown argument " + arg).c_str());
        }
    }
    if (options.script.empty()) {
        Usage("--script is required");
    }
    // The engine changes into the script's folder before it opens it.
    char *absolute = realpath(options.script.c_str(), nullptr);
    if (!absolute) {
        Usage(("cannot find " + options.script).c_str());
    }
    options.script = absolute;
    std::free(absolute);
}

} // namespace

int main(int argc, char **argv)
{
    ParseOptions(argc, argv);
    php_tsrm_startup();
#ifdef ZEND_SIGNALS
    zend_signal_startup();
#endif
    FillSapi();
    sapi_startup(&host_sapi);
    host_sapi.ini_entries = options.ini.data();
    host_sapi.php_ini_ignore = 1;
    if (host_sapi.startup(&host_sapi) == FAILURE) {
        std::fprintf(stderr, "threaded_host: the engine did not start\n");
        return 1;
    }
    unsigned next = 0;
    for (unsigned w = 0; w < options.waves; w++) {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < options.threads; i++) {
            threads.emplace_back(ServeThread, next++);
        }
        for (auto &t : threads) {
            t.join();
        }
    }
    php_module_shutdown();
    sapi_shutdown();
    tsrm_shutdown();
    std::printf("served %lu requests, %lu failed to start\n", served.load(), failed.load());
    return failed.load() == 0 ? 0 : 1;
}
