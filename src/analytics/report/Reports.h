// The analytics reports the worker and the UI thread make; none of them fails towards its caller.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/sink/SessionRecord.h"

namespace qma::analytics {

// Error types by index.
constexpr int ERROR_TYPE_IMPRESSION = 0;
constexpr int ERROR_TYPE_CLICK_THROUGH = 1;
constexpr int ERROR_TYPE_INVISIBLE = 2;

// "bootstrapper error-impression", "... error-click-through", "... error-invisible"; "" out of range.
const char* GetErrorTypeText(int type);

void ReportSessionStart(bool sessionCreated, const std::string& installLocale,
                        const std::string& sessionIdText, bool inGameRoom, bool setup,
                        const std::string& gameUid);
void ReportSessionStop();
// Agent builds of -1 are unknown and left out.
void ReportInstall(const std::string& step, int32_t retailBuild, int32_t betaBuild);
void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild);
void ReportError(int type, const std::string& message, const std::string& additionalInfo);
void ReportErrorCode(int code, const std::string& additionalInfo);
void ReportErrorEvent(int type, const std::string& message, const std::string& context);
void SetSessionInfo(const std::string& sessionIdText, bool inGameRoom);

// "conversion", "setup" or "launcher", then "-" and the event.
std::string MakeStepName(const std::string& event);

// Microseconds since 1970-01-01 00:00 UTC; 0 before it.
uint64_t GetTimestamp();

// Copies of the process-wide report state.
SessionRecord GetSessionRecord();
std::string GetLastStep();

// The session id of a text: its leading unsigned decimal number, all ones when it starts with none.
uint64_t ParseSessionId(const std::string& text);

// Back to the state at start (tests).
void ResetReportState();

}  // namespace qma::analytics
