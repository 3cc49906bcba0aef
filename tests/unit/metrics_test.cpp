// The Prometheus text of the metrics, the request counts behind it, and the admin handler.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/metrics.h"
#include "base/metrics.h"

namespace {

using namespace std::chrono_literals;

// Each sample line of a document, "name{labels}" to its value text.
std::map<std::string, std::string> samples(const std::string& text) {
  // A sample written twice keeps its last value only, so a test that expects a full total also
  // notices a count split over two lines with the same labels.
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Searched from the right because a label's value may hold blanks, while the number at the end
    // has none.
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(MetricsText, FamiliesLabelsAndNumbers) {
  base::MetricsText out;
  out.Family("t_total", "counter", "Help with a \\ and a\nline feed.");
  // The largest uint64_t has to come out digit for digit; passing through a double would round it.
  out.Sample("t_total", {}, uint64_t{18446744073709551615u});
  // Label values have their quotes escaped besides backslashes and line feeds, and an empty value
  // still writes its label.
  out.Sample("t_total", {{"a", "x\\y\"z\nw"}, {"b", ""}}, uint64_t{0});
  out.Family("g", "gauge", "Gauge.");
  out.Sample("g", {}, 0.25);
  out.Sample("g", {{"k", "v"}}, 1700000000.5);
  out.Sample("g", {}, 3.0);
  EXPECT_EQ(out.text(),
            "# HELP t_total Help with a \\\\ and a\\nline feed.\n"
            "# TYPE t_total counter\n"
            "t_total 18446744073709551615\n"
            "t_total{a=\"x\\\\y\\\"z\\nw\",b=\"\"} 0\n"
            "# HELP g Gauge.\n"
            "# TYPE g gauge\n"
            "g 0.25\n"
            "g{k=\"v\"} 1700000000.5\n"
            "g 3\n");
}

TEST(MetricsText, HistogramBucketsAreCumulative) {
  base::Histogram h;
  // The first two are at or below 1 ms, the two of 3 ms first fit under 5 ms, and 20 s is beyond
  // the 10 s bound and counts under +Inf alone. Hence 2, 2, 4, 4 and 5, with a sum of 0.0005 +
  // 0.001 + 0.006 + 20 seconds.
  for (std::chrono::nanoseconds d : {500us, 1000us, 3000us, 3000us, 20000000us}) h.Observe(d);
  base::MetricsText out;
  out.HistogramSamples("lat", {{"route", "/health"}}, h);
  auto s = samples(out.text());
  // A bound holds what equals it.
  EXPECT_EQ(s["lat_bucket{route=\"/health\",le=\"0.001\"}"], "2");
  EXPECT_EQ(s["lat_bucket{route=\"/health\",le=\"0.0025\"}"], "2");
  EXPECT_EQ(s["lat_bucket{route=\"/health\",le=\"0.005\"}"], "4");
  EXPECT_EQ(s["lat_bucket{route=\"/health\",le=\"10\"}"], "4");
  EXPECT_EQ(s["lat_bucket{route=\"/health\",le=\"+Inf\"}"], "5");
  EXPECT_EQ(s["lat_count{route=\"/health\"}"], "5");
  EXPECT_EQ(s["lat_sum{route=\"/health\"}"], "20.0075");
  // One line for each finite bound, then +Inf, the sum and the count.
  EXPECT_EQ(s.size(), base::kLatencyBounds.size() + 3);
}

TEST(RequestMetrics, CountsByRouteMethodAndStatus) {
  // The patterns given here are the route labels, besides "unmatched". A pattern outside them, or
  // a method that is not recognised, falls under a shared label, so odd requests add no series of
  // their own.
  app::RequestMetrics m({"/health", "/api/v1/:table"});
  struct {
    std::string_view pattern, method;
    unsigned status;
  } requests[] = {
      {"/health", "GET", 200},
      {"/health", "GET", 200},
      {"/health", "GET", 503},
      {"/api/v1/:table", "POST", 201},
      {"", "GET", 404},
      {"", "BREW", 405},
      {"/not/registered", "GET", 404},
      {"/api/v1/:table", "get", 405},
  };
  for (const auto& r : requests) m.Record(r.pattern, r.method, r.status, 2ms);
  base::MetricsText out;
  m.Write(out);
  auto s = samples(out.text());
  auto count = [&](std::string_view route, std::string_view method, std::string_view code) {
    std::string key = "tablegate_http_requests_total{route=\"";
    key.append(route).append("\",method=\"").append(method).append("\",code=\"");
    key.append(code).append("\"}");
    // Uses find because [] would add an empty entry; "absent" tells a missing series from one
    // written as 0.
    auto it = s.find(key);
    return it == s.end() ? std::string("absent") : it->second;
  };
  EXPECT_EQ(count("/health", "GET", "200"), "2");
  EXPECT_EQ(count("/health", "GET", "503"), "1");
  EXPECT_EQ(count("/api/v1/:table", "POST", "201"), "1");
  EXPECT_EQ(count("unmatched", "GET", "404"), "2");  // no route, and a pattern not registered
  EXPECT_EQ(count("unmatched", "other", "405"), "1");
  EXPECT_EQ(count("/api/v1/:table", "other", "405"), "1");  // methods are case-sensitive
  EXPECT_EQ(count("/health", "POST", "200"), "absent");
  const std::string kLatency = "tablegate_http_request_duration_seconds_count";
  // Latency is kept by route alone, so the two 200s and the 503 meet in one count.
  EXPECT_EQ(s[kLatency + "{route=\"/health\"}"], "3");
  EXPECT_EQ(s[kLatency + "{route=\"unmatched\"}"], "3");
}

TEST(RequestMetrics, StatusesBeyondTheSlotsCountAsOther) {
  app::RequestMetrics m({"/health"});
  // Forty different statuses, and then a 0, make 41 requests. The total shows that running out of
  // slots moves a request to "other" and loses none.
  for (unsigned status = 200; status < 240; ++status) m.Record("/health", "GET", status, 1ms);
  m.Record("/health", "GET", 0, 1ms);
  base::MetricsText out;
  m.Write(out);
  auto s = samples(out.text());
  uint64_t total = 0, other = 0;
  for (const auto& [key, value] : s) {
    if (!key.starts_with("tablegate_http_requests_total{")) continue;
    total += std::stoull(value);
    if (key.find("code=\"other\"") != std::string::npos) other += std::stoull(value);
  }
  EXPECT_EQ(total, 41u);
  EXPECT_EQ(other, 17u);  // 24 statuses got a slot; the other 16, and 0, did not
}

// Threads racing for the free slots with the same statuses still count every request once,
// each status in a slot of its own.
TEST(RequestMetrics, ConcurrentRecordsAreAllCounted) {
  app::RequestMetrics m({"/health"});
  constexpr int kThreads = 8, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m] {
      // Each thread starts with 200, 201, 202, so they compete for the same free slots. A status
      // comes up 1000 times in a thread and 8000 times in all; kEach must stay a multiple of 3 for
      // this even split.
      for (int i = 0; i < kEach; ++i) m.Record("/health", "GET", 200 + i % 3, 1ms);
    });
  }
  for (auto& t : threads) t.join();
  base::MetricsText out;
  m.Write(out);
  auto s = samples(out.text());
  for (std::string code : {"200", "201", "202"}) {
    EXPECT_EQ(
        s["tablegate_http_requests_total{route=\"/health\",method=\"GET\",code=\"" + code + "\"}"],
        std::to_string(kThreads * kEach / 3));
  }
  // A thread that loses a slot to another must not fall back to "other" while slots are still
  // free.
  EXPECT_EQ(out.text().find("code=\"other\""), std::string::npos);
  EXPECT_EQ(s["tablegate_http_request_duration_seconds_count{route=\"/health\"}"],
            std::to_string(kThreads * kEach));
}

// The query string plays no part in the match, but the path must be exact: "/metrics?x=1" is
// served and "/metrics/" is not found.
TEST(ServeAdmin, OnlyGetAndHeadOfMetrics) {
  auto document = [] { return std::string("m 1\n"); };
  struct {
    boost::beast::http::verb method;
    std::string target;
    unsigned status;
  } cases[] = {
      {boost::beast::http::verb::get, "/metrics", 200},
      {boost::beast::http::verb::get, "/metrics?x=1", 200},
      {boost::beast::http::verb::head, "/metrics", 200},
      {boost::beast::http::verb::post, "/metrics", 405},
      {boost::beast::http::verb::get, "/metrics/", 404},
      {boost::beast::http::verb::get, "/api/v1/metrics", 404},
      {boost::beast::http::verb::get, "/", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request req;
    req.msg.method(c.method);
    req.msg.target(c.target);
    http::Response res;
    app::ServeAdmin(req, res, document);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res[boost::beast::http::field::content_type],
                "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(res.body(), "m 1\n");
    }
    // HTTP requires a 405 to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(res[boost::beast::http::field::allow], "GET, HEAD");
    }
  }
}

}  // namespace
