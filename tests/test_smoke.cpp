/*
 * Checks that engine.h compiles and that a test runs.
 */
#include <gtest/gtest.h>
#include "engine.h"
TEST(Smoke, Builds) { SUCCEED(); }
