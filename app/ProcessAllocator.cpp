// The settings of the process allocator (jemalloc), linked into every
// program that uses it.
//
// A run over many inputs starts and ends decoders, each on threads of its
// own, all the way through. By default jemalloc returns freed pages only
// while the arena that holds them is in use, ten seconds after they were
// freed: the frame pools of decoders that had ended stayed resident, and a
// re-encode of 50 pieces of a 1080p file peaked 0.7-0.9 GB above one piece.
// Its own background threads return them a second after they are freed.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}
