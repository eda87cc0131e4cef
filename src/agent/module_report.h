// The module report: versions, environment, status and every counter, sent
// at start-up, periodically and at shutdown. The agent answers each report
// with a settings document.
#pragma once

struct cJSON;

enum ReportKind { kReportStartup = 0, kReportRunning = 1, kReportShutdown = 2 };

bool SendModuleDataToAgent(int kind);
void DumpModuleDataToJson(cJSON *root, int kind);
