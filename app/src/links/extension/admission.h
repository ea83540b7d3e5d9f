#pragma once
// Who may use the browser-extension link: the Origin rule, the token rule
// and what a "hello" message says about the connecting extension.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ostrel {

// The reply to a refused hello.
inline constexpr std::string_view kNotAuthorised = "not authorized: unknown origin and bad or missing token";
// The answer to a connection that another account made, whatever it would
// send: any local account could send an allowed Origin header.
inline constexpr std::string_view kNotSameUser = "not authorized: the connection comes from another user's process";
// The answer to a connection whose account cannot be told.
inline constexpr std::string_view kUserUnknown =
    "not authorized: cannot tell which user's process the connection comes from";
// The answer to a connection, or a hello, beyond the endpoint's bounds.
inline constexpr std::string_view kTooManyConnections = "not admitted: too many connections";

// The store ids (32 characters each) of the browser-extension builds whose
// "chrome-extension://" origin is admitted without a token. None is known
// yet: those builds are admitted through the token file until their ids are
// listed here.
std::vector<std::string> listed_extension_ids();

// Replaces the listed ids for the rest of the process. For tests only.
void set_listed_extension_ids(std::vector<std::string> ids);

// "chrome-extension://" plus a listed id (trailing "/" ignored), or any
// "moz-extension://" origin.
bool origin_allowed(std::string_view origin);

// What a hello says about the extension.
struct Hello {
  bool runner = false;           // the page can play browser macros
  std::string browser = "browser";
  std::string version = "?";
  bool dev_browser = false;      // a development browser's hello; grants nothing
  std::optional<std::string> token;
};

Hello read_hello(const Json& message);

enum class AdmissionPath { Origin, DevBrowserToken, Token };

// How the hello is admitted: by its origin, or by a token equal byte for
// byte to the non-empty token of the token file. Nothing when refused.
std::optional<AdmissionPath> admission_path(bool origin_is_allowed, const std::string& file_token, const Hello& hello);

// "{browser} v{version}".
std::string client_label(const Hello& hello);

// "browser extension connected ({path}{label}{side panel})".
std::string connected_log_text(AdmissionPath path, const Hello& hello);

}  // namespace ostrel
