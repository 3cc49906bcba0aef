/*
 * Places durations into latency buckets and writes figures out as exposition text. Observing
 * touches only atomics, while writing appends to the one string a MetricsText holds, so the order
 * of calls is the order of the output: Family goes before the samples that belong to it. Each
 * sample line is built in three steps: the name with its labels, the number, the line feed.
 */
#include "base/metrics.h"

#include <charconv>
#include <cmath>

namespace base {
namespace {

// kLatencyBounds in nanoseconds, so that an observation is placed without floating point.
constexpr auto kBoundsNs = [] {
  std::array<int64_t, kLatencyBounds.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // The cast truncates, so half a unit is added first; a product a hair below 2500000 would
    // otherwise lose a nanosecond.
    out[i] = static_cast<int64_t>(kLatencyBounds[i] * 1e9 + 0.5);
  }
  return out;
}();

// With `quote` set the text is a label value, which stands between double quotes and needs them
// escaped; without it, a double quote falls through and is copied as it is.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        if (quote) {
          out.append("\\\"");
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

void appendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  char buf[32];
  // Without a precision argument to_chars gives the shortest text that reads back to the same
  // double, independent of locale. It writes no terminating zero, hence the append up to `end`.
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

}  // namespace

// Bounds are inclusive: exactly 1 ms stays in bucket 0, one nanosecond more goes to bucket 1. Past
// 10 s the search stops at index 12, the extra bucket that has no bound.
void Histogram::Observe(std::chrono::nanoseconds d) const noexcept {
  const int64_t ns = d.count();
  size_t i = 0;
  while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

std::array<uint64_t, kLatencyBounds.size() + 1> Histogram::Buckets() const noexcept {
  std::array<uint64_t, kLatencyBounds.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ");
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Writes a sample up to and including the blank before its value. The separator is "{" for the
// first label and "," afterwards, so the label "method" and a last label "le" give
// `name{method="GET",le="0.5"} `.
void MetricsText::start(std::string_view name, std::initializer_list<Label> labels,
                        std::string_view last_name, std::string_view last_value) {
  out_.append(name);
  if (labels.size() == 0 && last_name.empty()) {
    out_.push_back(' ');
    return;
  }
  char sep = '{';
  auto label = [&](std::string_view n, std::string_view v) {
    out_.push_back(sep);
    out_.append(n).append("=\"");
    appendEscaped(out_, v, true);
    out_.push_back('"');
    sep = ',';
  };
  for (const auto& [n, v] : labels) label(n, v);
  if (!last_name.empty()) label(last_name, last_value);
  out_.append("} ");
}

void MetricsText::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  start(name, labels);
  appendNumber(out_, value);
  out_.push_back('\n');
}

void MetricsText::Sample(std::string_view name, std::initializer_list<Label> labels,
                         uint64_t value) {
  start(name, labels);
  appendNumber(out_, value);
  out_.push_back('\n');
}

void MetricsText::HistogramSamples(std::string_view name, std::initializer_list<Label> labels,
                                   const Histogram& h) {
  // One copy serves both the bucket lines and "_count", so "+Inf" and the count agree even while
  // other threads keep observing.
  const auto buckets = h.Buckets();
  const std::string bucket = std::string(name).append("_bucket");
  uint64_t total = 0;
  std::string bound;
  for (size_t i = 0; i < buckets.size(); ++i) {
    // The format wants running totals: stored counts 2, 0, 1 are written as 2, 2, 3.
    total += buckets[i];
    bound.clear();
    if (i < kLatencyBounds.size()) {
      appendNumber(bound, kLatencyBounds[i]);
    } else {
      bound = "+Inf";
    }
    start(bucket, labels, "le", bound);
    appendNumber(out_, total);
    out_.push_back('\n');
  }
  start(std::string(name).append("_sum"), labels);
  appendNumber(out_, std::chrono::duration<double>(h.Sum()).count());
  out_.push_back('\n');
  start(std::string(name).append("_count"), labels);
  appendNumber(out_, total);
  out_.push_back('\n');
}

}  // namespace base
