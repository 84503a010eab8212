// A library the sanitizer defaults' test loads at run time: loaded after
// start-up, its thread-local slot is dynamic TLS, a block glibc allocates with
// malloc on each thread's first use.
namespace {
thread_local void* tSlot = nullptr;
}

extern "C" __attribute__((visibility("default"))) void** tavloDynamicTlsSlot() { return &tSlot; }
