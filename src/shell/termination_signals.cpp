#include "shell/termination_signals.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

namespace voxlane::shell {

void handle_termination_signals(std::function<void()> handler) {
  // GLib turns the signal into a main-loop event, so the handler runs on the main loop like any
  // other work; the signal's default action no longer ends the process.
  auto* kept = new std::function<void()>(std::move(handler));  // lives as long as the process
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        kept);
  }
  // GLib watches no SIGQUIT (Ctrl+\ in the terminal that started the program): it is passed on
  // as SIGTERM.
  struct sigaction quit {};
  quit.sa_handler = [](int) { ::kill(::getpid(), SIGTERM); };
  sigemptyset(&quit.sa_mask);
  quit.sa_flags = SA_RESTART;
  ::sigaction(SIGQUIT, &quit, nullptr);
}

}  // namespace voxlane::shell
