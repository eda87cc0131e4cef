/*
 * Applies an agent settings document to this thread's globals, timed by the wall clock.
 */
#include "base/velkorprotect.h"
#include "agent/settings.h"

bool GetSettingsFromJson(const char *text)
{
    // Wall-clock seconds anchor the document's deadlines, such as the next stats time.
    return ApplySettingsDocument(VG(), text, time(nullptr));
}
