// voxlane-test-server: the loopback speech and account service for a newcomer's machine and for
// end-to-end tests. Prints its origin and the settings that point voxlane at it, then serves until
// it is stopped (SIGINT/SIGTERM). With --data-dir it keeps its accounts, tokens and port there, so
// that a restart still knows every session it handed out. Its control routes (/__test/*) exist
// only when a test hands it their secret with --control-token-file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "test_server/test_server.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The control secret from FILE: its first line, from a file that only its owner may read.
std::string read_control_token(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("--control-token-file: cannot read " + file);
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    throw std::runtime_error("--control-token-file: " + file + " may be read by others (make it 0600)");
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  if (!in && !in.eof()) throw std::runtime_error("--control-token-file: cannot read " + file);
  if (token.empty()) throw std::runtime_error("--control-token-file: " + file + " holds no secret");
  return token;
}
}  // namespace

int main(int argc, char** argv) {
  std::string email = "newcomer@example.com", plan = "free", token, port_file, data_dir, control_file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--email") email = next();
    else if (a == "--plan") plan = next();
    else if (a == "--token") token = next();
    else if (a == "--port-file") port_file = next();
    else if (a == "--data-dir") data_dir = next();
    else if (a == "--control-token-file") control_file = next();
    else if (a == "--port") {
      const std::string v = next();
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 1 || p > 65535) {
        std::fprintf(stderr, "voxlane-test-server: --port needs a number from 1 to 65535, not \"%s\"\n", v.c_str());
        return 2;
      }
      port = static_cast<int>(p);
    } else if (a == "--exit-with-parent") ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    else {
      std::fprintf(stderr,
                   "usage: voxlane-test-server [--email E] [--plan P] [--token T] [--port N] [--data-dir DIR]\n"
                   "                           [--port-file FILE] [--exit-with-parent] [--control-token-file FILE]\n"
                   "  Serves the speech and account service on 127.0.0.1 (port N, else an ephemeral one).\n"
                   "  --token T makes T a valid session token of the account E.\n"
                   "  --data-dir DIR keeps the accounts, tokens and port in DIR and reads them back at start.\n"
                   "  --control-token-file FILE opens the control routes (/__test/*) to requests whose\n"
                   "    X-Test-Control header holds the first line of FILE (a file only its owner may read).\n");
      return a == "--help" ? 0 : 2;
    }
  }
  // A large body (a speech request reads up to 20 MB) goes back to the system when it is freed:
  // a fixed threshold keeps the allocator from raising it and keeping such blocks in its arenas.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  try {
    const std::string control = control_file.empty() ? std::string() : read_control_token(control_file);
    // Without control routes nobody can read the requests: none is kept.
    voxlane::testserver::TestServer server({port, data_dir, control, !control.empty()});
    server.set_login_account({email, plan, true, nlohmann::json::object()});
    if (!token.empty()) server.add_token(token, {email, plan, true, nlohmann::json::object()});
    std::printf("voxlane-test-server listening on %s\n", server.url().c_str());
    std::printf("[api] server_url = \"%s\"\n", server.url().c_str());
    std::printf("update endpoint: %s\nupdate public key: %s\n", server.update_endpoint().c_str(),
                server.update_public_key().c_str());
    std::fflush(stdout);
    // Whole or not at all: the run script reads it as soon as it appears.
    if (!port_file.empty())
      if (auto ok = voxlane::files::atomic_write(port_file, std::to_string(server.port()) + "\n", 0600); !ok)
        std::fprintf(stderr, "voxlane-test-server: cannot write %s: %s\n", port_file.c_str(), ok.error().c_str());
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) ::pause();
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voxlane-test-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
