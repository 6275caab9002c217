/*
 * Gives the platform tests readable failure output, short builders for input events and a way to
 * empty a queue without waiting.
 */
#pragma once
#include <ostream>
#include <vector>

#include "platform/key_monitor.h"
#include "platform/key_names.h"

namespace voxlane::platform {

inline void PrintTo(const KeyId& k, std::ostream* os) {
  auto name = key_to_name(k);
  *os << (name ? *name : "other:" + std::to_string(k.code));
}

inline void PrintTo(KeyMonitorEvent e, std::ostream* os) {
  // Indexed by the enum's number, so the order must match KeyMonitorEvent.
  const char* names[] = {"ComboDown", "ComboUp", "Escape", "WrongAlt"};
  *os << names[int(e)];
}

inline InputEvent P(Key k) { return {InputEvent::Kind::Press, KeyId::named(k)}; }
inline InputEvent R(Key k) { return {InputEvent::Kind::Release, KeyId::named(k)}; }
inline InputEvent P(std::uint32_t other) { return {InputEvent::Kind::Press, KeyId::other(other)}; }
inline InputEvent R(std::uint32_t other) { return {InputEvent::Kind::Release, KeyId::other(other)}; }
inline InputEvent Mouse() { return {InputEvent::Kind::Mouse, KeyId{}}; }

// T cannot be deduced from the nested Receiver type, so callers name it, as in drain<E>(rx).
template <class T>
std::vector<T> drain(typename Channel<T>::Receiver& rx) {
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

}  // namespace voxlane::platform
