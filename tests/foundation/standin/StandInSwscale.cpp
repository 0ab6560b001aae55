// A libswscale.so.8 that exports every function the loader binds except
// sws_scale, for the loader's binding failure.
#include "FFApiLists.h"

#define sws_scale sws_scale_left_out
#define STANDIN_EXPORT(name) extern "C" __attribute__((visibility("default"))) void name() {}
FF_SWSCALE_FUNCS(STANDIN_EXPORT)
