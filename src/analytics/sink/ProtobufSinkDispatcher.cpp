// Dispatch of one serialised message.
#include "analytics/sink/ProtobufSinkDispatcher.h"

#include <memory>

#include "analytics/http/AnalyticsRequest.h"
#include "analytics/sink/RequestProcessor.h"
#include "foundation/log/Log.h"

namespace qma::analytics {

namespace {
// Turns a filled message into a POST request and hands the sending to the processor. All checks
// and the serialising happen on the calling thread; only Send is queued.
qmch::log::LogSource g_source("Analytics", qmch::log::LEVEL_DEBUG);
}

void ProtobufSinkDispatcher::Dispatch(RequestProcessor& processor) {
    // A disabled sink or an incomplete message ends here, before a request is created.
    if (!IsEnabled() || !IsReady()) return;
    std::string bytes;
    if (!Serialize(bytes)) return;
    std::shared_ptr<http::Request> request = processor.CreateRequest(m_submitUrl, http::METHOD_POST);
    if (!request) return;
    request->Prepare();
    request->DisableRedirects();
    request->AddHeader("ir-exchange", "BIAPI");
    const std::string type = GetTypeName();
    request->AddHeader("irrh-x-proto-message-type", type);
    request->SetBody(bytes.data(), bytes.size());
    // The task holds its own reference to the request, so the sink may be destroyed before the
    // sending thread gets to it. The empty handler means no response comes back.
    processor.Post([request] { request->Send(http::ResponseHandler()); });
    // Marks the hand-over to the processor; the outcome of the sending is not known here.
    QMCH_LOG(g_source, 1) << "Analytics request sent. type=" << type;
}

}  // namespace qma::analytics
