/// Carrier aggregation of LTE UEs: band-combination fitting, SCell
/// addition with its PUCCH, CQI and cross-carrier checks, activation and
/// ordering of the SCells.
#include "enb/lte_rrc/rrc_ca.h"

#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Also the size of the per-band budget array in the search. comb_valid rejects larger combinations
// before that array is indexed.
constexpr int BANDS_PER_COMB_MAX = 64; ///< bands of one combination the search accepts
// TTIs between applying a new SCell bitmap and the expiry of scell_act_timer.
constexpr int SCELL_ACT_DELAY_TTI = 26;
// Limit on the HARQ-ACK bits summed over the serving cells in one uplink subframe. ue_scell_add
// allows one bit more when one of the SCells is FDD.
constexpr int PUCCH3_BITS_MAX = 20;
// Two independent value sets share this enum: the SCELLS_ACT values are compared with
// scells_activation, the AN_MODE values with ack_nack_feedback_mode_ca. The value 2 therefore
// occurs in both and must be read with its own field.
enum {
    SCELLS_ACT_ALWAYS = 0,
    SCELLS_ACT_DIRECT = 1,
    SCELLS_ACT_OFF = 2,
    AN_MODE_CS = 2,
    AN_MODE_PUCCH3 = 3,
};

// Per-band budget of one alternative.
struct BandBudget {
    // Component carriers the band can still take in each direction. The search refills both for
    // every alternative and decrements them per placed cell; an alternative the band does not list
    // gives 0, which keeps cells off that band.
    int dl_left;
    int ul_left;
    int used;      // CCs used
    uint32_t pos;  // CC positions used
};

// Returns null for a null cell or one of another type, so callers test the result instead of the
// type. The cast relies on the common part lying at the start of LteCell.
const LteCell *
lte_of(const CellCommon *c)
{
    return c && c->type == CELL_TYPE_LTE ? reinterpret_cast<const LteCell *>(c) : nullptr;
}

// The radio type is compared before the band number, since LTE and NR reuse the same numbers: LTE
// band 3 must not take an NR cell of band n3. An NR cell matches through any of its listed bands.
bool
band_matches(const BandCombBand *b, const CellCommon *c)
{
    if (c->type == CELL_TYPE_NR) {
        if (!b->nr)
            return false;
        const NrCell *nc = reinterpret_cast<const NrCell *>(c);
        for (int i = 0; i < nc->band_count; i++)
            if (nc->bands[i] == b->band)
                return true;
        return false;
    }
    if (b->nr || c->type != CELL_TYPE_LTE)
        return false;
    return cell_has_band(c, b->band);
}

// Chooses a carrier position inside band b for alternative alt and returns it, or -1 if none
// suits. The caller has already checked the remaining carrier counts; this function looks only at
// layers and free positions, and leaves bg unchanged.
int
band_comb_pick_cc(const BandCombBand *b, int alt, const BandBudget *bg, int dl_layers,
                  int ul_layers, int ul, int flags)
{
    // Without checks position 0 is returned whatever the layers or used positions are, so only the
    // caller's dl_left and ul_left counts limit the placement.
    if (flags == 0)
        return 0;
    // Uplink layers are a property of the whole alternative, not of one position, so a single test
    // before the loop is enough.
    if ((flags & BAND_REQ_CHECK_UL_LAYERS) && ul) {
        if (alt >= b->n_ul || b->ul[alt].mimo_ul < ul_layers)
            return -1;
    }
    if (flags & BAND_REQ_UL_ONLY)
        return 0;
    if (alt >= b->n_dl || b->dl[alt].n_cc_dl == 0)
        return -1;
    const BandCombDl *dl = &b->dl[alt];
    int best = -1;
    // Best fit: among the free positions with enough layers, the one with the fewest wins. With
    // mimo {4, 2} and a cell needing 2 layers, position 1 is taken and the 4-layer position stays
    // free for a later cell.
    for (int k = 0; k < dl->n_cc_dl && k < MAX_CC_PER_BAND; k++) {
        if (bg->pos & (1u << k))
            continue;
        if ((flags & BAND_REQ_CHECK_DL_LAYERS) && dl->mimo[k] < dl_layers)
            continue;
        if (best < 0 || dl->mimo[k] < dl->mimo[best])
            best = k;
    }
    return best;
}

// Adds one placed cell to the score as usable layers times downlink resource blocks, plus the
// uplink resource blocks when the uplink is used. NR cells add nothing.
void
score_add(ScellScore *s, const CellCommon *c, int layers, int cc_mimo, int ul)
{
    const LteCell *l = lte_of(c);
    if (!l)
        return;
    // Layers count only as far as both sides support them: a cell able to use 4 layers on a
    // carrier position with 2, at 100 resource blocks, adds 2 * 100 = 200.
    const int n = layers < cc_mimo ? layers : cc_mimo;
    s->dl += (int64_t)n * l->dl_mod_cfg.n_rb_dl;
    if (ul)
        s->ul += l->ul_demod_cfg.n_rb_ul;
}

// Whether the combination's entries fit the tables (the UE controls them).
bool
comb_valid(const BandComb *bc)
{
    // These bounds let the search index its budgets, the alternatives and the per-carrier arrays
    // without further tests. An empty combination is refused too, because the search reads
    // bands[0] to learn the number of alternatives.
    if (bc->count <= 0 || bc->count > BANDS_PER_COMB_MAX || !bc->bands)
        return false;
    for (int i = 0; i < bc->count; i++) {
        const BandCombBand *b = &bc->bands[i];
        if (b->n_dl < 0 || b->n_ul < 0 || (b->n_dl && !b->dl) || (b->n_ul && !b->ul))
            return false;
        // The carrier count becomes both an index into mimo[] and a shift in the position mask, so
        // it must not exceed the table size.
        for (int j = 0; j < b->n_dl; j++)
            if (b->dl[j].n_cc_dl > MAX_CC_PER_BAND)
                return false;
        for (int j = 0; j < b->n_ul; j++)
            if (b->ul[j].n_cc_ul > MAX_CC_PER_BAND)
                return false;
    }
    return true;
}

// HARQ-ACK bits of one DL carrier in each UL subframe (TS 36.213 Table
// 10.1.3.1-1, downlink association set sizes M per UL/DL configuration).
void
harq_ack_bits(const LteCell *pcell, const LteCell *scell, uint8_t out[10])
{
    // Rows are the UL/DL configuration, columns the subframe that carries the feedback.
    // Configuration 5 has a single feedback subframe, number 2, which gathers 9 bits;
    // configuration 1 spreads 2, 1, 2 and 1 over subframes 2, 3, 7 and 8.
    static constexpr uint8_t m_tab[7][10] = {
            {0, 0, 1, 0, 1, 0, 0, 1, 0, 1}, {0, 0, 2, 1, 0, 0, 0, 2, 1, 0},
            {0, 0, 4, 0, 0, 0, 0, 4, 0, 0}, {0, 0, 3, 2, 2, 0, 0, 0, 0, 0},
            {0, 0, 4, 4, 0, 0, 0, 0, 0, 0}, {0, 0, 9, 0, 0, 0, 0, 0, 0, 0},
            {0, 0, 1, 1, 1, 0, 0, 1, 1, 0},
    };
    (void)scell;
    // An FDD PCell has an uplink in each subframe, and each one answers for one downlink subframe.
    if (!pcell->is_tdd) {
        memset(out, 1, 10);
        return;
    }
    // A configuration outside 0 to 6 is read as row 0, which keeps the table access in range.
    const int cfg = pcell->uldl_config >= 0 && pcell->uldl_config < 7 ? pcell->uldl_config : 0;
    memcpy(out, m_tab[cfg], 10);
}

// The PCell keeps its layer count in a field of its own; SCells keep theirs in scell_ca, indexed
// by ServCellIndex and not by position in serv_cells.
int
pcell_layers(const LteUeCtx *ue, const UeServCell *sc)
{
    if (sc->serv_cell_index == 0)
        return ue->pcell_dl_mimo;
    return ue->scell_ca[sc->serv_cell_index].dl_mimo;
}

// Describes a cell the UE already has as a request that the search must satisfy, using its present
// uplink use and layer configuration. The PCell counts as having an uplink in all cases.
void
serv_cell_band_req(LteUeCtx *ue, const UeServCell *sc, ScellBandReq *r, int check)
{
    memset(r, 0, sizeof(*r));
    r->cell = &sc->cell->cell_common;
    r->ul_active = sc->serv_cell_index == 0 ? 1 : ue->scell_ca[sc->serv_cell_index].ul;
    const int tm = ue_get_cell_tm(&ue->c, sc->cell);
    const int four = sc->serv_cell_index == 0 ? ue->pcell_four_layer_tm34
                                              : ue->scell_ca[sc->serv_cell_index].four_layer;
    int l = ue_get_max_dl_layers(&ue->c, sc->cell, tm, pcell_layers(ue, sc), four);
    // A request needs at least one layer, so a zero or negative answer becomes 1.
    r->dl_layers = (uint8_t)(l > 0 ? l : 1);
    r->ul_layers = 1;
    // A zero check makes band_comb_pick_cc accept the band on its carrier counts alone.
    r->check = (uint8_t)(check ? 3 : 0);
}

} // namespace

// Strict lexicographic order: downlink first, then uplink, then mrdc. Equal scores are not better,
// so the search keeps the earliest of several equal results.
bool
scell_score_better(const ScellScore *a, const ScellScore *b)
{
    if (a->dl != b->dl)
        return a->dl > b->dl;
    if (a->ul != b->ul)
        return a->ul > b->ul;
    return a->mrdc > b->mrdc;
}

// Tries every alternative of every combination: first all of reqs must find a place, then as many
// of cands as fit are added, and the result is scored. Returns how many alternatives held all
// requests, 0 meaning none. The best assignment is written to reqs and cands; if nothing fits both
// stay as they were and best_out receives a zero score.
int
ue_find_scell_list_1(UECommon *ue, ScellBandReq *reqs, int n_req, const BandComb *combs,
                     int n_comb, ScellBandCand *cands, int n_cand, ScellScore *best_out,
                     const ScellSearchOpt *opt)
{
    // An existence check stops at the first fit, so it could not deliver the best choice among
    // candidates.
    TVK_ASSERT(!(opt && opt->check_existence_only && n_cand > 0));
    int fits = 0;
    bool have_best = false;
    ScellScore best = {};
    // Scratch copies of the records; the best assignment is copied back.
    ScellBandReq *rq = n_req ? static_cast<ScellBandReq *>(
                                       tvk_malloc(sizeof(ScellBandReq) * (size_t)n_req))
                             : nullptr;
    ScellBandCand *cd = n_cand ? static_cast<ScellBandCand *>(
                                         tvk_malloc(sizeof(ScellBandCand) * (size_t)n_cand))
                               : nullptr;
    BandBudget bg[BANDS_PER_COMB_MAX];
    // Zero means no limit. Both limits count the requests as well as the candidates, so max_cells
    // = 3 with two requests leaves room for one candidate.
    const int max_cells = opt ? opt->max_cells : 0;
    const int max_ul = opt ? opt->max_ul_cells : 0;
    for (int ci = 0; ci < n_comb; ci++) {
        const BandComb *bc = &combs[ci];
        // A malformed combination is skipped alone; the others are still tried.
        if (!comb_valid(bc)) {
            if (ue)
                ue_rrc_log(ue, LOG_LEVEL_WARN,
                           "band combination %d does not fit the CC tables: skipped\n", ci);
            continue;
        }
        // An alternative is one index j used across all bands of the combination, and the first
        // band sets how many there are. A band with fewer alternatives gets a zero budget for the
        // excess ones.
        const int n_alt = bc->bands[0].n_dl;
        for (int j = 0; j < n_alt; j++) {
            for (int k = 0; k < bc->count; k++) {
                const BandCombBand *b = &bc->bands[k];
                bg[k].dl_left = j < b->n_dl ? b->dl[j].n_cc_dl : 0;
                bg[k].ul_left = j < b->n_ul ? b->ul[j].n_cc_ul : 0;
                bg[k].used = 0;
                bg[k].pos = 0;
            }
            // Each alternative starts from the caller's records, so results from a failed or worse
            // attempt cannot leak into this one.
            if (n_req)
                memcpy(rq, reqs, sizeof(*rq) * (size_t)n_req);
            if (n_cand)
                memcpy(cd, cands, sizeof(*cd) * (size_t)n_cand);
            ScellScore sc = {};
            int placed = 0, placed_ul = 0;
            bool ok = true;
            // Requests are placed in order, each in the first band that accepts it, and a
            // placement is not revisited. One request without a place rejects the whole
            // alternative, because these cells must stay configured.
            for (int r = 0; r < n_req && ok; r++) {
                ScellBandReq *q = &rq[r];
                int chosen = -1, pos = -1;
                for (int k = 0; k < bc->count; k++) {
                    const BandCombBand *b = &bc->bands[k];
                    // A cell with an uplink needs both budgets in the same band; a band with
                    // downlink room only is passed over.
                    if (bg[k].dl_left <= 0 || (q->ul_active && bg[k].ul_left <= 0))
                        continue;
                    if (!band_matches(b, q->cell))
                        continue;
                    pos = band_comb_pick_cc(b, j, &bg[k], q->dl_layers, q->ul_layers,
                                            q->ul_active, q->check);
                    if (pos >= 0) {
                        chosen = k;
                        break;
                    }
                }
                if (chosen < 0) {
                    ok = false;
                    break;
                }
                const BandCombBand *b = &bc->bands[chosen];
                // The capability of the chosen position is returned with the request so the caller
                // can adjust the cell's layer configuration.
                q->res_dl_mimo = j < b->n_dl ? b->dl[j].mimo[pos] : 0;
                q->res_four_layer = j < b->n_dl ? b->dl[j].four_layer_tm34[pos] : 0;
                q->res_ul_mimo = j < b->n_ul ? b->ul[j].mimo_ul : 0;
                bg[chosen].dl_left--;
                bg[chosen].used++;
                // Marking the position keeps the candidates below from being given the same one.
                bg[chosen].pos |= 1u << pos;
                if (q->ul_active) {
                    bg[chosen].ul_left--;
                    placed_ul++;
                }
                placed++;
                score_add(&sc, q->cell, q->dl_layers, q->res_dl_mimo, q->ul_active);
            }
            if (!ok)
                continue;
            fits++;
            // Candidates are optional: one that finds no band is left unselected and the loop goes
            // on. Their order is their priority, since earlier ones consume the budget first.
            for (int c = 0; c < n_cand && (max_cells == 0 || placed < max_cells); c++) {
                ScellBandCand *x = &cd[c];
                for (int k = 0; k < bc->count; k++) {
                    const BandCombBand *b = &bc->bands[k];
                    if (bg[k].dl_left <= 0 || j >= b->n_dl || b->dl[j].n_cc_dl == 0)
                        continue;
                    if (!band_matches(b, x->cell))
                        continue;
                    int pos = -1;
                    // Candidates take the lowest free position, with no layer test. The position's
                    // layers limit what the cell adds to the score instead.
                    for (int p = 0; p < b->dl[j].n_cc_dl; p++)
                        if (!(bg[k].pos & (1u << p))) {
                            pos = p;
                            break;
                        }
                    if (pos < 0)
                        continue;
                    x->selected = 1;
                    x->res_dl_mimo = b->dl[j].mimo[pos];
                    x->res_four_layer = b->dl[j].four_layer_tm34[pos];
                    x->res_ul_mimo = j < b->n_ul ? b->ul[j].mimo_ul : 0;
                    // A missing uplink does not reject the candidate. It is then added for
                    // downlink only, as when ul_left is 0 or the uplink limit is reached.
                    x->ul_used = x->ul_wanted && bg[k].ul_left > 0 &&
                                 (max_ul == 0 || placed_ul < max_ul);
                    bg[k].dl_left--;
                    bg[k].used++;
                    bg[k].pos |= 1u << pos;
                    if (x->ul_used) {
                        bg[k].ul_left--;
                        placed_ul++;
                    }
                    placed++;
                    // The layer count follows the position's four-layer capability, which is why
                    // candidates carry two counts.
                    score_add(&sc, x->cell, x->res_four_layer ? x->dl_layers_4l : x->dl_layers,
                              x->res_dl_mimo, x->ul_used);
                    break;
                }
            }
            // The first fit is stored whatever its score, so a zero score still yields an
            // assignment. Afterwards only a strictly better one replaces it.
            if (!have_best || scell_score_better(&sc, &best)) {
                have_best = true;
                best = sc;
                if (n_req)
                    memcpy(reqs, rq, sizeof(*rq) * (size_t)n_req);
                if (n_cand)
                    memcpy(cands, cd, sizeof(*cd) * (size_t)n_cand);
            }
            if (opt && opt->check_existence_only)
                break;
        }
        // The inner break leaves only the loop over alternatives, so the combination loop needs
        // its own exit.
        if (opt && opt->check_existence_only && fits)
            break;
    }
    tvk_free(rq);
    tvk_free(cd);
    if (best_out)
        *best_out = best;
    return fits;
}

/* ---- Look-ups ---- */

LteCell *
ue_find_lte_cell(const LteUeCtx *ue, int cell_id)
{
    EnbCtx *enb = ue->c.enb;
    if (!enb || !enb->lte_cells)
        return nullptr;
    for (int i = 0; i < enb->lte_cell_count; i++)
        if (enb->lte_cells[i] && enb->lte_cells[i]->cell_common.cell_id == cell_id)
            return enb->lte_cells[i];
    return nullptr;
}

// Searches the UE's candidates only, not the whole SCell table of the PCell. Returns the index in
// that table, or -1; cand_pos receives the position in scell_cand and is left unwritten when
// nothing is found. The PCell must exist.
int
ue_find_cell_entry_by_ptr(const LteUeCtx *ue, const CellCommon *cell, int *cand_pos)
{
    const CellCommon *p = &ue->c.serv_cells[0]->cell->cell_common;
    for (int i = 0; i < ue->scell_cand_count; i++) {
        const int k = ue->scell_cand[i];
        if (k >= 0 && k < p->scell_count && p->scells[k].cell_id == cell->cell_id) {
            if (cand_pos)
                *cand_pos = i;
            return k;
        }
    }
    return -1;
}

// Same result convention as ue_find_cell_entry_by_ptr, but the stored table index is returned
// without comparing it with the PCell's scell_count.
int
ue_find_cell_entry_by_meas_object(const LteUeCtx *ue, int meas_object_id, int *cand_pos)
{
    for (int i = 0; i < ue->scell_cand_count; i++) {
        if (ue->scell_cand_meas_obj[i] == meas_object_id) {
            if (cand_pos)
                *cand_pos = i;
            return ue->scell_cand[i];
        }
    }
    return -1;
}

// Tests whether the present serving cells plus nr_cell fit one MR-DC combination together. A UE
// that reported no such combination gets 0.
int
ue_check_mrdc_band_comb(LteUeCtx *ue, const CellCommon *nr_cell, int check)
{
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    if (!caps->mrdc_band_comb_count)
        return 0;
    const int n = ue->c.serv_cell_count + 1;
    ScellBandReq reqs[UE_SERV_CELL_MAX + 1];
    for (int i = 0; i < ue->c.serv_cell_count; i++)
        serv_cell_band_req(ue, ue->c.serv_cells[i], &reqs[i], check);
    // The last slot is the new cell. It is requested with an uplink, so a combination that offers
    // its band for downlink only does not qualify.
    ScellBandReq *r = &reqs[n - 1];
    memset(r, 0, sizeof(*r));
    r->cell = nr_cell;
    r->ul_active = 1;
    const int ant = nr_cell->type == CELL_TYPE_NR
                            ? reinterpret_cast<const NrCell *>(nr_cell)->n_antenna_dl
                            : 1;
    // For NR the downlink antenna count serves as the layer requirement, with 1 as the minimum.
    r->dl_layers = (uint8_t)(ant > 0 ? ant : 1);
    r->ul_layers = 1;
    ScellSearchOpt opt = {};
    opt.check_existence_only = 1;
    return ue_find_scell_list_1(&ue->c, reqs, n, caps->mrdc_band_combs,
                                caps->mrdc_band_comb_count, nullptr, 0, nullptr, &opt) > 0;
}

/* ---- EN-DC secondary cell group ---- */

namespace
{

// Whether the 16-bit NR algorithm bitmap @p mask (algorithm n at bit 16 - n)
// holds one of the cell's preferred algorithms, or the cell allows the null
// one.
bool
nr_algo_usable(const uint8_t *pref, int count, int null_allowed, uint16_t mask)
{
    if (null_allowed)
        return true;
    // The range 1 to 15 keeps the shift between 15 and 1; an entry of 0 is ignored here, since the
    // null algorithm is governed by null_allowed.
    for (int i = 0; i < count; i++)
        if (pref[i] >= 1 && pref[i] <= 15 && (mask & (1u << (16 - pref[i]))))
            return true;
    return false;
}

// Whether an NR band of the combinations refers to an NR feature set.
bool
mrdc_combs_reference_nr_feature_sets(const BandComb *combs, int count)
{
    for (int i = 0; i < count; i++)
        for (int j = 0; j < combs[i].count; j++) {
            const BandCombBand *b = &combs[i].bands[j];
            if (!b->nr)
                continue;
            // An fs_index of 0 means no reference. One non-zero index in either direction is
            // enough.
            for (int a = 0; a < b->n_dl; a++)
                if (b->dl[a].fs_index)
                    return true;
            for (int a = 0; a < b->n_ul; a++)
                if (b->ul[a].fs_index)
                    return true;
        }
    return false;
}

// Whether the parsed NR capability lists one of the NR cell's bands.
bool
nr_caps_cover_cell(const NrUeCaps *caps, const NrCell *cell)
{
    for (int i = 0; i < cell->band_count; i++)
        if (nr_ue_caps_find_band(caps, cell->bands[i]))
            return true;
    return false;
}

} // namespace

// Creates the NR side of an EN-DC UE and links it to the LTE side. Returns 0 on success and -1
// otherwise. The tests that need no NR context come first, and the two contexts are linked only
// after the last step that can fail, so the error paths have no link to undo.
int
ue_alloc_scg_ue(LteUeCtx *ue, NrCell *nr_cell, NrUeCaps *caps)
{
    UECommon *c = &ue->c;
    CellCommon *ncm = &nr_cell->cell_common;
    if (!ue_check_mrdc_band_comb(ue, ncm, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "NR cell %d fits no MR-DC band combination\n", ncm->cell_id);
        return -1;
    }
    // The secondary node must be able to protect the UE's bearers.
    if (ue->nr_sec_enc_algos || ue->nr_sec_int_algos) {
        bool ok = nr_algo_usable(ncm->cipher_algo_pref, ncm->cipher_algo_count,
                                 ncm->cipher_algo_null_allowed, ue->nr_sec_enc_algos);
        // Integrity matters only if SRB3 is to run on the NR cell, which takes support from both
        // the UE and the cell.
        if (ok && c->eutra_caps.mrdc_srb3 && nr_cell->ue_opts.srb3_support)
            ok = nr_algo_usable(ncm->integ_algo_pref, ncm->integ_algo_count,
                                ncm->integ_algo_null_allowed, ue->nr_sec_int_algos);
        if (!ok) {
            ue_rrc_log(c, LOG_LEVEL_WARN, "NEA0 or NIA0 usage forbidden, cannot allocate SCG UE\n");
            return -1;
        }
    }
    if (cell_check_ue_capacity(ncm))
        return -1;
    NrUeCtx *nu = nr_ue_alloc1(nr_cell, -1, c, 0, 0);
    if (!nu) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "could not allocate the SCG UE in NR cell %d\n",
                   ncm->cell_id);
        return -1;
    }
    nr_ue_caps_take(&nu->caps, caps);
    // The new context already exists here, so a failure must free it before returning.
    if (nr_ue_allocate_periodic_csi(nu) < 0) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "no periodic resources for the SCG UE in NR cell %d\n",
                   ncm->cell_id);
        nr_ue_free(nu);
        return -1;
    }
    // Each side points to the other, and mrdc_master marks the LTE side as master. Code that
    // releases one side has to consider the pointer held by the other.
    c->mrdc_peer = &nu->c;
    c->mrdc_master = 1;
    nu->c.mrdc_peer = c;
    nu->c.mrdc_master = 0;
    nu->c.cn_5gc = c->cn_5gc;
    nu->ambr_dl = ue->ambr_dl;
    nu->ambr_ul = ue->ambr_ul;
    nu->ue_sec_cap_enc = ue->nr_sec_enc_algos;
    nu->ue_sec_cap_int = ue->nr_sec_int_algos;
    // The measurement and positioning gaps the LTE UE runs are the SCG
    // UE's too: the NR scheduler leaves them free.
    for (int i = 0; i < 2; i++)
        nr_ue_update_meas_gap_state(nu, i, c->feature[i].current);
    ue_rrc_log(c, LOG_LEVEL_INFO, "SCG UE allocated in NR cell %d (RNTI 0x%04x)\n", ncm->cell_id,
               nu->c.rnti);
    return 0;
}

// Parses the UE's NR capability, completes the MR-DC combinations with it and then allocates the
// SCG UE. Returns 0 when one was allocated, otherwise -1. The capability context is freed here on
// failure and success alike.
int
ue_setup_en_dc_scg(LteUeCtx *ue, const ASN1OctetString *nr_container, NrCell *nr_cell)
{
    UECommon *c = &ue->c;
    NrUeCaps *caps = nr_ue_caps_ctx_new();
    if (!caps)
        return -1;
    // An absent container is passed on as a null buffer of length 0, leaving the decision to the
    // parser.
    if (nr_parse_ue_nr_capability(caps, c, nr_container ? nr_container->buf : nullptr,
                                  nr_container ? (int)nr_container->len : 0) < 0) {
        nr_caps_ctx_free(caps);
        return -1;
    }
    UeEutraCaps *ec = &c->eutra_caps;
    // This must precede the allocation below, because ue_check_mrdc_band_comb reads the layers and
    // carriers that the feature sets fill in.
    if (ec->mrdc_band_comb_count > 0) {
        // The NR feature sets complete the combinations that name them; a
        // combination read without its feature-set combination keeps what
        // its bandwidth classes give.
        if (mrdc_combs_reference_nr_feature_sets(ec->mrdc_band_combs, ec->mrdc_band_comb_count))
            nr_caps_resolve_feature_sets(caps, nullptr, ec->mrdc_band_combs,
                                         ec->mrdc_band_comb_count);
        ue_log_band_combinations(c, ec->mrdc_band_combs, ec->mrdc_band_comb_count,
                                 "MRDC band combinations");
    }
    int ret = -1;
    // A cell named by the caller is the only one tried. Otherwise the PCell's list is walked in
    // order until one allocation succeeds; unknown cells and cells on bands the UE does not list
    // are skipped.
    if (nr_cell) {
        if (nr_caps_cover_cell(caps, nr_cell))
            ret = ue_alloc_scg_ue(ue, nr_cell, caps);
    } else {
        const LteCell *pcell = c->serv_cells[0]->cell;
        for (int i = 0; i < pcell->nr_scg_count && ret < 0; i++) {
            NrCell *n = nr_find_cell_by_id(c->enb, pcell->nr_scg_cell_id[i]);
            if (n && nr_caps_cover_cell(caps, n))
                ret = ue_alloc_scg_ue(ue, n, caps);
        }
    }
    nr_caps_ctx_free(caps);
    return ret;
}

/* ---- Activation and ordering ---- */

void
ue_scells_set_active(LteUeCtx *ue, uint32_t bitmap)
{
    // Starts at 1 because the PCell in slot 0 cannot be deactivated.
    for (int i = 1; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        if (sc->active == 1 && !(bitmap & (1u << sc->serv_cell_index))) {
            sc->active = 2;
            ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, nullptr, "disabling scell %d\n",
                       sc->serv_cell_index);
            ue_delete_sched_elem(sc->cell, &sc->sched_elem_idx);
            // Its blocks can no longer be sent or retransmitted there.
            sc_harq_reset(sc, 1);
        }
    }
    // Both masks are set, so the requested and the applied state agree from here on.
    ue->scell_act_applied = bitmap;
    ue->scell_act_mask = bitmap;
    lte_timer_start(&ue->scell_act_timer, ue->c.enb->tti + SCELL_ACT_DELAY_TTI);
}

// Requests activation of every configured SCell by the route the PCell's setting selects. Nothing
// happens without SCells or when activation is off.
void
ue_scells_activate_all(LteUeCtx *ue)
{
    if (ue->c.serv_cell_count <= 1)
        return;
    const LteCell *pcell = ue->c.serv_cells[0]->cell;
    const int mode = pcell->cell_common.scells_activation;
    if (mode == SCELLS_ACT_OFF)
        return;
    uint32_t bitmap = 0;
    // Bits follow ServCellIndex, so SCells 1 and 2 give 0x6 and bit 0 stays clear.
    for (int i = 1; i < ue->c.serv_cell_count; i++)
        bitmap |= 1u << ue->c.serv_cells[i]->serv_cell_index;
    ue->scell_act_mask = bitmap;
    // Direct activation also needs the UE's capability; a UE without it falls through to the
    // pending flag below.
    if (mode == SCELLS_ACT_DIRECT && ue->c.eutra_caps.direct_scell_act_r15) {
        ue_scells_set_active(ue, bitmap);
        return;
    }
    // The PCell's scheduling element is refreshed so that the scheduler takes up the pending
    // request.
    ue->sched.scell_ce_pending = 1;
    ue_update_sched_elem(ue->c.serv_cells[0]);
}

// Orders the pointers in serv_cells only. The PCell stays in slot 0 and scell_ca needs no change,
// as it is indexed by ServCellIndex.
void
ue_sort_scells(LteUeCtx *ue)
{
    const int n = ue->c.serv_cell_count;
    // The count includes the PCell, so two or fewer means at most one SCell and nothing to order.
    if (n <= 2)
        return;
    UeServCell **s = ue->c.serv_cells + 1;
    // Insertion sort: unmarked first in ServCellIndex order, then by mark.
    for (int i = 1; i < n - 1; i++) {
        UeServCell *x = s[i];
        const int mx = ue->scell_ca[x->serv_cell_index].release_mark;
        int j = i - 1;
        while (j >= 0) {
            const int mj = ue->scell_ca[s[j]->serv_cell_index].release_mark;
            // Cells with equal non-zero marks keep their order. For example indices 3, 1, 2 with
            // marks 0, 2, 0 become 2, 3, 1: the unmarked cells sort by index and the marked one
            // moves last.
            const bool after = mj > mx || (mj == 0 && mx == 0 &&
                                           s[j]->serv_cell_index > x->serv_cell_index);
            if (!after)
                break;
            s[j + 1] = s[j];
            j--;
        }
        s[j + 1] = x;
    }
}

/* ---- Adding SCells ---- */

int
ue_scell_add(LteUeCtx *ue, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    UECommon *c = &ue->c;
    if (ue->scell_cand_count == 0 || c->serv_cell_count <= 0)
        return 0;
    LteCell *pcell = c->serv_cells[0]->cell;
    const CellCommon *pcm = &pcell->cell_common;
    const UeEutraCaps *caps = &c->eutra_caps;

    ScellBandReq reqs[UE_SERV_CELL_MAX];
    const int n_req = c->serv_cell_count;
    // Present cells enter as requests, so a combination that would force one of them out is not
    // accepted.
    for (int i = 0; i < n_req; i++)
        serv_cell_band_req(ue, c->serv_cells[i], &reqs[i], 1);

    ScellBandCand cands[UE_SERV_CELL_MAX];
    int cand_entry[UE_SERV_CELL_MAX];
    int n_cand = 0;
    for (int i = 0; i < ue->scell_cand_count; i++) {
        const int k = ue->scell_cand[i];
        // Candidate entries are indices into the PCell's table and are checked before use. Stale
        // ones, cells not found and cells already serving the UE are passed over.
        if (k < 0 || k >= pcm->scell_count)
            continue;
        const LteScellEntry *e = &pcm->scells[k];
        LteCell *cell = ue_find_lte_cell(ue, e->cell_id);
        if (!cell)
            continue;
        bool configured = false;
        for (int s = 0; s < c->serv_cell_count; s++)
            configured |= c->serv_cells[s]->cell == cell;
        if (configured)
            continue;
        ScellBandCand *x = &cands[n_cand];
        memset(x, 0, sizeof(*x));
        x->cell = &cell->cell_common;
        // An uplink is wanted only if the entry allows it, TTI bundling is off and the cell has an
        // uplink carrier. It remains a wish until the search sets ul_used.
        x->ul_wanted = e->ul_allowed && !ue->ttib && cell->cell_common.ul_earfcn != 0;
        x->cross_carrier = e->cross_carrier_scheduling;
        x->scheduling_cell_id = e->scheduling_cell_id;
        const int tm = ue_get_cell_tm(c, cell);
        // Layers are computed without and with the four-layer option, since the search learns only
        // at placement which one the carrier position offers.
        x->dl_layers = (uint8_t)ue_get_max_dl_layers(c, cell, tm, 4, 0);
        x->dl_layers_4l = (uint8_t)ue_get_max_dl_layers(c, cell, tm, 4, 1);
        cand_entry[n_cand] = k;
        n_cand++;
    }
    if (n_cand == 0)
        return 0;
    ScellScore score;
    if (ue_find_scell_list_1(c, reqs, n_req, caps->band_combs, caps->band_comb_count, cands,
                             n_cand, &score, nullptr) <= 0)
        return 0;

    UeServCell *added[UE_SERV_CELL_MAX];
    int n_added = 0;
    for (int i = 0; i < n_cand; i++) {
        ScellBandCand *x = &cands[i];
        if (!x->selected)
            continue;
        // The assertion comes before the conversion because lte_of gives null for another cell
        // type.
        TVK_ASSERT(x->cell->type == CELL_TYPE_LTE);
        LteCell *cell = const_cast<LteCell *>(lte_of(x->cell));
        const int idx = ue_alloc_scell_idx(ue, 0);
        if (idx < 0)
            break;
        // Read before ue_scell_new, so it counts only the cells served before this one.
        const int n_before = c->serv_cell_count;
        UeServCell *sc = ue_scell_new(ue, cell, idx);
        if (!sc) {
            // The index was reserved before the cell was created and is given back when creation
            // fails.
            ue->serv_cell_idx_mask &= ~(1u << idx);
            break;
        }
        auto &ca = ue->scell_ca[idx];
        memset(&ca, 0, sizeof(ca));
        // Minus one means the cell is scheduled on its own carrier. The scheduling cell's identity
        // is stored now and turned into a ServCellIndex after the loop.
        ca.sched_cell_id = -1;
        ca.sched_cell_idx = -1;
        if (x->cross_carrier && caps->cross_carrier_sched_r10 && idx < 8)
            ca.sched_cell_id = x->scheduling_cell_id;
        ca.dl_mimo = x->res_dl_mimo;
        ca.four_layer = x->res_four_layer;
        ca.power_class = 23;
        // Must be filled before the PUCCH check below, which sums these bits over the SCells.
        harq_ack_bits(pcell, cell, ca.harq_ack_bits);
        sc->csi_rs_aware = cell->csi.nzp_count > 0 || cell->csi.zp_count > 1;
        if (const int tm_cell = ue_get_cell_tm(c, cell))
            ue_set_transmission_mode(ue, sc, tm_cell);

        // PUCCH feedback of the added cells.
        const bool tdd = pcell->is_tdd;
        const int cfg = pcell->uldl_config;
        const bool need_f3 = n_before > 2 || (tdd && cfg == 5) ||
                             (tdd && (cfg >= 2 && cfg <= 4) && !cell->is_tdd) ||
                             pcell->ack_nack_feedback_mode_ca == AN_MODE_PUCCH3;
        bool fail = false;
        if (need_f3) {
            if (pcell->n3_pucch_an_count <= 0) {
                ue_rrc_log(c, LOG_LEVEL_ERROR, "no PUCCH %s resource for adding SCell %d\n", "3",
                           idx);
                fail = true;
            } else if (tdd && pcell->ack_nack_r13_cbs_determination == 0) {
                // One FDD cell among the SCells, including the new one, raises the limit from 20
                // to 21 bits.
                bool fdd_agg = !cell->is_tdd;
                for (int s = 1; s < n_before; s++)
                    fdd_agg |= !c->serv_cells[s]->cell->is_tdd;
                const int limit = PUCCH3_BITS_MAX + (fdd_agg ? 1 : 0);
                uint8_t pbits[10];
                harq_ack_bits(pcell, pcell, pbits);
                // The PCell's bits plus those of each SCell must fit in every subframe. Under
                // configuration 5, subframe 2 holds 9 bits per cell: one SCell gives 18 and fits,
                // two give 27 and fail.
                for (int sf = 0; sf < 10 && !fail; sf++) {
                    int bits = pbits[sf];
                    for (int s = 1; s < c->serv_cell_count; s++)
                        bits += ue->scell_ca[c->serv_cells[s]->serv_cell_index].harq_ack_bits[sf];
                    if (bits > limit) {
                        ue_rrc_log(c, LOG_LEVEL_ERROR,
                                   "PUCCH format 3 will overflow (%d bits on sf %d) when adding "
                                   "SCell %d\n",
                                   bits, sf, idx);
                        fail = true;
                    }
                }
            }
        } else if (pcell->ack_nack_feedback_mode_ca == AN_MODE_CS &&
                   pcell->n1_pucch_an_cs_count <= 0) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "no PUCCH %s resource for adding SCell %d\n", "CS", idx);
            fail = true;
        }
        // Uplink setup follows the PUCCH check, so a cell already refused there requests no SRS
        // resources.
        if (!fail && x->ul_used) {
            ca.ul = 1;
            sc->ul_64qam = (uint8_t)ue_get_ul_64qam(ue, sc);
            sc->ul_256qam = (uint8_t)ue_get_ul_256qam(ue, sc);
            int band;
            int earfcn;
            band = ue_get_cell_band_earfcn(c, &cell->cell_common, &earfcn);
            // The default of 23 set above stays unless the UE lists this band with a non-zero
            // power class.
            for (int b = 0; b < caps->band_count; b++)
                if (caps->bands[b].band == band && caps->bands[b].power_class)
                    ca.power_class = caps->bands[b].power_class;
            if (ue_sc_alloc_srs(ue, sc) < 0)
                fail = true;
        }
        if (!fail && ue_sc_alloc_cqi(ue, sc) < 0)
            fail = true;
        // A refused cell is released and its scell_ca entry cleared. It is not in the added list,
        // so it does not reach the message.
        if (fail) {
            ue_scell_free(ue, sc);
            memset(&ca, 0, sizeof(ca));
            break;
        }
        // An unset transmission mode is treated as mode 1 when choosing the aperiodic CQI mode.
        const int tm = sc->tm > 0 ? sc->tm : 1;
        if (cell->csi.ap_cqi_period > 0 && ue_ap_cqi_supported(c, cell, tm))
            sc->res.ap_cqi_mode =
                    tm > 6 && cell->csi.ap_cqi_rm_opt >= 0 ? cell->csi.ap_cqi_rm_opt
                                                           : cell->csi.ap_cqi_rm;
        UeScDed &d = rrc_ded_sc(ue, sc);
        d.dl_qam_level = (uint8_t)ue_get_dl_qam_level(ue, sc);
        ue_update_alt_cqi_tables(caps->alt_tbs_indices_r12, caps->alt_tbs_index_r14, sc,
                                 d.dl_qam_level);
        added[n_added++] = sc;
        (void)cand_entry;
    }
    if (n_added == 0)
        return 0;

    // Earlier serving cells take the layers the search found for them.
    for (int i = 0; i < n_req; i++) {
        UeServCell *s = c->serv_cells[i];
        if (s->serv_cell_index == 0) {
            // A zero result leaves the PCell's layer count as it is.
            if (reqs[i].res_dl_mimo)
                ue->pcell_dl_mimo = reqs[i].res_dl_mimo;
        } else {
            ue->scell_ca[s->serv_cell_index].dl_mimo = reqs[i].res_dl_mimo;
        }
    }
    // Cross-carrier scheduling.
    bool pcell_schedules = false;
    // A second pass is needed because the scheduling cell may itself be one of those just added,
    // and its ServCellIndex is known only now.
    for (int i = 0; i < n_added; i++) {
        UeServCell *sc = added[i];
        auto &ca = ue->scell_ca[sc->serv_cell_index];
        if (ca.sched_cell_id < 0)
            continue;
        UeServCell *sched = nullptr;
        for (int s = 0; s < c->serv_cell_count; s++)
            if (c->serv_cells[s]->cell->cell_common.cell_id == ca.sched_cell_id)
                sched = c->serv_cells[s];
        // If the scheduling cell does not serve the UE, the SCell falls back to scheduling on its
        // own carrier.
        if (!sched || sc->serv_cell_index > 7) {
            ca.sched_cell_id = -1;
            continue;
        }
        ca.sched_cell_idx = (int8_t)sched->serv_cell_index;
        // A cross-scheduled UE is told where the PDSCH starts instead of reading it from the
        // SCell's control region, so the value comes from the SCell and not from its scheduler.
        ca.pdsch_start = (uint8_t)sc->cell->n_symb_cch;
        sc->cross_carrier = 1;
        ue->scell_ca[sched->serv_cell_index].sched_other = 1;
        pcell_schedules |= sched->serv_cell_index == 0;
    }
    // Without a message the cells are still set up on the network side, and informing the UE is
    // left to the caller.
    if (r8) {
        r8->radioResourceConfigDedicated_present = 1;
        rrc_reconf_set_ext_chain(r8, RRC_EXT_V1020);
        ue_build_scell_add_list(ue, added, n_added,
                                &r8->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension,
                                1);
        ue_raise_ext_level(ue, RRC_EXT_V1020);
        // The carrier indicator appears in the PCell's control information only when the PCell
        // schedules another cell, so its configuration changes only then.
        if (pcell_schedules) {
            auto *pc = &r8->radioResourceConfigDedicated.physicalConfigDedicated;
            r8->radioResourceConfigDedicated.physicalConfigDedicated_present = 1;
            pc->cif_Presence_r10_present = 1;
            pc->cif_Presence_r10 = 1;
        }
    }
    // Sorting comes last, after the steps above that rely on the previous order.
    ue_sort_scells(ue);
    return n_added;
}
