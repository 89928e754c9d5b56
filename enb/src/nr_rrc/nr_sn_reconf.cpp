/// The NR RRCReconfiguration of a secondary cell group as the secondary
/// node hands it to the master: the SCG CellGroupConfig as
/// secondaryCellGroup and the SCG's measurement configuration (see the
/// header).
#include "enb/nr_rrc/nr_sn_reconf.h"

#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/log.h"
#include "libcutils/assert.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int
nr_build_sn_rrc_reconfiguration(LogCtx *log, uint8_t **out, const uint8_t *cgc, int cgc_len,
                                const NrRrc_MeasConfig *meas)
{
    *out = nullptr;
    NrRrc_RRCReconfiguration m;
    memset(&m, 0, sizeof(m));
    m.rrc_TransactionIdentifier = 0;
    m.criticalExtensions.choice = 0; // rrcReconfiguration
    NrRrc_RRCReconfiguration_IEs *ies = &m.criticalExtensions.u.rrcReconfiguration;
    if (cgc && cgc_len > 0) {
        // Borrowed for the encoding only.
        ies->secondaryCellGroup_present = 1;
        ies->secondaryCellGroup.buf = const_cast<uint8_t *>(cgc);
        ies->secondaryCellGroup.len = (uint64_t)cgc_len;
    }
    if (meas) {
        ies->measConfig_present = 1;
        const int r = asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &ies->measConfig, meas);
        TVK_ASSERT(r == 0);
    }
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    const int64_t n = asn1_uper_encode2(out, asn1_type_nr_rrc_RRCReconfiguration, &m, &err);
    if (ies->measConfig_present)
        asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &ies->measConfig);
    if (n < 0) {
        fprintf(stderr, "ASN1 encoding error: %s\n", err.message);
        abort();
    }
    if (log && log->level[LOG_LAYER_RRC] >= LOG_LEVEL_DEBUG) {
        lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        lte_log_printf(log, "SCG RRCReconfiguration: %d bytes\n", (int)n);
        lte_log_stop(log);
    }
    return (int)n;
}
