#pragma once
// One PulseAudio threaded main loop with one context, shared by the capture backend and the
// desktop's sound-server requests. Everything named "_locked" is called with the loop's lock held
// (`LoopLock`); the callbacks of the requests run on the loop's thread and wake the waiter with
// `signal_loop`.
#include <pulse/pulseaudio.h>

#include <expected>
#include <string>

namespace voxlane::pulseaudio {

// Holds the main loop's lock for a scope; `unlock` and `lock` give it up for a while (as
// std::unique_lock does), so the loop can run while the owner waits.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { lock(); }
  ~LoopLock() { unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  // Nothing to hold without a loop (one that could not start).
  void lock() {
    if (loop_) pa_threaded_mainloop_lock(loop_);
    held_ = loop_ != nullptr;
  }
  void unlock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
    held_ = false;
  }

 private:
  pa_threaded_mainloop* loop_;
  bool held_ = false;
};

// A state callback for contexts and streams whose user data is the main loop: wakes its waiter.
void signal_loop(pa_context*, void* loop);
void signal_stream_loop(pa_stream*, void* loop);

class Connection {
 public:
  // Starts the main loop; connecting waits for the first `context_locked`. Never autospawns a
  // server.
  explicit Connection(std::string client_name);
  // Disconnects and stops the loop; the caller holds no lock.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Null when the loop could not be created or started (then every request fails).
  pa_threaded_mainloop* loop() const { return loop_; }

  // A ready context: the current one, or a new connection when there is none or the server went
  // away. The error is the server's text.
  std::expected<pa_context*, std::string> context_locked();
  // Waits until `op` is done and releases it. False when `op` is null, or it was cancelled or the
  // connection failed meanwhile.
  bool wait_locked(pa_operation* op);
  // Waits until `stream` is ready to use; false when it failed or was terminated.
  bool wait_ready_locked(pa_stream* stream);
  // The text of the context's last error ("no connection" without one).
  std::string error_locked() const;

 private:
  void drop_context_locked();

  std::string client_name_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Detaches the callbacks of `stream`, disconnects and releases it.
void release_stream_locked(pa_stream* stream);

}  // namespace voxlane::pulseaudio
