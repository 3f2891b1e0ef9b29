#include "notify/queue.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "notify/limits.hpp"

namespace kwol {

namespace {

bool same(const NotifierCall& a, const NotifierCallView& b) {
  return a.program == b.program && a.appid == b.appid && a.corpid == b.corpid &&
         a.corpsecret == b.corpsecret;
}

}  // namespace

std::shared_ptr<const NotifierCall> StartQueue::share(
    const NotifierCallView& call, const std::shared_ptr<const NotifierCall>& near) {
  if (near && same(*near, call)) return near;
  return std::make_shared<const NotifierCall>(
      NotifierCall{std::string(call.program), std::string(call.appid), std::string(call.corpid),
                   std::string(call.corpsecret)});
}

void StartQueue::pushBack(const NotifierCallView& call, std::string& message) {
  std::shared_ptr<const NotifierCall> shared =
      share(call, items_.empty() ? nullptr : items_.back().call);
  items_.push_back(PendingStart{std::move(shared), std::string()});
  items_.back().message.swap(message);  // no allocation: only once the slot is there
}

void StartQueue::pushFront(const NotifierCallView& call, std::string& message) {
  std::shared_ptr<const NotifierCall> shared =
      share(call, items_.empty() ? nullptr : items_.front().call);
  items_.push_front(PendingStart{std::move(shared), std::string()});
  items_.front().message.swap(message);
}

PendingStart StartQueue::popFront() {
  PendingStart p = std::move(items_.front());
  items_.pop_front();
  return p;
}

Status startQueueThread(NotifierLimits& limits,
                        std::function<void(NotifierLimits::Next&)> startOne) {
  try {
    std::thread([&limits, startOne = std::move(startOne)] {
      for (;;) {
        try {
          NotifierLimits::Next next = limits.next();
          startOne(next);
        } catch (const std::bad_alloc&) {
          // Memory short while a start was prepared: startOne reports and lets go of what it
          // counted; the next one is tried once others have given some back.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error{systemMessage(e.code().value()), e.code().value()};
  } catch (const std::bad_alloc&) {
    return Error{systemMessage(ENOMEM), ENOMEM};  // the thread's own state
  }
  return Status::success();
}

}  // namespace kwol
