#pragma once
// Calls host methods either in-process through host_dispatch or over native
// messaging through the real program, so one test body covers both roads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "dispatch/host_dispatch.h"
#include "support/native_client.h"

namespace ostrel::test {

enum class Transport { InProcess, NativeMessaging };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::InProcess ? "InProcess" : "NativeMessaging";
}

class HostCaller {
 public:
  explicit HostCaller(Transport transport) : transport_(transport) {}

  // The program is started on the first call, so that it inherits the
  // environment the test has set up by then.
  HostReply call(std::string_view method, const Json& params = Json::object()) {
    if (transport_ == Transport::InProcess) return host_dispatch(method, params);
    if (!native_) native_ = std::make_unique<NativeHostClient>();
    auto reply = native_->call(method, params);
    if (!reply) return Error::general("(no reply from the native host)");
    if (const Json* error = json_member(*reply, "error")) return error_from_text(error->value("message", ""));
    return reply->value("result", Json());
  }

  // The reply as text: the compact JSON of an answer, or "error: " and the text.
  std::string text(std::string_view method, const Json& params = Json::object()) {
    HostReply r = call(method, params);
    return r.ok() ? to_compact_json(r.value()) : "error: " + r.error().text();
  }

 private:
  Transport transport_;
  std::unique_ptr<NativeHostClient> native_;
};

}  // namespace ostrel::test
