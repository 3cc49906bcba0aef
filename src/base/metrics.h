#pragma once
// Counts and timings that any thread adds to, and their text in the Prometheus exposition
// format, version 0.0.4, for the metrics endpoint.
//
// Counter and Histogram use relaxed atomics: adding never waits, and a reader sees each
// figure on its own, not a snapshot of several taken at one instant (a histogram's sum and
// buckets may disagree by an observation being added). Their Add and Observe are const, so
// that they can sit in state that requests only read.
//
// MetricsText guarantees: each family starts with its "# HELP" and "# TYPE" lines; a help
// text has backslash and line feed escaped, a label value backslash, double quote and line
// feed; whole numbers are written as integers and others in the shortest form that reads
// back exactly, infinity as "+Inf". Names are the caller's and are written as they are.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Counter {
 public:
  void Add(uint64_t n = 1) const noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint64_t> value_{0};
};

// The upper bounds, in seconds, of the buckets of a request's latency: from a millisecond,
// what a read by key takes, to the ten seconds past which a client has long given up.
inline constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1,    2.5,   10};

// Durations counted into the buckets of kLatencyBounds, with their sum.
class Histogram {
 public:
  void Observe(std::chrono::nanoseconds d) const noexcept;

  // Observations in each bucket, not cumulative; the last is past every bound.
  std::array<uint64_t, kLatencyBounds.size() + 1> Buckets() const noexcept;
  std::chrono::nanoseconds Sum() const noexcept {
    return std::chrono::nanoseconds(sum_ns_.load(std::memory_order_relaxed));
  }

 private:
  mutable std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets_{};
  mutable std::atomic<int64_t> sum_ns_{0};
};

using Label = std::pair<std::string_view, std::string_view>;

class MetricsText {
 public:
  // Starts a family: its help and its type ("counter", "gauge", "histogram").
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample: `name{labels} value`, without braces when there are no labels.
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  // The samples of a histogram family `name` already started: "_bucket" for each bound,
  // cumulative, and "+Inf", then "_sum" in seconds and "_count"; `labels` go before "le".
  void HistogramSamples(std::string_view name, std::initializer_list<Label> labels,
                        const Histogram& h);

  std::string& text() { return out_; }

 private:
  void start(std::string_view name, std::initializer_list<Label> labels,
             std::string_view last_name = {}, std::string_view last_value = {});

  std::string out_;
};

// The text type of a document in this format, for Content-Type.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace base
