// The operator's status page and the action answer of a diagnostic request.
#pragma once

#include <cstddef>
#include <cstdint>

// "42s", "5m 3s", "2h 0m 5s", "1d 0h 0m 7s".
void FormatUptime(uint32_t seconds, char *out, std::size_t size);

// Copies text into out with HTML's special characters escaped; cuts rather
// than overflows.
void HtmlEscape(const char *text, char *out, std::size_t size);

void WriteStatusPage();
void WriteActionResponse(const char *path_translated);
