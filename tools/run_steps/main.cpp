// voxlane-run-steps: the steps of scripts/run that must decide as voxlane itself does (run_steps.h).
#include <cstdio>
#include <string>

#include "run_steps/run_steps.h"

// Picks a step by the first argument and the argument count, and returns that step's result as the
// exit code. A wrong name or count matches no branch and falls through to the usage text.
int main(int argc, char** argv) {
  namespace rs = voxlane::runsteps;
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "settings-server-url" && argc == 3) return rs::print_settings_server_url(argv[2]);
  if (op == "probe" && argc == 3) return rs::probe_own_server(argv[2]);
  if (op == "point-settings-at" && argc >= 4) {
    rs::PointOptions options;
    bool ok = true;
    // FILE and URL are argv[2] and argv[3], so options begin at 4. A --was or --keep-as that comes
    // last fails the i + 1 test and clears ok, so the settings file is not touched.
    for (int i = 4; i < argc && ok; ++i) {
      const std::string a = argv[i];
      if (a == "--check") options.check_only = true;
      else if (a == "--was" && i + 1 < argc) options.was = argv[++i];
      else if (a == "--keep-as" && i + 1 < argc) options.keep_as = argv[++i];
      else ok = false;
    }
    if (ok) return rs::point_settings_at(argv[2], argv[3], options);
  }
  std::fprintf(stderr,
               "usage: voxlane-run-steps settings-server-url FILE\n"
               "       voxlane-run-steps point-settings-at FILE URL [--was =URL] [--keep-as COPY] [--check]\n"
               "       voxlane-run-steps probe URL\n"
               "  The steps of scripts/run: the server_url a settings file gives (\"=URL\", nothing when none;\n"
               "  exit code 3 and why when voxlane cannot read it); setting it where it stands, while the file\n"
               "  still names what --was says (exit code 4 when it changed, 3 when it cannot be done), keeping\n"
               "  the file as it was in COPY; and whether a server of this account answers at URL (exit code 0;\n"
               "  2 when another account's socket could take the connection).\n");
  // Asking for help counts as success; whatever else gets here exits with 2.
  return op == "--help" ? 0 : 2;
}
