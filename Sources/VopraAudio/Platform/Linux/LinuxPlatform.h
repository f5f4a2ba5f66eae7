#pragma once
// The real providers on Linux: the sound server for hardware and engines, FFmpeg for recordings, the
// system clock. Listeners are delivered on `mainQueue`.

#include "Platform/Platform.h"

namespace vopra {

PlatformProviders makeLinuxPlatform(Executor mainQueue);

} // namespace vopra
