// The sanitized build's defaults for its runtime, linked into every program of
// a TAVLO_SANITIZE build (cmake/SanitizerDefaults.cmake). The runtime reads them
// before ASAN_OPTIONS, so they hold however a program starts (CTest, a test's
// child with options of its own, by hand), and ASAN_OPTIONS still wins for any
// option it names.
//
// intercept_tls_get_addr=0: the runtime GCC 12 ships records each thread's
// dynamic TLS blocks as it sees them through __tls_get_addr, and takes a block
// that begins 16 bytes into a page for one an older glibc allocated with a
// header of its size and start in the two words before it. Our glibc allocates
// the block with malloc, so those words are the allocator's own chunk header,
// and the leak check at exit scanned a range starting at the allocating stack's
// id (0x2c5f, with a size of 0x800001102): its tracer crashed ("Tracer caught
// signal 11") and failed a clean exit, in 8 of 308 exits of the real program,
// whose main thread's block of the sound library's now and then lands there.
// Every other block it records with no size, so it gives the check no roots:
// a block is a heap chunk the check reaches from its thread's static TLS.
extern "C" __attribute__((visibility("default"), used, no_sanitize_address)) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
