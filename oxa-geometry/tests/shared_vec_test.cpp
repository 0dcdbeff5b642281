#include <gtest/gtest.h>
#include "oxa/geometry/shared_vec.hpp"
