#pragma once

#include <gtest/gtest.h>

#include <string>

// Names the instances of a parameterised test after their case's Name.
struct TCaseName {
    template <class TCase>
    std::string operator()(const testing::TestParamInfo<TCase>& param) const
    {
        return param.param.Name;
    }
};
