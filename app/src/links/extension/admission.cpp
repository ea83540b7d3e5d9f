#include "links/extension/admission.h"

#include <memory>
#include <mutex>

namespace ostrel {
namespace {

constexpr std::string_view kChromeScheme = "chrome-extension://";
constexpr std::string_view kFirefoxScheme = "moz-extension://";

std::mutex ids_mutex;

std::shared_ptr<const std::vector<std::string>>& ids_slot() {
  static std::shared_ptr<const std::vector<std::string>> ids = std::make_shared<const std::vector<std::string>>();
  return ids;
}

std::shared_ptr<const std::vector<std::string>> current_ids() {
  std::lock_guard guard(ids_mutex);
  return ids_slot();
}

}  // namespace

std::vector<std::string> listed_extension_ids() { return *current_ids(); }

void set_listed_extension_ids(std::vector<std::string> ids) {
  std::lock_guard guard(ids_mutex);
  ids_slot() = std::make_shared<const std::vector<std::string>>(std::move(ids));
}

bool origin_allowed(std::string_view origin) {
  if (origin.starts_with(kFirefoxScheme)) return true;
  if (!origin.starts_with(kChromeScheme)) return false;
  std::string_view id = origin.substr(kChromeScheme.size());
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  const auto ids = current_ids();
  for (const std::string& listed : *ids) {
    if (listed == id) return true;
  }
  return false;
}

Hello read_hello(const Json& message) {
  Hello hello;
  const Json* runner = json_member(message, "runner");
  hello.runner = runner != nullptr && runner->is_boolean() && runner->get<bool>();
  const Json* browser = json_member(message, "browser");
  if (browser != nullptr && browser->is_string() && !browser->get_ref<const std::string&>().empty()) {
    hello.browser = browser->get<std::string>();
  }
  const Json* version = json_member(message, "version");
  if (version != nullptr && version->is_string()) hello.version = version->get<std::string>();
  const Json* dev = json_member(message, "devBrowser");
  const Json* client = json_member(message, "client");
  hello.dev_browser = dev != nullptr && dev->is_boolean() && dev->get<bool>() && client != nullptr &&
                      client->is_string() && client->get_ref<const std::string&>() == "ostrel-extension";
  const Json* token = json_member(message, "token");
  if (token != nullptr && token->is_string()) hello.token = token->get<std::string>();
  return hello;
}

std::optional<AdmissionPath> admission_path(bool origin_is_allowed, const std::string& file_token, const Hello& hello) {
  if (origin_is_allowed) return AdmissionPath::Origin;
  if (file_token.empty() || !hello.token || *hello.token != file_token) return std::nullopt;
  return hello.dev_browser ? AdmissionPath::DevBrowserToken : AdmissionPath::Token;
}

std::string client_label(const Hello& hello) { return hello.browser + " v" + hello.version; }

std::string connected_log_text(AdmissionPath path, const Hello& hello) {
  const char* how = path == AdmissionPath::Origin ? "" : path == AdmissionPath::DevBrowserToken ? "dev browser, " : "token, ";
  return std::string("browser extension connected (") + how + client_label(hello) +
         (hello.runner ? ", side panel — can play browser macros" : "") + ")";
}

}  // namespace ostrel
