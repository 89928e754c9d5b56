// E-UTRA and NR band tables, channel numbering and custom bands.
#include "common/band.h"

#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <string.h>

// E-UTRA operating bands and channel numbers, TS 36.101 Tables 5.5-1 and
// 5.7.3-1 (bands 253 to 256: the satellite bands of TS 36.102). Frequencies
// in 100 kHz.
static constexpr LteBand lte_band_table[] = {
        {1, 21100, 0, 599, 19200, 18000, 18599, 0},
        {2, 19300, 600, 1199, 18500, 18600, 19199, 0},
        {3, 18050, 1200, 1949, 17100, 19200, 19949, 0},
        {4, 21100, 1950, 2399, 17100, 19950, 20399, 0},
        {5, 8690, 2400, 2649, 8240, 20400, 20649, 0},
        {6, 8750, 2650, 2749, 8300, 20650, 20749, 0},
        {7, 26200, 2750, 3449, 25000, 20750, 21449, 0},
        {8, 9250, 3450, 3799, 8800, 21450, 21799, 0},
        {9, 18449, 3800, 4149, 17499, 21800, 22149, 0},
        {10, 21100, 4150, 4749, 17100, 22150, 22749, 0},
        {11, 14759, 4750, 4949, 14279, 22750, 22949, 0},
        {12, 7290, 5010, 5179, 6990, 23010, 23179, 0},
        {13, 7460, 5180, 5279, 7770, 23180, 23279, 0},
        {14, 7580, 5280, 5379, 7880, 23280, 23379, 0},
        {17, 7340, 5730, 5849, 7040, 23730, 23849, 0},
        {18, 8600, 5850, 5999, 8150, 23850, 23999, 0},
        {19, 8750, 6000, 6149, 8300, 24000, 24149, 0},
        {20, 7910, 6150, 6449, 8320, 24150, 24449, 0},
        {21, 14959, 6450, 6599, 14479, 24450, 24599, 0},
        {22, 35100, 6600, 7399, 34100, 24600, 25399, 0},
        {23, 21800, 7500, 7699, 20000, 25500, 25699, 0},
        {24, 15250, 7700, 8039, 16265, 25700, 26039, 0},
        {25, 19300, 8040, 8689, 18500, 26040, 26689, 0},
        {26, 8590, 8690, 9039, 8140, 26690, 27039, 0},
        {27, 8520, 9040, 9209, 8070, 27040, 27209, 0},
        {28, 7580, 9210, 9659, 7030, 27210, 27659, 0},
        {29, 7170, 9660, 9769, 0, 0, 0, 0},
        {30, 23500, 9770, 9869, 23050, 27660, 27759, 0},
        {31, 4625, 9870, 9919, 4525, 27760, 27809, 0},
        {32, 14520, 9920, 10359, 0, 0, 0, 0},
        {33, 19000, 36000, 36199, 19000, 36000, 36199, 0},
        {34, 20100, 36200, 36349, 20100, 36200, 36349, 0},
        {35, 18500, 36350, 36949, 18500, 36350, 36949, 0},
        {36, 19300, 36950, 37549, 19300, 36950, 37549, 0},
        {37, 19100, 37550, 37749, 19100, 37550, 37749, 0},
        {38, 25700, 37750, 38249, 25700, 37750, 38249, 0},
        {39, 18800, 38250, 38649, 18800, 38250, 38649, 0},
        {40, 23000, 38650, 39649, 23000, 38650, 39649, 0},
        {41, 24960, 39650, 41589, 24960, 39650, 41589, 0},
        {42, 34000, 41590, 43589, 34000, 41590, 43589, 0},
        {43, 36000, 43590, 45589, 36000, 43590, 45589, 0},
        {44, 7030, 45590, 46589, 7030, 45590, 46589, 0},
        {45, 14470, 46590, 46789, 14470, 46590, 46789, 0},
        {46, 51500, 46790, 54539, 51500, 46790, 54539, 0},
        {47, 58550, 54540, 55239, 58550, 54540, 55239, 0},
        {48, 35500, 55240, 56739, 35500, 55240, 56739, 0},
        {49, 35500, 56740, 58239, 35500, 56740, 58239, 0},
        {50, 14320, 58240, 59089, 14320, 58240, 59089, 0},
        {51, 14270, 59090, 59139, 14270, 59090, 59139, 0},
        {52, 33000, 59140, 60139, 33000, 59140, 60139, 0},
        {53, 24835, 60140, 60254, 24835, 60140, 60254, 0},
        {54, 16700, 60255, 60304, 16700, 60255, 60304, 0},
        {65, 21100, 65536, 66435, 19200, 131072, 131971, 0},
        {66, 21100, 66436, 67335, 17100, 131972, 132671, 0},
        {67, 7380, 67336, 67535, 0, 0, 0, 0},
        {68, 7530, 67536, 67835, 6980, 132672, 132971, 0},
        {69, 25700, 67836, 68335, 0, 0, 0, 0},
        {70, 19950, 68336, 68585, 16950, 132972, 133121, 0},
        {71, 6170, 68586, 68935, 6630, 133122, 133471, 0},
        {72, 4610, 68936, 68985, 4510, 133472, 133521, 0},
        {73, 4600, 68986, 69035, 4500, 133522, 133571, 0},
        {74, 14750, 69036, 69465, 14270, 133572, 134001, 0},
        {75, 14320, 69466, 70315, 0, 0, 0, 0},
        {76, 14270, 70316, 70365, 0, 0, 0, 0},
        {85, 7280, 70366, 70545, 6980, 134002, 134181, 0},
        {87, 4200, 70546, 70595, 4100, 134182, 134231, 0},
        {88, 4220, 70596, 70645, 4120, 134232, 134281, 0},
        {103, 7570, 70646, 70655, 7870, 134282, 134291, 0},
        {106, 9350, 70656, 70705, 8960, 134292, 134341, 0},
        {107, 6120, 70706, 71105, 0, 0, 0, 0},
        {108, 4700, 71106, 73385, 0, 0, 0, 0},
        {253, 15180, 228501, 228570, 16680, 261269, 261338, LTE_BAND_FLAG_NTN},
        {254, 24835, 228571, 228735, 16100, 261339, 261503, LTE_BAND_FLAG_NTN},
        {255, 15250, 228736, 229075, 16265, 261504, 261843, LTE_BAND_FLAG_NTN},
        {256, 21700, 229076, 229375, 19800, 261844, 262143, LTE_BAND_FLAG_NTN},
};
// Adding or dropping a row means changing this count too. No two rows share a downlink channel
// number, so a search by channel meets at most one built-in match. A downlink-only row, such as
// band 29, has zeros in its three uplink fields, and the code below tests the uplink frequency for
// 0 to recognise it.
static_assert(sizeof(lte_band_table) / sizeof(lte_band_table[0]) == 75);

// NR operating bands, TS 38.101-1 Table 5.2-1 and TS 38.101-2 Table 5.2-1,
// with the SSB subcarrier spacings and synchronisation-raster steps of
// TS 38.101-1 Table 5.4.3.3-1 and the channel rasters of Table 5.4.2.3-1
// (bands 254 to 256 of TS 38.101-5). Frequencies in 100 kHz.
static constexpr NrBand nr_band_table[] = {
        {1, 19200, 19800, 21100, 21700, 1, 5, 0},
        {2, 18500, 19100, 19300, 19900, 1, 5, 0},
        {3, 17100, 17850, 18050, 18800, 1, 5, 0},
        {5, 8240, 8490, 8690, 8940, 3, 5, 0},
        {7, 25000, 25700, 26200, 26900, 1, 5, 0},
        {8, 8800, 9150, 9250, 9600, 1, 5, 0},
        {12, 6990, 7160, 7290, 7460, 1, 5, 0},
        {13, 7770, 7870, 7460, 7560, 1, 5, 0},
        {14, 7880, 7980, 7580, 7680, 1, 5, 0},
        {18, 8150, 8300, 8600, 8750, 1, 5, 0},
        {20, 8320, 8620, 7910, 8210, 1, 5, 0},
        {24, 16265, 16605, 15250, 15590, 3, 5, 0},
        {25, 18500, 19150, 19300, 19950, 1, 5, 0},
        {26, 8140, 8490, 8590, 8940, 1, 5, 0},
        {28, 7030, 7480, 7580, 8030, 1, 5, 0},
        {29, 0, 0, 7170, 7280, 1, 5, 0},
        {30, 23050, 23150, 23500, 23600, 1, 5, 0},
        {31, 4525, 4575, 4625, 4675, 1, 0, 0},
        {34, 20100, 20250, 20100, 20250, 3, 5, 0x1},
        {38, 25700, 26200, 25700, 26200, 3, 5, 0x1},
        {39, 18800, 19200, 18800, 19200, 3, 5, 0x1},
        {40, 23000, 24000, 23000, 24000, 2, 5, 0x1},
        {41, 24960, 26900, 24960, 26900, 3, 2, 0x5},
        {46, 51500, 59250, 51500, 59250, 2, 1, 0x1},
        {48, 35500, 37000, 35500, 37000, 2, 2, 0x1},
        {50, 14320, 15170, 14320, 15170, 2, 5, 0x1},
        {51, 14270, 14320, 14270, 14320, 1, 0, 0},
        {53, 24835, 24950, 24835, 24950, 3, 5, 0x1},
        {54, 16700, 16750, 16700, 16750, 1, 5, 0},
        {65, 19200, 20100, 21100, 22000, 1, 5, 0},
        {66, 17100, 17800, 21100, 22000, 3, 5, 0},
        {67, 0, 0, 7380, 7580, 1, 5, 0},
        {70, 16950, 17100, 19950, 20200, 1, 5, 0},
        {71, 6630, 6980, 6170, 6520, 1, 5, 0},
        {72, 4510, 4560, 4610, 4660, 1, 0, 0},
        {74, 14270, 14700, 14750, 15180, 1, 5, 0},
        {75, 0, 0, 14320, 15170, 1, 5, 0},
        {76, 0, 0, 14270, 14320, 1, 5, 0},
        {77, 33000, 42000, 33000, 42000, 2, 2, 0x1},
        {78, 33000, 38000, 33000, 38000, 2, 2, 0x1},
        {79, 44000, 50000, 44000, 50000, 2, 2, 0x23},
        {80, 17100, 17850, 0, 0, 0, 5, 0},
        {81, 8800, 9150, 0, 0, 0, 5, 0},
        {82, 8320, 8620, 0, 0, 0, 5, 0},
        {83, 7030, 7480, 0, 0, 0, 5, 0},
        {84, 19200, 19800, 0, 0, 0, 5, 0},
        {85, 6980, 7160, 7280, 7460, 1, 5, 0},
        {86, 17100, 17800, 0, 0, 0, 5, 0},
        {89, 8240, 8490, 0, 0, 0, 5, 0},
        {90, 24960, 26900, 24960, 26900, 3, 3, 0x1},
        {91, 8320, 8620, 14270, 14320, 1, 5, 0},
        {92, 8320, 8620, 14320, 15170, 1, 5, 0},
        {93, 8800, 9150, 14270, 14320, 1, 5, 0},
        {94, 8800, 9150, 14320, 15170, 1, 5, 0},
        {95, 20100, 20250, 0, 0, 0, 5, 0},
        {96, 59250, 71250, 59250, 71250, 2, 1, 0x1},
        {97, 23000, 24000, 0, 0, 0, 5, 0},
        {98, 18800, 19200, 0, 0, 0, 5, 0},
        {99, 16265, 16605, 0, 0, 0, 5, 0},
        {100, 8744, 8800, 9194, 9250, 1, 5, 0},
        {101, 19000, 19100, 19000, 19100, 3, 5, 0x1},
        {102, 59250, 64250, 59250, 64250, 2, 1, 0x1},
        {104, 64250, 71250, 64250, 71250, 2, 2, 0xb},
        {105, 6630, 7030, 6120, 6520, 1, 5, 0},
        {106, 8960, 9010, 9350, 9400, 1, 0, 0},
        {109, 7030, 7330, 14320, 15170, 1, 0, 0},
        {254, 16100, 16265, 24835, 25000, 3, 0, 0x41},
        {255, 16265, 16605, 15250, 15590, 3, 0, 0x40},
        {256, 19800, 20100, 21700, 22000, 1, 0, 0x40},
        {257, 265000, 295000, 265000, 295000, 24, 4, 0},
        {258, 242500, 275000, 242500, 275000, 24, 4, 0},
        {259, 395000, 435000, 395000, 435000, 24, 4, 0},
        {260, 370000, 400000, 370000, 400000, 24, 4, 0},
        {261, 275000, 283500, 275000, 283500, 24, 4, 0},
        {262, 472000, 482000, 472000, 482000, 24, 4, 0},
        {510, 275000, 283500, 173000, 202000, 24, 4, 0x50},
        {511, 283500, 300000, 173000, 202000, 24, 4, 0x50},
        {512, 275000, 300000, 173000, 202000, 24, 4, 0x50},
};
// As with the LTE table, the row count is pinned here. A zero pair of edges means that the band
// lacks that direction: n29 has no uplink, n80 no downlink.
static_assert(sizeof(nr_band_table) / sizeof(nr_band_table[0]) == 78);

// LTE band → NR supplementary-uplink band reusing its uplink (TS 38.101-1
// Table 5.2-1, bands n80 to n99), in ascending LTE order.
static constexpr struct {
    uint16_t lte;
    uint16_t nr;
} lte_nr_sul_pairs[] = {{1, 84},  {3, 80},  {5, 89},  {8, 81},  {20, 82}, {24, 99},
                        {28, 83}, {34, 95}, {39, 98}, {40, 97}, {66, 86}};

// Custom bands, in order of addition; lookups walk them backwards so that
// the latest addition wins, and a custom band hides the built-in row of the
// same number in every search (also by channel number).
static LteBand *lte_custom;
// The count is the number of records in use, the cap the room handed to tvk_array_grow. No lock is
// taken around these variables here, so callers must not add or free custom bands while another
// thread searches them.
static int lte_custom_count, lte_custom_cap;
static NrBand *nr_custom;
static int nr_custom_count, nr_custom_cap;

/* ---- Iteration: custom bands (latest first), then the built-in table ---- */

static int
lte_band_count(void)
{
    // This is the number of search positions, not of distinct bands: built-in rows hidden by a
    // custom band are still counted, and lte_band_at returns null for them.
    return lte_custom_count + (int)(sizeof(lte_band_table) / sizeof(lte_band_table[0]));
}

static bool
lte_band_is_custom(int band)
{
    for (int i = 0; i < lte_custom_count; i++)
        if (lte_custom[i].band == band)
            return true;
    return false;
}

// The i-th band in search order, or null for a built-in row that a custom
// band of the same number hides.
static const LteBand *
lte_band_at(int i)
{
    // Position 0 is the newest custom record. With two custom bands, positions 0 and 1 give
    // records 1 and 0, and position 2 is the first built-in row. The index must lie in 0 to
    // lte_band_count() - 1, as it is not checked.
    if (i < lte_custom_count)
        return &lte_custom[lte_custom_count - 1 - i];
    const LteBand *b = &lte_band_table[i - lte_custom_count];
    // Testing the count first saves the scan of the custom list for each row in the usual case of
    // no custom bands.
    return lte_custom_count && lte_band_is_custom(b->band) ? NULL : b;
}

static const LteBand *
lte_band_find(int band)
{
    for (int i = 0, n = lte_band_count(); i < n; i++) {
        // The null test is needed because a hidden row keeps its position in the search order.
        const LteBand *b = lte_band_at(i);
        if (b && b->band == band)
            return b;
    }
    return NULL;
}

static const NrBand *
nr_band_find(int band)
{
    // Custom records come first, so they hide the built-in row of the same number.
    // nr_band_set_custom keeps at most one record per band number, so the first match is the only
    // one here.
    for (int i = nr_custom_count - 1; i >= 0; i--)
        if (nr_custom[i].band == band)
            return &nr_custom[i];
    for (const NrBand &b : nr_band_table)
        if (b.band == band)
            return &b;
    return NULL;
}

/* ---- Custom bands ---- */

int
lte_band_set_custom(int band, const LteBandParams *p)
{
    // The test on band 1 to 256 also keeps 0 out of the custom list, which lte_earfcn_dl_to_ul
    // relies on to mean "any band".
    if (band < 1 || band > 256 || p->n_dl_max < p->n_dl_min || p->n_ul_max < p->n_ul_min ||
        p->dl_freq % 100000 != 0 || p->ul_freq % 100000 != 0)
        return -1;
    // Frequencies must fit the 100 kHz fields.
    if (p->dl_freq < 0 || p->ul_freq < 0 || p->dl_freq / 100000 > INT32_MAX ||
        p->ul_freq / 100000 > INT32_MAX)
        return -1;
    LteBand rec = {
            .band = (uint16_t)band,
            .f_dl_low = (int32_t)(p->dl_freq / 100000),
            .n_dl_min = p->n_dl_min,
            .n_dl_max = p->n_dl_max,
            .f_ul_low = (int32_t)(p->ul_freq / 100000),
            .n_ul_min = p->n_ul_min,
            .n_ul_max = p->n_ul_max,
            .flags = p->flags,
    };
    for (int i = 0; i < lte_custom_count; i++) {
        if (lte_custom[i].band == band) {
            // Replacing in place keeps one record per number and also its old rank: a band that is
            // set again does not move ahead of bands added after it when channel ranges overlap.
            lte_custom[i] = rec;
            return 0;
        }
    }
    // The array pointer is passed by address because growing may move the array, so a pointer
    // obtained from lte_band_find must not be kept across this call. The count goes up only once
    // there is room for the record.
    if (tvk_array_grow(reinterpret_cast<void **>(&lte_custom), sizeof(LteBand), &lte_custom_cap,
                       lte_custom_count + 1, 0) < 0)
        return -1;
    lte_custom[lte_custom_count++] = rec;
    return 0;
}

// Stores the caller's record as it stands, without the range checks of the LTE counterpart, so the
// caller must supply edges in 100 kHz and consistent flags. A record with the same band number is
// overwritten, otherwise the new one is appended; -1 means that the list could not grow.
int
nr_band_set_custom(const NrBand *record)
{
    for (int i = 0; i < nr_custom_count; i++) {
        if (nr_custom[i].band == record->band) {
            nr_custom[i] = *record;
            return 0;
        }
    }
    if (tvk_array_grow(reinterpret_cast<void **>(&nr_custom), sizeof(NrBand), &nr_custom_cap,
                       nr_custom_count + 1, 0) < 0)
        return -1;
    nr_custom[nr_custom_count++] = *record;
    return 0;
}

// Drops the custom bands of both LTE and NR, whatever the name suggests. Afterwards searches see
// just the built-in rows.
void
lte_band_custom_free(void)
{
    tvk_free(lte_custom);
    lte_custom = NULL;
    // The capacity has to go back to 0 with the pointer, or the next addition would count on room
    // that has been freed. With all three reset, bands can be added again.
    lte_custom_count = lte_custom_cap = 0;
    tvk_free(nr_custom);
    nr_custom = NULL;
    nr_custom_count = nr_custom_cap = 0;
}

/* ---- LTE ---- */

int
lte_band_get_earfcn_range(int band, int *dl_min, int *dl_max, int *ul_min, int *ul_max)
{
    // Each output pointer may be null if the caller does not need that limit. For an unknown band
    // nothing is written, and for a downlink-only built-in band both uplink limits come back as 0.
    const LteBand *b = lte_band_find(band);
    if (!b)
        return -1;
    if (dl_min)
        *dl_min = b->n_dl_min;
    if (dl_max)
        *dl_max = b->n_dl_max;
    if (ul_min)
        *ul_min = b->n_ul_min;
    if (ul_max)
        *ul_max = b->n_ul_max;
    return 0;
}

int
lte_band_get_info(LteBand *out, int band)
{
    const LteBand *b = lte_band_find(band);
    if (!b)
        return -1;
    *out = *b;
    return 0;
}

// Returns the carrier frequency in Hz, or 0 if no band holds the channel number, in which case
// *band is left alone. Downlink ranges of all bands are tried before any uplink range, so a TDD
// band, whose two ranges are equal, is found in the first pass.
int64_t
lte_earfcn_to_freq(int *band, int earfcn)
{
    int n = lte_band_count();
    // F_DL = F_DL_low + 0.1 (N_DL - N_Offs-DL), TS 36.101 5.7.3.
    for (int i = 0; i < n; i++) {
        const LteBand *b = lte_band_at(i);
        if (b && earfcn >= b->n_dl_min && earfcn <= b->n_dl_max) {
            if (band)
                *band = b->band;
            // Channel 300 lies in band 1 and gives (21100 + 300) * 100000 = 2140000000 Hz. The
            // 64-bit cast matters: band 7 starts at 2620000000 Hz, beyond a 32-bit int.
            return ((int64_t)b->f_dl_low + (earfcn - b->n_dl_min)) * 100000;
        }
    }
    for (int i = 0; i < n; i++) {
        const LteBand *b = lte_band_at(i);
        // Without the test for 0, a downlink-only row with its uplink range of 0 to 0 would claim
        // channel 0 whenever no downlink range had taken it.
        if (b && b->f_ul_low != 0 && earfcn >= b->n_ul_min && earfcn <= b->n_ul_max) {
            if (band)
                *band = b->band;
            // Channel 18100 is 100 steps into the uplink of band 1: (19200 + 100) * 100000 =
            // 1930000000 Hz.
            return ((int64_t)b->f_ul_low + (earfcn - b->n_ul_min)) * 100000;
        }
    }
    return 0;
}

// Works within the one given band and returns -1 if the band is unknown or the frequency lies
// outside both of its ranges. The downlink is tried first, so in band 1 2140 MHz gives 300 and
// 1930 MHz gives 18100.
int
lte_freq_to_earfcn(int64_t freq, int band)
{
    const LteBand *b = lte_band_find(band);
    if (!b)
        return -1;
    // The division drops any part below 100 kHz, so 2140050000 Hz is treated as 2140 MHz and does
    // not fail.
    int64_t n = freq / 100000;
    if (n >= b->f_dl_low && n <= (int64_t)b->f_dl_low + (b->n_dl_max - b->n_dl_min))
        return (int)(n - b->f_dl_low + b->n_dl_min);
    if (b->f_ul_low != 0 && n >= b->f_ul_low &&
        n <= (int64_t)b->f_ul_low + (b->n_ul_max - b->n_ul_min))
        return (int)(n - b->f_ul_low + b->n_ul_min);
    return -1;
}

// Finds the paired uplink channel by keeping the distance from the start of the range: 300 in band
// 1 becomes 18300. Band 0 means that the band is looked up from the downlink channel. Returns -1
// for an unknown or downlink-only band.
int
lte_earfcn_dl_to_ul(int earfcn, int band)
{
    const LteBand *b = NULL;
    if (band != 0) {
        b = lte_band_find(band);
    } else {
        for (int i = 0, n = lte_band_count(); i < n && !b; i++) {
            const LteBand *c = lte_band_at(i);
            if (c && earfcn >= c->n_dl_min && earfcn <= c->n_dl_max)
                b = c;
        }
    }
    if (!b || b->f_ul_low == 0)
        return -1;
    int64_t ul = (int64_t)earfcn - b->n_dl_min + b->n_ul_min;
    // The uplink can be narrower than the downlink. Band 66 has 900 downlink but 700 uplink
    // channels: 67135 maps to 132671, the last one, while 67136 would map to 132672 and gives -1.
    return ul <= b->n_ul_max ? (int)ul : -1;
}

// Returns the flag bit itself, not necessarily 1, so callers should test for non-zero. An unknown
// band gives 0, and a custom band answers with the flags it was set with.
int
lte_band_is_ntn(int band)
{
    const LteBand *b = lte_band_find(band);
    return b ? b->flags & LTE_BAND_FLAG_NTN : 0;
}

// Looks only at the fixed pairs, so custom bands have no effect. LTE band 3 gives 80; a band
// without a pair gives 0, which is no NR band number.
int
lte_band_to_nr_sul_band(int lte_band)
{
    for (const auto &p : lte_nr_sul_pairs)
        if (p.lte == lte_band)
            return p.nr;
    return 0;
}

/* ---- NR ---- */

int
nr_band_get_info(NrBand *out, int band)
{
    const NrBand *b = nr_band_find(band);
    if (!b)
        return -1;
    *out = *b;
    return 0;
}

int
nr_band_is_fr2(int band)
{
    const NrBand *b = nr_band_find(band);
    if (!b)
        return 0;
    // FR2 starts at 24.25 GHz; the satellite Ka bands n510 to n512 have their
    // downlink at 17.3 GHz and count as FR2 too.
    auto low = [](int32_t f) { return f >= 1 && f <= 172999; };
    // A missing direction is stored as 0, which does not count as low, so the other direction
    // decides: n29 has just a downlink at 717 MHz and is not FR2. For n510 the downlink edge of
    // 173000 is the first value that passes.
    return !low(b->dl_min) && !low(b->ul_min);
}

int
nr_band_is_tdd(int band)
{
    const NrBand *b = nr_band_find(band);
    // TDD bands use the same range both ways, so equal lower edges identify them. Supplementary
    // bands have 0 on one side and so differ, as do paired bands. An unknown band gives 0.
    return b && b->ul_min == b->dl_min;
}

int
nr_band_is_ntn(int band)
{
    const NrBand *b = nr_band_find(band);
    return b && (b->flags & NR_BAND_FLAG_NTN);
}

// Global frequency raster, TS 38.104 Table 5.4.2.1-1:
// F_REF = F_REF-Offs + ΔF_Global (N_REF − N_REF-Offs).
int64_t
nr_arfcn_to_freq(int arfcn)
{
    // A result of 0 stands for an invalid number, but channel 0 itself also maps to 0 Hz.
    if (arfcn < 0)
        return 0;
    if (arfcn < 600000)
        return (int64_t)arfcn * 5000;
    // The step widens from 5 to 15 kHz at 3 GHz: channel 620000 gives 3000000000 + 20000 * 15000 =
    // 3.3 GHz.
    if (arfcn <= 2016666)
        return 3000000000LL + (int64_t)(arfcn - 600000) * 15000;
    // The last channel, 3279165, lies at 99999960000 Hz, one 60 kHz step short of 100 GHz.
    if (arfcn <= 3279165)
        return 24250080000LL + (int64_t)(arfcn - 2016667) * 60000;
    return 0;
}

// Inverse of nr_arfcn_to_freq for frequencies on the raster. The divisions cut off the remainder,
// so 3300007000 Hz gives 620000, the same as 3.3 GHz. There is no error value, so the caller must
// pass a frequency in the range the raster covers.
int
nr_freq_to_arfcn(int64_t freq)
{
    if (freq < 3000000000LL)
        return (int)(freq / 5000);
    if (freq > 24249999999LL)
        return (int)((freq - 24250080000LL) / 60000 + 2016667);
    return (int)((freq - 3000000000LL) / 15000 + 600000);
}

// Synchronisation raster, TS 38.104 Table 5.4.3.1-1 and its additions for
// narrow channels below 3 GHz and for the 900 MHz railway band.
int64_t
nr_gscn_to_freq(int gscn)
{
    if (gscn < 2)
        return 0;
    if (gscn < 7499) {
        // Numbers come in threes: q picks the 1.2 MHz step and m one of three positions 100 kHz
        // apart. GSCN 6 has q = 1 and m = 1, so 1250000 + 1200000 + 100000 = 2550000 Hz.
        int q = (gscn - 2) / 3, m = (gscn - 2) % 3;
        return 1250000 + (int64_t)q * 1200000 + m * 100000;
    }
    if (gscn < 22256)
        return 3000000000LL + (int64_t)(gscn - 7499) * 1440000;
    if (gscn < 26640)
        return 24250080000LL + (int64_t)(gscn - 22256) * 17280000;
    if (gscn < 31635) {
        // Same grouping in threes, but with 600 kHz between groups: GSCN 26643 has q = 1 and m = 0
        // and gives 1550000 Hz.
        int q = (gscn - 26640) / 3, m = (gscn - 26640) % 3;
        return 950000 + (int64_t)q * 600000 + m * 100000;
    }
    // These two numbers are single frequencies that follow no step formula.
    if (gscn == 41637)
        return 920730000;
    if (gscn == 41638)
        return 921450000;
    return 0;
}
