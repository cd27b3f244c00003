// Asio is compiled once here (BOOST_ASIO_SEPARATE_COMPILATION) instead of in
// every file that includes it; its TLS layer is compiled in net/.
#include <boost/asio/impl/src.hpp>
