// The TLS layer's trace stream and the cryptographic library's trace target.
#pragma once

#include <atomic>
#include <cstdio>

extern std::atomic<FILE*> sssltf;  // the layer's lines; null writes to standard error
extern std::atomic<FILE*> frk_tf;  // where the library's own lines go; null until set
