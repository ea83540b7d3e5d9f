#pragma once
// Finished tool results, as the texts sent to the bridge, on their way from
// the worker threads to the MCP bridge session: many senders, one receiver,
// first in first out. A send
// also wakes the receiver through a descriptor it can wait on beside its
// socket, so a result leaves at once rather than at the next read time-out.

#include <mutex>
#include <string>
#include <vector>

namespace ostrel {

class ResultChannel {
 public:
  ResultChannel();
  ~ResultChannel();
  ResultChannel(const ResultChannel&) = delete;
  ResultChannel& operator=(const ResultChannel&) = delete;

  // Queues the value for the receiver; false, dropping it, once the receiver
  // has gone.
  bool send(std::string text);

  // Every waiting text, oldest first.
  std::vector<std::string> drain();

  // The receiver has gone: later sends are dropped.
  void close();

  // Readable while values wait (-1 when no descriptor could be made; the
  // receiver then finds them on its next pass).
  int wake_fd() const { return wake_fd_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> queue_;
  bool open_ = true;
  int wake_fd_ = -1;
};

}  // namespace ostrel
