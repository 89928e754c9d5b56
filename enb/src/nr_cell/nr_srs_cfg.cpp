// SRS configuration of the UL BWPs of an NR cell: the per-slot SRS symbols,
// the explicit SRS resources and resource sets, the automatic sets (one
// resource per usage), and the BWP's SRS allocator with its positions.
#include "enb/nr_cell/nr_srs_cfg.h"

#include "nr_cell_priv.h"

#include "common/json_field.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <initializer_list>
#include <numeric>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The readers store an index into this table as period_idx and the value it names as period,
// counted in slots. Every entry divides 2560, so the least common multiple of any mix of them
// stays at or below 2560.
const int16_t nr_srs_periods[NR_SRS_PERIOD_COUNT] = {1,  2,  4,  5,   8,   10,  16,   20,  32,
                                                     40, 64, 80, 160, 320, 640, 1280, 2560};

// The symbol table holds one byte per slot, so the memset calls that clear sizeof(symbols) bytes
// wipe every slot and not only the 20 ms in use.
static_assert(sizeof(((NrSrsCellCfg *)nullptr)->symbols) == NR_CELL_MAX_SLOTS);

namespace
{

// The *_idx fields hold positions in these three tables, not the values themselves: ports_idx 2
// means 4 ports. Changing the order of a table changes the meaning of each stored index.
constexpr int16_t port_counts[3] = {1, 2, 4};
// Must stay in step with comb_size, which parse_resource computes as 2 << comb_idx: index 0 gives
// 2 and index 1 gives 4.
constexpr int16_t combs[2] = {2, 4};
constexpr int16_t symb_counts[3] = {1, 2, 4};
// Beyond this the least common multiple of the periods is refused.
constexpr int64_t max_alloc_period = 1 << 20;

[[noreturn]] void
srs_oom()
{
    config_error_exit("NR cell: out of memory");
}

// Exits on failure, so callers use the result without a null check. A count of zero still asks for
// one element, which keeps a null result meaning out of memory and nothing else.
template <typename T>
T *
alloc_array(size_t n)
{
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    if (!p)
        srs_oom();
    return p;
}

// Slots in 20 ms double with each step of ul_mu: 20 for 0, 40 for 1, 80 for 2. This is the span
// over which the SRS symbol pattern is laid out.
int
slots_20ms(const NrCell *cell)
{
    return 20 << cell->ul_mu;
}

// Width in resource blocks of the whole SRS for a row of the bandwidth table, that is the entry
// for b_srs 0. The index is not checked here, so c_srs must already be within 0 to 63.
int
m_srs0(int c_srs)
{
    return nr_srs_bw_config[c_srs][0][0];
}

// Prints the error a non-fatal reader recorded against @p v.
void
print_json_error(const JSONValue *v)
{
    fprintf(stderr, "%s\n", v && v->ctx ? json_parse_ctx_get_error(v->ctx) : "");
}

[[noreturn]] void
error_exit1(const JSONValue *v, const char *msg)
{
    json_error_print(v, "%s", msg);
    exit(1);
}

// `p0` and `alpha` of a resource set: alpha "1" with p0, else the PUSCH
// alpha (filled after the PUSCH keys). @return 0 or -1 (error recorded).
int
power_keys(const JSONValue *o, uint8_t *present, int16_t *p0, uint8_t *alpha, uint8_t *given)
{
    *present = json_object_get(o, "p0") != nullptr;
    // A missing p0 leaves *p0 unwritten; nr_bwp_srs_set_power fills it later from the PUSCH value,
    // guided by the present flag.
    if (*present) {
        int v;
        if (nr_json_get_p0(o, "p0", 24, &v) < 0)
            return -1;
        *p0 = (int16_t)v;
    }
    *given = *present || json_object_get(o, "alpha") != nullptr;
    // Index 7, alpha 1, is the default. It survives only when p0 is given without alpha, because
    // given is then set as well. With neither key it is a placeholder that nr_bwp_srs_set_power
    // overwrites, and with alpha alone only p0 comes from the PUSCH.
    int a;
    if (json_get_enum_opt(o, &a, "alpha", 7, "0", 0, "0.4", 1, "0.5", 2, "0.6", 3, "0.7", 4, "0.8",
                          5, "0.9", 6, "1", 7, nullptr) < 0)
        return -1;
    *alpha = (uint8_t)a;
    return 0;
}

// `srs_symbols` of the initial BWP, repeated over the slots of 20 ms.
void
parse_srs_symbols(NrCell *cell, const JSONValue *o)
{
    // Writes the table that all BWPs of the cell share. The UL numerology and the UL symbol count
    // of each slot must be known before this runs.
    uint8_t *sym = cell->srs.symbols;
    const int n = slots_20ms(cell);
    const JSONValue *a = json_object_get(o, "srs_symbols");
    memset(sym, 0, sizeof(cell->srs.symbols));
    if (!a)
        return;
    if (json_get_type(a) != JSON_TYPE_ARRAY)
        json_error_fatal(a, "array expected");
    const int len = json_array_length(a);
    // The pattern has to fit a whole number of times in 20 ms. With ul_mu 1, n is 40: an array of
    // 10 entries is accepted and repeated four times, while one of 15 is refused.
    if (len < 1 || n % len)
        json_error_fatal(a, "the array size (%d) must divide %d", len, n);
    bool warned = false;
    for (int i = 0; i < len; i++) {
        sym[i] = (uint8_t)json_get_array_int_range_fatal(a, i, 0, 14);
        if (sym[i] > 6 && !warned) {
            fprintf(stderr,
                    "warning: more than 6 symbols reserved for SRS only works with release 16 "
                    "UEs\n");
            warned = true;
        }
    }
    // i % len always points into the first len entries, which the loop above has filled, so the
    // copy can run in place.
    for (int i = len; i < n; i++)
        sym[i] = sym[i % len];
    // Checked after the repetition, over all n slots, since a slot reached by a copy may have
    // fewer UL symbols than the slot the entry was written for.
    for (int i = 0; i < n; i++)
        if (sym[i] > cell->tdd.ul_symbs[i])
            config_error_exit("too many SRS symbols (%d > %d) for UL slot %d", sym[i],
                              cell->tdd.ul_symbs[i], i);
}

// One explicit resource, from the BWP default.
void
parse_resource(NrCell *cell, const NrUlBwp *b, NrSrsResourceCfg *r, const JSONValue *o)
{
    // Clears the whole resource and fills it from the BWP, so fields that no key below sets are
    // zero or a default. It has to come first because the c_srs default is read back from r
    // further down.
    nr_srs_set_default_bandwidth(cell->n_id_cell, b, r);
    r->id = json_get_int_range_fatal(o, "srs_resource_id", 0, NR_SRS_MAX_RESOURCES - 1);
    r->ports_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "n_ports", port_counts, 3, 1);
    r->comb_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "transmission_comb", combs, 2, 2);
    // The upper bound depends on the comb just read: 11 for comb 4 and 7 for comb 2. The default
    // of -1 marks a shift that was not given.
    r->cyclic_shift =
            (int8_t)json_get_int_range_opt_fatal(o, "cyclic_shift", -1, r->comb_idx ? 11 : 7, -1);
    r->n_symb_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "n_symb", symb_counts, 3, 1);
    r->rep_idx = (uint8_t)json_get_enum_int_opt_fatal(o, "repetition_factor", symb_counts, 3, 1);
    // Comparing indices is enough because symb_counts is ascending: a repetition of 4 (index 2)
    // with 2 symbols (index 1) is refused.
    if (r->rep_idx > r->n_symb_idx)
        json_error_fatal(json_object_get(o, "repetition_factor"),
                         "repetition_factor must not be larger than n_symb");
    r->c_srs = (uint8_t)json_get_int_range_opt_fatal(o, "c_srs", 0, 63, r->c_srs);
    // Taken after c_srs is final, since both the width check and the centred default of the shift
    // depend on it.
    const int m0 = m_srs0(r->c_srs);
    if (m0 > b->rb_count)
        json_error_fatal(json_object_get(o, "c_srs"),
                         "SRS bandwidth is larger than BWP bandwidth (%d > %d)", m0, b->rb_count);
    // These defaults, 3 and 0, replace the 0 and 3 left by nr_srs_set_default_bandwidth, so an
    // explicit resource hops in frequency unless the keys say otherwise; hopping needs b_hop below
    // b_srs.
    r->b_srs = (uint8_t)json_get_int_range_opt_fatal(o, "b_srs", 0, 3, 3);
    r->b_hop = (uint8_t)json_get_int_range_opt_fatal(o, "b_hop", 0, 3, 0);
    r->hopping = (uint8_t)json_get_enum_opt_fatal(o, "group_or_sequence_hopping", 0, "neither", 0,
                                                  "group", 1, "sequence", 2, nullptr);
    r->n_id = (uint16_t)json_get_int_range_opt_fatal(o, "n_id", 0, 1023, cell->n_id_cell);
    r->res_type =
            (uint8_t)json_get_enum_opt_fatal(o, "resource_type", NR_SRS_APERIODIC, "aperiodic", 0,
                                             "semi_persistent", 1, "periodic", 2, nullptr);
    // An aperiodic resource may take any period from 0 to 2560, with 0 for none, and its
    // period_idx stays 0. The other types must name a period from nr_srs_periods, so for them the
    // index and the value agree.
    if (r->res_type == NR_SRS_APERIODIC) {
        r->period_idx = 0;
        r->period = (uint16_t)json_get_int_range_opt_fatal(o, "period", 0, 2560, 0);
        r->n_rrc = json_get_int_range_opt_fatal(o, "freq_domain_position", 0, 67, 0);
    } else {
        r->period_idx =
                (uint8_t)json_get_enum_int_fatal(o, "period", nr_srs_periods, NR_SRS_PERIOD_COUNT);
        r->period = (uint16_t)nr_srs_periods[r->period_idx];
    }
    // By default the SRS is centred in the BWP: with 51 blocks from block 0 and a width of 40, the
    // shift is (51 - 40) / 2 = 5.
    r->n_shift = (uint16_t)json_get_int_range_opt_fatal(o, "freq_domain_shift", 0, 268,
                                                        (b->rb_count - m0) / 2 + b->rb_start);
    // A shift below the start of the BWP counts from that start, any other from block 0. With
    // rb_start 50, shift 10 becomes base 50 plus 10, and shift 60 becomes base 0 plus 60: both
    // start at block 60. The check below uses the sum, so it holds for either form.
    r->freq_base = r->n_shift < b->rb_start ? b->rb_start : 0;
    if (r->freq_base + r->n_shift + m0 > cell->n_rb_ul)
        json_error_fatal(o, "SRS is outside the UL bandwidth");
    r->comb_size = 2 << r->comb_idx;
}

// One explicit resource set.
void
parse_resource_set(NrCell *cell, NrBwpSrs *s, NrSrsResourceSet *set, const JSONValue *o, int pos)
{
    (void)cell;
    // A set without an id takes its position in the list as its id.
    set->id = json_get_int_range_opt_fatal(o, "srs_resource_set_id", 0, NR_SRS_MAX_SETS - 1, pos);
    const JSONValue *l = json_get_array_fatal(o, "srs_resource_id_list");
    const int n = json_get_array_len_range_fatal(l, 1, NR_SRS_MAX_SET_RESOURCES);
    for (int i = 0; i < n; i++) {
        const int id = json_get_array_int_range_fatal(l, i, 0, NR_SRS_MAX_RESOURCES - 1);
        int k = 0;
        // Searches the resources already read, so every resource must be parsed before the first
        // set.
        while (k < s->n_res && s->res[k].id != id)
            k++;
        if (k == s->n_res)
            json_error_fatal(json_array_get(l, i), "SRS resource id %d does not exist", id);
        const NrSrsResourceCfg *r = &s->res[k];
        // The first resource gives the set its type and period, and each later one must match
        // both. The set can then be handled as one unit in time.
        if (i == 0) {
            set->res_type = r->res_type;
            set->period = r->period;
        } else if (r->res_type != set->res_type) {
            json_error_fatal(l, "inconsistent resource_type in SRS resources");
        } else if (r->period != set->period) {
            json_error_fatal(l, "all SRS resources in a SRS resource set must have the same "
                                "period");
        }
        // Both the configured id and the position in s->res are kept, so later code such as
        // nr_bwp_srs_tx_scheme reaches the resource without another search.
        set->res_id[i] = (uint8_t)id;
        set->res_idx[i] = (uint8_t)k;
    }
    set->n_res = (uint8_t)n;
    // The trigger and slot offset keys are read for aperiodic sets only; for the other types they
    // are ignored.
    if (set->res_type == NR_SRS_APERIODIC) {
        set->ap_trigger =
                (uint8_t)json_get_int_range_opt_fatal(o, "aperiodic_srs_trigger", 1, 3, 1);
        set->slot_offset = (uint8_t)json_get_int_range_opt_fatal(o, "slot_offset", 0, 32, 7);
    }
    set->usage = (uint8_t)json_get_enum_opt_fatal(
            o, "usage", NR_SRS_USAGE_CODEBOOK, "beam_management", 0, "codebook", 1, "non_codebook",
            2, "antenna_switching", 3, nullptr);
    // Here the reader only records the error, and json_fatal then ends the program with it.
    if (power_keys(o, &set->power_present, &set->p0, &set->alpha, &set->alpha_given) < 0)
        json_fatal(o);
    // The usage limits below only warn, and the set is kept as configured.
    if (set->usage == NR_SRS_USAGE_CODEBOOK) {
        if (n > 2)
            fprintf(stderr, "warning: for codebook usage, at most 2 SRS resources are allowed per "
                            "SRS resource set\n");
        for (int i = 1; i < n; i++)
            if (s->res[set->res_idx[i]].ports_idx != s->res[set->res_idx[0]].ports_idx) {
                fprintf(stderr, "warning: for codebook usage, all SRS resources in a SRS resource "
                                "set must have the same number of antenna ports\n");
                break;
            }
    } else if (set->usage == NR_SRS_USAGE_NON_CODEBOOK && n > 4) {
        fprintf(stderr, "warning: for non codebook usage, at most 4 SRS resources are allowed per "
                        "SRS resource set\n");
    }
}

// The automatic set reader: the keys every set object has. @return 0, or
// -1 with the error printed.
int
parse_auto_set(NrCell *cell, int rb_start, int n_rb, NrSrsAutoSet *set, const JSONValue *o,
               int c_srs, int m0)
{
    // set->usage must be filled in by the caller, because the port count depends on it. Errors of
    // the readers go through fail, which prints what they recorded; the TDD period check prints
    // its own message and returns directly, so no error is printed twice.
    int v;
    if (json_get_enum_opt(o, &v, "resource_type", NR_SRS_APERIODIC, "aperiodic", 0,
                          "semi_persistent", 1, "periodic", 2, nullptr) < 0)
        goto fail;
    set->res_type = (uint8_t)v;
    // The period is mandatory for every automatic set, even an aperiodic one, unlike for explicit
    // resources.
    if (json_get_enum_int(o, "period", nr_srs_periods, NR_SRS_PERIOD_COUNT, &v) < 0)
        goto fail;
    set->period_idx = (uint8_t)v;
    set->period = (uint16_t)nr_srs_periods[v];
    // The symbol pattern repeats with the TDD period, so a multiple of it makes each occasion fall
    // on the same slot of the pattern. With a TDD period of 10 slots, 20 is accepted and 16 is
    // refused.
    if (cell->is_tdd && cell->tdd.ul_period > 0 && set->period % cell->tdd.ul_period) {
        json_error_print(json_object_get(o, "period"),
                         "In TDD, SRS period must be a multiple of the TDD period");
        return -1;
    }
    int wideband;
    if (json_get_bool_opt(o, "wideband", 0, &wideband) < 0)
        goto fail;
    {
        // The inner block ends the scope of the initialised variables before the fail label; C++
        // does not let a goto jump past an initialisation into its scope.
        int16_t def_ports = set->usage == NR_SRS_USAGE_NON_CODEBOOK ? 1 : 4;
        // An index into port_counts, not a count. Non-codebook sets skip the key and keep index 0,
        // one port; the other usages default to 4 ports, index 2.
        int ports = 0;
        if (set->usage != NR_SRS_USAGE_NON_CODEBOOK &&
            json_get_enum_int_opt(o, "n_ports", port_counts, 3, def_ports, &ports) < 0)
            goto fail;
        if (power_keys(o, &set->power_present, &set->p0, &set->alpha, &set->alpha_given) < 0)
            goto fail;
        NrSrsResourceCfg *r = &set->res;
        memset(r, 0, sizeof(*r));
        r->c_srs = (uint8_t)c_srs;
        // With b_hop 0, wideband gives b_srs 0, so each SRS covers the full width without hopping.
        // Otherwise b_srs 3 sends the narrowest step and hops over the width.
        r->b_srs = (uint8_t)(wideband ? 0 : 3);
        r->b_hop = 0;
        // comb_idx and comb_size describe the same comb of 4 and must change together.
        r->comb_idx = 1;
        r->comb_size = 4;
        r->cyclic_shift = -1;
        r->n_symb_idx = 0;
        r->rep_idx = 0;
        r->ports_idx = (uint8_t)ports;
        r->n_id = cell->n_id_cell;
        // Centred in the BWP. The caller has already refused m0 above n_rb, so the difference is
        // not negative, and since rb_start is included here, freq_base stays 0.
        r->n_shift = (uint16_t)((n_rb - m0) / 2 + rb_start);
        r->freq_base = 0;
        r->res_type = set->res_type;
        r->period_idx = set->period_idx;
        r->period = set->period;
    }
    return 0;
fail:
    print_json_error(o);
    return -1;
}

} // namespace

/* ---- Defaults ---- */

int
nr_srs_default_c_srs(int n_rb)
{
    // The limit leaves about a sixth of the BWP free of SRS: 106 blocks give 106 - 17 = 89. It
    // never drops below 4, even for a very narrow BWP.
    int lim = n_rb - n_rb / 6;
    if (lim < 4)
        lim = 4;
    // Scans downwards, so of several rows that fit the highest index wins. Row 0 is returned
    // without a test, so callers must still compare its width with the BWP, as both readers do.
    for (int c = 63; c > 0; c--)
        if (m_srs0(c) <= lim)
            return c;
    return 0;
}

// Overwrites the whole resource, so call it before setting any field. b_hop 3 with b_srs 0 means
// no frequency hopping.
void
nr_srs_set_default_bandwidth(int n_id, const NrUlBwp *bwp, NrSrsResourceCfg *r)
{
    memset(r, 0, sizeof(*r));
    r->c_srs = (uint8_t)nr_srs_default_c_srs(bwp->rb_count);
    r->b_srs = 0;
    r->b_hop = 3;
    r->hopping = 0;
    r->res_type = NR_SRS_APERIODIC;
    r->period = 0;
    r->n_id = (uint16_t)n_id;
    r->cyclic_shift = -1;
    r->comb_size = 2;
    // A BWP narrower than the smallest SRS keeps it at its start.
    const int shift = bwp->rb_start + (bwp->rb_count - m_srs0(r->c_srs)) / 2;
    r->n_shift = (uint16_t)(shift > bwp->rb_start ? shift : bwp->rb_start);
}

/* ---- Allocator ---- */

int
nr_srs_allocator_update_res(NrSrsAllocator *a, const NrSrsResourceCfg *r)
{
    const int n_symb = symb_counts[r->n_symb_idx];
    // The first resource fixes the shape that all resources of the BWP share. Later ones must
    // agree on everything but b_srs, because they are placed in one common grid of positions. A
    // refused resource leaves the allocator as it was, since each check comes before the first
    // change.
    if (!a->in_use) {
        a->in_use = 1;
        a->n_symb = (uint8_t)n_symb;
        a->c_srs = r->c_srs;
        a->b_srs = r->b_srs;
        a->b_hop = r->b_hop;
        a->freq_base = r->freq_base;
        a->comb_size = r->comb_size;
        a->period = 1;
    } else if (a->n_symb != n_symb || a->c_srs != r->c_srs || a->b_hop != r->b_hop ||
               a->freq_base != r->freq_base || a->comb_size != r->comb_size) {
        return -1;
    }
    // The common period is the least common multiple, so that each resource repeats a whole number
    // of times in it: 5 and 8 give 40. A period of 0 counts as 1. The 64-bit result lets an
    // oversized value be seen before it is narrowed to 32 bits.
    const int64_t p = nr_lcm64(a->period, r->period ? r->period : 1);
    if (p > max_alloc_period)
        return -1;
    // The largest b_srs wins, and nr_srs_allocator_init derives the frequency step from it.
    if (r->b_srs > a->b_srs)
        a->b_srs = r->b_srs;
    a->period = (int32_t)p;
    a->n_res++;
    if (r->res_type == NR_SRS_PERIODIC)
        a->periodic = 1;
    else
        a->aperiodic_sp = 1;
    return 0;
}

// Call once, after every resource has gone through nr_srs_allocator_update_res, since the sizes
// depend on the final period, b_srs and type flags. Returns -1 when periodic SRS finds no room in
// the symbol table; nothing has been allocated at that point.
int
nr_srs_allocator_init(int ul_mu, const uint8_t *srs_symbols, NrSrsAllocator *a)
{
    const int n20 = 20 << ul_mu;
    const uint16_t(*row)[2] = nr_srs_bw_config[a->c_srs];
    const int m_b = row[a->b_srs][0];
    // With a full width of 48 blocks and a step of 4, there is one group of 4 blocks per step and
    // 48 / 4 = 12 frequency positions.
    a->rb_groups = m_b / 4;
    a->n_freq_pos = row[0][0] / m_b;
    // Without periodic resources and without a real period, the table spans 160 ms instead: 8 * 40
    // = 320 slots for ul_mu 1.
    if (!a->periodic && a->period == 1) {
        a->table_len = 8 * n20;
        a->period = a->table_len;
    } else {
        a->table_len = a->period;
    }
    // Aperiodic or semi-persistent resources shorten the table to three quarters while the period
    // keeps its full length: 320 slots become 240. Periodic positions are then created in that
    // first part only.
    if (a->aperiodic_sp)
        a->table_len = a->table_len * 3 / 4;
    a->max_slot_symb = 0;
    for (int i = 0; i < n20; i++)
        if (srs_symbols[i] > a->max_slot_symb)
            a->max_slot_symb = srs_symbols[i];
    if (a->periodic) {
        // Positions per slot are rounded down: 4 SRS symbols with resources of 2 give two
        // positions, while 3 symbols give one. This pass only counts; the fill loop below must use
        // the same division or it would overrun the array.
        const int p = a->n_symb ? a->n_symb : 1;
        int n = 0;
        for (int i = 0; i < a->table_len; i++)
            n += srs_symbols[i % n20] / p;
        if (n == 0)
            return -1;
        a->pos = alloc_array<NrSrsPos>((size_t)n);
        a->slot_first_pos = alloc_array<int32_t>((size_t)a->table_len);
        int k = 0;
        for (int i = 0; i < a->table_len; i++) {
            const int q = srs_symbols[i % n20] / p;
            // -1 marks a slot without positions. In other slots, the positions follow one another
            // from this index.
            a->slot_first_pos[i] = q ? k : -1;
            // Goes from the highest offset down: 4 symbols in runs of 2 give offsets 3 and then 1.
            // The runs do not overlap, as each one starts p symbols from the next.
            for (int j = q; j >= 1; j--) {
                a->pos[k].slot = i;
                a->pos[k].symb_offset = (uint8_t)(p * j - 1);
                k++;
            }
        }
        a->n_pos = n;
        // One byte for each combination of time position, frequency position and comb offset: 10 *
        // 12 * 4 = 480 entries.
        a->n_srs = n * a->n_freq_pos * a->comb_size;
        a->occupancy = alloc_array<uint8_t>((size_t)a->n_srs);
    }
    if (a->aperiodic_sp)
        a->ap_state = alloc_array<uint8_t>(NR_SRS_AP_STATE_LEN);
    return 0;
}

// Clears the pointers after freeing them, so no stale pointer is left behind. in_use and the
// counters keep their values, so the structure needs clearing before it can collect resources
// again.
void
nr_srs_allocator_free(NrSrsAllocator *a)
{
    tvk_free(a->pos);
    tvk_free(a->slot_first_pos);
    tvk_free(a->occupancy);
    tvk_free(a->ap_state);
    a->pos = nullptr;
    a->slot_first_pos = nullptr;
    a->occupancy = nullptr;
    a->ap_state = nullptr;
}

/* ---- Readers ---- */

void
nr_parse_srs(NrCell *cell, NrUlBwp *b, const JSONValue *o)
{
    NrBwpSrs *s = &b->srs;
    // The symbol table belongs to the cell and only BWP 0 writes it. BWP 0 must therefore be
    // parsed first, as the other BWPs size their allocators from the same table.
    if (b->index == 0) {
        parse_srs_symbols(cell, o);
        s->carrier_switching = (uint8_t)json_get_bool_opt_fatal(o, "srs_carrier_switching", 0);
    }
    const JSONValue *rl = json_get_array_fatal(o, "srs_resource");
    const int n = json_get_array_len_range_fatal(rl, 1, NR_SRS_MAX_RESOURCES);
    s->res = alloc_array<NrSrsResourceCfg>((size_t)n);
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(rl, i);
        if (json_get_type(e) != JSON_TYPE_OBJECT)
            json_error_fatal(e, "object expected");
        NrSrsResourceCfg *r = &s->res[i];
        parse_resource(cell, b, r, e);
        // Only earlier entries are compared, which is enough to find each duplicate once. Ids must
        // be unique because the sets refer to resources by id.
        for (int k = 0; k < i; k++)
            if (s->res[k].id == r->id)
                json_error_fatal(json_object_get(e, "srs_resource_id"),
                                 "SRS resource id %d is defined twice", r->id);
        if (nr_srs_allocator_update_res(&s->alloc, r) < 0)
            json_error_fatal(e, "SRS resource parameters should be compatible between all the "
                                "resources");
        // Counts only resources that passed every check.
        s->n_res = i + 1;
    }
    // This fails only when a periodic resource exists and no slot of the table can hold it, for
    // example when srs_symbols is absent.
    if (nr_srs_allocator_init(cell->ul_mu, cell->srs.symbols, &s->alloc) < 0)
        config_error_exit("must have at least SRS symbol (modify the srs_symbols parameter)");
    const JSONValue *sl = json_get_array_fatal(o, "srs_resource_set");
    const int ns = json_get_array_len_range_fatal(sl, 1, NR_SRS_MAX_SETS);
    s->sets = alloc_array<NrSrsResourceSet>((size_t)ns);
    for (int i = 0; i < ns; i++) {
        const JSONValue *e = json_array_get(sl, i);
        if (json_get_type(e) != JSON_TYPE_OBJECT)
            json_error_fatal(e, "object expected");
        parse_resource_set(cell, s, &s->sets[i], e, i);
        s->n_sets = i + 1;
    }
}

void
nr_parse_srs_auto(NrCell *cell, NrUlBwp *b, const JSONValue *o)
{
    NrBwpSrs *s = &b->srs;
    s->auto_mode = 1;
    const JSONValue *ra = json_get_object_fatal(o, "resource_auto");
    for (const char *k : {"srs_symbols", "srs_resource", "srs_resource_set"}) {
        const JSONValue *v = json_object_get(o, k);
        if (v)
            json_error_fatal(v, "Explicit %s shall not be present when resource_auto is enabled",
                             k);
    }
    // 1. Bandwidth and the default symbols per SRS slot.
    const int c_srs = nr_srs_default_c_srs(b->rb_count);
    const int m0 = m_srs0(c_srs);
    if (m0 > b->rb_count) {
        json_error_print(ra, "SRS bandwidth is larger than BWP bandwidth (%d > %d)", m0,
                         b->rb_count);
        exit(1);
    }
    // d is the default number of SRS symbols per slot, k_need the smallest number allowed and
    // z_need how many slots must carry SRS. The sets below raise them as their usage requires.
    int d = m0 < 64 ? 2 : 1, k_need = 1, z_need = 1;
    // 2. The sets.
    JSONValue *cb, *ncb, *asw;
    if (json_get_object_opt(ra, "codebook", nullptr, &cb) < 0 ||
        json_get_object_opt(ra, "non_codebook", nullptr, &ncb) < 0 ||
        json_get_object_opt(ra, "antenna_switching", nullptr, &asw) < 0)
        json_fatal(ra);
    if (!cb && !ncb && !asw)
        error_exit1(ra, "At least one resource set codebook or antenna_switching should be "
                        "configured");
    if (cb && ncb)
        error_exit1(ra, "codebook and non_codebook SRS cannot be configured together");
    // The order matters: antenna switching comes last, so a codebook or non-codebook set, if
    // present, is always auto_sets[0], where nr_bwp_srs_tx_scheme looks for it. As those two
    // exclude each other, at most two sets are stored.
    const JSONValue *objs[3] = {cb, ncb, asw};
    const uint8_t usages[3] = {NR_SRS_USAGE_CODEBOOK, NR_SRS_USAGE_NON_CODEBOOK,
                               NR_SRS_USAGE_ANTENNA_SWITCHING};
    s->srs_auto_set_count = 0;
    for (int u = 0; u < 3; u++) {
        if (!objs[u])
            continue;
        NrSrsAutoSet *set = &s->auto_sets[s->srs_auto_set_count];
        memset(set, 0, sizeof(*set));
        set->usage = usages[u];
        if (parse_auto_set(cell, b->rb_start, b->rb_count, set, objs[u], c_srs, m0) < 0)
            exit(1);
        if (set->usage == NR_SRS_USAGE_NON_CODEBOOK) {
            int n;
            if (json_get_int_range_opt(objs[u], "rsc_count", 1, 4, 4, &n) < 0) {
                print_json_error(objs[u]);
                exit(1);
            }
            s->ncb_rsc_count = (uint8_t)n;
            // Several resources need room side by side: 2 need at least two symbols in one slot,
            // and 3 or 4 need a second slot as well.
            if (n >= 2) {
                k_need = k_need > 2 ? k_need : 2;
                d = d > 2 ? d : 2;
            }
            if (n > 2) {
                z_need = 2;
                if (set->res_type == NR_SRS_APERIODIC)
                    error_exit1(objs[u], "Aperiodic SRS for more than 2 non-codebook SRS "
                                         "resources is not supported");
            }
        } else if (set->usage == NR_SRS_USAGE_ANTENNA_SWITCHING) {
            int x;
            if (json_get_bool_opt(objs[u], "allow_xTyR", 1, &x) < 0) {
                print_json_error(objs[u]);
                exit(1);
            }
            s->allow_xtyr = (uint8_t)x;
            // Plain assignments suffice here, because this set is handled last and 3 symbols in 2
            // slots is at least what any earlier set asked for.
            if (x) {
                k_need = 3;
                z_need = 2;
                d = 3;
            }
            cell->srs.ant_switching = 1;
        }
        // 3. The set's resource joins the allocator.
        TVK_ASSERT(nr_srs_allocator_update_res(&s->alloc, &set->res) == 0);
        s->srs_auto_set_count++;
    }
    // 4. SRS symbols over the first UL TDD period (10 slots in FDD).
    const int n20 = slots_20ms(cell);
    // The pattern is chosen over r_len slots and then repeated; w keeps the search within the 20
    // ms table.
    const int r_len = cell->is_tdd && cell->tdd.ul_period > 0 ? cell->tdd.ul_period : 10;
    const int w = r_len < n20 ? r_len : n20;
    uint8_t *sym = cell->srs.symbols;
    if (b->index == 0) {
        int n_symb;
        if (json_get_int_range_opt(ra, "n_symb", k_need, 4, d, &n_symb) < 0) {
            print_json_error(ra);
            exit(1);
        }
        memset(sym, 0, sizeof(cell->srs.symbols));
        int z = 0;
        // Takes the first z_need slots with enough UL symbols and leaves the rest at 0. With
        // antenna switching allowed and the default of 3 symbols, the first two such slots get 3
        // each.
        for (int i = 0; i < w && z < z_need; i++)
            if (cell->tdd.ul_symbs[i] >= n_symb) {
                sym[i] = (uint8_t)n_symb;
                z++;
            }
        if (z < z_need)
            config_error_exit("Need at least %d slots with at least %d UL symbols to fit SRS",
                              z_need, k_need);
        for (int i = r_len; i < n20; i++)
            sym[i] = sym[i % r_len];
        // Keeps the chosen pattern as readable text, such as "srs_symbols=[0,0,0,3,3]" for a
        // period of 5 slots. snprintf returns the length it wanted to write, so len can pass cap;
        // the loop then stops before cap - len could wrap, and the text is merely cut short.
        char *t = cell->srs.auto_text;
        const size_t cap = sizeof(cell->srs.auto_text);
        size_t len = (size_t)snprintf(t, cap, "srs_symbols=[");
        for (int i = 0; i < w && len < cap; i++)
            len += (size_t)snprintf(t + len, cap - len, i == w - 1 ? "%1d]" : "%1d,", sym[i]);
    } else {
        // Other BWPs cannot choose symbols of their own. They only check that the pattern set by
        // BWP 0 has enough slots with at least k_need symbols.
        int z = 0;
        for (int i = 0; i < w; i++)
            z += sym[i] >= k_need;
        if (z < z_need)
            config_error_exit("SRS definition for BWP %d shall fit in SRS symbols defined for "
                              "BWP 0",
                              b->bwp_id);
    }
    // 5. The allocator, then the carrier switching flag.
    if (nr_srs_allocator_init(cell->ul_mu, sym, &s->alloc) < 0)
        config_error_exit("must have at least SRS symbol (modify the srs_symbols parameter)");
    s->carrier_switching = (uint8_t)json_get_bool_opt_fatal(o, "srs_carrier_switching", 0);
}

// Entry point for one BWP; without an srs object it returns and leaves present unset. Parse BWP 0
// before the others, then call nr_bwp_srs_set_power once the PUSCH keys are read, and release
// everything with nr_bwp_srs_free.
void
nr_bwp_parse_srs(NrCell *cell, NrUlBwp *b, const JSONValue *bwp_obj)
{
    JSONValue *o;
    if (json_get_object_opt(bwp_obj, "srs", nullptr, &o) < 0)
        json_fatal(bwp_obj);
    if (!o)
        return;
    b->srs.present = 1;
    // The mere presence of resource_auto selects the automatic reader, which then refuses the
    // explicit keys.
    if (json_object_get(o, "resource_auto"))
        nr_parse_srs_auto(cell, b, o);
    else
        nr_parse_srs(cell, b, o);
}

// Runs after the PUSCH keys are parsed, since it copies their p0 and alpha. Each value is filled
// in separately, so a set with only alpha keeps it and still receives the PUSCH p0.
void
nr_bwp_srs_set_power(NrCell *cell, NrUlBwp *b)
{
    NrBwpSrs *s = &b->srs;
    for (int i = 0; i < s->n_sets; i++) {
        NrSrsResourceSet *set = &s->sets[i];
        if (!set->power_present)
            set->p0 = cell->pusch.p0_nominal_with_grant;
        if (!set->alpha_given)
            set->alpha = cell->pusch.alpha;
    }
    for (int i = 0; i < s->srs_auto_set_count; i++) {
        NrSrsAutoSet *set = &s->auto_sets[i];
        if (!set->power_present)
            set->p0 = cell->pusch.p0_nominal_with_grant;
        if (!set->alpha_given)
            set->alpha = cell->pusch.alpha;
    }
}

// Derives the port, resource and layer counts of the BWP from its SRS sets, so it needs the sets
// parsed and tx_config final. A set of the wanted usage is mandatory only if the cell requires
// SRS; otherwise the defaults of one port and one layer stay.
void
nr_bwp_srs_tx_scheme(NrCell *cell, NrUlBwp *b)
{
    const NrBwpSrs *s = &b->srs;
    const int want = b->tx_config == 0 ? NR_SRS_USAGE_CODEBOOK : NR_SRS_USAGE_NON_CODEBOOK;
    const bool required = cell->srs.srs_required;
    b->cb_srs_ports = 1;
    bool found = false;
    // The first explicit set with the wanted usage decides and later ones are ignored. The port
    // count comes from its first resource.
    for (int i = 0; i < s->n_sets && !found; i++) {
        const NrSrsResourceSet *set = &s->sets[i];
        if (set->usage != want)
            continue;
        found = true;
        b->ncb_srs_resources = set->n_res;
        if (want == NR_SRS_USAGE_CODEBOOK)
            b->cb_srs_ports = (uint8_t)port_counts[s->res[set->res_idx[0]].ports_idx];
    }
    // Automatic sets are left out of this check, as they have one of their own below.
    if (!found && required && s->srs_auto_set_count == 0)
        config_error_exit(want == NR_SRS_USAGE_CODEBOOK
                                  ? "a SRS resource set with codebook usage must be present"
                                  : "a SRS resource set with non-codebook usage must be present");
    b->auto_n_layer = 1;
    if (s->srs_auto_set_count > 0) {
        // Looking at the first automatic set is enough, since nr_parse_srs_auto stores antenna
        // switching after the other usages.
        if (s->auto_sets[0].usage == want) {
            if (want == NR_SRS_USAGE_CODEBOOK) {
                b->auto_n_layer = (uint8_t)port_counts[s->auto_sets[0].res.ports_idx];
            } else {
                const int n = s->ncb_rsc_count;
                // Each non-codebook resource has one port, so the layers are bounded by the
                // resource count and by the UL antennas: 4 resources with 2 antennas give 2
                // layers.
                b->auto_n_layer = (uint8_t)(n < cell->n_antenna_ul ? n : cell->n_antenna_ul);
            }
        } else if (required) {
            config_error_exit("SRS auto resource set with %s usage must be present",
                              want == NR_SRS_USAGE_CODEBOOK ? "codebook" : "non_codebook");
        }
    }
}

// Frees the allocator tables and the explicit lists, then zeroes the counts, so loops over
// resources or sets do nothing afterwards.
void
nr_bwp_srs_free(NrUlBwp *b)
{
    NrBwpSrs *s = &b->srs;
    nr_srs_allocator_free(&s->alloc);
    tvk_free(s->res);
    tvk_free(s->sets);
    s->res = nullptr;
    s->sets = nullptr;
    s->n_res = s->n_sets = 0;
}
