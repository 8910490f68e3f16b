// Under ThreadSanitizer only.  GLib, GIO and libsoup are not instrumented:
// their own threads (GLib's worker, which runs the file monitor; the pool's
// workers; GIO's resolver) hand data over through GLib's futex-based locks,
// which the sanitizer cannot see, so it reports races inside those
// libraries that are none.  What those libraries do themselves is left
// out; our own code hands data over through locks and atomics it sees, and
// its races still show.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libsoup-3.0.so.0\n";
}
#endif
