// NR cell services for the scheduler: free-RB runs and RBG selection against
// a brute-force model, the scheduling-list sort against a stable sort, UL
// precoding and SRI values against the TS 38.212 tables, the PDSCH DMRS
// choice against the DCI 1_1 antenna-port tables, NPN admission, the NR-NRB
// index against the XnAP enumeration and the transform-precoding RB counts.
#include "enb/nr_cell/nr_sched_svc.h"

#include "common/asn1.h"
#include "common/asn1/xnap.h"
#include "common/asn1_text.h"
#include "enb/nr_cell/nr_dl_bwp.h"
#include "libcutils/fifo.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

// RBG i of a BWP, per TS 38.214 5.1.2.2.1: the first RBG has
// P - start mod P RBs, the last (start + size) mod P when not 0.
std::vector<std::pair<int, int>>
model_rbgs(int start, int size, int p)
{
    // Works on absolute RB numbers and gives {first RB, length} pairs in ascending order. Start 3,
    // size 13, P 4 gives {3,1}, {4,4}, {8,4}, {12,4}.
    std::vector<std::pair<int, int>> v;
    int r = start;
    // A start already on a multiple of P gives first = P, a full RBG, and never a length of 0.
    int first = p - start % p;
    // A BWP smaller than its first RBG is one short RBG: start 0, size 2, P 4 gives only {0,2}.
    int len = std::min(first, size);
    while (r < start + size) {
        v.push_back({r, len});
        r += len;
        // Once the end is reached this becomes 0, but r then equals start + size and the loop
        // stops before an empty RBG is stored.
        len = std::min(p, start + size - r);
    }
    return v;
}

// Reference for nr_rbg_max_free_run. The result counts RBs, not RBGs, since RBGs at the edges can
// be shorter. Here @p used is indexed by absolute RB, and one used RB makes its whole RBG
// unusable.
int
model_max_run(const std::vector<std::pair<int, int>> &rbgs, const std::vector<bool> &used, int mode)
{
    auto free_rbg = [&](int i) {
        for (int r = rbgs[i].first; r < rbgs[i].first + rbgs[i].second; r++)
            if (used[r])
                return false;
        return true;
    };
    const int n = (int)rbgs.size();
    if (mode == 0) { // never restarts: all fully free RBGs
        int s = 0;
        for (int i = 0; i < n; i++)
            s += free_rbg(i) ? rbgs[i].second : 0;
        return s;
    }
    // Tries each RBG as the start of a window, so the result does not depend on any running state.
    if (mode == 2) { // best window of consecutive free RBGs
        int best = 0;
        for (int i = 0; i < n; i++) {
            int s = 0;
            for (int j = i; j < n && free_rbg(j); j++)
                s += rbgs[j].second;
            best = std::max(best, s);
        }
        return best;
    }
    // Mostly-free mode: s and u are the free and used RBs since the last restart. A used RBG is
    // bridged, without being counted in s, as long as s is at least 3 * u. With RBGs of 4 RBs, two
    // free ones then a used one give 8 < 12 and a restart; three free ones give 12, which is not
    // below 12, so the run goes on.
    int best = 0, s = 0, u = 0;
    for (int i = 0; i < n; i++) {
        if (free_rbg(i)) {
            s += rbgs[i].second;
            best = std::max(best, s);
        } else {
            // The full RBG length counts as used, even if only one of its RBs is taken.
            u += rbgs[i].second;
            if (s < 3 * u)
                s = u = 0;
        }
    }
    return best;
}

// RB occupancy in the form the tested functions read: RB r is bit r mod 64 of word r / 64, so RB
// 70 is bit 6 of word 1. Five words hold RBs 0 to 319.
struct Bitmap {
    uint64_t w[5] = {};
    void set(int r)
    {
        w[r >> 6] |= 1ull << (r & 63);
    }
};

} // namespace

TEST(NrSchedSvc, RbgLayoutWithShortFirstRbg)
{
    NrRbgConfig c;
    nr_rbg_config_init(&c, 3, 13, 0, nullptr); // 13 RBs: P = 2 with config 1
    // a hand layout: start 3, P 4, boundary 0
    c.bwp_start = 3;
    // The end is exclusive: 16 - 3 gives the 13 RBs.
    c.bwp_end = 16;
    c.rbg_size = 4;
    c.rbg_start = 0;
    c.rbg_count = 4;
    int f, e;
    // RBG 0 would span RBs 0 to 3 but is cut at the BWP start, which leaves only RB 3. The
    // returned end is exclusive too.
    nr_rbg_bounds(&c, 0, &f, &e);
    EXPECT_EQ(f, 3);
    EXPECT_EQ(e, 4);
    nr_rbg_bounds(&c, 3, &f, &e);
    EXPECT_EQ(f, 12);
    EXPECT_EQ(e, 16);
    Bitmap m;
    // With nothing used, the run is the whole BWP: 1 + 4 + 4 + 4 RBs.
    EXPECT_EQ(nr_rbg_max_free_run(m.w, &c, NR_RBG_MODE_CONTIG), 13);
    // Starts at a count no selection can give, so the check below proves that the call wrote it.
    int n = -1;
    // wanted 1 from RBG 0 up: only the one-RB RBG 0 (bit count - 1)
    EXPECT_EQ(nr_rbg_select(&n, m.w, &c, 1, 0, NR_RBG_MODE_CONTIG, 100), 0x8u);
    EXPECT_EQ(n, 1);
}

TEST(NrSchedSvc, MostlyFreeModeExample)
{
    NrRbgConfig c{};
    c.bwp_start = 0;
    c.bwp_end = 16;
    c.rbg_size = 4;
    c.rbg_start = 0;
    c.rbg_count = 4;
    Bitmap m;
    // RB 9 lies in RBG 2, RBs 8 to 11, so that RBG is lost as a whole.
    m.set(9); // RBG 2 partly used
    // RBGs 0 and 1 give 8 free RBs. RBG 2 adds 4 used ones, 8 < 3 * 4 restarts the run, and RBG 3
    // alone reaches only 4.
    EXPECT_EQ(nr_rbg_max_free_run(m.w, &c, NR_RBG_MODE_MOSTLY), 8);
    EXPECT_EQ(nr_rbg_max_free_run(m.w, &c, NR_RBG_MODE_SKIP), 12);
    EXPECT_EQ(nr_rbg_max_free_run(m.w, &c, NR_RBG_MODE_CONTIG), 8);
    int n = -1;
    // from the top: RBG 3, then RBG 2 used resets (4 < 12), RBG 1, RBG 0
    EXPECT_EQ(nr_rbg_select(&n, m.w, &c, 8, 1, NR_RBG_MODE_MOSTLY, 100), 0xCu);
    // RBG i is bit count - 1 - i of the mask, so 0xC is RBGs 0 and 1. RBG 3 was dropped at the
    // restart and is neither in the mask nor in the count.
    EXPECT_EQ(n, 8);
    // skip mode keeps RBG 3
    EXPECT_EQ(nr_rbg_select(&n, m.w, &c, 8, 1, NR_RBG_MODE_SKIP, 100), 0x5u);
    // Mask 0x5 is RBGs 1 and 3, the first two free ones from the top, with 4 RBs each.
    EXPECT_EQ(n, 8);
    // not enough: nothing
    EXPECT_EQ(nr_rbg_select(&n, m.w, &c, 9, 0, NR_RBG_MODE_CONTIG, 100), 0u);
    // The longest contiguous run is 8 RBs, so a request for 9 fails as a whole: no partial mask,
    // and the count is set to 0.
    EXPECT_EQ(n, 0);
    // the maximum stops the walk with what is chosen
    EXPECT_EQ(nr_rbg_select(&n, m.w, &c, 12, 0, NR_RBG_MODE_SKIP, 6), 0x8u);
    // RBG 0 gives 4 RBs; RBG 1 would raise that to 8, above the limit of 6. The result stays short
    // of the 12 wanted RBs, yet it is not cleared as in the case before.
    EXPECT_EQ(n, 4);
}

TEST(NrSchedSvc, FreeRunAndSelectAgainstModel)
{
    // The fixed seed and plain modulo make each run test the same cases, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 3000; iter++) {
        // Start is at most 39 and size at most 230, so the highest RB is 268, within the 320 that
        // Bitmap and the used flags hold.
        const int start = (int)(rng() % 40);
        const int size = 1 + (int)(rng() % 230);
        NrRbgConfig c;
        const int count = nr_rbg_config_init(&c, start, size, (int)(rng() % 2), nullptr);
        // The RBG size comes from the config under test, so this compares the layout that follows
        // from P, not the choice of P itself.
        const auto rbgs = model_rbgs(start, size, c.rbg_size);
        ASSERT_EQ((int)rbgs.size(), count);
        for (int i = 0; i < count; i++) {
            int f, e;
            nr_rbg_bounds(&c, i, &f, &e);
            ASSERT_EQ(f, rbgs[i].first);
            ASSERT_EQ(e - f, rbgs[i].second);
        }
        Bitmap m;
        std::vector<bool> used(320, false);
        // Each RB is used with probability density / 40, from 0 up to 9 / 40. A density of 0 gives
        // a fully free BWP.
        const int density = (int)(rng() % 10);
        for (int r = start; r < start + size; r++)
            if ((int)(rng() % 40) < density) {
                // The bitmap and the model's flags must change together, or the two sides would be
                // compared on different occupancy.
                m.set(r);
                used[r] = true;
            }
        for (int mode = 0; mode < 3; mode++) {
            const int run = nr_rbg_max_free_run(m.w, &c, mode);
            ASSERT_EQ(run, model_max_run(rbgs, used, mode)) << "mode " << mode;
            // The selection returns a 32-bit mask with one bit per RBG, so layouts with more RBGs
            // are checked for the run length only.
            if (run == 0 || count > 32)
                continue;
            // Between 1 and the longest run, so a selection must exist and a mask of 0 is an
            // error.
            const int wanted = 1 + (int)(rng() % run);
            // the mostly-free walk depends on its direction: the model runs upwards
            const int dir = mode == NR_RBG_MODE_MOSTLY ? 0 : (int)(rng() % 2);
            // The limit of 1000 passed below is above any BWP size drawn here, so it never cuts a
            // selection short.
            int n = -1;
            const uint32_t bits = nr_rbg_select(&n, m.w, &c, wanted, dir, mode, 1000);
            ASSERT_NE(bits, 0u) << "mode " << mode << " wanted " << wanted;
            // Start values that the first selected RBG replaces: lo ends as the lowest and hi as
            // the highest index taken.
            int sum = 0, lo = count, hi = -1;
            for (int i = 0; i < count; i++)
                if (bits >> (count - 1 - i) & 1) {
                    // Holds in mostly-free mode as well: a used RBG may be bridged, but its bit
                    // must stay clear.
                    for (int r = rbgs[i].first; r < rbgs[i].first + rbgs[i].second; r++)
                        ASSERT_FALSE(used[r]);
                    sum += rbgs[i].second;
                    lo = std::min(lo, i);
                    hi = std::max(hi, i);
                }
            EXPECT_EQ(n, sum);
            EXPECT_GE(n, wanted);
            if (mode == 2) { // contiguous
                // Adds up every RBG between the lowest and highest selected. Each has at least one
                // RB, so the sums match only if there is no gap.
                int span = 0;
                for (int i = lo; i <= hi; i++)
                    span += rbgs[i].second;
                EXPECT_EQ(span, sum);
            }
            // the last RBG taken is needed: without it the wanted count is not met
            const int last = dir ? lo : hi;
            // An upward walk ends at the highest index, a downward one at the lowest. With 5 RBs
            // wanted and RBGs of 4, two RBGs pass as 8 - 4 < 5, while a third would fail as 12 - 4
            // is not below 5.
            EXPECT_LT(sum - rbgs[last].second, wanted);
        }
    }
}

// The range is given as first RB and length. RBs 60 to 69 stop just before the used RB 70 and
// cross from the first 64-bit word into the second; one more RB hits it. An empty range is free
// even when it starts on a used RB.
TEST(NrSchedSvc, PrbRangeFree)
{
    Bitmap m;
    m.set(70);
    EXPECT_EQ(nr_prb_range_is_free(m.w, 60, 10), 1);
    EXPECT_EQ(nr_prb_range_is_free(m.w, 60, 11), 0);
    EXPECT_EQ(nr_prb_range_is_free(m.w, 70, 0), 1);
    EXPECT_EQ(nr_prb_range_is_free(m.w, 70, 1), 0);
}

TEST(NrSchedSvc, ListSortMatchesStableSortOfReversed)
{
    // The lowest class comes first, whatever its metric; within a class the highest metric comes
    // first.
    NrSchedListEntry in[3] = {{0, 1, 0.5f, nullptr}, {0, 0, 0.1f, nullptr}, {0, 1, 0.9f, nullptr}};
    NrSchedListEntry out[3], scratch[3];
    nr_sched_list_sort(out, in, 3, scratch);
    EXPECT_EQ(out[0].prio_class, 0);
    EXPECT_FLOAT_EQ(out[1].metric, 0.9f);
    EXPECT_FLOAT_EQ(out[2].metric, 0.5f);

    std::mt19937 rng(3);
    for (int n : {1, 2, 5, 17, 64, 333}) {
        // The flags carry the input index, so the comparison shows the order of equal entries too.
        // Three classes and four metrics make only 12 different keys, so the longer lists must
        // contain ties.
        std::vector<NrSchedListEntry> v(n), o(n), s(n);
        for (int i = 0; i < n; i++)
            v[i] = {(uint32_t)i, (uint16_t)(rng() % 3), (float)(rng() % 4) * 0.25f, nullptr};
        // Read as a signed 16-bit number this would be -1 and sort to the front instead of last.
        v[0].prio_class = 0xFFFF; // compared unsigned
        nr_sched_list_sort(o.data(), v.data(), n, s.data());
        // Sorting the reversed input stably puts the later of two equal entries first: inputs 0
        // and 1 with the same key come out as 1, 0. The copy is made before the in-place sort
        // overwrites v.
        std::vector<NrSchedListEntry> ref(v.rbegin(), v.rend());
        std::stable_sort(ref.begin(), ref.end(), [](const auto &a, const auto &b) {
            return a.prio_class != b.prio_class ? a.prio_class < b.prio_class : a.metric > b.metric;
        });
        for (int i = 0; i < n; i++)
            ASSERT_EQ(o[i].flags, ref[i].flags) << n << " at " << i;
        // in place
        nr_sched_list_sort(v.data(), v.data(), n, s.data());
        for (int i = 0; i < n; i++)
            ASSERT_EQ(v[i].flags, ref[i].flags);
    }
}

// TS 38.212 Table 7.3.1.1.2-2 (4 ports, transform precoding disabled,
// maxRank 2..4): {value, layers, TPMI}, by codebook subset.
TEST(NrSchedSvc, UlPrecodeInfoValue)
{
    const NrUlPrecodeEntry *t4 = nr_get_ul_precode_info_table(4, 0, 4, 0);
    struct Row {
        int value, layers, tpmi, subset_min;
    };
    // subset_min: 2 non-coherent rows, 1 partial, 0 fully coherent
    const Row rows[] = {{0, 1, 0, 2},   {3, 1, 3, 2},   {4, 2, 0, 2},   {9, 2, 5, 2},
                        {10, 3, 0, 2},  {11, 4, 0, 2},  {12, 1, 4, 1},  {19, 1, 11, 1},
                        {20, 2, 6, 1},  {27, 2, 13, 1}, {28, 3, 1, 1},  {29, 3, 2, 1},
                        {30, 4, 1, 1},  {31, 4, 2, 1},  {32, 1, 12, 0}, {47, 1, 27, 0},
                        {48, 2, 14, 0}, {55, 2, 21, 0}, {56, 3, 3, 0},  {59, 3, 6, 0},
                        {60, 4, 3, 0},  {61, 4, 4, 0}};
    // A row is found only while the limit does not exceed its subset_min: value 12 is returned for
    // limits 0 and 1, and limit 2 gives -1.
    for (const Row &r : rows)
        for (int limit = 0; limit <= 2; limit++)
            EXPECT_EQ(nr_get_ul_precode_info_value(t4, r.layers, r.tpmi, limit),
                      limit <= r.subset_min ? r.value : -1)
                    << r.layers << " layers TPMI " << r.tpmi << " limit " << limit;
    // No row has TPMI 7 with 3 layers, so even the unrestricted search fails.
    EXPECT_EQ(nr_get_ul_precode_info_value(t4, 3, 7, 0), -1);
    // Table 7.3.1.1.2-4 (2 ports, maxRank 2)
    const NrUlPrecodeEntry *t2 = nr_get_ul_precode_info_table(2, 0, 2, 0);
    // Each row is {value, layers, TPMI}.
    const int v2[][3] = {{0, 1, 0}, {1, 1, 1}, {2, 2, 0}, {3, 1, 2},
                         {6, 1, 5}, {7, 2, 1}, {8, 2, 2}};
    for (const auto &r : v2)
        EXPECT_EQ(nr_get_ul_precode_info_value(t2, r[1], r[2], 0), r[0]);
    // The same pair gave value 7 above without a limit; limit 2 hides that row.
    EXPECT_EQ(nr_get_ul_precode_info_value(t2, 2, 1, 2), -1);
}

// SRI order of TS 38.212 Tables 7.3.1.1.2-28 to -31: single resources, then
// pairs, triples and all four, each in lexicographic order.
TEST(NrSchedSvc, SriValue)
{
    // Resources {0, 1} with at most one allowed are narrowed to {1}, the higher one, whose value
    // is 1.
    EXPECT_EQ(nr_get_sri_value(3, 1, 0x3, 1), 1);
    for (int n = 2; n <= 4; n++) {
        // For N = 4 this gives values 0 to 3 for single resources, 4 to 9 for pairs, 10 to 13 for
        // triples and 14 for all four.
        std::vector<uint32_t> order;
        for (int k = 1; k <= n; k++) {
            // Starting with the ones in front and stepping to the previous permutation visits the
            // sets in lexicographic order: 1100, 1010, 1001, 0110 is {0,1}, {0,2}, {0,3}, {1,2}.
            std::vector<int> sel(n, 0);
            std::fill(sel.begin(), sel.begin() + k, 1);
            do {
                uint32_t b = 0;
                for (int i = 0; i < n; i++)
                    b |= sel[i] ? 1u << i : 0;
                order.push_back(b);
            } while (std::prev_permutation(sel.begin(), sel.end()));
        }
        for (int i = 0; i < (int)order.size(); i++)
            EXPECT_EQ(nr_get_sri_value(n, n, order[i], 1), i) << "N " << n;
    }
    EXPECT_EQ(nr_get_sri_value(4, 4, 0x1, 3), 10); // widened to {0, 1, 2}
    EXPECT_EQ(nr_get_sri_value(4, 2, 0xF, 1), 9);  // narrowed to {2, 3}
    EXPECT_EQ(nr_get_sri_value(1, 1, 0x1, 1), 0);
    // An empty resource mask gives value 0, whereas a resource count of 5 is refused with -1.
    EXPECT_EQ(nr_get_sri_value(4, 4, 0, 1), 0);
    EXPECT_EQ(nr_get_sri_value(5, 4, 0x1, 1), -1);
}

TEST(NrSchedSvc, PdschDmrsFallback)
{
    NrPdschDmrsChoice d;
    // The fallback kind needs neither a DMRS config nor layer limits, so both pointers may be null
    // here.
    nr_pdsch_dmrs_choose(&d, NR_DCI_KIND_FALLBACK, nullptr, 2, 1, 1, nullptr);
    EXPECT_EQ(d.n_layer, 1);
    EXPECT_EQ(d.n_cdm_no_data, 1);
    EXPECT_EQ(d.add_pos, 0);
    nr_pdsch_dmrs_choose(&d, NR_DCI_KIND_FALLBACK, nullptr, 7, 1, 1, nullptr);
    EXPECT_EQ(d.n_cdm_no_data, 2);
    EXPECT_EQ(d.add_pos, 1);
    nr_pdsch_dmrs_choose(&d, NR_DCI_KIND_FALLBACK, nullptr, 12, 0, 1, nullptr);
    EXPECT_EQ(d.add_pos, 2);
    EXPECT_EQ(d.ports[0], 0);
    EXPECT_EQ(d.dmrs_len, 1);
    EXPECT_EQ(d.scid, 0);
}

// Every layer count gives a row of the DCI 1_1 antenna-port tables of
// TS 38.212 7.3.1.2.2 (maxLength 2).
TEST(NrSchedSvc, PdschDmrsLayoutIsSignalable)
{
    for (int type = 0; type <= 1; type++)
        for (int l = 1; l <= (type ? 8 : 8); l++) {
            // The layout fills the DMRS length, CDM group count and ports, and the lookup must
            // find a row with exactly these. The type is zero-based: 1 stands for DMRS type 2.
            NrPdschDmrsChoice d{};
            nr_pdsch_dmrs_layout(&d, l, type);
            EXPECT_GE(find_dl_dci_ant_port(type, 2, d.dmrs_len, d.n_cdm_no_data, l, d.ports), 0)
                    << "type " << type + 1 << " layers " << l;
        }
    NrPdschDmrs cfg{};
    cfg.type = 1;
    cfg.add_pos = 1;
    // A value that is easy to recognise, to show that the choice takes its scrambling ID from the
    // config.
    cfg.scid[0] = 77;
    NrPdschLayerLimits lim{};
    lim.ue_max_layers = 4;
    lim.cell_n_ant = 2;
    NrPdschDmrsChoice d;
    nr_pdsch_dmrs_choose(&d, 1, &cfg, 12, 0, 1, &lim);
    // The smaller limit wins: the UE allows 4 layers, but the cell has 2 antennas.
    EXPECT_EQ(d.n_layer, 2);
    EXPECT_EQ(d.dmrs_type, 1);
    EXPECT_EQ(d.add_pos, 1);
    EXPECT_EQ(d.scid, 77);
    lim.cell_n_ant = 8;
    // With 8 antennas the fixed rank decides. Three layers of DMRS type 2 on one symbol need ports
    // from two CDM groups, hence the count of 2 below.
    lim.fixed_rank = 3;
    nr_pdsch_dmrs_choose(&d, 1, &cfg, 12, 0, 1, &lim);
    EXPECT_EQ(d.n_layer, 3);
    EXPECT_EQ(d.n_cdm_no_data, 2);
    // This flag takes precedence over the fixed rank of 3, which is still set, and brings the
    // choice down to one layer.
    lim.dl_mode2 = 1;
    nr_pdsch_dmrs_choose(&d, 1, &cfg, 12, 0, 1, &lim);
    EXPECT_EQ(d.n_layer, 1);
    lim = {};
    // Six layers are asked for, but the result is held at 4, on ports 0 to 3 with a single DMRS
    // symbol.
    lim.n_layer_fixed = 6;
    nr_pdsch_dmrs_choose(&d, 1, &cfg, 12, 0, 1, &lim);
    EXPECT_EQ(d.n_layer, 4);
    EXPECT_EQ(d.dmrs_len, 1);
    EXPECT_EQ(d.ports[3], 3);
}

TEST(NrSchedSvc, NpnAdmission)
{
    PlmnIdentity id{};
    int flag = -1, codes[2] = {0, 0};
    // A cell identity without NIDs or CAG ids admits a UE that sends no NPN request at all.
    EXPECT_EQ(nr_npn_check_allowed(nullptr, &id, &flag, codes), 1);
    id.nid_count = 1;
    id.nids[0] = 0x123456789ull;
    // As soon as a NID is listed, a missing request is refused, and the flag and both codes are
    // written.
    EXPECT_EQ(nr_npn_check_allowed(nullptr, &id, &flag, codes), 0);
    EXPECT_EQ(codes[0], 49);
    EXPECT_EQ(codes[1], 57);
    EXPECT_EQ(flag, 0);
    NrNpnRequest r{};
    r.kind = 1;
    r.nid = 0x123456789ull;
    EXPECT_EQ(nr_npn_check_allowed(&r, &id, &flag, codes), 1);
    // One above the listed NID: the whole value must match.
    r.nid++;
    EXPECT_EQ(nr_npn_check_allowed(&r, &id, &flag, codes), 0);
    uint32_t cags[] = {5, 9};
    // Clears the NID left from the case before, so only the CAG fields count from here on.
    r = {};
    r.kind = 2;
    r.cag_ids = cags;
    r.n_cag_ids = 2;
    EXPECT_EQ(nr_npn_check_allowed(&r, &id, &flag, codes), 1); // no CAG ids listed
    // The same request is now refused, because a CAG-only UE needs a matching CAG id and the cell
    // lists none.
    r.cag_only = 1;
    EXPECT_EQ(nr_npn_check_allowed(&r, &id, &flag, codes), 0);
    EXPECT_EQ(codes[0], 50);
    EXPECT_EQ(flag, 1);
    id.cag_id_count = 1;
    // Matches the second of the UE's ids {5, 9}, so the check must look past the first one.
    id.cag_ids[0] = 9;
    EXPECT_EQ(nr_npn_check_allowed(&r, &id, &flag, codes), 1);
}

TEST(NrSchedSvc, MeasListUpdate)
{
    NrMeasList l{};
    // Three values of 15 for an unknown key add no entry.
    nr_meas_list_update(&l, 7, 15, 15, 15);
    EXPECT_EQ(l.count, 0);
    nr_meas_list_update(&l, 7, 1, 2, 3);
    nr_meas_list_update(&l, 8, 1, 2, 3);
    // Key 7 is already present, so its entry is overwritten in place: the count stays 2, and entry
    // 0 takes the new last value 6.
    nr_meas_list_update(&l, 7, 4, 5, 6);
    ASSERT_EQ(l.count, 2);
    EXPECT_EQ(l.e[0].v8, 6);
    // Forty new keys are more than the list can take; the count must stop at the maximum.
    for (int k = 0; k < 40; k++)
        nr_meas_list_update(&l, 100 + k, 0, 0, 0);
    EXPECT_EQ(l.count, NR_MEAS_LIST_MAX);
}

// The NRNRB enumeration names from the XnAP descriptors: the index of the
// smallest RB count not below n.
TEST(NrSchedSvc, NrNrbIndexAgainstXnapEnumeration)
{
    std::vector<int> counts;
    // Walks the enumeration upwards until a value has no name. The check on v at the end of the
    // body bounds the loop if the encoder never fails.
    for (uint32_t v = 0;; v++) {
        char *text = nullptr;
        Xnap_NRNRB e = v;
        if (asn1_gser_encode_default(&text, asn1_type_xnap_NRNRB, &e) < 0 || !text)
            break;
        std::string s(text);
        // Freed right after the copy into s, so a failed assertion below does not leak the text.
        asn1_free(text);
        ASSERT_EQ(s.rfind("nrb", 0), 0u) << s;
        counts.push_back(std::stoi(s.substr(3)));
        if (v > 100)
            break;
    }
    ASSERT_GE(counts.size(), 41u);
    for (int n = 1; n <= 300; n++) {
        // Searches all names because they are not in ascending order: 12 RBs map to index 40,
        // while 11 RBs map to index 0.
        int best = -1;
        for (int i = 0; i < (int)counts.size(); i++)
            if (counts[i] >= n && (best < 0 || counts[i] < counts[best]))
                best = i;
        if (best < 0)
            best = 28;
        // Where no name is large enough, the expected index is 28, the same as for 272 RBs.
        EXPECT_EQ(nr_get_nrnrb_index(n), best) << n << " RBs";
    }
    EXPECT_EQ(nr_get_nrnrb_index(100), 14);
    EXPECT_EQ(nr_get_nrnrb_index(270), 27);
    EXPECT_EQ(nr_get_nrnrb_index(11), 0);
    EXPECT_EQ(nr_get_nrnrb_index(12), 40);
    EXPECT_EQ(nr_get_nrnrb_index(272), 28);
}

TEST(NrSchedSvc, TransformPrecodingRbCounts)
{
    // True for numbers of the form 2^a * 3^b * 5^c, the RB counts allowed with transform
    // precoding. 270 = 2 * 27 * 5 passes; 7 does not.
    auto is235 = [](int n) {
        for (int p : {2, 3, 5})
            while (n % p == 0)
                n /= p;
        return n == 1;
    };
    std::vector<int> good;
    for (int n = 1; n <= 400; n++)
        if (is235(n))
            good.push_back(n);
    for (int n = 1; n <= 275; n++) {
        int lo = 0, best = 0, bd = 1 << 30;
        // The list ascends, so lo ends as the largest allowed count not above n. The strict
        // comparison keeps the lower of two equally near counts, and counts above 275 are never
        // taken as nearest.
        for (int g : good) {
            if (g <= n)
                lo = g;
            if (g <= 275 && std::abs(g - n) < bd) {
                bd = std::abs(g - n);
                best = g;
            }
        }
        EXPECT_EQ(nr_tp_rb_floor(n), lo) << n;
        EXPECT_EQ(nr_tp_rb_nearest(n), best) << n;
    }
    EXPECT_EQ(nr_tp_rb_nearest(275), 270);
    EXPECT_EQ(nr_tp_rb_nearest(7), 6); // tie 6 / 8: the lower
    EXPECT_EQ(nr_tp_rb_floor(0), 0);
    // Above 275 the floor is 0, not the next lower count 270.
    EXPECT_EQ(nr_tp_rb_floor(276), 0);
}

TEST(NrSchedSvc, CallbacksAndComparators)
{
    // The counter stands at 2 of 3, so the first step wraps to 0 and the second gives 1.
    NrCounter c{2, 3};
    EXPECT_EQ(nr_counter_step(&c), 0u);
    EXPECT_EQ(nr_counter_step(&c), 1u);
    uint8_t st = 1;
    nr_srs_state_advance(&st);
    EXPECT_EQ(st, 2);
    // State 2 is final: a further step leaves it unchanged.
    nr_srs_state_advance(&st);
    EXPECT_EQ(st, 2);
    nr_timer_cb_nop(nullptr);
    uint32_t k[] = {5, 1, 3};
    qsort(k, 3, sizeof(k[0]), nr_cmp_u32_key);
    EXPECT_EQ(k[0], 1u);
    EXPECT_EQ(k[2], 5u);
    NrKeyPair p[] = {{1, 0}, {0, 0}, {9, 2}};
    // {1,0} vs {9,2}: second keys 0 < 2
    EXPECT_LT(nr_cmp_key_pair(&p[0], &p[2]), 0);
    // The second keys are equal here, so the first keys decide: 1 > 0.
    EXPECT_GT(nr_cmp_key_pair(&p[0], &p[1]), 0);
    EXPECT_EQ(nr_bwp_inactivity_timer_ms(0), 2);
    EXPECT_EQ(nr_bwp_inactivity_timer_ms(20), 2560);
    // Index 20 is the last valid one; the next gives -1 instead of a time.
    EXPECT_EQ(nr_bwp_inactivity_timer_ms(21), -1);
}

// Jobs shared by four users each, released from four threads at once:
// every index comes back to the pool exactly once, after its last user.
TEST(NrSchedSvc, JobReleaseGivesBackOnLastUser)
{
    constexpr int kJobs = 256, kUsers = 4;
    LteFifo *fifo = lff_create(kJobs, -1);
    ASSERT_NE(fifo, nullptr);
    std::vector<NrJobRef> jobs(kJobs);
    for (int i = 0; i < kJobs; i++)
        jobs[i] = NrJobRef{kUsers, i, fifo};
    // One user alone: three references left, nothing given back.
    EXPECT_EQ(nr_job_release(&jobs[0]), kUsers - 1);
    int v = -1;
    // The pool must still be empty, because an index is pushed only when the last reference goes.
    EXPECT_EQ(lff_pop(fifo, &v), 0);
    // The threads touch the same counters at the same time, so a count that is not atomic could
    // lose a release or give an index back twice.
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; u++)
        users.emplace_back([&jobs, u] {
            // the first job has one user fewer: its first release is done
            for (int i = 0; i < kJobs; i++)
                if (i != 0 || u != 0)
                    nr_job_release(&jobs[i]);
        });
    // All releases must be finished before the pool is drained, since the loop below stops at the
    // first empty pop.
    for (std::thread &t : users)
        t.join();
    std::vector<int> seen(kJobs, 0);
    int n = 0;
    while (lff_pop(fifo, &v)) {
        // Checked before the value is used as an index into seen.
        ASSERT_GE(v, 0);
        ASSERT_LT(v, kJobs);
        seen[v]++;
        n++;
    }
    EXPECT_EQ(n, kJobs);
    for (int i = 0; i < kJobs; i++) {
        EXPECT_EQ(seen[i], 1) << i;
        EXPECT_EQ(jobs[i].ref_count, 0) << i;
    }
    lff_free(fifo);
}

// CCE to RB mapping of TS 38.211 7.3.2.2, written out here: REG bundle j of
// the CORESET's frequency-ordered bundles is f(j) (identity when not
// interleaved; else x = cR + r, f(x) = (rC + c + n_shift) mod (N / L),
// C = N / (L R)); CCE i takes bundles f(6i/L) .. f(6i/L + 6/L - 1).
TEST(NrSchedSvc, CoresetCceMarkAgainstModel)
{
    struct Case {
        int start, n_rb, duration, l, interleaved, r, shift;
    };
    const Case cases[] = {{6, 48, 1, 6, 0, 2, 0},
                          {12, 96, 2, 6, 1, 2, 5},
                          {0, 24, 3, 6, 1, 3, 1},
                          {30, 72, 2, 2, 1, 6, 7},
                          {0, 48, 1, 2, 1, 2, 0}};
    for (const Case &k : cases) {
        NrCoreset c{};
        c.start_symb = 1;
        c.n_ranges = 1;
        c.ranges[0] = {(int16_t)k.start, (int16_t)k.n_rb};
        c.n_rb = (int16_t)k.n_rb;
        c.duration = (uint8_t)k.duration;
        c.interleaved = (uint8_t)k.interleaved;
        c.reg_bundle_size = (uint8_t)k.l;
        c.interleaver_size = (uint8_t)k.r;
        c.shift_index = (int16_t)k.shift;
        // Derives the remaining fields, such as the CCE count checked below, so it must come after
        // all the settings.
        nr_coreset_final_init(&c);
        const int n_reg = k.n_rb * k.duration;
        const int n_bundle = n_reg / k.l;
        // RBs per REG bundle, as a bundle spans all symbols of the CORESET. The second case has 96
        // * 2 = 192 REGs, 32 bundles of 3 RBs each and 32 CCEs.
        const int per = k.l / k.duration;
        ASSERT_EQ(c.n_cce, n_reg / 6);
        std::vector<int> f(n_bundle);
        for (int x = 0; x < n_bundle; x++) {
            if (!k.interleaved) {
                f[x] = x;
            } else {
                // In the second case C is 32 / 2 = 16, so x = 1 has row 1 and column 0 and goes to
                // bundle 16 + 0 + 5 = 21, which is RBs 75 to 77.
                const int cc = n_bundle / k.r, rr = x % k.r, col = x / k.r;
                f[x] = (rr * cc + col + k.shift) % n_bundle;
            }
        }
        std::vector<uint16_t> map(300, 0);
        // One bit per symbol, shifted by the start symbol 1 set above: a duration of 2 gives 0x6,
        // symbols 1 and 2.
        const uint16_t bits = (uint16_t)(((1u << k.duration) - 1) << 1);
        for (int cce = 0; cce < c.n_cce; cce++) {
            std::vector<uint16_t> one(300, 0);
            nr_coreset_mark_cces(one.data(), &c, cce, 1, 1);
            std::vector<uint16_t> want(300, 0);
            // With bundles of 2 REGs, CCE 1 takes x = 3, 4 and 5; with bundles of 6 REGs, each CCE
            // is a single bundle.
            for (int b = cce * 6 / k.l; b < (cce + 1) * 6 / k.l; b++)
                for (int q = 0; q < per; q++)
                    want[k.start + f[b] * per + q] = bits;
            // Compares the whole map, so a mark outside the CCE fails just like a missing one.
            ASSERT_EQ(one, want) << "CCE " << cce << " L " << k.l << " R " << k.r;
            nr_coreset_mark_cces(map.data(), &c, cce, 1, 1);
        }
        // all CCEs cover the CORESET exactly; clearing a range leaves the rest
        for (int rb = 0; rb < 300; rb++)
            ASSERT_EQ(map[rb], rb >= k.start && rb < k.start + k.n_rb ? bits : 0) << rb;
        // The last argument 0 clears the marks, here for all CCEs in one call.
        nr_coreset_mark_cces(map.data(), &c, 0, c.n_cce, 0);
        for (int rb = 0; rb < 300; rb++)
            ASSERT_EQ(map[rb], 0) << rb;
        // out-of-range CCEs are ignored
        nr_coreset_mark_cces(map.data(), &c, c.n_cce, 4, 1);
        // CCEs -3 and -2 lie wholly below the CORESET. The map is all zero at this point, so any
        // stray mark would show.
        nr_coreset_mark_cces(map.data(), &c, -3, 2, 1);
        for (int rb = 0; rb < 300; rb++)
            ASSERT_EQ(map[rb], 0) << rb;
    }
}
