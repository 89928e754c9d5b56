// The completion of random access of an NR UE that the cell already knows:
// contention resolved on its C-RNTI (msg3 with the C-RNTI MAC CE) or the
// first uplink after a dedicated preamble.
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"

int
nr_ue_random_access_done(NrUeCtx *ue, NrCell *cell, int reconfigure)
{
    (void)cell;
    // 1. The access is over: no more preamble is owed to this UE.
    ue->ra_attempts = 0;

    // 2. A secondary cell group's first access (SCG addition, PSCell
    // change): its SCells and periodic SRS start; a PSCell-change target
    // then takes over the old SCG context's bearers.
    if (ue->mrdc_type == MRDC_TYPE_SCG) {
        if (!ue->scg_access_pending)
            return 0;
        nr_ue_scell_activation_update(ue, 0);
        nr_ue_set_periodic_srs_enabled(ue, 1);
        if (ue->ho_state == HO_TARGET_WAITING)
            return nr_pscell_change_access_done(ue);
        ue->scg_access_pending = 0;
        return 0;
    }

    // 3. A handover target waits for its RRCReconfigurationComplete, a
    // resuming UE for its RRCResumeComplete; nothing else is sent here.
    if (ue->ho_state == HO_TARGET_WAITING || ue->c.state == UE_STATE_INACTIVE || !reconfigure)
        return 0;
    // A reconfiguration waiting for the access is not kept by the
    // configuration builders yet: nothing is pending.
    return 0;
}
