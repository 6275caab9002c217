/*
 * Runs update checks, installs and the background check loop against a loopback server that serves
 * a chosen offer. A test builds an offer, hands it to the server, and runs the command with
 * settings whose endpoint and key come from that same server. The outcome is read back from the
 * returned value, from the calls and events the fake app recorded, and from the log. The package
 * is a real shell script, so a marker file on disk tells whether it ran. The loop runs on its own
 * thread under a fake clock, so hours pass without waiting.
 */
#include <thread>

#include "server/update.h"
#include "server/util.h"
#include "server_it.h"

using namespace voxlane;
using namespace voxlane::server;
using J = nlohmann::json;
using PackageOffer = voxlane::testserver::UpdateOffer;

class Update : public voxlane::server::testing::ServerIt {
 protected:
  // With 0.7.11 as the running version, the default offer of 0.7.12 is newer and an offer of
  // 0.7.11 is not.
  UpdaterSettings settings() const {
    return {server.update_endpoint(), server.update_public_key(), "0.7.11", "linux-x86_64"};
  }
  // A package that is a small installer: it leaves a marker file behind when it runs.
  PackageOffer offer(std::string version = "0.7.12") {
    // Set here, so a test must call offer() before installer_ran(); until then the path is empty
    // and no file is ever found.
    marker_ = base_ / "installer-ran";
    return {version, "Faster.", "#!/bin/sh\necho ran > '" + marker_.string() + "'\n"};
  }
  // Polls because the installer is a process of its own and may write its marker after the command
  // has returned. A false answer takes the full 400 x 10 ms, about 4 s.
  bool installer_ran() const {
    for (int i = 0; i < 400; ++i) {
      if (std::filesystem::exists(marker_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::filesystem::path marker_;
  voxlane::server::testing::FakeApp app;
};

TEST(VersionNewer, ComparesDottedNumbers) {
  struct Case {
    const char* offered;
    const char* current;
    bool want;
  };
  // Parts compare as numbers, so 0.10.0 beats 0.9.9 although it sorts lower as text. A pre-release
  // ranks below its release, a leading v is ignored, and text without a number is never newer.
  const Case cases[] = {{"0.7.12", "0.7.11", true},    {"0.7.11", "0.7.11", false}, {"0.7.10", "0.7.11", false},
                        {"0.10.0", "0.9.9", true},     {"1.0", "0.9.9", true},      {"1.0.0", "1.0.0-rc1", true},
                        {"1.0.0-rc1", "1.0.0", false}, {"v0.8.0", "0.7.11", true},  {"banana", "0.7.11", false}};
  for (const auto& c : cases)
    EXPECT_EQ(version_newer(c.offered, c.current), c.want) << c.offered << " vs " << c.current;
}

TEST_F(Update, CheckReportsOnlyNewerOffers) {
  // No offer is set yet: that is a success holding JSON null, not an error.
  EXPECT_EQ(cmd_check_update(settings()).value(), J(nullptr));
  auto o = offer();
  server.set_update(o);
  EXPECT_EQ(cmd_check_update(settings()).value(), (J{{"version", "0.7.12"}, {"body", "Faster."}}));
  o.notes.reset();
  server.set_update(o);
  EXPECT_EQ(cmd_check_update(settings()).value(), (J{{"version", "0.7.12"}, {"body", nullptr}}));
  server.set_update(offer("0.7.11"));
  EXPECT_EQ(cmd_check_update(settings()).value(), J(nullptr));

  // The recorded path shows the target and the current version from the settings filled into the
  // endpoint.
  auto recs = server.requests("GET", "/update/linux-x86_64/0.7.11");
  ASSERT_FALSE(recs.empty());
  UpdaterSettings bad = settings();
  bad.public_key = "not a key";
  EXPECT_EQ(cmd_check_update(bad).error(), "Updater init failed: invalid update public key");
  bad.public_key.clear();  // a build without a key: updates are off, and the log says why
  EXPECT_EQ(cmd_check_update(bad).error(), "Updater init failed: no update public key was built in");
  EXPECT_EQ(cmd_check_update(bad).error(), "Updater init failed: no update public key was built in");
  // Starts again from good settings, so the key passes and the failure comes from the request
  // itself.
  bad = settings();
  bad.endpoint = testserver::TestServer::refused_url() + "/update/{{target}}/{{current_version}}";
  EXPECT_TRUE(cmd_check_update(bad).error().starts_with("Update check failed: "));

  // The page shows "Check failed" alone: each new reason is logged once.
  const std::string prefix = "warning|voxlane_lib|Update check from the dashboard failed: ";
  EXPECT_EQ(log_count(prefix + "Updater init failed: invalid update public key"), 1);
  EXPECT_EQ(log_count(prefix + "Updater init failed: no update public key was built in"), 1);
  EXPECT_EQ(log_count(prefix + "Update check failed: "), 1);
  // After a check that worked, the same failure is news again.
  bad.public_key.clear();
  ASSERT_TRUE(cmd_check_update(settings()));
  EXPECT_FALSE(cmd_check_update(bad));
  // One line for the two identical failures above, and one for the failure after the success.
  EXPECT_EQ(log_count(prefix + "Updater init failed: no update public key was built in"), 2);
}

TEST_F(Update, InstallVerifiesStartsTheInstallerThenEndsTheProcess) {
  auto o = offer();
  server.set_update(o);
  ASSERT_TRUE(cmd_install_update(app, settings()));
  EXPECT_TRUE(installer_ran());
  // The fake app records the exit instead of ending the process, which lets the test look at what
  // happened.
  EXPECT_EQ(app.calls, std::vector<std::string>{"exit:0"});
  ASSERT_FALSE(app.events.empty());
  EXPECT_EQ(app.events.back().first, "update-download-progress");
  EXPECT_EQ(app.events.back().second, (J{{"downloaded", o.package.size()}, {"total", o.package.size()}}));
  EXPECT_EQ(log_count("info|voxlane_lib|Update download complete, ready to install"), 1);
  EXPECT_EQ(server.requests("GET", "/update/package")[0].header("Accept"), "application/octet-stream");
}

TEST_F(Update, ProgressWithoutAnnouncedLengthCarriesNullTotal) {
  auto o = offer();
  // The script ends in a newline, so the filler becomes one long shell comment and the package
  // still runs.
  o.package += std::string(200000, '#');  // more than one read of the client's buffer
  o.chunked = true;
  server.set_update(o);
  ASSERT_TRUE(cmd_install_update(app, settings()));
  ASSERT_GT(app.events.size(), 1u);
  // Starting from 0 with a strict comparison, the first event too must report at least one byte.
  std::uint64_t last = 0;
  for (const auto& [name, payload] : app.events) {
    EXPECT_EQ(payload["total"], nullptr);
    EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), last);
    last = payload["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, o.package.size());
}

TEST_F(Update, RefusesPackagesThatDoNotVerifyAndRunsNothing) {
  struct Case {
    const char* name;
    void (*fault)(PackageOffer&);
    std::string error;
  };
  const Case cases[] = {
      {"tampered", [](PackageOffer& o) { o.tamper_package = true; },
       "Update install failed: signature: signature verification failed"},
      {"wrong key id", [](PackageOffer& o) { o.wrong_key_id = true; },
       "Update install failed: signature: signature key id does not match the public key"},
      {"trusted comment changed", [](PackageOffer& o) { o.change_trusted_comment = true; },
       "Update install failed: signature: trusted comment verification failed"},
      {"404", [](PackageOffer& o) { o.missing_package = true; },
       "Update install failed: Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    // A fresh offer for each case, so the faults do not add up.
    auto o = offer();
    c.fault(o);
    server.set_update(o);
    auto r = cmd_install_update(app, settings());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Checked once after all cases: every offer writes the same marker, so a single wait covers them
  // all.
  EXPECT_FALSE(installer_ran());
  EXPECT_TRUE(app.calls.empty());

  // Installing without an offer is an error, whereas a check without one returns null.
  server.set_update(std::nullopt);
  EXPECT_EQ(cmd_install_update(app, settings()).error(), "No update available");
}

TEST_F(Update, RefusesPackagesAboveTheSizeCapWhileDownloading) {
  for (const bool chunked : {false, true}) {
    // Events of the round before would otherwise count against this one.
    app.events.clear();
    auto o = offer();
    o.package += std::string(100000, '#');
    o.chunked = chunked;
    server.set_update(o);
    UpdaterSettings capped = settings();
    capped.max_package_bytes = 5000;
    auto r = cmd_install_update(app, capped);
    ASSERT_FALSE(r) << chunked;
    EXPECT_EQ(r.error(), "Update install failed: response body larger than 5000 bytes") << chunked;
    // An announced size is refused before a byte is kept; a chunked body stops at the cap.
    for (const auto& [name, payload] : app.events) EXPECT_LE(payload["downloaded"].get<std::uint64_t>(), 5000u);
    if (!chunked) {
      EXPECT_TRUE(app.events.empty());
    }
  }
  // Must come before the install below, which succeeds and records an exit.
  EXPECT_TRUE(app.calls.empty());

  auto o = offer();
  server.set_update(o);
  UpdaterSettings exact = settings();
  // The cap is inclusive: a package of exactly that size is accepted.
  exact.max_package_bytes = o.package.size();
  ASSERT_TRUE(cmd_install_update(app, exact));
  EXPECT_TRUE(installer_ran());
}

// The build setting holds the Base64 of the key file; the file's text and its key line still work.
TEST(UpdateKey, EveryFormOfThePublicKeyIsAccepted) {
  const auto key = testserver::SigningKey::generate();
  const std::string line = key.public_key_text();
  const std::string file = "untrusted comment: minisign public key 1234ABCD\n" + line + "\n";
  const std::string signature = key.sign("package bytes", "timestamp:1\tfile:pkg");
  for (const std::string& form : {line, file, detail::to_base64(file), detail::to_base64(file) + "\n"}) {
    EXPECT_TRUE(Updater::create({"https://x.test/{{target}}", form})) << form;
    EXPECT_TRUE(verify_minisign("package bytes", signature, form)) << form;
    // One changed byte must fail in every form, which shows that the key was really used and not
    // just parsed.
    EXPECT_FALSE(verify_minisign("package bytez", signature, form)) << form;
  }
  // The Base64 decodes and the comment line is there, but the second line is no key.
  EXPECT_FALSE(Updater::create({"https://x.test/{{target}}", detail::to_base64("untrusted comment: x\nnot a key\n")}));
}

TEST_F(Update, LoopChecksAfterFiveSecondsAndThenEveryFourHours) {
  FakeClock clock;
  server.set_update(offer());
  std::stop_source stop;
  std::thread loop([&] { update_check_loop(app, settings(), clock, stop.get_token()); });
  // The loop's thread adds events while the test reads them, hence the lock.
  auto offers = [&] {
    std::lock_guard lk(app.mu);
    return app.events.size();
  };
  auto wait_until = [](auto pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  // The clock may move only once the loop is asleep; advanced earlier, the 5 s would be over
  // before the wait began.
  clock.wait_for_sleepers(1);  // the first wait of 5 s
  EXPECT_EQ(offers(), 0u);
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(wait_until([&] { return offers() == 1; }));
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; }));  // now waiting 14400 s
  // One second short of 14400 s, so no second check may have run yet; the next second brings it.
  clock.advance(std::chrono::seconds(14399));
  EXPECT_EQ(offers(), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(wait_until([&] { return offers() == 2; }));  // an offer that stays is announced again
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; }));
  // Stop is requested before the clock moves, so the loop finds it set on waking and makes no
  // third check, as the log count of 2 confirms.
  stop.request_stop();
  clock.advance(std::chrono::seconds(14400));
  loop.join();
  EXPECT_EQ(app.events[0].first, "update-available");
  EXPECT_EQ(log_count("info|voxlane_lib|Update available: 0.7.12"), 2);
}

TEST_F(Update, LoopEndsWhenTheUpdaterCannotBeCreated) {
  FakeClock clock;
  UpdaterSettings bad = settings();
  bad.public_key = "";
  // An empty stop token can never request a stop, so the join returns only if the loop ends by
  // itself.
  std::thread loop([&] { update_check_loop(app, bad, clock, {}); });
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(5));
  loop.join();
  EXPECT_EQ(log_count("warning|voxlane_lib|Updater init failed: "), 1);
}
