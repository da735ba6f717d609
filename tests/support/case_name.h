// The name of a parameterized test case: its table row's `name`.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kestrum::test {

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& tested) {
    return tested.param.name;
}

}  // namespace kestrum::test
