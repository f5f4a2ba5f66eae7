#pragma once
// Every provider the components use, in one object: `main` builds the Linux one, tests build their own,
// and it is handed down to each component that talks to the system. A member left as it is keeps the
// stand-in for "nothing there": the hardware reports that no sound server runs, engines fail to start,
// writers cannot be created, the clock is the system clock, privacy answers as without a sound server,
// the process is not trusted for accessibility, no application runs, and session reports come from the
// system log tool.

#include "Platform/AacFileWriter.h"
#include "Platform/Access.h"
#include "Platform/Clock.h"
#include "Platform/DesktopTree.h"
#include "Platform/DeviceDirectory.h"
#include "Platform/Facade/AVAssetWriter.h"
#include "Platform/Facade/AVAudioEngine.h"
#include "Platform/Facade/Accessibility.h"
#include "Platform/Facade/AudioHardware.h"
#include "Platform/Facade/LogStreamSource.h"
#include "Platform/Facade/Privacy.h"
#include "Platform/InputStream.h"
#include "Platform/OutputMonitor.h"
#include "Platform/SessionReportSource.h"
#include "Platform/Workspace.h"

#include <functional>
#include <memory>
#include <string>

namespace vopra {

using AudioEngineFactory = std::function<std::shared_ptr<AVAudioEngine>()>;
// Throws PlatformErrorException when the writer cannot be created (an unknown file type, a location that
// is not a file path).
using AssetWriterFactory =
    std::function<std::shared_ptr<AVAssetWriter>(const std::string& outputURL, const std::string& fileType)>;

std::shared_ptr<AudioHardware> makeAbsentAudioHardware();
AudioEngineFactory absentAudioEngines();
AssetWriterFactory absentAssetWriters();
std::shared_ptr<Privacy> makeAbsentPrivacy();
std::shared_ptr<Accessibility> makeAbsentAccessibility();

struct Platform {
    std::shared_ptr<AudioHardware> hardware = makeAbsentAudioHardware();
    AudioEngineFactory makeEngine = absentAudioEngines();
    AssetWriterFactory makeWriter = absentAssetWriters();
    std::shared_ptr<Clock> clock = makeSystemClock();
    std::shared_ptr<Privacy> privacy = makeAbsentPrivacy();
    std::shared_ptr<Accessibility> accessibility = makeAbsentAccessibility();
    std::shared_ptr<Workspace> workspace = std::make_shared<NoWorkspace>();
    SessionReportSourceFactory sessionReports = [] { return std::make_unique<LogStreamSource>(); };
    // Where the components' strands run: the shared pool, or a test's own queue, which the test can then
    // drain until nothing is left to do.
    Executor executor = sharedPool().get_executor();
    // Where the session's strand runs, and with it the audio path: the audio thread, which nothing else
    // uses (a test's queue in tests).
    Executor audioExecutor = audioPool().get_executor();
    // Where the strands of components that mostly call devices run (captures, monitors): their calls may
    // wait on the server for seconds, so never beside the commands or the audio.
    Executor deviceExecutor = blockingPool().get_executor();
    std::string name = "none"; // written once at start, so a log says which providers ran
};

// The backends a provider brings; the facade is assembled over them in one place, `makePlatform`.
struct PlatformBackends {
    std::shared_ptr<DeviceDirectory> devices;
    std::shared_ptr<OutputMonitors> outputMonitors;
    std::shared_ptr<InputStreams> inputStreams;
    AacFileWriterFactory aacFiles;
    std::shared_ptr<Access> access;       // none: answers as without a sound server
    std::shared_ptr<DesktopTree> desktop; // none: no desktop, not trusted
};

// The facade's hardware, engines, writers, privacy and accessibility over `backends` (hardware listeners
// run on `mainQueue`); the other members keep their stand-ins until the provider sets them.
Platform makePlatform(const PlatformBackends& backends, Executor mainQueue);
// The facade's asset writers over an AAC file backend, for a provider that brings no other audio backend.
AssetWriterFactory assetWritersOver(AacFileWriterFactory files);

} // namespace vopra
