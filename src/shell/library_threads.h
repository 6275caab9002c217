#pragma once
// Library threads that run code of ours only where the library lets us in, prepared for the crash
// path from there (threads::prepare_library_thread: the fault signals let through, an alternate
// signal stack).
namespace voxlane::shell {

// GDBus carries every connection's messages of the process on one thread of its own ("gdbus"),
// which has no alternate signal stack: a fault there on a smashed or exhausted stack would end the
// process without the crash path. A filter on the session bus, which GDBus runs on that thread for
// each message and which passes every message on unchanged, prepares it with the first message.
// Nothing happens without a session bus.
void prepare_gdbus_thread();

}  // namespace voxlane::shell
