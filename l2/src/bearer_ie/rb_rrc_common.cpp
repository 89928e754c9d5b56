// Value lists of the bearer IEs and the readers shared by the LTE and NR
// fillers: logical-channel uplink parameters, NR RLC AM and NR PDCP.
#include "rb_rrc_internal.h"

#include "libcutils/assert.h"

// ---------------------------------------------------------------- value lists

#define MS5_TO_250                                                                                 \
    5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100, 105, 110, 115, \
            120, 125, 130, 135, 140, 145, 150, 155, 160, 165, 170, 175, 180, 185, 190, 195, 200,   \
            205, 210, 215, 220, 225, 230, 235, 240, 245, 250
// The step widens at 100: 21 values up to there and 10 more up to 200, 31 in all.
// rrc_nr_t_reassembly uses the run as it stands, while rrc_lte_t_reordering appends 1600 at index
// 31.
#define MS0_TO_100_BY_5_110_TO_200_BY_10                                                         \
    0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100, 110, 120, \
            130, 140, 150, 160, 170, 180, 190, 200

// The position in a list is the encoded value, so entries keep their order. In C++ a const array
// at namespace scope is local to its file unless an extern declaration comes first, so a list used
// elsewhere also needs one in an included header.
const int32_t rrc_lte_t_poll_retransmit[59] = {MS5_TO_250, 300, 350,  400,  450,
                                               500,        800, 1000, 2000, 4000};
// The 0 at index 7 stands for infinity, so the list is not sorted and has to be searched linearly.
const int32_t rrc_lte_poll_pdu[8] = {4, 8, 16, 32, 64, 128, 256, 0};
const int32_t rrc_lte_poll_pdu_v1310[8] = {512, 1024, 2048, 4096, 6144, 8192, 12288, 16384};
const int32_t rrc_lte_poll_byte[15] = {25000,   50000,   75000,   100000,  125000,
                                       250000,  375000,  500000,  750000,  1000000,
                                       1250000, 1500000, 2000000, 3000000, 0};
const int32_t rrc_lte_poll_byte_r14[32] = {
        1000,     2000,     5000,     8000,     10000,    15000,    3500000,  4000000,
        4500000,  5000000,  5500000,  6000000,  6500000,  7000000,  7500000,  8000000,
        9000000,  10000000, 11000000, 12000000, 13000000, 14000000, 15000000, 16000000,
        17000000, 18000000, 19000000, 20000000, 25000000, 30000000, 35000000, 40000000};
const int32_t rrc_lte_t_reordering[32] = {MS0_TO_100_BY_5_110_TO_200_BY_10, 1600};
const int32_t rrc_lte_discard_timer[8] = {50, 100, 150, 300, 500, 750, 1500, 0};
// Infinity sits at index 7, before 512, 1024 and 2048. Code has to compare with RRC_PBR_INFINITY
// instead of testing for the last index.
const int32_t rrc_lte_pbr[11] = {0, 8, 16, 32, 64, 128, 256, RRC_PBR_INFINITY, 512, 1024, 2048};
const int32_t rrc_lte_bucket[6] = {50, 100, 150, 300, 500, 1000};

const int32_t rrc_max_retx[8] = {1, 2, 3, 4, 6, 8, 16, 32};
const int32_t rrc_t_status_prohibit[62] = {0,   MS5_TO_250, 300,  350,  400,  450, 500,
                                           800, 1000,       1200, 1600, 2000, 2400};
const int32_t rrc_t_reordering_ext_r17[2] = {2200, 3200};

// The short values 1 to 4 follow 4000, at indices 59 to 62: the order is that of the encoding, not
// of size.
const int32_t rrc_nr_t_poll_retransmit[63] = {MS5_TO_250, 300,  350,  400, 450, 500, 800,
                                              1000,       2000, 4000, 1,   2,   3,   4};
const int32_t rrc_nr_poll_pdu[24] = {4,     8,     16,    32,    64,    128,   256,   512,
                                     1024,  2048,  4096,  6144,  8192,  12288, 16384, 20480,
                                     24576, 28672, 32768, 40960, 49152, 57344, 65536, 0};
// In thousands of bytes, unlike the LTE lists, which are in bytes. The reader multiplies by 1000,
// and the 0 for infinity stays 0.
const int32_t rrc_nr_poll_byte_kb[44] = {
        1,     2,     5,     8,     10,    15,    25,    50,    75,    100,   125,
        250,   375,   500,   750,   1000,  1250,  1500,  2000,  3000,  4000,  4500,
        5000,  5500,  6000,  6500,  7000,  7500,  8000,  9000,  10000, 11000, 12000,
        13000, 14000, 15000, 16000, 17000, 18000, 20000, 25000, 30000, 40000, 0};
const int32_t rrc_nr_t_reassembly[31] = {MS0_TO_100_BY_5_110_TO_200_BY_10};
const int32_t rrc_nr_t_reassembly_ext_r17[8] = {210, 220, 340, 350, 550, 1100, 1650, 2200};
const int32_t rrc_nr_t_status_prohibit_v1610[4] = {1, 2, 3, 4};
const int32_t rrc_nr_pbr[16] = {0,    8,    16,   32,   64,    128,   256,   512,
                                1024, 2048, 4096, 8192, 16384, 32768, 65536, RRC_PBR_INFINITY};
const int32_t rrc_nr_bucket[9] = {5, 10, 20, 50, 100, 150, 300, 500, 1000};
const int32_t rrc_nr_discard_timer[16] = {10,  20,  30,  40,  50,  60,  75,   100,
                                          150, 200, 250, 300, 500, 750, 1500, 0};
// The list is float because of 0.5. All six values are exact in binary, so comparing them with ==
// works.
const float rrc_nr_discard_timer_ext_r16[6] = {0.5f, 1, 2, 4, 6, 8};
const int32_t rrc_nr_pdcp_t_reordering[36] = {0,    1,    2,    4,    5,    8,    10,   15,   20,
                                              30,   40,   50,   60,   80,   100,  120,  140,  160,
                                              180,  200,  220,  240,  260,  280,  300,  500,  750,
                                              1000, 1250, 1500, 1750, 2000, 2250, 2500, 2750, 3000};
const int32_t rrc_nr_mrb_t_reordering[8] = {1, 10, 40, 160, 500, 1000, 1250, 2750};

// Returns the first match. A value that is not in the table ends in the assertion, not in an error
// code, so callers may pass only listed values.
int
parse_int16_table(int value, const int16_t *table, int n)
{
    for (int i = 0; i < n; i++)
        if (table[i] == value)
            return i;
    TVK_ASSERT(0);
}

// The search behind RRC_INDEX and the inverse of rrc_lookup: 300 in rrc_lte_bucket gives 3, and
// index 3 reads back as 300.
int
parse_int32_table(int32_t value, const int32_t *table, int n)
{
    for (int i = 0; i < n; i++)
        if (table[i] == value)
            return i;
    TVK_ASSERT(0);
}

// The comparison is exact, so the value has to come from the table or equal an entry bit for bit;
// a result off by a rounding step is not found.
int
parse_float_table(float value, const float *table, int n)
{
    for (int i = 0; i < n; i++)
        if (table[i] == value)
            return i;
    TVK_ASSERT(0);
}

// ---------------------------------------------------------------- helpers

void
rrc_set_rohc(PdcpConfig *p, int max_cid, RndState *rnd, int force_zero_csum, int32_t ir_period,
             LogCtx *log)
{
    // The profile flags and p->rb_id are left to the caller. rb_id has to be set before the call
    // because the warning below prints it.
    p->rohc = 1;
    p->max_cid = (uint16_t)max_cid;
    p->rohc_rnd = rnd;
    p->force_ipv4_zero_udp_checksum = force_zero_csum ? 1 : 0;
    // Clamped before the narrowing to 8 bits: 300 becomes 255 and -5 becomes 0, where a bare cast
    // would give 44 and 251.
    p->ir_period = (uint8_t)(ir_period < 0 ? 0 : ir_period > 255 ? 255 : ir_period);
    p->rohc_ip_id_from_sn = 1;
    // The decompressor on the far side rebuilds a zero checksum: the
    // datagrams lose their end-to-end protection.
    if (force_zero_csum && log && lte_log_start(log, LOG_LAYER_PDCP, LOG_LEVEL_WARN)) {
        // lte_log_stop belongs to a successful lte_log_start, so both stay inside this branch.
        lte_log_printf(log,
                       "ROHC bearer %d: IPv4 UDP checksums are forced to zero, end-to-end "
                       "checksum protection is lost",
                       p->rb_id);
        lte_log_stop(log);
    }
}

/// Prioritised bit rate of a list index.
static void
set_pbr(RbParams *rbp, const int32_t *table, uint32_t index)
{
    // The index is not checked here, so callers test it against the list size first. Infinity is
    // recognised by value because its index differs, 7 for LTE and 15 for NR. LTE index 8 gives
    // bucket mode with rate 512.
    int32_t v = table[index];
    if (index == 0) {
        rbp->pbr.mode = RB_PBR_NONE;
        rbp->pbr.rate = 0;
    } else if (v == RRC_PBR_INFINITY) {
        rbp->pbr.mode = RB_PBR_INFINITY;
        rbp->pbr.rate = 0;
    } else {
        rbp->pbr.mode = RB_PBR_BUCKET;
        rbp->pbr.rate = v;
    }
}

// ---------------------------------------------------------------- readers

int
parse_lc_config_lte(RbParams *rbp, const LteRrc_LogicalChannelConfig *lc)
{
    // Uplink parameters and a logical channel group are both required here. Fields are stored as
    // they are read, so after a -1 the structure is partly filled and must not be used.
    if (!lc->ul_SpecificParameters_present)
        return -1;
    const LteRrc_LogicalChannelConfig_ul_SpecificParameters &ul = lc->ul_SpecificParameters;
    if (!ul.logicalChannelGroup_present)
        return -1;
    rbp->priority = (uint8_t)ul.priority;
    rbp->lcg = (uint8_t)ul.logicalChannelGroup;
    // This check has to come before set_pbr, which reads the table with the raw index.
    if (ul.prioritisedBitRate >= (uint32_t)RRC_COUNT(rrc_lte_pbr))
        return -1;
    set_pbr(rbp, rrc_lte_pbr, ul.prioritisedBitRate);
    if (rrc_lookup(&rbp->pbr.duration, rrc_lte_bucket, RRC_COUNT(rrc_lte_bucket),
                   ul.bucketSizeDuration))
        return -1;
    // The mask is signalled by presence alone, while the prohibit flag is a boolean that can be
    // present and still be false.
    rbp->sr_mask = lc->logicalChannelSR_Mask_r9_present ? 1 : 0;
    rbp->sr_prohibit =
            (lc->logicalChannelSR_Prohibit_r12_present && lc->logicalChannelSR_Prohibit_r12) ? 1
                                                                                             : 0;
    return 0;
}

int
parse_lc_config_nr(RbParams *rbp, const NrRrc_LogicalChannelConfig *lc)
{
    // Same order of checks as the LTE reader, but with the NR lists: rate index 8 means 1024 here
    // and 512 there.
    if (!lc->ul_SpecificParameters_present)
        return -1;
    const NrRrc_LogicalChannelConfig_ul_SpecificParameters &ul = lc->ul_SpecificParameters;
    if (!ul.logicalChannelGroup_present)
        return -1;
    rbp->priority = (uint8_t)ul.priority;
    rbp->lcg = (uint8_t)ul.logicalChannelGroup;
    if (ul.prioritisedBitRate >= (uint32_t)RRC_COUNT(rrc_nr_pbr))
        return -1;
    set_pbr(rbp, rrc_nr_pbr, ul.prioritisedBitRate);
    if (rrc_lookup(&rbp->pbr.duration, rrc_nr_bucket, RRC_COUNT(rrc_nr_bucket),
                   ul.bucketSizeDuration))
        return -1;
    // Identity 0 is a usable value, so an absent one needs the separate RB_SR_ID_NONE.
    rbp->sr_id = ul.schedulingRequestID_present ? (uint8_t)ul.schedulingRequestID : RB_SR_ID_NONE;
    rbp->sr_mask = ul.logicalChannelSR_Mask ? 1 : 0;
    rbp->sr_prohibit = ul.logicalChannelSR_DelayTimerApplied ? 1 : 0;
    rbp->cg_type1_allowed = ul.configuredGrantType1Allowed_present ? 1 : 0;
    return 0;
}

// An absent field counts as 12 bits, like code 0. Codes above 1 give -1, so callers keep the
// result in an int and test it before narrowing to uint8_t.
static int
nr_am_sn_bits(uint32_t present, uint32_t v)
{
    if (!present)
        return 12;
    return v == 0 ? 12 : v == 1 ? 18 : -1;
}

// Extension pointers may be null. A present extension value replaces its base field, which is then
// not even range checked. Any index outside its list gives -1 with rlc partly written.
int
parse_rlc_config_am_nr(RlcConfig *rlc, const NrRrc_RLC_Config_am *am,
                       const NrRrc_DL_AM_RLC_v1610 *v1610, const NrRrc_DL_AM_RLC_v1700 *v1700,
                       bool mirror)
{
    const NrRrc_UL_AM_RLC &ul = am->ul_AM_RLC;
    const NrRrc_DL_AM_RLC &dl = am->dl_AM_RLC;
    rlc->mode = RLC_AM;
    int ul_sn = nr_am_sn_bits(ul.sn_FieldLength_present, ul.sn_FieldLength);
    int dl_sn = nr_am_sn_bits(dl.sn_FieldLength_present, dl.sn_FieldLength);
    if (ul_sn < 0 || dl_sn < 0)
        return -1;
    // Without mirror this end receives the uplink and sends the downlink; mirror swaps the two.
    // With uplink 18 and downlink 12, rx is 18 and tx 12, or the reverse when mirrored.
    rlc->rx_sn_bits = (uint8_t)(mirror ? dl_sn : ul_sn);
    rlc->tx_sn_bits = (uint8_t)(mirror ? ul_sn : dl_sn);
    // NR RLC has no length indicator field, so both widths are zero.
    rlc->tx_li_bits = rlc->rx_li_bits = 0;
    if (rrc_lookup(&rlc->t_poll_retransmit, rrc_nr_t_poll_retransmit,
                   RRC_COUNT(rrc_nr_t_poll_retransmit), ul.t_PollRetransmit) ||
        rrc_lookup(&rlc->poll_pdu, rrc_nr_poll_pdu, RRC_COUNT(rrc_nr_poll_pdu), ul.pollPDU))
        return -1;
    int32_t kb;
    if (rrc_lookup(&kb, rrc_nr_poll_byte_kb, RRC_COUNT(rrc_nr_poll_byte_kb), ul.pollByte))
        return -1;
    // The largest entry, 40000, becomes 40000000, which fits in int32_t.
    rlc->poll_byte = kb * 1000;
    if (rrc_lookup(&rlc->max_retx_threshold, rrc_max_retx, RRC_COUNT(rrc_max_retx),
                   ul.maxRetxThreshold))
        return -1;
    if (v1700 && v1700->t_ReassemblyExt_r17_present) {
        if (rrc_lookup(&rlc->t_reassembly, rrc_nr_t_reassembly_ext_r17,
                       RRC_COUNT(rrc_nr_t_reassembly_ext_r17), v1700->t_ReassemblyExt_r17))
            return -1;
    } else if (rrc_lookup(&rlc->t_reassembly, rrc_nr_t_reassembly, RRC_COUNT(rrc_nr_t_reassembly),
                          dl.t_Reassembly)) {
        return -1;
    }
    if (v1610 && v1610->t_StatusProhibit_v1610_present) {
        if (rrc_lookup(&rlc->t_status_prohibit, rrc_nr_t_status_prohibit_v1610,
                       RRC_COUNT(rrc_nr_t_status_prohibit_v1610), v1610->t_StatusProhibit_v1610))
            return -1;
    } else if (rrc_lookup(&rlc->t_status_prohibit, rrc_t_status_prohibit,
                          RRC_COUNT(rrc_t_status_prohibit), dl.t_StatusProhibit)) {
        return -1;
    }
    rlc->status_on_reordering_expiry = 1;
    return 0;
}

// Takes no presence flag, so the caller has to check first that the field is there.
static int
nr_pdcp_sn_bits(uint32_t v)
{
    return v == 0 ? 12 : v == 1 ? 18 : -1;
}

// p->rb_id has to be set before the call, since rrc_set_rohc may print it. sdap may be null, which
// leaves sdap_header at 0.
int
parse_pdcp_config_nr(PdcpConfig *p, const NrRrc_PDCP_Config *pc, const NrRrc_SDAP_Config *sdap,
                     const DrbFillArgs *args, bool rlc_am)
{
    if (!pc->drb_present)
        return -1;
    const NrRrc_PDCP_Config_drb &drb = pc->drb;
    if (!drb.discardTimer_present || !drb.pdcp_SN_SizeUL_present || !drb.pdcp_SN_SizeDL_present)
        return -1;
    bool mirror = args->mirror;
    p->rat = PDCP_RAT_NR;
    p->mode = rlc_am ? PDCP_MODE_DRB_RLC_AM : PDCP_MODE_DRB_RLC_UM;
    int ul = nr_pdcp_sn_bits(drb.pdcp_SN_SizeUL), dl = nr_pdcp_sn_bits(drb.pdcp_SN_SizeDL);
    if (ul < 0 || dl < 0)
        return -1;
    p->tx_sn_bits = (uint8_t)(mirror ? ul : dl);
    p->rx_sn_bits = (uint8_t)(mirror ? dl : ul);

    // The longest form wins: the r17 extension, then the r16 one, then the base list. Only a setup
    // choice counts, so a release falls through to the next source. The r17 extension has the
    // single code 0, for 2000 ms.
    if (pc->discardTimerExt2_r17_present && pc->discardTimerExt2_r17.choice == 1) {
        if (pc->discardTimerExt2_r17.u.setup != 0)
            return -1;
        p->discard_timer = 2000;
    } else if (pc->discardTimerExt_r16_present && pc->discardTimerExt_r16.choice == 1) {
        uint32_t i = pc->discardTimerExt_r16.u.setup;
        if (i >= (uint32_t)RRC_COUNT(rrc_nr_discard_timer_ext_r16))
            return -1;
        p->discard_timer = rrc_nr_discard_timer_ext_r16[i];
    } else {
        int32_t ms;
        if (rrc_lookup(&ms, rrc_nr_discard_timer, RRC_COUNT(rrc_nr_discard_timer),
                       drb.discardTimer))
            return -1;
        p->discard_timer = (float)ms;
    }
    // -1 marks a timer without a listed value, since 0 is a real entry. An index past the 36
    // entries keeps -1 and does not fail the call.
    p->t_reordering = -1;
    if (pc->t_Reordering_present &&
        pc->t_Reordering < (uint32_t)RRC_COUNT(rrc_nr_pdcp_t_reordering))
        p->t_reordering = rrc_nr_pdcp_t_reordering[pc->t_Reordering];

    p->rohc = 0;
    if (drb.headerCompression.choice == 1) {
        const NrRrc_PDCP_Config_drb_headerCompression_rohc &r = drb.headerCompression.u.rohc;
        p->profile0x0001 = r.profiles.profile0x0001 ? 1 : 0;
        p->profile0x0002 = r.profiles.profile0x0002 ? 1 : 0;
        p->profile0x0004 = r.profiles.profile0x0004 ? 1 : 0;
        rrc_set_rohc(p, (int)r.maxCID, args->rnd, args->force_ipv4_zero_udp_checksum,
                     args->ir_period, args->log);
    }
    p->maci_present = drb.integrityProtection_present ? 1 : 0;
    p->ciphering_disabled = pc->cipheringDisabled_present ? 1 : 0;
    p->status_report_required = drb.statusReportRequired_present ? 1 : 0;
    p->out_of_order_delivery = drb.outOfOrderDelivery_present ? 1 : 0;
    // The gap report is kept only with in-order delivery; out-of-order delivery switches it off
    // even when it is signalled.
    p->sn_gap_report = (!p->out_of_order_delivery && pc->sn_GapReport_r18_present) ? 1 : 0;
    p->sdap_header = 0;
    if (sdap) {
        // ENUMERATED {present, absent}
        bool dl_hdr = sdap->sdap_HeaderDL == 0, ul_hdr = sdap->sdap_HeaderUL == 0;
        bool tx = mirror ? ul_hdr : dl_hdr, rx = mirror ? dl_hdr : ul_hdr;
        // Bit 0 is the header on transmit and bit 1 on receive. A header in the downlink only
        // gives 1, or 2 when mirrored.
        p->sdap_header = (uint8_t)((tx ? 1 : 0) | (rx ? 2 : 0));
    }
    return 0;
}
