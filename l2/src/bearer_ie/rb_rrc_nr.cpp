// NR bearer IEs (SRB-ToAddMod, DRB-ToAddMod, RLC-BearerConfig, PDCP-Config,
// MBS broadcast MRB configuration, SDT-Config) to and from RbParams.
#include "rb_rrc_internal.h"

#include "common/asn1.h"
#include "libcutils/assert.h"

#include <string.h>

// ---------------------------------------------------------------- readers

static int
nr_um_sn(uint32_t present, uint32_t v)
{
    // A missing SN length gives -1, which callers treat as failure, so a UM configuration without
    // the field is rejected rather than given a default.
    if (!present)
        return -1;
    // Enum code 0 is 6 bits and code 1 is 12 bits; a higher code also ends as -1.
    return v == 0 ? 6 : v == 1 ? 12 : -1;
}

/// t-Reassembly of a DL-UM-RLC, replaced by t-ReassemblyExt-r17 of
/// dl-UM-RLC-v1700 when present.
static int
nr_um_t_reassembly(RlcConfig *rlc, const NrRrc_DL_UM_RLC &dl, const NrRrc_RLC_BearerConfig *rb_cfg)
{
    // The extension has to win over the base field: nr_write_t_reassembly puts 200 ms in the base
    // field whenever it uses the extension, so reading the base first would shorten the timer. A
    // nonzero return means that the code is not in the table.
    if (rb_cfg->rlc_Config_v1700_present &&
        rb_cfg->rlc_Config_v1700.dl_UM_RLC_v1700.t_ReassemblyExt_r17_present)
        return rrc_lookup(&rlc->t_reassembly, rrc_nr_t_reassembly_ext_r17,
                          RRC_COUNT(rrc_nr_t_reassembly_ext_r17),
                          rb_cfg->rlc_Config_v1700.dl_UM_RLC_v1700.t_ReassemblyExt_r17);
    return rrc_lookup(&rlc->t_reassembly, rrc_nr_t_reassembly, RRC_COUNT(rrc_nr_t_reassembly),
                      dl.t_Reassembly);
}

// Reads the AM member of the RLC choice without testing the choice, so callers check for choice 0
// first. Release extensions that are absent are handed on as null pointers.
static int
nr_am(RlcConfig *rlc, const NrRrc_RLC_BearerConfig *c, bool mirror)
{
    return parse_rlc_config_am_nr(
            rlc, &c->rlc_Config.u.am,
            c->rlc_Config_v1610_present ? &c->rlc_Config_v1610.dl_AM_RLC_v1610 : nullptr,
            c->rlc_Config_v1700_present ? &c->rlc_Config_v1700.dl_AM_RLC_v1700 : nullptr, mirror);
}

// Builds the parameters of an SRB from its RLC bearer and, if given, its SRB-ToAddMod entry. On -1
// the output may be partly filled and must not be used. srb may be null, in which case the PDCP
// defaults stand.
int
fill_rbp_from_srb_add_nr(RbParams *rbp, const NrRrc_SRB_ToAddMod *srb,
                         const NrRrc_RLC_BearerConfig *c, Rbs *rbs, RndState *rnd)
{
    // Fields not assigned below rely on this zero fill.
    memset(rbp, 0, sizeof *rbp);
    if (!c->servedRadioBearer_present || c->servedRadioBearer.choice != 0)
        return -1;
    rbp->type = RB_TYPE_SRB;
    rbp->identity = (uint8_t)c->servedRadioBearer.u.srb_Identity;

    // A PDCP entity that already serves this SRB is reused, so the new RLC bearer becomes another
    // leg of it and srb's PDCP configuration is not read at all.
    if (rbs && rbs_find_pdcp(rbs, RB_TYPE_SRB, rbp->identity)) {
        rbp->pdcp_placement = RB_PDCP_SHARED;
    } else {
        PdcpConfig &p = rbp->pdcp;
        rbp->pdcp_placement = RB_PDCP_OWN;
        p.rat = PDCP_RAT_NR;
        p.mode = PDCP_MODE_SRB;
        p.tx_sn_bits = p.rx_sn_bits = 12;
        p.maci_present = 1;
        p.tx_fifo_size = 65536;
        p.rb_id = rbp->identity;
        // -1 marks the timer as not configured. The writers omit t-Reordering for negative values,
        // so an absent field stays absent on the way back.
        p.t_reordering = -1;
        if (srb && srb->pdcp_Config_present) {
            const NrRrc_PDCP_Config &pc = srb->pdcp_Config;
            // The drb part has no meaning for a signalling bearer, so its presence rejects the
            // whole entry.
            if (pc.drb_present)
                return -1;
            if (pc.t_Reordering_present &&
                rrc_lookup(&p.t_reordering, rrc_nr_pdcp_t_reordering,
                           RRC_COUNT(rrc_nr_pdcp_t_reordering), pc.t_Reordering))
                return -1;
        }
    }

    RlcConfig &rlc = rbp->rlc;
    if (!c->rlc_Config_present) {
        // TS 38.331 9.2.1 default SRB RLC configuration
        rlc.mode = RLC_AM;
        rlc.tx_sn_bits = rlc.rx_sn_bits = 12;
        rlc.t_poll_retransmit = 45;
        rlc.poll_pdu = 0;
        rlc.poll_byte = 0;
        rlc.max_retx_threshold = 8;
        rlc.t_reassembly = 35;
        rlc.t_status_prohibit = 0;
        rlc.status_on_reordering_expiry = 1;
    } else if (c->rlc_Config.choice != 0 || nr_am(&rlc, c, false)) {
        return -1;
    }
    // Set after the branches because both the default and the parsed configuration need it. The
    // random state is kept by pointer, so it must outlive these parameters.
    rlc.rat = RLC_RAT_NR;
    rlc.rnd = rnd;
    rbp->lcid = (uint8_t)c->logicalChannelIdentity;

    // When the logical channel configuration is present, its parser decides the result and none of
    // the defaults below are applied.
    if (c->mac_LogicalChannelConfig_present)
        return parse_lc_config_nr(rbp, &c->mac_LogicalChannelConfig);
    rbp->pbr.mode = RB_PBR_INFINITY;
    rbp->pbr.duration = 5;
    rbp->sr_id = RB_SR_ID_NONE;
    rbp->lcg = 0;
    // Default priorities: SRB2 gets 3 and the other SRBs get 1, so SRB1 is served ahead of SRB2.
    rbp->priority = rbp->identity == 2 ? 3 : 1;
    rbp->sr_mask = 0;
    rbp->sr_prohibit = 0;
    return 0;
}

// Builds the parameters of a DRB. The bearer identity is settled first, then RLC, then PDCP,
// because the PDCP step needs the identity and the RLC mode. On -1 the output may be partly filled
// and must not be used.
int
fill_rbp_from_drb_add_nr(RbParams *rbp, const NrRrc_DRB_ToAddMod *drb, const DrbFillArgs *args,
                         const NrRrc_RLC_BearerConfig *c, Rbs *rbs, bool side)
{
    memset(rbp, 0, sizeof *rbp);
    rbp->type = RB_TYPE_DRB;
    rbp->sr_id = RB_SR_ID_NONE;
    // args->split names the leg that is primary and side tells which leg this is. With split 1,
    // side true gives primary and side false secondary; split 2 swaps the two, and other values
    // leave the bearer unsplit.
    uint8_t split = RB_SPLIT_NONE;
    if (args->split == 1)
        split = side ? RB_SPLIT_PRIMARY : RB_SPLIT_SECONDARY;
    else if (args->split == 2)
        split = side ? RB_SPLIT_SECONDARY : RB_SPLIT_PRIMARY;
    rbp->mr_dc_split.type = split;

    if (!c->servedRadioBearer_present || c->servedRadioBearer.choice != 1)
        return -1;
    uint32_t d = c->servedRadioBearer.u.drb_Identity;
    RbPdcpNode *node = rbs ? rbs_find_pdcp(rbs, RB_TYPE_DRB, (int)d) : nullptr;
    // With a PDCP entity already in place, the identities come from its configuration and drb may
    // be null.
    if (node) {
        const PdcpConfig *pc = pdcp_get_config(node->entity);
        rbp->identity = pc->rb_id;
        rbp->eps_bearer_id = pc->eps_bearer_id;
    } else {
        // A new bearer needs its DRB-ToAddMod entry, and that entry must carry the same identity
        // as the RLC bearer, otherwise the two would describe different DRBs.
        if (!drb || !drb->cnAssociation_present || drb->drb_Identity != d)
            return -1;
        rbp->identity = (uint8_t)d;
        // Choice 0 of cnAssociation carries an EPS bearer identity. With an SDAP configuration
        // instead, the EPS identity is 0.
        rbp->eps_bearer_id = drb->cnAssociation.choice == 0
                                     ? (uint8_t)drb->cnAssociation.u.eps_BearerIdentity
                                     : 0;
    }

    // Unlike SRBs, DRBs have no default RLC configuration to fall back on.
    if (!c->rlc_Config_present)
        return -1;
    RlcConfig &rlc = rbp->rlc;
    rlc.rat = RLC_RAT_NR;
    const NrRrc_RLC_Config &rc = c->rlc_Config;
    switch (rc.choice) {
    case 0:
        if (nr_am(&rlc, c, args->mirror))
            return -1;
        break;
    case 1: {
        rlc.mode = RLC_UM;
        const NrRrc_UL_UM_RLC &ul = rc.u.um_Bi_Directional.ul_UM_RLC;
        const NrRrc_DL_UM_RLC &dl = rc.u.um_Bi_Directional.dl_UM_RLC;
        // These parameters are seen from the network side: the uplink fields describe what is
        // received here and the downlink fields what is sent.
        int rx = nr_um_sn(ul.sn_FieldLength_present, ul.sn_FieldLength);
        int tx = nr_um_sn(dl.sn_FieldLength_present, dl.sn_FieldLength);
        if (rx < 0 || tx < 0 || nr_um_t_reassembly(&rlc, dl, c))
            return -1;
        rlc.rx_sn_bits = (uint8_t)rx;
        rlc.tx_sn_bits = (uint8_t)tx;
        break;
    }
    // Uplink only. tx_sn_bits stays 0 from the memset, and
    // fill_nr_rlc_bearer_config_from_rb_params uses that 0 to recognise this case. No t-Reassembly
    // is read, since it sits in the downlink part.
    case 2: {
        rlc.mode = RLC_UM;
        const NrRrc_UL_UM_RLC &ul = rc.u.um_Uni_Directional_UL.ul_UM_RLC;
        int rx = nr_um_sn(ul.sn_FieldLength_present, ul.sn_FieldLength);
        if (rx < 0)
            return -1;
        rlc.rx_sn_bits = (uint8_t)rx;
        break;
    }
    // Downlink only. rx_sn_bits stays 0, which tells the writer to choose the one-way downlink
    // form.
    case 3: {
        rlc.mode = RLC_UM;
        const NrRrc_DL_UM_RLC &dl = rc.u.um_Uni_Directional_DL.dl_UM_RLC;
        int tx = nr_um_sn(dl.sn_FieldLength_present, dl.sn_FieldLength);
        if (tx < 0 || nr_um_t_reassembly(&rlc, dl, c))
            return -1;
        rlc.tx_sn_bits = (uint8_t)tx;
        break;
    }
    default:
        return -1;
    }
    rlc.rnd = args->rnd;

    // PDCP is shared for a secondary split leg, for a bearer without a DRB entry and for one whose
    // entity already exists. For example, split 1 with side false is secondary, so the PDCP
    // configuration in drb is ignored here.
    if (split == RB_SPLIT_SECONDARY || !drb || node) {
        rbp->pdcp_placement = RB_PDCP_SHARED;
    } else {
        PdcpConfig &p = rbp->pdcp;
        p.rb_id = rbp->identity;
        p.eps_bearer_id = rbp->eps_bearer_id;
        // The SDAP configuration is a member of a union, so its address is taken only when the
        // choice selects it; otherwise the parser gets null.
        const NrRrc_SDAP_Config *sdap =
                drb->cnAssociation.choice == 1 ? &drb->cnAssociation.u.sdap_Config : nullptr;
        // An owned PDCP needs its configuration. The last argument tells the parser whether RLC is
        // AM, so this must stay behind the switch that sets rlc.mode.
        if (!drb->pdcp_Config_present ||
            parse_pdcp_config_nr(&p, &drb->pdcp_Config, sdap, args, rlc.mode == RLC_AM))
            return -1;
        rbp->pdcp_placement = RB_PDCP_OWN;
        p.tx_fifo_size = args->tx_fifo_size;
    }

    rbp->lcid = (uint8_t)c->logicalChannelIdentity;
    // The logical channel configuration is mandatory for a DRB, whereas an SRB falls back to
    // defaults.
    if (!c->mac_LogicalChannelConfig_present ||
        parse_lc_config_nr(rbp, &c->mac_LogicalChannelConfig))
        return -1;
    // The remaining values are not in the RRC message; they come from the caller's arguments and
    // are written after the parser has run.
    rbp->activity_mask = args->activity_mask;
    rbp->sched_value[0] = args->sched_value[0];
    rbp->sched_value[1] = args->sched_value[1];
    rbp->qos_priority_level = args->qos_priority_level;
    rbp->mbr.duration = args->mbr_duration;
    return 0;
}

// Builds a broadcast bearer, which only sends. It reports no errors: optional timers with a code
// outside their table are treated as absent and stay 0. pdcp, rlc_cfg and args must all be
// non-null.
int
fill_rbp_from_mrb(RbParams *rbp, const NrRrc_MRB_PDCP_ConfigBroadcast_r17 *pdcp,
                  const NrRrc_MRB_RLC_ConfigBroadcast_r17 *rlc_cfg, const MrbFillArgs *args)
{
    memset(rbp, 0, sizeof *rbp);
    rbp->type = RB_TYPE_MRB;
    rbp->sr_id = RB_SR_ID_NONE;
    // One number serves as both logical channel identity and bearer identity.
    rbp->lcid = rbp->identity = (uint8_t)rlc_cfg->logicalChannelIdentity_r17;
    rbp->priority = rbp->qos_priority_level = args->priority;
    rbp->mbr.duration = args->mbr_duration;

    RlcConfig &rlc = rbp->rlc;
    rlc.rat = RLC_RAT_NR;
    rlc.mode = RLC_UM;
    // Presence alone carries the meaning here: the field present means 6 bits, absent means 12.
    rlc.tx_sn_bits = rlc_cfg->sn_FieldLength_r17_present ? 6 : 12;
    rlc.rx_sn_bits = 0;
    if (rlc_cfg->t_Reassembly_r17_present &&
        rlc_cfg->t_Reassembly_r17 < (uint32_t)RRC_COUNT(rrc_nr_t_reassembly))
        rlc.t_reassembly = rrc_nr_t_reassembly[rlc_cfg->t_Reassembly_r17];
    rlc.rnd = args->rnd;

    rbp->pdcp_placement = RB_PDCP_OWN;
    PdcpConfig &p = rbp->pdcp;
    p.rat = PDCP_RAT_NR;
    p.mode = PDCP_MODE_MRB;
    p.rb_id = rbp->identity;
    // The same pattern as for RLC: present means 12 bits, absent means 18.
    p.tx_sn_bits = pdcp->pdcp_SN_SizeDL_r17_present ? 12 : 18;
    p.rx_sn_bits = 0;
    // The profiles are fixed to 0x0001 and 0x0002 here; only the maximum CID is taken from the
    // message.
    if (pdcp->headerCompression_r17.choice == 1) {
        p.profile0x0001 = 1;
        p.profile0x0002 = 1;
        rrc_set_rohc(&p, (int)pdcp->headerCompression_r17.u.rohc.maxCID_r17, args->rnd,
                     args->force_ipv4_zero_udp_checksum, args->ir_period, args->log);
    }
    // Absence means 0 for a broadcast bearer, not the -1 that SRBs use for an unconfigured timer.
    p.t_reordering = 0;
    if (pdcp->t_Reordering_r17_present &&
        pdcp->t_Reordering_r17 < (uint32_t)RRC_COUNT(rrc_nr_mrb_t_reordering))
        p.t_reordering = rrc_nr_mrb_t_reordering[pdcp->t_Reordering_r17];
    p.tx_fifo_size = args->tx_fifo_size;
    return 0;
}

// ---------------------------------------------------------------- writers

/// t-Reassembly of a DL-UM/AM-RLC: from 210 ms on, ms200 plus the r17
/// extension.
static uint32_t
nr_write_t_reassembly(int32_t ms, uint32_t *ext_present, uint32_t *ext)
{
    // The extension index is written through ext only in this branch. The caller must then set the
    // presence flags itself, or the extension is left out and the receiver sees just 200 ms.
    if (ms >= 210) {
        *ext_present = 1;
        *ext = RRC_INDEX(rrc_nr_t_reassembly_ext_r17, ms);
        return RRC_INDEX(rrc_nr_t_reassembly, 200);
    }
    return RRC_INDEX(rrc_nr_t_reassembly, ms);
}

// Writes the RLC bearer of an existing NR bearer, using the same enum codes that the readers above
// accept. Presence flags are set but never cleared, so rc must arrive zeroed.
void
fill_nr_rlc_bearer_config_from_rb_params(NrRrc_RLC_BearerConfig *rc, const Rb *rb)
{
    const RlcConfig &c = rb->rlc.params;
    TVK_ASSERT(rb->rbs->rat == MAC_RAT_NR && rb->rlc.params.rat == RLC_RAT_NR);
    rc->logicalChannelIdentity = rb->lcid;
    rc->servedRadioBearer_present = 1;
    if (rb->type == RB_TYPE_SRB) {
        rc->servedRadioBearer.choice = 0;
        rc->servedRadioBearer.u.srb_Identity = rb->identity;
    } else {
        rc->servedRadioBearer.choice = 1;
        rc->servedRadioBearer.u.drb_Identity = rb->identity;
    }
    rc->rlc_Config_present = 1;
    NrRrc_RLC_Config &r = rc->rlc_Config;
    NrRrc_RLC_Config_v1700 &v1700 = rc->rlc_Config_v1700;
    if (c.mode == RLC_AM) {
        r.choice = 0;
        NrRrc_UL_AM_RLC &ul = r.u.am.ul_AM_RLC;
        NrRrc_DL_AM_RLC &dl = r.u.am.dl_AM_RLC;
        ul.sn_FieldLength_present = dl.sn_FieldLength_present = 1;
        // As in the reader, uplink fields come from the receive side and downlink fields from the
        // transmit side. In AM, code 0 is 12 bits and code 1 stands for the longer length.
        ul.sn_FieldLength = c.rx_sn_bits == 12 ? 0 : 1;
        dl.sn_FieldLength = c.tx_sn_bits == 12 ? 0 : 1;
        ul.t_PollRetransmit = RRC_INDEX(rrc_nr_t_poll_retransmit, c.t_poll_retransmit);
        ul.pollPDU = RRC_INDEX(rrc_nr_poll_pdu, c.poll_pdu);
        // poll_byte is held in bytes and the table in units of 1000 bytes, so 25000 is looked up
        // as 25.
        ul.pollByte = RRC_INDEX(rrc_nr_poll_byte_kb, c.poll_byte / 1000);
        ul.maxRetxThreshold = RRC_INDEX(rrc_max_retx, c.max_retx_threshold);
        uint32_t ext_present = 0;
        dl.t_Reassembly = nr_write_t_reassembly(c.t_reassembly, &ext_present,
                                                &v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17);
        if (ext_present) {
            rc->rlc_Config_v1700_present = 1;
            v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17_present = 1;
        }
        // Values of 1 to 4 ms exist only in the v1610 extension. For 3 ms the base field says 0
        // and the extension carries 3, so both have to be written together.
        if (c.t_status_prohibit >= 1 && c.t_status_prohibit <= 4) {
            dl.t_StatusProhibit = RRC_INDEX(rrc_t_status_prohibit, 0);
            rc->rlc_Config_v1610_present = 1;
            rc->rlc_Config_v1610.dl_AM_RLC_v1610.t_StatusProhibit_v1610_present = 1;
            rc->rlc_Config_v1610.dl_AM_RLC_v1610.t_StatusProhibit_v1610 =
                    RRC_INDEX(rrc_nr_t_status_prohibit_v1610, c.t_status_prohibit);
        } else {
            dl.t_StatusProhibit = RRC_INDEX(rrc_t_status_prohibit, c.t_status_prohibit);
        }
    } else if (c.tx_sn_bits) {
        NrRrc_DL_UM_RLC *dl;
        if (c.rx_sn_bits) {
            r.choice = 1;
            NrRrc_UL_UM_RLC &ul = r.u.um_Bi_Directional.ul_UM_RLC;
            ul.sn_FieldLength_present = 1;
            ul.sn_FieldLength = c.rx_sn_bits == 6 ? 0 : 1;
            dl = &r.u.um_Bi_Directional.dl_UM_RLC;
        } else {
            r.choice = 3;
            dl = &r.u.um_Uni_Directional_DL.dl_UM_RLC;
        }
        dl->sn_FieldLength_present = 1;
        dl->sn_FieldLength = c.tx_sn_bits == 6 ? 0 : 1;
        uint32_t ext_present = 0;
        dl->t_Reassembly = nr_write_t_reassembly(c.t_reassembly, &ext_present,
                                                 &v1700.dl_UM_RLC_v1700.t_ReassemblyExt_r17);
        // The extension value is already in place when nr_write_t_reassembly reports it; without
        // these two flags it would not be encoded.
        if (ext_present) {
            rc->rlc_Config_v1700_present = 1;
            v1700.dl_UM_RLC_v1700.t_ReassemblyExt_r17_present = 1;
        }
    } else {
        r.choice = 2;
        NrRrc_UL_UM_RLC &ul = r.u.um_Uni_Directional_UL.ul_UM_RLC;
        ul.sn_FieldLength_present = 1;
        ul.sn_FieldLength = c.rx_sn_bits == 6 ? 0 : 1;
    }

    rc->mac_LogicalChannelConfig_present = 1;
    NrRrc_LogicalChannelConfig &lc = rc->mac_LogicalChannelConfig;
    lc.ul_SpecificParameters_present = 1;
    NrRrc_LogicalChannelConfig_ul_SpecificParameters &u = lc.ul_SpecificParameters;
    u.priority = rb->priority;
    // No PBR is written as table index 0, while infinity and finite rates go through the table.
    // The mode is read from the live bearer, the rate from its stored parameters.
    u.prioritisedBitRate = rb->pbr_mode == RB_PBR_NONE ? 0
                           : rb->pbr_mode == RB_PBR_INFINITY
                                   ? RRC_INDEX(rrc_nr_pbr, RRC_PBR_INFINITY)
                                   : RRC_INDEX(rrc_nr_pbr, rb->params.pbr.rate);
    u.bucketSizeDuration = RRC_INDEX(rrc_nr_bucket, rb->params.pbr.duration);
    if (rb->params.cg_type1_allowed) {
        u.configuredGrantType1Allowed_present = 1;
        u.configuredGrantType1Allowed = 0; // true
    }
    u.logicalChannelGroup_present = 1;
    u.logicalChannelGroup = rb->lcg;
    // Bearers without a scheduling request resource leave the field out.
    if (rb->params.sr_id != RB_SR_ID_NONE) {
        u.schedulingRequestID_present = 1;
        u.schedulingRequestID = rb->params.sr_id;
    }
    u.logicalChannelSR_Mask = rb->params.sr_mask ? 1 : 0;
    u.logicalChannelSR_DelayTimerApplied = rb->params.sr_prohibit ? 1 : 0;
}

// Writes the PDCP configuration of a DRB from its live entity and returns the discard timer used.
// ext_level is passed to rrc_raise with 7 for the base fields, 8 when the r16 discard timer is
// used and 9 for the r17 one. As flags are not all cleared, pc must arrive zeroed.
float
fill_nr_pdcp_from_rb_params(NrRrc_PDCP_Config *pc, const RbPdcpNode *node, int *ext_level)
{
    const PdcpConfig *c = pdcp_get_config(node->entity);
    TVK_ASSERT(c->rat == PDCP_RAT_NR);
    rrc_raise(ext_level, 7);
    pc->drb_present = 1;
    NrRrc_PDCP_Config_drb &drb = pc->drb;
    drb.discardTimer_present = 1;
    float dt = c->discard_timer;
    // 2000 ms is the only value above the base table that can be expressed. The base field gets
    // 1500 and the r17 extension carries the real value; anything else from 2000 up trips the
    // assertion.
    if (dt >= 2000) {
        TVK_ASSERT(dt == 2000);
        drb.discardTimer = RRC_INDEX(rrc_nr_discard_timer, 1500);
        pc->discardTimerExt2_r17_present = 1;
        pc->discardTimerExt2_r17.choice = 1;
        pc->discardTimerExt2_r17.u.setup = 0; // ms2000
        rrc_raise(ext_level, 9);
    } else if (dt == 0 || dt >= 10) {
        drb.discardTimer = RRC_INDEX(rrc_nr_discard_timer, (int32_t)dt);
    } else {
        // Nonzero values below 10 ms, such as 0.5, may be fractional and need the r16 table; the
        // base field then holds the code for 0.
        drb.discardTimer = RRC_INDEX(rrc_nr_discard_timer, 0);
        pc->discardTimerExt_r16_present = 1;
        pc->discardTimerExt_r16.choice = 1;
        pc->discardTimerExt_r16.u.setup = (uint32_t)parse_float_table(
                dt, rrc_nr_discard_timer_ext_r16, RRC_COUNT(rrc_nr_discard_timer_ext_r16));
        rrc_raise(ext_level, 8);
    }
    drb.pdcp_SN_SizeUL_present = drb.pdcp_SN_SizeDL_present = 1;
    drb.pdcp_SN_SizeUL = c->rx_sn_bits == 12 ? 0 : 1;
    drb.pdcp_SN_SizeDL = c->tx_sn_bits == 12 ? 0 : 1;
    if (c->rohc) {
        drb.headerCompression.choice = 1;
        NrRrc_PDCP_Config_drb_headerCompression_rohc &r = drb.headerCompression.u.rohc;
        r.maxCID = c->max_cid;
        r.profiles.profile0x0001 = c->profile0x0001 ? 1 : 0;
        r.profiles.profile0x0002 = c->profile0x0002 ? 1 : 0;
        r.profiles.profile0x0004 = c->profile0x0004 ? 1 : 0;
    } else {
        drb.headerCompression.choice = 0;
    }
    // These fields carry no value of their own; their presence switches the feature on.
    drb.integrityProtection_present = c->maci_present ? 1 : 0;
    drb.statusReportRequired_present = c->status_report_required ? 1 : 0;
    drb.outOfOrderDelivery_present = c->out_of_order_delivery ? 1 : 0;
    pc->cipheringDisabled_present = c->ciphering_disabled ? 1 : 0;
    pc->sn_GapReport_r18_present = c->sn_gap_report ? 1 : 0;
    // A negative timer means not configured and is sent by omission.
    if (c->t_reordering >= 0) {
        pc->t_Reordering_present = 1;
        pc->t_Reordering = RRC_INDEX(rrc_nr_pdcp_t_reordering, c->t_reordering);
    }
    return dt;
}

// Writes the SRB entry. The PDCP part is added only if the bearer has an entity with a configured
// t-Reordering; an SRB read without that timer holds -1 and is written back without a PDCP
// configuration.
void
fill_nr_srb_from_rb_params(NrRrc_SRB_ToAddMod *srb, const Rb *rb)
{
    TVK_ASSERT(rb->rbs->rat == MAC_RAT_NR && rb->type == RB_TYPE_SRB);
    srb->srb_Identity = rb->identity;
    if (rb->no_pdcp || !rb->pdcp.entity)
        return;
    const PdcpConfig *c = pdcp_get_config(rb->pdcp.entity->entity);
    if (c->t_reordering >= 0) {
        srb->pdcp_Config_present = 1;
        srb->pdcp_Config.t_Reordering_present = 1;
        srb->pdcp_Config.t_Reordering = RRC_INDEX(rrc_nr_pdcp_t_reordering, c->t_reordering);
    }
}

// Describes the bearers marked for resume in the SDT configuration. The first walk sizes the lists
// and the second fills them. Returns the lowest priority value found, or -1 if no marked DRB or
// SRB2 exists. restrictions may be null when no configured-grant list is wanted.
int
fill_nr_sdt_config_from_rb_list(
        NrRrc_SDT_Config_r17 *sdt,
        NrRrc_SDT_MAC_PHY_CG_Config_r17_cg_SDT_ConfigLCH_RestrictionToAddModList_r17 *restrictions,
        Rbs *rbs, bool continue_rohc)
{
    // first walk: count
    int n_drbs = 0, n_cg_sdt = 0, result = -1;
    bool rohc = false;
    for (Rb *rb = rbs->rb_list; rb; rb = rb->next) {
        if (!rb->mark_resume)
            continue;
        // SRB2 counts with priority 3. Together with a DRB at 5 the result is 3; with a DRB at 2
        // it is 2, whichever comes first in the list.
        if (rb->type == RB_TYPE_SRB && rb->identity == 2) {
            sdt->sdt_SRB2_Indication_r17_present = 1;
            sdt->sdt_SRB2_Indication_r17 = 0; // allowed
            if (result < 0 || result > 3)
                result = 3;
        }
        if (rb->type != RB_TYPE_DRB)
            continue;
        n_drbs++;
        // Bit 0 of the activity mask selects the bearers that go into the configured-grant
        // restriction list.
        if (rb->activity_mask & 1)
            n_cg_sdt++;
        // The test for a negative result must come first: cast to uint8_t, -1 would become 255 and
        // a bearer of priority 255 would never be taken.
        if (result < 0 || rb->sched_priority < (uint8_t)result)
            result = rb->sched_priority;
        if (!rb->no_pdcp && rb->pdcp.entity && rb->params.pdcp_placement == RB_PDCP_OWN &&
            pdcp_get_config(rb->pdcp.entity->entity)->rohc)
            rohc = true;
    }
    // Without DRBs no list is allocated; the result may still be 3 because of SRB2.
    if (n_drbs == 0)
        return result;

    sdt->sdt_DRB_List_r17_present = 1;
    auto &list = sdt->sdt_DRB_List_r17;
    // The array becomes part of the sdt message and has to be released with it.
    list.elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)n_drbs));
    TVK_ASSERT(list.elems);
    list.count = list.capacity = (uint64_t)n_drbs;
    if (continue_rohc && rohc) {
        sdt->sdt_DRB_ContinueROHC_r17_present = 1;
        sdt->sdt_DRB_ContinueROHC_r17 = 0; // cell
    }
    if (restrictions && n_cg_sdt) {
        restrictions->elems = static_cast<NrRrc_CG_SDT_ConfigLCH_Restriction_r17 *>(
                asn1_mallocz(sizeof(NrRrc_CG_SDT_ConfigLCH_Restriction_r17) * (size_t)n_cg_sdt));
        TVK_ASSERT(restrictions->elems);
        restrictions->count = restrictions->capacity = (uint64_t)n_cg_sdt;
    }

    // second walk: fill
    int i = 0, j = 0;
    for (Rb *rb = rbs->rb_list; rb; rb = rb->next) {
        // This filter must select exactly the DRBs counted in the first walk. The bounds checks
        // keep writes inside the arrays, and the assertion at the end catches any difference.
        if (!rb->mark_resume || rb->type != RB_TYPE_DRB)
            continue;
        if (i < n_drbs)
            list.elems[i] = rb->identity;
        i++;
        if ((rb->activity_mask & 1) && restrictions) {
            if (j < n_cg_sdt) {
                NrRrc_CG_SDT_ConfigLCH_Restriction_r17 &e = restrictions->elems[j];
                e.logicalChannelIdentity_r17 = rb->lcid;
                e.configuredGrantType1Allowed_r17_present = 1;
                e.configuredGrantType1Allowed_r17 = 0; // true
            }
            j++;
        }
    }
    // Without a restriction list j never advanced, so it is set to the expected count to let the
    // assertion hold.
    if (!restrictions)
        j = n_cg_sdt;
    TVK_ASSERT(i == n_drbs && j == n_cg_sdt);
    return result;
}
