// kr_pch.hpp and the test framework, for the test programs.
#pragma once

#include "kr_pch.hpp"

#include <gtest/gtest.h>
