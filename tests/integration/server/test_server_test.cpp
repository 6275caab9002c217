// The loopback server recognises real speech: flite speaks a sentence, opusenc makes it Ogg Opus,
// and the speech request gets the words back.
#include <cstdlib>

#include "server/account.h"
#include "server/stt.h"
#include "server_it.h"

using namespace voxlane;
using namespace voxlane::server;
using TestServerSpeech = voxlane::server::testing::ServerIt;

TEST_F(TestServerSpeech, RecognisesAFliteSentenceSentAsOggOpus) {
  const auto wav = base_ / "speech.wav";
  const auto ogg = base_ / "speech.ogg";
  const std::string cmd = "flite -voice slt -t 'the quick brown fox jumps over the lazy dog' -o '" + wav.string() +
                          "' && opusenc --quiet --bitrate 24 '" + wav.string() + "' '" + ogg.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "flite and opusenc (opus-tools) are needed";
  configure();
  sign_in();
  auto r = transcribe(read_text(ogg), 2.9);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "the quick brown fox jumps over the lazy dog");
  ASSERT_TRUE(r->diagnostics);
  EXPECT_EQ(r->diagnostics->stt_model, "test-sphinx");

  RecordingEventSink events;
  auto usage = cmd_get_usage(events);
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["total_requests"], 1);
  EXPECT_GT((*usage)["total_audio_duration_ms"].get<int>(), 2000);
}

TEST_F(TestServerSpeech, AnswersUndecodableAudioWithAMessage) {
  configure();
  sign_in();
  auto r = transcribe("not an ogg file", 1.0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("not an Ogg Opus file")) << r.error();
}
