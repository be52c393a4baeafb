// Asio's non-template code, compiled once for the whole tree: every target is built with
// BOOST_ASIO_SEPARATE_COMPILATION (cmake/TorvexTargets.cmake), so users of an io_context, a socket or a timer
// no longer compile the scheduler, the reactor and the socket operations again in each source file.
#include <boost/asio/impl/src.hpp>
