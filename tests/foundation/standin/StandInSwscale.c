/* A libswscale.so.8 that lacks sws_scale, for the loader's binding failure. */
unsigned swscale_version(void) { return (8u << 16) | (3u << 8) | 100u; }
const char* swscale_configuration(void) { return ""; }
const char* swscale_license(void) { return "LGPL"; }
