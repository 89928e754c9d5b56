/* The plug-in header compiled as C: offsets as a C compiler lays them out,
 * compared with the C++ view by the tests. */
#include "radio/driver/trx_driver.h"

#include <stddef.h>

int trx_abi_c_layout(size_t *out, int n);

int
trx_abi_c_layout(size_t *out, int n)
{
    const size_t v[] = {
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
    int count = (int)(sizeof(v) / sizeof(v[0]));
    for (int i = 0; i < n && i < count; i++)
        out[i] = v[i];
    return count;
}
