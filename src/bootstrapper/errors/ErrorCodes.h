// The setup program's own error codes ("BTS"), the update agent's codes ("AGT") and the two categories.
#pragma once

#include <array>
#include <cstdint>

namespace Bootstrapper {

// Gives the numbers and category names from which display codes and message lookups are made. A
// number has a meaning only together with its category, since setup and agent codes are looked up
// in separate tables. The two arrays at the end list the codes that have a message, so a new
// constant with a text also needs an array entry and a larger array size: too many entries do not
// compile, while too few are silently filled up with zeros.
constexpr const char* ERROR_CATEGORY_AGENT = "AGT";
constexpr const char* ERROR_CATEGORY_SETUP = "BTS";

// Setup codes.
constexpr int32_t ERROR_AGENT_OTHER_USER = 10;
constexpr int32_t ERROR_ANOTHER_INSTANCE = 11;
// Values are decimal here but hexadecimal on display: 12 shows as VLTQMTBTS0000000C and 100 as
// VLTQMTBTS00000064.
constexpr int32_t ERROR_DISK_FULL = 12;
constexpr int32_t ERROR_FILE_IN_USE = 13;
constexpr int32_t ERROR_BASE_FOLDER_IS_FILE = 14;
constexpr int32_t ERROR_BASE_FOLDER_CREATE = 15;
constexpr int32_t ERROR_SUPERSTRAPPER_ARGUMENTS = 16;
constexpr int32_t ERROR_ADMIN_REQUIRED = 35;
constexpr int32_t ERROR_ADMIN_INSTALL_REQUIRED = 36;
constexpr int32_t ERROR_SECONDARY_LOGON_DISABLED = 37;
constexpr int32_t ERROR_PATCH_SERVICE_CONNECT = 40;
constexpr int32_t ERROR_PATCH_INFO = 41;
constexpr int32_t ERROR_EXTRACT_CREATE_DIRECTORY = 50;
constexpr int32_t ERROR_EXTRACT_CREATE_FILE = 51;
constexpr int32_t ERROR_EXTRACT_WRITE_FILE = 52;
constexpr int32_t ERROR_ARCHIVE_OPEN = 53;
constexpr int32_t ERROR_ARCHIVE_EXTRACT = 54;
constexpr int32_t ERROR_TEMP_RENAME = 55;
constexpr int32_t ERROR_SETUP_STREAMING_START = 70;
constexpr int32_t ERROR_SETUP_PACKAGE_OPEN = 71;
constexpr int32_t ERROR_SETUP_DOWNLOAD = 72;
constexpr int32_t ERROR_SETUP_PACKAGE_ARCHIVE = 73;
constexpr int32_t ERROR_DOWNLOAD_NETWORK = 74;
constexpr int32_t ERROR_INSTALL_FAILED = 75;
constexpr int32_t ERROR_SETUP_EXTRACT = 76;
constexpr int32_t ERROR_INSTALL_FAILED_LAUNCHER = 77;
constexpr int32_t ERROR_AGENT_PACKAGE_OPEN = 78;
constexpr int32_t ERROR_AGENT_DOWNLOAD = 79;
constexpr int32_t ERROR_AGENT_PACKAGE_ARCHIVE = 80;
constexpr int32_t ERROR_AGENT_EXTRACT = 81;
constexpr int32_t ERROR_AGENT_STREAMING_START = 82;
constexpr int32_t ERROR_PATH_TOO_LONG = 90;
constexpr int32_t ERROR_RESTART_FAILED = 91;
constexpr int32_t ERROR_AGENT_LAUNCH = 92;
constexpr int32_t ERROR_CLIENT_START = 93;
constexpr int32_t ERROR_CLIENT_BUSY = 94;
constexpr int32_t ERROR_INSTALL_START = 100;
// Used by GetAgentErrorMessage for an agent code without a text of its own; its text receives the
// parameter "error_code".
constexpr int32_t ERROR_AGENT_CODE_WITHOUT_TEXT = 1001;
// Given by MakeUnexpectedException to standard exceptions, with their what() text as the parameter
// "message".
constexpr int32_t ERROR_UNEXPECTED = 2000;

// Agent codes the exception policy treats specially.
constexpr int32_t AGENT_ERROR_LAUNCH = 1;
constexpr int32_t AGENT_ERROR_CRASH = 2;
// Both ends belong to the range, and each of its eleven codes is in AGENT_ERROR_CODES.
constexpr int32_t AGENT_ERROR_FOLDER_FIRST = 800;  // 800 to 810: the chosen folder or drive is unusable
constexpr int32_t AGENT_ERROR_FOLDER_LAST = 810;
// The range is wider than the listed codes, whose highest here is 2231.
constexpr int32_t AGENT_ERROR_NETWORK_FIRST = 2200;  // 2200 to 2299: the agent's network failures
constexpr int32_t AGENT_ERROR_NETWORK_LAST = 2299;
// Not interchangeable with setup code 13 of a similar name: this one shows as VLTQMTAGT00000A2A,
// the other as VLTQMTBTS0000000D.
constexpr int32_t AGENT_ERROR_FILE_IN_USE = 2602;

// Every setup code that has a message, ascending.
constexpr std::array<int32_t, 39> SETUP_ERROR_CODES = {
    10, 11, 12, 13, 14, 15, 16, 35, 36, 37, 40, 41, 50, 51, 52, 53, 54,  55,   70,  71,
    72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 90, 91, 92, 93, 94, 100, 1001, 2000};

// Every agent code that has a message, ascending.
constexpr std::array<int32_t, 93> AGENT_ERROR_CODES = {
    1,    2,    700,  701,  702,  703,  704,  800,  801,  802,  803,  804,  805,  806,  807,  808,
    809,  810,  2100, 2101, 2102, 2110, 2111, 2112, 2113, 2115, 2116, 2117, 2118, 2120, 2121, 2122,
    2123, 2126, 2130, 2131, 2132, 2140, 2150, 2151, 2160, 2161, 2200, 2201, 2202, 2203, 2204, 2205,
    2206, 2207, 2210, 2211, 2212, 2213, 2214, 2220, 2221, 2222, 2230, 2231, 2300, 2310, 2311, 2312,
    2400, 2410, 2420, 2421, 2422, 2423, 2424, 2425, 2426, 2427, 2430, 2431, 2432, 2433, 2440, 2441,
    2500, 2501, 2510, 2511, 2512, 2513, 2601, 2602, 2700, 2800, 2801, 2999, 3000};

}  // namespace Bootstrapper
