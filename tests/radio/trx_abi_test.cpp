// The plug-in header seen from C and from C++.
#include "radio/driver/trx_driver.h"

#include <gtest/gtest.h>
#include <vector>

extern "C" int trx_abi_c_layout(size_t *out, int n);

TEST(TrxAbi, CAndCppAgreeOnLayout)
{
    const std::vector<size_t> cpp = {
            sizeof(TrxDriverState),
            offsetof(TrxDriverState, host_json_object_get_at),
            offsetof(TrxDriverState, magic),
            offsetof(TrxDriverState, config_dir),
            offsetof(TrxDriverState, trx_get_sample_rate_func),
            offsetof(TrxDriverState, trx_rf_cal_func),
            sizeof(TrxStartParams),
            offsetof(TrxStartParams, cell_count),
            offsetof(TrxStartParams, options),
            sizeof(TrxLegacyStartParams),
            sizeof(TrxCellInfo),
            sizeof(TrxWriteMeta),
            sizeof(TrxReadMeta),
            sizeof(TrxPacketDesc),
            sizeof(TrxPacketMeta),
            sizeof(TrxPacketConfig),
            sizeof(TrxMessageHandle),
    };
    std::vector<size_t> c(cpp.size());
    ASSERT_EQ(trx_abi_c_layout(c.data(), (int)c.size()), (int)cpp.size());
    EXPECT_EQ(c, cpp);
    EXPECT_EQ(cpp[0], 2272u);
    EXPECT_EQ(cpp[2], 1024u);
    EXPECT_EQ(cpp[5], 1376u);
}
