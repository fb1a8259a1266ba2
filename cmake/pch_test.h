// The test programs' precompiled header: the libraries' one and GoogleTest.
#pragma once

#include "pch_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
