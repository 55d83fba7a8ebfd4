// The logging library qmch::log: sources, statements, sinks, file logging and rotation.
#pragma once

#include "foundation/log/Entry.h"
#include "foundation/log/FileLogging.h"
#include "foundation/log/LogSinkRegistry.h"
#include "foundation/log/LogSource.h"
#include "foundation/log/LogStatement.h"
#include "foundation/log/Sink.h"
