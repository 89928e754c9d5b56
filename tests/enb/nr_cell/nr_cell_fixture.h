// The base station built in-process with the NR cells of a configuration
// text, on the dummy radio, for the NR cell tests.
#pragma once

#include "nr_test_enb.h"

#include <gtest/gtest.h>

namespace nr_cell_test
{

class NrCellEnb : public testing::Test, public NrTestEnb
{
  protected:
    void TearDown() override
    {
        end_enb();
    }
    // @p extra: more base-station keys, each followed by a comma.
    void build(const std::string &cells, const std::string &extra = "")
    {
        const std::string err = build_enb(cells, extra);
        ASSERT_TRUE(err.empty()) << err;
        ASSERT_NE(enb, nullptr);
    }
    // Every test cell without its own `mac_config` gets the test one.
    void add_default_mac_config()
    {
        const std::string err = NrTestEnb::add_default_mac_config();
        ASSERT_TRUE(err.empty()) << err;
    }
};

} // namespace nr_cell_test
