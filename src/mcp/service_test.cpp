/*
 * Drives the service with JSON arguments against a fake client and compares the replies, often as
 * dumped text. Answers of the fake are replaced in the middle of a test to play daemon failures
 * and missing prices. Its call counter shows which requests are refused before they reach the
 * daemon. The checks keep two kinds of failure apart: a Result without a value is a protocol
 * error, and a ToolResult with is_error set is a tool that failed. The cost arithmetic is tested
 * directly, without the service.
 */
#include "mcp/service.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "mcp/test_support.hpp"
#include "mcp/tools.hpp"

namespace quillbeck::mcp {
namespace {

using nlohmann::json;
using testing::FakeClient;
using testing::IoThreads;

// 18446744073709551615. The refusal test below uses the next number up as a token count that no
// longer fits.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// GoogleTest builds a new fixture for each test, so the call counter and the replaced answers do
// not carry over from one test to another.
class ServiceTest : public ::testing::Test {
 protected:
  // client_ has to be declared before service_, because members are initialized in declaration
  // order and service_ takes a copy of the pointer. Both point to the same fake, so an answer
  // replaced later is seen by the service.
  ServiceTest() : client_(std::make_shared<FakeClient>()), service_(client_, "mcp-http") {}

  // Runs the coroutine to its end and returns its outcome, so the tests can be written as plain
  // calls. std::nullopt stands for a request without arguments.
  core::Result<ToolResult, ProtocolError> call_json(std::string name, std::optional<json> args) {
    return io_.run(service_.call_tool(std::move(name), std::move(args)));
  }
  // The text must be valid JSON, since json::parse throws otherwise. The text "null" gives a
  // present JSON null, which is not the same input as std::nullopt.
  core::Result<ToolResult, ProtocolError> call(std::string name, std::string args) {
    return call_json(std::move(name), json::parse(args));
  }

  IoThreads io_;
  std::shared_ptr<FakeClient> client_;
  QuillbeckMcpService service_;
};

TEST(ServiceInfo, AnswersItsFixedInformation) {
  QuillbeckMcpService s(std::make_shared<FakeClient>(), "mcp-http");
  json info = s.get_info();
  EXPECT_EQ(info["protocolVersion"], "2024-11-05");
  // Comparing dumps is stable because object keys come out sorted, whatever order they were set
  // in.
  EXPECT_EQ(info["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(info["serverInfo"].dump(), R"({"name":"quillbeck-mcp","version":"0.1.1"})");
  // size() counts bytes, so the em dash adds three to the 446.
  EXPECT_EQ(info["instructions"].get<std::string>().size(), 446u);
  EXPECT_NE(info["instructions"].get<std::string>().find("it \xE2\x80\x94 it BLOCKS"),
            std::string::npos);
}

TEST(ServiceTools, ListsFourToolsWithTheirTextsAndSchemas) {
  QuillbeckMcpService s(std::make_shared<FakeClient>(), "mcp-http");
  json list = s.list_tools();
  ASSERT_EQ(list.size(), 1u) << "no cursor member";
  const auto& tools = list["tools"];
  ASSERT_EQ(tools.size(), 4u);
  // The number beside each name is the byte length of its description. The array order is the tool
  // order expected from the list.
  const std::pair<const char*, std::size_t> expected[] = {{"get_remaining_budget", 113},
                                                          {"get_spend_forecast", 319},
                                                          {"estimate_cost", 172},
                                                          {"request_preapproval", 463}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i]["name"], expected[i].first);
    EXPECT_EQ(tools[i]["description"].get<std::string>().size(), expected[i].second)
        << expected[i].first;
  }
  // Compares the whole schema as text: sorted keys, the minimum as 0.0, and the required array in
  // the order it was written.
  EXPECT_EQ(
      tools[2]["inputSchema"].dump(),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{)"
      R"("input_tokens":{"format":"uint64","minimum":0.0,"type":"integer"},)"
      R"("model":{"type":"string"},)"
      R"("output_tokens":{"default":null,"format":"uint64","minimum":0.0,"type":["integer","null"]},)"
      R"("provider":{"type":"string"}},"required":["input_tokens","model","provider"],)"
      R"("title":"EstimateCostArgs","type":"object"})");
  const json& budget = tools[0]["inputSchema"];
  // Without required fields the keyword itself must be gone, not just empty.
  EXPECT_FALSE(budget.contains("required"));
  EXPECT_EQ(budget["title"], "GetRemainingBudgetArgs");
  // The sentence has 65 bytes before the inserted word and 43 after it; with the 8 of "snapshot"
  // that makes 116.
  EXPECT_EQ(budget["properties"]["agent_id"]["description"].get<std::string>().size(), 116u);
  EXPECT_EQ(budget["properties"]["agent_id"]["type"].dump(), R"(["string","null"])");
  EXPECT_EQ(tools[1]["inputSchema"]["title"], "GetSpendForecastArgs");
  // "forecast" is as long as "snapshot", so a length check could not tell the two descriptions
  // apart. The inserted word is looked for instead.
  EXPECT_NE(
      tools[1]["inputSchema"]["properties"]["agent_id"]["description"].get<std::string>().find(
          "the forecast is global"),
      std::string::npos);

  const json& pre = tools[3]["inputSchema"];
  EXPECT_EQ(pre["required"].dump(), R"(["estimated_cost_usd","requested_action"])");
  EXPECT_EQ(
      pre["properties"]["estimated_cost_usd"].dump(),
      R"({"description":"Estimated cost in US dollars (e.g. 12.50).","format":"double","type":"number"})");
  const std::pair<const char*, std::size_t> lengths[] = {
      {"requested_action", 58}, {"estimated_cost_usd", 42}, {"justification", 47},
      {"ttl_seconds", 55},      {"provider", 71},           {"model", 51},
      {"valid_for_seconds", 81}};
  for (const auto& [field, length] : lengths) {
    EXPECT_EQ(pre["properties"][field]["description"].get<std::string>().size(), length) << field;
  }
  // The table above has seven entries, so this count shows that the schema holds no further field.
  EXPECT_EQ(pre["properties"].size(), 7u);
}

TEST_F(ServiceTest, RefusesUnknownToolsAndUnreadableArgumentsBeforeAnyDaemonCall) {
  struct Case {
    std::string name;
    std::optional<std::string> args;
    std::string message;  // empty: only the code is checked
  };
  // The token counts 1.5, -1, 1e3 and 2^64 are all refused: 1e3 is a whole number in value, but
  // JSON text with an exponent is parsed as a floating-point number. The other cases cover a name
  // in the wrong case, absent or null arguments, missing fields, wrong types, and an array or
  // string in place of an object.
  const Case cases[] = {
      {"Estimate_Cost", R"({})", "unknown tool: Estimate_Cost"},
      {"estimate_cost", std::nullopt, "estimate_cost requires arguments"},
      {"estimate_cost", "null", "estimate_cost requires arguments"},
      {"request_preapproval", std::nullopt, "request_preapproval requires arguments"},
      {"estimate_cost", R"({"provider":"p","model":"m","input_tokens":1.5})", ""},
      {"estimate_cost", R"({"provider":"p","model":"m","input_tokens":-1})", ""},
      {"estimate_cost", R"({"provider":"p","model":"m","input_tokens":1e3})", ""},
      {"estimate_cost", R"({"provider":"p","model":"m","input_tokens":18446744073709551616})", ""},
      {"estimate_cost", R"({"provider":"p","input_tokens":1})", ""},
      {"estimate_cost", R"({"provider":"p","model":null,"input_tokens":1})", ""},
      {"estimate_cost", R"(["p","m",1])", ""},
      {"get_remaining_budget", R"({"agent_id":5})", ""},
      {"get_spend_forecast", R"("x")", ""},
      {"request_preapproval", R"({"requested_action":"x"})", ""},
      {"request_preapproval", R"({"requested_action":"x","estimated_cost_usd":"1"})", ""},
      {"request_preapproval",
       R"({"requested_action":"x","estimated_cost_usd":1,"valid_for_seconds":-1})", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name + " " + k.args.value_or("<absent>"));
    // Keeps an absent argument apart from the text "null", although both must lead to the same
    // message.
    auto r = k.args ? call(k.name, *k.args) : call_json(k.name, std::nullopt);
    ASSERT_FALSE(r);
    // The number is written out, so a changed kInvalidParams would show up here.
    EXPECT_EQ(r.error().code, -32602);
    if (!k.message.empty()) {
      EXPECT_EQ(r.error().to_string(), k.message);
    }
  }
  // One check after the loop is enough: the counter starts at zero and would keep a call made by
  // any of the cases.
  EXPECT_EQ(client_->calls(), 0);
}

TEST_F(ServiceTest, ReadsBudgetAndForecastWhateverTheAgentArgument) {
  // The kill switch comes first here but last in the expected texts, because the dump sorts the
  // keys.
  client_->snapshot_answer = [] {
    return core::Result<json, ClientError>(
        json::parse(R"({"kill_switch_global": false, "caps": []})"));
  };
  // Absent, empty, a string id, and a null id beside an unknown member: all four must give the
  // same text, so unknown members are ignored.
  for (std::optional<std::string> args :
       {std::optional<std::string>(), std::optional<std::string>("{}"),
        std::optional<std::string>(R"({"agent_id":"x"})"),
        std::optional<std::string>(R"({"agent_id":null,"other":1})")}) {
    auto r = args ? call("get_remaining_budget", *args)
                  : call_json("get_remaining_budget", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->is_error);
    EXPECT_EQ(r->text, R"({"caps":[],"kill_switch_global":false})");
  }
  auto f = call_json("get_spend_forecast", std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, R"({"caps":[],"kill_switch_global":false})");
  // The tool's JSON travels as a string inside the reply, which is why its quotes are escaped in
  // the outer dump.
  EXPECT_EQ(
      f->to_json().dump(),
      R"({"content":[{"text":"{\"caps\":[],\"kill_switch_global\":false}","type":"text"}],"isError":false})");

  // Only the first text of the ClientError reaches the agent, behind "daemon error: "; the second,
  // "x", does not appear.
  client_->snapshot_answer = [] {
    return core::Result<json, ClientError>(core::Err(ClientError{
        "daemon returned 401 Unauthorized for /v1/policy/snapshot: unauthorized", "x"}));
  };
  auto e = call_json("get_remaining_budget", std::nullopt);
  // The call itself succeeds even though the daemon refused; the failure is carried by the flag
  // and the text.
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_error);
  EXPECT_EQ(e->text,
            "daemon error: daemon returned 401 Unauthorized for /v1/policy/snapshot: unauthorized");
}

TEST(CostArithmetic, RoundsEachDirectionUpAndSaturates) {
  struct Case {
    std::uint64_t in, out;
    std::int64_t in_price, out_price;
    std::uint64_t cents;
  };
  // Prices are in cents per million tokens. In the first case one rounding of the sum, 0.75, would
  // give 1 instead of 2. 4001 tokens at 250 cost 1.00025 cents and so 2. In the last case each
  // product exceeds 64 bits and is held at the largest value before the division, which gives
  // 18446744073710 per direction, and twice that in total.
  const Case cases[] = {
      {1000, 500, 250, 1000, 2},  // 0.25 and 0.5 each round up to 1
      {4000, 0, 250, 1000, 1},    // an exact quotient is not rounded up
      {4001, 0, 250, 0, 2},
      {1000, 1000, 0, -5, 0},  // a price of 0 or below costs nothing
      {0, 0, 1000, 1000, 0},
      {kMaxU64, 0, 1, 0, kMaxU64 / 1000000 + 1},
      {kMaxU64, kMaxU64, std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max(), 2 * (kMaxU64 / 1000000 + 1)},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(compute_cents(k.in, k.out, PriceRow{k.in_price, k.out_price}), k.cents)
        << k.in << " " << k.out << " " << k.in_price << " " << k.out_price;
  }
}

TEST_F(ServiceTest, EstimatesCostFromTheDaemonsPrices) {
  // No price_answer is set yet, so the fake's own price applies to this call and the next.
  auto r = call("estimate_cost",
                R"({"provider":"p","model":"m","input_tokens":1000,"output_tokens":500})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->text,
            R"({"cents":2,"input_tokens":1000,"model":"m","output_tokens":500,"provider":"p"})");
  // The fake notes the last lookup as provider/model, which shows that both values reached the
  // client in the right places.
  EXPECT_EQ(client_->last_price(), "p/m");

  // A null output count is taken as 0 and is also reported as 0, not as null.
  auto no_output = call("estimate_cost",
                        R"({"provider":"p","model":"m","input_tokens":4000,"output_tokens":null})");
  ASSERT_TRUE(no_output);
  EXPECT_EQ(no_output->text,
            R"({"cents":1,"input_tokens":4000,"model":"m","output_tokens":0,"provider":"p"})");

  // A successful lookup holding an empty optional: the daemon answered but knows no such price.
  // This must read differently from a failed call.
  client_->price_answer = [] {
    return core::Result<std::optional<PriceRow>, ClientError>(std::optional<PriceRow>());
  };
  // The space and the slash in the names must come back unchanged in the message. output_tokens is
  // left out altogether here, which is accepted like null.
  auto unknown = call("estimate_cost", R"({"provider":"Open AI","model":"x/y","input_tokens":1})");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_error);
  EXPECT_EQ(unknown->text, "unknown_model: Open AI/x/y");

  // Now the lookup itself fails, which gives the "daemon error: " prefix instead of
  // "unknown_model: ".
  client_->price_answer = [] {
    return core::Result<std::optional<PriceRow>, ClientError>(
        core::Err(ClientError{"daemon UDS call to /v1/pricing/lookup?provider=p&model=m", "gone"}));
  };
  auto down = call("estimate_cost", R"({"provider":"p","model":"m","input_tokens":1})");
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->is_error);
  EXPECT_EQ(down->text, "daemon error: daemon UDS call to /v1/pricing/lookup?provider=p&model=m");
}

TEST_F(ServiceTest, PreapprovalConvertsDollarsAndChecksItsValues) {
  struct Case {
    std::string args;
    std::optional<std::int64_t> cents;  // nothing: refused before the daemon
    std::string error;
  };
  // 0.125 dollars are 12.5 cents and become 13. 1e17 dollars would be 1e19 cents, more than an
  // int64_t holds, so the amount stops at its maximum. Both ends of 1..86400 are accepted and the
  // values just outside are refused. The last case breaks two rules and expects the cost message,
  // so the cost is checked first.
  const Case cases[] = {
      {R"({"requested_action":"a","estimated_cost_usd":12.5})", 1250, ""},
      {R"({"requested_action":"a","estimated_cost_usd":0.125})", 13, ""},
      {R"({"requested_action":"a","estimated_cost_usd":0.0})", 0, ""},
      {R"({"requested_action":"a","estimated_cost_usd":-0.0})", 0, ""},
      {R"({"requested_action":"","estimated_cost_usd":3})", 300, ""},
      {R"({"requested_action":"a","estimated_cost_usd":1e17})",
       std::numeric_limits<std::int64_t>::max(), ""},
      {R"({"requested_action":"a","estimated_cost_usd":1,"valid_for_seconds":1})", 100, ""},
      {R"({"requested_action":"a","estimated_cost_usd":1,"valid_for_seconds":86400})", 100, ""},
      {R"({"requested_action":"a","estimated_cost_usd":-0.01})", std::nullopt,
       "daemon error: estimated_cost_usd must be >= 0"},
      {R"({"requested_action":"a","estimated_cost_usd":1,"valid_for_seconds":0})", std::nullopt,
       "daemon error: valid_for_seconds must be 1..=86400"},
      {R"({"requested_action":"a","estimated_cost_usd":1,"valid_for_seconds":86401})", std::nullopt,
       "daemon error: valid_for_seconds must be 1..=86400"},
      {R"({"requested_action":"a","estimated_cost_usd":-1,"valid_for_seconds":0})", std::nullopt,
       "daemon error: estimated_cost_usd must be >= 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    // All cases share one client, so a refusal is shown by an unchanged count and not by zero.
    const int before = client_->calls();
    auto r = call("request_preapproval", k.args);
    // A value out of range is a tool error, not a protocol error: valid_for_seconds 0 gets here,
    // while -1 cannot be read as an unsigned number and is refused in the earlier test.
    ASSERT_TRUE(r);
    if (!k.cents) {
      EXPECT_TRUE(r->is_error);
      EXPECT_EQ(r->text, k.error);
      EXPECT_EQ(client_->calls(), before);
      continue;
    }
    EXPECT_FALSE(r->is_error);
    EXPECT_EQ(r->text, R"({"approval_id":"qba_1","decision":"granted"})");
    EXPECT_EQ(client_->last_approval()->estimated_cost_cents, *k.cents);
  }
}

TEST_F(ServiceTest, PreapprovalSendsTheServicesAgentAndDefaultsOnlyTheWait) {
  // The arguments name another agent. The call is accepted, but the request must still carry the
  // id given to the service in the fixture.
  auto r = call(
      "request_preapproval",
      R"({"requested_action":"a","estimated_cost_usd":1,"agent_id":"other","model":"claude-*"})");
  ASSERT_TRUE(r);
  auto sent = client_->last_approval();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->agent_id, "mcp-http");
  // Only the wait is filled in before sending. The validity stays absent in the request, not 3600,
  // and so do the justification and the provider.
  EXPECT_EQ(sent->ttl_seconds, 300u);
  EXPECT_FALSE(sent->valid_for_seconds);
  EXPECT_FALSE(sent->justification);
  EXPECT_FALSE(sent->provider);
  EXPECT_EQ(sent->model, "claude-*");

  // An explicit wait of 0 must be sent as 0; it must not be mistaken for a missing value and
  // replaced by 300.
  auto full =
      call("request_preapproval",
           R"({"requested_action":"a","estimated_cost_usd":1,"ttl_seconds":0,"justification":"j",)"
           R"("provider":"anthropic","valid_for_seconds":60})");
  ASSERT_TRUE(full);
  sent = client_->last_approval();
  EXPECT_EQ(sent->ttl_seconds, 0u);
  EXPECT_EQ(sent->justification, "j");
  EXPECT_EQ(sent->provider, "anthropic");
  EXPECT_EQ(sent->valid_for_seconds, 60u);

  // A failed approval request also ends as an error result, with the daemon's text behind the same
  // prefix as for the other tools.
  client_->approval_answer = [] {
    return core::Result<ApprovalOutcome, ClientError>(core::Err(ClientError{
        "daemon returned 500 Internal Server Error for /v1/approvals: approval flow error", ""}));
  };
  auto failed = call("request_preapproval", R"({"requested_action":"a","estimated_cost_usd":1})");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(failed->text,
            "daemon error: daemon returned 500 Internal Server Error for /v1/approvals: approval "
            "flow error");
}

}  // namespace
}  // namespace quillbeck::mcp
