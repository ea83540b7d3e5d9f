#pragma once
// A value or an error. Operations across components answer with this
// instead of throwing. An error has a kind, which code decides on, and a
// message; text() is the one place its wire text is made.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrel {

// Every kind of error with its wire code. Kinds with a code put "<code>: "
// in front of the message on the wire; the others (general, missing,
// handshake_unfinished, ...) show the message alone.
#define OSTREL_ERROR_KINDS(X) \
  X(general, "") \
  X(missing, "") \
  X(handshake_unfinished, "") \
  X(too_deep, "")  /* JSON nested beyond the reader's limit */ \
  X(bad_json, "")  /* JSON text that does not read; its read_fault says where */ \
  X(malformed, "")  /* bytes that do not decode: base64, PNG, model files, UTF-8 */ \
  X(invalid, "")  /* a request or an address that cannot be taken as it is */ \
  X(not_found, "")  /* what was asked for is not there */ \
  X(denied, "")  /* a check refused a peer, an address or a report */ \
  X(busy, "")  /* cannot be done now: other work runs or what it needs is not ready */ \
  X(not_configured, "")  /* a setting the work needs is not set */ \
  X(closing, "")  /* the program is ending and cut the work short */ \
  X(timed_out, "")  /* a peer or a wait did not answer in time */ \
  X(system_call, "")  /* the system refused a call; the message is its words */ \
  X(no_memory, "")  /* memory ran out where the message says so itself */ \
  X(connection_refused, "")  /* nothing listens at the peer's address */ \
  X(connection_failed, "")  /* a connection broke, or its peer did not follow the protocol */ \
  X(stopped, "__osr_stop__") \
  X(bad_params, "bad_params") \
  X(bad_key, "bad_key") \
  X(bad_image, "bad_image") \
  X(capture_failed, "capture_failed") \
  X(capture_timeout, "capture_timeout") \
  X(capture_same_unavailable, "capture_same_unavailable") \
  X(display_list_failed, "display_list_failed") \
  X(read_pixels, "read_pixels") \
  X(portal_input, "portal_input") \
  X(portal_capture, "portal_capture") \
  X(portal_screenshot, "portal_screenshot") \
  X(input_failed, "input_failed") \
  X(input_backend_unavailable, "input_backend_unavailable") \
  X(ocr_failed, "ocr_failed") \
  X(ocr_models_missing, "ocr_models_missing") \
  X(save_failed, "save_failed") \
  X(write_failed, "write_failed") \
  X(read_failed, "read_failed") \
  X(unreadable, "unreadable") \
  X(settings_failed, "settings_failed") \
  X(launch_failed, "launch_failed") \
  X(run_failed, "run_failed") \
  X(probe_port, "probe_port") \
  X(refused, "refused") \
  X(unsupported, "unsupported") \
  X(not_available, "not_available") \
  X(not_implemented, "not_implemented") \
  X(green_pink_not_supported, "green_pink_not_supported") \
  X(out_of_memory, "out_of_memory") \
  X(reply_too_large, "reply_too_large")  /* longer than the native host's reader takes */ \
  X(ai_request_failed, "E353")  /* an AI provider gave no usable answer */

enum class ErrorKind {
#define OSTREL_ERROR_KIND_NAME(name, code) name,
  OSTREL_ERROR_KINDS(OSTREL_ERROR_KIND_NAME)
#undef OSTREL_ERROR_KIND_NAME
};

struct ErrorCodeEntry {
  ErrorKind kind;
  std::string_view code;
};

// The codes as the wire writes them; a kind with an empty code has none.
inline constexpr std::array kErrorCodes{
#define OSTREL_ERROR_CODE_ENTRY(name, code) ErrorCodeEntry{ErrorKind::name, code},
    OSTREL_ERROR_KINDS(OSTREL_ERROR_CODE_ENTRY)
#undef OSTREL_ERROR_CODE_ENTRY
};

constexpr std::string_view wire_code(ErrorKind kind) {
  for (const auto& entry : kErrorCodes) {
    if (entry.kind == kind) return entry.code;
  }
  return {};
}

// Where a reader gave up on a text, and why: the line and column (from 1)
// and the reader's reason without the place.
struct ReadFault {
  size_t line = 0;
  size_t column = 0;
  std::string reason;
};

struct Error {
  ErrorKind kind = ErrorKind::general;
  std::string message;
  // Words callers put in front on the way up ("osr.clipboard.read: "); they
  // come before the code, as the wire has always shown them.
  std::string context;
  // The error this one was made from, when it wraps one: code decides on
  // its kind, not on the words it left in `message`.
  std::shared_ptr<const Error> cause;
  // For an error of reading a text: where and why, for code that words the
  // place its own way instead of reading it back from the message.
  std::shared_ptr<const ReadFault> read_fault;

  Error(ErrorKind error_kind, std::string message_text) : kind(error_kind), message(std::move(message_text)) {}

  // One factory per kind: Error::bad_params("missing 'text'").
#define OSTREL_ERROR_FACTORY(name, code) \
  static Error name(std::string message_text) { return Error(ErrorKind::name, std::move(message_text)); }
  OSTREL_ERROR_KINDS(OSTREL_ERROR_FACTORY)
#undef OSTREL_ERROR_FACTORY

  // An error of `error_kind` that says `words`, ": " and the inner error's
  // text, and keeps the inner error as its cause.
  static Error wrap(ErrorKind error_kind, std::string_view words, const Error& inner) {
    std::string text(words);
    text += ": ";
    text += inner.text();
    return Error(error_kind, std::move(text)).because(inner);
  }
  // An error of `error_kind` that says the inner error's text alone, and
  // keeps the inner error as its cause.
  static Error wrap(ErrorKind error_kind, const Error& inner) { return Error(error_kind, inner.text()).because(inner); }

  // The same error with `inner` kept as its cause; its text is unchanged.
  Error because(const Error& inner) && {
    cause = std::make_shared<const Error>(inner);
    return std::move(*this);
  }

  // The same error with where and why a reader gave up kept as data.
  Error at(ReadFault fault) && {
    read_fault = std::make_shared<const ReadFault>(std::move(fault));
    return std::move(*this);
  }

  bool is(ErrorKind k) const { return kind == k; }
  // Whether this error or one it wraps is of kind `k`.
  bool is_or_caused_by(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get()) {
      if (e->kind == k) return true;
    }
    return false;
  }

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

// The system's words for errno `err` ("Connection refused (os error 111)"),
// of kind system_call, or connection_refused for ECONNREFUSED.
Error os_error(int err);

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

// Returns the error of `expr` (a Result or Status) from the enclosing
// function, which answers a Result or Status itself.
#define OSTREL_TRY(expr)                                              \
  do {                                                                \
    if (auto&& ostrel_try_result_ = (expr); !ostrel_try_result_.ok()) \
      return ostrel_try_result_.error();                              \
  } while (0)

#define OSTREL_TRY_CONCAT_INNER(a, b) a##b
#define OSTREL_TRY_CONCAT(a, b) OSTREL_TRY_CONCAT_INNER(a, b)
// `declaration` = the value of `expr` (a Result), or the function returns
// its error: OSTREL_TRY_ASSIGN(Json params, read_params(text));
#define OSTREL_TRY_ASSIGN(declaration, expr)                        \
  auto OSTREL_TRY_CONCAT(ostrel_try_value_, __LINE__) = (expr);      \
  if (!OSTREL_TRY_CONCAT(ostrel_try_value_, __LINE__).ok())          \
    return OSTREL_TRY_CONCAT(ostrel_try_value_, __LINE__).error();   \
  declaration = std::move(OSTREL_TRY_CONCAT(ostrel_try_value_, __LINE__)).value()

}  // namespace ostrel
