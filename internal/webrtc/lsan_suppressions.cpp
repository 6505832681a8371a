// Leaks of the libraries under the WebRTC layer that LeakSanitizer would
// report at the exit of every program using it.
#if defined(__SANITIZE_ADDRESS__)
// GLib drops a 16 KiB table allocated in its library constructor (its quark
// table grows by copying) and LeakSanitizer reports it at exit of every
// program that loads GStreamer. Only allocations made during library
// initialisation are suppressed. Seeing that needs full unwinding on malloc
// (GLib is built without frame pointers); the programs that create
// pipelines under the sanitizer (the WebRTC tests) turn it on themselves,
// since it slows every allocation of the whole program.
// OpenSSL's per-thread random contexts made on the DTLS element's threads are
// freed only when those threads end, which can be after the exit check.
// usrsctp (inside the SCTP elements) keeps a buffer of its last association
// past the exit check now and then (one 128 KiB block, once); growth with the
// number of sessions is what the soak's live-heap bound watches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libgstdtls.so\nleak:RAND_get0_public\nleak:libgstsctp.so\n";
}
#endif
