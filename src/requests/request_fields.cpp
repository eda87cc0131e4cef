#include "base/velkorprotect.h"
#include "requests/request_fields.h"

#include "requests/environment_value.h"
#include "base/process_id.h"
#include "base/request_id.h"
#include "requests/php_symbol.h"

namespace {

enum FieldsRead : uint8_t { kUriRead = 1, kClientIpRead = 2, kUriCopied = 4, kClientIpCopied = 8 };

// The server API's lookup and the built-in server's request record keep
// their texts for the whole request. $_SERVER's are copied: another
// extension could still replace the engine's copy of an entry.
const char *Kept(VelkorGlobals &g, const char *value, uint8_t copied)
{
    if (!value || g.request_fields_source != kFieldsFromServerArray) {
        return value;
    }
    g.request_fields_read |= copied;
    return estrdup(value);
}

// What the server API offers, looked at once per process: its name never
// changes.
RequestFieldsSource sapi_source = kFieldsFromServerArray;
// The environment that php-cgi's lookup reads, found at start-up.
char ***cgi_environment = nullptr;

template <size_t N>
[[gnu::always_inline]] inline const char *ServerVariable(const VelkorGlobals &g, const char (&name)[N])
{
    if (g.request_fields_source == kFieldsFromEnvironment) {
        return EnvironmentValue(*cgi_environment, name);
    }
    if (g.request_fields_source == kFieldsByLookup) {
        return sapi_module.getenv(name, N - 1);
    }
    return EnsureServerVariables() ? GetPhpSymbol(name) : nullptr;
}

const char *ReadUri(const VelkorGlobals &g)
{
    if (g.request_fields_source == kFieldsNone) {
        return nullptr;
    }
    if (g.request_fields_source == kFieldsUriInRequestInfo) {
        return SG(request_info).request_uri;
    }
    const char *uri = ServerVariable(g, "REQUEST_URI");
    return uri ? uri : SG(request_info).request_uri;
}

const char *ReadClientIp(const VelkorGlobals &g)
{
    if (g.request_fields_source == kFieldsNone) {
        return nullptr;
    }
    const char *ip = ServerVariable(g, "HTTP_X_FORWARDED_FOR");
    return ip ? ip : ServerVariable(g, "REMOTE_ADDR");
}

// php-cgi marks a request that came as plain CGI, not over FastCGI, with a
// server context of 1; its lookup is then getenv(). Any other context, as
// a later php-cgi might use, keeps the lookup.
bool PlainCgiRequest()
{
    return cgi_environment && SG(server_context) == reinterpret_cast<void *>(1);
}

RequestFieldsSource SourceOfThisRequest(VelkorGlobals &g)
{
    // The lookup and the request record hold what $_SERVER does only while
    // no input filter changes $_SERVER's values.
    if (sapi_source == kFieldsByLookup || sapi_source == kFieldsUriInRequestInfo) {
        if (!ServerValuesUnfilteredNow(g)) {
            return kFieldsFromServerArray;
        }
        return PlainCgiRequest() ? kFieldsFromEnvironment : sapi_source;
    }
    return sapi_source;
}

} // namespace

void LearnServerApi()
{
    const char *name = sapi_module.name ? sapi_module.name : "";
    cgi_environment = strcmp(name, "cgi-fcgi") == 0 ? FindProcessEnvironment() : nullptr;
    if (strcmp(name, "cli") == 0) {
        // No request URI, no client.
        sapi_source = kFieldsNone;
    } else if ((strcmp(name, "cgi-fcgi") == 0 || strcmp(name, "fpm-fcgi") == 0) && sapi_module.getenv) {
        // Their $_SERVER is made of the very request parameters (for plain
        // CGI, the environment) that their lookup returns.
        sapi_source = kFieldsByLookup;
    } else if (strcmp(name, "cli-server") == 0) {
        // It puts its request record's URI into $_SERVER as it is.
        sapi_source = kFieldsUriInRequestInfo;
    } else {
        sapi_source = kFieldsFromServerArray;
    }
}

void OpenRequestFields(VelkorGlobals &g)
{
    // Request end released these; a request that never reached its end left
    // them to the engine's request memory, which is gone now.
    g.request_id[0] = '\0';
    g.request_uri = nullptr;
    g.client_ip = nullptr;
    g.request_fields_read = 0;
    g.request_fields_source = SourceOfThisRequest(g);
}

const char *RequestId(VelkorGlobals &g)
{
    if (!g.request_id[0]) {
        NextRequestId(g.request_ids, ForkGeneration(), g.request_id);
    }
    return g.request_id;
}

const char *RequestUri(VelkorGlobals &g)
{
    if (!(g.request_fields_read & kUriRead)) {
        g.request_fields_read |= kUriRead;
        g.request_uri = Kept(g, ReadUri(g), kUriCopied);
    }
    return g.request_uri;
}

const char *RequestClientIp(VelkorGlobals &g)
{
    if (!(g.request_fields_read & kClientIpRead)) {
        g.request_fields_read |= kClientIpRead;
        g.client_ip = Kept(g, ReadClientIp(g), kClientIpCopied);
    }
    return g.client_ip;
}

const char *RequestRemoteAddress(const VelkorGlobals &g)
{
    return g.request_fields_source == kFieldsNone ? nullptr : ServerVariable(g, "REMOTE_ADDR");
}

void KeepRequestFields(VelkorGlobals &g)
{
    RequestUri(g);
    RequestClientIp(g);
}

void CloseRequestFields(VelkorGlobals &g)
{
    if (g.request_fields_read & kUriCopied) {
        efree(const_cast<char *>(g.request_uri));
    }
    if (g.request_fields_read & kClientIpCopied) {
        efree(const_cast<char *>(g.client_ip));
    }
    g.request_uri = nullptr;
    g.client_ip = nullptr;
    g.request_fields_read = kUriRead | kClientIpRead;
}
