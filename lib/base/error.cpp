// The error vocabulary is header-only; this unit anchors the library target that carries it.
#include "base/error.hpp"
