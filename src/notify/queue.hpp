// The notifications that wait for a notifier to start. An event loop hands its change's
// notification over and goes on to the next change; the queue keeps it, in the order the
// loops handed them over, until a limit lets it start, and a thread of its own starts it.
// Nothing bounds the queue but memory: no notification is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kwol {

// What a notifier is started with besides its message: the program and the three
// credentials.
struct NotifierCall {
  std::string program;
  std::string appid;
  std::string corpid;
  std::string corpsecret;
};

// The same, as the dispatch holds it while it handles one change.
struct NotifierCallView {
  std::string_view program;
  std::string_view appid;
  std::string_view corpid;
  std::string_view corpsecret;
};

// One notification waiting to start. The call is shared by the neighbours that have the same
// one (the settings rarely change within a burst), so that a waiting notification costs
// little more than its message.
struct PendingStart {
  std::shared_ptr<const NotifierCall> call;
  std::string message;
};

// First in, first out. Not locked: its owner's lock guards it.
class StartQueue {
 public:
  // Adds a notification at the back, or at the front (one refused that was dispatched before
  // every one queued). message is moved from only when it has been queued: without memory
  // for it, std::bad_alloc comes out and the queue is as it was.
  void pushBack(const NotifierCallView& call, std::string& message);
  void pushFront(const NotifierCallView& call, std::string& message);
  // The oldest; the queue is not empty.
  PendingStart popFront();

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::shared_ptr<const NotifierCall> share(const NotifierCallView& call,
                                            const std::shared_ptr<const NotifierCall>& near);

  std::deque<PendingStart> items_;
};

}  // namespace kwol
