// osr.ai.ask, osr.ai.computerUse and osr.ocr.read with the AI engine from
// macros on real SpiderMonkey with the real prelude, against loopback AI
// providers: what is sent, what the macro gets back, the provider's failures
// with their texts, and a stop while the provider is slow.
#include <gtest/gtest.h>

#include "app/runtime/ai_macro_fixture.h"
#include "ai/ai_provider_client.h"
#include "support/ai_endpoints.h"

namespace ostrel {
namespace {

using test::AiMacroTest;
using test::chat_answer;
using test::FakeHttpReply;
using test::FakeHttpServer;
using test::json_reply;
using test::kAiKey;
using test::replies_in_order;
using test::request_body;
using test::request_images;
using test::request_prompt;

// The text JSON mode appends to the prompt after a blank line; the retry test builds the expected
// first prompt as "Total?\n\n" followed by this.
constexpr std::string_view kJsonSuffix =
    "Respond with ONLY valid JSON (a single object or array). No prose, no explanation, no markdown fences.";

// Runs macros through AiMacroTest, which supplies store, run_value, run_error, the use_* provider
// switches and the log readers used below.
class AiAsk : public AiMacroTest {};

TEST_F(AiAsk, PromptAndStoredImagesInTheAnswerOut) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("  two pictures\n"))}));
  // use_local points the local provider at this server; the first request below shows it uses the
  // chat-completions path, the "llava" model and a bearer key.
  use_local(server);
  // Two different sizes, so the order of the images sent can be checked against the order of the
  // names.
  const auto a = test::pattern_png(30, 20);
  const auto b = test::pattern_png(12, 40);
  store("a.png", a);
  store("b.png", b);

  // The answer comes back as the model wrote it, blanks and all.
  EXPECT_EQ(run_value("osr.ai.ask('Compare these', {images: ['a.png', 42, 'b.png']})"), "  two pictures\n");
  // A single name given as a plain string counts as a one-image list.
  run_value("osr.ai.ask('One picture', {images: 'a.png'})");
  // 100 characters is more than the 80 kept in the log line below, so that line ends in "…" while
  // the request still carries the whole prompt.
  const std::string long_prompt(100, 'q');
  run_value("osr.ai.ask('" + long_prompt + "')");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("X-OSR-Task"), "ai.ask");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kAiKey));
  EXPECT_EQ(request_body(seen[0])["max_tokens"], 1024);
  EXPECT_EQ(request_body(seen[0])["model"], "llava");
  EXPECT_EQ(request_prompt(seen[0]), "Compare these");
  // Non-string names are passed over; the files go byte for byte.
  EXPECT_EQ(request_images(seen[0]), (std::vector<std::vector<uint8_t>>{a, b}));
  EXPECT_EQ(request_images(seen[1]), (std::vector<std::vector<uint8_t>>{a}));
  EXPECT_TRUE(request_images(seen[2]).empty());
  EXPECT_EQ(request_prompt(seen[2]), long_prompt);

  // One uncolored info line per call, as "osr.ai.ask via <provider> (<model>): <prompt> (<n>
  // image[s])"; the word is singular only for one image.
  for (const std::string& line :
       std::vector<std::string>{"osr.ai.ask via Local AI (llava): Compare these (2 images)",
                                "osr.ai.ask via Local AI (llava): One picture (1 image)",
                                "osr.ai.ask via Local AI (llava): " + std::string(80, 'q') + "… (0 images)"}) {
    const auto entry = line_with(line);
    ASSERT_TRUE(entry) << line << "\n" << testing::PrintToString(texts());
    EXPECT_EQ(entry->kind, "info");
    EXPECT_EQ(entry->color, "");
  }
}

// The second name is missing, so the error quotes the OS text and the server gets nothing: every
// image is read before the request is built.
TEST_F(AiAsk, MissingImageFailsBeforeAnythingIsSent) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("never"))}));
  use_local(server);
  store("a.png", test::pattern_png(4, 4));
  EXPECT_EQ(run_error("osr.ai.ask('Look', {images: ['a.png', 'gone.png']});"),
            "osr.ai.ask: cannot read image 'gone.png' from the app's files folder: No such file or directory (os "
            "error 2)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AiAsk, ImagesOverTheBudgetAreSentScaledDown) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("big"))}));
  use_local(server);
  // 1092 × 1091 is sent unchanged while 3840 × 2160 is not; the scaled size keeps the 16:9 shape,
  // since 2160 × 1456 / 3840 = 819.
  const auto small = test::pattern_png(1092, 1091);
  store("big.png", test::pattern_png(3840, 2160));
  store("small.png", small);
  run_value("osr.ai.ask('Sizes', {images: ['big.png', 'small.png']})");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto images = request_images(seen[0]);
  ASSERT_EQ(images.size(), 2u);
  // Decoding the bytes that were sent checks the size the provider actually received.
  const RgbImage big = test::decoded(images[0]);
  EXPECT_EQ(big.width, 1456u);
  EXPECT_EQ(big.height, 819u);
  // Within the budget: the stored bytes.
  EXPECT_EQ(images[1], small);
}

TEST_F(AiAsk, JsonModeParsesTheReplyAndRetriesOnceWithACorrection) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    Json value;  // null: the run fails
  };
  // This is 257 characters, so the failure text keeps its first 200 and adds "…".
  const std::string long_prose = "Sorry, " + std::string(250, 'x');
  // Three paths: a fenced reply parsed with no retry, prose that the one retry corrects, and prose
  // twice, which fails after exactly two requests.
  const Case cases[] = {
      {"fenced", {"```json\n[1,2]\n```"}, Json::array({1, 2})},
      {"prose then JSON", {"Sure! Here it is: the total is 12.", "{\"total\": 12}"}, Json{{"total", 12}}},
      {"prose twice", {"I think it is twelve.", long_prose}, Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case so the orange count below sees only this case's lines.
    state_->log_entries.lock()->clear();
    std::vector<FakeHttpReply> replies;
    for (const auto& r : c.replies) replies.push_back(json_reply(chat_answer(r)));
    FakeHttpServer server(replies_in_order(std::move(replies)));
    use_local(server);

    const std::string first_prompt = "Total?\n\n" + std::string(kJsonSuffix);
    if (c.value.is_null()) {
      const std::string error = run_error("osr.ai.ask('Total?', {json: true});");
      const std::string prefix = "osr.ai.ask({json: true}): the model did not return valid JSON, even after a retry (";
      ASSERT_TRUE(error.starts_with(prefix)) << error;
      // The second reply's parse error, and its first 200 characters.
      EXPECT_TRUE(error.ends_with("). Reply started: \"" + long_prose.substr(0, 200) + "…\"")) << error;
    } else {
      EXPECT_EQ(run_value("osr.ai.ask('Total?', {json: true})"), c.value);
    }

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.replies.size());
    EXPECT_EQ(request_prompt(seen[0]), first_prompt);
    // One orange warning per retry: 0 for the fenced case and 1 for the other two.
    size_t orange = 0;
    for (const LogEntry& e : log()) orange += e.color == "orange";
    EXPECT_EQ(orange, c.replies.size() - 1);
    if (seen.size() == 2) {
      std::string retry_line;
      for (const LogEntry& e : log()) {
        if (e.color == "orange") retry_line = e.text;
      }
      const std::string head = "osr.ai.ask: reply was not valid JSON (";
      const std::string tail = ") — asking once more with a correction";
      ASSERT_TRUE(retry_line.starts_with(head) && retry_line.ends_with(tail)) << retry_line;
      // The parse error between head and tail is reused word for word in the retry prompt, which
      // appends it to the whole first prompt, suffix included.
      const std::string parse_error = retry_line.substr(head.size(), retry_line.size() - head.size() - tail.size());
      EXPECT_FALSE(parse_error.empty());
      EXPECT_EQ(request_prompt(seen[1]), first_prompt + "\n\nYour previous reply was not valid JSON (parse error: " +
                                             parse_error + "). Reply again with ONLY the corrected JSON.");
    }
  }
}

TEST_F(AiAsk, ProviderFailuresReachTheMacroWithTheirTexts) {
  // 1000 characters; an HTTP failure quotes only the first 300 of the body.
  const std::string long_body(1000, 'r');
  // A port that refuses connections, used for the transport failure after the table.
  test::RefusingPort refusing;
  struct Case {
    std::string name;
    bool anthropic;
    FakeHttpReply reply;
    std::string error;  // exact, or the start of it when `prefix_only`
    bool prefix_only = false;
  };
  const Case cases[] = {
      {"HTTP 429",
       false,
       {429, {{"Content-Type", "text/plain"}}, long_body},
       "E353: Local AI API returned HTTP 429. " + long_body.substr(0, 300)},
      {"unreadable JSON",
       false,
       {200, {{"Content-Type", "application/json"}}, "{\"choices\": ["},
       "E353: Local AI returned unreadable JSON: ",
       true},
      {"no choices", false, json_reply(Json{{"choices", Json::array()}}), "E353: Local AI returned no answer."},
      {"empty content", false, json_reply(chat_answer("")), "E353: Local AI returned no answer."},
      {"Anthropic HTTP 429",
       true,
       {429, {}, long_body},
       "E353: Anthropic API returned HTTP 429. " + long_body.substr(0, 300)},
      {"Anthropic unreadable JSON", true, {200, {}, "nope"}, "E353: Anthropic returned unreadable JSON: ", true},
      {"Anthropic without text", true, json_reply(Json{{"content", Json::array({Json{{"type", "tool_use"}}})}}),
       "E353: Anthropic returned no answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(replies_in_order({c.reply}));
    // In every case the endpoint of the second form points at this server; the local cases then
    // switch to the server's own URL through use_local.
    const test::ScopedAiEndpoints endpoints(AiEndpoints{server.url("/v1/messages"), "ai.ostrel.invalid"});
    if (c.anthropic) {
      use_anthropic();
    } else {
      use_local(server);
    }
    const std::string error = run_error("osr.ai.ask('Hello');");
    if (c.prefix_only) {
      // Parse failures end with the parser's own message, so only the start is fixed, and
      // something must follow it.
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Each failure comes from a single request: there is no retry on HTTP errors, bad JSON or
    // empty answers.
    EXPECT_EQ(server.requests().size(), 1u);
    // The key sent in the headers never shows up in an error text.
    EXPECT_EQ(error.find(kAiKey), std::string::npos);
  }

  use_local_url(refusing.url("/v1"));
  const std::string refused = run_error("osr.ai.ask('Hello');");
  // 31 is the length of the fixed start, so the check requires a cause after it.
  EXPECT_TRUE(refused.starts_with("E353: Local AI request failed: ") && refused.size() > 31) << refused;

  // With no provider chosen, the call fails with the fixed text.
  state_->settings.lock()->aiProvider.clear();
  EXPECT_EQ(run_error("osr.ai.ask('Hello');"), kNoAiProviderText);
}

TEST_F(AiAsk, AnthropicFormThroughTheEndpoint) {
  // The first content block is not text; the answer comes from the block of type "text".
  FakeHttpServer server(replies_in_order({json_reply(
      Json{{"content", Json::array({Json{{"type", "tool_use"}}, Json{{"type", "text"}, {"text", "ok"}}})}})}));
  const test::ScopedAiEndpoints endpoints(AiEndpoints{server.url("/v1/messages"), "ai.ostrel.invalid"});
  use_anthropic();
  store("a.png", test::pattern_png(8, 8));
  EXPECT_EQ(run_value("osr.ai.ask('Hi', {images: 'a.png'})"), "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  // This form sends the key in x-api-key instead of a bearer header.
  EXPECT_EQ(seen[0].header("x-api-key"), std::string(kAiKey));
  EXPECT_EQ(request_body(seen[0])["model"], "claude-opus-4-8");
  EXPECT_EQ(request_images(seen[0]).size(), 1u);
  // With no model chosen, the log line says "default model" even though the request names one.
  EXPECT_TRUE(line_with("osr.ai.ask via Anthropic (default model): Hi (1 image)"));
}

TEST_F(AiAsk, RedirectToAnotherServerIsRefusedAndItNeverSeesTheKey) {
  FakeHttpServer elsewhere(replies_in_order({json_reply(chat_answer("stolen"))}));
  // A 307 to a different port on the same host; the error shows the target's origin without its
  // path.
  FakeHttpServer redirecting(replies_in_order(
      {{307, {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/chat/completions"}}, ""}}));
  use_local(redirecting);
  const std::string error = run_error("osr.ai.ask('Hello');");
  EXPECT_EQ(error, "E353: Local AI request failed: redirect to http://localhost:" + std::to_string(elsewhere.port()) +
                       " refused: redirects are followed only to the same scheme, host and port");
  EXPECT_EQ(redirecting.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
  // Every log text is checked, not only the error.
  for (const std::string& text : texts()) EXPECT_EQ(text.find(kAiKey), std::string::npos) << text;
}

TEST_F(AiAsk, StopDuringASlowReplyEndsTheRunAsStopped) {
  // The reply's last field is true; after the stop, wait_for_held_close checks that its connection
  // was closed.
  FakeHttpServer server(replies_in_order({FakeHttpReply{200, {}, "", true}}));
  use_local(server);
  // The macro sees the stop's own error, as from any call after a stop.
  ASSERT_TRUE(start("try { osr.ai.ask('Take your time'); } catch (e) { osr.log('caught: ' + e.message); throw e; }"));
  // The stop is sent only after the request has reached the server, so it cuts off the wait for
  // the reply.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto stopped_at = std::chrono::steady_clock::now();
  request_stop(*state_, "test");
  wait_for_end();
  // Without the cancel the run would wait for the provider's 120 s; the
  // benchmark measures how soon it really ends.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
  // The run's outcome names who stopped it, while the macro's caught message carries only the stop
  // marker and its text.
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
  EXPECT_TRUE(server.wait_for_held_close());
  EXPECT_TRUE(line_with("caught: __osr_stop__: stopped by the user")) << testing::PrintToString(texts());
}

TEST_F(AiAsk, ComputerUseIsRefusedWithoutAsking) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("never"))}));
  use_local(server);
  // Refused before any provider call, even with a server configured.
  EXPECT_EQ(run_error("osr.ai.computerUse('Book a flight');"),
            "osr.ai.computerUse: not available in the desktop app yet (ask/find are)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AiAsk, OcrReadOfAStoredImageThroughTheProvider) {
  // Unlike ai.ask, ocr.read trims the blanks around the answer: "  42 \n" becomes "42".
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("  42 \n"))}));
  use_local(server);
  // Stored pictures go as they are: no inversion, however dark.
  const auto dark = test::pattern_png(16, 16);
  store("dark.png", dark);
  // scale: 3 does not change what is sent; the request carries the file as stored.
  EXPECT_EQ(run_value("osr.ocr.read({image: 'dark.png', engine: 'aiprovider', scale: 3})"), "42");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // This call has its own task header and a fixed transcription prompt, with the same 1024-token
  // cap as ai.ask.
  EXPECT_EQ(seen[0].header("X-OSR-Task"), "ocr.read");
  EXPECT_EQ(request_body(seen[0])["max_tokens"], 1024);
  EXPECT_EQ(request_prompt(seen[0]),
            "Transcribe all text visible in this image exactly as it appears, in reading order, one line per line of "
            "text. Reply with only the transcribed text - no commentary, no quotes, no markdown. If the image "
            "contains no text, reply with an empty line.");
  EXPECT_EQ(request_images(seen[0]), (std::vector<std::vector<uint8_t>>{dark}));
  EXPECT_TRUE(line_with("ocr.read via the AI provider (Local AI (llava))"));

  // After the provider is cleared, the call logs "(not configured)" and fails with the shared
  // no-provider text.
  state_->settings.lock()->aiProvider.clear();
  EXPECT_EQ(run_error("osr.ocr.read({image: 'dark.png', engine: 'aiprovider'});"), kNoAiProviderText);
  EXPECT_TRUE(line_with("ocr.read via the AI provider (not configured)"));
}

}  // namespace
}  // namespace ostrel
