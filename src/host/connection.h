// One accepted connection: reads requests one after another and answers each, until the client
// closes, a request cannot be read, or a reply cannot be written. Every reply is written through
// a TimedWriter: a client that takes no byte of it for the door's reply deadline loses the
// connection (a WARN line names its address, never what it asked for).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "host/server.h"

namespace vok {

// Runs on the connection's own thread; leaves `gate` (which it entered as `id`) and then closes
// the socket when done. Tells the gate where it is (waiting for a head, reading one, serving).
void ServeConnection(boost::asio::ip::tcp::socket sock, const FrontDoor& door,
                     ConnectionGate* gate, ConnectionGate::Id id, DoorLimits limits);

}  // namespace vok
