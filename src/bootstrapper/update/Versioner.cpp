// The version query: the request document, the blocking POST with its attempts, and the reply parser.
#include "bootstrapper/update/Versioner.h"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {

namespace {

qmch::log::LogSource& Log() {
    static qmch::log::LogSource source("UpdateHandler", qmch::log::LEVEL_DEBUG);
    return source;
}

constexpr const char* kClientProgram = "CLNT";

// Wider than the blanks SplitVersionRow strips: line breaks count here, while columns lose only
// spaces and tabs.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Moves both ends inwards; for text that is all blank `first` meets `last` and the result is
// empty.
std::string Trim(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// The parser's state between expat's callbacks.
struct ReplyParser {
    // Requested pairs not yet seen in the reply. A match is erased, so a second record for the
    // same pair finds nothing and its text is ignored.
    std::vector<VersionRecord> unanswered;
    std::map<VersionRecord, std::string>* rows = nullptr;
    std::string program;
    // True once the current element named its program; the component attribute is matched only
    // after that, so attribute order matters.
    bool hasProgram = false;
    // True while inside a record that answers a request; OnText drops character data otherwise.
    bool hasRecord = false;
    VersionRecord current;

    static void OnStart(void* user, const XML_Char* name, const XML_Char** attributes) {
        auto& self = *static_cast<ReplyParser*>(user);
        if (std::strcmp(name, "record") != 0) return;
        for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
            const char* key = attributes[i];
            const char* value = attributes[i + 1];
            if (std::strcmp(key, "program") == 0) {
                self.program = value;
                self.hasProgram = true;
            } else if (std::strcmp(key, "component") == 0 && self.hasProgram) {
                // Both codes must equal a requested pair. The row is created empty at once, so a
                // record without text still counts as an answer.
                for (auto it = self.unanswered.begin(); it != self.unanswered.end(); ++it) {
                    if (it->program.ToString() == self.program && it->component.ToString() == value) {
                        self.current = *it;
                        self.hasRecord = true;
                        (*self.rows)[self.current] = std::string();
                        self.unanswered.erase(it);
                        break;
                    }
                }
            }
        }
    }
    // Pieces are appended: expat cuts character data at references and line ends.
    static void OnText(void* user, const XML_Char* text, int length) {
        auto& self = *static_cast<ReplyParser*>(user);
        if (length <= 0 || !self.hasRecord) return;
        // Expat hands over a line end as a piece of its own, so this drops the breaks and joins
        // the lines: "a", line feed, "b" becomes "ab".
        if (text[0] == '\r' || text[0] == '\n') return;
        (*self.rows)[self.current].append(text, static_cast<size_t>(length));
    }
    static void OnEnd(void* user, const XML_Char* name) {
        auto& self = *static_cast<ReplyParser*>(user);
        if (std::strcmp(name, "record") != 0) return;
        if (self.hasRecord) {
            // Trimming waits for the end of the element because blanks at the edge of a single
            // piece may lie in the middle of the row.
            auto& row = (*self.rows)[self.current];
            row = Trim(row);
        }
        // Cleared for unmatched records too, so the next record must name its own program and
        // cannot inherit this one.
        self.hasProgram = false;
        self.hasRecord = false;
        self.program.clear();
    }
};

// Takes the leading digits: "3172" and "3172x" both give 3172. Empty text, a leading blank or a
// number beyond 32 bits leaves `out` as it was.
void ReadBuild(const std::string& text, int32_t& out) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end != text.data()) out = value;
}

}  // namespace

ProductCode::ProductCode(std::string_view text) {
    // Longer text is cut after four characters; shorter text keeps zero bytes at the end, so "Win"
    // is stored as W, i, n, 0.
    for (size_t i = 0; i < 4 && i < text.size(); ++i) m_bytes[i] = text[i];
}

uint32_t ProductCode::Value() const {
    uint32_t value = 0;
    // The cast to an unsigned byte stops characters above 0x7F from sign-extending into the higher
    // bytes. "Win" gives 0x57696E00.
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(m_bytes[i]);
    return value;
}

std::string ProductCode::ToString() const {
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        if (m_bytes[i] != 0) out.push_back(m_bytes[i]);
    }
    return out;
}

// Writes one record element per pair, in the order given. The `text` member is not sent, and it
// takes no part in the key order either.
std::string MakeVersionQueryBody(const std::vector<VersionRecord>& records) {
    std::string body = std::string("<version program=\"") + kClientProgram + "\">";
    for (const auto& record : records) {
        body += "<record program=\"" + record.program.ToString() + "\" component=\"" +
                record.component.ToString() + "\" version=\"" + record.version + "\" />";
    }
    body += "</version>";
    return body;
}

bool ParseVersionReply(const std::string& reply, const std::vector<VersionRecord>& requested,
                       std::map<VersionRecord, std::string>& rows) {
    // Expat takes the length as an int; a longer reply would be cut by the cast below.
    if (reply.size() > static_cast<size_t>(INT32_MAX)) return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return false;
    // The callbacks reach this local through the user pointer, which is enough because the parse
    // finishes before the function returns.
    ReplyParser state;
    state.unanswered = requested;
    state.rows = &rows;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, &ReplyParser::OnStart, &ReplyParser::OnEnd);
    XML_SetCharacterDataHandler(parser, &ReplyParser::OnText);
    // The final 1 marks the whole document as delivered, so a reply cut off inside an element
    // fails. Rows read before an error stay in `rows`; the caller must discard them.
    const bool ok = XML_Parse(parser, reply.data(), static_cast<int>(reply.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// Always yields at least one column. "a; b;;c" gives "a", "b", "" and "c"; empty text gives one
// empty column, and a closing ';' adds an empty one.
VersionRow SplitVersionRow(const std::string& text) {
    VersionRow columns;
    size_t at = 0;
    while (true) {
        const size_t end = text.find(';', at);
        std::string column = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t blank = 0;
        while (blank < column.size() && (column[blank] == ' ' || column[blank] == '\t')) ++blank;
        columns.push_back(column.substr(blank));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return columns;
}

Versioner::Versioner(std::string patchUrl, std::string setupProductCode, UpdateReports& reports,
                     std::function<bool()> quit)
    : m_patchUrl(std::move(patchUrl)),
      m_setupProductCode(std::move(setupProductCode)),
      m_reports(reports),
      m_quit(std::move(quit)) {}

// Posts the same body until a reply parses and answers at least one pair, the attempts run out or
// the user quits. Attempts follow each other without a pause.
bool Versioner::PostVersionQuery(const std::vector<VersionRecord>& records) {
    // Emptied first, so after a failed query FindRow finds nothing instead of rows from an earlier
    // one.
    m_table.clear();
    const std::string body = MakeVersionQueryBody(records);
    Veltrane::URL::HttpPostCallback callback(body);
    callback.SetTimeout(kTimeoutMs);
    bool succeeded = false;
    int attempts = 0;
    std::map<VersionRecord, std::string> rows;
    while (attempts < kAttempts && !succeeded) {
        // Quitting is only noticed between attempts. It leaves through the failure path below:
        // reported, and turned into an exception by QueryVersions.
        if (m_quit && m_quit()) break;
        ++attempts;
        callback.ClearReply();
        callback.SetStatusCode(0);
        const bool started = Veltrane::URL::DownloadURLDirect(m_patchUrl, &callback);
        // A request that could not start has no result of its own and counts as Failed.
        m_lastResult = started ? callback.Result() : Veltrane::URL::Failed;
        if (started && m_lastResult == Veltrane::URL::Success) {
            // A reply that does not parse, or answers none of the pairs, is a failed attempt.
            rows.clear();
            succeeded = !callback.Reply().empty() && ParseVersionReply(callback.Reply(), records, rows) &&
                        !rows.empty();
        }
        if (!succeeded) {
            callback.ClearReply();
            // A timeout is marked with -1 so that the report reads "http_patch_status_-1"; with 0
            // it would fall into the "http_patch_error_" form.
            if (m_lastResult == Veltrane::URL::TimedOut) callback.SetStatusCode(-1);
        }
    }
    if (!succeeded) {
        const int32_t status = callback.StatusCode();
        // A non-zero status wins, for example "http_patch_status_503"; with status 0 the download
        // result's number is given instead.
        const std::string message = status != 0 ? "http_patch_status_" + std::to_string(status)
                                                : "http_patch_error_" + std::to_string(m_lastResult);
        m_reports.ReportError(UPDATE_REPORT_ERROR_TYPE, message, m_patchUrl);
    }
    QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG)
        << "Post to patch service " << (succeeded ? "succeeded" : "failed") << " after " << attempts
        << " attempts."
        << " url=" << m_patchUrl << " status=" << static_cast<int32_t>(m_lastResult);
    QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG) << "Version query post data: " << body;
    std::string shown = callback.Reply();
    // Joins the reply's lines so that it takes one log entry line.
    std::erase(shown, '\n');
    QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG) << "Version query response: " << shown;
    if (succeeded) {
        for (const auto& [record, text] : rows) m_table[record] = SplitVersionRow(text);
    }
    return succeeded;
}

// Outputs whose row or column is absent keep the caller's value, so callers should set defaults
// first. A partial answer is not an error here.
void Versioner::QueryVersions(std::string& setupManifestUrl, int32_t& setupBuild,
                              std::string& agentManifestUrl, int32_t& agentBuild) {
    const std::vector<VersionRecord> records = {
        {ProductCode("Agnt"), ProductCode("cdn"), std::string(), "1"},
        {ProductCode("Agnt"), ProductCode("Win"), std::string(), "1"},
        {ProductCode(m_setupProductCode), ProductCode("Win"), std::string(), "1"},
    };
    if (!PostVersionQuery(records)) {
        using Veltrane::URL::DownloadResult;
        // Judged by the last attempt alone: nine timeouts followed by NotFound count as refused.
        const bool refused = m_lastResult == Veltrane::URL::NotFound ||
                             m_lastResult == Veltrane::URL::Forbidden ||
                             m_lastResult == Veltrane::URL::BadRequest;
        throw BootstrapperException(refused ? ERROR_PATCH_INFO : ERROR_PATCH_SERVICE_CONNECT);
    }
    (void)GetString(FindRow("Agnt", "cdn"), m_distribution, 0);
    // Columns count from 0: the agent row holds its build in column 4 and its manifest URL in
    // column 5.
    const VersionRow* agent = FindRow("Agnt", "Win");
    std::string text;
    if (GetString(agent, text, 4)) ReadBuild(text, agentBuild);
    (void)GetString(agent, agentManifestUrl, 5);
    // The setup row is laid out differently: manifest URL in column 0, build in column 3.
    const VersionRow* setup = FindRow(m_setupProductCode, "Win");
    (void)GetString(setup, setupManifestUrl, 0);
    // `text` may still hold the agent's build; it is read only when GetString has just replaced
    // it.
    if (GetString(setup, text, 3)) ReadBuild(text, setupBuild);
}

// The key's text and version stay empty because the order compares only program and component. The
// pointer leads into the table and dies with the next query.
const VersionRow* Versioner::FindRow(std::string_view program, std::string_view component) const {
    VersionRecord key;
    key.program = ProductCode(program);
    key.component = ProductCode(component);
    const auto found = m_table.find(key);
    return found == m_table.end() ? nullptr : &found->second;
}

bool Versioner::GetString(const VersionRow* row, std::string& out, size_t index) const {
    if (row == nullptr) return false;
    if (index < row->size()) {
        out = (*row)[index];
        return true;
    }
    // The log shows the highest valid index: asking a row of four columns for index 4 prints "4 >
    // 3".
    QMCH_LOG(Log(), qmch::log::LEVEL_WARNING)
        << "Versioner called GetString with index out of range: " << index << " > "
        << static_cast<int64_t>(row->size()) - 1;
    return false;
}

}  // namespace Bootstrapper
