/*
 * Implements spans over the opentelemetry API. The API's own shared handles are wrapped in
 * std::shared_ptr, whose deleter keeps them alive. Client spans start from the global tracer
 * provider. Contexts travel between peers as traceparent text: serializeSpan writes it and
 * createSpan parses it. activate recovers the API handle from the deleter, so it gives a scope
 * only for spans made here.
 */
#include <zan/qor/util/tracing.h>

#include <opentelemetry/context/runtime_context.h>
#include <opentelemetry/trace/context.h>
#include <opentelemetry/trace/default_span.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/span_context.h>
#include <opentelemetry/trace/span_startoptions.h>
#include <opentelemetry/trace/tracer.h>

#include <cctype>

namespace zan::qor::util::tracing {

namespace otel = opentelemetry;
namespace trace = opentelemetry::trace;

namespace {

// Keeps the API's own handle alive for as long as the std::shared_ptr lives.
struct Holder {
  otel::nostd::shared_ptr<Span> span;
  // The raw pointer is never deleted; dropping the API handle releases the span once nothing else
  // holds it.
  void operator()(Span*) { span = nullptr; }
};

std::shared_ptr<Span> wrap(otel::nostd::shared_ptr<Span> span) {
  Span* raw = span.get();
  return std::shared_ptr<Span>(raw, Holder{std::move(span)});
}

otel::nostd::shared_ptr<trace::Tracer> tracer() {
  return trace::Provider::GetTracerProvider()->GetTracer(TRACER_NAME);
}

// Only lowercase hex digits pass, so "4BF9" is refused.
bool hexDigits(std::string_view text) {
  for (unsigned char c : text)
    if (!std::isxdigit(c) || std::isupper(c)) return false;
  return true;
}

// Parses "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"; anything else gives an invalid context.
trace::SpanContext parseTraceparent(const std::string& text) {
  // 55 is 3 + 32 + 1 + 16 + 1 + 2. The dashes sit at 2, 35 and 52; the one at 2 is checked through
  // the "00-" prefix.
  if (text.size() != 55 || text.compare(0, 3, "00-") != 0 || text[35] != '-' || text[52] != '-')
    return trace::SpanContext::GetInvalid();
  std::string_view view(text);
  auto traceHex = view.substr(3, 32), spanHex = view.substr(36, 16), flagsHex = view.substr(53, 2);
  if (!hexDigits(traceHex) || !hexDigits(spanHex) || !hexDigits(flagsHex)) return trace::SpanContext::GetInvalid();
  auto byte = [](std::string_view hex) {
    // Relies on hexDigits having passed: '0'-'9' map to 0-9 and 'a'-'f' to 10-15, so "b7" becomes
    // 0xb7.
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    return static_cast<uint8_t>(nibble(hex[0]) << 4 | nibble(hex[1]));
  };
  uint8_t traceBytes[16], spanBytes[8];
  for (int i = 0; i < 16; ++i) traceBytes[i] = byte(traceHex.substr(2 * i, 2));
  for (int i = 0; i < 8; ++i) spanBytes[i] = byte(spanHex.substr(2 * i, 2));
  trace::TraceId traceId(traceBytes);
  trace::SpanId spanId(spanBytes);
  // All-zero ids are invalid, so such a header starts a new trace, just as a malformed one does.
  if (!traceId.IsValid() || !spanId.IsValid()) return trace::SpanContext::GetInvalid();
  return trace::SpanContext(traceId, spanId, trace::TraceFlags(byte(flagsHex)), true);
}

}  // namespace

std::shared_ptr<Span> startSpan(const std::string& service, const std::string& method, const Attributes& attributes,
                                bool root) {
  trace::StartSpanOptions options;
  options.kind = SpanKind::kClient;
  // A root is forced by a parent context that carries the root key, which detaches the span from
  // whatever span is active.
  if (root) options.parent = otel::context::Context{}.SetValue(trace::kIsRootSpanKey, true);
  auto span = tracer()->StartSpan(service + "/" + method, options);
  for (const auto& [key, value] : attributes) span->SetAttribute(key, value);
  return wrap(std::move(span));
}

std::string serializeSpan(const std::shared_ptr<Span>& span) {
  if (!span) return {};
  auto context = span->GetContext();
  if (!context.IsValid()) return {};
  // Fixed-width buffers with no terminator; the strings below are built with explicit lengths.
  char traceId[32], spanId[16], flags[2];
  context.trace_id().ToLowerBase16(traceId);
  context.span_id().ToLowerBase16(spanId);
  context.trace_flags().ToLowerBase16(flags);
  return "00-" + std::string(traceId, 32) + "-" + std::string(spanId, 16) + "-" + std::string(flags, 2);
}

std::shared_ptr<Span> createSpan(const std::string& service, const std::string& name, const std::string& context,
                                 SpanKind kind) {
  trace::StartSpanOptions options;
  options.kind = kind;
  auto parent = parseTraceparent(context);
  if (parent.IsValid()) options.parent = parent;
  auto span = tracer()->StartSpan(name, {{"rpc.service", service}}, options);
  return wrap(std::move(span));
}

std::unique_ptr<trace::Scope> ScopeManager::activate(const std::shared_ptr<Span>& span) {
  if (auto* holder = std::get_deleter<Holder>(span)) return std::make_unique<trace::Scope>(holder->span);
  return nullptr;
}

ScopeManager& ScopeManagerFactory::getScopeManager() {
  static ScopeManager manager;
  return manager;
}

}  // namespace zan::qor::util::tracing
