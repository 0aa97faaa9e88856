// The one translation unit that compiles Asio's and Beast's out-of-line code;
// every other file includes their headers with separate compilation on.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
