#pragma once
// The installed provider of one port, with a fallback used while none is installed.

#include <memory>
#include <mutex>
#include <utility>

namespace vopra::detail {

template <class Port, class Fallback> class ProviderSlot {
public:
    static void install(std::shared_ptr<Port> provider) {
        auto& slot = instance();
        std::lock_guard lock(slot.mutex);
        slot.provider = std::move(provider);
    }
    static std::shared_ptr<Port> current() {
        auto& slot = instance();
        std::lock_guard lock(slot.mutex);
        if (!slot.provider) slot.provider = std::make_shared<Fallback>();
        return slot.provider;
    }

private:
    static ProviderSlot& instance() {
        static ProviderSlot slot;
        return slot;
    }
    std::mutex mutex;
    std::shared_ptr<Port> provider;
};

} // namespace vopra::detail
