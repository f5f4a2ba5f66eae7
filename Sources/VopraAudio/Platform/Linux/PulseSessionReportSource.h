#pragma once
// Session reports from the sound server: every capture stream of a process (level meters excluded) is a
// session. A new stream, a cork or uncork, and the stream's end are reported; losing the server ends the
// source (the monitor then launches a new one, which reconnects).

#include "Platform/SessionReportSource.h"

namespace vopra {

class PulseSessionReportSource : public SessionReportSource {
public:
    PulseSessionReportSource();
    ~PulseSessionReportSource() override;
    std::optional<std::string> launch(Handlers handlers) override;
    void terminate() override;

    struct Connection;

private:
    std::shared_ptr<Connection> connection;
};

// The application identifier of a process: its Flatpak app id when it runs in one, else `fallback`.
std::string flatpakAppId(int64_t pid);

} // namespace vopra
