// libzmq is not built for ThreadSanitizer: the hand-over of messages between its I/O threads and the
// application through its lock-free pipes is invisible to the sanitizer and shows as races inside it.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }
