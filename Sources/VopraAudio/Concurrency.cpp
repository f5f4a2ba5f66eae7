#include "Concurrency.h"

#include <thread>
#include <typeinfo>

namespace vopra {

asio::thread_pool& sharedPool() {
    // Never destroyed: detached tasks may still be finishing while static destructors run at exit.
    static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

Strand makeStrand() { return asio::make_strand(Executor(sharedPool().get_executor())); }

Strand makeStrand(const Executor& executor) {
    // This Asio's target<T>() casts without checking the type.
    if (executor && executor.target_type() == typeid(Strand)) return *executor.target<Strand>();
    return asio::make_strand(executor);
}

} // namespace vopra
