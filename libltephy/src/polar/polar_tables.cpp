// Start-up tables of the NR polar code: reliability sequences, input- and
// sub-block interleaver patterns, row weights and triangular sizes.
#include "polar_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/polar.h"

#include <bit>
#include <string.h>

namespace
{

// TS 38.212 Table 5.3.1.2-1: bit indices of the mother code N = 1024 in
// ascending reliability.
constexpr uint16_t POLAR_Q10[1024] = {
        0,    1,    2,    4,    8,    16,   32,  3,    5,    64,   9,    6,    17,   10,   18,
        128,  12,   33,   65,   20,   256,  34,  24,   36,   7,    129,  66,   512,  11,   40,
        68,   130,  19,   13,   48,   14,   72,  257,  21,   132,  35,   258,  26,   513,  80,
        37,   25,   22,   136,  260,  264,  38,  514,  96,   67,   41,   144,  28,   69,   42,
        516,  49,   74,   272,  160,  520,  288, 528,  192,  544,  70,   44,   131,  81,   50,
        73,   15,   320,  133,  52,   23,   134, 384,  76,   137,  82,   56,   27,   97,   39,
        259,  84,   138,  145,  261,  29,   43,  98,   515,  88,   140,  30,   146,  71,   262,
        265,  161,  576,  45,   100,  640,  51,  148,  46,   75,   266,  273,  517,  104,  162,
        53,   193,  152,  77,   164,  768,  268, 274,  518,  54,   83,   57,   521,  112,  135,
        78,   289,  194,  85,   276,  522,  58,  168,  139,  99,   86,   60,   280,  89,   290,
        529,  524,  196,  141,  101,  147,  176, 142,  530,  321,  31,   200,  90,   545,  292,
        322,  532,  263,  149,  102,  105,  304, 296,  163,  92,   47,   267,  385,  546,  324,
        208,  386,  150,  153,  165,  106,  55,  328,  536,  577,  548,  113,  154,  79,   269,
        108,  578,  224,  166,  519,  552,  195, 270,  641,  523,  275,  580,  291,  59,   169,
        560,  114,  277,  156,  87,   197,  116, 170,  61,   531,  525,  642,  281,  278,  526,
        177,  293,  388,  91,   584,  769,  198, 172,  120,  201,  336,  62,   282,  143,  103,
        178,  294,  93,   644,  202,  592,  323, 392,  297,  770,  107,  180,  151,  209,  284,
        648,  94,   204,  298,  400,  608,  352, 325,  533,  155,  210,  305,  547,  300,  109,
        184,  534,  537,  115,  167,  225,  326, 306,  772,  157,  656,  329,  110,  117,  212,
        171,  776,  330,  226,  549,  538,  387, 308,  216,  416,  271,  279,  158,  337,  550,
        672,  118,  332,  579,  540,  389,  173, 121,  553,  199,  784,  179,  228,  338,  312,
        704,  390,  174,  554,  581,  393,  283, 122,  448,  353,  561,  203,  63,   340,  394,
        527,  582,  556,  181,  295,  285,  232, 124,  205,  182,  643,  562,  286,  585,  299,
        354,  211,  401,  185,  396,  344,  586, 645,  593,  535,  240,  206,  95,   327,  564,
        800,  402,  356,  307,  301,  417,  213, 568,  832,  588,  186,  646,  404,  227,  896,
        594,  418,  302,  649,  771,  360,  539, 111,  331,  214,  309,  188,  449,  217,  408,
        609,  596,  551,  650,  229,  159,  420, 310,  541,  773,  610,  657,  333,  119,  600,
        339,  218,  368,  652,  230,  391,  313, 450,  542,  334,  233,  555,  774,  175,  123,
        658,  612,  341,  777,  220,  314,  424, 395,  673,  583,  355,  287,  183,  234,  125,
        557,  660,  616,  342,  316,  241,  778, 563,  345,  452,  397,  403,  207,  674,  558,
        785,  432,  357,  187,  236,  664,  624, 587,  780,  705,  126,  242,  565,  398,  346,
        456,  358,  405,  303,  569,  244,  595, 189,  566,  676,  361,  706,  589,  215,  786,
        647,  348,  419,  406,  464,  680,  801, 362,  590,  409,  570,  788,  597,  572,  219,
        311,  708,  598,  601,  651,  421,  792, 802,  611,  602,  410,  231,  688,  653,  248,
        369,  190,  364,  654,  659,  335,  480, 315,  221,  370,  613,  422,  425,  451,  614,
        543,  235,  412,  343,  372,  775,  317, 222,  426,  453,  237,  559,  833,  804,  712,
        834,  661,  808,  779,  617,  604,  433, 720,  816,  836,  347,  897,  243,  662,  454,
        318,  675,  618,  898,  781,  376,  428, 665,  736,  567,  840,  625,  238,  359,  457,
        399,  787,  591,  678,  434,  677,  349, 245,  458,  666,  620,  363,  127,  191,  782,
        407,  436,  626,  571,  465,  681,  246, 707,  350,  599,  668,  790,  460,  249,  682,
        573,  411,  803,  789,  709,  365,  440, 628,  689,  374,  423,  466,  793,  250,  371,
        481,  574,  413,  603,  366,  468,  655, 900,  805,  615,  684,  710,  429,  794,  252,
        373,  605,  848,  690,  713,  632,  482, 806,  427,  904,  414,  223,  663,  692,  835,
        619,  472,  455,  796,  809,  714,  721, 837,  716,  864,  810,  606,  912,  722,  696,
        377,  435,  817,  319,  621,  812,  484, 430,  838,  667,  488,  239,  378,  459,  622,
        627,  437,  380,  818,  461,  496,  669, 679,  724,  841,  629,  351,  467,  438,  737,
        251,  462,  442,  441,  469,  247,  683, 842,  738,  899,  670,  783,  849,  820,  728,
        928,  791,  367,  901,  630,  685,  844, 633,  711,  253,  691,  824,  902,  686,  740,
        850,  375,  444,  470,  483,  415,  485, 905,  795,  473,  634,  744,  852,  960,  865,
        693,  797,  906,  715,  807,  474,  636, 694,  254,  717,  575,  913,  798,  811,  379,
        697,  431,  607,  489,  866,  723,  486, 908,  718,  813,  476,  856,  839,  725,  698,
        914,  752,  868,  819,  814,  439,  929, 490,  623,  671,  739,  916,  463,  843,  381,
        497,  930,  821,  726,  961,  872,  492, 631,  729,  700,  443,  741,  845,  920,  382,
        822,  851,  730,  498,  880,  742,  445, 471,  635,  932,  687,  903,  825,  500,  846,
        745,  826,  732,  446,  962,  936,  475, 853,  867,  637,  907,  487,  695,  746,  828,
        753,  854,  857,  504,  799,  255,  964, 909,  719,  477,  915,  638,  748,  944,  869,
        491,  699,  754,  858,  478,  968,  383, 910,  815,  976,  870,  917,  727,  493,  873,
        701,  931,  756,  860,  499,  731,  823, 922,  874,  918,  502,  933,  743,  760,  881,
        494,  702,  921,  501,  876,  847,  992, 447,  733,  827,  934,  882,  937,  963,  747,
        505,  855,  924,  734,  829,  965,  938, 884,  506,  749,  945,  966,  755,  859,  940,
        830,  911,  871,  639,  888,  479,  946, 750,  969,  508,  861,  757,  970,  919,  875,
        862,  758,  948,  977,  923,  972,  761, 877,  952,  495,  703,  935,  978,  883,  762,
        503,  925,  878,  735,  993,  885,  939, 994,  980,  926,  764,  941,  967,  886,  831,
        947,  507,  889,  984,  751,  942,  996, 971,  890,  509,  949,  973,  1000, 892,  950,
        863,  759,  1008, 510,  979,  953,  763, 974,  954,  879,  981,  982,  927,  995,  765,
        956,  887,  985,  997,  986,  943,  891, 998,  766,  511,  988,  1001, 951,  1002, 893,
        975,  894,  1009, 955,  1004, 1010, 957, 983,  958,  987,  1012, 999,  1016, 767,  989,
        1003, 990,  1005, 959,  1011, 1013, 895, 1006, 1014, 1017, 1018, 991,  1020, 1007, 1015,
        1019, 1021, 1022, 1023,
};

// TS 38.212 Table 5.3.1.1-1: input-bit interleaver pattern for K_IL_MAX = 164.
constexpr uint8_t POLAR_IL_MAX[POLAR_K_IL_MAX] = {
        0,   2,   4,   7,   9,   14,  19,  20,  24,  25,  26,  28,  31,  34,  42,  45,  49,
        50,  51,  53,  54,  56,  58,  59,  61,  62,  65,  66,  67,  69,  70,  71,  72,  76,
        77,  81,  82,  83,  87,  88,  89,  91,  93,  95,  98,  101, 104, 106, 108, 110, 111,
        113, 115, 118, 119, 120, 122, 123, 126, 127, 129, 132, 134, 138, 139, 140, 1,   3,
        5,   8,   10,  15,  21,  27,  29,  32,  35,  43,  46,  52,  55,  57,  60,  63,  68,
        73,  78,  84,  90,  92,  94,  96,  99,  102, 105, 107, 109, 112, 114, 116, 121, 124,
        128, 130, 133, 135, 141, 6,   11,  16,  22,  30,  33,  36,  44,  47,  64,  74,  79,
        85,  97,  100, 103, 117, 125, 131, 136, 142, 12,  17,  23,  37,  48,  75,  80,  86,
        137, 143, 13,  18,  38,  144, 39,  145, 40,  146, 41,  147, 148, 149, 150, 151, 152,
        153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163,
};

// TS 38.212 Table 5.4.1.1-1: sub-block interleaver pattern.
constexpr uint8_t POLAR_SUBBLOCK_P[32] = {
        0,  1,  2,  4,  3,  5,  6,  7,  8,  16, 9,  17, 10, 18, 11, 19,
        12, 20, 13, 21, 14, 22, 15, 23, 24, 25, 26, 28, 27, 29, 30, 31,
};

// Bucket sizes in the same order as il_reduced: entry b is the length of il_reduced[b]. Adding a
// size means raising POLAR_IL_NB_BUCKETS with it, and a size may not exceed the 164 entries of the
// full pattern.
constexpr uint8_t IL_BUCKETS[POLAR_IL_NB_BUCKETS] = {32, 48, 64, 96, 128};

// The struct wrapper lets a constexpr function return the whole array by value, which a bare array
// type does not allow; the other compile-time tables here use the same form.
struct RowWeights {
    uint8_t w[1024];
};
constexpr RowWeights
make_row_weights()
{
    RowWeights r{};
    // Row i of the polar transform has 2^popcount(i) ones, so the table stores the base-2
    // logarithm of the weight, which compares in the same order. Row 11 (binary 1011) gets 3,
    // standing for 8 ones.
    for (int i = 0; i < 1024; i++)
        r.w[i] = (uint8_t)std::popcount((unsigned)i);
    return r;
}
constexpr RowWeights ROW_WEIGHTS = make_row_weights();

struct TriSizes {
    // Indexed by e from 0 to POLAR_E_TRI_MAX inclusive, hence the extra entry.
    uint8_t t[POLAR_E_TRI_MAX + 1];
};
// Gives for each e the smallest t >= 1 with t(t+1)/2 >= e. An e of 7 gives 4, because a side of 3
// holds only 6 and a side of 4 holds 10; an e of 0 gives 1.
constexpr TriSizes
make_tri_sizes()
{
    TriSizes r{};
    int t = 1;
    // t is not reset between values of e: the answer never falls as e grows, so one upward sweep
    // fills the table. The narrowing to a byte below holds while t stays within 255, that is for e
    // up to 32640.
    for (int e = 0; e <= POLAR_E_TRI_MAX; e++) {
        while (t * (t + 1) / 2 < e)
            t++;
        r.t[e] = (uint8_t)t;
    }
    return r;
}
constexpr TriSizes TRI_SIZES = make_tri_sizes();

// Rank of each bit index in the reliability sequence for n = 10. The
// sequences for smaller n keep its order, so ranks compare alike there.
struct Ranks {
    // r[i] is the place of bit index i in POLAR_Q10; a larger value means a more reliable bit.
    uint16_t r[1024];
};

constexpr Ranks
make_ranks()
{
    Ranks x{};
    // Inverts the permutation: POLAR_Q10[7] is 3, so r[3] becomes 7. Each index from 0 to 1023
    // occurs once in the sequence, so no entry keeps its initial zero.
    for (int i = 0; i < 1024; i++)
        x.r[POLAR_Q10[i]] = (uint16_t)i;
    return x;
}

constexpr Ranks RANK10 = make_ranks();

// The positions Pi(0), ..., Pi(K-1) of the input-bit interleaver for every K
// from 1 to 164, one row after another (row K starts at K(K-1)/2): the
// entries of the 164-entry pattern that are at least 164 - K, minus 164 - K,
// in order.
struct IlPositions {
    // Rows of length 1 to 164 packed without gaps, 164 * 165 / 2 = 13530 bytes in total.
    uint8_t p[POLAR_K_IL_MAX * (POLAR_K_IL_MAX + 1) / 2];
};

constexpr IlPositions
make_il_positions()
{
    IlPositions x{};
    for (int k = 1; k <= POLAR_K_IL_MAX; k++) {
        // Rows 1 to k - 1 take k(k-1)/2 bytes together, so row 1 starts at 0, row 2 at 1 and row 3
        // at 3. polar_il_positions_of() uses the same formula, and the two must change together.
        int o = k * (k - 1) / 2;
        // The pattern is a permutation of 0 to 163, so exactly k entries pass the test and o stops
        // at the start of row k + 1. For k = 32 the threshold is 132 and the row begins 0, 2, 6,
        // 7, 8, 1, from the entries 132, 134, 138, 139, 140, 133.
        for (int i = 0; i < POLAR_K_IL_MAX; i++)
            if (POLAR_IL_MAX[i] >= POLAR_K_IL_MAX - k)
                x.p[o++] = (uint8_t)(POLAR_IL_MAX[i] - (POLAR_K_IL_MAX - k));
    }
    return x;
}

constexpr IlPositions IL_POSITIONS = make_il_positions();

// Built by polar_init(): sequences for n = 5..9 and the reduced patterns.
uint16_t *q_built[POLAR_N_LOG_MAX - POLAR_N_LOG_MIN];
// Parallel to IL_BUCKETS. The entries are null until polar_init() has run and again after
// polar_end().
uint8_t *il_reduced[POLAR_IL_NB_BUCKETS];

} // namespace

// Needed before the sequences for n below 10 and the reduced patterns can be looked up. The other
// lookups read compile-time tables and work without it.
void
polar_init(void)
{
    // Releases what an earlier call built, so a repeated call does not leak. Pointers obtained
    // from the lookups for those built tables are invalid from here on.
    polar_end();
    const uint16_t *prev = POLAR_Q10;
    // Runs downwards because each sequence is filtered from the one twice as long, which prev
    // points to; the first step starts from the full 1024-entry sequence.
    for (int n = POLAR_N_LOG_MAX - 1; n >= POLAR_N_LOG_MIN; n--) {
        const int len = 1 << n;
        uint16_t *q = tvk_new_array<uint16_t>((size_t)len);
        TVK_ASSERT(q != nullptr);
        int j = 0;
        // Keeps the indices below len in their existing order. For len = 32 the result starts 0,
        // 1, 2, 4, 8, 16, 3, 5, 9, with 32 and 64 dropped on the way. The test on j bounds the
        // writes to the new array.
        for (int i = 0; i < 2 * len; i++)
            if (prev[i] < len && j < len)
                q[j++] = prev[i];
        // A permutation of 0 to 2 * len - 1 has exactly len values below len; another count would
        // mean a damaged source sequence.
        TVK_ASSERT(j == len);
        q_built[n - POLAR_N_LOG_MIN] = q;
        prev = q;
    }
    for (int b = 0; b < POLAR_IL_NB_BUCKETS; b++) {
        // A pattern of the given size keeps the entries from off upwards and shifts them down to
        // start at 0: for size 32, off is 132. The values equal row 32 of IL_POSITIONS.
        const int size = IL_BUCKETS[b], off = POLAR_K_IL_MAX - size;
        uint8_t *p = tvk_new_array<uint8_t>((size_t)size);
        TVK_ASSERT(p != nullptr);
        int k = 0;
        for (int m = 0; m < POLAR_K_IL_MAX; m++)
            if (POLAR_IL_MAX[m] >= off && k < size)
                p[k++] = (uint8_t)(POLAR_IL_MAX[m] - off);
        TVK_ASSERT(k == size);
        il_reduced[b] = p;
    }
}

// Can be called before polar_init() or twice in a row, since it leaves the slots null.
void
polar_end(void)
{
    // The loop variable is a reference to the slot itself, so that setting it to null clears the
    // array and not a copy.
    for (uint16_t *&q : q_built) {
        tvk_free(q);
        q = nullptr;
    }
    for (uint8_t *&p : il_reduced) {
        tvk_free(p);
        p = nullptr;
    }
}

// Returns the 2^n bit indices in ascending reliability. The result is null for n out of range, and
// for the shorter lengths while the tables are not built; n = 10 comes from the constant table.
const uint16_t *
polar_reliability_seq(int n)
{
    if (n == POLAR_N_LOG_MAX)
        return POLAR_Q10;
    if (n < POLAR_N_LOG_MIN || n > POLAR_N_LOG_MAX)
        return nullptr;
    return q_built[n - POLAR_N_LOG_MIN];
}

// For smaller n these ranks are good for comparing two indices, not as positions in the shorter
// sequence: index 3 has rank 7 here but stands at place 6 for n = 5.
const uint16_t *
polar_rank10(void)
{
    return RANK10.r;
}

const uint8_t *
polar_il_pattern_max(void)
{
    return POLAR_IL_MAX;
}

// b is the bucket size itself (32, 48, 64, 96 or 128), not its number. Another value gives null,
// as does a call while the tables are not built.
const uint8_t *
polar_il_pattern_reduced(int b)
{
    for (int i = 0; i < POLAR_IL_NB_BUCKETS; i++)
        if (IL_BUCKETS[i] == b)
            return il_reduced[i];
    return nullptr;
}

const uint8_t *
polar_subblock_pattern(void)
{
    return POLAR_SUBBLOCK_P;
}

int
polar_row_weight(int i)
{
    // The mask keeps the access inside the table for any int; 1024 wraps to row 0.
    return ROW_WEIGHTS.w[i & 1023];
}

int
polar_tri_size(int e)
{
    // A negative e is treated as 0 and gives 1.
    if (e <= POLAR_E_TRI_MAX)
        return TRI_SIZES.t[e < 0 ? 0 : e];
    // Beyond the table the search goes on from the last stored side, which is a valid lower bound
    // because the result never falls as e grows.
    int t = TRI_SIZES.t[POLAR_E_TRI_MAX];
    while (t * (t + 1) / 2 < e)
        t++;
    return t;
}

int32_t
polar_get_n(int k, int e, int n_max)
{
    int n1 = 0;
    if (e > 1) {
        const int c = std::bit_width((unsigned)(e - 1)); // ceil(log2 e)
        // Takes the next shorter length when e exceeds it by at most one eighth and the rate k/e
        // is below 9/16, both tested in integers. With e = 72 and k = 40, c is 7, 576 <= 576 and
        // 640 < 648 hold, so n1 is 6; e = 73 or k = 41 fails a test and gives 7.
        n1 = (8 * e <= 9 * (1 << (c - 1)) && 16 * k < 9 * e) ? c - 1 : c;
    }
    // Bounds the length so that the code rate does not drop needlessly below 1/8: k = 40 gives
    // 320, hence 9. Without the guard, k = 0 would turn 8 * k - 1 into a huge unsigned value.
    const int n2 = k > 0 ? std::bit_width((unsigned)(8 * k - 1)) : 0; // ceil(log2 8k)
    int n = n1 < n2 ? n1 : n2;
    if (n_max < n)
        n = n_max;
    // The lower limit comes last and so wins even over a smaller n_max.
    return n < POLAR_N_LOG_MIN ? POLAR_N_LOG_MIN : n;
}

// Entry j of the returned row is the payload position of interleaved bit j, which is how
// polar_scl_decode() undoes the interleaving. Only the first k entries belong to the row; the next
// row follows directly. For k = 0 the pointer is the table start and no entry may be used.
const uint8_t *
polar_il_positions_of(int k)
{
    TVK_ASSERT(k >= 0 && k <= POLAR_K_IL_MAX);
    return IL_POSITIONS.p + k * (k - 1) / 2;
}

