// The one translation unit that compiles Boost.Asio (separate compilation keeps every other
// file that includes Asio from instantiating its implementation again).
#include <boost/asio/impl/src.hpp>
