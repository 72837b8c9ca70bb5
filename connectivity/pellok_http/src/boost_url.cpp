// Boost.URL's compiled part, once for the whole program: Debian ships the library as headers
// only. Link pellok_http to parse URLs anywhere else.
#include <boost/url/src.hpp>
