// Bearer templates of the cells: the shared PDCP, split-bearer and 5QI QoS
// readers, and the NR DRB and SRB templates.
#include "enb/nr_cell/nr_drb.h"

#include "common/json_field.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_config.h"
#include "libcutils/alloc.h"

#include <limits.h>
#include <string.h>

const int32_t nr_list_ul_data_split_threshold[24] = {
        0,       100,     200,     400,     800,     1600,    3200,    6400,
        12800,   25600,   51200,   102400,  204800,  409600,  819200,  1228800,
        1638400, 2457600, 3276800, 4096000, 4915200, 5734400, 6553600, -1};

namespace
{

constexpr int kMand = INT_MIN;

constexpr LteEnumList kTPollRetx = {rrc_nr_t_poll_retransmit, 63};
constexpr LteEnumList kTPollRetxBase = {rrc_nr_t_poll_retransmit, NR_T_POLL_RETX_COUNT};
constexpr LteEnumList kPollPdu = {rrc_nr_poll_pdu, 24};
constexpr LteEnumList kPollByte = {rrc_nr_poll_byte_kb, 44};
constexpr LteEnumList kMaxRetx = {rrc_max_retx, 8};
constexpr LteEnumList kTReassembly = {rrc_nr_t_reassembly, NR_T_REASSEMBLY_COUNT};
constexpr LteEnumList kTReassemblyExt = {rrc_nr_t_reassembly_ext_r17, 8};
constexpr LteEnumList kTStatusProhibit = {rrc_t_status_prohibit, 62};
constexpr LteEnumList kDiscardTimer = {rrc_nr_discard_timer, 16};
constexpr int32_t kDiscardTimerExtValues[1] = {NR_DISCARD_TIMER_EXT};
constexpr LteEnumList kDiscardTimerExt = {kDiscardTimerExtValues, 1};
constexpr LteEnumList kTReordering = {rrc_nr_pdcp_t_reordering, 36};
constexpr LteEnumList kPbr = {rrc_nr_pbr, 16};
constexpr LteEnumList kBsd = {rrc_nr_bucket, 9};
constexpr LteEnumList kSplitThreshold = {nr_list_ul_data_split_threshold, 24};

#define TRY(x)         \
    do {               \
        if ((x) < 0)   \
            return -1; \
    } while (0)

// Index of the value of @p name in @p l (@p def when absent, kMand: the
// key is mandatory).
int
list_get(const JSONValue *o, const char *name, const LteEnumList &l, int def, int *out)
{
    const int i = lte_enum_list_get(o, name, &l, def);
    if (i < 0)
        return -1;
    *out = i;
    return 0;
}

int
list_get_fatal(const JSONValue *o, const char *name, const LteEnumList &l, int def)
{
    int i = 0;
    if (list_get(o, name, l, def, &i) < 0)
        json_fatal(o);
    return i;
}

int
get_bool(const JSONValue *o, const char *name, int def, uint8_t *out)
{
    int b;
    if ((def == kMand ? json_get_bool(o, name, &b) : json_get_bool_opt(o, name, def, &b)) < 0)
        return -1;
    *out = (uint8_t)b;
    return 0;
}

// t-Reassembly: a value of the base list, or 210 ms and above from the
// extension list with the base index of 200 ms.
int
get_t_reassembly(const JSONValue *o, int32_t *base, int32_t *ext)
{
    int v;
    TRY(json_get_int(o, "t_Reassembly", &v));
    if (v < NR_T_REASSEMBLY_EXT_MIN) {
        int i;
        TRY(list_get(o, "t_Reassembly", kTReassembly, kMand, &i));
        *base = i;
        *ext = -1;
    } else {
        int i;
        TRY(list_get(o, "t_Reassembly", kTReassemblyExt, kMand, &i));
        *base = NR_T_REASSEMBLY_COUNT - 1;
        *ext = i;
    }
    return 0;
}

// "0" (none) or "1" .. "4" ms: -1 or 0 .. 3.
int8_t
v1610_ms_fatal(const JSONValue *o, const char *name)
{
    return (int8_t)json_get_enum_opt_fatal(o, name, -1, "0", -1, "1", 0, "2", 1, "3", 2, "4", 3,
                                           nullptr);
}

// Standardized 5QI values (TS 23.501 Table 5.7.4-1): 5QI, default priority
// level, averaging window (ms; 0 for the non-GBR values).
struct StdQos {
    uint8_t qi;
    uint8_t priority;
    uint16_t window;
};
constexpr StdQos kStdQos[] = {
        {1, 20, 2000},  {2, 40, 2000},  {3, 30, 2000},  {4, 50, 2000},  {65, 7, 2000},
        {66, 20, 2000}, {67, 15, 2000}, {71, 56, 2000}, {72, 56, 2000}, {73, 56, 2000},
        {74, 56, 2000}, {76, 56, 2000}, {5, 10, 0},     {6, 60, 0},     {7, 70, 0},
        {8, 80, 0},     {9, 90, 0},     {10, 90, 0},    {69, 5, 0},     {70, 55, 0},
        {79, 65, 0},    {80, 68, 0},    {82, 19, 2000}, {83, 22, 2000}, {84, 24, 2000},
        {85, 21, 2000}, {86, 18, 2000}, {87, 25, 2000}, {88, 25, 2000}, {89, 25, 2000},
        {90, 25, 2000},
};

} // namespace

/* ---- Shared readers ---- */

int
nr_parse_pdcp_config(const JSONValue *obj, NrPdcpTemplate *p, uint8_t *force_zero_csum,
                     int32_t *ir_period, uint8_t *restrict_to_ng_enb)
{
    memset(p, 0, sizeof(*p));
    int v, i;
    // discardTimer: the base list below 2000 ms, the extension from there.
    TRY(json_get_int(obj, "discardTimer", &v));
    if (v < NR_DISCARD_TIMER_EXT) {
        TRY(list_get(obj, "discardTimer", kDiscardTimer, kMand, &i));
        p->discard_timer = (int8_t)i;
    } else {
        TRY(list_get(obj, "discardTimer", kDiscardTimerExt, kMand, &i));
        p->discard_timer = NR_DISCARD_TIMER_EXT_BASE;
        p->discard_timer_ext = (int16_t)kDiscardTimerExtValues[i];
    }
    TRY(json_get_enum(obj, &v, "pdcp_SN_SizeUL", "12", 0, "18", 1, nullptr));
    p->sn_size_ul = (uint8_t)v;
    TRY(json_get_enum(obj, &v, "pdcp_SN_SizeDL", "12", 0, "18", 1, nullptr));
    p->sn_size_dl = (uint8_t)v;

    *force_zero_csum = 1;
    *ir_period = 25;
    JSONValue *hc = json_object_get(obj, "headerCompression");
    if (hc && json_get_type(hc) != JSON_TYPE_NULL) {
        if (json_get_type(hc) != JSON_TYPE_OBJECT) {
            json_error(hc, "field 'headerCompression': expecting an object");
            return -1;
        }
        p->rohc = 1;
        TRY(json_get_int_range(hc, "maxCID", 1, 16383, &p->max_cid));
        TRY(get_bool(hc, "profile0x0001", kMand, &p->profile_0001));
        TRY(get_bool(hc, "profile0x0002", kMand, &p->profile_0002));
        TRY(get_bool(hc, "profile0x0004", kMand, &p->profile_0004));
        TRY(get_bool(hc, "force_ipv4_zero_udp_checksum", 1, force_zero_csum));
        TRY(json_get_int_range_opt(hc, "ir_period", 1, INT32_MAX, 25, ir_period));
    }
    TRY(get_bool(obj, "statusReportRequired", kMand, &p->status_report_required));
    TRY(get_bool(obj, "outOfOrderDelivery", kMand, &p->out_of_order_delivery));
    if (json_object_get(obj, "t_Reordering")) {
        TRY(list_get(obj, "t_Reordering", kTReordering, kMand, &i));
        p->t_reordering_present = 1;
        p->t_reordering = (int8_t)i;
    }
    TRY(json_get_enum_opt(obj, &v, "discardTimerExt_r16", -1, "0", -1, "0.5", 0, "1", 1, "2", 2,
                          "4", 3, "6", 4, "8", 5, nullptr));
    p->discard_timer_ext_r16 = (int8_t)v;
    if (!p->out_of_order_delivery)
        TRY(get_bool(obj, "sn_GapReport_r18", 0, &p->sn_gap_report_r18));
    if (restrict_to_ng_enb)
        TRY(get_bool(obj, "restrict_to_ng_enb", 0, restrict_to_ng_enb));
    return 0;
}

int
nr_parse_dc_split(NrDcSplit *s, const JSONValue *obj, const char *key)
{
    s->type = 0;
    s->ul_data_threshold = (int8_t)(kSplitThreshold.n - 1);
    s->secondary_path_dl_ratio = -1;
    JSONValue *o;
    TRY(json_get_object_opt(obj, key, nullptr, &o));
    if (!o)
        return 0;
    int v;
    TRY(json_get_enum(o, &v, "type", "mcg", 1, "scg", 2, nullptr));
    s->type = (uint8_t)v;
    TRY(list_get(o, "ul_data_threshold", kSplitThreshold, -1, &v));
    s->ul_data_threshold = (int8_t)v;
    double r;
    TRY(json_get_double_opt(o, "secondary_path_dl_ratio", -1, &r));
    s->secondary_path_dl_ratio = (float)r;
    return 0;
}

int
nr_5qi_std_qos(Nr5qiQos *q, int qi)
{
    for (const StdQos &s : kStdQos)
        if (s.qi == qi) {
            q->priority_level = s.priority;
            q->averaging_window = s.window;
            return 0;
        }
    return -1;
}

int
nr_parse_5qi_qos(Nr5qiQos *q, const JSONValue *tmpl, int qi, int sa)
{
    q->priority_level = 0;
    q->averaging_window = 0;
    JSONValue *o = json_object_get(tmpl, "5qi_qos");
    if (o && json_get_type(o) != JSON_TYPE_NULL) {
        if (!sa) {
            // Without SIB1 the cell serves no QoS flow of its own.
            json_mark_used(o);
            return 0;
        }
        if (json_get_type(o) != JSON_TYPE_OBJECT) {
            json_error(o, "field '5qi_qos': expecting an object");
            return -1;
        }
        int v;
        TRY(json_get_int_range(o, "priority_level", 1, 127, &v));
        q->priority_level = (uint16_t)v;
        TRY(json_get_int_range_opt(o, "averaging_window", 1, 4095, 0, &v));
        q->averaging_window = (uint16_t)v;
        return 0;
    }
    if (!sa)
        return 0;
    if (nr_5qi_std_qos(q, qi) < 0) {
        json_error(tmpl, "expecting '%s' field", "5qi_qos");
        return -1;
    }
    return 0;
}

/* ---- NR SRB templates ---- */

void
nr_srb_config_defaults(NrSrbConfig *s)
{
    memset(s, 0, sizeof(*s));
    s->t_poll_retransmit = lte_enum_list_find(&kTPollRetx, 45);
    s->poll_pdu = lte_enum_list_find(&kPollPdu, 0);
    s->poll_byte = lte_enum_list_find(&kPollByte, 0);
    s->max_retx_threshold = lte_enum_list_find(&kMaxRetx, 8);
    s->t_reassembly = lte_enum_list_find(&kTReassembly, 35);
    s->t_reassembly_ext = -1;
    s->t_status_prohibit = lte_enum_list_find(&kTStatusProhibit, 0);
}

void
nr_parse_srb_config(NrSrbConfig srb[3], const JSONValue *e)
{
    const int id = json_get_int_range_fatal(e, "id", 1, 3);
    NrSrbConfig *s = &srb[id - 1];
    s->t_poll_retransmit = list_get_fatal(e, "t_PollRetransmit", kTPollRetx, 45);
    if (s->t_poll_retransmit >= NR_T_POLL_RETX_V1610)
        json_error_fatal(json_object_get(e, "t_PollRetransmit"),
                         "do not use v1610 extension for t_PollRetransmit field");
    s->poll_pdu = list_get_fatal(e, "pollPDU", kPollPdu, 0);
    s->poll_byte = list_get_fatal(e, "pollByte", kPollByte, 0);
    s->max_retx_threshold = list_get_fatal(e, "maxRetxThreshold", kMaxRetx, 8);
    if (json_object_get(e, "t_Reassembly") &&
        get_t_reassembly(e, &s->t_reassembly, &s->t_reassembly_ext) < 0)
        json_fatal(e);
    s->t_status_prohibit = list_get_fatal(e, "t_StatusProhibit", kTStatusProhibit, 0);
    if (id == 2)
        s->sdt_allowed = (uint8_t)json_get_bool_opt_fatal(e, "sdt_allowed", 0);
}

/* ---- NR DRB templates ---- */

void
nr_parse_drb_config(NrDrbConfig **tmpl, int *count, const JSONValue *e, int sa)
{
    // 1. The 5QI and the flags.
    const int qi = json_get_int_range_fatal(e, "qci", 0, 255);
    for (int i = 0; i < *count; i++)
        if ((*tmpl)[i].qi == qi)
            json_error_fatal(json_object_get(e, "qci"), "duplicate QCI/5QI definition");
    NrDrbConfig d;
    memset(&d, 0, sizeof(d));
    d.qi = (uint8_t)qi;
    if (json_object_get(e, "use_for_mr_dc_scg"))
        d.use_for_mr_dc_scg = (uint8_t)json_get_bool_fatal(e, "use_for_mr_dc_scg");
    else
        d.use_for_mr_dc_scg = (uint8_t)json_get_bool_opt_fatal(e, "use_for_en_dc", 1);
    d.trigger_eps_fallback = (uint8_t)json_get_bool_opt_fatal(e, "trigger_eps_fallback", 0);
    d.ims_dedicated_bearer = (uint8_t)json_get_bool_opt_fatal(e, "ims_dedicated_bearer", 0);
    d.use_empty_bsr_grant = (uint8_t)json_get_bool_opt_fatal(e, "use_empty_bsr_grant", 0);
    d.sdt_allowed = (uint8_t)json_get_bool_opt_fatal(e, "sdt_allowed", 0);

    // 2. PDCP.
    JSONValue *pdcp = json_get_object_fatal(e, "pdcp_config");
    if (nr_parse_pdcp_config(pdcp, &d.pdcp, &d.force_ipv4_zero_udp_checksum, &d.ir_period,
                             nullptr) < 0)
        json_fatal(pdcp);

    // 3. Split bearer.
    if (nr_parse_dc_split(&d.split, e, "nr_dc_split") < 0)
        json_fatal(e);

    // 4. RLC: the mode follows the direction objects present.
    JSONValue *rlc = json_get_object_fatal(e, "rlc_config");
    JSONValue *ul_am = json_object_get(rlc, "ul_am");
    if (ul_am) {
        JSONValue *dl_am = json_get_object_fatal(rlc, "dl_am");
        d.rlc_mode = NR_RLC_AM;
        d.ul_sn_size =
                (uint8_t)json_get_enum_fatal(ul_am, "sn_FieldLength", "12", 0, "18", 1, nullptr);
        d.t_poll_retransmit =
                (int8_t)list_get_fatal(ul_am, "t_PollRetransmit", kTPollRetxBase, kMand);
        d.t_poll_retransmit_v1610 = v1610_ms_fatal(ul_am, "t_PollRetransmit_v1610");
        d.poll_pdu = (int8_t)list_get_fatal(ul_am, "pollPDU", kPollPdu, kMand);
        d.poll_byte = (int8_t)list_get_fatal(ul_am, "pollByte", kPollByte, kMand);
        d.max_retx_threshold = (int8_t)list_get_fatal(ul_am, "maxRetxThreshold", kMaxRetx, kMand);
        d.dl_sn_size =
                (uint8_t)json_get_enum_fatal(dl_am, "sn_FieldLength", "12", 0, "18", 1, nullptr);
        int32_t base, ext;
        if (get_t_reassembly(dl_am, &base, &ext) < 0)
            json_fatal(dl_am);
        d.t_reassembly = (int8_t)base;
        d.t_reassembly_ext = (int8_t)ext;
        d.t_status_prohibit =
                (int8_t)list_get_fatal(dl_am, "t_StatusProhibit", kTStatusProhibit, kMand);
        d.t_status_prohibit_v1610 = v1610_ms_fatal(dl_am, "t_StatusProhibit_v1610");
    } else {
        JSONValue *ul_um = json_object_get(rlc, "ul_um");
        JSONValue *dl_um = json_object_get(rlc, "dl_um");
        if (!ul_um && !dl_um)
            json_error_fatal(rlc, "expecting ul_am, ul_um or dl_um field");
        d.rlc_mode = ul_um && dl_um ? NR_RLC_UM_BI : ul_um ? NR_RLC_UM_UL : NR_RLC_UM_DL;
        d.t_poll_retransmit_v1610 = d.t_status_prohibit_v1610 = d.t_reassembly_ext = -1;
        if (ul_um)
            d.ul_sn_size =
                    (uint8_t)json_get_enum_fatal(ul_um, "sn_FieldLength", "6", 0, "12", 1, nullptr);
        if (dl_um) {
            d.dl_sn_size =
                    (uint8_t)json_get_enum_fatal(dl_um, "sn_FieldLength", "6", 0, "12", 1, nullptr);
            int32_t base, ext;
            if (get_t_reassembly(dl_um, &base, &ext) < 0)
                json_fatal(dl_um);
            d.t_reassembly = (int8_t)base;
            d.t_reassembly_ext = (int8_t)ext;
        }
    }

    // 5. Logical channel, QoS, queue and SPS.
    JSONValue *lc = json_get_object_fatal(e, "logical_channel_config");
    d.priority = (uint8_t)json_get_int_range_fatal(lc, "priority", 1, 16);
    d.prioritised_bit_rate = (int8_t)list_get_fatal(lc, "prioritisedBitRate", kPbr, kMand);
    d.bucket_size_duration = (int8_t)list_get_fatal(lc, "bucketSizeDuration", kBsd, kMand);
    d.logical_channel_group = (uint8_t)json_get_int_range_fatal(lc, "logicalChannelGroup", 0, 7);
    d.logical_channel_sr_mask = (uint8_t)json_get_bool_opt_fatal(lc, "logicalChannelSR_Mask", 0);
    d.logical_channel_sr_delay_timer_applied =
            (uint8_t)json_get_bool_opt_fatal(lc, "logicalChannelSR_DelayTimerApplied", 0);
    if (nr_parse_5qi_qos(&d.qos, e, qi, sa) < 0)
        json_fatal(e);
    d.tx_fifo_size = json_get_int_range_opt_fatal(e, "tx_fifo_size", 1, INT32_MAX, 10485760);
    d.need_sps = (uint8_t)json_get_enum_opt_fatal(e, "need_sps", 0, "none", 0, "ul", 1, "dl", 2,
                                                  "both", 3, nullptr);

    auto *a = static_cast<NrDrbConfig *>(
            tvk_realloc(*tmpl, sizeof(NrDrbConfig) * (size_t)(*count + 1)));
    if (!a)
        config_error_exit("NR cell: out of memory");
    a[*count] = d;
    *tmpl = a;
    (*count)++;
}
