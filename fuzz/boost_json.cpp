// Boost.JSON compiled into the fuzz build itself, instrumented like the code that calls it.
#include <boost/json/src.hpp>
