#include "telemetry/otlp_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillbeck::telemetry::otlp_json {
namespace {

using nlohmann::json;

// Shapes the collector test does not reach: a histogram without bucket bounds, a label value
// that is not UTF-8 (it must not fail the export), a registry without any point.
TEST(OtlpJsonTest, EncodesEveryFamilyShape) {
  metrics::MetricsRegistry reg;
  EXPECT_EQ(point_count(reg.snapshot()), 0u);
  reg.histogram("plain", {"model"}).histogram({"bad\xff"}).record(2.5);
  reg.histogram("plain", {"model"}).histogram({"bad\xff"}).record(-1);
  const auto families = reg.snapshot();
  EXPECT_EQ(point_count(families), 1u);

  json body;
  ASSERT_NO_THROW(body = json::parse(encode(families, {100, 200})));
  const auto& scope = body["resourceMetrics"][0]["scopeMetrics"][0];
  EXPECT_EQ(scope["scope"], json::object());  // a family without a scope name
  const auto& m = scope["metrics"][0];
  EXPECT_EQ(m["name"], "plain");
  EXPECT_FALSE(m.contains("unit"));
  const auto& p = m["histogram"]["dataPoints"][0];
  EXPECT_EQ(p["attributes"][0]["value"]["stringValue"], "bad\xef\xbf\xbd");  // U+FFFD
  EXPECT_EQ(p["count"], "2");
  EXPECT_EQ(p["sum"], 1.5);
  EXPECT_EQ(p["min"], -1);
  EXPECT_EQ(p["max"], 2.5);
  EXPECT_EQ(p["startTimeUnixNano"], "100");
  EXPECT_EQ(p["timeUnixNano"], "200");
  EXPECT_FALSE(p.contains("bucketCounts"));
  EXPECT_FALSE(p.contains("explicitBounds"));
}

}  // namespace
}  // namespace quillbeck::telemetry::otlp_json
