// The one translation unit that compiles Boost.Beast (separate compilation keeps the files that
// include Beast from instantiating its implementation again).
#include <boost/beast/src.hpp>
