// Run-time changes of the settings that make PHP write files of its own
// through its own open(): error_log (log poisoning: PHP appends a
// script's error text there) and session.save_path (session poisoning:
// PHP writes the session's data there). A change is reported with the new
// path; a log file that PHP then created or wrote to is reported at
// request end.
#pragma once

// At start-up, once every extension has registered its entries, and at
// shutdown.
void WatchSettingChanges();
void StopWatchingSettingChanges();

// At request end: the files PHP wrote where a changed setting pointed.
void ReportSettingWrites();
// At request start: nothing of an earlier request is kept.
void ForgetSettingChanges();
