// UNIX sockets that the host listens on, or connects to.
#pragma once

#include <glib.h>

#include <string>

namespace brenhost {

// Removes a socket left at path by an earlier run.  Fails (error set) when
// something else is there, or when a live server still answers on it.
bool RemoveStaleSocket(const std::string &path, GError **error);

// A listening socket of type (SOCK_STREAM, SOCK_SEQPACKET) at path, close on
// exec and non-blocking; -1 with error set.
int ListenUnix(const std::string &path, int type, GError **error);

// A UNIX stream socket connected to the server at path (close on exec,
// non-blocking); -1 with error set, its code from errno (G_IO_ERROR_NOT_FOUND
// and G_IO_ERROR_CONNECTION_REFUSED while nobody listens there yet).
int ConnectUnix(const std::string &path, GError **error);

// A listening TCP socket on 127.0.0.1:port (0: any free one; *boundPort
// tells which), close on exec and non-blocking; -1 with error set.
int ListenLoopback(unsigned port, int *boundPort, GError **error);

} // namespace brenhost
