// LTE bearer IEs (SRB-ToAddMod, DRB-ToAddMod) to and from RbParams.
#include "rb_rrc_internal.h"

#include "libcutils/assert.h"

#include <string.h>

// ---------------------------------------------------------------- RLC

/// AM timers and poll parameters of an explicit LTE RLC-Config.
static int
lte_am_timers(RlcConfig *rlc, const LteRrc_RLC_Config_am &am)
{
    // The chain stops at the first index outside its list, with the earlier fields already stored.
    // Extended poll and reordering values are not handled here: callers apply them afterwards, so
    // that they overwrite what this function wrote.
    if (rrc_lookup(&rlc->t_poll_retransmit, rrc_lte_t_poll_retransmit,
                   RRC_COUNT(rrc_lte_t_poll_retransmit), am.ul_AM_RLC.t_PollRetransmit) ||
        rrc_lookup(&rlc->poll_pdu, rrc_lte_poll_pdu, RRC_COUNT(rrc_lte_poll_pdu),
                   am.ul_AM_RLC.pollPDU) ||
        rrc_lookup(&rlc->poll_byte, rrc_lte_poll_byte, RRC_COUNT(rrc_lte_poll_byte),
                   am.ul_AM_RLC.pollByte) ||
        rrc_lookup(&rlc->max_retx_threshold, rrc_max_retx, RRC_COUNT(rrc_max_retx),
                   am.ul_AM_RLC.maxRetxThreshold) ||
        rrc_lookup(&rlc->t_reassembly, rrc_lte_t_reordering, RRC_COUNT(rrc_lte_t_reordering),
                   am.dl_AM_RLC.t_Reordering) ||
        rrc_lookup(&rlc->t_status_prohibit, rrc_t_status_prohibit, RRC_COUNT(rrc_t_status_prohibit),
                   am.dl_AM_RLC.t_StatusProhibit))
        return -1;
    return 0;
}

/// t-ReorderingExt-r17 of rlc-Config-v1700 replaces t-Reordering.
static int
lte_t_reordering_ext(RlcConfig *rlc, uint32_t present, const LteRrc_RLC_Config_v1700 &v)
{
    // A missing or released extension is no error: the value already in t_reassembly stays. The
    // call therefore has to come after the base timer is set, or the base value would overwrite
    // the extension.
    if (!present || v.t_ReorderingExt_r17.choice != 1)
        return 0;
    return rrc_lookup(&rlc->t_reassembly, rrc_t_reordering_ext_r17,
                      RRC_COUNT(rrc_t_reordering_ext_r17), v.t_ReorderingExt_r17.u.setup);
}

// Maps code 0 to 5 bits and code 1 to 10 bits. Callers test for -1 before narrowing to uint8_t,
// where it would turn into 255.
static int
lte_um_sn(uint32_t v)
{
    return v == 0 ? 5 : v == 1 ? 10 : -1;
}

// ---------------------------------------------------------------- SRB

int
fill_rbp_from_srb_add(RbParams *rbp, const LteRrc_SRB_ToAddMod *srb, RndState *rnd, bool nr_pdcp,
                      const NrRrc_SRB_ToAddMod *nr_srb)
{
    // Clearing first matters beyond tidiness: fields not set below rely on zero. One of them is
    // pbr.duration, whose zero later lets fill_srb_from_rb_params recognise a default logical
    // channel.
    memset(rbp, 0, sizeof *rbp);
    rbp->type = RB_TYPE_SRB;
    rbp->identity = (uint8_t)srb->srb_Identity;
    rbp->sr_id = RB_SR_ID_NONE;
    PdcpConfig &p = rbp->pdcp;
    p.mode = PDCP_MODE_SRB;
    p.tx_fifo_size = 65536;
    p.rb_id = rbp->identity;
    rbp->rlc.rnd = rnd;
    if (!nr_pdcp) {
        p.rat = PDCP_RAT_LTE;
        // LTE signalling bearers use a fixed 5-bit PDCP sequence number and the NR ones 12 bits,
        // so neither is read from the message.
        p.tx_sn_bits = p.rx_sn_bits = 5;
        p.t_reordering = -1;
    } else {
        p.rat = PDCP_RAT_NR;
        p.tx_sn_bits = p.rx_sn_bits = 12;
        p.maci_present = 1;
        p.t_reordering = -1;
        if (nr_srb && nr_srb->pdcp_Config_present) {
            const NrRrc_PDCP_Config &pc = nr_srb->pdcp_Config;
            // A signalling bearer must not carry the data-bearer part of the NR PDCP
            // configuration. From the rest only t-Reordering is used, and an index outside the
            // list is rejected.
            if (pc.drb_present)
                return -1;
            if (pc.t_Reordering_present &&
                rrc_lookup(&p.t_reordering, rrc_nr_pdcp_t_reordering,
                           RRC_COUNT(rrc_nr_pdcp_t_reordering), pc.t_Reordering))
                return -1;
        }
    }

    if (!srb->rlc_Config_present)
        return -1;
    RlcConfig &rlc = rbp->rlc;
    rlc.rat = RLC_RAT_LTE;
    rlc.mode = RLC_AM;
    rlc.tx_sn_bits = rlc.rx_sn_bits = 10;
    rlc.tx_li_bits = rlc.rx_li_bits = 11;
    // The default values are filled in by hand because the message carries none. The zeros in
    // poll_pdu and poll_byte mean infinity. status_on_reordering_expiry is 0 only on this path,
    // which is how the writer tells a default from an explicit configuration with equal numbers.
    if (srb->rlc_Config.choice == 1) { // defaultValue
        rlc.t_poll_retransmit = 45;
        rlc.poll_pdu = 0;
        rlc.poll_byte = 0;
        rlc.max_retx_threshold = 4;
        rlc.t_status_prohibit = 0;
        rlc.t_reassembly = 35;
        rlc.status_on_reordering_expiry = 0;
    } else {
        const LteRrc_RLC_Config &rc = srb->rlc_Config.u.explicitValue;
        if (rc.choice != 0) // am only
            return -1;
        if (lte_am_timers(&rlc, rc.u.am))
            return -1;
        rlc.status_on_reordering_expiry = 1;
    }
    // Runs after both branches, so the extension can also replace the default of 35.
    if (lte_t_reordering_ext(&rlc, srb->rlc_Config_v1700_present, srb->rlc_Config_v1700))
        return -1;

    if (!srb->logicalChannelConfig_present)
        return -1;
    // The logical channel identity of a signalling bearer equals its own identity and is not read
    // from the message.
    rbp->lcid = rbp->identity;
    if (srb->logicalChannelConfig.choice == 1) { // defaultValue
        rbp->lcg = 0;
        rbp->pbr.mode = RB_PBR_INFINITY;
        // Bearer 1 gets priority 1 and the others 3. The default_lc test in
        // fill_srb_from_rb_params repeats this rule, so the two have to change together.
        rbp->priority = rbp->identity == 1 ? 1 : 3;
    } else if (parse_lc_config_lte(rbp, &srb->logicalChannelConfig.u.explicitValue)) {
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- DRB

int
fill_rbp_from_drb_add(RbParams *rbp, const LteRrc_DRB_ToAddMod *drb, const DrbFillArgs *args,
                      const NrRrc_DRB_ToAddMod *nr_drb)
{
    // The steps below depend on their order: the RLC mode picks the PDCP mode, and the identity
    // has to be in the PDCP structure before ROHC is set up. After a -1 the structure is only
    // partly filled.
    memset(rbp, 0, sizeof *rbp);
    rbp->type = RB_TYPE_DRB;
    rbp->sr_id = RB_SR_ID_NONE;
    rbp->mr_dc_split.type = args->split == 1   ? RB_SPLIT_PRIMARY
                            : args->split == 2 ? RB_SPLIT_SECONDARY
                                               : RB_SPLIT_NONE;
    rbp->identity = (uint8_t)drb->drb_Identity;
    // Without an EPS bearer identity the bearer is accepted only when the NR part ties it to an
    // SDAP configuration, choice 1. eps_bearer_id then stays 0.
    if (drb->eps_BearerIdentity_present) {
        rbp->eps_bearer_id = (uint8_t)drb->eps_BearerIdentity;
    } else if (!nr_drb || !nr_drb->cnAssociation_present || nr_drb->cnAssociation.choice != 1) {
        return -1;
    }

    if (!drb->rlc_Config_present)
        return -1;
    RlcConfig &rlc = rbp->rlc;
    rlc.rat = RLC_RAT_LTE;
    const LteRrc_RLC_Config &rc = drb->rlc_Config;
    switch (rc.choice) {
    case 0: { // am
        rlc.mode = RLC_AM;
        bool v1310 = drb->rlc_Config_v1310_present, v1250 = drb->rlc_Config_v1250_present;
        // Receive widths come from the uplink flags and transmit widths from the downlink flags,
        // as seen from the network side. Each direction is extended on its own, so 16-bit receive
        // with 10-bit transmit is possible.
        rlc.rx_sn_bits = (v1310 && drb->rlc_Config_v1310.ul_extended_RLC_AM_SN_r13) ? 16 : 10;
        rlc.tx_sn_bits = (v1310 && drb->rlc_Config_v1310.dl_extended_RLC_AM_SN_r13) ? 16 : 10;
        rlc.rx_li_bits = (v1250 && drb->rlc_Config_v1250.ul_extended_RLC_LI_Field_r12) ? 15 : 11;
        rlc.tx_li_bits = (v1250 && drb->rlc_Config_v1250.dl_extended_RLC_LI_Field_r12) ? 15 : 11;
        if (lte_am_timers(&rlc, rc.u.am))
            return -1;
        // Has to follow lte_am_timers, which stored the base value. The writer puts 256 in the
        // base field for 512 and above, and this lookup restores the real number.
        if (v1310 && drb->rlc_Config_v1310.pollPDU_v1310_present &&
            rrc_lookup(&rlc.poll_pdu, rrc_lte_poll_pdu_v1310, RRC_COUNT(rrc_lte_poll_pdu_v1310),
                       drb->rlc_Config_v1310.pollPDU_v1310))
            return -1;
        // The same overriding for the byte limit: base 25000 with r14 index 5 ends as 15000.
        if (drb->rlc_Config_v1430_present && drb->rlc_Config_v1430.choice == 1 &&
            rrc_lookup(&rlc.poll_byte, rrc_lte_poll_byte_r14, RRC_COUNT(rrc_lte_poll_byte_r14),
                       drb->rlc_Config_v1430.u.setup.pollByte_r14))
            return -1;
        rlc.status_on_reordering_expiry = 1;
        break;
    }
    case 1: { // um-Bi-Directional
        rlc.mode = RLC_UM;
        int rx = lte_um_sn(rc.u.um_Bi_Directional.ul_UM_RLC.sn_FieldLength);
        int tx = lte_um_sn(rc.u.um_Bi_Directional.dl_UM_RLC.sn_FieldLength);
        if (rx < 0 || tx < 0)
            return -1;
        rlc.rx_sn_bits = (uint8_t)rx;
        rlc.tx_sn_bits = (uint8_t)tx;
        rlc.rx_li_bits = rlc.tx_li_bits = 11;
        if (rrc_lookup(&rlc.t_reassembly, rrc_lte_t_reordering, RRC_COUNT(rrc_lte_t_reordering),
                       rc.u.um_Bi_Directional.dl_UM_RLC.t_Reordering))
            return -1;
        break;
    }
    case 2: { // um-Uni-Directional-UL
        rlc.mode = RLC_UM;
        int rx = lte_um_sn(rc.u.um_Uni_Directional_UL.ul_UM_RLC.sn_FieldLength);
        if (rx < 0)
            return -1;
        // Only the receive width is set. The transmit width stays 0 from the memset, and
        // fill_drb_from_rb_params uses that zero to pick the uplink-only form again.
        rlc.rx_sn_bits = (uint8_t)rx;
        rlc.rx_li_bits = 11;
        // The uplink-only form has no reordering timer to read, so a fixed value is used.
        rlc.t_reassembly = 35;
        break;
    }
    case 3: { // um-Uni-Directional-DL
        rlc.mode = RLC_UM;
        int tx = lte_um_sn(rc.u.um_Uni_Directional_DL.dl_UM_RLC.sn_FieldLength);
        if (tx < 0)
            return -1;
        // The mirror case: the receive width stays 0, which marks the bearer as downlink only.
        rlc.tx_sn_bits = (uint8_t)tx;
        rlc.tx_li_bits = 11;
        if (rrc_lookup(&rlc.t_reassembly, rrc_lte_t_reordering, RRC_COUNT(rrc_lte_t_reordering),
                       rc.u.um_Uni_Directional_DL.dl_UM_RLC.t_Reordering))
            return -1;
        break;
    }
    default:
        return -1;
    }
    if (lte_t_reordering_ext(&rlc, drb->rlc_Config_v1700_present, drb->rlc_Config_v1700))
        return -1;
    rlc.rnd = args->rnd;

    PdcpConfig &p = rbp->pdcp;
    // Set before the PDCP branches, because rrc_set_rohc prints rb_id in its warning.
    p.rb_id = rbp->identity;
    p.eps_bearer_id = rbp->eps_bearer_id;
    // Three cases follow. An LTE PDCP configuration gives the bearer its own LTE entity; a
    // secondary split leg with no NR part shares one; anything else needs an NR configuration that
    // matches this bearer.
    if (drb->pdcp_Config_present) {
        const LteRrc_PDCP_Config &pc = drb->pdcp_Config;
        int32_t ms;
        if (!pc.discardTimer_present ||
            rrc_lookup(&ms, rrc_lte_discard_timer, RRC_COUNT(rrc_lte_discard_timer),
                       pc.discardTimer))
            return -1;
        p.rat = PDCP_RAT_LTE;
        p.discard_timer = (float)ms;
        p.t_reordering = -1;
        if (rlc.mode == RLC_AM) {
            p.mode = PDCP_MODE_DRB_RLC_AM;
            // The largest signalled size wins: the v1310 field gives 18 bits even if the v1130
            // field, 15 bits, is present too. With neither, 12 bits apply.
            p.tx_sn_bits = pc.pdcp_SN_Size_v1310_present   ? 18
                           : pc.pdcp_SN_Size_v1130_present ? 15
                                                           : 12;
            p.status_report_required = 1;
        } else {
            if (!pc.rlc_UM_present)
                return -1;
            p.mode = PDCP_MODE_DRB_RLC_UM;
            p.tx_sn_bits = pc.rlc_UM.pdcp_SN_Size == 1 ? 12 : 7;
        }
        // LTE signals one size for both directions, so receive copies transmit.
        p.rx_sn_bits = p.tx_sn_bits;
        if (pc.headerCompression.choice == 1) {
            const LteRrc_PDCP_Config_headerCompression_rohc &r = pc.headerCompression.u.rohc;
            p.profile0x0001 = r.profiles.profile0x0001 ? 1 : 0;
            p.profile0x0002 = r.profiles.profile0x0002 ? 1 : 0;
            p.profile0x0004 = r.profiles.profile0x0004 ? 1 : 0;
            rrc_set_rohc(&p, (int)r.maxCID, args->rnd, args->force_ipv4_zero_udp_checksum,
                         args->ir_period, args->log);
        }
        rbp->pdcp_placement = RB_PDCP_OWN;
    } else if (rbp->mr_dc_split.type == RB_SPLIT_SECONDARY && !nr_drb) {
        rbp->pdcp_placement = RB_PDCP_SHARED;
    } else {
        if (!nr_drb || !nr_drb->cnAssociation_present)
            return -1;
        // The NR part has to describe the same bearer. With choice 0 the EPS identities must
        // agree, and the DRB identities must agree in either case, or the two configurations could
        // belong to different bearers.
        if (nr_drb->cnAssociation.choice == 0 &&
            nr_drb->cnAssociation.u.eps_BearerIdentity != rbp->eps_bearer_id)
            return -1;
        if (nr_drb->drb_Identity != rbp->identity || !nr_drb->pdcp_Config_present)
            return -1;
        // The union holds an SDAP configuration only for choice 1, so the pointer is taken only
        // then.
        const NrRrc_SDAP_Config *sdap =
                nr_drb->cnAssociation.choice == 1 ? &nr_drb->cnAssociation.u.sdap_Config : nullptr;
        if (parse_pdcp_config_nr(&p, &nr_drb->pdcp_Config, sdap, args, rlc.mode == RLC_AM))
            return -1;
        rbp->pdcp_placement = RB_PDCP_OWN;
    }

    p.tx_fifo_size = args->tx_fifo_size;
    if (!drb->logicalChannelIdentity_present)
        return -1;
    // The r15 identity has precedence. The writer stores 10 in the base field next to it, so
    // reading the base field alone would give the wrong channel.
    rbp->lcid = (uint8_t)(drb->logicalChannelIdentity_r15_present ? drb->logicalChannelIdentity_r15
                                                                  : drb->logicalChannelIdentity);
    if (!drb->logicalChannelConfig_present)
        return -1;
    // A downlink-only bearer, choice 3, has no uplink parameters, and parse_lc_config_lte would
    // reject it for that.
    if (rc.choice != 3 && parse_lc_config_lte(rbp, &drb->logicalChannelConfig))
        return -1;

    rbp->activity_mask = args->activity_mask;
    rbp->sched_value[0] = args->sched_value[0];
    rbp->sched_value[1] = args->sched_value[1];
    rbp->qos_priority_level = args->qos_priority_level;
    rbp->mbr.duration = args->mbr_duration;
    return 0;
}

// ---------------------------------------------------------------- writers

static void
write_lte_t_reordering(uint32_t *field, int32_t ms, uint32_t *v1700_present,
                       LteRrc_RLC_Config_v1700 *v1700, int *ext_level)
{
    // These two values are not in the base list, and looking them up there would hit the
    // assertion. The base field gets its largest value, 1600, and the extension the real one: 3200
    // is written as base index 31 and extension index 1.
    if (ms == 2200 || ms == 3200) {
        *field = RRC_INDEX(rrc_lte_t_reordering, 1600);
        *v1700_present = 1;
        v1700->t_ReorderingExt_r17.choice = 1;
        v1700->t_ReorderingExt_r17.u.setup = RRC_INDEX(rrc_t_reordering_ext_r17, ms);
        // ext_level collects the highest extension needed by the whole bearer. rrc_raise never
        // lowers it, so the order of the calls does not matter.
        rrc_raise(ext_level, 9);
    } else {
        *field = RRC_INDEX(rrc_lte_t_reordering, ms);
    }
}

// Writes just the fields that have no extended form here. Poll limits and the reordering timer are
// left to the callers, which choose between base and extended fields.
static void
write_lte_am(LteRrc_RLC_Config_am *am, const RlcConfig &c)
{
    am->ul_AM_RLC.t_PollRetransmit = RRC_INDEX(rrc_lte_t_poll_retransmit, c.t_poll_retransmit);
    am->ul_AM_RLC.maxRetxThreshold = RRC_INDEX(rrc_max_retx, c.max_retx_threshold);
    am->dl_AM_RLC.t_StatusProhibit = RRC_INDEX(rrc_t_status_prohibit, c.t_status_prohibit);
}

// ul is false for a downlink-only bearer, and the uplink part then stays absent. ext_level may be
// null, because rrc_raise ignores a null pointer.
static void
write_lte_lc(LteRrc_LogicalChannelConfig *lc, const Rb *rb, bool ul, int *ext_level)
{
    if (!ul)
        return;
    lc->ul_SpecificParameters_present = 1;
    LteRrc_LogicalChannelConfig_ul_SpecificParameters &u = lc->ul_SpecificParameters;
    u.priority = rb->priority;
    // None and infinity are told by mode, since the stored rate is 0 for both. A rate in bucket
    // mode has to be one of the list values.
    u.prioritisedBitRate = rb->pbr_mode == RB_PBR_NONE ? 0
                           : rb->pbr_mode == RB_PBR_INFINITY
                                   ? RRC_INDEX(rrc_lte_pbr, RRC_PBR_INFINITY)
                                   : RRC_INDEX(rrc_lte_pbr, rb->params.pbr.rate);
    // The duration has to be one of the six listed values, even when the rate is none or infinity;
    // 0 is not among them.
    u.bucketSizeDuration = RRC_INDEX(rrc_lte_bucket, rb->params.pbr.duration);
    u.logicalChannelGroup_present = 1;
    u.logicalChannelGroup = rb->lcg;
    if (rb->params.sr_mask) {
        lc->logicalChannelSR_Mask_r9_present = 1;
        lc->logicalChannelSR_Mask_r9 = 0; // setup
        rrc_raise(ext_level, 1);
    }
    if (rb->params.sr_prohibit) {
        lc->logicalChannelSR_Prohibit_r12_present = 1;
        lc->logicalChannelSR_Prohibit_r12 = 1;
        rrc_raise(ext_level, 4);
    }
}

// Presence flags are set here but not cleared, so the caller has to pass a zeroed structure.
// Values missing from their list end in an assertion, not in a return code.
void
fill_drb_from_rb_params(LteRrc_DRB_ToAddMod *drb, const Rb *rb, int *ext_level,
                        bool omit_eps_bearer_id)
{
    TVK_ASSERT(rb->rbs->rat == MAC_RAT_LTE);
    TVK_ASSERT(rb->type == RB_TYPE_DRB);
    if (!omit_eps_bearer_id) {
        drb->eps_BearerIdentity_present = 1;
        drb->eps_BearerIdentity = rb->eps_bearer_id;
    }
    drb->drb_Identity = rb->identity;

    // PDCP: only for an entity of this bearer's own
    if (!rb->no_pdcp && rb->pdcp.entity && rb->params.pdcp_placement == RB_PDCP_OWN &&
        pdcp_get_config(rb->pdcp.entity->entity)->rat == PDCP_RAT_LTE) {
        // Reached only for an LTE entity that this bearer owns. A shared or NR entity leaves
        // pdcp_Config absent, matching the reader, which then looks for the configuration
        // elsewhere.
        const PdcpConfig *c = pdcp_get_config(rb->pdcp.entity->entity);
        LteRrc_PDCP_Config &pc = drb->pdcp_Config;
        drb->pdcp_Config_present = 1;
        pc.discardTimer_present = 1;
        // The timer is stored as float because NR allows 0.5 ms; the LTE list holds whole numbers,
        // so the cast loses nothing for a listed value.
        pc.discardTimer = RRC_INDEX(rrc_lte_discard_timer, (int32_t)c->discard_timer);
        if (c->mode == PDCP_MODE_DRB_RLC_AM) {
            pc.rlc_AM_present = 1;
            pc.rlc_AM.statusReportRequired = c->status_report_required ? 1 : 0;
            // 12 bits need no field at all, as the reader assumes that size when both extensions
            // are absent.
            if (c->tx_sn_bits == 18) {
                pc.pdcp_SN_Size_v1310_present = 1;
                pc.pdcp_SN_Size_v1310 = 0; // len18bits
                rrc_raise(ext_level, 5);
            } else if (c->tx_sn_bits == 15) {
                pc.pdcp_SN_Size_v1130_present = 1;
                pc.pdcp_SN_Size_v1130 = 0; // len15bits
                rrc_raise(ext_level, 3);
            }
        } else {
            pc.rlc_UM_present = 1;
            pc.rlc_UM.pdcp_SN_Size = c->tx_sn_bits == 7 ? 0 : 1;
        }
        if (c->rohc) {
            pc.headerCompression.choice = 1;
            LteRrc_PDCP_Config_headerCompression_rohc &r = pc.headerCompression.u.rohc;
            r.maxCID = c->max_cid;
            r.profiles.profile0x0001 = c->profile0x0001 ? 1 : 0;
            r.profiles.profile0x0002 = c->profile0x0002 ? 1 : 0;
            r.profiles.profile0x0004 = c->profile0x0004 ? 1 : 0;
        } else {
            pc.headerCompression.choice = 0;
        }
    }

    // RLC
    const RlcConfig &c = rb->rlc.params;
    LteRrc_RLC_Config &rc = drb->rlc_Config;
    drb->rlc_Config_present = 1;
    if (c.mode == RLC_AM) {
        rc.choice = 0;
        LteRrc_RLC_Config_am &am = rc.u.am;
        if (c.rx_li_bits == 15 || c.tx_li_bits == 15) {
            drb->rlc_Config_v1250_present = 1;
            drb->rlc_Config_v1250.ul_extended_RLC_LI_Field_r12 = c.rx_li_bits == 15;
            drb->rlc_Config_v1250.dl_extended_RLC_LI_Field_r12 = c.tx_li_bits == 15;
            rrc_raise(ext_level, 4);
        }
        // One direction with 16 bits is enough to need the extension, and the other flag is then
        // written as false.
        if (c.rx_sn_bits == 16 || c.tx_sn_bits == 16) {
            drb->rlc_Config_v1310_present = 1;
            drb->rlc_Config_v1310.ul_extended_RLC_AM_SN_r13 = c.rx_sn_bits == 16;
            drb->rlc_Config_v1310.dl_extended_RLC_AM_SN_r13 = c.tx_sn_bits == 16;
            rrc_raise(ext_level, 5);
        }
        write_lte_am(&am, c);
        if (c.poll_pdu >= 512) {
            // The base field cannot be left out, so it gets the largest finite value, 256. For
            // 1024 the extension index is 1.
            am.ul_AM_RLC.pollPDU = RRC_INDEX(rrc_lte_poll_pdu, 256);
            // Set again because the block above may have been skipped, when both sequence numbers
            // have 10 bits.
            drb->rlc_Config_v1310_present = 1;
            drb->rlc_Config_v1310.pollPDU_v1310_present = 1;
            drb->rlc_Config_v1310.pollPDU_v1310 = RRC_INDEX(rrc_lte_poll_pdu_v1310, c.poll_pdu);
            rrc_raise(ext_level, 5);
        } else {
            am.ul_AM_RLC.pollPDU = RRC_INDEX(rrc_lte_poll_pdu, c.poll_pdu);
        }
        if (c.poll_byte < 1000) {
            // Values below 1000, including 0, are written as infinity, index 14.
            am.ul_AM_RLC.pollByte = RRC_INDEX(rrc_lte_poll_byte, 0);
        } else if (c.poll_byte >= 25000 && c.poll_byte <= 3000000) {
            am.ul_AM_RLC.pollByte = RRC_INDEX(rrc_lte_poll_byte, c.poll_byte);
        } else {
            // Outside the base range the nearest base value goes into the old field and the exact
            // one into r14: 15000 gives base 25000 and r14 index 5, and 3500000 gives base 3000000
            // and r14 index 6.
            am.ul_AM_RLC.pollByte =
                    RRC_INDEX(rrc_lte_poll_byte, c.poll_byte >= 3001000 ? 3000000 : 25000);
            drb->rlc_Config_v1430_present = 1;
            drb->rlc_Config_v1430.choice = 1;
            drb->rlc_Config_v1430.u.setup.pollByte_r14 =
                    RRC_INDEX(rrc_lte_poll_byte_r14, c.poll_byte);
            rrc_raise(ext_level, 6);
        }
        write_lte_t_reordering(&am.dl_AM_RLC.t_Reordering, c.t_reassembly,
                               &drb->rlc_Config_v1700_present, &drb->rlc_Config_v1700, ext_level);
    } else if (c.rx_sn_bits && c.tx_sn_bits) {
        // In unacknowledged mode the direction is not stored separately. Nonzero widths show it:
        // both for bidirectional, receive only for uplink, transmit only for downlink.
        rc.choice = 1;
        rc.u.um_Bi_Directional.ul_UM_RLC.sn_FieldLength = c.rx_sn_bits == 5 ? 0 : 1;
        rc.u.um_Bi_Directional.dl_UM_RLC.sn_FieldLength = c.tx_sn_bits == 5 ? 0 : 1;
        write_lte_t_reordering(&rc.u.um_Bi_Directional.dl_UM_RLC.t_Reordering, c.t_reassembly,
                               &drb->rlc_Config_v1700_present, &drb->rlc_Config_v1700, ext_level);
    } else if (c.rx_sn_bits) {
        rc.choice = 2;
        rc.u.um_Uni_Directional_UL.ul_UM_RLC.sn_FieldLength = c.rx_sn_bits == 5 ? 0 : 1;
    } else {
        rc.choice = 3;
        rc.u.um_Uni_Directional_DL.dl_UM_RLC.sn_FieldLength = c.tx_sn_bits == 5 ? 0 : 1;
        write_lte_t_reordering(&rc.u.um_Uni_Directional_DL.dl_UM_RLC.t_Reordering, c.t_reassembly,
                               &drb->rlc_Config_v1700_present, &drb->rlc_Config_v1700, ext_level);
    }

    // logical channel
    drb->logicalChannelIdentity_present = 1;
    if (rb->lcid >= 32) {
        // The base field is still present next to the r15 one, so it is filled with 10, which the
        // reader ignores.
        drb->logicalChannelIdentity = 10;
        drb->logicalChannelIdentity_r15_present = 1;
        drb->logicalChannelIdentity_r15 = rb->lcid;
        rrc_raise(ext_level, 7);
    } else {
        drb->logicalChannelIdentity = rb->lcid;
    }
    drb->logicalChannelConfig_present = 1;
    // rc.choice was set by the RLC part above, so that part has to run first.
    write_lte_lc(&drb->logicalChannelConfig, rb, rc.choice != 3, ext_level);
}

void
fill_srb_from_rb_params(LteRrc_SRB_ToAddMod *srb, const Rb *rb)
{
    TVK_ASSERT(rb->rbs->rat == MAC_RAT_LTE);
    TVK_ASSERT(rb->type == RB_TYPE_SRB);
    srb->srb_Identity = rb->identity;
    const RlcConfig &c = rb->rlc.params;
    TVK_ASSERT(c.mode == RLC_AM);
    srb->rlc_Config_present = 1;
    int32_t t_reordering = c.t_reassembly;
    if (t_reordering == 2200 || t_reordering == 3200) {
        srb->rlc_Config_v1700_present = 1;
        srb->rlc_Config_v1700.t_ReorderingExt_r17.choice = 1;
        srb->rlc_Config_v1700.t_ReorderingExt_r17.u.setup =
                RRC_INDEX(rrc_t_reordering_ext_r17, t_reordering);
        // With an extended timer the base value has to be chosen so that the form survives. A
        // default configuration extended to 2200 gets 35 here and still passes the default_rlc
        // test; an explicit one gets 1600.
        t_reordering = c.status_on_reordering_expiry ? 1600 : 35;
    }
    // Has to match the values that fill_rbp_from_srb_add assigns for defaultValue. If they drift
    // apart, a changed configuration could be sent as the default, and the far end would use other
    // numbers.
    bool default_rlc = !c.status_on_reordering_expiry && c.t_poll_retransmit == 45 &&
                       c.poll_pdu == 0 && c.poll_byte == 0 && c.max_retx_threshold == 4 &&
                       c.t_status_prohibit == 0 && t_reordering == 35;
    if (default_rlc) {
        srb->rlc_Config.choice = 1;
    } else {
        srb->rlc_Config.choice = 0;
        LteRrc_RLC_Config &rc = srb->rlc_Config.u.explicitValue;
        rc.choice = 0;
        write_lte_am(&rc.u.am, c);
        // There is no extended poll field for this bearer type here, so both limits have to be in
        // the base lists.
        rc.u.am.ul_AM_RLC.pollPDU = RRC_INDEX(rrc_lte_poll_pdu, c.poll_pdu);
        rc.u.am.ul_AM_RLC.pollByte = RRC_INDEX(rrc_lte_poll_byte, c.poll_byte);
        rc.u.am.dl_AM_RLC.t_Reordering = RRC_INDEX(rrc_lte_t_reordering, t_reordering);
    }

    srb->logicalChannelConfig_present = 1;
    const RbParams &p = rb->params;
    // Zero duration is part of the test because the reader leaves it so for a default channel,
    // while an explicit one carries at least 50. An explicit channel is therefore written back as
    // explicit.
    bool default_lc = rb->lcg == 0 && rb->pbr_mode == RB_PBR_INFINITY && p.pbr.duration == 0 &&
                      !p.sr_mask && !p.sr_prohibit && rb->priority == (rb->identity == 1 ? 1 : 3);
    if (default_lc) {
        srb->logicalChannelConfig.choice = 1;
    } else {
        srb->logicalChannelConfig.choice = 0;
        write_lte_lc(&srb->logicalChannelConfig.u.explicitValue, rb, true, nullptr);
    }
}
