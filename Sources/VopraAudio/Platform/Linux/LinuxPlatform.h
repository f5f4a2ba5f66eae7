#pragma once
// The real audio providers on Linux: the sound server for hardware, engines and access, FFmpeg for
// recordings, the system clock. Listeners are delivered on `mainQueue`. The desktop's (accessibility,
// workspace, session reports) are the program's to add.

#include "Platform/Platform.h"

namespace vopra {

Platform makeLinuxPlatform(Executor mainQueue);

} // namespace vopra
