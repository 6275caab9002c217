#pragma once
// What the capture callbacks do with each block: conversion to float, downmix to mono, the
// bounded sample buffer the live encoder drains, and the 128-value level history of the pill.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/capture_backend.h"

namespace voxlane::audio {

inline constexpr std::size_t kLevelCount = 128;

// Mono 32-bit samples at the device rate that the encoder has not taken yet.
struct SampleBuffer {
  std::mutex mu;
  std::vector<float> samples;
};

// The level history: 128 values from 0 to 1, oldest first, newest last.
struct LevelHistory {
  std::mutex mu;
  std::array<float, kLevelCount> values{};
};

// A value shared with a capture callback under its own mutex.
template <class T>
struct Guarded {
  std::mutex mu;
  T value{};
};

struct CaptureContext {
  std::shared_ptr<SampleBuffer> buffer;
  std::shared_ptr<LevelHistory> levels;
  std::uint32_t channels = 1;
  std::uint64_t max_buffered = 0;  // device rate x 60
};

// Block conversion to 32-bit floats: I16 x / 32768, U16 (x - 32768) / 32768.
std::vector<float> convert_i16(std::span<const std::int16_t> in);
std::vector<float> convert_u16(std::span<const std::uint16_t> in);

// Groups of `channels` samples, each summed in order and divided by `channels`; a shorter last
// group is divided by the full count too. `channels` must be above 1.
std::vector<float> downmix_to_mono(std::span<const float> block, std::uint32_t channels);

// min(1, 5 x RMS) over `block`; 0 for an empty block and 1 when the result is not a number.
float block_level(std::span<const float> block);

// The recorder's data path for one converted interleaved block: mono samples into the buffer
// (what does not fit below max_buffered is dropped), then one new level into the history.
void push_input_samples(std::span<const float> block, const CaptureContext& ctx);

// Converts a raw block of `format` and pushes it. Only I16, U16 and F32 reach here.
void on_recorder_data(SampleFormat format, const void* data, std::size_t samples, const CaptureContext& ctx);

// Logs "Audio stream error: {}" and raises the worker's stream-error flag.
void on_recorder_stream_error(const std::string& error, std::atomic<bool>& stream_error);

}  // namespace voxlane::audio
