// Under AddressSanitizer only.  libsoup 3.2 keeps one reference too many to
// the socket of every connection it accepts, so each one shows as a leak at
// exit, also when the client closed long before.  Only sockets made by
// g_socket_accept() are left out; the host's own allocations still count.
// The full unwinder is needed to see that frame through GLib, which is built
// without frame pointers.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char *__lsan_default_suppressions() {
  return "leak:g_socket_accept\n";
}
#endif
