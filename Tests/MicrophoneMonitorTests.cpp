/*
 * Runs the monitor against simulated audio hardware and checks it from three sides: the values its
 * callback receives, the lines it logs and the listeners it has registered. A fixture wires these
 * together, with the callback and the output capture both appending to its vectors. Hardware
 * changes are delivered through a queue, so a test changes a device, settles the queue and only
 * then reads the recorded calls. The callback hears changes from the last known state, which is
 * why the expected lists leave out the state found at start.
 */
#include "MicrophoneMonitor.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Support/SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace vopra;

namespace {

// Simulated hardware whose listeners run on `mainQueue`; `settle()` delivers them and lets the monitor's
// strand finish what they started.
struct Fixture {
    // Declared before `sim`, which takes its executor during construction; members are also
    // destroyed in reverse, so the queue outlives the simulation and the monitor.
    asio::io_context mainQueue;
    SimulatedPlatform sim{mainQueue.get_executor()};
    std::shared_ptr<MicrophoneMonitor> monitor;
    // Guards `calls`, which the monitor's callback appends to while a test may be reading it.
    std::mutex lock;
    std::vector<bool> calls;
    std::vector<std::string> lines;
    AudioObjectID mic = 0;

    Fixture() {
        mic = sim.hardware->addDevice({.name = "Mic"});
        sim.hardware->setDefaultInputDevice(mic);
        // Keeps only the `out` stream, so lines sent to another stream cannot upset tests that
        // compare the whole log.
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            if (stream == OutputStream::out) lines.emplace_back(line);
        });
        monitor = std::make_shared<MicrophoneMonitor>(sim.platformOn(mainQueue.get_executor()));
    }
    // The capture holds `this`, so it is removed here, before the members it writes to are
    // destroyed.
    ~Fixture() { setOutputCaptureForTesting(nullptr); }

    template <class T> T await(asio::awaitable<T> task) { return awaitOn(mainQueue, std::move(task)); }
    void settle() { drainUntilIdle(mainQueue); }
    void start() {
        await(monitor->startMonitoring([this](bool inUse) {
            std::lock_guard guard(lock);
            calls.push_back(inUse);
        }));
    }
    // Returns a copy made under the lock, so a comparison works on a fixed snapshot.
    std::vector<bool> callbacks() {
        std::lock_guard guard(lock);
        return calls;
    }
};

} // namespace

TEST(MicrophoneMonitor, OneShotQuery) {
    Fixture f;
    EXPECT_FALSE(MicrophoneMonitor::isMicrophoneInUse(f.sim.platform()));
    f.sim.hardware->setRunningSomewhere(f.mic, true);
    EXPECT_TRUE(MicrophoneMonitor::isMicrophoneInUse(f.sim.platform()));
    // The microphone is still running, but with no default input (id 0) the answer is false: the
    // query follows the default device, not just any running one.
    f.sim.hardware->setDefaultInputDevice(0);
    EXPECT_FALSE(MicrophoneMonitor::isMicrophoneInUse(f.sim.platform()));
}

TEST(MicrophoneMonitor, TwoPlatformsInOneProcessEachAnswerForThemselves) {
    Fixture busy, idle;
    busy.sim.hardware->setRunningSomewhere(busy.mic, true);
    EXPECT_TRUE(MicrophoneMonitor::isMicrophoneInUse(busy.sim.platform()));
    EXPECT_FALSE(MicrophoneMonitor::isMicrophoneInUse(idle.sim.platform()));
    idle.start();
    busy.sim.hardware->setRunningSomewhere(busy.mic, false); // not heard here
    idle.sim.hardware->setRunningSomewhere(idle.mic, true);
    // Both queues are drained, so a callback crossing from one platform to the other would have
    // had its chance to show up in the exact comparison.
    busy.settle();
    idle.settle();
    EXPECT_EQ(idle.callbacks(), std::vector<bool>{true});
}

TEST(MicrophoneMonitor, StartWhileInUseThenChanges) {
    Fixture f;
    f.sim.hardware->setRunningSomewhere(f.mic, true);
    f.start();
    f.settle();
    EXPECT_TRUE(f.callbacks().empty()); // the initial state is not reported
    int ignored = 0;
    f.await(f.monitor->startMonitoring([&ignored](bool) { ++ignored; })); // second start changes nothing

    f.sim.hardware->setRunningSomewhere(f.mic, false);
    // Settling between the two changes keeps them apart. Delivered together, they could end at "in
    // use" again, equal to the initial state, with nothing to report.
    f.settle();
    f.sim.hardware->setRunningSomewhere(f.mic, true);
    f.settle();
    EXPECT_EQ(f.callbacks(), (std::vector<bool>{false, true}));
    EXPECT_EQ(ignored, 0);
    EXPECT_EQ(f.lines,
              (std::vector<std::string>{"[MicrophoneMonitor] Started monitoring, initial state: in use",
                                        "[MicrophoneMonitor] State changed: not in use",
                                        "[MicrophoneMonitor] State changed: in use"}));
}

TEST(MicrophoneMonitor, DefaultDeviceChanges) {
    struct Case {
        const char* name;
        bool newDeviceRunning;
        std::vector<bool> expected;
    };
    for (const auto& c : {Case{"same state", false, {}}, Case{"different state", true, {true}}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.start();
        auto other = f.sim.hardware->addDevice({.name = "USB Mic", .runningSomewhere = c.newDeviceRunning});
        f.sim.hardware->setDefaultInputDevice(other);
        f.settle();
        EXPECT_EQ(f.callbacks(), c.expected);
        // Now the new device is watched, and the old one no longer.
        EXPECT_EQ(f.sim.hardware->listenerCount(f.mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
        EXPECT_EQ(f.sim.hardware->listenerCount(other, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
        f.sim.hardware->setRunningSomewhere(f.mic, true);
        f.sim.hardware->setRunningSomewhere(other, !c.newDeviceRunning);
        f.settle();
        // With "same state" the list grows from {} to {true}; with "different state" it grows from
        // {true} to {true, false}.
        auto after = c.expected;
        after.push_back(!c.newDeviceRunning);
        EXPECT_EQ(f.callbacks(), after);
    }
}

TEST(MicrophoneMonitor, DeviceGoneAndBack) {
    Fixture f;
    f.sim.hardware->setRunningSomewhere(f.mic, true);
    f.start();
    // Losing the device while it is in use reports no false: monitoring goes on and the last known
    // state stays true.
    f.sim.hardware->setDefaultInputDevice(0);
    f.settle();
    EXPECT_TRUE(f.callbacks().empty());
    EXPECT_TRUE(f.await(f.monitor->monitoring()));
    EXPECT_EQ(f.lines.back(), "[MicrophoneMonitor] No default input device after change");
    EXPECT_EQ(f.sim.hardware->listenerCount(f.mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);

    auto back = f.sim.hardware->addDevice({.name = "Back", .runningSomewhere = true});
    f.sim.hardware->setDefaultInputDevice(back);
    f.settle();
    EXPECT_TRUE(f.callbacks().empty()); // same as the last known state
    // This change proves that the replacement device is watched, since its arrival alone caused no
    // callback.
    f.sim.hardware->setRunningSomewhere(back, false);
    f.settle();
    EXPECT_EQ(f.callbacks(), (std::vector<bool>{false}));
}

TEST(MicrophoneMonitor, FailuresAndStop) {
    Fixture f;
    f.sim.hardware->setRunningSomewhere(f.mic, true);
    f.start();
    // A failed read counts as "not in use".
    f.sim.hardware->failProperty(f.mic, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                 kAudioHardwareBadDeviceError);
    f.sim.hardware->setRunningSomewhere(f.mic, false);
    f.settle();
    EXPECT_EQ(f.callbacks(), (std::vector<bool>{false}));
    // The value set above is false too, so the callback alone cannot tell a failed read from a
    // good one; this line can.
    EXPECT_NE(std::find(f.lines.begin(), f.lines.end(),
                        "[MicrophoneMonitor] Failed to get device running state: " +
                            std::to_string(kAudioHardwareBadDeviceError)),
              f.lines.end());
    // Clears the failure, so that the restart below can read the real state and log "in use".
    f.sim.hardware->failProperty(f.mic, kAudioDevicePropertyDeviceIsRunningSomewhere, noErr);

    f.await(f.monitor->stopMonitoring());
    EXPECT_EQ(f.lines.back(), "[MicrophoneMonitor] Stopped monitoring");
    EXPECT_EQ(f.sim.hardware->listenerCount(f.mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
    // The listener for default device changes sits on the system object, not on the microphone, so
    // its removal is checked separately.
    EXPECT_EQ(
        f.sim.hardware->listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
        0u);
    size_t linesAfterStop = f.lines.size();
    f.await(f.monitor->stopMonitoring()); // idle: writes nothing
    f.sim.hardware->setRunningSomewhere(f.mic, true);
    f.settle();
    EXPECT_EQ(f.lines.size(), linesAfterStop);

    // A fresh start takes a fresh initial state and reports nothing for it.
    f.start();
    f.settle();
    // The single false dates from before the stop; neither the change made while stopped nor the
    // restart added to it.
    EXPECT_EQ(f.callbacks(), (std::vector<bool>{false}));
    EXPECT_EQ(f.lines.back(), "[MicrophoneMonitor] Started monitoring, initial state: in use");
}

TEST(MicrophoneMonitor, NoDefaultDeviceAtStart) {
    Fixture f;
    f.sim.hardware->setDefaultInputDevice(0);
    f.start();
    // A start that finds no device leaves monitoring off, unlike a device lost later, so the next
    // start is not ignored as a repeat.
    EXPECT_FALSE(f.await(f.monitor->monitoring()));
    EXPECT_EQ(f.lines, (std::vector<std::string>{"[MicrophoneMonitor] No default input device found"}));
    // A later start tries again.
    f.sim.hardware->setDefaultInputDevice(f.mic);
    f.start();
    EXPECT_TRUE(f.await(f.monitor->monitoring()));
    f.sim.hardware->setRunningSomewhere(f.mic, true);
    f.settle();
    EXPECT_EQ(f.callbacks(), (std::vector<bool>{true}));
}
