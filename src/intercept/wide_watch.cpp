#include "base/velkorprotect.h"
#include "intercept/wide_watch.h"

#include "intercept/plain_files_watch.h"
#include "intercept/setting_watch.h"
#include "intercept/wide_table.h"

bool wide_watch = true;

namespace {

zend_result (*next_post_startup)();
bool started;

// Runs after every module's start-up, before the engine copies its tables
// for the threads; then whatever was there before.
zend_result AfterEveryModuleStarted()
{
    InstallWideFunctions();
    WatchSettingChanges();
    return next_post_startup ? next_post_startup() : SUCCESS;
}

} // namespace

void StartWideWatch()
{
    if (!wide_watch || started) {
        return;
    }
    started = true;
    WatchPlainFiles();
    next_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = AfterEveryModuleStarted;
}

void StopWideWatch()
{
    if (!started) {
        return;
    }
    started = false;
    if (zend_post_startup_cb == AfterEveryModuleStarted) {
        zend_post_startup_cb = next_post_startup;
    }
    StopWatchingSettingChanges();
    RestoreWideFunctions();
    StopWatchingPlainFiles();
}
