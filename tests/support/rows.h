// Tables of cases as parameterised tests: each row is a struct with a `name` that
// names its test (letters, digits and underscores only), e.g.
//   INSTANTIATE_TEST_SUITE_P(, BridgeFailure, ::testing::ValuesIn(FAILURES), RowName());
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zelmor::test {

struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

}  // namespace zelmor::test
