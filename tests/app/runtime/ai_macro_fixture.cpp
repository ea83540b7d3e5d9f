/*
 * Helpers for the AI macro tests. They build a fake provider reply, read back what a request to
 * the fake server carried (its body, its prompt and its PNG images in either provider's form),
 * decode and make PNGs, point the settings at a provider, and run macros. run_value finds the
 * value a macro logged by scanning the fixture's log, and run_error gives the message of a run
 * that failed.
 */
#include "app/runtime/ai_macro_fixture.h"

#include <fstream>

#include "common/base64.h"
#include "png/png_codec.h"
#include "runtime/files_folder.h"
#include "support/macro_place.h"

namespace ostrel::test {

// Only the first choice's message is built, with role assistant.
Json chat_answer(const std::string& content) {
  return Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}};
}

// A body that is not JSON fails the test and gives a null Json, so the caller's own checks still
// run.
Json request_body(const SeenHttpRequest& request) {
  auto body = parse_json(request.body);
  EXPECT_TRUE(body) << body.error();
  return body ? *body : Json();
}

std::string request_prompt(const SeenHttpRequest& request) {
  const Json body = request_body(request);
  return body["messages"][0]["content"][0]["text"].get<std::string>();
}

// Content elements after the first are images. In the OpenAI form the data is under image_url.url,
// in the Anthropic form under source.data, and a PNG data-URI prefix is stripped when present.
// Data that is not base64 fails the test and gives an empty entry, so each later image keeps its
// index.
std::vector<std::vector<uint8_t>> request_images(const SeenHttpRequest& request) {
  const Json body = request_body(request);
  const Json& content = body["messages"][0]["content"];
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 1; i < content.size(); ++i) {
    const Json& element = content[i];
    std::string data = element.contains("image_url") ? element["image_url"]["url"].get<std::string>()
                                                     : element["source"]["data"].get<std::string>();
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    if (data.starts_with(kPrefix)) data.erase(0, kPrefix.size());
    auto bytes = base64_decode(data);
    EXPECT_TRUE(bytes) << "image " << i << " is no base64";
    out.push_back(bytes ? std::move(*bytes) : std::vector<uint8_t>());
  }
  return out;
}

// A PNG that fails to decode fails the test and gives an empty image.
RgbImage decoded(const std::vector<uint8_t>& png) {
  auto image = decode_png(png, PixelLayout::Rgb);
  EXPECT_TRUE(image) << image.error();
  if (!image) return RgbImage();
  return RgbImage(image->width, image->height, std::move(image->pixels));
}

// Red is x, green is y and blue is x xor y, each cut to its low 8 bits by the cast; the PNG
// records 96 dpi.
std::vector<uint8_t> pattern_png(uint32_t width, uint32_t height) {
  RgbImage image(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = image.at(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
    }
  }
  return encode_png(image.pixels, width, height, PixelLayout::Rgb, dpi_to_pixels_per_metre(96.0)).value();
}

void AiMacroTest::use_local(const FakeHttpServer& server, const std::string& model) {
  use_local_url(server.url("/v1"), model);
}

// All four fields are written under one settings lock, so no reader sees them half changed.
void AiMacroTest::use_local_url(const std::string& base_url, const std::string& model) {
  auto settings = state_->settings.lock();
  settings->aiProvider = "local";
  settings->localAIBaseURL = base_url;
  settings->localAIModel = model;
  settings->keys.local = std::string(kAiKey);
}

void AiMacroTest::use_anthropic(const std::string& model) {
  auto settings = state_->settings.lock();
  settings->aiProvider = "anthropic";
  settings->anthropicModel = model;
  settings->keys.anthropic = std::string(kAiKey);
}

void AiMacroTest::store(const std::string& name, const std::vector<uint8_t>& bytes) {
  // The path comes from stored_file_path for the "test" folder; value() throws if no path is
  // given.
  std::ofstream out(stored_file_path(name, "test").value(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << name;
}

// The expression is wrapped in osr.log(JSON.stringify(...)). The log is scanned from newest to
// oldest for an echo line that does not start with "osr.", which skips the runtime's own result
// echoes. The run must succeed with an empty message.
Json AiMacroTest::run_value(const std::string& expression) {
  const RunOutcome outcome = run("osr.log(JSON.stringify(" + expression + "));");
  EXPECT_EQ(outcome, RunOutcome::succeeded("")) << testing::PrintToString(texts());
  const auto entries = log();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->kind == "echo" && !it->text.starts_with("osr.")) return Json::parse(it->text);
  }
  ADD_FAILURE() << "the macro logged no value";
  return Json();
}

// The test fails if the run did not end in the Failed kind; the message returned is the one
// without_macro_place gives back.
std::string AiMacroTest::run_error(const std::string& source) {
  const RunOutcome outcome = run(source);
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed) << outcome.message;
  return without_macro_place(outcome.message);
}

}  // namespace ostrel::test
