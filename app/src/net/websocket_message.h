#pragma once
// One message read from a WebSocket connection, either side.

#include <string>

namespace ostrel {

struct WebSocketMessage {
  enum class Kind {
    Nothing,  // nothing arrived within the wait, or only a ping or pong frame
    Text,
    Binary,
    Closed,   // the peer sent a Close frame; the connection is over
  };
  Kind kind = Kind::Nothing;
  std::string data;
};

}  // namespace ostrel
