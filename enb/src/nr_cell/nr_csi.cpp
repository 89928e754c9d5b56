// CSI-RS, TRS, CSI-IM, CSI reports and TCI states of an NR cell: the
// explicit `csi_rs` lists, the automatic resources placed in free REs of
// the collision grid, the report configurations with their codebooks, the
// automatic TCI states and the collision check of the configured resources.
#include "enb/nr_cell/nr_csi.h"

#include "nr_cell_priv.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// The position in this table is the port code stored in n_port_code, so 12 ports give code 4.
// parse_rs_map, parse_auto_keys and nr_csi_auto_shape all rely on this order.
const int16_t csi_port_counts[8] = {1, 2, 4, 8, 12, 16, 24, 32};
// Allowed resource periods in slots. The JSON helpers return a position in this table, so callers
// index it again to get the period itself.
const int16_t csi_rs_periods[13] = {4, 5, 8, 10, 16, 20, 32, 40, 64, 80, 160, 320, 640};
// Periods for periodic reports, a shorter set than csi_rs_periods: 32, 64 and 640 are absent.
// Aperiodic reports do not use this table.
const int16_t report_periods[10] = {4, 5, 8, 10, 16, 20, 40, 80, 160, 320};
// Length of the frequency bitmap, indexed by freq_alloc in the order row1, row2, row4, other.
const uint8_t bitmap_bits[4] = {4, 12, 3, 6};
// Width in subcarriers of one CDM group, indexed by cdm_type. Together with time_len it gives the
// group size: type 3 covers 2 x 4 = 8 REs.
const uint8_t freq_len[4] = {1, 2, 2, 2};
// Height in symbols of one CDM group, indexed by cdm_type like freq_len.
const uint8_t time_len[4] = {1, 1, 2, 4};

// Does not return, so the allocation helpers can use their pointer straight after the null test.
[[noreturn]] void
csi_oom()
{
    config_error_exit("NR cell: out of memory");
}

// Returns n zeroed elements, or ends the process when memory runs out. The zero fill matters: many
// callers set just the non-zero fields. A count of 0 still allocates one element, so an empty list
// gets a valid pointer. The memory is raw, without constructors, and is released with tvk_free.
template <typename T>
T *
alloc_n(int n)
{
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (size_t)(n > 0 ? n : 1)));
    if (!p)
        csi_oom();
    return p;
}

// Number of bits needed to tell x values apart: 1 gives 0, 4 gives 2 and 5 gives 3. It sizes the
// CRI and RI fields, where a single choice needs no bits.
int
ceil_log2(int x)
{
    int w = 0;
    while ((1 << w) < x)
        w++;
    return w;
}

// Number of bits needed to write the value x itself: 0 gives 0, 3 gives 2 and 4 gives 3. Note the
// difference from ceil_log2, where 4 gives 2. x must not be negative, because a right shift of a
// negative number does not reach zero.
int
bit_length(int x)
{
    int w = 0;
    while (x >> w)
        w++;
    return w;
}

// Rounds an RB count up to a multiple of 4, with a floor of 24: 51 becomes 52 and 10 becomes 24.
// The result can exceed the carrier, so the grid functions clip at the last subcarrier.
int
rb_round4(int n)
{
    n = (n + 3) / 4 * 4;
    return n < 24 ? 24 : n;
}

// A bit string of @p n characters "0"/"1", the first character b_(n-1).
uint64_t
bits_msb_first(const JSONValue *obj, const char *name, int n)
{
    // The field is mandatory and must be a string; any other JSON type ends in the same error as a
    // wrong length.
    JSONValue *v = json_get_field_fatal(obj, name);
    const char *t = json_get_type(v) == JSON_TYPE_STRING ? json_get_string(v) : nullptr;
    if (!t)
        json_error_fatal(v, "expecting %d bits", n);
    uint64_t r = 0;
    int k = 0;
    // Each character shifts the earlier ones up, so "0110" is read as 6. Spaces may group the
    // digits and do not count towards n.
    for (; *t; t++) {
        if (*t == ' ')
            continue;
        // Testing k before the shift rejects the string at its first surplus digit, so r never
        // holds more than n bits.
        if ((*t != '0' && *t != '1') || k >= n)
            json_error_fatal(v, "expecting %d bits", n);
        r = (r << 1) | (uint64_t)(*t - '0');
        k++;
    }
    // Catches strings that are too short, the surplus case having been rejected in the loop.
    if (k != n)
        json_error_fatal(v, "expecting %d bits", n);
    return r;
}

// A long bit string (up to 256 bits), first character = bit 0 of word 0.
void
bits_long(const JSONValue *obj, const char *name, int n, uint64_t out[4])
{
    // The bit order is the reverse of bits_msb_first: here the first character lands in the lowest
    // bit, which is how subset_restriction is indexed.
    JSONValue *v = json_get_field_fatal(obj, name);
    const char *t = json_get_type(v) == JSON_TYPE_STRING ? json_get_string(v) : nullptr;
    memset(out, 0, 4 * sizeof(uint64_t));
    int k = 0;
    // A value that is not a string leaves t null, skips the loop and is reported by the final
    // test.
    for (; t && *t; t++) {
        if (*t == ' ')
            continue;
        // The bound of 256 protects the four output words whatever n the caller passes.
        if ((*t != '0' && *t != '1') || k >= n || k >= 256)
            json_error_fatal(v, "expecting %d bits", n);
        // Character 70, counted from 0, goes to word 1, bit 6.
        if (*t == '1')
            out[k / 64] |= (uint64_t)1 << (k % 64);
        k++;
    }
    if (!t || k != n)
        json_error_fatal(v, "expecting %d bits", n);
}

/* ---- RE mapping ---- */

void
parse_rs_map(const NrCell *cell, NrCsiRsMap *m, const JSONValue *o)
{
    // Reads the RE mapping keys shared by NZP and ZP resources into m, then lets
    // nr_csi_rs_map_init derive the k and l positions. Clearing first gives the optional fields
    // their zero default.
    memset(m, 0, sizeof(*m));
    m->freq_alloc = (uint8_t)json_get_enum_fatal(o, "frequency_domain_allocation", "row1", 0,
                                                 "row2", 1, "row4", 2, "other", 3, nullptr);
    // The allocation kind must be known before this line, since it sets the bitmap length: row2
    // expects 12 digits, row4 expects 3.
    m->bitmap = (uint16_t)bits_msb_first(o, "bitmap", bitmap_bits[m->freq_alloc]);
    // Both forms are kept: the code feeds the mapping calculation, while the count sizes the
    // precoding matrices.
    m->n_port_code = (uint8_t)json_get_enum_int_fatal(o, "n_ports", csi_port_counts, 8);
    m->n_ports = (uint8_t)csi_port_counts[m->n_port_code];
    m->first_symb = (uint8_t)json_get_int_range_fatal(o, "first_symb", 0, 13);
    // A missing key gives 0, a value the key itself cannot take because its range starts at 2.
    m->first_symb2 = (uint8_t)json_get_int_range_opt_fatal(o, "first_symb2", 2, 12, 0);
    m->cdm_type = (uint8_t)json_get_enum_fatal(o, "cdm_type", "no_cdm", 0, "fd_cdm2", 1,
                                               "cdm4_fd2_td2", 2, "cdm8_fd2_td4", 3, nullptr);
    m->density = (uint8_t)json_get_enum_fatal(o, "density", "0.5", 0, "1", 1, "3", 2, nullptr);
    // Density 0.5 uses every second RB, so the parity has to be given. For the other densities
    // odd_prbs stays 0 and the grid functions ignore it.
    if (m->density == 0)
        m->odd_prbs = (uint8_t)json_get_bool_fatal(o, "odd_prbs");
    const int rb_start = json_get_int_range_fatal(o, "rb_start", 0, cell->n_rb_dl - 1);
    if (rb_start % 4)
        json_error_fatal(json_object_get(o, "rb_start"), "rb_start must be a multiple of 4");
    m->rb_start = (uint16_t)rb_start;
    // The value -1 stands for "not given". The length then runs from rb_start to the end of the
    // carrier, rounded: with 51 RBs and rb_start 4, 47 becomes 48.
    int l_crb = json_get_int_range_opt_fatal(o, "l_crb", -1, 276, -1);
    if (l_crb < 0)
        l_crb = rb_round4(cell->n_rb_dl - rb_start);
    else if (l_crb % 4 || l_crb < 24)
        json_error_fatal(json_object_get(o, "l_crb"), "l_crb must be a multiple of 4 and >= 24");
    m->l_crb = (uint16_t)l_crb;
    // Must come last, because it reads the port code, density, CDM type, bitmap and symbols set
    // above. A negative result means that no mapping exists for this combination.
    if (nr_csi_rs_map_init(m) < 0)
        json_error_fatal(o, "invalid CSI-RS resource mapping");
}

// Reads a period in slots from the key given by name, and its slot offset from the key "offset".
// The offset is bounded by the period just read, so period 40 accepts 0 to 39, and the first
// occurrence falls within the first period.
int
period_key(const JSONValue *o, const char *name, int *offset)
{
    const int p = csi_rs_periods[json_get_enum_int_fatal(o, name, csi_rs_periods, 13)];
    *offset = json_get_int_range_fatal(o, "offset", 0, p - 1);
    return p;
}

// Complex precoding matrix of @p rows x @p cols into (re, im) pairs.
void
read_matrix(const JSONValue *v, float *w, int rows, int cols)
{
    // The cast below is valid only if a JSONComplex is exactly two floats, so a change of that
    // type has to stop the build here.
    static_assert(sizeof(JSONComplex) == 2 * sizeof(float));
    json_get_complex_matrix_fatal(v, reinterpret_cast<JSONComplex *>(w), cols, rows, cols);
}

// Builds the default precoding, an antennas x ports matrix with a single 1 in each column. With 2
// antennas and 4 ports, ports 0 and 2 go to antenna 0, ports 1 and 3 to antenna 1. The caller owns
// the buffer.
float *
identity_precoding(int n_ant, int ports)
{
    float *w = alloc_n<float>(2 * n_ant * ports);
    // Port p on antenna p mod n_ant: row a of the antennas x ports matrix.
    for (int p = 0; p < ports; p++)
        w[2 * ((p % n_ant) * ports + p)] = 1.0f;
    return w;
}

/* ---- Explicit lists ---- */

int
find_nzp(const NrCsiCfg *c, int id)
{
    // Turns a configured id into a position in c->nzp, or -1. Ids in explicit lists may have gaps,
    // so id and position must not be mixed up: sets store positions, TCI states store ids.
    for (int i = 0; i < c->n_nzp; i++)
        if (c->nzp[i].id == id)
            return i;
    return -1;
}

// Returns the array under name. A missing mandatory array is a fatal error; a missing optional one
// returns null, which callers take as "feature not configured".
JSONValue *
array_key(const JSONValue *o, const char *name, bool mandatory)
{
    JSONValue *a = nullptr;
    if (mandatory)
        a = json_get_array_fatal(o, name);
    else if (json_get_array_opt(o, name, &a) < 0)
        json_fatal(o);
    return a;
}

// The single id of a one-element list @p name of @p o, or -1 when absent.
int
single_id(const JSONValue *o, const char *name, int max)
{
    // Resource configurations name their set through a list, but this code keeps one set per kind,
    // so any length other than 1 is rejected.
    JSONValue *a;
    if (json_get_array_opt(o, name, &a) < 0)
        json_fatal(o);
    if (!a)
        return -1;
    json_get_array_len_range_fatal(a, 1, 1);
    return json_get_array_int_range_fatal(a, 0, 0, max);
}

// Reads the explicit lists in dependency order: resources, then the sets that name them, then the
// configurations that name the sets. Each id is replaced by a position in the earlier array as it
// is read, so a list must be complete before the next one starts. Errors end the process, so there
// is no partial clean-up.
void
parse_explicit(NrCell *cell, NrCsiCfg *c, const JSONValue *o)
{
    const int n_ant = cell->n_antenna_dl;
    // NZP resources.
    JSONValue *a = array_key(o, "nzp_csi_rs_resource", true);
    // The count is stored before the entries are filled. The entries start zeroed, so a precoding
    // pointer not yet assigned is null.
    c->n_nzp = json_get_array_len_range_fatal(a, 0, NR_CSI_MAX_NZP);
    c->nzp = alloc_n<NrNzpCsiRs>(c->n_nzp);
    for (int i = 0; i < c->n_nzp; i++) {
        const JSONValue *e = json_array_get(a, i);
        NrNzpCsiRs *r = &c->nzp[i];
        r->id = json_get_int_range_fatal(e, "csi_rs_id", 0, 191);
        parse_rs_map(cell, &r->map, e);
        r->power_control_offset =
                (int8_t)json_get_int_range_fatal(e, "power_control_offset", -8, 15);
        static const int16_t ss_db[4] = {-3, 0, 3, 6};
        // 255 marks "no offset given", as the valid positions in ss_db are 0 to 3. The amplitude
        // is then 1.
        r->ss_offset_idx = 255;
        r->amplitude = 1.0f;
        if (json_object_get(e, "power_control_offset_ss")) {
            r->ss_offset_idx =
                    (uint8_t)json_get_enum_int_fatal(e, "power_control_offset_ss", ss_db, 4);
            // The offset is in dB of power, hence the division by 20 for an amplitude: 6 dB gives
            // about 2.0 and -3 dB about 0.71.
            r->amplitude = powf(10.0f, ss_db[r->ss_offset_idx] / 20.0f);
        }
        // An explicit power replaces the amplitude derived from the SS offset, but ss_offset_idx
        // keeps the configured position.
        if (json_object_get(e, "power"))
            r->amplitude = (float)pow(10.0, json_get_double_fatal(e, "power") / 20.0);
        r->scrambling_id = (uint16_t)json_get_int_range_opt_fatal(e, "scrambling_id", 0, 1023,
                                                                  cell->n_id_cell);
        // -1 means no TCI state. nr_cell_csi_tci_states checks values from 0 up against the list
        // of states.
        r->qcl_id = -1;
        // The period key makes the resource periodic. Without it period and offset stay 0, and
        // nr_cell_csi_collision_check has to skip the resource, since stepping by a period of 0
        // would never end.
        if (json_object_get(e, "period")) {
            r->periodic = 1;
            r->period = period_key(e, "period", &r->offset);
            r->qcl_id = (int16_t)json_get_int_range_opt_fatal(e, "qcl_info_periodic_csi_rs", 0, 127,
                                                              -1);
        }
        const JSONValue *pm = json_object_get(e, "precoding_matrix");
        if (pm) {
            // Sized from the port count parsed just before: one complex weight, thus two floats,
            // per antenna and port.
            r->precoding = alloc_n<float>(2 * n_ant * r->map.n_ports);
            read_matrix(pm, r->precoding, n_ant, r->map.n_ports);
        } else {
            // The flag records that the matrix is the default one, while the matrix itself is
            // still allocated so that each resource has its own buffer to free.
            r->identity = 1;
            r->precoding = identity_precoding(n_ant, r->map.n_ports);
        }
        // Comparing with the earlier entries is enough to find any duplicate. Ids must be unique
        // because find_nzp stops at the first match.
        for (int k = 0; k < i; k++)
            if (c->nzp[k].id == r->id)
                json_error_fatal(e, "duplicate csi_rs_id %d", r->id);
    }
    // NZP sets.
    a = array_key(o, "nzp_csi_rs_resource_set", true);
    c->n_nzp_set = json_get_array_len_range_fatal(a, 0, NR_CSI_MAX_NZP_SET);
    c->nzp_set = alloc_n<NrNzpCsiRsSet>(c->n_nzp_set);
    for (int i = 0; i < c->n_nzp_set; i++) {
        const JSONValue *e = json_array_get(a, i);
        NrNzpCsiRsSet *s = &c->nzp_set[i];
        s->id = json_get_int_range_fatal(e, "csi_rs_set_id", 0, 63);
        JSONValue *l = json_get_array_fatal(e, "nzp_csi_rs_resources");
        s->n_rsc = (uint8_t)json_get_array_len_range_fatal(l, 1, NR_CSI_MAX_SET_RSC);
        for (int k = 0; k < s->n_rsc; k++) {
            const int id = json_get_array_int_range_fatal(l, k, 0, 191);
            const int idx = find_nzp(c, id);
            if (idx < 0)
                json_error_fatal(json_array_get(l, k), "NZP CSI-RS ID %d not found", id);
            // Stores the position in c->nzp, not the id, so later code can index the resource
            // directly.
            s->rsc[k] = (uint8_t)idx;
        }
        s->repetition = (uint8_t)json_get_bool_fatal(e, "repetition");
        s->trs_info = (uint8_t)json_get_bool_opt_fatal(e, "trs_info", 0);
    }
    // CSI-IM resources and sets.
    a = array_key(o, "csi_im_resource", false);
    // The list is optional, but once it is present csi_im_resource_set becomes mandatory. Without
    // it n_im_set stays 0, and a configuration that refers to a CSI-IM set is rejected below.
    if (a) {
        c->n_im = json_get_array_len_range_fatal(a, 0, NR_CSI_MAX_IM);
        c->im = alloc_n<NrCsiIm>(c->n_im);
        for (int i = 0; i < c->n_im; i++) {
            const JSONValue *e = json_array_get(a, i);
            NrCsiIm *r = &c->im[i];
            r->id = json_get_int_range_fatal(e, "csi_im_id", 0, 31);
            r->pattern = (uint8_t)json_get_int_range_fatal(e, "pattern", 0, 1);
            // Pattern 1 spans four subcarriers and pattern 0 two, so the location must be a
            // multiple of that width: 0, 4 or 8 for pattern 1, and 0, 2 up to 10 for pattern 0.
            const int sc = json_get_int_range_fatal(e, "subcarrier_location", 0, 10);
            if (sc % (r->pattern ? 4 : 2))
                json_error_fatal(json_object_get(e, "subcarrier_location"),
                                 "must be a multiple of %d", r->pattern ? 4 : 2);
            r->sc_loc = (uint8_t)sc;
            // The last symbol is 13 for pattern 1, which fills one symbol, and 12 for pattern 0,
            // which also needs the next one.
            r->symb_loc =
                    (uint8_t)json_get_int_range_fatal(e, "symbol_location", 0, 12 + r->pattern);
            const int rb_start = json_get_int_range_fatal(e, "rb_start", 0, cell->n_rb_dl - 1);
            if (rb_start % 4)
                json_error_fatal(json_object_get(e, "rb_start"),
                                 "rb_start must be a multiple of 4");
            int l_crb = json_get_int_range_opt_fatal(e, "l_crb", -1, 276, -1);
            // Same default as in parse_rs_map: the rest of the carrier, rounded up to 4 RBs and at
            // least 24.
            if (l_crb < 0)
                l_crb = rb_round4(cell->n_rb_dl - rb_start);
            else if (l_crb % 4 || l_crb < 24)
                json_error_fatal(json_object_get(e, "l_crb"),
                                 "l_crb must be a multiple of 4 and >= 24");
            r->rb_start = (uint16_t)rb_start;
            r->l_crb = (uint16_t)l_crb;
            r->period = period_key(e, "period", &r->offset);
        }
        a = array_key(o, "csi_im_resource_set", true);
        c->n_im_set = json_get_array_len_range_fatal(a, 0, NR_CSI_MAX_IM_SET);
        c->im_set = alloc_n<NrCsiImSet>(c->n_im_set);
        for (int i = 0; i < c->n_im_set; i++) {
            const JSONValue *e = json_array_get(a, i);
            NrCsiImSet *s = &c->im_set[i];
            s->id = json_get_int_range_fatal(e, "csi_im_set_id", 0, 7);
            JSONValue *l = json_get_array_fatal(e, "csi_im_resources");
            s->n_rsc = (uint8_t)json_get_array_len_range_fatal(l, 1, NR_CSI_MAX_IM);
            for (int k = 0; k < s->n_rsc; k++) {
                const int id = json_get_array_int_range_fatal(l, k, 0, 31);
                int idx = -1;
                // CSI-IM ids are resolved to positions in c->im, as the NZP sets do with c->nzp.
                for (int j = 0; j < c->n_im; j++)
                    if (c->im[j].id == id)
                        idx = j;
                if (idx < 0)
                    json_error_fatal(json_array_get(l, k), "CSI-IM ID %d not found", id);
                s->rsc[k] = (uint8_t)idx;
            }
        }
    }
    // CSI-SSB sets.
    a = array_key(o, "csi_ssb_resource_set", false);
    if (a) {
        c->n_ssb_set = json_get_array_len_range_fatal(a, 0, NR_CSI_MAX_SSB_SET);
        c->ssb_set = alloc_n<NrCsiSsbSet>(c->n_ssb_set);
        for (int i = 0; i < c->n_ssb_set; i++) {
            const JSONValue *e = json_array_get(a, i);
            NrCsiSsbSet *s = &c->ssb_set[i];
            s->id = json_get_int_range_fatal(e, "csi_ssb_set_id", 0, 63);
            JSONValue *l = json_get_array_fatal(e, "csi_ssb_resources");
            s->n_ssb = (uint8_t)json_get_array_len_range_fatal(l, 1, 64);
            // SSB indices are stored as given, not as positions, and are bounded by the number of
            // candidate SSBs of the cell.
            for (int k = 0; k < s->n_ssb; k++)
                s->ssb[k] = (uint8_t)json_get_array_int_range_fatal(l, k, 0, cell->ssb_l - 1);
        }
    }
    // CSI resource configurations.
    a = array_key(o, "csi_resource_config", true);
    c->n_rsc_cfg = json_get_array_len_range_fatal(a, 0, NR_CSI_MAX_RSC_CFG);
    c->rsc_cfg = alloc_n<NrCsiRscCfg>(c->n_rsc_cfg);
    for (int i = 0; i < c->n_rsc_cfg; i++) {
        const JSONValue *e = json_array_get(a, i);
        NrCsiRscCfg *r = &c->rsc_cfg[i];
        r->id = json_get_int_range_fatal(e, "csi_rsc_config_id", 0, 112);
        // -1 marks an unused kind of set. nr_parse_csi_report_config depends on it to tell which
        // measurements a configuration can serve.
        r->nzp_set = r->ssb_set = r->im_set = -1;
        const int nzp = single_id(e, "nzp_csi_rs_resource_set_list", 63);
        if (nzp >= 0) {
            // The loop replaces the set id by its position; a value still at -1 afterwards means
            // that the id was not found.
            for (int k = 0; k < c->n_nzp_set; k++)
                if (c->nzp_set[k].id == nzp)
                    r->nzp_set = (int16_t)k;
            if (r->nzp_set < 0)
                json_error_fatal(json_object_get(e, "nzp_csi_rs_resource_set_list"),
                                 "NZP CSI-RS Set #%d not found", nzp);
        }
        const int ssb = single_id(e, "csi_ssb_resource_set_list", 63);
        if (ssb >= 0) {
            for (int k = 0; k < c->n_ssb_set; k++)
                if (c->ssb_set[k].id == ssb)
                    r->ssb_set = (int16_t)k;
            if (r->ssb_set < 0)
                json_error_fatal(json_object_get(e, "csi_ssb_resource_set_list"),
                                 "CSI-SSB Set #%d not found", ssb);
        }
        // The CSI-IM list is looked at only when neither an NZP nor an SSB set was named, and is
        // then mandatory, so a configuration refers to at least one set.
        if (nzp < 0 && ssb < 0) {
            const int im = single_id(e, "csi_im_resource_set_list", 7);
            if (im < 0)
                json_error_fatal(e, "field 'csi_im_resource_set_list' is missing");
            for (int k = 0; k < c->n_im_set; k++)
                if (c->im_set[k].id == im)
                    r->im_set = (int16_t)k;
            if (r->im_set < 0)
                json_error_fatal(json_object_get(e, "csi_im_resource_set_list"),
                                 "CSI-IM Set #%d not found", im);
        }
        r->type = (uint8_t)json_get_enum_fatal(e, "resource_type", "aperiodic", 0,
                                               "semi_persistent", 1, "periodic", 2, nullptr);
        // The other two types are recognised so that they get a clear message, then refused.
        if (r->type != 2)
            json_error_fatal(json_object_get(e, "resource_type"),
                             "only periodic CSI config is supported");
        // With a single DL BWP the id is 0 and the key is not read. From two BWPs on the key is
        // mandatory and must name an existing BWP.
        r->bwp_id = 0;
        if (cell->dl_bwp_count >= 2) {
            r->bwp_id = (uint8_t)json_get_int_range_fatal(e, "bwp_id", 0, 9);
            if (!nr_cell_dl_bwp_by_id(cell, r->bwp_id))
                json_error_fatal(json_object_get(e, "bwp_id"), "BWP ID does not exist");
        }
    }
}

// Reads the zero-power resources and the two kinds of sets built on them. All keys are optional,
// but a set can only name resources already read, so the resources come first.
void
parse_zp(NrCell *cell, NrCsiCfg *c, const JSONValue *o)
{
    JSONValue *a = array_key(o, "zp_csi_rs_resource", false);
    if (a) {
        c->n_zp = json_get_array_len_range_fatal(a, 0, NR_CSI_MAX_ZP);
        c->zp = alloc_n<NrZpCsiRs>(c->n_zp);
        for (int i = 0; i < c->n_zp; i++) {
            const JSONValue *e = json_array_get(a, i);
            NrZpCsiRs *r = &c->zp[i];
            r->id = json_get_int_range_fatal(e, "csi_rs_id", 0, 31);
            parse_rs_map(cell, &r->map, e);
            r->period = period_key(e, "period", &r->offset);
        }
    }
    // One row per kind of set, with pointers to the array and count to fill. This lets the loop
    // below serve both; they differ in the key, the maximum length and the aperiodic mark.
    struct {
        const char *key;
        NrZpCsiRsSet **sets;
        int32_t *n;
        int max;
        bool aperiodic;
    } kinds[2] = {{"p_zp_csi_rs_resource_set", &c->p_zp_set, &c->n_p_zp_set, 1, false},
                  {"aperiodic_zp_csi_rs_resource_set", &c->ap_zp_set, &c->n_ap_zp_set, 16, true}};
    for (auto &k : kinds) {
        a = array_key(o, k.key, false);
        if (!a)
            continue;
        *k.n = json_get_array_len_range_fatal(a, 0, k.max);
        *k.sets = alloc_n<NrZpCsiRsSet>(*k.n);
        for (int i = 0; i < *k.n; i++) {
            const JSONValue *e = json_array_get(a, i);
            NrZpCsiRsSet *s = &(*k.sets)[i];
            // The id is optional here and defaults to the position in the list.
            s->id = json_get_int_range_opt_fatal(e, "csi_rs_set_id", 0, 15, i);
            JSONValue *l = json_get_array_fatal(e, "zp_csi_rs_resources");
            s->n_rsc = (uint8_t)json_get_array_len_range_fatal(l, 1, NR_CSI_MAX_ZP_SET);
            for (int j = 0; j < s->n_rsc; j++) {
                const int id = json_get_array_int_range_fatal(l, j, 0, 31);
                int idx = -1;
                for (int z = 0; z < c->n_zp; z++)
                    if (c->zp[z].id == id)
                        idx = z;
                if (idx < 0)
                    json_error_fatal(json_array_get(l, j), "ZP CSI-RS ID %d not found", id);
                s->rsc[j] = (uint8_t)idx;
                // Being named by an aperiodic set marks the resource itself, and
                // nr_cell_csi_collision_check then leaves it out of the grid, although its period
                // is still read.
                if (k.aperiodic)
                    c->zp[idx].aperiodic = 1;
            }
        }
    }
}

/* ---- Automatic mode ---- */

void
parse_auto_keys(NrCell *cell, NrCsiCfg *c, const JSONValue *o, const JSONValue *ra)
{
    // These lists are built by build_auto in automatic mode, so finding any of them next to
    // resource_auto is an error rather than a merge.
    static const char *const explicit_keys[5] = {"nzp_csi_rs_resource_set", "nzp_csi_rs_resource",
                                                 "csi_im_resource", "csi_im_resource_set",
                                                 "csi_resource_config"};
    for (const char *k : explicit_keys)
        if (json_object_get(o, k))
            json_error_fatal(json_object_get(o, k),
                             "Explicit %s shall not be present when resource_auto is enabled", k);
    NrCsiAuto *au = &c->au;
    // Number of slots in 20 ms, the length of the exclude table: 20 for mu 0, 40 for mu 1. All
    // slot numbers are reduced modulo this value before they index it.
    const int slots20 = 20 << cell->mu;
    au->nzp_period =
            csi_rs_periods[json_get_enum_int_fatal(ra, "nzp_csi_rs_period", csi_rs_periods, 13)];
    // Defaults to the CSI-RS period, which also keeps the common period, and so the grid of
    // build_auto, as short as possible.
    au->trs_period = csi_rs_periods[json_get_enum_int_opt_fatal(ra, "trs_period", csi_rs_periods,
                                                                13, (int16_t)au->nzp_period)];
    au->trs_presence = (uint8_t)json_get_bool_opt_fatal(ra, "trs_presence", 1);
    // Without the key, one port per DL antenna is used, the case in which
    // nr_parse_csi_report_config prints no warning.
    au->n_ports = (uint8_t)csi_port_counts[json_get_enum_int_opt_fatal(
            ra, "n_ports", csi_port_counts, 8, (int16_t)cell->n_antenna_dl)];
    const JSONValue *ex = json_object_get(ra, "exclude_slots");
    if (ex && json_get_bool_array_repeat(ex, au->exclude, slots20) < 0)
        json_fatal(ex);
    // By default the SIB1 slots are avoided once there are more than 2 ports. Patterns of that
    // size need at least two symbols.
    au->exclude_sib1 = (uint8_t)json_get_bool_opt_fatal(ra, "exclude_slot_sib1", au->n_ports > 2);
    au->exclude_ssb = (uint8_t)json_get_bool_opt_fatal(ra, "exclude_slot_ssb", 1);
    au->power_control_offset =
            (int8_t)json_get_int_range_opt_fatal(ra, "power_control_offset", -8, 15, 0);
    // The SIB1 slots: the two slots of each search space #0 occasion.
    if (au->exclude_sib1 && cell->sa && cell->search_space0_index >= 0) {
        // The search space #0 slots are given within one frame, so both frames of the 20 ms window
        // are walked, for each transmitted SSB.
        for (int f = 0; f < 2; f++)
            for (int i = 0; i < cell->nz_ssb_index_count; i++) {
                const int s = f * cell->slots_per_frame + cell->ss0_slot[cell->ssb_index_list[i]];
                au->exclude[s % slots20] = 1;
                // The second slot may pass the end of the window, so it wraps: with 40 slots, an
                // occasion in slot 39 also excludes slot 0.
                au->exclude[(s + 1) % slots20] = 1;
            }
    }
    if (au->exclude_ssb && cell->ssb_slot_map) {
        // The SSB map covers one half frame of 5 ms and is repeated over the window. For mu 1 it
        // has 10 entries, so slot 13 looks at entry 3.
        const int half = 5 << cell->mu;
        for (int s = 0; s < slots20; s++)
            if (cell->ssb_slot_map[s % half])
                au->exclude[s] = 1;
    }
    JSONValue *bf;
    if (json_get_object_opt(ra, "beamforming", nullptr, &bf) < 0)
        json_fatal(ra);
    // From here on the defaults for a cell without beamforming are set; the keys of the
    // beamforming object may replace them further down.
    au->beamforming = bf != nullptr;
    au->trs_beams_same_as_ssb = 1;
    au->csi_rs_beams_precoding = 2;
    au->beams_per_wide_beam = 1;
    // The two QCL keys are read from the beamforming object when there is one, otherwise from
    // resource_auto itself.
    const JSONValue *qv = bf ? bf : ra;
    // The default depends on TRS: type C plus type D towards the SSB with TRS, none without.
    au->trs_qcl_type =
            (uint8_t)json_get_enum_opt_fatal(qv, "trs_qcl_type", au->trs_presence ? 2 : 0, "none",
                                             0, "ssb_typeC", 1, "ssb_typeC_typeD", 2, nullptr);
    au->csi_rs_qcl_type = (uint8_t)json_get_enum_opt_fatal(
            qv, "csi_rs_qcl_type", au->trs_presence ? 2 : 0, "none", 0, "trs_typeA", 1,
            "trs_typeA_typeD", 2, "trs_typeA_ssb_typeD", 3, nullptr);
    // Each non-zero CSI-RS setting uses a TRS as its type A source, so it cannot work without one.
    if (au->csi_rs_qcl_type && !au->trs_presence)
        json_error_fatal(json_object_get(qv, "csi_rs_qcl_type"),
                         "csi_rs_qcl_type needs trs_presence");
    // Without TRS there is nothing to attach a state to, so a configured value is dropped and
    // nr_cell_csi_tci_states creates no TRS state.
    if (!au->trs_presence)
        au->trs_qcl_type = 0;
    // Without beamforming there is a single CSI-RS beam and at most one TRS beam, and none of the
    // keys below are read.
    if (!bf) {
        au->n_csi_rs_beams = 1;
        au->n_trs_beams = au->trs_presence ? 1 : 0;
        return;
    }
    au->beam_measurement = (uint8_t)json_get_enum_fatal(bf, "beam_measurement", "none", 0, "trs", 1,
                                                        "ssb", 2, nullptr);
    // A measurement on TRS needs TRS resources for its set, which build_auto makes from the first
    // resource of each TRS beam.
    if (au->beam_measurement == 1 && !au->trs_presence)
        json_error_fatal(json_object_get(bf, "beam_measurement"),
                         "beam_measurement based on TRS needs trs_presence");
    if (au->trs_presence) {
        au->trs_beams_same_as_ssb = (uint8_t)json_get_enum_opt_fatal(
                bf, "trs_beams_precoding", 1, "same_as_ssb", 1, "explicit", 0, nullptr);
        // One TRS beam per transmitted SSB; trs_beam_precoding then copies the weights of the SSB
        // with the same number.
        if (au->trs_beams_same_as_ssb) {
            au->n_trs_beams = cell->nz_ssb_index_count;
        } else {
            if (!json_object_get(bf, "trs_precoding"))
                json_error_fatal(bf,
                                 "trs_precoding is mandatory when trs_beams_precoding is set to "
                                 "explicit");
            au->n_trs_beams = json_get_int_range_fatal(bf, "n_trs_beams", 1, 64);
        }
    }
    // The default follows the TRS beams. With trs_presence off, another value must therefore be
    // given, or the next check fails.
    au->csi_rs_beams_precoding =
            (uint8_t)json_get_enum_opt_fatal(bf, "csi_rs_beams_precoding", 2, "based_on_trs", 2,
                                             "based_on_ssb", 1, "explicit", 0, nullptr);
    if (au->csi_rs_beams_precoding == 2 && !au->trs_presence)
        json_error_fatal(bf, "TRS need to be present when choosing CSI RS beams precoding based on "
                             "TRS");
    // The accepted range is 1 to 1, so CSI-RS beams and wide beams map one to one; the code below
    // still divides by this value.
    au->beams_per_wide_beam =
            (uint8_t)json_get_int_range_opt_fatal(bf, "n_csi_rs_beams_per_wide_beam", 1, 1, 1);
    if (au->csi_rs_beams_precoding == 0) {
        au->n_csi_rs_beams = json_get_int_range_fatal(bf, "n_csi_rs_beams", 1, 64);
        if (!json_object_get(bf, "csi_rs_precoding"))
            json_error_fatal(bf, "csi_rs_precoding is mandatory when csi_rs_beams_precoding is set "
                                 "to explicit");
    } else {
        // One group of narrow beams per wide beam: 4 TRS beams with 1 beam each give 4 CSI-RS
        // beams.
        au->n_csi_rs_beams =
                (au->csi_rs_beams_precoding == 2 ? au->n_trs_beams : cell->nz_ssb_index_count) *
                au->beams_per_wide_beam;
    }
}

// The precoding of TRS beam @p b: n_ant x 1.
float *
trs_beam_precoding(const NrCell *cell, const JSONValue *bf, int b)
{
    // Returns a new buffer on each call, owned by the caller. build_auto calls it once per TRS
    // resource for that reason, and csi_beam_precoding uses it for temporary weights.
    const int n_ant = cell->n_antenna_dl;
    const NrCsiAuto *au = &cell->csi.au;
    float *w = alloc_n<float>(2 * n_ant);
    // Without beamforming the single port is sent on antenna 0 with weight 1, the other weights
    // staying 0.
    if (!au->beamforming) {
        w[0] = 1.0f;
        return w;
    }
    if (au->trs_beams_same_as_ssb) {
        // The SSB weights are stored beam after beam, n_ant complex values each, so beam b starts
        // at float 2 * b * n_ant.
        memcpy(w, cell->ssb_precoding + 2 * b * n_ant, sizeof(float) * 2 * (size_t)n_ant);
    } else {
        // The configured matrix has one row per antenna and one column per beam, so it is read
        // whole and column b copied out. With 4 beams, the weight of antenna 1 in beam 1 is
        // element 5, that is floats 10 and 11.
        float *m = alloc_n<float>(2 * n_ant * au->n_trs_beams);
        read_matrix(json_object_get(bf, "trs_precoding"), m, n_ant, au->n_trs_beams);
        for (int a = 0; a < n_ant; a++) {
            w[2 * a] = m[2 * (a * au->n_trs_beams + b)];
            w[2 * a + 1] = m[2 * (a * au->n_trs_beams + b) + 1];
        }
        tvk_free(m);
    }
    return w;
}

// The precoding of CSI-RS beam @p i: n_ant x ports.
float *
csi_beam_precoding(const NrCell *cell, const JSONValue *bf, int i, int ports, uint8_t *identity)
{
    // Returns a new buffer owned by the caller and tells through identity whether it is the
    // default mapping. There are three sources: the identity, an explicit matrix per beam, or a
    // wide beam shared by all ports with a phase per port.
    const int n_ant = cell->n_antenna_dl;
    const NrCsiAuto *au = &cell->csi.au;
    *identity = 0;
    if (!au->beamforming) {
        *identity = 1;
        return identity_precoding(n_ant, ports);
    }
    float *w = alloc_n<float>(2 * n_ant * ports);
    if (au->csi_rs_beams_precoding == 0) {
        const JSONValue *arr = json_object_get(bf, "csi_rs_precoding");
        // The explicit form is an array with one antennas x ports matrix per beam; the length is
        // tested here because the beam count comes from a separate key.
        if (json_get_type(arr) != JSON_TYPE_ARRAY || json_array_length(arr) != au->n_csi_rs_beams)
            json_error_fatal(arr, "expecting an array of %d matrix elements (each of size %dx%d)",
                             au->n_csi_rs_beams, n_ant, ports);
        read_matrix(json_array_get(arr, i), w, n_ant, ports);
        return w;
    }
    // Wide beam weights (TRS or SSB), port p turned by e^(j p pi / 2).
    const int wb = i / au->beams_per_wide_beam;
    float *wide;
    // The weights come from TRS beam wb or from the SSB with the same number. Either way wide is a
    // private copy, freed after use.
    if (au->csi_rs_beams_precoding == 2) {
        wide = trs_beam_precoding(cell, bf, wb);
    } else {
        wide = alloc_n<float>(2 * n_ant);
        memcpy(wide, cell->ssb_precoding + 2 * wb * n_ant, sizeof(float) * 2 * (size_t)n_ant);
    }
    for (int a = 0; a < n_ant; a++)
        for (int p = 0; p < ports; p++) {
            // Complex product of the beam weight and the port phase. A weight of 1 gives 1, j, -1
            // and -j for ports 0 to 3, so the ports share the beam but differ in phase, and port 4
            // starts again at 1.
            const float re = wide[2 * a], im = wide[2 * a + 1];
            const float cr = cosf((float)(p * M_PI / 2)), ci = sinf((float)(p * M_PI / 2));
            w[2 * (a * ports + p)] = re * cr - im * ci;
            w[2 * (a * ports + p) + 1] = re * ci + im * cr;
        }
    tvk_free(wide);
    return w;
}

// A slot of the automatic search: not excluded and with at least @p min DL
// symbols.
bool
auto_slot_ok(const NrCell *cell, int s, int min_dl)
{
    // s may lie beyond 20 ms when the period is longer; the exclusion and TDD patterns then
    // repeat. For mu 1, slot 45 is treated as slot 5.
    const int slots20 = 20 << cell->mu;
    if (cell->csi.au.exclude[s % slots20])
        return false;
    // The count covers the DL symbols of a TDD slot, while an FDD slot counts all 14. This is a
    // first filter on the slot; the grid then decides on the exact REs.
    const int dl = cell->is_tdd ? cell->tdd.dl_symbs[s % slots20] : 14;
    return dl >= min_dl;
}

// Takes the next free entry of c->nzp and uses its position as id, so in automatic mode id and
// position are equal. The array must already hold NR_CSI_MAX_NZP entries, as build_auto allocates
// it; it is never moved, so returned pointers stay valid while more entries are added.
NrNzpCsiRs *
new_nzp(NrCsiCfg *c)
{
    if (c->n_nzp >= NR_CSI_MAX_NZP)
        config_error_exit("Could not generate automatic NZP CSI-RS resources: more than %d "
                          "resources",
                          NR_CSI_MAX_NZP);
    NrNzpCsiRs *r = &c->nzp[c->n_nzp];
    memset(r, 0, sizeof(*r));
    r->id = c->n_nzp++;
    return r;
}

// Marks the pattern in each of its occurrences within the grid: offset 3 and period 40 in 80 slots
// mark slots 3 and 43. The period must be positive, and the grid length a multiple of it for the
// marks to match the endless pattern.
void
mark_every_period(NrReGrid *g, int offset, int period, const NrCsiRsMap *m, int kind)
{
    for (int t = offset; t < g->n_slots; t += period)
        nr_re_grid_mark_csi_rs(g, t, m, kind);
}

} // namespace

/* ---- RE patterns ---- */

int
nr_csi_rs_map_init(NrCsiRsMap *m)
{
    // Derives the RE positions of a mapping. The configured fields are copied into the two
    // structures that nr_get_csi_rs_k_l_mapping expects, and its result, a list of k_l_count group
    // corners, stays in m->kl. The status is passed on: parse_rs_map reports a negative one as a
    // configuration error.
    NrCsiRsMapping mp;
    memset(&m->kl, 0, sizeof(m->kl));
    m->kl.cdm_type = m->cdm_type;
    m->kl.n_port_code = m->n_port_code;
    m->kl.density_code = m->density;
    mp.bitmap_kind = m->freq_alloc;
    mp.bitmap = m->bitmap;
    mp.l0 = m->first_symb;
    mp.l1 = m->first_symb2;
    return nr_get_csi_rs_k_l_mapping(&m->kl, &mp);
}

// Fills m with a pattern for n_ports over the whole carrier, starting at symbol l0 and, with 24 or
// 32 ports, also at l1. It returns -1 for an unsupported port count, otherwise the status of
// nr_csi_rs_map_init. Nothing is checked against the grid here.
int
nr_csi_auto_shape(NrCsiRsMap *m, int n_ports, int pci, int n_rb, int l0, int l1)
{
    memset(m, 0, sizeof(*m));
    int code = 0;
    while (code < 8 && csi_port_counts[code] != n_ports)
        code++;
    if (code == 8)
        return -1;
    // Up to 8 ports the pattern leaves subcarriers free, so it is shifted by the cell identity:
    // pci 4 gives k0 = 4. Cells whose identities differ modulo 3 thus start on different
    // subcarriers.
    const int k0 = n_ports <= 8 ? 4 * (pci % 3) : 0;
    m->n_ports = (uint8_t)n_ports;
    m->n_port_code = (uint8_t)code;
    m->density = 1;
    m->first_symb = (uint8_t)l0;
    m->first_symb2 = (uint8_t)l1;
    m->rb_start = 0;
    m->l_crb = (uint16_t)rb_round4(n_rb);
    m->freq_alloc = NR_CSI_BITMAP_OTHER;
    switch (n_ports) {
    case 1:
        m->freq_alloc = NR_CSI_BITMAP_ROW2;
        m->cdm_type = NR_CSI_CDM_NONE;
        // In this form one bitmap bit stands for one subcarrier, so k0 is used directly.
        m->bitmap = (uint16_t)(1u << k0);
        break;
    case 2:
    case 4:
        m->cdm_type = NR_CSI_CDM_FD2;
        // Here one bit stands for a pair of subcarriers, hence k0 / 2: k0 = 4 sets bit 2.
        m->bitmap = (uint16_t)(1u << (k0 / 2));
        break;
    case 8:
        m->cdm_type = NR_CSI_CDM_FD2;
        // Two neighbouring pairs are taken, so k0 = 4 sets bits 2 and 3 and k0 = 8 sets bits 4 and
        // 5, the end of the 6-bit map.
        m->bitmap = (uint16_t)(3u << (k0 / 2));
        break;
    default: {
        // Each group is 2 subcarriers x 2 symbols and carries 4 ports. 12 ports need 3 groups and
        // 16 need 4; 24 and 32 ports use the same bitmaps twice, at l0 and at l1.
        const int groups = (n_ports == 12 || n_ports == 24) ? 3 : 4;
        m->cdm_type = NR_CSI_CDM_FD2_TD2;
        m->bitmap = (uint16_t)((1u << groups) - 1);
        break;
    }
    }
    return nr_csi_rs_map_init(m);
}

void
nr_re_grid_mark_csi_rs(NrReGrid *g, int slot, const NrCsiRsMap *m, int kind)
{
    // Marks one occurrence of the pattern in the given slot. Each entry of the k and l lists is
    // the corner of a rectangle of fl subcarriers and tl symbols, marked one symbol at a time.
    const int fl = freq_len[m->cdm_type & 3], tl = time_len[m->cdm_type & 3];
    // The second condition stops at the carrier edge, because l_crb may have been rounded up
    // beyond it: 51 RBs give an l_crb of 52.
    for (int rb = m->rb_start; rb < m->rb_start + m->l_crb && rb * 12 < g->n_sc; rb++) {
        // At density 0.5 only the RBs with the parity of odd_prbs carry the signal.
        if (m->density == 0 && (rb & 1) != m->odd_prbs)
            continue;
        for (int gi = 0; gi < m->kl.k_l_count; gi++)
            for (int dl = 0; dl < tl; dl++)
                nr_re_grid_mark(g, slot, m->kl.l[gi] + dl, rb * 12 + m->kl.k[gi], fl, kind);
    }
}

int
nr_re_grid_csi_rs_free(const NrReGrid *g, int slot, int period, const NrCsiRsMap *m)
{
    // Walks the same REs as nr_re_grid_mark_csi_rs, for each occurrence in the grid, and returns 1
    // only if all of them are empty. The two walks must stay in step, or the search would accept
    // positions that the marking then overlaps.
    const int fl = freq_len[m->cdm_type & 3], tl = time_len[m->cdm_type & 3];
    // With a period of 0 or less the step is the whole grid, so only the given slot is tested.
    for (int t = slot; t<g->n_slots; t += period> 0 ? period : g->n_slots)
        for (int rb = m->rb_start; rb < m->rb_start + m->l_crb && rb * 12 < g->n_sc; rb++) {
            if (m->density == 0 && (rb & 1) != m->odd_prbs)
                continue;
            for (int gi = 0; gi < m->kl.k_l_count; gi++)
                for (int dl = 0; dl < tl; dl++) {
                    const int l = m->kl.l[gi] + dl;
                    // A pattern that runs past the end of the slot does not fit. This also keeps
                    // the row below from pointing into the next slot.
                    if (l > 13)
                        return 0;
                    // The grid is stored row by row, one row per symbol: slot t, symbol l starts
                    // at (t * 14 + l) * n_sc.
                    const uint8_t *row = g->re + ((size_t)t * 14 + (size_t)l) * (size_t)g->n_sc;
                    for (int dk = 0; dk < fl; dk++) {
                        const int k = rb * 12 + m->kl.k[gi] + dk;
                        // Subcarriers beyond the carrier edge are skipped instead of counted as
                        // taken, in line with the clipping of the RB loop.
                        if (k < g->n_sc && row[k] != NR_RE_EMPTY)
                            return 0;
                    }
                }
        }
    return 1;
}

void
nr_alloc_nzp_csi_rs(NrCell *cell, NrReGrid *g)
{
    // First-fit search for each CSI-RS beam, over slots, then the first symbol, then the second.
    // Each beam is marked before the next one is searched, so the beams cannot take the same REs.
    // Running out of positions is a fatal configuration error.
    NrCsiCfg *c = &cell->csi;
    NrCsiAuto *au = &c->au;
    const int ports = au->n_ports;
    // From 24 ports on the pattern needs a second pair of symbols at l1.
    const int two_groups = ports >= 24;
    // One or two ports fit in one symbol, larger patterns take two in a row.
    const int symb_per_group = ports <= 2 ? 1 : 2;
    const int groups = two_groups ? 2 : 1;
    for (int b = 0; b < au->n_csi_rs_beams; b++) {
        bool found = false;
        NrCsiRsMap m;
        int slot = 0;
        for (int s = 0; s < au->nzp_period && !found; s++) {
            if (!auto_slot_ok(cell, s, 3))
                continue;
            // The upper bound keeps the pattern before the last symbols: with 4 ports l0 goes up
            // to 10, using symbols 10 and 11; with 32 ports it goes up to 8, leaving room for the
            // second pair.
            for (int l0 = 3; l0 <= 12 - groups * symb_per_group && !found; l0++) {
                // The second pair starts right after the first at the earliest. With a single pair
                // both bounds are 0, so the loop below runs once with l1 = 0.
                const int l1_lo = two_groups ? l0 + symb_per_group : 0;
                const int l1_hi = two_groups ? 12 - symb_per_group + 1 : 0;
                for (int l1 = l1_lo; l1 <= l1_hi && !found; l1++) {
                    const int ok =
                            nr_csi_auto_shape(&m, ports, cell->n_id_cell, cell->n_rb_dl, l0, l1);
                    TVK_ASSERT(ok == 0);
                    // The loops all stop once found is set, so m still holds the accepted pattern
                    // after them.
                    if (nr_re_grid_csi_rs_free(g, s, au->nzp_period, &m)) {
                        found = true;
                        slot = s;
                    }
                }
            }
        }
        if (!found)
            config_error_exit("Could not generate automatic NZP CSI-RS resources");
        NrNzpCsiRs *r = new_nzp(c);
        r->map = m;
        r->power_control_offset = au->power_control_offset;
        r->ss_offset_idx = 255;
        r->amplitude = 1.0f;
        r->scrambling_id = cell->n_id_cell;
        r->periodic = 1;
        r->period = au->nzp_period;
        r->offset = slot;
        r->qcl_id = -1;
        // Remembers where this beam's resource is; build_auto uses it for the precoding and the
        // sets, nr_cell_csi_tci_states for the QCL.
        au->csi_rs_first[b] = c->n_nzp - 1;
        // Marking all occurrences over the grid, not just the first, is what lets later searches
        // with another period see them.
        mark_every_period(g, slot, au->nzp_period, &r->map, NR_RE_NZP_CSI_RS);
    }
}

void
nr_alloc_zp_im_csi_rs(NrCell *cell, NrReGrid *g)
{
    // Finds one place for a ZP resource and a CSI-IM resource on the same REs: four adjacent
    // subcarriers in one symbol of each RB. Must run after nr_alloc_nzp_csi_rs, so that
    // interference is measured where this cell's own CSI-RS is absent.
    NrCsiCfg *c = &cell->csi;
    NrCsiAuto *au = &c->au;
    // The four subcarriers depend on the cell identity: identity 5 gives k0 = 8, thus subcarriers
    // 8 to 11, selected by bit 2 of the 3-bit map.
    const int k0 = 4 * (cell->n_id_cell % 3);
    NrCsiRsMap m;
    memset(&m, 0, sizeof(m));
    for (int s = 0; s < au->nzp_period; s++) {
        if (!auto_slot_ok(cell, s, 3))
            continue;
        // The pattern fills a single symbol, so symbol 13 can be used as well.
        for (int l = 3; l <= 13; l++) {
            memset(&m, 0, sizeof(m));
            m.freq_alloc = NR_CSI_BITMAP_ROW4;
            m.bitmap = (uint16_t)(1u << (k0 / 4));
            m.n_ports = 4;
            m.n_port_code = 2;
            m.first_symb = (uint8_t)l;
            m.cdm_type = NR_CSI_CDM_FD2;
            m.density = 1;
            m.l_crb = (uint16_t)rb_round4(cell->n_rb_dl);
            TVK_ASSERT(nr_csi_rs_map_init(&m) == 0);
            if (!nr_re_grid_csi_rs_free(g, s, au->nzp_period, &m))
                continue;
            c->zp = alloc_n<NrZpCsiRs>(1);
            c->n_zp = 1;
            c->zp[0].map = m;
            c->zp[0].period = au->nzp_period;
            c->zp[0].offset = s;
            c->im = alloc_n<NrCsiIm>(1);
            c->n_im = 1;
            // Pattern 1 is the form with four subcarriers in one symbol, so it covers the ZP
            // resource exactly. Ids, rb_start and the other fields not set here stay 0.
            c->im[0].pattern = 1;
            c->im[0].sc_loc = (uint8_t)k0;
            c->im[0].symb_loc = (uint8_t)l;
            c->im[0].l_crb = m.l_crb;
            c->im[0].period = au->nzp_period;
            c->im[0].offset = s;
            mark_every_period(g, s, au->nzp_period, &m, NR_RE_ZP_CSI_RS);
            // One pair serves all beams and BWPs, so the first fit ends the search; leaving the
            // loops means that no slot had room.
            return;
        }
    }
    config_error_exit("Could not generate ZP CSI-RS and CSI-IM resources");
}

void
nr_alloc_trs(NrCell *cell, NrReGrid *g)
{
    NrCsiCfg *c = &cell->csi;
    NrCsiAuto *au = &c->au;
    // Selects the first subcarrier by cell identity. With density 3 the signal repeats every 4
    // subcarriers, so k0 = 1 uses 1, 5 and 9.
    const int k0 = cell->n_id_cell % 3;
    const int p = au->trs_period;
    for (int b = 0; b < au->n_trs_beams; b++) {
        NrCsiRsMap m[4];
        int slot = -1;
        // A TRS burst spans slots s and s + 1, and both must lie within one period so that the
        // offset of the second is still valid.
        for (int s = 0; s + 1 < p && slot < 0; s++) {
            if (!auto_slot_ok(cell, s, 8) || !auto_slot_ok(cell, s + 1, 8))
                continue;
            // TS 38.214 5.1.6.1.1: l in {4, 5, 6} in FR1, up to 7 here in FR2.
            for (int l = 4; l <= (cell->fr2 ? 7 : 6) && slot < 0; l++) {
                bool ok = true;
                // The low bit of j selects the symbol and the high bit the slot. With l = 4, j = 0
                // to 3 give symbols 4 and 8 of slot s, then 4 and 8 of slot s + 1.
                for (int j = 0; j < 4; j++) {
                    memset(&m[j], 0, sizeof(m[j]));
                    m[j].freq_alloc = NR_CSI_BITMAP_ROW1;
                    m[j].bitmap = (uint16_t)(1u << k0);
                    m[j].n_ports = 1;
                    m[j].n_port_code = 0;
                    m[j].first_symb = (uint8_t)(l + 4 * (j & 1));
                    m[j].cdm_type = NR_CSI_CDM_NONE;
                    m[j].density = 2;
                    m[j].l_crb = (uint16_t)rb_round4(cell->n_rb_dl);
                    TVK_ASSERT(nr_csi_rs_map_init(&m[j]) == 0);
                    // All four maps are built even after a miss; ok only stops the grid tests. The
                    // burst is accepted as a whole or not at all.
                    ok = ok && nr_re_grid_csi_rs_free(g, s + (j >> 1), p, &m[j]);
                }
                if (ok)
                    slot = s;
            }
        }
        if (slot < 0)
            config_error_exit("Could not generate automatic TRS resources");
        // Taken before the four entries are added, so the resources of beam b are trs_first[b] to
        // trs_first[b] + 3. The sets, precoding and QCL code depend on these four being
        // consecutive.
        au->trs_first[b] = c->n_nzp;
        for (int j = 0; j < 4; j++) {
            NrNzpCsiRs *r = new_nzp(c);
            r->map = m[j];
            r->power_control_offset = au->power_control_offset;
            r->ss_offset_idx = 255;
            r->amplitude = 1.0f;
            r->scrambling_id = cell->n_id_cell;
            r->periodic = 1;
            r->period = p;
            r->offset = slot + (j >> 1);
            r->qcl_id = -1;
            // Each resource is marked from its own offset, the third and fourth being one slot
            // later than the first two.
            mark_every_period(g, r->offset, p, &r->map, NR_RE_NZP_CSI_RS);
        }
    }
}

namespace
{

// Creates the resources, sets and configurations of automatic mode from the settings of
// parse_auto_keys. The BWPs to serve must already be enabled in au->bwp. The result has the same
// form as that of parse_explicit, so the report and TCI code can work on either.
void
build_auto(NrCell *cell, const JSONValue *ra)
{
    NrCsiCfg *c = &cell->csi;
    NrCsiAuto *au = &c->au;
    const JSONValue *bf = json_object_get(ra, "beamforming");
    // The full size is allocated at once because the searches add entries one by one and cannot
    // enlarge the array.
    c->nzp = alloc_n<NrNzpCsiRs>(NR_CSI_MAX_NZP);

    // 1. The grid over both periods.
    NrReGrid g;
    // The grid covers the least common multiple of both periods, so every overlap of the two shows
    // up: 40 and 64 need 320 slots.
    nr_cell_build_re_grid(cell, &g, 1, (int)nr_lcm64(au->nzp_period, au->trs_period));
    // 3-5. CSI-RS, ZP/IM, TRS.
    nr_alloc_nzp_csi_rs(cell, &g);
    // Each search sees the marks of the previous ones, so the order is also a priority: the CSI-RS
    // beams choose first and TRS takes what is left.
    nr_alloc_zp_im_csi_rs(cell, &g);
    nr_alloc_trs(cell, &g);
    tvk_free(g.re);
    // 2. Beam precoding of the resources.
    for (int b = 0; b < au->n_csi_rs_beams; b++) {
        // The precoding is filled in after the searches, since it needs only the beam number and
        // the port count.
        NrNzpCsiRs *r = &c->nzp[au->csi_rs_first[b]];
        r->precoding = csi_beam_precoding(cell, bf, b, r->map.n_ports, &r->identity);
    }
    for (int b = 0; b < au->n_trs_beams; b++)
        for (int j = 0; j < 4; j++) {
            NrNzpCsiRs *r = &c->nzp[au->trs_first[b] + j];
            // Each of the four resources gets its own copy of the same weights, because
            // nr_cell_csi_free releases the precoding of each entry.
            r->precoding = trs_beam_precoding(cell, bf, b);
            r->identity = !au->beamforming;
        }

    // 6. Sets.
    c->nzp_set = alloc_n<NrNzpCsiRsSet>(au->n_csi_rs_beams + au->n_trs_beams + 1);
    // One set per CSI-RS beam with a single resource, so the set of beam b is at position b.
    for (int b = 0; b < au->n_csi_rs_beams; b++) {
        NrNzpCsiRsSet *s = &c->nzp_set[c->n_nzp_set];
        s->id = c->n_nzp_set++;
        s->n_rsc = 1;
        s->rsc[0] = (uint8_t)au->csi_rs_first[b];
    }
    // Position of the first TRS set, equal to the number of CSI-RS beams. The TRS configuration
    // refers to it.
    const int trs_set0 = c->n_nzp_set;
    for (int b = 0; b < au->n_trs_beams; b++) {
        NrNzpCsiRsSet *s = &c->nzp_set[c->n_nzp_set];
        s->id = c->n_nzp_set++;
        s->n_rsc = 4;
        // Each TRS set holds the four resources of one beam and is flagged as tracking
        // information.
        s->trs_info = 1;
        for (int j = 0; j < 4; j++)
            s->rsc[j] = (uint8_t)(au->trs_first[b] + j);
    }
    int bm_set = -1;
    if (au->beam_measurement == 1) {
        NrNzpCsiRsSet *s = &c->nzp_set[c->n_nzp_set];
        bm_set = c->n_nzp_set;
        s->id = c->n_nzp_set++;
        // The measurement set takes the first resource of each TRS beam, up to the size a set can
        // hold; beams beyond that are left out.
        s->n_rsc = (uint8_t)(au->n_trs_beams < NR_CSI_MAX_SET_RSC ? au->n_trs_beams
                                                                  : NR_CSI_MAX_SET_RSC);
        for (int b = 0; b < s->n_rsc; b++)
            s->rsc[b] = (uint8_t)au->trs_first[b];
    } else if (au->beam_measurement == 2) {
        c->ssb_set = alloc_n<NrCsiSsbSet>(1);
        c->n_ssb_set = 1;
        c->ssb_set[0].n_ssb = (uint8_t)cell->nz_ssb_index_count;
        for (int i = 0; i < cell->nz_ssb_index_count; i++)
            c->ssb_set[0].ssb[i] = cell->ssb_index_list[i];
    }
    // The CSI-IM set and the ZP set below each hold resource 0, the only one created. Position 0
    // and id 0 come from the zeroed memory.
    c->im_set = alloc_n<NrCsiImSet>(1);
    c->n_im_set = 1;
    c->im_set[0].n_rsc = 1;
    c->p_zp_set = alloc_n<NrZpCsiRsSet>(1);
    c->n_p_zp_set = 1;
    c->p_zp_set[0].n_rsc = 1;

    // 7. Resource configurations per DL BWP.
    c->rsc_cfg = alloc_n<NrCsiRscCfg>(4 * cell->dl_bwp_count);
    // Each enabled BWP gets up to four configurations: channel, interference, TRS and beam
    // measurement, which is the factor 4 in the allocation above.
    for (int i = 0; i < cell->dl_bwp_count; i++) {
        const int id = cell->dl_bwp[i].bwp_id;
        NrCsiAutoBwp *ab = &au->bwp[id];
        if (!ab->enabled)
            continue;
        // Appends a periodic configuration for this BWP and returns its position, which is also
        // its id. -1 means that the kind of set is not used.
        auto add = [&](int nzp, int ssb, int im) {
            NrCsiRscCfg *r = &c->rsc_cfg[c->n_rsc_cfg];
            r->id = c->n_rsc_cfg;
            r->nzp_set = (int16_t)nzp;
            r->ssb_set = (int16_t)ssb;
            r->im_set = (int16_t)im;
            r->type = 2;
            r->bwp_id = (uint8_t)id;
            return (int16_t)c->n_rsc_cfg++;
        };
        // Reports in automatic mode pick their resources from these four positions, through the
        // BWP they name. The channel configuration refers to set 0, the one of the first CSI-RS
        // beam.
        ab->cm_cfg = add(0, -1, -1);
        ab->im_cfg = add(-1, -1, 0);
        ab->trs_cfg = au->n_trs_beams ? add(trs_set0, -1, -1) : (int16_t)-1;
        ab->bm_cfg = au->beam_measurement == 1   ? add(bm_set, -1, -1)
                     : au->beam_measurement == 2 ? add(-1, 0, -1)
                                                 : (int16_t)-1;
    }
}

// Looks up a resource configuration by id and also gives its position, which is what reports
// store. When nothing matches it returns null and leaves idx unchanged.
const NrCsiRscCfg *
find_rsc_cfg(const NrCsiCfg *c, int id, int *idx)
{
    for (int i = 0; i < c->n_rsc_cfg; i++)
        if (c->rsc_cfg[i].id == id) {
            *idx = i;
            return &c->rsc_cfg[i];
        }
    return nullptr;
}

// Tells whether a report contains a CQI. Such reports need an interference resource and have a CQI
// table and a subband size.
bool
has_cqi(int q)
{
    return q == NR_CSI_RQ_CRI_RI_PMI_CQI || q == NR_CSI_RQ_CRI_RI_I1_CQI ||
           q == NR_CSI_RQ_CRI_RI_CQI || q == NR_CSI_RQ_CRI_RI_LI_PMI_CQI;
}

// TS 38.214 Table 5.2.2.2.1-2 (N1, N2) pairs.
bool
valid_n1_n2(int n1, int n2)
{
    // The pairs alone do not fix the port count; parse_codebook checks separately that 2 * N1 * N2
    // equals it, for example 4 x 2 for 16 ports.
    static const uint8_t pairs[13][2] = {{2, 1}, {2, 2}, {4, 1},  {3, 2}, {6, 1}, {4, 2}, {8, 1},
                                         {4, 3}, {6, 2}, {12, 1}, {4, 4}, {8, 2}, {16, 1}};
    for (const auto &p : pairs)
        if (p[0] == n1 && p[1] == n2)
            return true;
    return false;
}

void
parse_codebook(NrCell *cell, NrCsiReport *r, const JSONValue *e, const NrDlBwp *bwp)
{
    // Default antenna layout for each port count, and the number of bits of its subset
    // restriction. The size follows the formula used for a configured n1/n2 below, except for 2
    // ports, which have a fixed 6.
    struct Def {
        uint8_t ports, n1, n2;
        int16_t size;
    };
    static const Def defs[7] = {{2, 1, 1, 6},    {4, 2, 1, 8},    {8, 4, 1, 16},  {12, 6, 1, 24},
                                {16, 4, 2, 128}, {24, 6, 2, 192}, {32, 4, 4, 256}};
    const Def *d = nullptr;
    for (const Def &x : defs)
        if (x.ports == r->n_ports)
            d = &x;
    // One port has no entry; the caller does not get here in that case.
    if (!d)
        json_error_fatal(e, "Incorrect number of CSI ports");
    r->has_codebook = 1;
    NrCsiCodebookConfig *cb = &r->cb;
    cb->n1 = d->n1;
    cb->n2 = d->n2;
    cb->mode = 1;
    r->codebook_size = d->size;
    // The rank is limited to 4, or to 8 when the BWP allows two codewords. The BWP may be null,
    // which counts as one codeword.
    const int two_cw = bwp && bwp->pdsch.two_codewords;
    int limit = 4 * (1 + two_cw);
    if (limit > r->n_ports)
        limit = r->n_ports;
    // Bit i allows rank i + 1, so a limit of 4 gives 0x0f.
    cb->ri_restriction = (uint8_t)((1u << limit) - 1);
    memset(cb->subset_restriction, 0, sizeof(cb->subset_restriction));
    // By default no beam is restricted: the lowest codebook_size bits are set, so a size of 192
    // fills words 0 to 2 and leaves word 3 at 0.
    for (int i = 0; i < r->codebook_size; i++)
        cb->subset_restriction[i / 64] |= (uint64_t)1 << (i % 64);
    r->subset_restriction_i2 = 0xffff;
    JSONValue *o;
    if (json_get_object_opt(e, "codebook_config", nullptr, &o) < 0)
        json_fatal(e);
    if (o) {
        (void)json_get_enum_opt_fatal(o, "codebook_type", 0, "type1", 0, nullptr);
        (void)json_get_enum_opt_fatal(o, "sub_type", 0, "typeI_SinglePanel", 0, nullptr);
        // With 2 ports the layout has no choice, so n1, n2 and the mode are not read and the
        // defaults stay.
        if (r->n_ports > 2) {
            const int n1 = json_get_int_range_fatal(o, "n1", 1, 16);
            const int n2 = json_get_int_range_fatal(o, "n2", 1, 4);
            if (!valid_n1_n2(n1, n2))
                json_error_fatal(o, "invalid n1/n2 combination");
            if (2 * n1 * n2 != r->n_ports)
                json_error_fatal(o, "n1/n2 does not match the number of CSI-RS ports");
            cb->n1 = (uint8_t)n1;
            cb->n2 = (uint8_t)n2;
            cb->mode = (uint8_t)json_get_int_range_opt_fatal(o, "codebook_mode", 1, 2, 1);
            // Each dimension larger than 1 has 4 times as many beams as antenna positions: 4 x 2
            // gives 8 * 4 * 4 = 128, and 4 x 1 gives 16.
            r->codebook_size = n1 * n2 * (n1 > 1 ? 4 : 1) * (n2 > 1 ? 4 : 1);
            // The default mask has to be rebuilt because the size may have changed: for 16 ports
            // the default 4 x 2 has 128 bits, while 8 x 1 has 32.
            memset(cb->subset_restriction, 0, sizeof(cb->subset_restriction));
            for (int i = 0; i < r->codebook_size; i++)
                cb->subset_restriction[i / 64] |= (uint64_t)1 << (i % 64);
        }
        // A configured value replaces the default mask as a whole. It has 8 digits, with rank 1 as
        // the last one.
        if (json_object_get(o, "ri_restriction"))
            cb->ri_restriction = (uint8_t)bits_msb_first(o, "ri_restriction", 8);
        if (json_object_get(o, "subset_restriction")) {
            // The string must have exactly codebook_size digits, so this has to come after n1 and
            // n2.
            bits_long(o, "subset_restriction", r->codebook_size, cb->subset_restriction);
            if (r->n_ports == 2 && !cb->subset_restriction[0])
                json_error_fatal(json_object_get(o, "subset_restriction"),
                                 "subset_restriction cannot be all-zero");
        }
        // The i2 restriction is read only for reports that carry i1 and CQI; for the others the
        // key is ignored and all 16 bits stay set.
        if (r->quantity == NR_CSI_RQ_CRI_RI_I1_CQI && json_object_get(o, "subset_restriction_i2"))
            r->subset_restriction_i2 = (uint16_t)bits_msb_first(o, "subset_restriction_i2", 16);
    }
    int ri_bits = 0, pmi_bits = 0;
    char msg[128];
    // The final check runs on the complete codebook, defaults included, and also yields the RI and
    // PMI field widths of the report.
    if (nr_csi_check_codebook(cb, r->quantity, r->n_ports, &ri_bits, &pmi_bits, msg, sizeof(msg)) <
        0)
        json_error_fatal(o ? o : e, "%s", msg);
    r->ri_bits = (uint8_t)ri_bits;
    r->pmi_bits = (uint8_t)pmi_bits;
    (void)cell;
}

void
parse_non_pmi(NrCsiReport *r, const JSONValue *e, int n_rsc)
{
    // Optional lists telling which ports are used for each rank. Without the key the flag and the
    // pointer stay 0. The caller must have limited n_ports to 8, because the table below has room
    // for 8 ranks per resource.
    const JSONValue *v = json_object_get(e, "non_pmi_port_indication");
    if (!v)
        return;
    if (json_get_type(v) != JSON_TYPE_ARRAY)
        json_error_fatal(v, "array expected");
    if (json_array_length(v) != n_rsc)
        json_error_fatal(v, "the number of entries must match the number of NZP-CSI-RS resources");
    // The lists are kept for the report's CSI-ReportConfig: per resource and
    // rank its ports, -1 first for a rank without list.
    const size_t per_rsc = 8 * NR_CSI_NON_PMI_RANK_LEN;
    tvk_free(r->non_pmi_ports);
    r->non_pmi_ports = static_cast<int8_t *>(tvk_malloc(per_rsc * (size_t)n_rsc));
    if (!r->non_pmi_ports)
        csi_oom();
    // Filling with 0xff makes each int8_t -1, so ranks that are not configured are already marked.
    memset(r->non_pmi_ports, 0xff, per_rsc * (size_t)n_rsc);
    r->non_pmi_n_rsc = (uint8_t)n_rsc;
    for (int i = 0; i < n_rsc; i++) {
        const JSONValue *x = json_array_get(v, i);
        if (json_get_type(x) != JSON_TYPE_ARRAY)
            json_error_fatal(x, "array expected");
        if (json_array_length(x) != r->n_ports)
            json_error_fatal(x, "the array length must match the number of CSI-RS ports");
        // Position rank - 1 of the list holds either null, for no indication, or exactly rank port
        // numbers.
        for (int rank = 1; rank <= r->n_ports; rank++) {
            const JSONValue *y = json_array_get(x, rank - 1);
            if (json_get_type(y) == JSON_TYPE_NULL)
                continue;
            if (json_get_type(y) != JSON_TYPE_ARRAY)
                json_error_fatal(y, "array expected");
            if (json_array_length(y) != rank)
                json_error_fatal(y, "the array length must match the rank");
            // Fixed-size slots, by resource and then by rank: rank 3 of resource 1 starts at
            // per_rsc + 2 * NR_CSI_NON_PMI_RANK_LEN. Unused positions at the end stay -1.
            int8_t *ports = &r->non_pmi_ports[per_rsc * (size_t)i +
                                              NR_CSI_NON_PMI_RANK_LEN * (size_t)(rank - 1)];
            for (int k = 0; k < rank; k++)
                ports[k] = (int8_t)json_get_array_int_range_fatal(y, k, 0, r->n_ports - 1);
        }
    }
    r->non_pmi_port_indication = 1;
}

} // namespace

// Replaces the report list of the cell. The resource configurations, sets and DL and UL BWPs must
// already be in place, since each report is resolved to positions in them. The steps build on each
// other: the quantity decides which resources fit, and the resources give the port count that
// sizes the codebook.
void
nr_parse_csi_report_config(NrCell *cell, const JSONValue *arr)
{
    NrCsiCfg *c = &cell->csi;
    const int n = json_get_array_len_range_fatal(arr, 0, NR_CSI_MAX_REPORT);
    // The port lists belong to the reports, so they have to go before the array that points to
    // them.
    for (int i = 0; i < c->n_report; i++)
        tvk_free(c->report[i].non_pmi_ports);
    tvk_free(c->report);
    c->report = alloc_n<NrCsiReport>(n);
    c->n_report = n;
    c->n_aperiodic_report = 0;
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(arr, i);
        NrCsiReport *r = &c->report[i];
        // -1 means no interference resource; 0 would be a valid position.
        r->im_cfg = r->nzp_im_cfg = -1;
        // 1. Quantity.
        r->quantity = (uint8_t)json_get_enum_opt_fatal(
                e, "report_quantity", 1, "none", 0, "CRI_RI_PMI_CQI", 1, "CRI_RI_i1", 2,
                "CRI_RI_i1_CQI", 3, "CRI_RI_CQI", 4, "CRI_RSRP", 5, "ssb_Index_RSRP", 6,
                "CRI_RI_LI_PMI_CQI", 7, nullptr);
        if (r->quantity == NR_CSI_RQ_NONE)
            json_error_fatal(json_object_get(e, "report_quantity"),
                             "report_quantity is not supported yet");
        // 2. Measurement resources.
        if (c->auto_mode) {
            static const char *const keys[3] = {"resources_for_channel_measurement",
                                                "csi_im_resources_for_interference",
                                                "nzp_csi_rs_resources_for_interference"};
            for (const char *k : keys)
                if (json_object_get(e, k))
                    json_error_fatal(json_object_get(e, k),
                                     "Explicit %s shall not be present when resource_auto is "
                                     "enabled",
                                     k);
            r->dl_bwp_id = (uint8_t)json_get_int_range_opt_fatal(e, "dl_bwp_id", 0, 9, 0);
            // The report takes its resources from the entry of its BWP, which must have been
            // enabled through dl_bwp_list or, without that list, by existing.
            const NrCsiAutoBwp *ab = &c->au.bwp[r->dl_bwp_id];
            if (!ab->enabled)
                json_error_fatal(json_object_get(e, "dl_bwp_id") ? json_object_get(e, "dl_bwp_id")
                                                                 : e,
                                 "dl_bwp_id has not been configured with automatic CSI resources");
            r->beam_measurement = (uint8_t)json_get_bool_opt_fatal(e, "beam_measurement", 0);
            if (r->beam_measurement) {
                if (!c->au.beam_measurement)
                    json_error_fatal(json_object_get(e, "beam_measurement"),
                                     "beam_measurement also need to be configured in the "
                                     "csi_rs.resource_auto object");
                // The measured signal fixes the quantity: TRS beams are reported by resource
                // (CRI), SSB beams by SSB index.
                const int want =
                        c->au.beam_measurement == 1 ? NR_CSI_RQ_CRI_RSRP : NR_CSI_RQ_SSB_INDEX_RSRP;
                if (r->quantity != want)
                    json_error_fatal(e, "report_quantity inconsistent with beam_measurement "
                                        "setting");
                // Beam reports contain no CQI, so the interference positions stay at -1.
                r->cm_cfg = ab->bm_cfg;
            } else {
                if (r->quantity == NR_CSI_RQ_SSB_INDEX_RSRP)
                    json_error_fatal(e, "Measures on SSB for channel estimation is not supported "
                                        "with resource_auto");
                r->cm_cfg = ab->cm_cfg;
                r->im_cfg = ab->im_cfg;
            }
        } else {
            const int id = json_get_int_range_fatal(e, "resources_for_channel_measurement", 0, 112);
            int idx = -1;
            const NrCsiRscCfg *cm = find_rsc_cfg(c, id, &idx);
            if (!cm)
                json_error_fatal(json_object_get(e, "resources_for_channel_measurement"),
                                 "CSI resource config ID does not exists");
            // An SSB report needs an SSB set and every other quantity an NZP set. Step 4 indexes
            // the set arrays without a further test, so both checks must come before it.
            if (r->quantity == NR_CSI_RQ_SSB_INDEX_RSRP && cm->ssb_set < 0)
                json_error_fatal(e, "Only a single CSI SSB resource set per CSI-ResourceConfig is "
                                    "supported for measurement report");
            if (r->quantity != NR_CSI_RQ_SSB_INDEX_RSRP && cm->nzp_set < 0)
                json_error_fatal(e, "Only a single CSI resource set per CSI-ResourceConfig is "
                                    "supported for measurement report");
            // The position is stored rather than the id, and the BWP of the report is the one of
            // its channel resources.
            r->cm_cfg = (int16_t)idx;
            r->dl_bwp_id = cm->bwp_id;
            static const char *const ik[2] = {"csi_im_resources_for_interference",
                                              "nzp_csi_rs_resources_for_interference"};
            // The two optional interference keys are handled alike, each with its own destination
            // field.
            int16_t *dst[2] = {&r->im_cfg, &r->nzp_im_cfg};
            for (int k = 0; k < 2; k++) {
                const int iid = json_get_int_range_opt_fatal(e, ik[k], -1, 112, -1);
                if (iid < 0)
                    continue;
                int j = -1;
                if (!find_rsc_cfg(c, iid, &j))
                    json_error_fatal(json_object_get(e, ik[k]),
                                     "CSI resource config ID does not exists");
                *dst[k] = (int16_t)j;
            }
        }
        // A CQI needs some interference measurement. In automatic mode the CSI-IM configuration
        // was set above, so this concerns explicit lists.
        if (has_cqi(r->quantity) && r->im_cfg < 0 && r->nzp_im_cfg < 0)
            json_error_fatal(e, "csi_im_resources_for_interference or "
                                "nzp_csi_rs_resources_for_interference must be present");
        // 3. Type and period.
        r->periodic = json_get_enum_fatal(e, "report_config_type", "periodic", 0, "aperiodic", 1,
                                          nullptr) == 0;
        if (r->periodic) {
            // Periodic reports choose from the table and need an existing UL BWP to be sent on,
            // whereas an aperiodic report below accepts any value from 4 to 320.
            r->period = report_periods[json_get_enum_int_fatal(e, "period", report_periods, 10)];
            r->ul_bwp_id = (uint8_t)json_get_int_range_opt_fatal(e, "ul_bwp_id", 0, 9, 0);
            if (!nr_cell_get_ul_bwp(cell, r->ul_bwp_id))
                json_error_fatal(json_object_get(e, "ul_bwp_id") ? json_object_get(e, "ul_bwp_id")
                                                                 : e,
                                 "UL BWP ID does not exist");
        } else {
            r->period = json_get_int_range_fatal(e, "period", 4, 320);
            // Counted to size the CSI request field at the end.
            c->n_aperiodic_report++;
        }
        // 4. Ports and CRI.
        const NrCsiRscCfg *cm = &c->rsc_cfg[r->cm_cfg];
        int n_rsc = 1;
        if (r->quantity == NR_CSI_RQ_SSB_INDEX_RSRP) {
            n_rsc = c->ssb_set[cm->ssb_set].n_ssb;
            r->n_ports = 1;
        } else {
            const NrNzpCsiRsSet *s = &c->nzp_set[cm->nzp_set];
            n_rsc = s->n_rsc;
            // The port count is taken from the first resource of the set and then used for the
            // whole report.
            r->n_ports = c->nzp[s->rsc[0]].map.n_ports;
            if (r->n_ports != cell->n_antenna_dl)
                fprintf(stderr, "warning: for optimal performance, the number of CSI-RS ports "
                                "should be equal to the number of DL antennas\n");
        }
        // The index field needs enough bits to name one resource or SSB of the set: 4 give 2 bits,
        // and a single one needs none.
        r->cri_bits = (uint8_t)ceil_log2(n_rsc);
        // 5. Codebook.
        const NrDlBwp *bwp = nr_cell_dl_bwp_by_id(cell, r->dl_bwp_id);
        // With one port there is no precoder to choose, so no codebook is set up.
        if (nr_csi_report_has_pmi(r->quantity) && r->n_ports > 1)
            parse_codebook(cell, r, e, bwp);
        // 6. CRI-RI-CQI.
        if (r->quantity == NR_CSI_RQ_CRI_RI_CQI) {
            // This limit must come before parse_non_pmi, whose table has 8 ranks, and before the
            // 8-bit rank mask below, where 8 ports give exactly 0xff.
            if (r->n_ports > 8)
                json_error_fatal(e, "at most 8 CSI-RS ports are permitted with CRI-RI-CQI reports");
            parse_non_pmi(r, e, n_rsc);
            r->cb.ri_restriction = (uint8_t)((1u << r->n_ports) - 1);
            // All ranks up to the port count are allowed, so 4 ports need 2 bits and 1 port needs
            // none.
            r->ri_bits = (uint8_t)ceil_log2(r->n_ports);
        }
        // 7. CQI.
        if (has_cqi(r->quantity)) {
            // The CQI table defaults to the one matching the MCS table of the BWP, counted from 1
            // here and from 0 there. Without a BWP it is table 1.
            const int def = bwp ? bwp->pdsch.mcs_table + 1 : 1;
            r->cqi_table = (uint8_t)json_get_int_range_opt_fatal(e, "cqi_table", 1, 4, def);
            r->subband_size = (uint8_t)json_get_enum_opt_fatal(e, "subband_size", 0, "value1", 0,
                                                               "value2", 1, nullptr);
        }
    }
    // 8. The CSI request field.
    c->csi_request_bits = (uint8_t)bit_length(c->n_aperiodic_report);
}

void
nr_cell_csi_tci_states(NrCell *cell)
{
    // Builds the TCI states when none are listed, links the automatic resources to them and then
    // checks the references. Must run after the CSI resources exist. In the states, ref 1 means an
    // SSB index and ref 0 an NZP CSI-RS id; types 0, 2 and 3 are QCL types A, C and D.
    NrCsiCfg *c = &cell->csi;
    NrCsiAuto *au = &c->au;
    NrPdschCell *pc = &cell->pdsch;
    const bool auto_qcl = c->auto_mode && (au->trs_qcl_type || au->csi_rs_qcl_type);
    // At least 1, so that the modulo operations below are defined.
    const int n_ssb = cell->nz_ssb_index_count > 0 ? cell->nz_ssb_index_count : 1;
    // With neither a list nor an automatic setting, one state is made: type D towards the first
    // SSB of the list.
    if (!pc->tci_list_present && !auto_qcl && !pc->tci_auto_ref) {
        tvk_free(pc->tci);
        pc->tci = alloc_n<NrTciState>(1);
        pc->n_tci = 1;
        pc->tci[0].qcl[0].present = 1;
        pc->tci[0].qcl[0].ref = 1;
        pc->tci[0].qcl[0].index = cell->ssb_index_list[0];
        pc->tci[0].qcl[0].type = 3;
    } else if (auto_qcl || pc->tci_auto_ref) {
        int n_ref = 0;
        // The wanted reference signal decides how many extra states are made: 1 for one per SSB, 2
        // per TRS beam, 3 per CSI-RS beam. The last two exist only in automatic mode.
        if (pc->tci_auto_ref == 1)
            n_ref = n_ssb;
        else if (pc->tci_auto_ref == 2)
            n_ref = c->auto_mode ? au->n_trs_beams : 0;
        else if (pc->tci_auto_ref == 3)
            n_ref = c->auto_mode ? au->n_csi_rs_beams : 0;
        if (pc->tci_auto_ref && n_ref == 0)
            config_error_exit("tci_auto_ref is set to a signal not configured in "
                              "csi_rs.resource_auto");
        const int n_trs = au->trs_qcl_type ? au->n_trs_beams : 0;
        // A CSI-RS state refers to a TRS, so without TRS beams there are none; this also keeps the
        // modulo by n_trs_beams below valid.
        const int n_csi = au->csi_rs_qcl_type && au->n_trs_beams ? au->n_csi_rs_beams : 0;
        // The states are numbered in this order. With 4 TRS beams, 4 CSI-RS beams and one state
        // per SSB for 4 SSBs, the ids are 0 to 3, 4 to 7 and 8 to 11.
        const int total = n_trs + n_csi + n_ref;
        if (total > NR_MAX_TCI_STATES)
            config_error_exit("too many automatic TCI states (%d)", total);
        // Any previous list is dropped here; the limit was checked first so that the ids and the
        // counter cannot exceed NR_MAX_TCI_STATES.
        tvk_free(pc->tci);
        pc->tci = alloc_n<NrTciState>(total);
        pc->n_tci = total;
        int k = 0;
        auto qcl = [](NrTciQcl *q, int ref, int index, int type) {
            q->present = 1;
            q->ref = (uint8_t)ref;
            q->index = (int16_t)index;
            q->type = (uint8_t)type;
        };
        for (int b = 0; b < n_trs; b++, k++) {
            NrTciState *t = &pc->tci[k];
            t->id = (uint8_t)k;
            // Beam b follows SSB number b in the list, starting over when there are more beams
            // than SSBs.
            const int ssb = cell->ssb_index_list[b % n_ssb];
            qcl(&t->qcl[0], 1, ssb, 2);
            if (au->trs_qcl_type == 2)
                qcl(&t->qcl[1], 1, ssb, 3);
            // All four resources of the beam share the state, found through their consecutive
            // positions.
            for (int j = 0; j < 4; j++)
                c->nzp[au->trs_first[b] + j].qcl_id = (int16_t)k;
        }
        for (int i = 0; i < n_csi; i++, k++) {
            NrTciState *t = &pc->tci[k];
            t->id = (uint8_t)k;
            // Goes from the CSI-RS beam to its wide beam and then to a TRS beam, starting over if
            // needed: with 1 beam per wide beam and 4 TRS beams, beam 5 uses TRS beam 1.
            const int tb = (i / au->beams_per_wide_beam) % au->n_trs_beams;
            const int trs_id = c->nzp[au->trs_first[tb]].id;
            // Type A comes from the TRS. The optional type D comes from the same TRS with setting
            // 2 and from an SSB with setting 3.
            qcl(&t->qcl[0], 0, trs_id, 0);
            if (au->csi_rs_qcl_type == 2)
                qcl(&t->qcl[1], 0, trs_id, 3);
            else if (au->csi_rs_qcl_type == 3)
                qcl(&t->qcl[1], 1, cell->ssb_index_list[i % n_ssb], 3);
            c->nzp[au->csi_rs_first[i]].qcl_id = (int16_t)k;
        }
        for (int i = 0; i < n_ref; i++, k++) {
            NrTciState *t = &pc->tci[k];
            t->id = (uint8_t)k;
            int ref = 0, idx;
            if (pc->tci_auto_ref == 1) {
                ref = 1;
                idx = cell->ssb_index_list[i];
            } else if (pc->tci_auto_ref == 2) {
                idx = c->nzp[au->trs_first[i]].id;
            } else {
                idx = c->nzp[au->csi_rs_first[i]].id;
            }
            // These states use the configured type as first entry and, if asked for, type D on the
            // same signal as second.
            qcl(&t->qcl[0], ref, idx, pc->tci_auto_type);
            if (pc->tci_auto_with_type_d)
                qcl(&t->qcl[1], ref, idx, 3);
        }
    }
    // Consistency warnings.
    auto has_state = [&](int id) {
        for (int i = 0; i < pc->n_tci; i++)
            if (pc->tci[i].id == id)
                return true;
        return false;
    };
    // The checks below only print warnings; a state, CORESET or resource with a dangling reference
    // is kept as configured.
    for (int i = 0; i < pc->n_tci; i++)
        for (int q = 0; q < 2; q++) {
            const NrTciQcl *x = &pc->tci[i].qcl[q];
            if (x->present && x->ref == 0 && find_nzp(c, x->index) < 0)
                fprintf(stderr, "warning: invalid NZP CSI-RS resource ID (%d) in TCI State id=%d\n",
                        x->index, pc->tci[i].id);
        }
    for (int i = 0; i < cell->coreset_count; i++)
        for (int j = 0; j < cell->coresets[i].n_tci; j++)
            if (!has_state(cell->coresets[i].tci[j]))
                fprintf(stderr, "warning: TCI state id (%d) not defined in coreset #%d\n",
                        cell->coresets[i].tci[j], cell->coresets[i].id);
    for (int i = 0; i < c->n_nzp; i++)
        if (c->nzp[i].qcl_id >= 0 && !has_state(c->nzp[i].qcl_id))
            fprintf(stderr, "warning: TCI state id (%d) not defined in NZP CSI-RS %d\n",
                    c->nzp[i].qcl_id, c->nzp[i].id);
}

void
nr_cell_csi_collision_check(NrCell *cell)
{
    // Places all configured periodic resources on a fresh grid. The marking is the check itself:
    // nothing is read back here before the grid is freed.
    const NrCsiCfg *c = &cell->csi;
    // Starts from 20 ms and is extended to a common multiple of all periods, so that each pair of
    // resources is seen in every relative position. For mu 1, a period of 64 turns 40 slots into
    // 320.
    int64_t span = 20 << cell->mu;
    for (int i = 0; i < c->n_nzp; i++)
        if (c->nzp[i].periodic)
            span = nr_lcm64(span, c->nzp[i].period);
    for (int i = 0; i < c->n_im; i++)
        span = nr_lcm64(span, c->im[i].period);
    for (int i = 0; i < c->n_zp; i++)
        span = nr_lcm64(span, c->zp[i].period);
    if (c->n_nzp == 0 && c->n_zp == 0)
        return;
    NrReGrid g;
    nr_cell_build_re_grid(cell, &g, 0, (int)span);
    for (int i = 0; i < c->n_nzp; i++)
        if (c->nzp[i].periodic)
            mark_every_period(&g, c->nzp[i].offset, c->nzp[i].period, &c->nzp[i].map,
                              NR_RE_NZP_CSI_RS);
    for (int i = 0; i < c->n_zp; i++)
        if (!c->zp[i].aperiodic)
            mark_every_period(&g, c->zp[i].offset, c->zp[i].period, &c->zp[i].map, NR_RE_ZP_CSI_RS);
    tvk_free(g.re);
}

void
nr_cell_parse_csi_rs(NrCell *cell, const JSONValue *obj)
{
    // Entry point for the csi_rs object. It uses the antenna count, RB count, SSB list, TDD
    // pattern, search space #0, BWPs and PDSCH settings, so these must already be set in the cell.
    NrCsiCfg *c = &cell->csi;
    // Releases the result of an earlier call and zeroes the structure, on which the defaults below
    // depend. On the first call cell->csi must therefore already be zeroed.
    nr_cell_csi_free(cell);
    JSONValue *o;
    if (json_get_object_opt(obj, "csi_rs", nullptr, &o) < 0)
        json_fatal(obj);
    // Without the object, present stays 0 and no resources are made, but the TCI states are still
    // set up further down.
    if (o) {
        c->present = 1;
        JSONValue *ra;
        if (json_get_object_opt(o, "resource_auto", nullptr, &ra) < 0)
            json_fatal(o);
        if (ra) {
            c->auto_mode = 1;
            parse_auto_keys(cell, c, o, ra);
            // The automatic states would replace the configured list in nr_cell_csi_tci_states, so
            // the combination is refused here.
            if (cell->pdsch.tci_list_present && (c->au.trs_qcl_type || c->au.csi_rs_qcl_type))
                json_error_fatal(ra, "Automatic QCL configuration is not compatible with explicit "
                                     "TCI states list");
            // The BWPs of the automatic configurations.
            JSONValue *bl;
            if (json_get_array_opt(ra, "dl_bwp_list", &bl) < 0)
                json_fatal(ra);
            // With dl_bwp_list only the named BWPs get automatic resources, otherwise every DL BWP
            // of the cell does. A repeated id has no further effect.
            if (bl) {
                const int n = json_get_array_len_range_fatal(bl, 1, 10);
                for (int i = 0; i < n; i++) {
                    const int id = json_get_array_int_range_fatal(bl, i, 0, 9);
                    if (!nr_cell_dl_bwp_by_id(cell, id))
                        json_error_fatal(json_array_get(bl, i), "BWP ID does not exist");
                    c->au.bwp[id].enabled = 1;
                }
            } else {
                for (int i = 0; i < cell->dl_bwp_count; i++)
                    c->au.bwp[cell->dl_bwp[i].bwp_id].enabled = 1;
            }
            // Positions start at -1 for all BWPs; build_auto then fills those of the enabled ones.
            // Zeroed memory would not do, as 0 is a valid position.
            for (auto &b : c->au.bwp)
                b.cm_cfg = b.im_cfg = b.trs_cfg = b.bm_cfg = -1;
            build_auto(cell, ra);
        } else {
            parse_explicit(cell, c, o);
            parse_zp(cell, c, o);
        }
        // The reports are common to both modes and come last, because they refer to the resource
        // configurations made by either branch.
        nr_parse_csi_report_config(cell, json_get_array_fatal(o, "csi_report_config"));
    }
    // Runs after the resources are known, since it writes their qcl_id and checks the ids the
    // states refer to.
    nr_cell_csi_tci_states(cell);
    // The automatic text of the log header.
    if (c->auto_mode) {
        int n = snprintf(c->auto_text, sizeof(c->auto_text), "csi_rs: nzp_period=%d",
                         c->au.nzp_period);
        auto add = [&](const char *fmt, int x, int y) {
            // snprintf returns the length the full text would have had, so n can pass the buffer
            // size. The test then stops further additions, and the text stays cut off but
            // terminated.
            if (n >= 0 && n < (int)sizeof(c->auto_text))
                n += snprintf(c->auto_text + n, sizeof(c->auto_text) - (size_t)n, fmt, x, y);
        };
        for (int b = 0; b < c->au.n_csi_rs_beams; b++) {
            const NrNzpCsiRs *r = &c->nzp[c->au.csi_rs_first[b]];
            // Each beam is shown as slot offset and first symbol, for example " nzp=3:5,4:5" for
            // two beams.
            add(b ? ",%d:%d" : " nzp=%d:%d", r->offset, r->map.first_symb);
        }
        if (c->n_zp)
            add(" zp_im=%d:%d", c->zp[0].offset, c->zp[0].map.first_symb);
        for (int b = 0; b < c->au.n_trs_beams; b++) {
            const NrNzpCsiRs *r = &c->nzp[c->au.trs_first[b]];
            add(b ? ",%d:%d" : " trs=%d:%d", r->offset, r->map.first_symb);
        }
        if (n >= 0 && n < (int)sizeof(c->auto_text))
            snprintf(c->auto_text + n, sizeof(c->auto_text) - (size_t)n, " tci_states=%d",
                     cell->pdsch.n_tci);
    }
    // Done last, when all resources and the aperiodic marks are final.
    if (c->present)
        nr_cell_csi_collision_check(cell);
}

void
nr_cell_csi_free(NrCell *cell)
{
    // Releases everything the CSI structure owns, starting with the buffers held inside entries,
    // as they can no longer be reached once the arrays are gone. The TCI states belong to
    // cell->pdsch and are not touched.
    NrCsiCfg *c = &cell->csi;
    for (int i = 0; i < c->n_nzp; i++)
        tvk_free(c->nzp[i].precoding);
    tvk_free(c->nzp);
    tvk_free(c->nzp_set);
    tvk_free(c->im);
    tvk_free(c->im_set);
    tvk_free(c->ssb_set);
    tvk_free(c->zp);
    tvk_free(c->p_zp_set);
    tvk_free(c->ap_zp_set);
    tvk_free(c->rsc_cfg);
    for (int i = 0; i < c->n_report; i++)
        tvk_free(c->report[i].non_pmi_ports);
    tvk_free(c->report);
    // Clears pointers and counts together, so a second call finds nothing to release and parsing
    // can start again from zero.
    memset(c, 0, sizeof(*c));
}
