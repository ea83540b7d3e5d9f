/*
 * Tests for ai_provider_request, the call that sends a prompt and PNG images to an AI provider and
 * returns its answer text, the scale of each image as sent, and the coordinate space. A local fake
 * HTTP server stands in for every provider and records each request, so tests check the exact
 * target, headers and JSON body as well as how replies, HTTP errors, redirects and cancellation
 * become E353 error texts. Anthropic requests go to the URL set by ScopedAiEndpoints, not to the
 * provider's base_url. Image scaling (ai_image_scale, prepare_ai_image) is tested both on its own
 * and through the request.
 */
#include "ai/ai_provider_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/base64.h"
#include "png/png_codec.h"
#include "support/ai_endpoints.h"
#include "support/fake_http_server.h"

namespace ostrel {
namespace {

using test::FakeHttpReply;
using test::FakeHttpServer;
using test::json_reply;
using test::replies_in_order;
using test::SeenHttpRequest;

// The key each test expects to see in auth headers, or masked when an error body quotes it.
constexpr std::string_view kKey = "sk-test-0123456789abcdef";

// Pixel values come from the coordinates, so the image is not uniform. The dpi goes into the PNG's
// density, which lets two images of the same size differ in their bytes.
std::vector<uint8_t> png_of(uint32_t w, uint32_t h, double dpi = 96.0) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t{y} * w + x) * 3];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
    }
  }
  // x and y wrap at 256 in the casts, which only repeats the pattern on wide images.
  return encode_png(rgb, w, h, PixelLayout::Rgb, dpi_to_pixels_per_metre(dpi)).value();
}

// A provider of kind "local" with the test key. Its label "Local AI" is the name the error texts
// quote.
ResolvedAiProvider local_provider(std::string base_url, std::string model = "llava") {
  return ResolvedAiProvider{"local", std::string(kKey), std::move(base_url), std::move(model), "Local AI", "",
                            "app-2.1.41"};
}

// The base_url is empty because the Anthropic endpoint comes from ScopedAiEndpoints in each test
// that sends.
ResolvedAiProvider anthropic_provider(std::string model = "claude-test") {
  return ResolvedAiProvider{"anthropic", std::string(kKey), "", std::move(model), "My Claude", "", "app-2.1.41"};
}

// An OpenAI-style reply with one choice. "model" is only added when given, so the coordinate-space
// test can tell an absent answering model from an empty one.
Json chat_answer(std::string content, std::optional<std::string> model = std::nullopt) {
  Json body{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}};
  if (model) body["model"] = *model;
  return body;
}

Json body_of(const SeenHttpRequest& request) { return parse_json(request.body).value(); }

// The PNG a request carried as its n-th image, whichever form it used.
std::vector<uint8_t> sent_image(const SeenHttpRequest& request, size_t n) {
  const Json body = body_of(request);
  const Json& element = body["messages"][0]["content"][n + 1];
  std::string data = element.contains("image_url") ? element["image_url"]["url"].get<std::string>()
                                                   : element["source"]["data"].get<std::string>();
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (data.starts_with(kPrefix)) data.erase(0, kPrefix.size());
  return base64_decode(data).value();
}

// Lines follow the order the request sent its headers, not the order of `names`, so an expected
// list also fixes the send order. Repeated headers each appear.
std::vector<std::string> header_lines(const SeenHttpRequest& request, const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    for (auto wanted : names) {
      if (name == wanted) out.push_back(name + ": " + value);
    }
  }
  return out;
}

// A success becomes a test failure and an empty string, so the comparison that follows also fails
// visibly.
std::string error_of(const Result<AiAnswer>& result) {
  if (result) {
    ADD_FAILURE() << "answered: " << result->text;
    return {};
  }
  return result.error();
}

// Covers the vendor-only X-OSR headers too, so their absence from a local provider's request is
// checked as well.
const std::vector<std::string_view> kOpenAiHeaders = {
    "Content-Type", "X-OSR-Task", "X-Title", "X-OSR-Client", "Authorization",
    "X-OSR-Install", "X-OSR-Version", "X-OSR-Tarnlet-Version"};

// A default-constructed provider fails with kNoAiProviderText even though its base_url points at a
// live server.
TEST(AiProviderClient, NoProviderFailsWithoutTraffic) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("hi"))}));
  ResolvedAiProvider none;
  none.base_url = server.url("/v1");
  EXPECT_EQ(error_of(ai_provider_request(none, "hello", {}, kAiAskTask)), kNoAiProviderText);
  EXPECT_TRUE(server.requests().empty());
}

// The answer text is the first choice's content, untrimmed, and later choices are ignored. Images
// within the pixel budget keep scale 1.0 and their own size.
TEST(AiProviderClient, OpenAiStyleRequestAndAnswer) {
  FakeHttpServer server(replies_in_order({json_reply(
      Json{{"choices", Json::array({Json{{"message", Json{{"content", "  the answer\n"}}}},
                                    Json{{"message", Json{{"content", "ignored"}}}}})}})}));
  const std::vector<std::vector<uint8_t>> images = {png_of(40, 30), png_of(20, 10)};
  auto answer = ai_provider_request(local_provider(server.url("/v1")), "What is this?", images, kAiFindTask);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "  the answer\n");
  EXPECT_EQ(answer->image_scales, (std::vector<ImageScale>{{1.0, 40, 30}, {1.0, 20, 10}}));
  EXPECT_EQ(answer->coord_space, CoordSpace::Pixels);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(header_lines(seen[0], kOpenAiHeaders),
            (std::vector<std::string>{"Content-Type: application/json", "X-OSR-Task: ai.find", "X-Title: Ostrel RPA",
                                      "X-OSR-Client: desktop-app", "Authorization: Bearer " + std::string(kKey)}));
  // The find task asks for 256 tokens. The ocr.read and ask cases below send 1024.
  const Json expected_body{
      {"model", "llava"},
      {"max_tokens", 256},
      {"messages",
       Json::array({Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "text"}, {"text", "What is this?"}},
                                                  Json{{"type", "image_url"},
                                                       {"image_url", Json{{"url", "data:image/png;base64," +
                                                                                      base64_encode(images[0])}}}},
                                                  Json{{"type", "image_url"},
                                                       {"image_url", Json{{"url", "data:image/png;base64," +
                                                                                      base64_encode(images[1])}}}}})}}})}};
  EXPECT_EQ(body_of(seen[0]), expected_body);
}

TEST(AiProviderClient, OpenAiStyleUrlsAndOptionalHeaders) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("ok"))}));
  struct Case {
    std::string base_path;
    std::string target;
  };
  // Trailing slashes are dropped, and a base that already ends in chat/completions is not extended
  // again.
  const Case cases[] = {
      {"/v1/", "/v1/chat/completions"},
      {"/v1///", "/v1/chat/completions"},
      {"/v1/chat/completions/", "/v1/chat/completions"},
      {"/v1/chat/completions", "/v1/chat/completions"},
      {"", "/chat/completions"},
  };
  // One server serves every case, so each case reads the newest request with back().
  for (const auto& c : cases) {
    auto provider = local_provider(server.url(c.base_path), "");
    provider.api_key.clear();
    auto answer = ai_provider_request(provider, "p", {}, kOcrReadTask);
    ASSERT_TRUE(answer) << c.base_path << ": " << answer.error();
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.target, c.target) << c.base_path;
    // Without a key there is no Authorization header; the empty model goes as it is.
    EXPECT_FALSE(seen.header("Authorization"));
    EXPECT_EQ(body_of(seen)["model"], "");
    EXPECT_EQ(body_of(seen)["max_tokens"], 1024);
    EXPECT_EQ(seen.header("X-OSR-Task"), "ocr.read");
  }
}

// The vendor service's default base URL must contain its host name.
TEST(AiProviderClient, VendorServiceGetsItsHeadersAndQuery) {
  EXPECT_NE(kOstrelAiBaseUrl.find(kOstrelAiHost), std::string_view::npos);

  FakeHttpServer server(replies_in_order({json_reply(chat_answer("ok"))}));
  // Points the vendor host at the fake server for this test's lifetime, with no Anthropic URL.
  test::ScopedAiEndpoints endpoints({"", "127.0.0.1:" + std::to_string(server.port())});
  ResolvedAiProvider vendor{"ostrel", "INSTALL42", server.url("/v1/"), "ostrel-free", "Ostrel AI (free tier)",
                            "INSTALL42", "1.2.3 beta"};
  ASSERT_TRUE(ai_provider_request(vendor, "p", {}, kAiAskTask));
  vendor.install_id.clear();
  vendor.ext_version.clear();
  ASSERT_TRUE(ai_provider_request(vendor, "p", {}, kAiAskTask));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The client version goes into the query percent-encoded, with the space as %20.
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?gui=desktop-app&version=1.2.3%20beta");
  EXPECT_EQ(header_lines(seen[0], kOpenAiHeaders),
            (std::vector<std::string>{"Content-Type: application/json", "X-OSR-Task: ai.ask", "X-Title: Ostrel RPA",
                                      "X-OSR-Client: desktop-app", "Authorization: Bearer INSTALL42",
                                      "X-OSR-Install: INSTALL42", "X-OSR-Version: 1.2.3 beta",
                                      "X-OSR-Tarnlet-Version: 2.1.41"}));
  // Emptied fields leave an empty "version=" in the query. They drop the X-OSR-Install and
  // X-OSR-Version headers, but X-OSR-Tarnlet-Version is still sent with a value that comes from
  // neither field.
  EXPECT_EQ(seen[1].target, "/v1/chat/completions?gui=desktop-app&version=");
  EXPECT_EQ(header_lines(seen[1], {"X-OSR-Install", "X-OSR-Version", "X-OSR-Tarnlet-Version"}),
            (std::vector<std::string>{"X-OSR-Tarnlet-Version: 2.1.41"}));
}

TEST(AiProviderClient, ImagesOverTheBudgetAreScaledDown) {
  struct Case {
    uint32_t w, h;
    double scale;
    uint32_t sent_w, sent_h;
  };
  // The first two cases put the pixel budget between 1,191,372 and 1,192,464. Over it, the scale
  // squared times the pixel count gives the same total each time: 1920x1080 is 2,073,600 pixels,
  // its scale is 0.758, and 1920 x 0.758 and 1080 x 0.758 round to 1456 and 819. Sides are
  // rounded, so 4,000,000x1 is still sent as 2,183,472x1, above the budget.
  const Case cases[] = {
      {1092, 1091, 1.0, 1092, 1091},                 // 1,191,372 pixels: within
      {1092, 1092, 0.9997584541, 1092, 1092},        // 1,192,464: over, same size once rounded
      {1920, 1080, 0.7581501610, 1456, 819},
      {2560, 1440, 0.5686126208, 1456, 819},
      {3840, 2160, 0.3790750805, 1456, 819},
      {100000, 1, 1.0, 100000, 1},
      {4000000, 1, 0.5458681159, 2183472, 1},
  };
  for (const auto& c : cases) {
    const ImageScale s = ai_image_scale(c.w, c.h);
    EXPECT_NEAR(s.scale, c.scale, 1e-10) << c.w << "x" << c.h;
    EXPECT_EQ(s.width, c.sent_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.sent_h) << c.w << "x" << c.h;
  }

  // Within the budget the caller's bytes go unchanged; over it, even when the
  // size stays, the image is encoded again (the fixture's density differs).
  const auto within = png_of(1092, 1091, 72.0);
  const auto over = png_of(1092, 1092, 72.0);
  auto kept = prepare_ai_image(within);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->base64, base64_encode(within));
  auto redone = prepare_ai_image(over);
  ASSERT_TRUE(redone) << redone.error();
  EXPECT_NE(redone->base64, base64_encode(over));
  // The re-encoded image reports the same scale that ai_image_scale computes for its size.
  EXPECT_EQ(redone->scale, ai_image_scale(1092, 1092));
  // Reading the decoded header shows the rounded size stayed at 1092x1092, so only the encoding
  // changed.
  auto header = read_png_header(base64_decode(redone->base64).value());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 1092u);
  EXPECT_EQ(header->height, 1092u);
}

// Through the full request, a 3840x2160 PNG is decoded from the body and found at 1456x819.
TEST(AiProviderClient, ScreenSizedImageArrivesAtTheBudgetSize) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("728,410"))}));
  const std::vector<std::vector<uint8_t>> images = {png_of(3840, 2160)};
  auto answer = ai_provider_request(local_provider(server.url("/v1")), "find", images, kAiFindTask);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->image_scales.size(), 1u);
  EXPECT_EQ(answer->image_scales[0], ai_image_scale(3840, 2160));
  auto decoded = decode_png(sent_image(server.requests().at(0), 0), PixelLayout::Rgb);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 1456u);
  EXPECT_EQ(decoded->height, 819u);
}

TEST(AiProviderClient, ImageFailuresEndTheCallBeforeAnyTraffic) {
  FakeHttpServer server(replies_in_order({json_reply(chat_answer("hi"))}));
  auto truncated = png_of(64, 64);
  truncated.resize(truncated.size() / 2);
  const std::string not_png = "GIF89a....";
  struct Case {
    std::vector<uint8_t> bad;
    std::string error_start;
  };
  // Both a foreign format and a PNG cut in half fail with "image decode: " followed by a further
  // message. A good first image does not keep the later one from failing the call.
  const Case cases[] = {
      {std::vector<uint8_t>(not_png.begin(), not_png.end()), "image decode: unsupported image format"},
      {truncated, "image decode: "},
  };
  for (const auto& c : cases) {
    const std::vector<std::vector<uint8_t>> images = {png_of(8, 8), c.bad};
    const std::string error = error_of(ai_provider_request(local_provider(server.url("/v1")), "p", images, kAiAskTask));
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_GT(error.size(), std::string_view("image decode: ").size()) << error;
    // Image errors come before the Anthropic key check.
    auto keyless = anthropic_provider();
    keyless.api_key.clear();
    EXPECT_TRUE(error_of(ai_provider_request(keyless, "p", images, kAiAskTask)).starts_with(c.error_start));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(AiProviderClient, HttpErrorsQuoteTheStartOfTheBody) {
  // 1,000 characters of two bytes each, then a stray byte: characters count, not bytes.
  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += "é";
  std::string expected_excerpt;
  for (int i = 0; i < 300; ++i) expected_excerpt += "é";
  const std::string bad_utf8 = "bad \xff byte";
  const std::string over_budget(kAiErrorBodyBudget + 1, 'x');

  struct Case {
    FakeHttpReply reply;
    std::string expected;
  };
  // The error is "E353: <label> API returned HTTP <code>. " followed by the body excerpt. 1,000
  // "é" (2,000 bytes) are cut to 300 characters (600 bytes). An invalid byte becomes U+FFFD. A
  // body longer than kAiErrorBodyBudget is quoted as nothing at all.
  const Case cases[] = {
      {{429, {}, long_body}, "E353: Local AI API returned HTTP 429. " + expected_excerpt},
      {{400, {}, bad_utf8}, "E353: Local AI API returned HTTP 400. bad \xEF\xBF\xBD byte"},
      {{503, {}, ""}, "E353: Local AI API returned HTTP 503. "},
      {{500, {}, over_budget}, "E353: Local AI API returned HTTP 500. "},
      // A body that quotes the key shows it masked.
      {{401, {}, "Incorrect API key provided: " + std::string(kKey) + "."},
       "E353: Local AI API returned HTTP 401. Incorrect API key provided: [hidden key]."},
  };
  for (const auto& c : cases) {
    FakeHttpServer server(replies_in_order({c.reply}));
    EXPECT_EQ(error_of(ai_provider_request(local_provider(server.url("/v1")), "p", {}, kAiAskTask)), c.expected);
  }
}

TEST(AiProviderClient, UnreadableAndEmptyAnswers) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Parse failures quote the parser message with its place. Every shape other than a non-empty
  // string at choices[0].message.content counts as no answer, including a content array, a null
  // message, choices given as an object, and a top-level array.
  const Case cases[] = {
      {"not json", "E353: Local AI returned unreadable JSON: syntax error while parsing value - invalid literal; "
                   "last read: 'no' at line 1 column 2"},
      {"", "E353: Local AI returned unreadable JSON: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal at line 1 column 1"},
      {R"({"choices":[]})", "E353: Local AI returned no answer."},
      {R"({"choices":[{"message":{"content":""}}]})", "E353: Local AI returned no answer."},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"hi"}]}}]})", "E353: Local AI returned no answer."},
      {R"({"choices":[{"message":null}]})", "E353: Local AI returned no answer."},
      {R"({"choices":{"0":{"message":{"content":"hi"}}}})", "E353: Local AI returned no answer."},
      {R"([])", "E353: Local AI returned no answer."},
  };
  for (const auto& c : cases) {
    FakeHttpServer server(replies_in_order({{200, {}, c.body}}));
    EXPECT_EQ(error_of(ai_provider_request(local_provider(server.url("/v1")), "p", {}, kAiAskTask)), c.expected)
        << c.body;
  }
}

TEST(AiProviderClient, CoordinateSpaceFromHeaderOrModel) {
  struct Case {
    std::optional<std::string> header;
    std::string asked_model;
    std::optional<std::string> answered_model;
    CoordSpace expected;
  };
  // An X-Coord-Space header of exactly "absolute" or "normalized-1000" decides. Any other value,
  // such as "Absolute", falls back to the model name, and a non-empty answering model takes the
  // place of the asked one.
  const Case cases[] = {
      {"absolute", "gemini-2.5-flash", std::nullopt, CoordSpace::Pixels},
      {"normalized-1000", "gpt-4o", std::nullopt, CoordSpace::Normalized1000},
      {"Absolute", "gemini-2.5-flash", std::nullopt, CoordSpace::Normalized1000},  // compared exactly
      {std::nullopt, "qwen3-vl-8b", std::nullopt, CoordSpace::Normalized1000},
      {std::nullopt, "gpt-4o", std::nullopt, CoordSpace::Pixels},
      {std::nullopt, "gpt-4o", "google/gemini-2.5-pro", CoordSpace::Normalized1000},  // the answering model wins
      {std::nullopt, "qwen3-vl", "", CoordSpace::Normalized1000},                     // an empty one does not
      {"pixels", "qwen3-vl", "llava", CoordSpace::Pixels},
  };
  for (const auto& c : cases) {
    test::HeaderList headers;
    if (c.header) headers.emplace_back("X-Coord-Space", *c.header);
    FakeHttpServer server(replies_in_order({json_reply(chat_answer("1,2", c.answered_model), 200, headers)}));
    auto answer = ai_provider_request(local_provider(server.url("/v1"), c.asked_model), "p", {}, kAiFindTask);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->coord_space, c.expected) << c.header.value_or("(none)") << " " << c.asked_model;
  }
}

TEST(AiProviderClient, AnthropicRequestAndAnswer) {
  FakeHttpServer server(replies_in_order({json_reply(
      Json{{"content", Json::array({Json{{"type", "tool_use"}}, Json{{"type", "text"}, {"text", "ok"}},
                                    Json{{"type", "text"}, {"text", "later"}}})},
           {"model", "gemini-lookalike"}},
      200, {{"x-coord-space", "normalized-1000"}})}));
  // The Anthropic URL points at the fake server. The provider's base_url is then set to an address
  // that nothing listens on, which shows it is not used.
  test::ScopedAiEndpoints endpoints({server.url("/v1/messages"), "ai.ostrel.app"});
  const std::vector<std::vector<uint8_t>> images = {png_of(16, 9)};
  auto provider = anthropic_provider("");
  provider.base_url = "http://127.0.0.1:1/not-used";
  auto answer = ai_provider_request(provider, "Describe", images, kAiAskTask);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "ok");
  // Neither the normalized-1000 header nor the answering model's name changes the space for this
  // provider: the result follows the default model that was actually sent.
  EXPECT_EQ(answer->coord_space, CoordSpace::Pixels);
  // The tool_use block is skipped and the first text block is the answer. Later text blocks are
  // dropped.
  EXPECT_EQ(answer->image_scales, (std::vector<ImageScale>{{1.0, 16, 9}}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  // The key travels in x-api-key with a fixed anthropic-version. Neither Authorization nor
  // X-OSR-Task is sent.
  EXPECT_EQ(header_lines(seen[0], {"x-api-key", "anthropic-version", "content-type", "Authorization", "X-OSR-Task"}),
            (std::vector<std::string>{"x-api-key: " + std::string(kKey), "anthropic-version: 2023-06-01",
                                      "content-type: application/json"}));
  const Json expected_body{
      {"model", "claude-opus-4-8"},
      {"max_tokens", 1024},
      {"messages",
       Json::array({Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "text"}, {"text", "Describe"}},
                                                  Json{{"type", "image"},
                                                       {"source", Json{{"type", "base64"},
                                                                       {"media_type", "image/png"},
                                                                       {"data", base64_encode(images[0])}}}}})}}})}};
  EXPECT_EQ(body_of(seen[0]), expected_body);
}

TEST(AiProviderClient, AnthropicFailuresNameAnthropic) {
  struct Case {
    FakeHttpReply reply;
    std::string expected;
  };
  // Every text names "Anthropic", the label here. content must be an array whose first text block
  // holds a non-empty string: a string content, a numeric text, or an empty first text all give no
  // answer.
  const Case cases[] = {
      {{401, {}, R"({"error":"bad key"})"}, R"(E353: Anthropic API returned HTTP 401. {"error":"bad key"})"},
      {{200, {}, "<html>"}, "E353: Anthropic returned unreadable JSON: syntax error while parsing value - invalid "
                            "literal; last read: '<' at line 1 column 1"},
      {json_reply(Json::object()), "E353: Anthropic returned no answer."},
      {json_reply(Json{{"content", "text"}}), "E353: Anthropic returned no answer."},
      {json_reply(Json{{"content", Json::array({Json{{"type", "text"}, {"text", 5}}})}}),
       "E353: Anthropic returned no answer."},
      // The first text decides, even when a later one has words.
      {json_reply(Json{{"content", Json::array({Json{{"text", ""}}, Json{{"text", "later"}}})}}),
       "E353: Anthropic returned no answer."},
  };
  for (const auto& c : cases) {
    FakeHttpServer server(replies_in_order({c.reply}));
    test::ScopedAiEndpoints endpoints({server.url("/v1/messages"), "ai.ostrel.app"});
    EXPECT_EQ(error_of(ai_provider_request(anthropic_provider(), "p", {}, kAiAskTask)), c.expected);
  }

  // A second endpoint scope for the keyless call. Its server's empty request list shows the key
  // check ends the call before any traffic.
  FakeHttpServer untouched(replies_in_order({json_reply(chat_answer("x"))}));
  test::ScopedAiEndpoints endpoints({untouched.url("/v1/messages"), "ai.ostrel.app"});
  auto keyless = anthropic_provider();
  keyless.api_key.clear();
  EXPECT_EQ(error_of(ai_provider_request(keyless, "p", {}, kAiAskTask)), kNoAnthropicKeyText);
  EXPECT_TRUE(untouched.requests().empty());
}

TEST(AiProviderClient, TransportFailures) {
  test::RefusingPort refusing;
  // A refused connection keeps the fixed prefix and adds the transport's own message after it.
  const std::string refused = error_of(ai_provider_request(local_provider(refusing.url("/v1")), "p", {}, kAiAskTask));
  EXPECT_TRUE(refused.starts_with("E353: Local AI request failed: ")) << refused;
  EXPECT_GT(refused.size(), std::string_view("E353: Local AI request failed: ").size());

  // A redirect to another server is refused, and that server never sees the key.
  FakeHttpServer elsewhere(replies_in_order({json_reply(chat_answer("stolen"))}));
  // A 307 to another port of the same host is refused. The error names the target origin and the
  // rule, and the other server records nothing.
  FakeHttpServer redirecting(replies_in_order({{307, {{"Location", elsewhere.url("/v1/chat/completions")}}, ""}}));
  const std::string redirected =
      error_of(ai_provider_request(local_provider(redirecting.url("/v1")), "p", {}, kAiAskTask));
  EXPECT_EQ(redirected, "E353: Local AI request failed: redirect to " + elsewhere.url() +
                            " refused: redirects are followed only to the same scheme, host and port");
  EXPECT_EQ(redirecting.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());

  // A redirect on the same server keeps its key and gives the answer.
  FakeHttpServer moving([](const SeenHttpRequest& r) {
    if (r.target == "/v1/chat/completions") return FakeHttpReply{308, {{"Location", "/v2/chat/completions"}}, ""};
    return json_reply(chat_answer("moved"));
  });
  auto moved = ai_provider_request(local_provider(moving.url("/v1")), "p", {}, kAiAskTask);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->text, "moved");
  EXPECT_EQ(moving.requests().at(1).header("Authorization"), "Bearer " + std::string(kKey));
}

TEST(AiProviderClient, CancelEndsAWaitingRequest) {
  // The reply's last field holds the connection open without answering, so only cancellation can
  // end the call.
  FakeHttpServer silent(replies_in_order({{200, {}, "", true}}));
  std::atomic<bool> stop{false};
  auto pending = std::async(std::launch::async, [&] {
    // The last argument is polled as the cancel check while the request waits.
    return ai_provider_request(local_provider(silent.url("/v1")), "p", {}, kAiAskTask, [&] { return stop.load(); });
  });
  // Waiting until the server has the request makes the stop land on a request in flight, not on
  // one not yet sent.
  ASSERT_TRUE(silent.wait_for_requests(1));
  stop = true;
  EXPECT_EQ(error_of(pending.get()), "E353: Local AI request failed: the request was cancelled");
  // Cancelling also closes the held connection on the server's side.
  EXPECT_TRUE(silent.wait_for_held_close());
}

}  // namespace
}  // namespace ostrel
