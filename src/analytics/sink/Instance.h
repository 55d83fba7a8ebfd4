// The process-wide analytics instance: what every Logger needs while the facade lives.
#pragma once

#include <memory>

#include "analytics/sink/AnalyticsEventProcessor.h"
#include "analytics/sink/Sink.h"
#include "analytics/sink/SinkRegistry.h"

namespace qma::analytics {

struct Instance {
    std::shared_ptr<AnalyticsEventProcessor> processor;
    std::shared_ptr<const SinkRegistry> sinkTypes;
    SinkOptions options;
};

// The current instance; null when there is no facade.
std::shared_ptr<const Instance> AcquireInstance();

// Makes `instance` the process-wide one; false (and nothing changed) when one exists already.
[[nodiscard]] bool InstallInstance(std::shared_ptr<const Instance> instance);

// Clears the process-wide instance; a Logger still holding it finishes with it.
void ClearInstance();

}  // namespace qma::analytics
