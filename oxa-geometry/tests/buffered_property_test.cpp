#include <gtest/gtest.h>
#include "oxa/geometry/buffered_property.hpp"
