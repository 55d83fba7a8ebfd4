// The version query to the patch service: which setup and agent builds are current, and where their
// packages are described.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapper/update/UpdateReports.h"
#include "foundation/url/URL.h"

namespace Bootstrapper {

// Four characters, zero bytes filling the rest; ordered as a big-endian 32-bit number.
class ProductCode {
public:
    ProductCode() = default;
    explicit ProductCode(std::string_view text);
    uint32_t Value() const;
    // The non-zero characters.
    std::string ToString() const;
    bool operator<(const ProductCode& other) const { return Value() < other.Value(); }
    bool operator==(const ProductCode& other) const { return Value() == other.Value(); }

private:
    char m_bytes[5] = {0, 0, 0, 0, 0};
};

// The key of a request and of a result row.
struct VersionRecord {
    ProductCode program;
    ProductCode component;
    std::string text;
    std::string version;
    bool operator<(const VersionRecord& other) const {
        if (!(program == other.program)) return program < other.program;
        return component < other.component;
    }
};

using VersionRow = std::vector<std::string>;
using VersionTable = std::map<VersionRecord, VersionRow>;

// The request document for `records`.
std::string MakeVersionQueryBody(const std::vector<VersionRecord>& records);
// Reads the reply's rows for the requested records into `rows` (the row texts, trimmed). False when the
// reply does not parse.
bool ParseVersionReply(const std::string& reply, const std::vector<VersionRecord>& requested,
                       std::map<VersionRecord, std::string>& rows);
// Columns of a row text: split at ';', blanks at the start of each column removed.
VersionRow SplitVersionRow(const std::string& text);

class Versioner {
public:
    // `quit`: the user asked to stop; the attempts end then.
    Versioner(std::string patchUrl, std::string setupProductCode, UpdateReports& reports,
              std::function<bool()> quit = {});

    // Runs the query and fills the outputs it finds; throws BootstrapperException 41 when the last HTTP
    // result was NotFound, Forbidden or BadRequest, 40 when the query failed otherwise.
    void QueryVersions(std::string& setupManifestUrl, int32_t& setupBuild, std::string& agentManifestUrl,
                       int32_t& agentBuild);

    // The row of a pair; null when there is none.
    const VersionRow* FindRow(std::string_view program, std::string_view component) const;
    // False without a row, or (with a Warning) when the index is out of range; `out` then keeps its value.
    bool GetString(const VersionRow* row, std::string& out, size_t index) const;
    const VersionTable& Table() const { return m_table; }
    const std::string& DistributionText() const { return m_distribution; }
    // The last HTTP result; Failed before the first attempt.
    Veltrane::URL::DownloadResult LastResult() const { return m_lastResult; }

    // How many attempts the query makes.
    static constexpr int kAttempts = 10;
    static constexpr int32_t kTimeoutMs = 60000;

private:
    bool PostVersionQuery(const std::vector<VersionRecord>& records);

    std::string m_patchUrl;
    std::string m_setupProductCode;
    UpdateReports& m_reports;
    std::function<bool()> m_quit;
    Veltrane::URL::DownloadResult m_lastResult = Veltrane::URL::Failed;
    VersionTable m_table;
    std::string m_distribution;
};

}  // namespace Bootstrapper
