#pragma once
// Speech made on the spot with flite (voice slt), read back with libsndfile.
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace voxlane::audio::testing {

inline bool make_speech_wav(const std::filesystem::path& out, const std::string& text) {
  const std::string cmd = "flite -voice slt -t '" + text + "' -o '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(out);
}

// Mono samples of a WAV file and its rate; empty on failure.
inline std::vector<float> read_wav(const std::filesystem::path& path, std::uint32_t& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  rate = static_cast<std::uint32_t>(info.samplerate);
  if (info.channels == 1) return frames;
  std::vector<float> mono;
  for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(info.channels)) mono.push_back(frames[i]);
  return mono;
}

}  // namespace voxlane::audio::testing
