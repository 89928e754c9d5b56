// NR neighbour records of LTE and NR cells, the SSB measurement timing of
// a cell, the accumulation of several timings into one window and the
// collision test of periodic UE resources against a guarded window.
#include "enb/nr_cell/nr_ncell.h"

#include "common/asn1/lpp.h"
#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Indexed by the period field of NrSmtc. Each entry is twice the one before, so a shorter period
// divides a longer one; nr_smtc_merge() relies on this when it steps down.
const uint8_t nr_smtc_period_sf[NR_SMTC_PERIODS] = {5, 10, 20, 40, 80, 160};

namespace
{

// TS 38.331 Q-OffsetRange, dB, by index.
const int16_t kQOffset[31] = {-24, -22, -20, -18, -16, -14, -12, -10, -8, -6, -5, -4, -3, -2, -1, 0,
                              1,   2,   3,   4,   5,   6,   8,   10,  12, 14, 16, 18, 20, 22, 24};
const int16_t kSsbScs[5] = {15, 30, 60, 120, 240};
// Same values and order as nr_smtc_period_sf, so the index found for ssb_period is stored as the
// NrSmtc period without conversion.
const int16_t kSsbPeriod[6] = {5, 10, 20, 40, 80, 160};

int
max_neighbour_cell_id(const CellCommon *cm)
{
    // The mask doubles as the largest id; with no base station attached or a zero mask the limit
    // is 1023.
    const EnbCtx *enb = cm->enb;
    return (int)(enb && enb->nr_cell_id_mask ? enb->nr_cell_id_mask : 1023);
}

// The SSB spacing @p scs_index (0 .. 4) is allowed by the band's mask.
bool
band_allows_ssb_scs(const NrBand &b, int scs_index)
{
    static const uint8_t bit[5] = {NR_SSB_SCS_15, NR_SSB_SCS_30, 0x04, NR_SSB_SCS_120,
                                   NR_SSB_SCS_240};
    return (b.ssb_scs_mask & bit[scs_index]) != 0;
}

// `reference_location` of a satellite neighbour, UPER-encoded as an
// ellipsoid point with altitude (TS 23.032).
int
parse_reference_location(NrNcell *n, const CellCommon *owner, const JSONValue *v)
{
    LteGeoPosition pos;
    if (json_get_position(v, &pos) < 0)
        return -1;
    int north = 0, up = 0;
    uint32_t lat = 0, alt = 0;
    int32_t lon = 0;
    lte_pos_to_ellipsoid_point(&north, &up, &lat, &lon, &alt, &pos);
    Lpp_EllipsoidPointWithAltitude p = {};
    // The conversion sets its flags for north and up, while the ASN.1 enumerations give those
    // directions the value 0, hence the inversion.
    p.latitudeSign = north ? 0 : 1;
    p.degreesLatitude = lat;
    p.degreesLongitude = lon;
    p.altitudeDirection = up ? 0 : 1;
    p.altitude = alt;
    uint8_t *buf = nullptr;
    const int len = rrc_encode_pdu(owner->enb, &buf, asn1_type_lpp_EllipsoidPointWithAltitude, &p);
    // The encoder's buffer is copied because nr_ncell_free() releases ref_location with
    // tvk_free(), while buf itself goes back through asn1_free() on both paths.
    n->ref_location = static_cast<uint8_t *>(tvk_malloc((size_t)len));
    if (!n->ref_location) {
        asn1_free(buf);
        json_error(v, "out of memory");
        return -1;
    }
    memcpy(n->ref_location, buf, (size_t)len);
    n->ref_location_len = len;
    asn1_free(buf);
    return 0;
}

// The carrier keys of an external neighbour.
int
parse_external(NrNcell *n, const CellCommon *cm, const JSONValue *e)
{
    int v;
    if (json_get_int_range(e, "ssb_nr_arfcn", 0, 3279165, &n->ssb_nr_arfcn) < 0 ||
        json_get_int_range(e, "dl_nr_arfcn", 0, 3279165, &n->dl_nr_arfcn) < 0 ||
        json_get_int_range(e, "ul_nr_arfcn", 0, 3279165, &n->ul_nr_arfcn) < 0 ||
        json_get_int_range(e, "n_id_cell", 0, 1007, &v) < 0)
        return -1;
    n->n_id_cell = (uint16_t)v;
    const ListHead *pos;
    // SSB carrier plus PCI identifies an external neighbour. The new record is not linked yet, so
    // it cannot match itself. The list mixes LTE and NR entries, so the type must be tested before
    // the cast.
    for (pos = cm->ncell_list.next; pos != &cm->ncell_list; pos = pos->next) {
        const LteNcell *o = list_entry(pos, LteNcell, link);
        if (o->type != NCELL_TYPE_NR)
            continue;
        const NrNcell *x = reinterpret_cast<const NrNcell *>(o);
        if (x->ssb_nr_arfcn == n->ssb_nr_arfcn && x->n_id_cell == n->n_id_cell) {
            json_error(e, "a neighbour cell SSB NR-ARFCN %u PCI %u is already defined",
                       (unsigned)n->ssb_nr_arfcn, (unsigned)n->n_id_cell);
            return -1;
        }
    }
    if (json_get_int_range(e, "gnb_id_bits", 22, 32, &v) < 0)
        return -1;
    n->gnb_id_bits = (uint8_t)v;
    // Without the key the value set by nr_parse_ncell_list() stays: the base station's PLMN here,
    // 0xFF bytes for tac_plmn.
    if (json_object_get(e, "plmn") && json_get_plmn(e, "plmn", n->plmn) < 0)
        return -1;
    int64_t id;
    if (json_get_int64_range(e, "nr_cell_id", 0, (INT64_C(1) << 36) - 1, &id) < 0)
        return -1;
    n->nr_cell_id = (uint64_t)id;
    if (json_get_int_range(e, "tac", 0, 0xffffff, &n->tac) < 0)
        return -1;
    if (json_object_get(e, "tac_plmn") && json_get_plmn(e, "tac_plmn", n->tac_plmn) < 0)
        return -1;

    const JSONValue *bv = json_object_get(e, "band");
    if (!bv) {
        json_error(e, "expecting 'band' field");
        return -1;
    }
    int count = 1;
    const bool arr = json_get_type(bv) == JSON_TYPE_ARRAY;
    if (arr && json_get_array_len_range(bv, 1, NR_NCELL_MAX_BANDS, &count) < 0)
        return -1;
    // The first band alone decides later which SSB spacings are accepted and whether
    // reference_location is read.
    NrBand first = {};
    for (int i = 0; i < count; i++) {
        if ((arr ? json_get_array_int_range(bv, i, 1, 1024, &v)
                 : json_get_int_range(e, "band", 1, 1024, &v)) < 0)
            return -1;
        NrBand b;
        if (nr_band_get_info(&b, v) < 0 || b.dl_max == 0 || b.ul_max == 0) {
            json_error(arr ? json_array_get(bv, i) : bv, "invalid frequency band");
            return -1;
        }
        if (i == 0)
            first = b;
        n->bands[i] = (uint16_t)v;
    }
    n->band_count = (uint8_t)count;

    int scs;
    if (json_get_enum_int(e, "ssb_subcarrier_spacing", kSsbScs, 5, &scs) < 0)
        return -1;
    if (!band_allows_ssb_scs(first, scs)) {
        json_error(json_object_get(e, "ssb_subcarrier_spacing"),
                   "SSB subcarrier spacing not supported on this band");
        return -1;
    }
    n->ssb_mu = (uint8_t)scs;
    int period, offset, duration;
    // The order matters: the offset limit comes from the period just read, so a 20 ms period
    // accepts offsets 0 .. 19. The || chain stops at a failure before an unset period could be
    // used as an index.
    if (json_get_enum_int(e, "ssb_period", kSsbPeriod, 6, &period) < 0 ||
        json_get_int_range(e, "ssb_offset", 0, kSsbPeriod[period] - 1, &offset) < 0 ||
        json_get_int_range(e, "ssb_duration", 1, 5, &duration) < 0)
        return -1;
    n->smtc.present = 1;
    n->smtc.period = (uint8_t)period;
    n->smtc.offset = (uint8_t)offset;
    // Stored as subframes minus one, the coding nr_cell_get_smtc() and nr_smtc_merge() use: 5
    // subframes become 4.
    n->smtc.duration = (uint8_t)(duration - 1);

    const JSONValue *rl = json_object_get(e, "reference_location");
    if (rl && (first.flags & NR_BAND_FLAG_NTN) && parse_reference_location(n, cm, rl) < 0)
        return -1;
    return 0;
}

} // namespace

// Parses one neighbour entry and links it into the cell's list. On a parse error the partly filled
// record is freed and null returned; after success the list holds the record and the returned
// pointer is a second reference.
NrNcell *
nr_parse_ncell_list(CellCommon *cm, const JSONValue *e, int resolve)
{
    auto *n = static_cast<NrNcell *>(tvk_mallocz(sizeof(NrNcell)));
    if (!n) {
        json_error(e, "out of memory");
        return nullptr;
    }
    // Works at each later step because the record starts zeroed, gets its type before the first
    // possible failure and is linked only at the end.
    auto fail = [&]() -> NrNcell * {
        nr_ncell_free(reinterpret_cast<LteNcell *>(n));
        return nullptr;
    };
    n->type = NCELL_TYPE_NR;
    memset(n->tac_plmn, 0xFF, 3);
    if (cm->enb)
        memcpy(n->plmn, cm->enb->plmn, 3);
    int v, b;
    if (json_object_get(e, "cell_id")) {
        // 1. A cell of this base station.
        if (json_get_int_range(e, "cell_id", 0, max_neighbour_cell_id(cm), &v) < 0)
            return fail();
        n->cell_id = (int16_t)v;
        for (const ListHead *p = cm->ncell_list.next; p != &cm->ncell_list; p = p->next) {
            const LteNcell *o = list_entry(p, LteNcell, link);
            if (o->type == NCELL_TYPE_NR &&
                reinterpret_cast<const NrNcell *>(o)->cell_id == n->cell_id) {
                json_error(e, "a neighbour cell with cell_id %d is already defined", v);
                return fail();
            }
        }
        // Without the key tac holds NR_NCELL_TAC_CELL, which fill_nr_ncell_content() can later
        // replace by the TAC of the referenced cell.
        if (json_get_int_range_opt(e, "tac", 0, 0xffffff, NR_NCELL_TAC_CELL, &n->tac) < 0)
            return fail();
        if (json_object_get(e, "tac_plmn") && json_get_plmn(e, "tac_plmn", n->tac_plmn) < 0)
            return fail();
    } else {
        // 2. An external cell with all its carrier values.
        n->cell_id = -1;
        if (parse_external(n, cm, e) < 0)
            return fail();
    }
    // 3. Offsets and roles.
    struct {
        const char *key;
        uint8_t *out;
    } const offsets[3] = {{"ssb_rsrp_individual_offset", &n->rsrp_offset},
                          {"ssb_rsrq_individual_offset", &n->rsrq_offset},
                          {"ssb_sinr_individual_offset", &n->sinr_offset}};
    // The index into kQOffset is stored, not the dB value: 0 dB is 15 and -24 dB is 0.
    for (const auto &o : offsets) {
        if (json_get_enum_int_opt(e, o.key, kQOffset, 31, 0, &v) < 0)
            return fail();
        *o.out = (uint8_t)v;
    }
    struct {
        const char *key;
        int def;
        uint8_t *out;
    } const flags[4] = {{"handover_target", 1, &n->handover_target},
                        {"cell_redirect_target", 1, &n->cell_redirect_target},
                        {"allowed_during_eps_fallback", 0, &n->allowed_during_eps_fallback},
                        {"direct_forwarding_available", 1, &n->direct_forwarding_available}};
    for (const auto &f : flags) {
        if (json_get_bool_opt(e, f.key, f.def, &b) < 0)
            return fail();
        *f.out = (uint8_t)b;
    }
    // External entries carry their own values and skip this step. With resolve 0 the carrier
    // fields of a local cell stay 0 until fill_nr_ncell_content() is called. A failure ends the
    // process.
    if (resolve && n->cell_id >= 0 && cm->enb &&
        fill_nr_ncell_content(n, nr_find_cell_by_id(cm->enb, n->cell_id), 1) < 0)
        exit(1);
    // 4. Newest first.
    list_add(&n->link, &cm->ncell_list);
    return n;
}

// Copies identity, carriers, bands and timing of a local cell into the record. The checks come
// first, so on -1 the record is unchanged.
int
fill_nr_ncell_content(NrNcell *n, const NrCell *cell, int sa_required)
{
    TVK_ASSERT(n->type == NCELL_TYPE_NR);
    const unsigned id = (unsigned)n->cell_id;
    if (!cell) {
        fprintf(stderr, "Could not find NR cell ID 0x%x\n", id);
        return -1;
    }
    if (sa_required && !cell->sa) {
        fprintf(stderr, "Cell ID 0x%x\n is not a SA cell (no SIB1)", id);
        return -1;
    }
    if (cell->ul_nr_arfcn == 0) {
        fprintf(stderr, "SDL cell ID 0x%x cannot be set as a neighbour cell\n", id);
        return -1;
    }
    const CellCommon *cm = &cell->cell_common;
    if (const EnbCtx *enb = cm->enb) {
        n->gnb_id_bits = enb->gnb_id_bits;
        memcpy(n->plmn, enb->gnb_plmn, 3);
    }
    n->nr_cell_id = cell->nr_cell_identity;
    // A configured TAC wins; otherwise the first PLMN's TAC is taken, and with an empty PLMN list
    // the placeholder remains.
    if (n->tac == NR_NCELL_TAC_CELL && cell->plmn_count > 0)
        n->tac = (int32_t)cell->plmn_list[0].tac;
    n->ssb_nr_arfcn = cell->ssb_nr_arfcn;
    n->dl_nr_arfcn = cell->dl_nr_arfcn;
    n->ul_nr_arfcn = cell->ul_nr_arfcn;
    n->band_count = cell->band_count;
    memcpy(n->bands, cell->bands, sizeof(n->bands));
    n->n_id_cell = cell->n_id_cell;
    n->ssb_mu = cell->ssb_mu;
    nr_cell_get_smtc(&n->smtc, cell);
    return 0;
}

// Derives the window from the slots that carry an SSB within a 5 ms half frame. With mu 1, slots 2
// and 5 fall in subframes 1 and 2; with ssb_offset 1 the offset is 1 + 5 = 6 and the duration 2 -
// 1 = 1, meaning two subframes. Without a map or a used slot the window spans all five.
void
nr_cell_get_smtc(NrSmtc *out, const NrCell *cell)
{
    const int n = 5 << cell->mu;
    int first = -1, last = -1;
    for (int s = 0; cell->ssb_slot_map && s < n; s++)
        if (cell->ssb_slot_map[s]) {
            if (first < 0)
                first = s;
            last = s;
        }
    const int a = first < 0 ? 0 : first >> cell->mu;
    const int b = last < 0 ? 4 : last >> cell->mu;
    out->present = 1;
    out->period = cell->params ? cell->params->ssb_period : 0;
    out->offset = (uint8_t)(a + 5 * cell->ssb_offset);
    out->duration = (uint8_t)(b - a);
}

int
nr_smtc_add(NrSmtc *acc, const NrSmtc *s)
{
    // The first timing is taken over whole, so an accumulator must start with present 0.
    if (!acc->present) {
        *acc = *s;
        acc->present = 1;
        return acc->duration;
    }
    return nr_smtc_merge(acc, s);
}

int
nr_smtc_merge(NrSmtc *acc, const NrSmtc *s)
{
    int i = acc->period < s->period ? acc->period : s->period;
    int p = nr_smtc_period_sf[i];
    int o_new = s->offset % p, o_acc = acc->offset % p;
    // Halves the period until both windows start in the same half frame. Offsets 2 and 12 at 40 ms
    // lie in half frames 0 and 2; at 10 ms both become 2 and the loop ends with period index 1. At
    // 5 ms both quotients are 0.
    while (i > 0 && o_new / 5 != o_acc / 5) {
        i--;
        p = nr_smtc_period_sf[i];
        o_new %= p;
        o_acc %= p;
    }
    const int off = o_new < o_acc ? o_new : o_acc;
    // Ends are inclusive, as durations are subframes minus one: offset 1 with duration 1 and
    // offset 3 with duration 2 end at 2 and 5, which gives offset 1 and duration 4.
    const int end_new = o_new + s->duration, end_acc = o_acc + acc->duration;
    int d = (end_new > end_acc ? end_new : end_acc) - off;
    // The window lasts 5 subframes at most (sf1 .. sf5).
    if (d > 4)
        d = 4;
    acc->present = 1;
    acc->period = (uint8_t)i;
    acc->offset = (uint8_t)off;
    acc->duration = (uint8_t)d;
    return d;
}

int
nr_smtc_window_is_free(const NrSmtc *smtc, int offset, int period, int length, int quarter, int mu)
{
    const int f = smtc->offset, d = smtc->duration;
    const int g = nr_smtc_period_sf[smtc->period] << mu;
    int start, len;
    // One guard slot on each side of the d + 1 window slots. With f 0, d 1 and a 20 ms period the
    // tested slots are 19, 0, 1 and 2.
    if (mu == 0) {
        start = f == 0 ? g - 1 : f - 1;
        len = d + 3;
    } else if (!quarter) {
        // Half a subframe of guard on each side, 1 << (mu - 1) slots, which together add one
        // subframe to the window.
        start = (f << mu) - (1 << (mu - 1));
        len = (d + 2) << mu;
    } else {
        // A quarter subframe on each side, together 1 << (mu - 1) slots. With mu 1 the leading
        // part rounds down to 0 and the single guard slot follows the window.
        start = (f << mu) - ((1 << mu) >> 2);
        len = (1 << (mu - 1)) + ((d + 1) << mu);
    }
    // Happens only with offset 0, where the guard reaches back into the previous period.
    if (start < 0)
        start += g;
    for (int k = 0; k < len; k++)
        if (sr_offset_compatible((start + k) % g, g, offset, period, length))
            return 0;
    return 1;
}

// Returns the index of the object for the cell's SSB carrier, existing or new, -1 when the UE
// shares no band with the cell and -2 when the table is full. *added is written only for a new
// object, so the caller must clear it beforehand.
int
nr_meas_add_cell_object(const uint16_t *ue_bands, int ue_band_count, NrMeasObj *objs, int *count,
                        const NrCell *cell, int *added)
{
    int band = -1;
    for (int i = 0; i < cell->band_count && band < 0; i++)
        for (int k = 0; k < ue_band_count; k++)
            if (ue_bands[k] == cell->bands[i]) {
                band = cell->bands[i];
                break;
            }
    if (band < 0)
        return -1;
    // Searched before the capacity test, so a known carrier is still found in a full table.
    for (int i = 0; i < *count; i++)
        if (objs[i].ssb_nr_arfcn == cell->ssb_nr_arfcn)
            return i;
    if (*count >= NR_MEAS_OBJ_MAX)
        return -2;
    NrMeasObj *o = &objs[*count];
    memset(o, 0, sizeof(*o));
    o->ssb_nr_arfcn = cell->ssb_nr_arfcn;
    o->band = (uint16_t)band;
    o->ssb_mu = cell->ssb_mu;
    nr_cell_get_smtc(&o->smtc, cell);
    if (added)
        *added = 1;
    return (*count)++;
}

void
nr_cell_ncell_smtc_add(NrCell *cell, const LteNcell *n)
{
    if (n->type == NCELL_TYPE_NR) {
        nr_smtc_add(&cell->ncell_smtc, &reinterpret_cast<const NrNcell *>(n)->smtc);
        return;
    }
    int band = 0;
    lte_earfcn_to_freq(&band, n->dl_earfcn);
    // Equal downlink and uplink EARFCNs mean a TDD carrier. The OR accumulates the bits over the
    // LTE neighbours added so far.
    cell->eutra_duplex_bits |=
            lte_earfcn_dl_to_ul(n->dl_earfcn, band) == n->dl_earfcn ? 0x60 : 0x80;
}

// Does not unlink the record, so one that sits in a list must be removed from it first. The type
// decides whether there is a ref_location to release.
void
nr_ncell_free(LteNcell *n)
{
    if (!n)
        return;
    if (n->type == NCELL_TYPE_NR)
        tvk_free(reinterpret_cast<NrNcell *>(n)->ref_location);
    tvk_free(n);
}
