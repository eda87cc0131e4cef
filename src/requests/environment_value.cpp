/*
 * Finds the environment array that getenv() reads, trying the C library's environ first and then
 * the program's own environ symbol. Each is accepted only when getenv() returns a pointer into it.
 */
#include "requests/environment_value.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

bool ReadsAsGetenv(char *const *env)
{
    if (!env) {
        return false;
    }
    char name[256];
    for (; *env; ++env) {
        const char *equals = strchr(*env, '=');
        size_t length = equals ? static_cast<size_t>(equals - *env) : 0;
        if (length == 0 || length >= sizeof name) {
            continue;
        }
        memcpy(name, *env, length);
        name[length] = '\0';
        // Decided by the first named entry alone; entries without "=" or with names of 256 bytes
        // or more are passed over.
        return getenv(name) == equals + 1;
    }
    return false;
}

char ***FindProcessEnvironment()
{
    if (ReadsAsGetenv(environ)) {
        return &environ;
    }
    void *program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (!program) {
        return nullptr;
    }
    auto *variable = static_cast<char ***>(dlsym(program, "environ"));
    dlclose(program);
    return variable && ReadsAsGetenv(*variable) ? variable : nullptr;
}
