#pragma once

#include <opentelemetry/trace/scope.h>
#include <opentelemetry/trace/span.h>
#include <opentelemetry/trace/span_metadata.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Trace spans over the opentelemetry API. Without an installed tracer provider every span is a no-op
// span and its serialized context is empty.
namespace zan::qor::util::tracing {

using Span = opentelemetry::trace::Span;
using SpanKind = opentelemetry::trace::SpanKind;
// Span attributes, in order.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Tracer name of every span the middleware starts.
inline constexpr const char* TRACER_NAME = "WsnPublisherCpp";

// A client span "service/method"; `root` makes it a new trace instead of a child of the current span.
std::shared_ptr<Span> startSpan(const std::string& service, const std::string& method, const Attributes& attributes,
                                bool root);

// The span's context as a W3C traceparent text; empty for a span without a valid context.
std::string serializeSpan(const std::shared_ptr<Span>& span);

// A span that continues the trace of a peer's serialized context (a malformed or empty text starts a new
// trace).
std::shared_ptr<Span> createSpan(const std::string& service, const std::string& name, const std::string& context,
                                 SpanKind kind);

// Makes a span current for the lifetime of the returned scope.
class ScopeManager {
 public:
  std::unique_ptr<opentelemetry::trace::Scope> activate(const std::shared_ptr<Span>& span);
};

class ScopeManagerFactory {
 public:
  static ScopeManager& getScopeManager();
};

}  // namespace zan::qor::util::tracing
