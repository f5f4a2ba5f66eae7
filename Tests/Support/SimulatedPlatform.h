#pragma once
// Every simulated provider in one object; `platform()` is what a test hands to the components it builds.
//
//     asio::io_context mainQueue;
//     SimulatedPlatform sim(mainQueue.get_executor());
//     auto mic = sim.hardware->addDevice({.name = "Mic"});
//     sim.hardware->setDefaultInputDevice(mic);
//     MicrophoneCapture capture(sim.platform(), format);

#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Facade/FacadePrivacy.h"
#include "Platform/Platform.h"
#include "Platform/Simulated/SimulatedAacFileWriter.h"
#include "Platform/Simulated/SimulatedAccess.h"
#include "Platform/Simulated/SimulatedClock.h"
#include "Platform/Simulated/SimulatedDesktopTree.h"
#include "Support/SimulatedAudioEngine.h"
#include "Support/SimulatedAudioHardware.h"

namespace vopra {

struct SimulatedPlatform {
    explicit SimulatedPlatform(Executor mainQueue)
        : hardware(std::make_shared<SimulatedAudioHardware>(std::move(mainQueue))),
          engines(std::make_shared<SimulatedAudioEngines>(hardware)),
          aacFiles(std::make_shared<SimulatedAacFiles>()), clock(std::make_shared<SimulatedClock>()),
          access(std::make_shared<SimulatedAccess>()),
          privacy(std::make_shared<FacadePrivacy>(access, hardware->devices())) {}

    Platform platform() const {
        auto e = engines;
        return Platform{.hardware = hardware,
                        .makeEngine = [e] { return e->make(); },
                        .makeWriter = assetWritersOver(aacFiles->factory()),
                        .clock = clock,
                        .privacy = privacy,
                        .accessibility = std::make_shared<FacadeAccessibility>(desktop),
                        .workspace = desktop,
                        .name = "simulated"};
    }
    // The same with the components' strands on `queue`, so that a test that runs the queue runs them too.
    Platform platformOn(Executor queue) const {
        Platform onQueue = platform();
        onQueue.executor = queue;
        onQueue.audioExecutor = queue;
        onQueue.deviceExecutor = std::move(queue);
        return onQueue;
    }

    std::shared_ptr<SimulatedAudioHardware> hardware;
    std::shared_ptr<SimulatedAudioEngines> engines;
    std::shared_ptr<SimulatedAacFiles> aacFiles; // behind the facade's asset writers
    std::shared_ptr<SimulatedClock> clock;
    std::shared_ptr<SimulatedAccess> access;
    std::shared_ptr<FacadePrivacy> privacy; // the authorization calls over `access`
    std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>();
};

} // namespace vopra
