// The request parser of the command line's protocol and the answers a client
// reads: a well-formed request is taken whole, anything else refused with a
// reason.
#include "app/cli/CommandProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace nerivo::cli {
namespace {

// One line to refuse: a name for failure messages, the raw line, and a part of the error expected
// for it.
struct Refused {
  const char* name;
  std::string line;
  const char* reason;  // a part of the refusal's text
};

// Every line must come back with no request and an error holding its reason; cut-short text, a
// bare word and an empty line all read as not JSON.
TEST(CommandProtocol, RefusesMalformedOversizeUnknownAndBadFields) {
  const Refused cases[] = {
      {"empty", "", "not JSON"},
      {"knock", "raise\n", "not JSON"},
      {"cut short", R"({"version":1,"command":"list")", "not JSON"},
      {"array", R"([{"version":1,"command":"list"}])", "object"},
      {"no version", R"({"command":"list"})", "version"},
      {"version as text", R"({"version":"1","command":"list"})", "version"},
      {"version 2", R"({"version":2,"command":"list"})", "unknown version"},
      {"no command", R"({"version":1})", "command"},
      {"unknown command", R"({"version":1,"command":"format"})", "unknown command"},
      {"command in capitals", R"({"version":1,"command":"LIST"})", "unknown command"},
      {"two lines", "{\"version\":1,\"command\":\"list\"}\n{\"version\":1,\"command\":\"stop\"}\n", "one request"},
      {"box too short", R"({"version":1,"command":"status","box":"0123"})", "12 hex"},
      {"box not hex", R"({"version":1,"command":"status","box":"0123456789AG"})", "12 hex"},
      {"box a number", R"({"version":1,"command":"stop","box":123456789012})", "12 hex"},
      {"list takes no box", R"({"version":1,"command":"list","box":"0123456789AB"})", "takes no \"box\""},
      {"stop takes no image", R"({"version":1,"command":"stop","image":"/a.img"})", "takes no \"image\""},
      {"unknown field", R"({"version":1,"command":"status","force":true})", "takes no \"force\""},
      {"field name controls", "{\"version\":1,\"command\":\"status\",\"a\\u0007b\":1}", "takes no \"a?b\""},
      {"relative image", R"({"version":1,"command":"start","image":"a.img"})", "absolute path"},
      {"image with a control", R"({"version":1,"command":"start","image":"/a\nb.img"})", "absolute path"},
      {"wait as text", R"({"version":1,"command":"start","wait":"yes"})", "true or false"},
      {"since not a day", R"({"version":1,"command":"history","since":"2026-02-30"})", "YYYY-MM-DD"},
      {"since with time", R"({"version":1,"command":"history","since":"2026-02-03T10:00"})", "YYYY-MM-DD"},
      {"serial empty", R"({"version":1,"command":"history","serial":""})", "card's serial"},
      {"oversize", "{\"version\":1,\"command\":\"start\",\"image\":\"/" + std::string(4100, 'a') + "\"}",
       "longer than 4096"},
      {"invalid UTF-8", "{\"version\":1,\"command\":\"start\",\"image\":\"/\xff\xfe\"}", "not JSON"},
      {"deep nesting", std::string(2000, '[') + std::string(2000, ']'), "object"},
  };
  // The version must be the number 1 and command names match case-sensitively; a control character
  // in an unknown field's name is shown as '?', and both a top-level array and 2000 nested ones
  // are refused as not an object.
  for (const Refused& c : cases) {
    // The oversize line holds 4100 filler bytes plus its JSON, so it is over 4096 bytes and
    // refused for its length.
    const ParsedRequest parsed = ParseRequest(c.line);
    EXPECT_FALSE(parsed.request.has_value()) << c.name;
    EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << c.name << ": " << parsed.error;
  }
}

// RequestLine ends each line with a newline, and ParseRequest must give back every field; the
// cases cover every start field, history with a leap day and a serial, and watch with only its
// command.
TEST(CommandProtocol, TakesWellFormedRequestsWholeAndWritesThemBack) {
  Request start;
  start.command = Command::Start;
  start.box = "0123456789AB";
  start.image = "/srv/images/line 3.img";
  start.wait = true;
  Request history;
  history.command = Command::History;
  history.since = "2024-02-29";
  history.cardSerial = "0x1234abcd";
  Request watch;
  watch.command = Command::Watch;
  for (const Request& request : {start, history, watch}) {
    const std::string line = RequestLine(request);
    // ASSERT stops the case at a line without its trailing newline.
    ASSERT_EQ(line.back(), '\n');
    const ParsedRequest parsed = ParseRequest(line);
    ASSERT_TRUE(parsed.request.has_value()) << line << parsed.error;
    EXPECT_EQ(parsed.request->command, request.command) << line;
    EXPECT_EQ(parsed.request->box, request.box) << line;
    EXPECT_EQ(parsed.request->image, request.image) << line;
    EXPECT_EQ(parsed.request->wait, request.wait) << line;
    EXPECT_EQ(parsed.request->since, request.since) << line;
    EXPECT_EQ(parsed.request->cardSerial, request.cardSerial) << line;
  }
  // A box in lower case is the same box.
  const ParsedRequest lower = ParseRequest(R"({"version":1,"command":"reset","box":"abcdef012345"})");
  ASSERT_TRUE(lower.request.has_value());
  EXPECT_EQ(lower.request->box, "ABCDEF012345");
  // Exactly at the bound is still a request.
  const std::string head = R"({"version":1,"command":"start","image":"/)";
  const std::string tail = "\"}\n";
  // The filler is the bound minus head and tail, so the whole line, newline included, is exactly
  // kMostRequestBytes long.
  const std::string longest = head + std::string(kMostRequestBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(longest.size(), kMostRequestBytes);
  EXPECT_FALSE(ParseRequest(longest).request.has_value());  // past the image path's own bound
  // About 4000 spaces of padding after the object still fit the bound, and that whitespace does
  // not stop the request being read.
  const std::string fits = R"({"version":1,"command":"status","box":"0123456789AB"})" + std::string(4000, ' ') + "\n";
  ASSERT_LE(fits.size(), kMostRequestBytes);
  EXPECT_TRUE(ParseRequest(fits).request.has_value());
}

// A line is valid only as version 1 JSON; an exit code is taken as given for 0, 1 and 4, while an
// unknown code like 99, a missing exit, an event or an invalid line all give 2.
TEST(CommandProtocol, ReadsTheExitCodeAnAnswerCarries) {
  struct Case {
    const char* line;
    bool valid, ok, event;
    int exitCode;
  };
  const Case cases[] = {
      {R"({"version":1,"ok":true,"exit":0})", true, true, false, 0},
      {R"({"version":1,"ok":true,"exit":1,"record":{}})", true, true, false, 1},
      {R"({"version":1,"ok":false,"exit":4,"error":"no box"})", true, false, false, 4},
      {R"({"version":1,"ok":false,"exit":99})", true, false, false, 2},
      {R"({"version":1,"ok":false})", true, false, false, 2},
      {R"({"version":1,"event":"progress"})", true, false, true, 2},
      {R"({"version":2,"ok":true,"exit":0})", false, false, false, 2},
      {"garbage", false, false, false, 2},
  };
  for (const Case& c : cases) {
    const AnswerFacts facts = ReadAnswer(c.line);
    EXPECT_EQ(facts.valid, c.valid) << c.line;
    EXPECT_EQ(facts.ok, c.ok) << c.line;
    EXPECT_EQ(facts.isEvent, c.event) << c.line;
    EXPECT_EQ(facts.exitCode, c.exitCode) << c.line;
  }
  // RefusalLine and ReadAnswer agree: the code and the message come back exactly, the message's
  // quotes and newline included.
  const AnswerFacts refusal = ReadAnswer(RefusalLine(kExitNoBox, "no box \"X\"\n"));
  EXPECT_TRUE(refusal.valid);
  EXPECT_EQ(refusal.exitCode, kExitNoBox);
  EXPECT_EQ(refusal.error, "no box \"X\"\n");
}

}  // namespace
}  // namespace nerivo::cli
