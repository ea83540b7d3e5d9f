#pragma once
// A value or an error. Operations across components answer with this
// instead of throwing. An error has a kind, which code decides on, and a
// message; text() is the one place its wire text is made.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrel {

// Kinds with a code put "<code>: " in front of the message on the wire;
// the others (general, missing, handshake_unfinished, too_deep) show the
// message alone.
enum class ErrorKind {
  general,
  missing,
  handshake_unfinished,
  too_deep,  // JSON text whose arrays and objects nest beyond the reader's limit
  stopped,
  bad_params,
  bad_key,
  bad_image,
  capture_failed,
  capture_timeout,
  capture_same_unavailable,
  display_list_failed,
  read_pixels,
  portal_input,
  portal_capture,
  portal_screenshot,
  input_failed,
  input_backend_unavailable,
  ocr_failed,
  ocr_models_missing,
  save_failed,
  write_failed,
  read_failed,
  unreadable,
  settings_failed,
  launch_failed,
  run_failed,
  probe_port,
  refused,
  unsupported,
  not_available,
  not_implemented,
  green_pink_not_supported,
  out_of_memory,
};

struct ErrorCodeEntry {
  ErrorKind kind;
  std::string_view code;
};

// The codes as the wire writes them; a kind not listed has none.
inline constexpr std::array kErrorCodes{
    ErrorCodeEntry{ErrorKind::stopped, "__osr_stop__"},
    ErrorCodeEntry{ErrorKind::bad_params, "bad_params"},
    ErrorCodeEntry{ErrorKind::bad_key, "bad_key"},
    ErrorCodeEntry{ErrorKind::bad_image, "bad_image"},
    ErrorCodeEntry{ErrorKind::capture_failed, "capture_failed"},
    ErrorCodeEntry{ErrorKind::capture_timeout, "capture_timeout"},
    ErrorCodeEntry{ErrorKind::capture_same_unavailable, "capture_same_unavailable"},
    ErrorCodeEntry{ErrorKind::display_list_failed, "display_list_failed"},
    ErrorCodeEntry{ErrorKind::read_pixels, "read_pixels"},
    ErrorCodeEntry{ErrorKind::portal_input, "portal_input"},
    ErrorCodeEntry{ErrorKind::portal_capture, "portal_capture"},
    ErrorCodeEntry{ErrorKind::portal_screenshot, "portal_screenshot"},
    ErrorCodeEntry{ErrorKind::input_failed, "input_failed"},
    ErrorCodeEntry{ErrorKind::input_backend_unavailable, "input_backend_unavailable"},
    ErrorCodeEntry{ErrorKind::ocr_failed, "ocr_failed"},
    ErrorCodeEntry{ErrorKind::ocr_models_missing, "ocr_models_missing"},
    ErrorCodeEntry{ErrorKind::save_failed, "save_failed"},
    ErrorCodeEntry{ErrorKind::write_failed, "write_failed"},
    ErrorCodeEntry{ErrorKind::read_failed, "read_failed"},
    ErrorCodeEntry{ErrorKind::unreadable, "unreadable"},
    ErrorCodeEntry{ErrorKind::settings_failed, "settings_failed"},
    ErrorCodeEntry{ErrorKind::launch_failed, "launch_failed"},
    ErrorCodeEntry{ErrorKind::run_failed, "run_failed"},
    ErrorCodeEntry{ErrorKind::probe_port, "probe_port"},
    ErrorCodeEntry{ErrorKind::refused, "refused"},
    ErrorCodeEntry{ErrorKind::unsupported, "unsupported"},
    ErrorCodeEntry{ErrorKind::not_available, "not_available"},
    ErrorCodeEntry{ErrorKind::not_implemented, "not_implemented"},
    ErrorCodeEntry{ErrorKind::green_pink_not_supported, "green_pink_not_supported"},
    ErrorCodeEntry{ErrorKind::out_of_memory, "out_of_memory"},
};

constexpr std::string_view wire_code(ErrorKind kind) {
  for (const auto& entry : kErrorCodes) {
    if (entry.kind == kind) return entry.code;
  }
  return {};
}

struct Error {
  ErrorKind kind = ErrorKind::general;
  std::string message;
  // Words callers put in front on the way up ("osr.clipboard.read: "); they
  // come before the code, as the wire has always shown them.
  std::string context;

  Error() = default;
  explicit Error(std::string message_text) : message(std::move(message_text)) {}
  explicit Error(const char* message_text) : message(message_text) {}
  Error(ErrorKind error_kind, std::string message_text) : kind(error_kind), message(std::move(message_text)) {}

  bool is(ErrorKind k) const { return kind == k; }

  // The wire text: "[context]<code>: <message>", or the message alone for a
  // kind without a code.
  std::string text() const {
    const std::string_view code = wire_code(kind);
    std::string out;
    out.reserve(context.size() + code.size() + 2 + message.size());
    out += context;
    if (!code.empty()) {
      out += code;
      out += ": ";
    }
    out += message;
    return out;
  }

  // The same error, kind kept, with `words` and ": " in front of its text.
  Error with_context(std::string_view words) const& { return Error(*this).with_context(words); }
  Error with_context(std::string_view words) && {
    context.insert(0, std::string(words) + ": ");
    return std::move(*this);
  }
};

inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

// An error text a peer sent back (a reply's error string): its code, when it
// starts with one, becomes the kind; the rest is the message.
Error error_from_text(std::string text);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace ostrel
