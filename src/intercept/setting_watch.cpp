#include "base/velkorprotect.h"
#include "intercept/setting_watch.h"

#include <cstring>
#include <iterator>
#include <sys/stat.h>

#include "intercept/wide_rules.h"
#include "intercept/wide_writes.h"
#include "intercept/write_events.h"

// A setting changed in this request, and the state of the file it named
// when it changed. Request memory.
struct SettingChange {
    char path[kPathSize];
    bool existed;
    struct stat before;
};

namespace {

enum SettingSlot { kErrorLog = 0, kSessionSavePath = 1 };

struct WatchedSetting {
    const char *name;
    bool names_folder;
    ZEND_INI_MH((*saved));
};

WatchedSetting aWatchedSettings[] = {
    {"error_log", false, nullptr},
    {"session.save_path", true, nullptr},
};

// The path a value names, resolved; false when it names no file here
// ("syslog", empty, another wrapper).
bool PathOfValue(const WatchedSetting &setting, zend_string *value, char *path)
{
    if (!value || ZSTR_LEN(value) == 0) {
        return false;
    }
    if (setting.names_folder) {
        const char *folder = SessionSaveFolder(ZSTR_VAL(value));
        return ResolvePlainPath(folder, std::strlen(folder), path, kPathSize) != nullptr;
    }
    if (std::strcmp(ZSTR_VAL(value), "syslog") == 0) {
        return false;
    }
    return ResolvePlainPath(ZSTR_VAL(value), ZSTR_LEN(value), path, kPathSize) ||
           ResolveNewPath(ZSTR_VAL(value), ZSTR_LEN(value), path, kPathSize);
}

// FNV-1a: a path's fingerprint, never 0 (the record's zero means none).
uint64_t PathHash(const char *path)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char *c = path; *c; c++) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    }
    return hash | 1;
}

void NoteChange(SettingSlot slot, zend_string *value)
{
    auto &g = VG();
    const WatchedSetting &setting = aWatchedSettings[slot];
    WideCaller caller;
    if (!WideWriteIsWatched(caller, 0)) {
        return;
    }
    SettingChange *&change = g.setting_changes[slot];
    if (!change) {
        change = static_cast<SettingChange *>(emalloc(sizeof(SettingChange)));
    }
    if (!PathOfValue(setting, value, change->path)) {
        efree(change);
        change = nullptr;
        return;
    }
    change->existed = stat(change->path, &change->before) == 0;
    uint64_t hash = PathHash(change->path);
    if (hash == g.reported_setting_paths[slot] && !IsScriptLikeFile(change->path)) {
        return;
    }
    g.reported_setting_paths[slot] = hash;
    ReportWideWrite(caller, "setting", change->path, nullptr, change->existed ? &change->before : nullptr, nullptr,
                    setting.names_folder, setting.name);
}

template <SettingSlot slot>
ZEND_INI_MH(WatchedModify)
{
    auto result = aWatchedSettings[slot].saved(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
    if (result == SUCCESS && stage == ZEND_INI_STAGE_RUNTIME) {
        NoteChange(slot, new_value);
    }
    return result;
}

zend_ini_entry *FindEntry(const char *name)
{
    return static_cast<zend_ini_entry *>(zend_hash_str_find_ptr(EG(ini_directives), name, std::strlen(name)));
}

using Modifier = ZEND_INI_MH((*));
const Modifier aWatchedModifiers[] = {WatchedModify<kErrorLog>, WatchedModify<kSessionSavePath>};

} // namespace

void WatchSettingChanges()
{
    for (std::size_t i = 0; i < std::size(aWatchedSettings); i++) {
        zend_ini_entry *entry = FindEntry(aWatchedSettings[i].name);
        if (entry && entry->on_modify && entry->on_modify != aWatchedModifiers[i]) {
            aWatchedSettings[i].saved = entry->on_modify;
            entry->on_modify = aWatchedModifiers[i];
        }
    }
}

void StopWatchingSettingChanges()
{
    for (std::size_t i = 0; i < std::size(aWatchedSettings); i++) {
        zend_ini_entry *entry = FindEntry(aWatchedSettings[i].name);
        if (entry && aWatchedSettings[i].saved && entry->on_modify == aWatchedModifiers[i]) {
            entry->on_modify = aWatchedSettings[i].saved;
        }
        aWatchedSettings[i].saved = nullptr;
    }
}

// A log file is reported when PHP created it since the change, or wrote
// to it and it is script-like (as for appends: an ordinary log growing is
// quiet). Session files are written after every module's request end, by
// the session extension's own: the change event names their folder.
void ReportSettingWrites()
{
    auto &g = VG();
    SettingChange *change = g.setting_changes[kErrorLog];
    WideCaller caller;
    struct stat now;
    if (change && !g.halted && stat(change->path, &now) == 0 && S_ISREG(now.st_mode) &&
        (!change->existed ||
         (IsScriptLikeFile(change->path) &&
          (now.st_size != change->before.st_size || now.st_mtim.tv_sec != change->before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != change->before.st_mtim.tv_nsec)))) {
        snprintf(caller.name, sizeof caller.name, "%s", "error_log");
        caller.fi = 0;
        caller.calling_file = nullptr;
        ReportWideWrite(caller, "log", change->path, nullptr, change->existed ? &change->before : nullptr, nullptr,
                        false, "error_log");
    }
    for (SettingChange *&slot : g.setting_changes) {
        if (slot) {
            efree(slot);
            slot = nullptr;
        }
    }
}

// The request memory of a request that ended in a bailout is gone already.
void ForgetSettingChanges()
{
    for (SettingChange *&change : VG().setting_changes) {
        change = nullptr;
    }
}
