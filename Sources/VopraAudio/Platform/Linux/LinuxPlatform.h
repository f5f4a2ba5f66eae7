#pragma once
// The real providers on Linux, the whole platform: the sound server for hardware, engines, access and
// session reports, FFmpeg for recordings, AT-SPI for the desktop, the system clock. Listeners are
// delivered on `mainQueue`.

#include "Platform/Platform.h"

namespace vopra {

Platform makeLinuxPlatform(Executor mainQueue);

} // namespace vopra
