#pragma once
// Progress of the service calls a thread makes, for work bounded by how long it goes without
// progress rather than by its whole length (a release flushing large files): a unary call is
// asked just before its request goes out, and reports when its reply has come and, for a request
// large enough to take a while to send, when it has gone out whole. A single request's bytes are
// not seen one by one; its being sent whole is the finest step the channel shows. The watcher may
// also stop the thread's calls from going out (a release that has reported what it could not
// store).

namespace kivo::client {

class CallProgress {
 public:
  // Runs on the calling thread, inside the call: quick, and never calls the service.
  virtual void advanced() = 0;
  // Asked, on the calling thread, just before a unary call's request goes out: false fails the
  // call at once, conclusively (Cancelled), with nothing sent. A call let through is out.
  // `changes`: the call may change what the service holds (protocol::changes_service).
  virtual bool may_send(bool changes) {
    (void)changes;
    return true;
  }

 protected:
  ~CallProgress() = default;
};

// Makes `observer` the calling thread's observer for its life; the previous one comes back after.
class WatchCallProgress {
 public:
  explicit WatchCallProgress(CallProgress& observer);
  ~WatchCallProgress();
  WatchCallProgress(const WatchCallProgress&) = delete;
  WatchCallProgress& operator=(const WatchCallProgress&) = delete;

 private:
  CallProgress* previous_;
};

// The calling thread's observer; null when nobody watches.
CallProgress* call_progress_observer();

}  // namespace kivo::client
