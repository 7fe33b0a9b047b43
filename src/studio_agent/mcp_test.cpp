// The MCP client and the local endpoint: their rules on their own, the
// endpoint over HTTP, the tools against the endpoint and against a server
// on the official MCP SDK, and the SDK's client against the endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <thread>

#include "core/util/uuid.h"
#include "platform/process/pipe_io.h"
#include "src/studio_agent/mcp_client.h"
#include "tests/studio_agent_doubles/agent_fixture.h"
#include "tests/studio_agent_doubles/external_fixture.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/file_limit.h"
#include "tests/testkit/flood.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/raw_socket.h"

namespace tessarix::studio_agent {
namespace {

using testing::AgentFixture;
using json::Value;
using testkit::Reply;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// For JSON the tests spell out themselves: the result is unwrapped with no check, so text that
// comes back from the endpoint's handler goes through value_or instead, where a malformed body
// becomes a failed comparison.
Value parse(const std::string& text) { return json::parse(text).value(); }

// The accepted forms show what is normalised before the rule applies: the scheme may be in
// capitals, the port may have a leading zero, and 2130706433 is 127 * 2^24 + 1, the 32-bit number
// of 127.0.0.1.
TEST(McpUrl, OnlyAnExplicitPortOnLoopbackWithPathMcpPasses) {
  // Shortened IPv4 forms are the address a browser reads in them.
  for (const char* good : {"http://127.0.0.1:8080/mcp", "HTTP://127.0.0.1:8080/mcp", "http://127.0.0.1:08080/mcp",
                           "http://127.1:8080/mcp", "http://2130706433:8080/mcp"}) {
    auto r = check_mcp_url(good);
    EXPECT_TRUE(r.ok()) << good << ": " << (r.ok() ? "" : r.error().chain());
  }
  // Each entry departs from the rule in one way. Port 80 is refused even when written out, just
  // like a missing port; localhost and [::1] are refused although they are loopback too; the path
  // is compared with its case and without a trailing slash; a bare "?" with nothing behind it
  // already counts as a query.
  for (const char* bad : {"http://127.0.0.1/mcp", "http://127.0.0.1:80/mcp", "https://127.0.0.1:8080/mcp",
                          "http://localhost:8080/mcp", "http://[::1]:8080/mcp", "http://127.0.0.1:8080/mcp/",
                          "http://127.0.0.1:8080/MCP", "http://127.0.0.1:8080/mcp?x=1", "http://127.0.0.1:8080/mcp?",
                          "http://127.0.0.1:8080/mcp#a", "http://u@127.0.0.1:8080/mcp", "http://127.0.0.1:8080/"}) {
    auto r = check_mcp_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), kMcpUrlRuleText) << bad;
  }
  for (const char* junk : {"not a url", "http://127.0.0.256:8080/mcp"}) {
    auto r = check_mcp_url(junk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "请输入有效的本机 MCP URL");
  }
}

// The second argument of check_mcp_reply is the id of the request being answered, here the number
// 2, and it has to match in type as well: the text "2" is refused.
TEST(McpReply, RepliesAreCheckedForProtocolIdErrorAndResult) {
  struct Case {
    const char* reply;
    const char* error;  // "" for success
  };
  // The rows also fix which member wins. An error with a message beats a result beside it, an
  // error without a message is passed over when there is a result, and a result of null still
  // counts as present, unlike one that is absent.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"result":{"ok":1}})", ""},
      {R"({"jsonrpc":"2.0","id":2,"result":null})", ""},
      {R"({"jsonrpc":"2.0","id":"2","result":{}})", "MCP 响应编号或协议无效"},
      {R"({"jsonrpc":"1.0","id":2,"result":{}})", "MCP 响应编号或协议无效"},
      {R"([{"jsonrpc":"2.0","id":2,"result":{}}])", "MCP 响应编号或协议无效"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"message":"nope"},"result":{}})", "MCP：nope"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":1},"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":2})", "MCP 响应缺少结果"},
  };
  for (const auto& c : cases) {
    auto r = check_mcp_reply(parse(c.reply), 2);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.reply;
  }
  // This reply has an error and no result, and still yields the error's message. That message is
  // cut to 240 characters, so 300 letters come back as 240 behind the prefix and a server cannot
  // fill the assistant's text at will.
  Value long_message = parse(R"({"jsonrpc":"2.0","id":2,"error":{}})");
  long_message["error"]["message"] = std::string(300, 'e');
  auto long_error = check_mcp_reply(long_message, 2);
  EXPECT_EQ(long_error.error().text(), "MCP：" + std::string(240, 'e'));
}

TEST(McpTools, OnlyTheReadOnlyToolsAmongTheFirst24AreKept) {
  // Tools t1 to t30 are built with the hint true from t25 on. The six read-only ones therefore all
  // lie behind the first 24, and the first check expects nothing to be kept.
  Value tools = Value::array();
  for (int i = 1; i <= 30; ++i)
    tools.push_back(Value{{"name", "t" + std::to_string(i)}, {"annotations", {{"readOnlyHint", i > 24}}}});
  EXPECT_TRUE(keep_read_only_tools(tools).empty());
  // Now three entries inside the window change: t1 gets a real boolean and is kept, t2 gets the
  // text "true", which does not count as the hint, and the third is no object and is skipped
  // without failing the whole list.
  tools[0]["annotations"]["readOnlyHint"] = true;
  tools[1]["annotations"]["readOnlyHint"] = "true";
  tools[2] = "not an object";
  auto kept = keep_read_only_tools(tools);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], tools[0]);
}

// The endpoint's handler, called directly.
struct Endpoint : ::testing::Test {
  // Declared before state, which borrows the studio from it: members are built in this order and
  // destroyed in reverse, so the studio outlives the pointer to it.
  AgentFixture f;
  // The fixture keeps ownership of the studio, hence the shared_ptr whose deleter does nothing; a
  // normal deleter would free the studio a second time. The token is new for each test.
  McpEndpointState state{"Bearer " + util::uuid_v4(),
                         std::shared_ptr<studio::Studio>(f.studio_fixture.studio.get(), [](studio::Studio*) {})};
  // Sends the right authorization and no protocol version header, so what a test sees depends on
  // the body alone.
  McpHttpReply call(const std::string& body) { return handle_mcp_request(state, state.authorization, body); }
  // For calls that must reach the JSON-RPC layer. Errors such as -32602 also travel with HTTP
  // status 200, so the status check holds for them too and the caller looks at "error" or "result"
  // in the value returned.
  Value rpc(const std::string& body) {
    auto r = call(body);
    EXPECT_EQ(r.status, 200) << body;
    return json::parse(r.body).value_or(Value());
  }
  // Stores a workflow directly through the record store that the handler reads. Whether a canvas
  // is set decides the "format" the catalogue reports. The ASSERT leaves just this helper, so
  // after a failed write the test itself goes on.
  void add_workflow(const std::string& id, bool canvas) {
    studio::Workflow w;
    w.id = id;
    w.name = "名" + id;
    if (canvas) w.canvas = studio::Canvas{};
    ASSERT_TRUE(studio::put_record(f.store(), "workflow", id, w, studio::write_workflow).ok());
  }
};

TEST_F(Endpoint, OnlyTheBearerTokenItselfGetsIn) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // "Bearer " is 7 characters long; what follows is the bare token.
  const std::string token = state.authorization.substr(7);
  std::string upper_token = token;
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The body is a valid ping throughout, so the authorization alone decides the status. The near
  // misses cover a trailing space, a second space after the scheme, an empty token, and a token of
  // the right length whose last character differs.
  struct Case {
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {std::nullopt, 401},
      {state.authorization, 200},
      // The scheme is case-insensitive; the token is not.
      {"bearer " + token, 200},
      {"BEARER " + token, 200},
      {"Bearer " + upper_token, 401},
      {state.authorization + " ", 401},
      {"Bearer  " + token, 401},
      {"Basic " + token, 401},
      {"Bearer " + token.substr(0, token.size() - 1) + "\x01", 401},
      {"Bearer ", 401},
  };
  for (const auto& c : cases) {
    auto r = handle_mcp_request(state, c.authorization, body);
    EXPECT_EQ(r.status, c.status) << c.authorization.value_or("none");
    // A refusal carries no body, not even a JSON-RPC error, although the request behind it was
    // well formed.
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(Endpoint, SpeaksJsonRpcTwoPointZeroOneMessageAtATime) {
  // A template for the initialize result: %s is put in by the lambda below with a plain string
  // replace, not by printf, so the other characters need no escaping.
  const std::string init = R"({"capabilities":{"tools":{}},"protocolVersion":"%s",)"
                           R"("serverInfo":{"name":"AI Studio Local Catalog","version":"1.0"}})";
  auto initialized = [&](const char* version) {
    std::string out = init;
    out.replace(out.find("%s"), 2, version);
    return out;
  };
  const std::string invalid = R"({"code":-32600,"message":"Invalid Request"})";
  // An unknown method and an unknown tool share one message and differ in the code: -32601 says
  // the method does not exist, -32602 says that tools/call exists but its params are wrong.
  const std::string unknown = R"({"code":-32601,"message":"Unknown MCP method or tool"})";
  const std::string no_tool = R"({"code":-32602,"message":"Unknown MCP method or tool"})";
  const std::string no_args = R"({"code":-32602,"message":"studio_workflows accepts an empty object"})";
  // The refusals with 400 show how the id is chosen: one that is text or a number is echoed even
  // when the rest is invalid, as with the missing jsonrpc member and id 1; an id that is an
  // object, a batch or a bare 5 gives null. Text that is not JSON at all gets 400 with no body.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;  // the whole reply; empty for none
  } cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       200, R"({"id":1,"jsonrpc":"2.0","result":)" + initialized("2025-06-18") + "}"},
      {"initialize asking an older version it serves",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", 200,
       R"({"id":1,"jsonrpc":"2.0","result":)" + initialized("2025-03-26") + "}"},
      {"initialize asking a version it does not serve",
       R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2099-01-01"}})", 200,
       R"({"id":"a","jsonrpc":"2.0","result":)" + initialized("2025-06-18") + "}"},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"an id that is text", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", 200,
       R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      // Notifications and the client's answers are taken without a reply.
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"a request without an id is a notification", R"({"jsonrpc":"2.0","method":"initialize"})", 202, ""},
      {"an unknown notification", R"({"jsonrpc":"2.0","method":"notifications/x","params":{}})", 202, ""},
      {"an answer", R"({"jsonrpc":"2.0","id":4,"result":{}})", 202, ""},
      {"an error answer", R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"no"}})", 202, ""},
      // A request with an id is answered, whatever its method.
      {"a notification's name with an id", R"({"jsonrpc":"2.0","id":5,"method":"notifications/x"})", 200,
       R"({"error":)" + unknown + R"(,"id":5,"jsonrpc":"2.0"})"},
      {"an unknown method", R"({"jsonrpc":"2.0","id":1,"method":"pong"})", 200,
       R"({"error":)" + unknown + R"(,"id":1,"jsonrpc":"2.0"})"},
      {"an unknown tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"other","arguments":{}}})",
       200, R"({"error":)" + no_tool + R"(,"id":1,"jsonrpc":"2.0"})"},
      {"a call without a tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", 200,
       R"({"error":)" + no_tool + R"(,"id":1,"jsonrpc":"2.0"})"},
      {"arguments where none are taken",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"studio_workflows","arguments":{"x":1}}})",
       200, R"({"error":)" + no_args + R"(,"id":3,"jsonrpc":"2.0"})"},
      // What is no JSON-RPC 2.0 message is refused as such.
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400,
       R"({"error":)" + invalid + R"(,"id":null,"jsonrpc":"2.0"})"},
      {"not an object", "5", 400, R"({"error":)" + invalid + R"(,"id":null,"jsonrpc":"2.0"})"},
      {"no jsonrpc member", R"({"id":1,"method":"ping"})", 400,
       R"({"error":)" + invalid + R"(,"id":1,"jsonrpc":"2.0"})"},
      {"another jsonrpc version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400,
       R"({"error":)" + invalid + R"(,"id":1,"jsonrpc":"2.0"})"},
      {"a method that is no text", R"({"jsonrpc":"2.0","id":1,"method":5})", 400,
       R"({"error":)" + invalid + R"(,"id":1,"jsonrpc":"2.0"})"},
      {"an id that is an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 400,
       R"({"error":)" + invalid + R"(,"id":null,"jsonrpc":"2.0"})"},
      {"params that are text", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})", 400,
       R"({"error":)" + invalid + R"(,"id":2,"jsonrpc":"2.0"})"},
      {"neither method nor answer", R"({"jsonrpc":"2.0","id":2})", 400,
       R"({"error":)" + invalid + R"(,"id":2,"jsonrpc":"2.0"})"},
      {"not JSON", "{not json", 400, ""},
  };
  for (const Case& c : cases) {
    auto r = call(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.reply.empty()) {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      // Both sides are compared as parsed values, so the order of members and the spacing do not
      // matter. A reply that is not JSON becomes a default Value and fails against the expected
      // object.
      EXPECT_EQ(json::parse(r.body).value_or(Value()), parse(c.reply)) << c.name << "\n" << r.body;
    }
  }
  // The hint has to be a real boolean true: the client side keeps no tool without it, so the
  // built-in tool would vanish from its own list.
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"][0]["annotations"],
            parse(R"({"readOnlyHint":true})"));
  // Left out, null and an empty array are each refused like an argument too many. The tool takes
  // nothing but an empty object, so a caller has to send {} explicitly.
  for (const char* args : {"", R"(,"arguments":null)", R"(,"arguments":[])"}) {
    Value r = rpc(std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"studio_workflows")") +
                  args + "}}");
    EXPECT_EQ(r["error"], parse(no_args)) << args;
  }
}

TEST_F(Endpoint, OnlyTheProtocolVersionsItServesAreTaken) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // No header at all is accepted, but a header that is present must match a served version
  // exactly: an empty one and one with a trailing space are refused.
  struct Case {
    std::optional<std::string> version;
    int status;
  } cases[] = {{std::nullopt, 200}, {"2025-06-18", 200}, {"2025-03-26", 200},
               {"1999-01-01", 400}, {"2025-06-18 ", 400}, {"", 400}};
  for (const auto& c : cases) {
    auto r = handle_mcp_request(state, state.authorization, body, c.version);
    EXPECT_EQ(r.status, c.status) << c.version.value_or("none");
  }
  // Both the token and the version are wrong here. Getting 401 and not 400 shows that a caller
  // without the token learns nothing about the versions served.
  EXPECT_EQ(handle_mcp_request(state, std::nullopt, body, "1999-01-01").status, 401) << "the key comes first";
}

TEST_F(Endpoint, TheCatalogueListsTheSixteenNewestWorkflows) {
  // With no workflows stored the call still succeeds. The catalogue is JSON written into the text
  // of a content item, so the empty list is the text "[]", and the test parses it a second time
  // further down.
  Value empty = rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"studio_workflows","arguments":{}}})");
  EXPECT_EQ(empty["result"], parse(R"({"content":[{"text":"[]","type":"text"}],"isError":false})"));
  // Stores w0 to w19 in turn, and the last one alone has a canvas. Newest first and cut to 16, the
  // list runs from w19 down to w4, since 20 - 16 = 4.
  for (int i = 0; i < 20; ++i) add_workflow("w" + std::to_string(i), i == 19);
  Value r = rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"studio_workflows","arguments":{}}})");
  std::string text = r["result"]["content"][0]["text"].get<std::string>();
  Value list = parse(text);
  ASSERT_EQ(list.size(), 16u);
  // rfind with position 0 can match at the start alone, so this is a prefix test. It works on the
  // raw text and so fixes the order of the members too. Sorting by id would not pass: in
  // descending text order w9 comes before w19.
  EXPECT_EQ(text.rfind(R"([{"format":"canvas","id":"w19","name":"名w19"},{)", 0), 0u) << text;
  EXPECT_EQ(list[15]["id"], "w4");
  EXPECT_EQ(list[1]["format"], "api");
}

TEST_F(Endpoint, OverHttpOnlyPostMcpFromALoopbackHostIsServed) {
  auto started = McpEndpoint::start(state.studio);
  ASSERT_TRUE(started.ok()) << started.error().chain();
  auto& endpoint = **started;
  httplib::Client http("127.0.0.1", endpoint.port());
  // Sent with nearly each request below, so that the method, path, size or Host is what gets
  // refused and not the caller.
  httplib::Headers auth{{"Authorization", endpoint.authorization()}};
  // The path exists and the method is wrong, so the answer is 405 with the allowed method named;
  // "/mcp/" below is a different path and gets 404.
  auto get = http.Get("/mcp", auth);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  EXPECT_EQ(http.Post("/mcp/", auth, "{}", "application/json")->status, 404);
  EXPECT_EQ(http.Post("/mcp", auth, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "application/json")->status, 200);
  EXPECT_EQ(http.Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "application/json")->status, 401);
  // One byte more than 2 MiB, the smallest body over the limit. The token is right, because
  // without it the answer would be 401 before the body counted.
  EXPECT_EQ(http.Post("/mcp", auth, std::string((2u << 20) + 1, ' '), "application/json")->status, 413);
  httplib::Headers rebound = auth;
  rebound.emplace("Host", "evil.test:" + std::to_string(endpoint.port()));
  EXPECT_EQ(http.Post("/mcp", rebound, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "application/json")->status, 403);
}

TEST_F(Endpoint, FaultyFramingIsRefusedAndNothingBehindItIsAnswered) {
  auto started = McpEndpoint::start(state.studio);
  ASSERT_TRUE(started.ok()) << started.error().chain();
  auto& endpoint = **started;
  const std::string port = std::to_string(endpoint.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string auth = "Authorization: " + endpoint.authorization() + "\r\nContent-Type: application/json\r\n";
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string length = "Content-Length: " + std::to_string(list.size()) + "\r\n";
  // A chunk states its size in hexadecimal: the 46 bytes of the list request are announced as 2e.
  char size[16];
  std::snprintf(size, sizeof size, "%zx", list.size());
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + list + "\r\n0\r\n\r\n";
  const std::string post = "POST /mcp HTTP/1.1\r\n";
  // A complete, authorized request that is sent straight behind each case on the same connection.
  // If the endpoint misjudged where the first request ends, it would show in how this one is
  // answered. Its Connection: close lets the exchange end after the last reply.
  const std::string next = post + host + auth + length + "Connection: close\r\n\r\n" + list;
  // Builds a request with a correct length and leaves the connection open; extra takes whole
  // header lines, each with its own line end.
  auto message = [&](const std::string& body, const std::string& extra = "") {
    return post + host + auth + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The target in absolute form outranks the Host header: localhost in the target is served
  // despite a foreign Host, and a foreign target is refused despite a good one. A length beside
  // chunked coding is refused because the two may disagree on where the body ends. In the
  // oversized chunk the size says 2 while 46 bytes follow, so no line end stands where one must.
  struct Case {
    const char* name;
    std::string request;
    const char* first;  // the status line of the first reply
    // 2 means the connection survived and the request behind was answered too; 1 means the
    // endpoint closed it. A refusal for an unknown protocol version still counts 2, because its
    // framing was sound and the next request starts at a known place.
    std::size_t replies;
  } cases[] = {
      {"plain length", post + host + auth + length + "\r\n" + list, "HTTP/1.1 200", 2},
      {"chunked", post + host + auth + chunked, "HTTP/1.1 200", 2},
      {"absolute form", "POST http://localhost:" + port + "/mcp HTTP/1.1\r\nHost: evil.example\r\n" + auth + length +
                            "\r\n" + list, "HTTP/1.1 200", 2},
      {"absolute form elsewhere", "POST http://evil.example:" + port + "/mcp HTTP/1.1\r\n" + host + auth + length +
                                      "\r\n" + list, "HTTP/1.1 403", 1},
      {"no host", post + auth + length + "\r\n" + list, "HTTP/1.1 400", 1},
      {"chunked in HTTP/1.0", "POST /mcp HTTP/1.0\r\nConnection: keep-alive\r\n" + host + auth + chunked,
       "HTTP/1.1 400", 1},
      {"chunked beside a length", post + host + auth + length + chunked, "HTTP/1.1 400", 1},
      {"a chunk size that is no number", post + host + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + list +
                                             "\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {"a chunk longer than its size", post + host + auth + "Transfer-Encoding: chunked\r\n\r\n2\r\n" + list +
                                           "\r\n0\r\n\r\n", "HTTP/1.1 400", 1},
      {"ping", message(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), "HTTP/1.1 200", 2},
      {"a notification", message(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"),
       "HTTP/1.1 202", 2},
      {"an unknown protocol version", message(list, "MCP-Protocol-Version: 1999-01-01\r\n"), "HTTP/1.1 400", 2},
  };
  for (const auto& c : cases) {
    std::string reply = testkit::raw_conversation(endpoint.port(), c.request + next);
    EXPECT_THAT(reply, ::testing::StartsWith(c.first)) << c.name << "\n" << reply;
    // Each reply starts with one status line, so counting "HTTP/1.1 " counts the replies.
    EXPECT_EQ(testkit::count_of(reply, "HTTP/1.1 "), c.replies) << c.name << "\n" << reply;
  }
  // The JSON has to follow the blank line directly, which a chunked reply would not do: its size
  // line would stand between them.
  std::string ping = testkit::raw_conversation(endpoint.port(), message(R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                                                                        "Connection: close\r\n"));
  EXPECT_THAT(ping, HasSubstr("\r\n\r\n{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}"));
  std::string note = testkit::raw_conversation(
      endpoint.port(), message(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", "Connection: close\r\n"));
  // An explicit length of zero tells a client on a kept connection that no body follows the 202,
  // so it need not wait for one.
  EXPECT_THAT(note, HasSubstr("Content-Length: 0\r\n"));
}

TEST_F(Endpoint, OnlyItsOwnOriginOrNoneIsServed) {
  auto started = McpEndpoint::start(state.studio);
  ASSERT_TRUE(started.ok()) << started.error().chain();
  auto& endpoint = **started;
  const std::string port = std::to_string(endpoint.port());
  // Scheme, host and port must all be the endpoint's own. An origin without a port means port 80
  // and is refused, the row ending in ".evil.example" would pass a mere prefix comparison, and
  // "null" is what browsers send for an origin they will not name. A header that is present but
  // empty is not the same as none.
  struct Case {
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {std::nullopt, 200},
      {"http://127.0.0.1:" + port, 200},
      {"http://localhost:" + port, 200},
      {"HTTP://LOCALHOST:" + port, 200},
      {"https://evil.example", 403},
      {"http://evil.example:" + port, 403},
      {"null", 403},
      {"http://127.0.0.1", 403},
      {"http://127.0.0.1:1", 403},
      {"https://127.0.0.1:" + port, 403},
      {"http://127.0.0.1:" + port + ".evil.example", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    // A client of its own for each case, so a connection closed after a refusal cannot affect the
    // next one.
    httplib::Client http("127.0.0.1", endpoint.port());
    httplib::Headers h{{"Authorization", endpoint.authorization()}};
    if (c.origin) h.emplace("Origin", *c.origin);
    auto r = http.Post("/mcp", h, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "application/json");
    ASSERT_TRUE(r) << c.origin.value_or("none");
    EXPECT_EQ(r->status, c.status) << c.origin.value_or("none");
    // Holds for the accepted origins as well: no page is given leave by this header to read a
    // reply from another origin.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
}

TEST_F(Endpoint, SlowHeadsNeitherDelayOtherClientsNorStayOpen) {
  auto started = McpEndpoint::start(state.studio);
  ASSERT_TRUE(started.ok()) << started.error().chain();
  auto& endpoint = **started;
  // More slow clients than a pool of workers would have threads, each
  // sending its head a byte a second and never ending it.
  constexpr int kSlow = 32;
  // A head with no end. The loop below sends at most its first 12 bytes, "POST /mcp HT", so not
  // even the request line is completed.
  const std::string drip = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(endpoint.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  const auto begun = std::chrono::steady_clock::now();
  // For each slow client, the time after which it was found closed, empty while it is still open.
  // The slow thread writes it and the test reads it after join(), so it needs no lock.
  std::vector<std::optional<std::chrono::steady_clock::duration>> closed(kSlow);
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    for (std::size_t at = 0; at < 12 && !stop; ++at) {  // twelve seconds at most
      for (int i = 0; i < kSlow; ++i) {
        if (closed[i]) continue;
        char probe;
        // The connection is gone when sending fails or when recv returns 0, the end of the stream.
        // With MSG_DONTWAIT an open but silent connection gives -1 and not 0, so it is not taken
        // for closed. MSG_NOSIGNAL keeps a send to a closed peer from ending the test with
        // SIGPIPE.
        bool gone = ::send(fds[i], &drip[at], 1, MSG_NOSIGNAL) < 0 || ::recv(fds[i], &probe, 1, MSG_DONTWAIT) == 0;
        if (gone) closed[i] = std::chrono::steady_clock::now() - begun;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (std::all_of(closed.begin(), closed.end(), [](const auto& c) { return c.has_value(); })) break;
    }
  });
  // Gives the slow clients time to be connected and in mid-head, so that the request below really
  // competes with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  httplib::Client http("127.0.0.1", endpoint.port());
  // Longer than the 500 ms allowed below, so a late answer is still received and measured, while a
  // missing one ends the wait after three seconds.
  http.set_read_timeout(3, 0);
  auto asked = std::chrono::steady_clock::now();
  auto r = http.Post("/mcp", {{"Authorization", endpoint.authorization()}}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                     "application/json");
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(r) << "tools/list got no answer";
  if (r) {
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(took, std::chrono::milliseconds(500));
  // Must come before closed is read and before the sockets are closed, since the thread uses both.
  slow.join();
  stop = true;
  for (int i = 0; i < kSlow; ++i) {
    ASSERT_TRUE(closed[i]) << "slow client " << i << " is still connected";
    // These clients kept sending a byte a second, so a limit on idle time alone would not have
    // closed them; the time for the head as a whole has to be bounded. The probe runs once a
    // second, so a close may be noticed up to about a second late.
    EXPECT_LT(*closed[i], std::chrono::seconds(9)) << i;
    ::close(fds[i]);
  }
}

// The two tools against the built-in endpoint and against the SDK's server.
struct Tools : ::testing::Test {
  AgentFixture f;
  // The details of each approval asked for, in order; its size tells a test whether a call asked
  // at all.
  std::vector<Value> asked;
  // The answer given to each approval; the lambda reads it when asked, so a test may change it
  // between calls.
  bool allow = true;
  // Without a url the context names no server and the tools turn to the built-in endpoint. A url
  // has to pass check_mcp_url, since the result is unwrapped here. The approve callback holds this
  // fixture's address, so a context must not outlive the test.
  McpToolContext context(std::optional<std::string> url = std::nullopt) {
    McpToolContext c;
    if (url) c.server = check_mcp_url(*url).value();
    c.studio = std::shared_ptr<studio::Studio>(f.studio_fixture.studio.get(), [](studio::Studio*) {});
    c.approve = [this](const Value& details) -> Result<bool> {
      asked.push_back(details);
      return allow;
    };
    return c;
  }
  // Returns the error's text for comparison. An unexpected success is reported together with its
  // value and gives "", so the caller's comparison fails as well instead of reading an error that
  // is not there.
  std::string fails(const Result<Value>& r) {
    EXPECT_FALSE(r.ok()) << (r.ok() ? json::write(*r) : "");
    return r.ok() ? "" : r.error().text();
  }
};

TEST_F(Tools, WithoutAServerTheBuiltInEndpointAnswersWithoutApproval) {
  auto list = mcp_list_tool(context(), Value::object());
  ASSERT_TRUE(list.ok()) << list.error().chain();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "studio_workflows");
  // No arguments are given here, yet the endpoint refuses a call that leaves them out. That this
  // succeeds shows the tool fills in the empty object itself.
  auto call = mcp_call_tool(context(), Value{{"name", "studio_workflows"}});
  ASSERT_TRUE(call.ok()) << call.error().chain();
  EXPECT_EQ((*call)["content"][0]["text"], "[]");
  EXPECT_TRUE(asked.empty());
  // A name of blanks counts as missing, but a name is not trimmed before the lookup: "
  // studio_workflows" is a different name and is not found in the catalogue.
  EXPECT_EQ(fails(mcp_call_tool(context(), Value{{"name", "  "}})), "缺少 name");
  EXPECT_EQ(fails(mcp_call_tool(context(), Value{{"name", " studio_workflows"}})), "该工具不在已声明的 MCP 只读目录中");
  EXPECT_EQ(fails(mcp_call_tool(context(), Value{{"name", "studio_workflows"}, {"arguments", "x"}})),
            "MCP 工具参数必须为对象");
}

// A server on the official MCP SDK, as a child process.
struct SdkServer {
  explicit SdkServer(bool json_replies) {
    platform::ProcessOptions o;
    o.program = platform::find_program("node");
    o.args = {(testing::kClientsDir / "mcp_server.mjs").string()};
    if (json_replies) o.args.push_back("--json");
    o.out = platform::Stdio::pipe();
    o.cwd = testing::kClientsDir;
    auto started = platform::spawn_process(o);
    // A constructor cannot use ASSERT, which returns from the function, so the failure is recorded
    // and url stays empty.
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return;
    child = std::move(*started);
    platform::LineReader out(child.take_stdout_fd());
    platform::PipeWaits waits;
    waits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto line = out.read_line(256, waits);
    // The server announces itself with a line such as "port 4312" and a line end, 10 characters in
    // all: skipping 5 and taking 10 - 6 = 4 leaves "4312". The line reader keeps the line end,
    // which is why 6 and not 5 is subtracted.
    if (line.ok() && line->line.rfind("port ", 0) == 0) url = "http://127.0.0.1:" + line->line.substr(5, line->line.size() - 6) + "/mcp";
    EXPECT_FALSE(url.empty());
  }
  // Kept as a member so that the process handle lasts as long as the url is in use.
  platform::ChildProcess child;
  std::string url;
};

TEST_F(Tools, AConfiguredSdkServerOffersOnlyItsReadOnlyToolsAfterApproval) {
  // The same expectations run against both reply forms of the transport, a plain JSON body and an
  // event stream, because the server may choose either.
  for (bool json_replies : {true, false}) {
    SCOPED_TRACE(json_replies ? "JSON replies" : "event-stream replies");
    SdkServer server(json_replies);
    // The previous round ends with its questions recorded and with approval withdrawn; both have
    // to be reset or the second round would fail at its first call.
    asked.clear();
    allow = true;
    auto list = mcp_list_tool(context(server.url), Value::object());
    ASSERT_TRUE(list.ok()) << list.error().chain();
    std::vector<std::string> names;
    for (const auto& t : *list) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"read_catalog", "broken_probe"}));
    ASSERT_EQ(asked.size(), 1u);
    // Listing asks for approval too. It concerns no particular tool, so name and arguments are
    // null and the server's address is what the owner decides on.
    EXPECT_EQ(asked[0], Value({{"arguments", nullptr}, {"name", nullptr}, {"server", server.url}}));

    auto read = mcp_call_tool(context(server.url), Value{{"name", "read_catalog"}, {"arguments", {{"topic", "模型"}}}});
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ((*read)["content"][0]["text"], R"(catalogue:{"topic":"模型"})");
    auto bare = mcp_call_tool(context(server.url), Value{{"name", "read_catalog"}});
    ASSERT_TRUE(bare.ok()) << bare.error().chain();
    EXPECT_EQ((*bare)["content"][0]["text"], "catalogue:{}");
    // The refusal of a tool outside the read-only catalogue has to come before the question, so
    // the count must not move while write_note is refused.
    const std::size_t questions = asked.size();
    EXPECT_EQ(fails(mcp_call_tool(context(server.url), Value{{"name", "write_note"}, {"arguments", {{"text", "x"}}}})),
              "该工具不在已声明的 MCP 只读目录中");
    EXPECT_EQ(asked.size(), questions) << "no question for a call that cannot run";
    // The tool is in the catalogue and runs, but reports failure in its result. That becomes an
    // error of the call, with the content written out as JSON behind the message.
    EXPECT_EQ(fails(mcp_call_tool(context(server.url), Value{{"name", "broken_probe"}})),
              R"(MCP 工具返回失败：[{"text":"probe exploded","type":"text"}])");
    allow = false;
    EXPECT_EQ(fails(mcp_list_tool(context(server.url), Value::object())), "机主未允许本次 MCP 操作");
  }
}

// A scripted server for the edges of the transport.
struct Scripted : Tools {
  testkit::FakeHttpServer server;
  std::string url() { return server.base_url() + "/mcp"; }
  // The argument is the session id's value, not a header line; empty means the server opens no
  // session.
  static Reply init_reply(std::string extra_header = "") {
    Reply r = Reply::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}}}})");
    if (!extra_header.empty()) r.header("Mcp-Session-Id", extra_header);
    return r;
  }
  // The replies follow the order of the client's posts: initialize, then the initialized
  // notification, taken with 202, then what the test supplies for tools/list. Giving just the list
  // replies therefore puts them third.
  void script(std::vector<Reply> list_replies, std::string session_id = "") {
    std::vector<Reply> replies{init_reply(session_id), Reply::empty(202)};
    replies.insert(replies.end(), list_replies.begin(), list_replies.end());
    server.route("POST", "/mcp", replies);
  }
  // One read-only tool under id 2, the client's second request that has an id, as the notification
  // between carries none. Each unit of pad adds exactly one byte, which lets a test hit a size
  // precisely.
  static std::string tools_page(std::size_t pad = 0) {
    return R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"r","annotations":{"readOnlyHint":true}}],"pad":")" +
           std::string(pad, 'p') + R"("}})";
  }
};

TEST_F(Scripted, RepliesUpTo64KiBAreRead) {
  std::string exact = tools_page(0);
  // Measures the page without padding and fills the difference, giving exactly 65536 bytes; the
  // later page is one byte longer and must fail. Together they place the limit between the two.
  exact = tools_page(65536 - exact.size());
  ASSERT_EQ(exact.size(), 65536u);
  script({Reply::json(200, exact)});
  EXPECT_TRUE(mcp_list_tool(context(url()), Value::object()).ok());
  script({Reply::json(200, tools_page(65536 - tools_page(0).size() + 1))});
  EXPECT_EQ(fails(mcp_list_tool(context(url()), Value::object())), "MCP 响应超过 64 KiB");
}

TEST_F(Scripted, AnEventStreamIsReadUpToItsMatchingEvent) {
  // Two events come before the awaited one: a notification, and a reply with id 7 that belongs to
  // no request made here. Both have to be skipped, and only the event with id 2 ends the reading.
  std::string body = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                     "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n"
                     "data: " + tools_page() + "\n\n";
  Reply sse = Reply::bytes(200, body, "text/event-stream");
  // A client that waited for the stream to end would hang here; it has to return as soon as its
  // own reply has arrived.
  sse.stall_after = body.size();  // the stream stays open after the reply
  script({sse}, "session-1");
  auto r = mcp_list_tool(context(url()), Value::object());
  ASSERT_TRUE(r.ok()) << r.error().chain();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The version is agreed on by the initialize exchange, so the first request cannot carry the
  // header yet; the list request does.
  EXPECT_FALSE(requests[0].header("MCP-Protocol-Version"));
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "session-1");
  EXPECT_EQ(requests[2].header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                              R"("clientInfo":{"name":"AI Studio","version":"1.0"},"protocolVersion":"2025-06-18"}})");

  // This stream ends without a reply to the request, which is an error and not an empty list. The
  // session id of 257 characters tests a second rule: it is not sent back in later requests.
  script({Reply::bytes(200, "data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n", "text/event-stream")},
         std::string(257, 's'));
  EXPECT_EQ(fails(mcp_list_tool(context(url()), Value::object())), "无效的 MCP 响应");
  EXPECT_FALSE(server.requests().back().header("Mcp-Session-Id"));
}

TEST_F(Scripted, AServerWithoutTheProtocolOrTheToolsIsLeftAtOnce) {
  // One reply offers the tools under another protocol version, the other the right version without
  // tools. This client takes just 2025-06-18, although the endpoint also serves 2025-03-26.
  for (const char* result : {R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}}})",
                             R"({"protocolVersion":"2025-06-18","capabilities":{"prompts":{}}})"}) {
    server.route("POST", "/mcp", Reply::json(200, std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + result + "}"));
    EXPECT_EQ(fails(mcp_list_tool(context(url()), Value::object())), "MCP 服务未提供受支持协议版本的工具能力");
  }
  // One request for each of the two servers: after an unsuitable initialize reply neither the
  // notification nor tools/list is sent.
  EXPECT_EQ(server.requests().size(), 2u);
  script({Reply::json(200, R"({"jsonrpc":"2.0","id":2,"result":{}})")});
  EXPECT_EQ(fails(mcp_list_tool(context(url()), Value::object())), "MCP 工具目录缺失");
  script({Reply::empty(500)});
  EXPECT_THAT(fails(mcp_list_tool(context(url()), Value::object())), HasSubstr("500"));
  auto refused = mcp_list_tool(context("http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/mcp"), Value::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "无法连接本机 MCP 服务");
}

// The endpoint in a process of its own, as a flood meets it.
struct ServedEndpoint {
  // Declared before child and so destroyed after it: the folder is still there while the process
  // is being let go. The port and token also have to exist before the constructor passes them on.
  testkit::TempDir data;
  // A port with no listener at this moment; the child binds it when it starts.
  std::uint16_t port = testkit::closed_port();
  std::string token = util::uuid_v4();
  std::unique_ptr<testkit::ServedChild> child;
  // files, when given, limits the open files of the child alone, so a test can exhaust the
  // endpoint without exhausting itself.
  explicit ServedEndpoint(std::optional<std::size_t> files = std::nullopt) {
    child = testkit::start_served_child(testkit::built_program("mcp_endpoint_serve"),
                                        {data.path().string(), std::to_string(port), token}, files, "");
  }
  // authorization is a whole header line with its line end, or empty for a caller without a token.
  // The length is merely announced: appending that many bytes, or none, is up to the caller.
  std::string head(const std::string& authorization, std::size_t length, bool close = false) const {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + authorization +
           "Content-Type: application/json\r\n" + (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // A keyed ping on a connection of its own; its status, 0 when none came within 2 s.
  int ping() const {
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(2, 0);
    http.set_read_timeout(2, 0);
    auto r = http.Post("/mcp", {{"Authorization", "Bearer " + token}}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                       "application/json");
    return r ? r->status : 0;
  }
};

TEST(McpEndpointFlood, KeylessHeadsAnnouncingLargeBodiesLeaveRoomForAKeyedPing) {
  ::signal(SIGPIPE, SIG_IGN);
  // The test holds more than 1100 sockets itself, so its own limit has to be well above that;
  // where the system does not allow it, the test is skipped rather than failed for a reason
  // outside the endpoint.
  const std::size_t hard = testkit::hard_file_limit();
  if (hard < 1800) GTEST_SKIP() << "the hard limit of open files is too low for the callers";
  testkit::ScopedFileLimit room(std::min<std::size_t>(hard, 2048));
  ASSERT_TRUE(room.set);
  ServedEndpoint endpoint(1024);
  ASSERT_TRUE(endpoint.child) << "the endpoint did not start";
  ASSERT_EQ(endpoint.ping(), 200);
  // More callers than the endpoint has files, each announcing 2 MiB and sending none of it.
  testkit::Flood heads(endpoint.port, 1100, endpoint.head("", 2u << 20), 1024);
  // 990 is nine tenths of the 1100 callers. Fewer would mean that the flood never built up and the
  // pings below prove little.
  EXPECT_GE(heads.connected(), 990u);
  // Asked repeatedly with pauses, because room has to remain while the flood lasts and not just at
  // its first moment. A status of 0 means no answer within the time ping() allows.
  for (int round = 0; round < 3; ++round) {
    int status = 0;
    auto took = testkit::timed([&] { status = endpoint.ping(); });
    EXPECT_EQ(status, 200) << "round " << round;
    EXPECT_LT(took, std::chrono::seconds(2)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

TEST(McpEndpointFlood, KeylessBodiesAreNeverReadIntoMemory) {
  ::signal(SIGPIPE, SIG_IGN);
  ServedEndpoint endpoint;
  ASSERT_TRUE(endpoint.child) << "the endpoint did not start";
  ASSERT_EQ(endpoint.ping(), 200);
  // Taken after a first ping, so memory used for starting up and for a first request is not
  // counted as growth.
  const std::size_t before = endpoint.child->resident_bytes();
  // A body of exactly 2 MiB: blanks, with the last byte set to "}" and the first to "{". The
  // body's first byte lies 2 MiB before the end of the request, whatever the length of the head.
  std::string request = endpoint.head("", 2u << 20) + std::string(2u << 20, ' ');
  request.back() = '}';
  request[request.size() - (2u << 20)] = '{';
  testkit::Flood bodies(endpoint.port, 150, request, 0);
  EXPECT_EQ(bodies.connected(), 150u);
  bodies.feed(std::chrono::seconds(3));
  const std::size_t during = endpoint.child->resident_bytes();
  // Held in memory, the bodies would come to 150 * 2 MiB = 300 MiB. The 24 MiB allowed leave room
  // for the connections themselves but not for the bodies.
  EXPECT_LT(during, before + (24u << 20)) << "resident memory grew by " << (during - before) / 1024 / 1024 << " MiB";
  EXPECT_EQ(endpoint.ping(), 200);
}

TEST(McpEndpointFlood, ARefusedRequestEndsItsConnection) {
  ServedEndpoint endpoint;
  ASSERT_TRUE(endpoint.child) << "the endpoint did not start";
  const std::string empty = endpoint.head("", 2) + "{}";
  // The first two rows place a second request behind the refused one, so a connection kept open
  // would show as a second reply.
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"no token, twice on one connection", empty + empty},
      {"a wrong token", endpoint.head("Authorization: Bearer " + util::uuid_v4() + "\r\n", 2) + "{}" + empty},
      // Refused on its head: the body it announces is never awaited.
      {"no token, announcing 2 MiB", endpoint.head("", 2u << 20)},
  };
  for (const auto& c : cases) {
    std::string reply;
    // The conversation ends when the endpoint closes, so its duration shows how soon that happens.
    // The third case never sends its body, and an endpoint that waited for it would not finish in
    // time.
    auto took = testkit::timed([&] { reply = testkit::raw_conversation(endpoint.port, c.request); });
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 401")) << c.name;
    EXPECT_EQ(testkit::count_of(reply, "HTTP/1.1 "), 1u) << c.name << "\n" << reply;
    EXPECT_THAT(reply, HasSubstr("Connection: close")) << c.name;
    // Closed by the endpoint within its moment of draining, not left to the caller.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
  }
  // A keyed caller keeps its connection for the next request.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The counterpart: two requests with the right token on one connection both get 200. The second
  // asks for the close, as otherwise the conversation would have no end.
  const std::string keyed = "Authorization: Bearer " + endpoint.token + "\r\n";
  std::string reply = testkit::raw_conversation(
      endpoint.port, endpoint.head(keyed, ping.size()) + ping + endpoint.head(keyed, ping.size(), true) + ping);
  EXPECT_EQ(testkit::count_of(reply, "HTTP/1.1 200"), 2u) << reply;
}

TEST(McpEndpointSdk, TheOfficialClientTalksToTheEndpoint) {
  testkit::TempDir data;
  std::uint16_t port = testkit::closed_port();
  const std::string token = util::uuid_v4();
  platform::ProcessOptions serve;
  serve.program = testkit::built_program("mcp_endpoint_serve");
  ASSERT_FALSE(serve.program.empty());
  serve.args = {data.path().string(), std::to_string(port), token};
  // The served program runs until its standard input closes. The pipe's other end stays with this
  // test, so the program neither reads the test's own input nor stops early on an empty one.
  serve.in = platform::Stdio::pipe();
  serve.out = platform::Stdio::pipe();
  auto server = platform::spawn_process(serve);
  ASSERT_TRUE(server.ok()) << server.error().chain();
  platform::LineReader out(server->take_stdout_fd());
  platform::PipeWaits waits;
  waits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto ready = out.read_line(256, waits);
  ASSERT_TRUE(ready.ok());
  // The program prints this line after its endpoint has started, so waiting for it keeps the
  // client from connecting too soon. The port in it confirms that the requested one was bound.
  ASSERT_EQ(ready->line, "ready " + std::to_string(port) + "\n");

  platform::ProcessOptions client;
  client.program = platform::find_program("node");
  client.args = {(testing::kClientsDir / "mcp_endpoint_client.mjs").string()};
  client.cwd = testing::kClientsDir;
  // The client script gets the address and token through its environment, not on its command line.
  client.env_set = {{"TESSARIX_MCP_URL", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"TESSARIX_MCP_TOKEN", token}};
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto run = platform::run_process(client, limits);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->status && run->status->success()) << run->out << run->err;
  // The exact count matters: a script that ran fewer checks than these seven would otherwise pass
  // just by exiting with success.
  EXPECT_THAT(run->out, HasSubstr("7 passed, 0 failed")) << run->out << run->err;
}

}  // namespace
}  // namespace tessarix::studio_agent
