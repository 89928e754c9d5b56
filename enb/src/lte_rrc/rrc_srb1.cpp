// SRB1 of a new connection: the radioResourceConfigDedicated of
// RRCConnectionSetup and RRCConnectionReestablishment, and the bearer.
#include "rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "l2/rb_rrc.h"
#include "libcutils/assert.h"

#include <string.h>

// Delivery confirmation of a tagged SDU of the UE's SRBs.
static void
srb_tx_confirm(void *opaque, int32_t tag)
{
    if (tag > 0)
        ue_rrc_tx_cnf_cb(static_cast<UECommon *>(opaque), tag);
}

// SRB1 with the default RLC and logical-channel configuration of TS 36.331
// 9.2.1.1 and the default MAC main configuration (9.2.2).
void
rrc_build_srb1_setup_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rrcd,
                            UeRrcTransaction *)
{
    UECommon *c = &ue->c;
    rrcd->srb_ToAddModList_present = 1;
    LteRrc_SRB_ToAddModList *l = &rrcd->srb_ToAddModList;
    l->elems = static_cast<LteRrc_SRB_ToAddMod *>(asn1_mallocz(sizeof(LteRrc_SRB_ToAddMod)));
    TVK_ASSERT(l->elems);
    l->count = l->capacity = 1;
    LteRrc_SRB_ToAddMod *srb = &l->elems[0];
    srb->srb_Identity = 1;
    srb->rlc_Config_present = 1;
    srb->rlc_Config.choice = 1; // defaultValue
    srb->logicalChannelConfig_present = 1;
    srb->logicalChannelConfig.choice = 1; // defaultValue
    rrcd->mac_MainConfig_present = 1;
    rrcd->mac_MainConfig.choice = 1; // defaultValue

    if (!rbs_find_rb(&c->rbs, RB_TYPE_SRB, 1)) {
        RbParams p;
        memset(&p, 0, sizeof(p));
        if (fill_rbp_from_srb_add(&p, srb, c->enb->rnd, c->cn_5gc != 0, nullptr) == 0) {
            p.deliver = enb_recv_dcch;
            p.deliver_opaque = c;
            p.srb_ack = srb_tx_confirm;
            if (!rb_alloc(&c->rbs, &p))
                ue_rrc_log(c, LOG_LEVEL_ERROR, "SRB1 could not be created\n");
        }
    }
    ue_rrc_guard_restart(c);
}
