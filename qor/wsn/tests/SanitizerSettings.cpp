// libzmq is not built with the thread sanitizer, so the synchronisation of its queues is invisible to it:
// reads of message bytes that libzmq's I/O threads received, and the release of buffers sent without a
// copy (freed on those threads), would be reported as races. The sanitizer
// reads this from the executable only, so test programs that use ZeroMQ link it (target
// qor-tsan-settings).
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n";
}
