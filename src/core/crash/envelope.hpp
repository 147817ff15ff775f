#pragma once
#include <string>

#include "core/crash/dsn.hpp"
#include "core/crash/report.hpp"

namespace vellomire::crash {

// Where reports go: {scheme}://{host}[:{port}]{path}api/{project id}/envelope/
std::string envelope_url(const Dsn& dsn);

// The X-Sentry-Auth header's value: the protocol version, this client and the public key.
std::string auth_header(const Dsn& dsn);

// 32 lower-case hexadecimal digits from the system's random source.
std::string new_event_id();

// The body of the POST: an envelope header line, one item header line and the event itself,
// each ended by a line feed.
std::string make_envelope(const CrashReport& report, const std::string& event_id, const Dsn& dsn);

}  // namespace vellomire::crash
