// Asio's own runtime (the scheduler, the reactor, socket operations, error categories), compiled
// once here instead of again in every unit that includes an Asio header. Only where the common
// options ask for it (the Debug build); elsewhere Asio stays header-only and this unit is empty.
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/impl/src.hpp>
#endif
