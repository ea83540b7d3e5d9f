/*
 * Builds one provider request, sends it and pulls the answer text out of the reply.
 * ai_provider_request prepares every image first, then picks the Anthropic messages form or the
 * OpenAI-style form and posts it through send. Coordinates in the reply are taken as pixels or as
 * 0-1000, judged from a reply header or the model name. The endpoints that do not come from the
 * settings sit behind a mutex, so tests can replace them while other threads read them. Error
 * texts pass through hide, which masks the key.
 */
#include "ai/ai_provider_client.h"

#include <mutex>

#include "common/text.h"
#include "config/product.h"
#include "ai/ai_find_reply.h"

namespace ostrel {
namespace {

constexpr std::string_view kHiddenKey = "[hidden key]";

// Guards endpoints_override; both ai_endpoints and set_ai_endpoints_for_testing take it.
std::mutex endpoints_mutex;
std::optional<AiEndpoints> endpoints_override;

std::string hide(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The next search starts just past the inserted marker, so the marker is never searched again.
  // With the secret "abc", "xabcabc" becomes "x[hidden key][hidden key]".
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHiddenKey.size())) {
    text.replace(at, secret.size(), kHiddenKey);
  }
  return text;
}

std::string first_chars(std::string_view bytes, size_t count) {
  // Cutting by code points keeps multi-byte characters whole, so count is in characters, not
  // bytes.
  std::u32string chars = utf8_code_points(bytes);  // ill-formed bytes read as U+FFFD
  if (chars.size() > count) chars.resize(count);
  return code_points_utf8(chars);
}

std::string query_escape(std::string_view text) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // Only the RFC 3986 unreserved characters pass as they are. Every other byte, including each
    // byte of a UTF-8 sequence, becomes %XX in uppercase hex, so "1.2 beta" becomes "1.2%20beta".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The parts of a request that differ between the two forms.
struct ProviderRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  Json body;
};

bool is_ostrel_ai(std::string_view base_url) {
  const std::string host = ai_endpoints().ostrel_ai_host;
  // The host may match anywhere in the base URL. The empty check matters because an empty host
  // would be found in every URL.
  return !host.empty() && base_url.find(host) != std::string_view::npos;
}

ProviderRequest openai_style_request(const ResolvedAiProvider& p, std::string_view prompt,
                                     const std::vector<AiImage>& images, const AiTask& task) {
  ProviderRequest r;
  std::string_view base = p.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  r.url = std::string(base);
  if (!base.ends_with("/chat/completions")) r.url += "/chat/completions";
  const bool ostrel = is_ostrel_ai(p.base_url);
  if (ostrel) r.url += "?gui=desktop-app&version=" + query_escape(p.ext_version);

  r.headers = {{"Content-Type", "application/json"},
               {"X-OSR-Task", std::string(task.name)},
               {"X-Title", "Ostrel RPA"},
               {"X-OSR-Client", "desktop-app"}};
  // Without a key no Authorization header is sent.
  if (!p.api_key.empty()) r.headers.push_back({"Authorization", "Bearer " + p.api_key});
  // The query, the install header and the version headers go only to a base URL that holds the
  // Ostrel AI host.
  if (ostrel) {
    if (!p.install_id.empty()) r.headers.push_back({"X-OSR-Install", p.install_id});
    if (!p.ext_version.empty()) r.headers.push_back({"X-OSR-Version", p.ext_version});
    r.headers.push_back({"X-OSR-Tarnlet-Version", std::string(kAppVersion)});
  }

  // The prompt is the first content part, followed by one part per image in the order given.
  Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
  for (const auto& image : images) {
    content.push_back(
        Json{{"type", "image_url"}, {"image_url", Json{{"url", "data:image/png;base64," + image.base64}}}});
  }
  r.body = Json{{"model", p.model},
                {"max_tokens", task.max_tokens},
                {"messages", Json::array({Json{{"role", "user"}, {"content", std::move(content)}}})}};
  return r;
}

ProviderRequest anthropic_request(const ResolvedAiProvider& p, std::string_view prompt,
                                  const std::vector<AiImage>& images, const AiTask& task) {
  ProviderRequest r;
  r.url = ai_endpoints().anthropic_messages_url;
  // An empty key is never sent here, because ai_provider_request refuses one before calling this.
  r.headers = {{"x-api-key", p.api_key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
  for (const auto& image : images) {
    content.push_back(Json{
        {"type", "image"},
        {"source", Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", image.base64}}}});
  }
  // An empty model falls back to kAnthropicDefaultModel.
  r.body = Json{{"model", p.model.empty() ? std::string(kAnthropicDefaultModel) : p.model},
                {"max_tokens", task.max_tokens},
                {"messages", Json::array({Json{{"role", "user"}, {"content", std::move(content)}}})}};
  return r;
}

HttpOutcome send(ProviderRequest r, const CancelCheck& cancelled) {
  HttpPostRequest request;
  request.url = std::move(r.url);
  request.headers = std::move(r.headers);
  // The body is serialized once and the Json tree is dropped before the wait, so only the text
  // copy stays in memory.
  request.body = to_compact_json(r.body);
  r.body = Json();
  request.timeout = kAiRequestTimeout;
  // Caps how much of the body is read; ai_http_result_error shows no excerpt of a body over the
  // cap.
  request.max_body_bytes = kAiErrorBodyBudget;
  request.cancelled = cancelled;
  return http_post(request);
}

bool answered(const HttpOutcome& outcome) {
  const auto* response = std::get_if<HttpResponse>(&outcome);
  // A transport failure, or any status of 400 or more, does not count as an answer.
  return response != nullptr && response->status < 400;
}

std::optional<std::string> openai_style_answer(const Json& body) {
  const Json* choices = json_member(body, "choices");
  // Only the first choice is read. Missing, empty or non-string content counts as no answer.
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json* message = json_member(choices->front(), "message");
  if (!message || !message->is_object()) return std::nullopt;
  const Json* content = json_member(*message, "content");
  if (!content || !content->is_string() || content->get_ref<const std::string&>().empty()) return std::nullopt;
  return content->get<std::string>();
}

CoordSpace openai_style_coord_space(const HttpResponse& response, const Json& body, std::string_view asked_model) {
  // A recognized x-coord-space header decides; any other value falls through to the model name.
  if (auto header = response.header("x-coord-space")) {
    if (*header == "absolute") return CoordSpace::Pixels;
    if (*header == "normalized-1000") return CoordSpace::Normalized1000;
  }
  std::string_view model = asked_model;
  // The model named in the reply is used when it is a non-empty string, otherwise the model that
  // was asked for.
  if (const Json* answered_model = json_member(body, "model");
      answered_model && answered_model->is_string() && !answered_model->get_ref<const std::string&>().empty()) {
    model = answered_model->get_ref<const std::string&>();
  }
  return model_uses_1000_scale(model) ? CoordSpace::Normalized1000 : CoordSpace::Pixels;
}

}  // namespace

std::optional<std::string_view> AiContentTextBlocks::next() {
  // Content that is not an array gives nothing on every call.
  if (!content_.is_array()) return std::nullopt;
  while (at_ < content_.size()) {
    // at_ moves past each element it looks at, so the next call resumes after the block just
    // returned.
    const Json* text = json_member(content_[at_++], "text");
    if (text && text->is_string()) return std::string_view(text->get_ref<const std::string&>());
  }
  return std::nullopt;
}

AiEndpoints ai_endpoints() {
  std::lock_guard lock(endpoints_mutex);
  // Returns a copy, so no caller keeps a reference into the guarded value.
  if (endpoints_override) return *endpoints_override;
  return AiEndpoints{std::string(kAnthropicMessagesUrl), std::string(kOstrelAiHost)};
}

void set_ai_endpoints_for_testing(std::optional<AiEndpoints> endpoints) {
  std::lock_guard lock(endpoints_mutex);
  endpoints_override = std::move(endpoints);
}

Error ai_http_result_error(std::string_view label, const HttpOutcome& failed, std::string_view hidden) {
  if (const auto* failure = std::get_if<HttpFailure>(&failed)) {
    // The transport's failure description is masked too.
    return Error::ai_request_failed(std::string(label) + " request failed: " + hide(failure->description, hidden));
  }
  const auto& response = std::get<HttpResponse>(failed);
  // The key is masked before the excerpt is cut, so no piece of it survives.
  std::string body = response.body_over_cap ? std::string() : hide(to_utf8_lossy(response.body), hidden);
  return Error::ai_request_failed(std::string(label) + " API returned HTTP " + std::to_string(response.status) +
                                  ". " + first_chars(body, kAiErrorBodyExcerpt));
}

Error unreadable_json_error(std::string_view label, const Error& parsed, std::string_view hidden) {
  return Error::ai_request_failed(std::string(label) + " returned unreadable JSON: " +
                                  hide(json_error_text(parsed), hidden))
      .because(parsed);
}

Result<AiAnswer> ai_provider_request(const ResolvedAiProvider& provider, std::string_view prompt,
                                     std::span<const std::vector<uint8_t>> images, const AiTask& task,
                                     const CancelCheck& cancelled) {
  // Checked first, so no image is decoded when no provider is set.
  if (provider.provider.empty()) return Error::not_configured(std::string(kNoAiProviderText));
  AiAnswer answer;
  std::vector<AiImage> prepared;
  prepared.reserve(images.size());
  // Every image is prepared before anything is sent, and the first failure returns its error.
  // image_scales follows the order of the given images.
  for (const auto& png : images) {
    auto image = prepare_ai_image(png);
    if (!image) return image.error();
    answer.image_scales.push_back(image->scale);
    prepared.push_back(std::move(image).value());
  }
  // This is the text masked in errors. On the Ostrel AI free tier it holds the install id that
  // resolve_ai_provider put there.
  const std::string& key = provider.api_key;

  if (provider.provider == "anthropic") {
    if (key.empty()) return Error::not_configured(std::string(kNoAnthropicKeyText));
    const HttpOutcome outcome = send(anthropic_request(provider, prompt, prepared, task), cancelled);
    // Drops the base64 copies as soon as the request has ended.
    prepared.clear();
    if (!answered(outcome)) return ai_http_result_error("Anthropic", outcome, key);
    auto body = parse_json(std::get<HttpResponse>(outcome).body);
    if (!body) return unreadable_json_error("Anthropic", body.error(), key);
    const Json* content = json_member(*body, "content");
    std::optional<std::string_view> text;
    // Only the first text block is taken. Its view points into body, which lives until the copy
    // below.
    if (content) text = AiContentTextBlocks(*content).next();
    if (!text || text->empty()) return Error::ai_request_failed("Anthropic returned no answer.");
    answer.text = std::string(*text);
    // Anthropic answers are always read as pixels.
    answer.coord_space = CoordSpace::Pixels;
    return answer;
  }

  const HttpOutcome outcome = send(openai_style_request(provider, prompt, prepared, task), cancelled);
  prepared.clear();
  // Unlike the Anthropic path, this one requires no key, and its errors carry the provider's
  // label.
  if (!answered(outcome)) return ai_http_result_error(provider.label, outcome, key);
  const auto& response = std::get<HttpResponse>(outcome);
  auto body = parse_json(response.body);
  if (!body) return unreadable_json_error(provider.label, body.error(), key);
  auto text = openai_style_answer(*body);
  if (!text) return Error::ai_request_failed(provider.label + " returned no answer.");
  answer.text = std::move(*text);
  answer.coord_space = openai_style_coord_space(response, *body, provider.model);
  return answer;
}

}  // namespace ostrel
