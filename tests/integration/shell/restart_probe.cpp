// restart_probe DIR ARGS...: holds the single-instance lock in DIR, starts the shell and restarts
// the process; the new image reports its process id, its single-instance role and its arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk_shell.h"

using namespace voxlane::shell;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto instance = SingleInstance::acquire(argv[1], "probe");
  if (!instance) return 3;
  if (std::getenv("VOXLANE_PROBE_RESTARTED")) {
    std::string args;
    for (int i = 2; i < argc; ++i) args += (i > 2 ? " " : "") + std::string(argv[i]);
    std::printf("restarted pid=%d role=%s args=%s\n", static_cast<int>(::getpid()),
                (*instance)->role() == SingleInstance::Role::Primary ? "primary" : "secondary", args.c_str());
    return 0;
  }
  std::printf("started pid=%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  ShellConfig c;
  c.argv.assign(argv, argv + argc);
  c.single_instance = std::move(*instance);
  c.serve = [](std::string_view) { return std::nullopt; };
  auto shell = GtkShell::create(std::move(c));
  if (!shell) return 4;
  ::setenv("VOXLANE_PROBE_RESTARTED", "1", 1);
  (*shell)->restart();
}
