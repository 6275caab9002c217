#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/thread.h"
#include "platform/x11/display.h"
#include "platform/x11/x11.h"

namespace voxlane::platform::x11 {
namespace {

const char* const kTarget = "voxlane_lib::platform::injector";

// Owns CLIPBOARD and PRIMARY through an unmapped window on a connection and thread of its own, and
// answers every request for the text on each until another client takes that selection. PRIMARY is
// what terminal emulators paste on Shift+Insert. The thread lives as long as the process, so the
// text stays pasteable after the paste.
class ClipboardOwner final : public ClipboardWriter {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    std::unique_lock lk(mu_);
    if (!started_) {
      if (auto ok = start_locked(); !ok) return ok;
    }
    if (dead_) return std::unexpected(std::string("the clipboard owner lost its X connection"));
    if (text.size() > max_bytes_)
      return std::unexpected("the text is too long for the clipboard (" + std::to_string(text.size()) + " bytes)");
    const std::uint64_t id = ++requested_;
    pending_ = std::string(text);
    std::uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) != sizeof one)
      return std::unexpected(std::string("cannot wake the clipboard owner"));
    if (!done_cv_.wait_for(lk, std::chrono::seconds(3), [&] { return answered_ >= id || dead_; }))
      return std::unexpected(std::string("the clipboard owner did not answer"));
    if (answered_ < id) return std::unexpected(std::string("the clipboard owner lost its X connection"));
    if (!answer_.empty()) return std::unexpected(answer_);
    return {};
  }

  bool wait_until_taken(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (requested_ == 0) return false;
    const std::uint64_t id = requested_;
    return done_cv_.wait_for(lk, timeout, [&] { return taken_ >= id || dead_; }) && taken_ >= id;
  }

 private:
  std::expected<void, std::string> start_locked() {
    auto opened = open_display();
    if (!opened) return std::unexpected(opened.error());
    Display* dpy = opened->get();
    window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy, "TARGETS", False);
    utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
    text_atom_ = XInternAtom(dpy, "TEXT", False);
    mime_utf8_ = XInternAtom(dpy, "text/plain;charset=utf-8", False);
    long max_words = XExtendedMaxRequestSize(dpy);
    if (max_words == 0) max_words = XMaxRequestSize(dpy);
    max_bytes_ = static_cast<std::size_t>(max_words) * 4 - 1024;
    XSync(dpy, False);
    if (auto err = take_error(dpy); !err.empty()) return std::unexpected("cannot create the clipboard window: " + err);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return std::unexpected(std::string("cannot create the clipboard owner's wake-up"));
    dpy_ = std::move(*opened);
    threads::start("clipboard-owner", [this] {
      try {
        serve();
      } catch (const std::exception& e) {
        log::get(kTarget)->error("Clipboard owner failed: {}", e.what());
      }
      std::lock_guard lk(mu_);
      dead_ = true;
      done_cv_.notify_all();
    }).detach();
    started_ = true;
    return {};
  }

  void serve() {
    Display* dpy = dpy_.get();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
        // A clear from before our latest take-over says nothing: ask the server who owns it now.
        if (ev.type == SelectionClear && XGetSelectionOwner(dpy, ev.xselectionclear.selection) != window_) {
          if (ev.xselectionclear.selection == clipboard_) {
            owns_clipboard_ = false;
            mark_taken();  // a clipboard manager (or the next copy) serves the clipboard now
          }
          if (ev.xselectionclear.selection == XA_PRIMARY) owns_primary_ = false;
          if (!owns_clipboard_ && !owns_primary_) text_.clear();
        }
      }
      if (connection_lost(dpy)) {
        log::get(kTarget)->warn("Clipboard owner: the connection to the X server was lost");
        return;
      }
      poll(fds, 2, -1);
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = read(wake_fd_, &n, sizeof n);
        take_ownership(dpy);
      }
    }
  }

  void take_ownership(Display* dpy) {
    std::string text;
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      text = std::move(pending_);
      id = requested_;
    }
    text_ = std::move(text);
    serving_ = id;
    XSetSelectionOwner(dpy, clipboard_, window_, CurrentTime);
    owns_clipboard_ = XGetSelectionOwner(dpy, clipboard_) == window_;
    XSetSelectionOwner(dpy, XA_PRIMARY, window_, CurrentTime);
    owns_primary_ = XGetSelectionOwner(dpy, XA_PRIMARY) == window_;
    std::string err = take_error(dpy);
    std::lock_guard lk(mu_);
    answered_ = id;
    // PRIMARY is a second way in for terminals; only CLIPBOARD is required.
    answer_ = !err.empty()      ? "cannot own the CLIPBOARD selection: " + err
              : owns_clipboard_ ? std::string()
                                : std::string("another client kept the CLIPBOARD selection");
    done_cv_.notify_all();
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* dpy = dpy_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    const Atom property = req.property != None ? req.property : req.target;  // obsolete clients
    const bool ours =
        (req.selection == clipboard_ && owns_clipboard_) || (req.selection == XA_PRIMARY && owns_primary_);
    if (ours) {
      if (req.target == targets_) {
        Atom list[] = {targets_, utf8_, mime_utf8_, text_atom_, XA_STRING};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 5);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == mime_utf8_ || req.target == text_atom_) {
        const Atom type = req.target == text_atom_ ? utf8_ : req.target;
        XChangeProperty(dpy, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
        reply.property = property;
      } else if (req.target == XA_STRING) {
        std::string latin1 = utf8_to_latin1(text_);
        XChangeProperty(dpy, req.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
        reply.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XSync(dpy, False);
    const bool delivered = take_error(dpy).empty();  // a requestor that went away meanwhile is no fault of ours
    // The text itself has reached the requestor (the property is on its window): it no longer
    // needs this process.
    if (delivered && reply.property != None && req.target != targets_) mark_taken();
  }

  void mark_taken() {
    std::lock_guard lk(mu_);
    taken_ = std::max(taken_, serving_);
    done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool started_ = false;
  bool dead_ = false;
  std::string pending_;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
  std::string answer_;
  std::uint64_t taken_ = 0;  // the latest text fetched by a client, or whose selection another took
  std::size_t max_bytes_ = 0;
  int wake_fd_ = -1;
  // Touched only by the owner thread once it runs.
  DisplayPtr dpy_;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_atom_ = 0, mime_utf8_ = 0;
  std::string text_;
  std::uint64_t serving_ = 0;  // which set_text text_ holds
  bool owns_clipboard_ = false, owns_primary_ = false;
};

ClipboardOwner& clipboard_owner() {
  static auto* owner = new ClipboardOwner();  // serves the text for the life of the process
  return *owner;
}

}  // namespace

ClipboardWriter& system_clipboard() { return clipboard_owner(); }

bool wait_until_clipboard_text_taken(std::chrono::milliseconds timeout) {
  return clipboard_owner().wait_until_taken(timeout);
}

}  // namespace voxlane::platform::x11
