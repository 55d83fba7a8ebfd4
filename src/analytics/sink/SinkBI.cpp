// The routing sink.
#include "analytics/sink/SinkBI.h"

namespace qma::analytics {

// Picks a message sink by event name and passes the values, context and dispatch on to it.
// BeginEvent has to come first, since without a current sink everything is ignored, as it also is
// for an unknown name. The options are copied at that moment, so SetOptions must precede it to
// reach the message sink. A second BeginEvent discards the first event undispatched.
void SinkBI::BeginEvent(const std::string& name) {
    m_current = m_messageSinks ? m_messageSinks->Make(name) : nullptr;
    if (m_current) {
        m_current->SetOptions(m_options);
        m_current->BeginEvent(name);
    }
}

void SinkBI::AddInt(const std::string& name, int32_t value) {
    if (m_current) m_current->AddInt(name, value);
}

void SinkBI::AddInt64(const std::string& name, uint64_t value) {
    if (m_current) m_current->AddInt64(name, value);
}

void SinkBI::AddBool(const std::string& name, bool value) {
    if (m_current) m_current->AddBool(name, value);
}

void SinkBI::AddString(const std::string& name, const std::string& value) {
    if (m_current) m_current->AddString(name, value);
}

void SinkBI::SetContext(const SessionRecord& session) {
    if (m_current) m_current->SetContext(session);
}

// The enabled flag is checked here and again in the message sink, which has its own copy.
void SinkBI::Dispatch(RequestProcessor& processor) {
    if (m_options.enabled && m_current) m_current->Dispatch(processor);
}

}  // namespace qma::analytics
