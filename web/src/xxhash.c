/* xxHash compiled in: the Debian package ships its source as the header. */
#define XXH_STATIC_LINKING_ONLY
#define XXH_IMPLEMENTATION
#include <xxhash.h>
