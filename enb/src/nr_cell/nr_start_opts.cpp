// Cell-level options read by the NR cell start itself: cell selection and
// barring, satellite checks, MBS broadcast, per-band power limits, UE and
// bearer limits, test modes, HARQ-ACK codebook, SR period and SUL service,
// RRC release options, GBR admission, bearer templates, SCells, NR-DC and
// neighbour lists and the ASN.1 values forced by the configuration.
#include "enb/nr_cell/nr_start_opts.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/json_parse.h"
#include "common/proto_config.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_mbs.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Ends the process through config_error_exit, so a failed allocation never returns to the caller
// and the code after it needs no null check or cleanup path.
[[noreturn]] void
oom(void)
{
    config_error_exit("NR cell: out of memory");
}

// Allocates room for n elements of T. A count of 0 still reserves one element, so an empty list
// gets a real pointer and a null result can only mean failure, which ends in oom. No constructor
// runs, so T has to be plain data such as the config structs, integers and pointers used here.
template <typename T>
T *
zalloc(size_t n)
{
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    if (!p)
        oom();
    return p;
}

// The member @p name, or the object when it is absent (error position).
const JSONValue *
key_or_obj(const JSONValue *obj, const char *name)
{
    // A missing member cannot carry a position of its own, so the enclosing object stands in for
    // it. This matters for values that came from a default, where the key may not be in the
    // configuration at all.
    const JSONValue *v = json_object_get(obj, name);
    return v ? v : obj;
}

// Periodicities in frames (SI, PWS): 8 .. 512.
constexpr int16_t kSiPeriodicity[7] = {8, 16, 32, 64, 128, 256, 512};
// MCCH repetition period, frames.
constexpr int16_t kMcchRepetition[9] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
// MCCH window duration, slots.
constexpr int16_t kMcchWindow[9] = {2, 4, 8, 10, 20, 40, 80, 160, 1};
// MTCH SSB mapping window, ms.
constexpr int16_t kMtchWindow[6] = {10, 20, 32, 64, 128, 256};
// SR periods, slots (0: none).
constexpr int16_t kSrPeriod[14] = {1, 2, 4, 5, 8, 10, 16, 20, 40, 80, 160, 320, 640, 0};
// t304, ms.
constexpr int16_t kT304[8] = {50, 100, 150, 200, 500, 1000, 2000, 10000};

/* ---- MBS broadcast ---- */

void
parse_mrb(NrMbsBroadcast *b, const JSONValue *e)
{
    // The entry is built in a local and appended by the last statement, so b->mrb_count counts
    // only finished bearers. The append does not check for room: parse_mbs_broadcast has sized the
    // array for the whole list beforehand.
    NrMrbConfig m;
    memset(&m, 0, sizeof(m));
    const int qi = json_get_int_range_fatal(e, "5qi", 1, 254);
    // Only bearers already appended are compared, which is enough to catch each repeat, since the
    // later of two equal entries finds the earlier one.
    for (int i = 0; i < b->mrb_count; i++)
        if (b->mrb[i].qi == qi)
            json_error_fatal(json_object_get(e, "5qi"), "duplicate 5QI definition");
    m.qi = (uint8_t)qi;
    JSONValue *pdcp = json_get_object_fatal(e, "pdcp_config");
    m.pdcp_sn_12 = json_get_enum_fatal(pdcp, "pdcp_SN_SizeDL", "12", 1, "18", 0, nullptr) ? 1 : 0;
    // These two values hold when there is no header compression object. When there is one, both
    // are read again below, with the same values as fallbacks.
    m.force_ipv4_zero_udp_checksum = 1;
    m.ir_period = 25;
    JSONValue *hc = json_object_get(pdcp, "headerCompression");
    // An explicit JSON null counts as no header compression, just like a missing key; rohc then
    // stays 0 from the memset.
    if (hc && json_get_type(hc) != JSON_TYPE_NULL) {
        m.rohc = 1;
        m.max_cid = json_get_int_range_fatal(hc, "maxCID", 1, 16);
        m.profile_0001 = (uint8_t)json_get_bool_fatal(hc, "profile0x0001");
        m.profile_0002 = (uint8_t)json_get_bool_fatal(hc, "profile0x0002");
        m.force_ipv4_zero_udp_checksum =
                (uint8_t)json_get_bool_opt_fatal(hc, "force_ipv4_zero_udp_checksum", 1);
        m.ir_period = json_get_int_range_opt_fatal(hc, "ir_period", 1, INT32_MAX, 25);
    }
    if (json_object_get(pdcp, "t_Reordering")) {
        static const LteEnumList l = {rrc_nr_mrb_t_reordering, 8};
        // The result is a position in the enumeration list, not a time in ms. Position 0 is a
        // valid choice, so the separate present flag is what tells it from a timer that was left
        // out.
        const int i = lte_enum_list_get(pdcp, "t_Reordering", &l, INT_MIN);
        if (i < 0)
            json_fatal(pdcp);
        m.t_reordering_present = 1;
        m.t_reordering = (int8_t)i;
    }
    JSONValue *rlc = json_get_object_fatal(e, "rlc_config");
    m.rlc_sn_6 = json_get_enum_fatal(rlc, "sn_FieldLength", "6", 1, "12", 0, nullptr) ? 1 : 0;
    if (json_object_get(rlc, "t_Reassembly")) {
        static const LteEnumList l = {rrc_nr_t_reassembly, NR_T_REASSEMBLY_COUNT};
        // Same scheme as t_Reordering: the list position is stored and the present flag marks that
        // it was given. A negative result means the text is not in the list and stops the start.
        const int i = lte_enum_list_get(rlc, "t_Reassembly", &l, INT_MIN);
        if (i < 0)
            json_fatal(rlc);
        m.t_reassembly_present = 1;
        m.t_reassembly = (int8_t)i;
    }
    if (nr_parse_5qi_qos(&m.qos, e, qi, 1) < 0)
        json_fatal(e);
    m.tx_fifo_size = json_get_int_range_opt_fatal(e, "tx_fifo_size", 1, INT32_MAX, 10485760);
    b->mrb[b->mrb_count++] = m;
}

// Fills cell->mbs from the broadcast object. The slots per frame, the SSB count and the downlink
// RB count of the cell must be set before, because limits and defaults derive from them. The
// session and bearer arrays allocated here belong to the cell and are released by
// nr_cell_start_opts_free.
void
parse_mbs_broadcast(NrCell *cell, const JSONValue *bc)
{
    NrMbsBroadcast *b = &cell->mbs;
    const int S = cell->slots_per_frame;
    b->enabled = 1;

    JSONValue *mcch = json_get_object_fatal(bc, "mcch");
    b->mcch_repetition_period =
            (int8_t)json_get_enum_int_fatal(mcch, "repetition_period", kMcchRepetition, 9);
    // The field keeps the table index, while the checks below need frames, so the index is turned
    // back here: index 5 gives 32 frames.
    const int period = kMcchRepetition[b->mcch_repetition_period];
    // Default offset: the first frame after the SI windows, when it lies in
    // the period. The SI scheduling (window length W in slots, n_SI
    // messages) is the cell's; without it both are 0.
    const int W = 0, n_si = 0;
    int def_offset = (W * (n_si + 1) + S - 1) / S;
    if (def_offset >= period)
        def_offset = 0;
    b->mcch_repetition_offset =
            json_get_int_range_opt_fatal(mcch, "repetition_offset", 0, period - 1, def_offset);
    b->mcch_window_start_slot =
            json_get_int_range_opt_fatal(mcch, "window_start_slot", 0, S - 1, 1);
    // With one SSB a single slot is enough by default; otherwise the window spans a whole frame.
    // The default is passed as a value and looked up in kMcchWindow, so S must be in that table:
    // 10, 20, 40, 80 and 160 are.
    const int16_t def_window = cell->nz_ssb_index_count == 1 ? 1 : (int16_t)S;
    b->mcch_window_duration = (int8_t)json_get_enum_int_opt_fatal(mcch, "window_duration",
                                                                  kMcchWindow, 9, def_window);
    const int window = kMcchWindow[b->mcch_window_duration];
    // Both sides are in slots. With 20 slots per frame and a repetition period of 1 frame, a
    // window of 20 passes and one of 40 is refused, as it would run into the next repetition.
    if (window > period * S)
        json_error_fatal(key_or_obj(mcch, "window_duration"),
                         "window_duration %d slots cannot be larger than repetition_period %d "
                         "slots",
                         window, period * S);
    const JSONValue *mp = json_object_get(mcch, "modification_period");
    int mod_period = 128;
    if (mp)
        mod_period = 1 << json_get_pow2_fatal(mcch, "modification_period", 1, 16);
    // Stores the base-2 logarithm minus one, so that 2 frames become 0. The default of 128 frames
    // is 2 to the power 7 and is stored as 6.
    b->mcch_modification_period = (int8_t)(__builtin_ctz((unsigned)mod_period) - 1);
    // Checked even when the key is absent, since a repetition period of 256 frames already exceeds
    // the default of 128; the error then points at the mcch object.
    if (mod_period < period)
        json_error_fatal(mp ? mp : mcch,
                         "modification_period %d is smaller than repetition_period %d", mod_period,
                         period);
    b->mcch_mcs = (uint8_t)json_get_int_range_fatal(mcch, "mcs", 0, 28);
    b->mcch_al_index = (uint8_t)json_get_int_range_fatal(mcch, "al_index", 0, 4);

    JSONValue *mtch = json_get_object_fatal(bc, "mtch");
    b->mtch_ssb_mapping_window = (int8_t)json_get_enum_int_opt_fatal(
            mtch, "ssb_mapping_window_duration", kMtchWindow, 6, 10);
    JSONValue *ss;
    if (json_get_array_opt(mtch, "sessions", &ss) < 0)
        json_fatal(mtch);
    int n_sess = 0;
    // An absent list gives zero sessions, but a list that is present must hold at least one.
    if (ss)
        n_sess = json_get_array_len_range_fatal(ss, 1, INT32_MAX);
    b->sessions = zalloc<NrMbsSession>((size_t)n_sess);
    b->session_count = n_sess;
    // The MTCH defaults are read after the sessions, so the values of each session wait in these
    // arrays. They are plain ints because -1 marks a value that was not given, which the uint8_t
    // fields of the session could not hold as a negative number.
    int *sess_mcs = zalloc<int>((size_t)n_sess), *sess_al = zalloc<int>((size_t)n_sess);
    for (int i = 0; i < n_sess; i++) {
        JSONValue *e = json_array_get(ss, i);
        NrMbsSession *s = &b->sessions[i];
        JSONValue *tmgi = json_get_object_fatal(e, "tmgi");
        json_get_plmn_fatal(tmgi, "plmn", s->tmgi_plmn);
        s->service_id = (uint32_t)json_get_int_range_fatal(tmgi, "service_id", 0, 0xffffff);
        JSONValue *nid;
        if (json_get_object_opt(e, "nid", nullptr, &nid) < 0)
            json_fatal(e);
        if (nid) {
            if (lte_parse_nid(nid, "nid_value", &s->nid) < 0)
                json_fatal(nid);
            s->nid_present = 1;
        }
        sess_mcs[i] = json_get_int_range_opt_fatal(e, "mcs", 0, 28, -1);
        sess_al[i] = json_get_int_range_opt_fatal(e, "al_index", 0, 4, -1);
    }
    // Both defaults are mandatory, even when every session brings its own values.
    b->mtch_default_mcs = (uint8_t)json_get_int_range_fatal(mtch, "default_mcs", 0, 28);
    b->mtch_default_al_index = (uint8_t)json_get_int_range_fatal(mtch, "default_al_index", 0, 4);
    // A session without its own values takes the MTCH defaults.
    for (int i = 0; i < n_sess; i++) {
        b->sessions[i].mcs = (uint8_t)(sess_mcs[i] < 0 ? b->mtch_default_mcs : sess_mcs[i]);
        b->sessions[i].al_index = (uint8_t)(sess_al[i] < 0 ? b->mtch_default_al_index : sess_al[i]);
    }
    tvk_free(sess_mcs);
    tvk_free(sess_al);
    b->mtch_max_l_crb = (uint16_t)json_get_int_range_opt_fatal(mtch, "max_l_crb", 1, cell->n_rb_dl,
                                                               cell->n_rb_dl);

    JSONValue *sib20 = json_get_object_fatal(bc, "sib20");
    b->sib20_si_periodicity =
            (int8_t)json_get_enum_int_fatal(sib20, "si_periodicity", kSiPeriodicity, 7);
    b->sib20_si_value_tag = (uint8_t)json_get_int_range_opt_fatal(sib20, "si_value_tag", 0, 31, 0);

    JSONValue *mrb = json_get_array_fatal(bc, "mrb");
    const int n_mrb = json_get_array_len_range_fatal(mrb, 1, NR_MBS_MAX_MRB);
    // Sized to the exact length of the list. parse_mrb writes at index mrb_count and advances it,
    // so the count must be 0 before the loop.
    b->mrb = zalloc<NrMrbConfig>((size_t)n_mrb);
    for (int i = 0; i < n_mrb; i++)
        parse_mrb(b, json_array_get(mrb, i));
}

/* ---- NTN ---- */

// The satellite checks of a cell. A terrestrial band takes an `ntn` object
// only for a Direct-To-Cell service (its `direct_to_cell` object); that
// service needs an FDD terrestrial band.
void
check_ntn(NrCell *cell, const JSONValue *obj)
{
    const JSONValue *ntn = json_object_get(obj, "ntn");
    const int satellite = cell->cell_common.ntn_band;
    if (!ntn) {
        if (satellite)
            json_error_fatal(obj, "Expected 'ntn' configuration parameter in a NTN cell");
        return;
    }
    // Only the presence of the member counts here. Two combinations pass: a satellite band without
    // direct_to_cell, and a terrestrial FDD band with it. A satellite band that sets it is refused
    // as well.
    const int dtc = json_object_get(ntn, "direct_to_cell") != nullptr;
    if (!satellite && !dtc)
        json_error_fatal(ntn, "'ntn' configuration parameter set in a non NTN cell");
    if (dtc && (satellite || cell->is_tdd))
        json_error_fatal(ntn, "Direct-To-Cell is supported only on non-NTN FDD bands");
    cell->direct_to_cell = (uint8_t)dtc;
    // The satellite itself: orbit, common TA, scheduling offsets, the
    // Direct-To-Cell service.
    CellCommon *cm = &cell->cell_common;
    // The object is attached to the common cell data before parsing, and cell_parse_ntn receives
    // both.
    cm->ntn = tvk_new<NtnCell>();
    if (!cm->ntn) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    cell_parse_ntn(cm, cm->ntn, ntn);
}

/* ---- test-mode PDSCH ---- */

void
parse_tm_pdsch(NrCell *cell, const JSONValue *o)
{
    // Ends in one of two states: the whole range at amplitude 1, or the range split into boosted
    // and deboosted RBGs whose total power equals that of l_crb RBs at amplitude 1. The keys
    // deboosted_mcs and boosted_power are read, and required, only in the second state.
    NrTmPdsch *t = &cell->tm_pdsch;
    const int n_rb = cell->n_rb_dl;
    t->enabled = 1;
    t->rb_start = json_get_int_range_fatal(o, "rb_start", 0, n_rb - 1);
    // The upper limit is what remains above rb_start, so the range cannot pass the end of the
    // carrier. With 106 RBs and rb_start 6, l_crb is at most 100, which is also its default.
    t->l_crb = json_get_int_range_opt_fatal(o, "l_crb", 1, n_rb - t->rb_start, n_rb - t->rb_start);
    t->mcs = (uint8_t)json_get_int_range_fatal(o, "mcs", 0, 28);
    const double ratio = json_get_double_opt_fatal(o, "boosted_ratio", 0);
    uint32_t bitmap = 0;
    NrRbgConfig rbg;
    memset(&rbg, 0, sizeof(rbg));
    nr_rbg_config_init(&rbg, t->rb_start, t->l_crb, 0, nullptr);
    // A ratio of 0 or less asks for no boosting. A positive ratio too small to fill one whole RBG
    // gives 0 as well and takes the same path.
    const int n = ratio > 0 ? nr_tm_pdsch_boosted_rbgs(&bitmap, t->rb_start, t->l_crb, rbg.rbg_size,
                                                       ratio)
                            : 0;
    if (n <= 0) {
        // One RB range at amplitude 1.
        if (!lte_prb_range_init(&t->deboosted_rbs, t->rb_start, t->l_crb))
            oom();
        t->boosted_amp = t->deboosted_amp = 1;
        return;
    }
    t->boosted = 1;
    t->deboosted_mcs = (uint8_t)json_get_int_range_fatal(o, "deboosted_mcs", 0, 28);
    const double power = json_get_double_fatal(o, "boosted_power");
    // Shifting a 32-bit value by 32 is undefined in C++, so a full set of 32 RBGs gets its mask
    // separately. The mask keeps the complement below to RBGs that exist: with 7 RBGs it is 0x7f,
    // and a boosted bitmap of 0x2a leaves 0x55 for the deboosted ones.
    const uint32_t all = rbg.rbg_count >= 32 ? UINT32_MAX : (1u << rbg.rbg_count) - 1;
    if (nr_rbg_bitmap_to_prb_list(&t->boosted_rbs, &rbg, bitmap) < 0 ||
        nr_rbg_bitmap_to_prb_list(&t->deboosted_rbs, &rbg, ~bitmap & all) < 0)
        oom();
    // The division by 20 rather than 10 yields an amplitude, which is why it is squared where
    // power is meant: 3 dB gives about 1.413, and a squared is about 1.995.
    const double a = pow(10.0, power / 20.0);
    const int nb = t->boosted_rbs.n_prb, nd = t->deboosted_rbs.n_prb;
    const double rest = t->l_crb - a * a * nb;
    // The deboosted RBs carry what the boosted ones leave of the power of
    // l_crb RBs at amplitude 1.
    if (nd == 0 || rest < 0)
        json_error_fatal(key_or_obj(o, "boosted_power"),
                         "boosted_power %g dB leaves no power for the %d deboosted RBs", power, nd);
    t->boosted_amp = (float)a;
    // Spreads the remaining power evenly. For l_crb 100 with 20 boosted RBs at 3 dB, rest is 100 -
    // 39.9 = 60.1; over 80 RBs that is 0.751 each, so the amplitude is about 0.867.
    t->deboosted_amp = (float)sqrt(rest / nd);
}

/* ---- band power ---- */

// One `p_max` value: -127 (no maximum) or -30 .. 33.
int8_t
p_max_value(const JSONValue *v)
{
    // Read as 64 bits so that the range is checked on the full number; narrowing to int8_t first
    // could wrap a large value into the accepted range.
    int64_t x;
    if (json_get_int64_value(v, &x) < 0)
        json_error_fatal(v, "field 'p_max': must be an integer");
    if (x != CELL_P_MAX_ABSENT && (x < -30 || x > 33))
        json_error_fatal(v, "field 'p_max': range is [-30:33] or %d", CELL_P_MAX_ABSENT);
    return (int8_t)x;
}

// Reads one additional_spectrum_emission value. Here -1 is the way to write "none" and becomes
// NR_ASE_ABSENT; 0 to 39 are kept as they are. The number is checked as 64 bits before it is
// narrowed.
uint8_t
ase_value(const JSONValue *v)
{
    int64_t x;
    if (json_get_int64_value(v, &x) < 0 || x < -1 || x > 39)
        json_error_fatal(v, "field 'additional_spectrum_emission': range is [-1:39]");
    return x < 0 ? (uint8_t)NR_ASE_ABSENT : (uint8_t)x;
}

} // namespace

/* ---- test-mode PDSCH ---- */

int
nr_tm_pdsch_boosted_rbgs(uint32_t *bitmap, int rb_start, int l_crb, int rbg_size,
                         double boosted_ratio)
{
    // Chooses the boosted RBGs: every second one from RBG 1, plus the last complete one. For
    // rb_start 0, l_crb 106, P 16 and ratio 0.5, g is 106, count is 7, and n is 3 by both limits.
    // RBGs 1, 3 and 5 are set, so the bitmap is 0x2a and the result is 3.
    const int P = rbg_size;
    // Number of RBGs the range touches, rounded up. The RBG grid starts at RB 0, so a range that
    // starts inside an RBG has its offset into that RBG added first.
    const int count = (rb_start % P + l_crb + P - 1) / P;
    const int g = rb_start % P + l_crb;
    // Upper limit that leaves room for gaps between the boosted RBGs: 106 RBs in groups of 16
    // allow 90 / 16 = 5, 5 / 2 = 2, plus 1, so 3.
    int n = (g - P) / P / 2 + 1;
    // Rounded down to whole RBGs, so the boosted share does not exceed the requested ratio: 0.3 of
    // 106 RBs is 31.8, which fills one RBG of 16.
    const int by_ratio = (int)floor(l_crb * boosted_ratio / P);
    if (by_ratio < n)
        n = by_ratio;
    *bitmap = 0;
    // The bitmap has 32 bits, so a range with more RBGs cannot be expressed. It returns 0 with an
    // empty bitmap, which parse_tm_pdsch treats as no boosting.
    if (n < 1 || count > 32)
        return 0;
    // RBG 0 is the most significant of the count bits in use, so with 7 RBGs, RBG 1 is bit 5.
    // Positions outside the range are dropped, such as the -1 that arises when the range holds no
    // complete RBG.
    auto set = [&](int rbg) {
        if (rbg >= 0 && rbg < count)
            *bitmap |= 1u << (count - 1 - rbg);
    };
    set(g / P - 1);
    // The last complete RBG is already set, so this adds the other n - 1. For n = 1 the limit is
    // -1 and the loop does not run; for n = 3 it adds RBGs 1 and 3.
    for (int r = 1; r <= 2 * n - 3; r += 2)
        set(r);
    // Counts the bits really set, since the lambda may have dropped a position; the result can
    // therefore be lower than n.
    return __builtin_popcount(*bitmap);
}

/* ---- step 20 ---- */

void
nr_cell_parse_sa_options(NrCell *cell, JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;
    // Preset for a cell without SA where the key is missing: it then counts as barred. An SA cell
    // must name the key.
    int barred = 1;
    // This branch returns early, so the selection levels, the NTN checks, the SIBs, the barring
    // and the MBS options below are read for SA cells only.
    if (!cell->sa) {
        // No SIB1: barred unless told otherwise ("auto" is barred too).
        if (parse_cell_barred(obj, &barred) < 0)
            json_fatal(obj);
        cm->cell_barred = barred == 0 ? 0 : 1;
        cell->intra_freq_reselection =
                (uint8_t)json_get_bool_opt_fatal(obj, "intra_freq_reselection", 1);
        return;
    }
    cell->inactivity_timer = json_get_int_range_fatal(obj, "inactivity_timer", 0, 3600000);
    // Called only for its check that the key exists; the value itself is read by parse_cell_barred
    // on the next line.
    json_get_field_fatal(obj, "cell_barred");
    if (parse_cell_barred(obj, &barred) < 0)
        json_fatal(obj);
    // Stored as parsed, unlike the branch above, which reduces everything but 0 to 1.
    cm->cell_barred = barred;
    cell->intra_freq_reselection = (uint8_t)json_get_bool_fatal(obj, "intra_freq_reselection");
    cell->q_rx_lev_min = (int8_t)json_get_int_range_fatal(obj, "q_rx_lev_min", -70, -22);
    cell->delta_rx_lev_min =
            (uint8_t)json_get_int_range_opt_fatal(obj, "delta_rx_lev_min", 0, 8, 0);
    // The offset delta_qual_min only has a meaning together with q_qual_min, so it is read only
    // when that key is present.
    if (json_object_get(obj, "q_qual_min")) {
        cell->q_qual_min = (int8_t)json_get_int_range_fatal(obj, "q_qual_min", -43, -12);
        cell->delta_qual_min =
                (uint8_t)json_get_int_range_opt_fatal(obj, "delta_qual_min", 0, 8, 0);
    }
    // The period is written in ms but stored in frames of 10 ms: "20" becomes 2, "160" becomes 16,
    // and the default is 20 ms.
    cell->sib1_repetition_period = (uint8_t)json_get_enum_opt_fatal(
            obj, "sib1_repetition_period", 2, "20", 2, "40", 4, "80", 8, "160", 16, nullptr);
    // Runs ahead of nr_parse_sibs, so the satellite data is already attached to the cell when the
    // SIBs are parsed.
    check_ntn(cell, obj);
    nr_parse_sibs(cell, obj);
    cell->sib_enable = (uint8_t)json_get_bool_opt_fatal(obj, "sib_enable", 1);
    cell->pws_max_segment_len =
            json_get_int_range_opt_fatal(obj, "pws_max_segment_len", 1, 1246, 32);
    // The default 16 is a period in frames, not an index; the field receives its place in
    // kSiPeriodicity, which is 1.
    cell->pws_si_periodicity =
            (int8_t)json_get_enum_int_opt_fatal(obj, "pws_si_periodicity", kSiPeriodicity, 7, 16);
    // Unified access control barring and connection-establishment failure
    // control of SIB1.
    nr_cell_parse_sib1_barring(cell, obj);
    JSONValue *mbs;
    if (json_get_object_opt(obj, "mbs", nullptr, &mbs) < 0)
        json_fatal(obj);
    // Stays null when mbs is missing or has no broadcast member; in both cases cell->mbs is left
    // untouched.
    JSONValue *bc = nullptr;
    if (mbs && json_get_object_opt(mbs, "broadcast", nullptr, &bc) < 0)
        json_fatal(mbs);
    if (bc)
        parse_mbs_broadcast(cell, bc);
}

/* ---- step 21 ---- */

void
nr_cell_parse_band_power(NrCell *cell, const JSONValue *obj)
{
    // The band list must be parsed before this. Entry i of both arrays belongs to cell->bands[i].
    const int nb = cell->band_count;
    // Clears all slots, including those past band_count, so a missing key leaves the absent
    // markers in place.
    for (int i = 0; i < NR_CELL_MAX_BANDS; i++) {
        cell->p_max[i] = CELL_P_MAX_ABSENT;
        cell->additional_spectrum_emission[i] = NR_ASE_ABSENT;
    }
    const JSONValue *v = json_object_get(obj, "p_max");
    if (v && json_get_type(v) == JSON_TYPE_ARRAY) {
        // The lengths must match exactly, since entries are paired with bands by position; a
        // shorter list would leave it unclear which bands were meant.
        if (json_array_length(v) != nb)
            json_error_fatal(v, "p_max array should have the same size as band array");
        for (int i = 0; i < nb; i++)
            cell->p_max[i] = p_max_value(json_array_get(v, i));
    } else if (v) {
        // A single value is parsed once and applies to every band of the cell.
        const int8_t p = p_max_value(v);
        for (int i = 0; i < nb; i++)
            cell->p_max[i] = p;
    }
    v = json_object_get(obj, "additional_spectrum_emission");
    if (v && json_get_type(v) == JSON_TYPE_ARRAY) {
        if (json_array_length(v) != nb)
            json_error_fatal(v, "additional_spectrum_emission array should have the same size "
                                "as band array");
        for (int i = 0; i < nb; i++)
            cell->additional_spectrum_emission[i] = ase_value(json_array_get(v, i));
    } else if (v) {
        const uint8_t a = ase_value(v);
        for (int i = 0; i < nb; i++)
            cell->additional_spectrum_emission[i] = a;
    }
}

/* ---- steps 22 and 23 ---- */

void
nr_cell_parse_limits(NrCell *cell, const JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *hs;
    if (json_get_object_opt(obj, "high_speed_config", nullptr, &hs) < 0)
        json_fatal(obj);
    if (hs)
        cell->high_speed_meas_flag = (uint8_t)json_get_bool_fatal(hs, "high_speed_meas_flag");

    cm->ue_count_max = json_get_int_range_opt_fatal(obj, "ue_count_max", 0, INT32_MAX, 500);
    // Computed in 64 bits because three times a large limit overflows an int. The default of 500
    // UEs gives 1500 contexts, while 1000000000 UEs would give 3000000000 and is capped at
    // INT32_MAX.
    const int64_t ctx_def = 3 * (int64_t)cm->ue_count_max;
    cm->ue_ctx_count_max = json_get_int_range_opt_fatal(
            obj, "ue_ctx_count_max", 0, INT32_MAX, ctx_def > INT32_MAX ? INT32_MAX : (int)ctx_def);
    cm->erab_count_max = json_get_int_range_opt_fatal(obj, "drb_count_max", 0, INT32_MAX, 1500);

    JSONValue *tp;
    if (json_get_object_opt(obj, "tm_pdsch", nullptr, &tp) < 0)
        json_fatal(obj);
    if (tp)
        parse_tm_pdsch(cell, tp);

    NrTestMode *t = &cell->test_mode;
    // Set before the object is looked up, so that a cell without test_mode, or with type "none",
    // ends with no test RNTI.
    t->type = NR_TEST_MODE_NONE;
    t->rnti = CELL_NO_TEST_RNTI;
    JSONValue *tm;
    if (json_get_object_opt(obj, "test_mode", nullptr, &tm) < 0)
        json_fatal(obj);
    if (tm) {
        t->type = (uint8_t)json_get_enum_fatal(tm, "type", "none", 0, "pusch", 1, "pdsch", 2,
                                               "load", 3, nullptr);
        switch (t->type) {
        case NR_TEST_MODE_PUSCH:
            t->rnti = json_get_int_range_fatal(tm, "rnti", 0, 65535);
            t->ul = 1;
            t->ue_count = 1;
            break;
        case NR_TEST_MODE_PDSCH:
            t->rnti = json_get_int_range_fatal(tm, "rnti", 0, 65535);
            t->dl = 1;
            t->ue_count = 1;
            t->pdsch_harq_ack_disable =
                    (uint8_t)json_get_bool_opt_fatal(tm, "pdsch_harq_ack_disable", 0);
            t->random_data = (uint8_t)json_get_bool_opt_fatal(tm, "random_data", 0);
            break;
        // The load test creates many UEs in both directions, so no single RNTI is read and the
        // marker stays. The upper limit is raised to 1 when ue_count_max is 0, as the range 1 to 0
        // would accept nothing.
        case NR_TEST_MODE_LOAD:
            t->ue_count = json_get_int_range_fatal(tm, "ue_count", 1,
                                                   cm->ue_count_max < 1 ? 1 : cm->ue_count_max);
            t->alloc_resources = (uint8_t)json_get_bool_opt_fatal(tm, "alloc_resources", 0);
            t->pdsch_harq_ack_disable =
                    (uint8_t)json_get_bool_opt_fatal(tm, "pdsch_harq_ack_disable", 0);
            t->random_data = (uint8_t)json_get_bool_opt_fatal(tm, "random_data", 0);
            t->dl = t->ul = 1;
            break;
        default:
            break;
        }
    }
    // Copied after the switch so that the common cell data follows the final choice, including the
    // case without a test.
    cm->test_mode_rnti = t->rnti;
    cm->random_data = t->random_data;

    // This choice sets the default of pdsch_harq_ack_max below: 1 for semi_static, no practical
    // limit for dynamic. nr_cell_parse_bearer_options later refuses SCells when that maximum is 1,
    // so the limits have to be parsed first.
    cell->pdsch_harq_ack_codebook = (uint8_t)json_get_enum_opt_fatal(
            obj, "pdsch_harq_ack_codebook", 0, "dynamic", 0, "semi_static", 1, nullptr);
    cell->pdsch_harq_ack_max = json_get_int_range_opt_fatal(
            obj, "pdsch_harq_ack_max", 1, INT32_MAX, cell->pdsch_harq_ack_codebook ? 1 : INT32_MAX);
}

/* ---- step 31 ---- */

void
nr_cell_parse_sr_sul(NrCell *cell, const JSONValue *obj)
{
    // The lookup gives an index into kSrPeriod; unlike the other periods in this code, the field
    // then stores the value in slots.
    const int i = json_get_enum_int_fatal(obj, "sr_period", kSrPeriod, 14);
    cell->sr_period = kSrPeriod[i];
    cell->sr_offset = -1;
    const int tdd_period = cell->tdd.dl_period;
    // Keeps each SR occasion at the same place in the TDD pattern. With a pattern of 5 slots a
    // period of 40 passes, while 16 leaves a remainder of 1 and is refused. The periods 0 (none)
    // and 1 (every slot) are exempt.
    if (cell->is_tdd && cell->sr_period > 1 && tdd_period > 0 && cell->sr_period % tdd_period != 0)
        config_error_exit("SR period must be a multiple of the TDD period or 1");
    cell->simultaneous_sr_csi = (uint8_t)json_get_bool_opt_fatal(obj, "simultaneous_sr_csi", 0);
    if (json_get_bool_opt_fatal(obj, "serve_as_sul", 0)) {
        int sul = 0;
        // Every band of the cell must have a SUL counterpart; one without it stops the start.
        // After the loop sul holds the counterpart of the last band.
        for (int b = 0; b < cell->band_count; b++) {
            sul = lte_band_to_nr_sul_band(cell->bands[b]);
            if (sul <= 0)
                config_error_exit("Band %d is not suitable for SUL operation", cell->bands[b]);
        }
        // Power and emission values come from the last band too, to match the SUL band chosen
        // above. They are filled by nr_cell_parse_band_power, which must therefore have run.
        const int last = cell->band_count - 1;
        cell->sul_config.type = NR_SUL_SERVE;
        cell->sul_config.band = (uint16_t)sul;
        cell->sul_config.p_max = last >= 0 ? cell->p_max[last] : (int8_t)CELL_P_MAX_ABSENT;
        cell->sul_config.additional_spectrum_emission =
                last >= 0 ? cell->additional_spectrum_emission[last] : (uint8_t)NR_ASE_ABSENT;
        cell->sul_config.cell_count = 0;
    }
}

/* ---- step 36 ---- */

void
nr_cell_parse_rar_backoff(NrCell *cell, const JSONValue *obj)
{
    // An absent key gives -1, which cannot be confused with a real index from 0 to 15.
    cell->cell_common.rar_backoff_index =
            json_get_int_range_opt_fatal(obj, "rar_backoff_index", -1, 15, -1);
}

/* ---- step 39 ---- */

void
nr_cell_parse_release_options(NrCell *cell, const JSONValue *obj)
{
    // The range check only sorts out gross errors; the table search below decides. The default of
    // 1000 ms is stored as index 5, while 300 is within the range but has no entry and is refused.
    const int t304 = json_get_int_range_opt_fatal(obj, "t304", 50, 10000, 1000);
    cell->t304 = -1;
    for (int i = 0; i < 8; i++)
        if (kT304[i] == t304)
            cell->t304 = (int8_t)i;
    if (cell->t304 < 0)
        json_error_fatal(key_or_obj(obj, "t304"), "invalid t304 value");

    JSONValue *rr;
    if (json_get_array_opt(obj, "rrc_redirect", &rr) < 0)
        json_fatal(obj);
    if (rr) {
        const int n = json_array_length(rr);
        cell->rrc_redirect = zalloc<void *>((size_t)n);
        for (int i = 0; i < n; i++) {
            cell->rrc_redirect[i] = asn1_decode_json_or_die(json_array_get(rr, i),
                                                            asn1_type_nr_rrc_RedirectedCarrierInfo);
            // The count grows only after an entry is decoded, so it covers just the filled slots,
            // and those are the ones nr_cell_start_opts_free walks.
            cell->rrc_redirect_count = i + 1;
        }
    }
    cell->cell_common.ignore_ue_as_release =
            (uint8_t)json_get_bool_opt_fatal(obj, "ignore_ue_as_release", 0);
}

/* ---- step 40 ---- */

void
nr_cell_parse_gbr_options(NrCell *cell, const JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;
    cell->gbr_ul_ratio = (float)json_get_double_opt_fatal(obj, "gbr_ul_ratio", 0.8);
    cell->gbr_dl_ratio = (float)json_get_double_opt_fatal(obj, "gbr_dl_ratio", 0.8);
    cm->gbr_init_ul_bits_per_re =
            (float)json_get_double_opt_fatal(obj, "gbr_init_ul_bits_per_re", 2);
    cm->gbr_init_dl_bits_per_re =
            (float)json_get_double_opt_fatal(obj, "gbr_init_dl_bits_per_re", 2);
    cell->alternate_retx_scheme = (uint8_t)json_get_bool_opt_fatal(obj, "alternate_retx_scheme", 0);
}

/* ---- step 47 ---- */

void
nr_cell_parse_bearer_options(NrCell *cell, JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;

    // Contention-free random access in reconfiguration with sync.
    cell->reconf_sync_cfra = (uint8_t)json_get_bool_opt_fatal(obj, "reconf_sync_cfra", 0);
    // reconf_sync_cfra takes precedence: when it is on, ho_cfra is not read at all.
    if (!cell->reconf_sync_cfra)
        cell->ho_cfra = (uint8_t)json_get_bool_opt_fatal(obj, "ho_cfra", 0);
    // Contention-free access needs preambles set aside for it, so the random access configuration
    // must already have filled ra_cf_preamble_count.
    if ((cell->reconf_sync_cfra || cell->ho_cfra) && cell->ra_cf_preamble_count <= 0)
        json_error_fatal(key_or_obj(obj, cell->reconf_sync_cfra ? "reconf_sync_cfra" : "ho_cfra"),
                         "No contention-free preamble available for ReconfigurationWithSync "
                         "CFRA");

    // SRBs: the defaults of TS 38.331, then the entries.
    for (int i = 0; i < 3; i++)
        nr_srb_config_defaults(&cell->srb_config[i]);
    JSONValue *srb;
    if (json_get_array_opt(obj, "srb_config", &srb) < 0)
        json_fatal(obj);
    for (int i = 0; srb && i < json_array_length(srb); i++)
        nr_parse_srb_config(cell->srb_config, json_array_get(srb, i));
    cell->explicit_srb_config = (uint8_t)json_get_bool_opt_fatal(obj, "explicit_srb_config", 0);

    // DRBs: an array, or a file holding one (relative to the configuration
    // file), which then replaces the name in the cell object.
    JSONValue *drb = json_get_field_fatal(obj, "drb_config");
    if (json_get_type(drb) == JSON_TYPE_STRING) {
        JSONValue *file = json_read_file_value(drb);
        if (!file)
            json_fatal(drb);
        // The replacement changes the node that drb points to, so the same pointer passes the
        // array check below and the loop reads the entries of the file.
        json_replace(drb, file);
        json_mark_used(drb);
    }
    if (json_get_type(drb) != JSON_TYPE_ARRAY)
        json_error_fatal(drb, "Array of DRB configuration expected");
    // Takes the addresses of the array and of its count, so the parser maintains both. The check
    // below therefore uses drb_config_count and not the length of the JSON list.
    for (int i = 0; i < json_array_length(drb); i++)
        nr_parse_drb_config(&cell->drb_config, &cell->drb_config_count, json_array_get(drb, i),
                            cell->sa);
    if (cell->sa) {
        int has9 = 0;
        for (int i = 0; i < cell->drb_config_count; i++)
            has9 |= cell->drb_config[i].qi == 9;
        if (!has9)
            json_error_fatal(drb, "At least 5QI = 9 must be defined");
    }
    cell->unsupported_5qi_fallback =
            (uint8_t)json_get_bool_opt_fatal(obj, "unsupported_5qi_fallback", 1);
    cm->unsupported_qci_fallback = cell->unsupported_5qi_fallback;

    // Carrier aggregation.
    JSONValue *sl;
    if (json_get_array_opt(obj, "scell_list", &sl) < 0)
        json_fatal(obj);
    cm->scells_activation = 0;
    if (sl) {
        LteScellEntry *l = nullptr;
        // The NR cell identity limit follows the mask of the base station; without one, or with a
        // mask of 0, identities up to 1023 are accepted.
        const int max_id =
                (int)(cm->enb && cm->enb->nr_cell_id_mask ? cm->enb->nr_cell_id_mask : 1023);
        const int n = parse_cell_scell_list(&l, sl, max_id, cm->cell_id, 1, 1);
        if (n < 0)
            json_fatal(sl);
        // The list belongs to the cell from here on and is released with its count in
        // nr_cell_start_opts_free.
        cm->scells = l;
        cm->scell_count = n;
        // Carrier aggregation needs acknowledgements for more than one PDSCH at a time, which a
        // maximum of 1 rules out. That value comes from nr_cell_parse_limits, either set directly
        // or as the semi_static default. An empty SCell list is accepted.
        if (n > 0 && cell->pdsch_harq_ack_max == 1)
            json_error_fatal(sl, "Carrier aggregation cannot be setup if pdsch_an_max is 1 (or "
                                 "semistatic codebook is configured)");
        // "always" and "mac_ce" are two spellings of the same choice, 0. The key is read only when
        // scell_list is present; otherwise the value stays 0.
        cm->scells_activation =
                json_get_enum_opt_fatal(obj, "scells_activation", 0, "always", 0, "mac_ce", 0,
                                        "direct", 1, "off", 2, nullptr);
    }
    // The default 0 lies outside the accepted range of 1 to 31 and so marks that no start index
    // was forced.
    cm->forced_scells_index_start =
            json_get_int_range_opt_fatal(obj, "forced_scells_index_start", 1, 31, 0);
}

/* ---- step 49 ---- */

int
nr_pucch_common_first_symbol(int index)
{
    // TS 38.213 Table 9.2.1-1: rows 0-2 start at symbol 12, 3-6 at 10,
    // 7-10 at 4, 11-15 at 0.
    static const uint8_t first[16] = {12, 12, 12, 10, 10, 10, 10, 4, 4, 4, 4, 0, 0, 0, 0, 0};
    return index >= 0 && index < 16 ? first[index] : -1;
}

// Settles the common PUCCH row of an SA cell and checks that its symbols are uplink. The TDD
// pattern must be known by now, since ul_symbs_max comes from it.
void
nr_cell_check_common_pucch(NrCell *cell)
{
    if (!cell->sa)
        return;
    // The initial UL BWP: an automatic index is row 0 (rows 11 and 12 come
    // with the cell's own PUCCH configuration).
    int r = cell->ul_bwp0_pucch_common_index;
    if (r < 0)
        r = 0;
    cell->ul_bwp0_pucch_common_index = (int8_t)r;
    const int first = nr_pucch_common_first_symbol(r);
    const int max_ul = cell->tdd.ul_symbs_max;
    // The resource runs from its first symbol to the end of the slot, so it needs 14 - first
    // uplink symbols. Row 0 starts at symbol 12 and fits with 2 uplink symbols; row 3 starts at 10
    // and needs 4.
    if (first < 14 - max_ul)
        config_error_exit("common PUCCH starting at symbol %d cannot fit in TDD pattern (max UL "
                          "length %d)",
                          first, max_ul);
    // Only ever raises the length, so a larger value set earlier is kept.
    if (14 - first > cell->common_pucch_len)
        cell->common_pucch_len = (uint8_t)(14 - first);
}

/* ---- step 50 ---- */

void
nr_cell_parse_nr_dc_scg_list(NrCell *cell, const JSONValue *obj)
{
    JSONValue *l;
    if (json_get_array_opt(obj, "nr_dc_scg_cell_list", &l) < 0)
        json_fatal(obj);
    if (!l)
        return;
    const CellCommon *cm = &cell->cell_common;
    const int max_id = (int)(cm->enb && cm->enb->nr_cell_id_mask ? cm->enb->nr_cell_id_mask : 1023);
    const int n = json_array_length(l);
    cell->nr_dc_scg_cell_ids = zalloc<int32_t>((size_t)n);
    // Each entry is an object with a cell_id. The count is advanced along with the array, so it
    // never covers a slot that has not been filled.
    for (int i = 0; i < n; i++) {
        cell->nr_dc_scg_cell_ids[i] =
                json_get_int_range_fatal(json_array_get(l, i), "cell_id", 0, max_id);
        cell->nr_dc_scg_count = i + 1;
    }
}

/* ---- step 54 ---- */

void
nr_cell_parse_ncell_list(NrCell *cell, const JSONValue *obj)
{
    JSONValue *l;
    if (json_get_array_opt(obj, "ncell_list", &l) < 0)
        json_fatal(obj);
    for (int i = 0; l && i < json_array_length(l); i++) {
        JSONValue *e = json_array_get(l, i);
        // An entry without rat is taken as NR. The fallback marks below are read only for E-UTRA
        // entries, because the NR branch moves on to the next entry.
        const int rat = json_get_enum_opt_fatal(e, "rat", 1, "eutra", 0, "nr", 1, nullptr);
        if (rat == 1) {
            // Internal neighbours are completed once every NR cell exists.
            if (!nr_parse_ncell_list(&cell->cell_common, e, 0))
                json_fatal(e);
            continue;
        }
        LteNcell *n = parse_ncell_entry_cell(&cell->cell_common, e);
        if (!n)
            json_fatal(e);
        // The neighbours that EPS fallback and emergency fallback use.
        struct {
            const char *key;
            LteNcell **target;
        } const marks[2] = {{"eps_fallback_target", &cell->eps_fallback_target},
                            {"emergency_fallback_target", &cell->emergency_fallback_target}};
        for (const auto &m : marks) {
            if (!json_get_bool_opt_fatal(e, m.key, 0))
                continue;
            // A target that is already set means an earlier neighbour carried the same mark. Both
            // targets must therefore be null before the list is parsed. One neighbour may carry
            // both marks.
            if (*m.target)
                json_error_fatal(json_object_get(e, m.key),
                                 "only a single neighbour cell should be defined as %s", m.key);
            *m.target = n;
        }
    }
}

/* ---- step 55 ---- */

void
nr_cell_parse_forced_values(NrCell *cell, const JSONValue *obj)
{
    // Both methods are fixed here and not read from the configuration.
    cell->eps_fallback_preferred_method = 1;
    cell->emergency_fallback_preferred_method = 2;
    // Decoded values belong to the cell. A key that is absent leaves a null pointer, which
    // nr_cell_start_opts_free tests for before releasing.
    cell->forced_ue_nr_cap =
            asn1_decode_json_field(obj, "forced_ue_nr_cap", asn1_type_nr_rrc_UE_NR_Capability);
    cell->rrc_release_cell_reselection_priorities =
            asn1_decode_json_field(obj, "rrc_release_cell_reselection_priorities",
                                   asn1_type_nr_rrc_CellReselectionPriorities);
}

/* ---- end ---- */

void
nr_cell_start_opts_free(NrCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    // Gets the cell while the sessions and bearers still exist; they are released only after it
    // returns.
    nr_mbs_cell_free(cell);
    tvk_free(cell->mbs.sessions);
    tvk_free(cell->mbs.mrb);
    // Resets the flags and counts along with the pointers, so nothing in the struct refers to
    // released memory afterwards.
    memset(&cell->mbs, 0, sizeof(cell->mbs));
    tvk_free(cell->tm_pdsch.boosted_rbs.ranges);
    tvk_free(cell->tm_pdsch.deboosted_rbs.ranges);
    memset(&cell->tm_pdsch, 0, sizeof(cell->tm_pdsch));
    // The decoded values go first, since the array holds the only pointers to them.
    for (int i = 0; i < cell->rrc_redirect_count; i++)
        asn1_free_value(asn1_type_nr_rrc_RedirectedCarrierInfo, cell->rrc_redirect[i]);
    tvk_free(cell->rrc_redirect);
    cell->rrc_redirect = nullptr;
    cell->rrc_redirect_count = 0;
    tvk_free(cell->drb_config);
    cell->drb_config = nullptr;
    cell->drb_config_count = 0;
    lte_scell_list_free(cm->scells, cm->scell_count);
    cm->scells = nullptr;
    cm->scell_count = 0;
    tvk_free(cell->nr_dc_scg_cell_ids);
    cell->nr_dc_scg_cell_ids = nullptr;
    cell->nr_dc_scg_count = 0;
    lte_ncell_list_free(&cm->ncell_list);
    // The targets are entries picked from the neighbours and own nothing, so they are only set to
    // null here and not released on their own.
    cell->eps_fallback_target = cell->emergency_fallback_target = nullptr;
    if (cell->forced_ue_nr_cap)
        asn1_free_value(asn1_type_nr_rrc_UE_NR_Capability, cell->forced_ue_nr_cap);
    if (cell->rrc_release_cell_reselection_priorities)
        asn1_free_value(asn1_type_nr_rrc_CellReselectionPriorities,
                        cell->rrc_release_cell_reselection_priorities);
    cell->forced_ue_nr_cap = cell->rrc_release_cell_reselection_priorities = nullptr;
}
