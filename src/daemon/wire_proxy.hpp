#pragma once
// The proxy's plug-in: builds the proxy state from the services and the listener state, and
// serves the proxy's routes on the bound listener.
#include <boost/asio/ip/tcp.hpp>

#include "daemon/wire_listeners.hpp"
#include "daemon/wire_services.hpp"

namespace quillbeck::daemon::wire {

// The started server: `stop` ends accepting and cancels the requests' stop token (held approval
// requests end at once); the task ends once every connection has closed, and then lets go of the
// proxy's audit sender so that the audit writer can drain and end.
ServerHandle serve_proxy(Services& s, Listeners& l, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace quillbeck::daemon::wire
