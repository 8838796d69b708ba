/* The scanning API's header is C: a C front end binds the same records and
 * function types (it reaches avapi.dll through a C++ shim of its own). */
#include <nyxel/avapi.h>

_Static_assert(sizeof(NxScanOptions) == NX_OPTIONS_SIZE, "NxScanOptions keeps its layout in C");

int nyxel_header_is_c(void) { return NX_RESULT_THREAT; }
