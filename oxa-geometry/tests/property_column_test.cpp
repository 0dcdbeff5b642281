#include <gtest/gtest.h>
#include "oxa/geometry/property_column.hpp"
