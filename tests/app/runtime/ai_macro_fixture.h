#pragma once
// Macros that use the AI operations through the real prelude, against a
// loopback AI provider written for the test: the settings point the `local`
// provider (or the Anthropic form, through the endpoint seam) at it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/runtime_fixture.h"
#include "common/json.h"
#include "image/rgb_image.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace ostrel::test {

inline constexpr std::string_view kAiKey = "sk-macro-test-5f1e0c9a77d2";

// An OpenAI-style reply whose first choice says `content`.
Json chat_answer(const std::string& content);

// What a request carried: its JSON body, its prompt (the first content
// element) and the PNG bytes of its images, in order, in either form.
Json request_body(const SeenHttpRequest& request);
std::string request_prompt(const SeenHttpRequest& request);
std::vector<std::vector<uint8_t>> request_images(const SeenHttpRequest& request);

// A decoded PNG.
RgbImage decoded(const std::vector<uint8_t>& png);
// A PNG of a picture with a different colour on every pixel of a row.
std::vector<uint8_t> pattern_png(uint32_t width, uint32_t height);

class AiMacroTest : public RuntimeTest {
 protected:
  // The `local` provider at the server's "/v1", with the test key.
  void use_local(const FakeHttpServer& server, const std::string& model = "llava");
  void use_local_url(const std::string& base_url, const std::string& model = "llava");
  // The Anthropic form, its endpoint pointed at the server by the caller.
  void use_anthropic(const std::string& model = "");

  // Writes the bytes into the files folder under `name`.
  void store(const std::string& name, const std::vector<uint8_t>& bytes);
  // Runs a macro that logs `expression` as JSON and answers the value it logged;
  // the test fails when the run does not succeed.
  Json run_value(const std::string& expression);
  // Runs the macro and answers the failed run's message (empty when it succeeded).
  std::string run_error(const std::string& source);

  TempHome home_;  // the files folder
};

}  // namespace ostrel::test
