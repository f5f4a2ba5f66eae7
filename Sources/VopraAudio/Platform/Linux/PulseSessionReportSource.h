#pragma once
// Session reports from the sound server: every capture stream of a process (level meters excluded) is a
// session, named through the application-identity resolver from what its client says and what the server
// found on the client's socket (identifyClient); a session plays while a stream of the same host process
// plays, or of the same client where no host process is known. The streams there are at connection time are
// handed over as one listing; after it a new stream, a cork or uncork, and the stream's end are reported.
// Losing the server ends the source; the monitor then launches new ones, with a growing delay between
// failed attempts, until the server is back.

#include "Platform/SessionReportSource.h"

namespace vopra {

class PulseSessionReportSource : public SessionReportSource {
public:
    PulseSessionReportSource();
    ~PulseSessionReportSource() override;
    BackendStatus launch(Handlers handlers) override;
    void terminate() override;
    bool retriesLaunch() const override { return true; }

    struct Connection;

private:
    std::shared_ptr<Connection> connection;
};

} // namespace vopra
