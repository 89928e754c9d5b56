// NAS IE printers of session management: EPS QoS and AMBRs (TS 24.301
// 9.9.4.2, 9.9.4.3, 9.9.4.29, 9.9.4.30; TS 24.008 10.5.6.5), Session-AMBR
// and QoS flow descriptions (TS 24.501 9.11.4.12, 9.11.4.14), PDN and PDU
// addresses, protocol configuration options (TS 24.008 10.5.6.3; the
// extended form of TS 24.501 9.11.4.6), the CIoT small data container, the
// integrity protection maximum data rate and operator-defined access
// categories; and the bit-rate codes the NAS builders use for the same values.
#include "nas_print_internal.h"

#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "nas/nas_print.h"
#include "nas/nas_sm.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

using namespace nas_internal;

/* ---- EPS bit rates ---- */

int64_t
nas_eps_bitrate_decode(uint8_t v, int dir)
{
    // Zero stands for no rate: INT64_MAX in the uplink direction, -1 as an error otherwise. Above
    // it the steps widen from 1 to 8 to 64 kbps and meet without overlap: 63 gives 63000, 64 gives
    // 64000, 127 gives 568000, 128 gives 576000 and 254 gives 8640000. The code 255 means a rate
    // of 0.
    if (v == 0)
        return dir == NAS_DIR_UL ? INT64_MAX : -1;
    if (v <= 63)
        return (int64_t)v * 1000;
    if (v <= 127)
        return 64000 + (int64_t)(v - 64) * 8000;
    if (v <= 254)
        return 576000 + (int64_t)(v - 128) * 64000;
    return 0;
}

// Second stage: takes the rate from nas_eps_bitrate_decode and the extended octet. Zero keeps the
// rate. Any other value is accepted only on top of 8640000, the highest base code; otherwise -1.
// Examples are 1 for 8.7 Mbps, 74 for 16 Mbps, 75 for 17 Mbps, 186 for 128 Mbps, 187 for 130 Mbps
// and 250 for 256 Mbps. Codes above 250 also give 256 Mbps.
int64_t
nas_eps_bitrate_ext_decode(uint8_t v, int64_t rate)
{
    if (v == 0)
        return rate;
    if (rate != 8640000)
        return -1;
    if (v <= 74)
        return 8600000 + (int64_t)v * 100000;
    if (v <= 186)
        return 17000000 + (int64_t)(v - 75) * 1000000;
    if (v <= 250)
        return 130000000 + (int64_t)(v - 187) * 2000000;
    return 256000000;
}

// Third stage, on top of the extended one: a non-zero octet needs a rate of exactly 256 Mbps, else
// -1. The ranges join at 61 for 500 Mbps and 161 for 1.5 Gbps, and 246 gives 10 Gbps, which higher
// codes give too.
int64_t
nas_eps_bitrate_ext2_decode(uint8_t v, int64_t rate)
{
    if (v == 0)
        return rate;
    if (rate != 256000000)
        return -1;
    if (v <= 61)
        return 256000000 + (int64_t)v * 4000000;
    if (v <= 161)
        return 500000000 + (int64_t)(v - 61) * 10000000;
    if (v <= 246)
        return 1500000000 + (int64_t)(v - 161) * 100000000;
    return 10000000000;
}

// Encodes the base octet. Rates between two steps are mostly cut down to the lower one: 100000
// gives 36000 / 8000 + 64 = 68, which decodes to 96000. Anything from 1 to 1000 becomes 1 so that
// a small rate is not lost as zero, and a rate above 8640000 becomes 0xFE, the code on which the
// extended octet builds.
uint8_t
nas_eps_bitrate_encode(int64_t rate)
{
    if (rate == 0)
        return 0xFF;
    if (rate <= 1000)
        return 1;
    if (rate <= 63000)
        return (uint8_t)(rate / 1000);
    if (rate <= 568000)
        return (uint8_t)((rate - 64000) / 8000 + 64);
    if (rate > 8640000)
        return 0xFE;
    return (uint8_t)((rate - 576000) / 64000 + 128);
}

// Encodes the extended octet; 0 tells the reader to keep the base rate. A rate of exactly 8640000
// also gives 0, since 40000 / 100000 truncates to nothing. Rates over 256 Mbps stay at 250, the
// value that nas_eps_bitrate_ext2_decode needs beneath it.
uint8_t
nas_eps_bitrate_ext_encode(int64_t rate)
{
    if (rate <= 8600000)
        return 0;
    if (rate <= 16000000)
        return (uint8_t)((rate - 8600000) / 100000);
    if (rate <= 128000000)
        return (uint8_t)((rate - 16000000) / 1000000 + 74);
    if (rate > 256000000)
        return 250;
    // 187 is 130 Mbps (TS 24.008 10.5.6.5): the inverse of the decoder
    return (uint8_t)((rate - 130000000) / 2000000 + 187);
}

// Encodes the second extended octet, with 0 up to 256 Mbps and a ceiling of 246 above 10 Gbps. For
// 300 Mbps the result is 44000000 / 4000000 = 11, and the three octets 254, 250 and 11 decode back
// to 8.64, 256 and finally 300 Mbps.
uint8_t
nas_eps_bitrate_ext2_encode(int64_t rate)
{
    if (rate <= 256000000)
        return 0;
    if (rate <= 500000000)
        return (uint8_t)((rate - 256000000) / 4000000);
    if (rate <= 1500000000)
        return (uint8_t)((rate - 500000000) / 10000000 + 61);
    if (rate > 10000000000)
        return 246;
    return (uint8_t)((rate - 1500000000) / 100000000 + 161);
}

// Decodes an EPS QoS value of 1, 5, 9 or 13 octets: the QCI, then up to three groups of four rate
// octets. Returns -1 on any other length or on a rate that does not decode. In that late case the
// output is already partly filled, so callers should discard it.
int
nas_eps_qos_decode(NasQosParams *out, const uint8_t *v, int len, int dir)
{
    if (len != 1 && len != 5 && len != 9 && len != 13)
        return -1;
    memset(out, 0, sizeof(*out));
    out->qci = v[0];
    int q = v[0];
    // A QCI of zero is accepted just for the uplink, where it is reported as 9 with no rates. A
    // printer that wants to show the zero must look at the raw octet, as nas_print_eps_qos_values
    // does.
    if (q == 0) {
        if (dir != NAS_DIR_UL)
            return -1;
        out->qci = 9;
        return 0;
    }
    // For these QCI values, or with a single octet, the rates are not decoded even if octets for
    // them are present. Because of the memset, gbr_present then stays 0 and the rates stay zero.
    if (len == 1 || (q >= 5 && q <= 10) || q == 69 || q == 70 || q == 79 || q == 80)
        return 0;
    out->gbr_present = 1;
    // The array order is the wire order. Rate i takes its base octet from v[1 + i], its extended
    // octet from v[5 + i] and its second extended octet from v[9 + i], so changing the order here
    // changes all three groups.
    int64_t *rates[4] = {&out->mbr_ul, &out->mbr_dl, &out->gbr_ul, &out->gbr_dl};
    for (int i = 0; i < 4; i++) {
        int64_t r = nas_eps_bitrate_decode(v[1 + i], dir);
        if (r >= 0 && len >= 9)
            r = nas_eps_bitrate_ext_decode(v[5 + i], r);
        if (r >= 0 && len == 13)
            r = nas_eps_bitrate_ext2_decode(v[9 + i], r);
        if (r < 0)
            return -1;
        *rates[i] = r;
    }
    return 0;
}

// Appends the QoS value without a length octet: 1 octet when no rates are present, otherwise 5, 9
// or 13, the lengths that nas_eps_qos_decode accepts. Write failures are not tested one by one;
// the buffer's error flag is examined at the end.
int
nas_eps_qos_encode(DBuf *b, const NasQosParams *q)
{
    dbuf_put_u8(b, q->qci);
    if (q->gbr_present) {
        const int64_t r[4] = {q->mbr_ul, q->mbr_dl, q->gbr_ul, q->gbr_dl};
        bool ext = false, ext2 = false;
        for (int i = 0; i < 4; i++) {
            dbuf_put_u8(b, nas_eps_bitrate_encode(r[i]));
            // One large rate is enough to add a whole group of four octets, because the groups
            // have no per-rate presence mark. Rates that do not need the group get 0 in it. With
            // 300 Mbps for one rate and 1 Mbps for the others, 13 octets are written. Whenever
            // ext2 is set ext is set too, so the third group cannot appear without the second.
            ext |= r[i] > 8640000;
            ext2 |= r[i] > 256000000;
        }
        for (int i = 0; ext && i < 4; i++)
            dbuf_put_u8(b, nas_eps_bitrate_ext_encode(r[i]));
        for (int i = 0; ext2 && i < 4; i++)
            dbuf_put_u8(b, nas_eps_bitrate_ext2_encode(r[i]));
    }
    return b->error ? -1 : 0;
}

// Decodes an APN-AMBR of 2, 4 or 6 octets, with the downlink octet before the uplink octet in each
// pair. The outputs are written after both rates have decoded, so a -1 leaves them untouched.
int
nas_apn_ambr_decode(int64_t *dl, int64_t *ul, const uint8_t *v, int len)
{
    if (len != 2 && len != 4 && len != 6)
        return -1;
    int64_t r[2];
    for (int i = 0; i < 2; i++) {
        // The downlink direction is passed for both rates on purpose of the zero code: it then
        // yields -1 and is refused, instead of the INT64_MAX that the uplink direction would give.
        r[i] = nas_eps_bitrate_decode(v[i], NAS_DIR_DL);
        if (r[i] >= 0 && len >= 4)
            r[i] = nas_eps_bitrate_ext_decode(v[2 + i], r[i]);
        if (r[i] < 0)
            return -1;
        // Here the third pair is a multiplier, not the step table used for the QoS rates. The
        // values 0 and 255 leave the rate alone; others need a base of 256 Mbps. A 3 gives 4 * 256
        // = 1024 Mbps.
        if (len == 6 && v[4 + i] && v[4 + i] < 255) {
            if (r[i] != 256000000)
                return -1;
            r[i] = (int64_t)(v[4 + i] + 1) * 256000000;
        }
    }
    *dl = r[0];
    *ul = r[1];
    return 0;
}

/* ---- Unit scales ---- */

static const char *const unit_texts[] = {"kbps", "Mbps", "Gbps", "Tbps", "Pbps"};

// Splits a unit code into a multiplier and a unit text. Codes 1 to 25 form five units with the
// multipliers 1, 4, 16, 64 and 256 each. Code 8 has 7 / 5 = 1 and 7 % 5 = 2, hence 16 Mbps. A code
// of 0 or less returns 0, and codes above 25 return 256 Pbps, the same as 25.
uint32_t
nas_ambr_unit(int code, const char **unit)
{
    *unit = "";
    if (code <= 0)
        return 0;
    if (code > 25) {
        *unit = "Pbps";
        return 256;
    }
    *unit = unit_texts[(code - 1) / 5];
    return 1u << (2 * ((code - 1) % 5));
}

// The extended EPS QoS scale, or with @p apn_ambr the extended APN-AMBR
// scale (codes 1 and 2 none).
static uint32_t
ext_unit(int code, int apn_ambr, const char **unit)
{
    *unit = "";
    // Code 1 is the odd one out at 200 kbps, so the regular groups of five start at code 2 with 1
    // Mbps and end at 21 with 256 Pbps. Code 9 has 7 / 5 = 1 and 7 % 5 = 2, hence 16 Gbps. A
    // result of 0 makes the printed rate zero.
    if (code <= 0 || (apn_ambr && code <= 2))
        return 0;
    if (code == 1) {
        *unit = "kbps";
        return 200;
    }
    if (code > 21) {
        *unit = "Pbps";
        return 256;
    }
    *unit = unit_texts[1 + (code - 2) / 5];
    return 1u << (2 * ((code - 2) % 5));
}

// @p mult units of 1000^k bits per second.
static int64_t
scaled(uint32_t mult, int k)
{
    // The widening to 64 bits comes before the multiplication. The largest use, 256 with k = 5, is
    // 2.56e17 and fits. For k of zero or less the loop does not run, and the multiplier is
    // returned as it is.
    int64_t v = mult;
    for (int i = 0; i < k; i++)
        v *= 1000;
    return v;
}

// Bits per second for one unit of the extended scales; the lowest bit of flag selects the APN-AMBR
// scale. Code 1 is answered separately because 200 kbps does not fit the power-of-1000 formula.
// Code 7 gives 1 with an exponent of 2 + 5 / 5 = 3, so 1 Gbps. The unit text from ext_unit is
// ignored.
int64_t
nas_ambr_unit_value(int code, int flag)
{
    const char *u;
    uint32_t m = ext_unit(code, flag & 1, &u);
    if (code == 1)
        return m ? 200000 : 0;
    return code > 21 ? scaled(256, 5) : scaled(m, 2 + (code - 2) / 5);
}

// The same for the scale of nas_ambr_unit, whose first unit is kbps, so the exponent starts at 1.
// Code 8 gives 16 * 1000^2 = 16000000. Code 0 has a multiplier of 0 and therefore yields 0.
int64_t
nas_ambr_unit_value_ext(int code)
{
    const char *u;
    uint32_t m = nas_ambr_unit(code, &u);
    return code > 25 ? scaled(256, 5) : scaled(m, 1 + (code - 1) / 5);
}

// Computes 1000 * 4^(u - 1), so 1 gives 1000 and 3 gives 16000; u below 1 gives 0. The loop stops
// before a multiplication would overflow, so a very large u returns the last power that fits.
int64_t
nas_pow4_kbps(int u)
{
    if (u < 1)
        return 0;
    int64_t v = 1000;
    for (int i = 1; i < u && v <= INT64_MAX / 4; i++)
        v *= 4;
    return v;
}

// The unit among @p sizes whose truncated 16-bit multiple comes nearest to
// the rate; appends code_base + its index.
static int64_t
unit_pick(DBuf *b, int64_t rate, const int64_t *sizes, int count, int code_base, int64_t *unit_size)
{
    // The sizes must be in ascending order, since the loop stops at the first one above the rate.
    // A rate below the smallest size never enters the loop and keeps index 0.
    int kept = 0;
    int64_t best = -1;
    for (int i = 0; i < count && rate >= sizes[i]; i++) {
        // The mask models the 16-bit value field: a multiple that does not fit wraps and gives a
        // poor candidate. For 100000000 the size 1000 yields 100000 & 0xFFFF = 34464, so 34464000;
        // the size 4000 yields 25000, an exact match that ends the search. Equal candidates keep
        // the smaller unit, because the comparison is strict.
        int64_t cand = ((rate / sizes[i]) & 0xFFFF) * sizes[i];
        if (cand > best) {
            best = cand;
            kept = i;
        }
        if (cand == rate)
            break;
    }
    // The caller may pass null when the return value is enough. The size is stored before the
    // append, so it is set even if the append fails and -1 is returned.
    if (unit_size)
        *unit_size = sizes[kept];
    if (dbuf_put_u8(b, (uint32_t)(code_base + kept)))
        return -1;
    return sizes[kept];
}

int64_t
nas_session_ambr_unit_pick(DBuf *b, int64_t rate, int64_t *unit_size)
{
    // Twenty sizes starting at 1000 and growing by a factor of four. The code appended is the
    // index plus 1, so codes run from 1 to 20, and a rate under 1000 still gets code 1.
    int64_t sizes[20];
    for (int i = 0; i < 20; i++)
        sizes[i] = i ? sizes[i - 1] * 4 : 1000;
    return unit_pick(b, rate, sizes, 20, 1, unit_size);
}

int64_t
nas_qos_bitrate_unit_pick(DBuf *b, int64_t rate, int extended, int64_t *unit_size)
{
    int64_t sizes[16];
    sizes[0] = 200000;
    sizes[1] = 1000000;
    for (int i = 2; i < 16; i++)
        sizes[i] = sizes[i - 1] * 4;
    // The extended form leaves out the first two sizes, and its code base is raised by the same
    // two. A size thus has the same code in both forms: 4 Mbps is index 2 with base 1, or index 0
    // with base 3, which is 3 either way.
    return extended ? unit_pick(b, rate, sizes + 2, 14, 3, unit_size)
                    : unit_pick(b, rate, sizes, 16, 1, unit_size);
}

// Reads two octets at *pos and moves past them. When fewer remain it returns -1 and leaves *pos
// alone; a real value lies between 0 and 65535, so the two cannot be confused.
int
nas_read_be16(const uint8_t *p, int *pos, int len)
{
    if (len - *pos < 2)
        return -1;
    int v = (int)be16(p + *pos);
    *pos += 2;
    return v;
}

/* ---- Printers of rates ---- */

static void
print_data_fallback(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    // Used by the rate printers when a value is too short or does not decode, so the raw octets
    // still appear in the log.
    nas_printf(ctx, "Data =");
    print_hex_spaced(ctx, v, n);
    nas_print_raw(ctx, "\n");
}

void
nas_print_eps_qos_values(NasPrintCtx *ctx, const uint8_t *v, int n, int dir)
{
    NasQosParams q;
    // The decoder checks the length and the codes first. After it succeeds at least one octet
    // exists, which makes the later look at v[0] valid.
    if (nas_eps_qos_decode(&q, v, n, dir)) {
        print_data_fallback(ctx, v, n);
        return;
    }
    if (dir == NAS_DIR_UL && v[0] == 0)
        nas_printf(ctx, "QCI = no QCI requested\n");
    else
        nas_printf(ctx, "QCI = %u\n", q.qci);
    if (q.gbr_present) {
        nas_printf(ctx, "Maximum bit rate for uplink = %ld bits\n", (long)q.mbr_ul);
        nas_printf(ctx, "Maximum bit rate for downlink = %ld bits\n", (long)q.mbr_dl);
        nas_printf(ctx, "Guaranteed bit rate for uplink = %ld bits\n", (long)q.gbr_ul);
        nas_printf(ctx, "Guaranteed bit rate for downlink = %ld bits\n", (long)q.gbr_dl);
    }
}

void
nas_print_extended_eps_qos_values(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    // Two blocks of five octets, first the maximum and then the guaranteed rates. One unit octet
    // serves both directions of a block, followed by two octets for uplink and two for downlink.
    // With unit code 3, meaning 4 Mbps, and a value of 100, the line reads 400 Mbps. The product
    // is at most 256 * 65535, which fits in 32 bits.
    if (n < 10) {
        print_data_fallback(ctx, v, n);
        return;
    }
    const char *kind[2] = {"Maximum", "Guaranteed"};
    for (int k = 0; k < 2; k++) {
        const uint8_t *p = v + 5 * k;
        const char *unit;
        uint32_t m = ext_unit(p[0], 0, &unit);
        nas_printf(ctx, "%s bit rate for uplink = %u %s\n", kind[k], m * be16(p + 1), unit);
        nas_printf(ctx, "%s bit rate for downlink = %u %s\n", kind[k], m * be16(p + 3), unit);
    }
}

void
nas_print_apn_ambr_values(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    int64_t dl, ul;
    if (nas_apn_ambr_decode(&dl, &ul, v, n)) {
        print_data_fallback(ctx, v, n);
        return;
    }
    nas_printf(ctx, "APN-AMBR for downlink = %ld bits\n", (long)dl);
    nas_printf(ctx, "APN-AMBR for uplink = %ld bits\n", (long)ul);
}

void
nas_print_extended_apn_ambr_values(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    // Unlike the extended QoS layout, each direction has its own unit octet, so the stride is 3
    // and downlink comes first. The APN-AMBR form of the scale is selected, in which unit codes 1
    // and 2 print as a zero rate.
    if (n < 6) {
        print_data_fallback(ctx, v, n);
        return;
    }
    const char *dirs[2] = {"Downlink", "Uplink"};
    for (int k = 0; k < 2; k++) {
        const char *unit;
        uint32_t m = ext_unit(v[3 * k], 1, &unit);
        nas_printf(ctx, "Extended APN-AMBR for %s = %u %s\n", dirs[k], m * be16(v + 3 * k + 1),
                   unit);
    }
}

void
nas_print_session_ambr_values(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    // Same layout of two three-octet groups as the extended APN-AMBR, but with the scale of
    // nas_ambr_unit that starts at kbps. This is also reached from the protocol configuration
    // options, for container 0x001D.
    if (n < 6) {
        print_data_fallback(ctx, v, n);
        return;
    }
    const char *dirs[2] = {"downlink", "uplink"};
    for (int k = 0; k < 2; k++) {
        const char *unit;
        uint32_t m = nas_ambr_unit(v[3 * k], &unit);
        nas_printf(ctx, "Session-AMBR for %s = %u %s\n", dirs[k], m * be16(v + 3 * k + 1), unit);
    }
}

/* ---- QoS flow descriptions ---- */

static const NasValueName qos_flow_ops[] = {
        {1, "create new QoS flow description"},
        {2, "delete existing QoS flow description"},
        {3, "modify existing QoS flow description"},
        {0, nullptr},
};

// One description at v[pos]; @return the octets it takes, or -1.
static int
print_qos_flow_desc(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    if (n < 3)
        return -1;
    // The fixed header is three octets. For 01 20 41 in hex the QFI is 1, the operation is 0x20 >>
    // 5 = 1, the E bit is set and one parameter follows. Function bit numbers bits from 1, so 7 is
    // the bit just above the six-bit count.
    int op = v[1] >> 5, e = bit(v[2], 7), count = v[2] & 0x3F;
    nas_printf(ctx, "QFI = %d\n", v[0] & 0x3F);
    nas_printf(ctx, "Operation code = %d (%s)\n", op, nas_value_name(qos_flow_ops, op));
    static const char *const e_texts[3][2] = {
            {"reserved", "parameters list is included"},
            {"parameters list is not included", "reserved"},
            {"extension of previously provided parameters",
             "replacement of all previously provided parameters"},
    };
    // The text table has rows for operations 1 to 3, while the three-bit field can hold 0 to 7.
    // Other operations are therefore printed without a text and do not index the table.
    if (op >= 1 && op <= 3)
        nas_printf(ctx, "E = %d (%s)\n", e, e_texts[op - 1][e]);
    else
        nas_printf(ctx, "E = %d\n", e);
    nas_printf(ctx, "Number of parameters = %d\n", count);
    int pos = 3;
    for (int i = 0; i < count; i++) {
        // The first test makes sure the identifier and length octets exist before the length is
        // read; the second makes sure the contents fit. The cases below rely on this and test just
        // the length they expect.
        if (n - pos < 2 || v[pos + 1] > n - pos - 2)
            return -1;
        int id = v[pos], len = v[pos + 1];
        const uint8_t *c = v + pos + 2;
        switch (id) {
        case 1:
            if (len != 1)
                return -1;
            nas_printf(ctx, "5QI = %d\n", c[0]);
            break;
        case 2:
        case 3:
        case 4:
        case 5: {
            if (len != 3)
                return -1;
            const char *unit;
            uint32_t m = nas_ambr_unit(c[0], &unit);
            // The identifiers pair up: 2 and 3 are GFBR, 4 and 5 are MFBR, with the even one for
            // uplink and the odd one for downlink. The contents are a unit octet and a 16-bit
            // value.
            nas_printf(ctx, "%s %s = %u %s\n", id <= 3 ? "GFBR" : "MFBR",
                       id % 2 == 0 ? "uplink" : "downlink", m * be16(c + 1), unit);
            break;
        }
        case 6:
            if (len != 2)
                return -1;
            nas_printf(ctx, "Averaging window = %u ms\n", be16(c));
            break;
        case 7:
            if (len != 1)
                return -1;
            nas_printf(ctx, "EPS bearer identity = %d\n", c[0] >> 4);
            break;
        // An unknown parameter has a length of its own, so it is dumped in hex and the walk goes
        // on, where a known one with an unexpected length ends it.
        default:
            nas_printf(ctx, "Parameter identifier %d = 0x", id);
            print_hex(ctx, c, len);
            nas_print_raw(ctx, "\n");
            break;
        }
        pos += 2 + len;
    }
    return pos;
}

void
nas_print_qos_flow_desc_list(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    // The indent is reset before the result is looked at, so a description that fails half way
    // does not shift later lines. On failure the whole list is dumped, not just the remainder. A
    // successful description takes at least three octets, which guarantees progress.
    int base = ctx->indent;
    for (int pos = 0, k = 1; pos < n; k++) {
        nas_printf(ctx, "QoS flow description %d:\n", k);
        ctx->indent = base + 2;
        int r = print_qos_flow_desc(ctx, v + pos, n - pos);
        ctx->indent = base;
        if (r < 0) {
            nas_printf(ctx, "Invalid IE length, aborting decoding: 0x");
            print_hex(ctx, v, n);
            nas_print_raw(ctx, "\n");
            break;
        }
        pos += r;
    }
}

/* ---- IE printers ---- */

// "%s:" with the IE name, then @p body at indent + 2.
template <class F>
static void
print_block(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value, F body)
{
    // A return inside the body leaves just the lambda, so the indent is lowered again even when a
    // printer gives up early on a short value. The body must undo its own indent changes.
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    body(v, n);
    ctx->indent -= 2;
}

void
nas_print_eps_qos(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value, [&](const uint8_t *v, int n) {
        // The descriptor's direction flag is zero for uplink. It matters here because a QCI of
        // zero is valid in uplink and makes the decoder fail in downlink, which would print the
        // raw data.
        nas_print_eps_qos_values(ctx, v, n, ie->dir ? NAS_DIR_DL : NAS_DIR_UL);
    });
}

void
nas_print_extended_eps_qos(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value,
                [&](const uint8_t *v, int n) { nas_print_extended_eps_qos_values(ctx, v, n); });
}

void
nas_print_apn_ambr(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value,
                [&](const uint8_t *v, int n) { nas_print_apn_ambr_values(ctx, v, n); });
}

void
nas_print_extended_apn_ambr(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value,
                [&](const uint8_t *v, int n) { nas_print_extended_apn_ambr_values(ctx, v, n); });
}

void
nas_print_session_ambr(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value,
                [&](const uint8_t *v, int n) { nas_print_session_ambr_values(ctx, v, n); });
}

void
nas_print_qos_flow_descs(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value,
                [&](const uint8_t *v, int n) { nas_print_qos_flow_desc_list(ctx, v, n); });
}

static const char *
integrity_rate_text(uint8_t v)
{
    // Names three values and answers "?" for the others; the caller prints the octet in hex beside
    // it, so an unnamed value can still be read from the log.
    return v == 0 ? "64 kbps" : v == 1 ? "NULL" : v == 255 ? "Full data rate" : "?";
}

void
nas_print_integrity_max_data_rate(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value, [&](const uint8_t *v, int n) {
        if (n < 2) {
            print_data_fallback(ctx, v, n);
            return;
        }
        nas_printf(ctx,
                   "Maximum data rate per UE for user-plane integrity protection for uplink = "
                   "0x%02x (%s)\n",
                   v[0], integrity_rate_text(v[0]));
        nas_printf(ctx,
                   "Maximum data rate per UE for user-plane integrity protection for downlink = "
                   "0x%02x (%s)\n",
                   v[1], integrity_rate_text(v[1]));
    });
}

/* ---- Addresses ---- */

static void
print_ipv4(NasPrintCtx *ctx, const char *label, const uint8_t *p)
{
    // Sized by the system constant for the longest dotted text with its terminator. The caller
    // must have four octets at p, as no length is passed in.
    char s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, s, sizeof s);
    nas_printf(ctx, "%s = %s\n", label, s);
}

static void
print_ipv6(NasPrintCtx *ctx, const char *label, const uint8_t *p16)
{
    char s[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p16, s, sizeof s);
    nas_printf(ctx, "%s = %s\n", label, s);
}

// An interface identifier shown as an IPv6 address whose first 8 octets are 0.
static void
print_ipv6_iid(NasPrintCtx *ctx, const uint8_t *iid)
{
    // The upper half is cleared by the initialiser, so just the identifier shows: one whose last
    // octet is 1 and the rest 0 prints as ::1. The prefix is not part of these address values.
    uint8_t a[16] = {};
    memcpy(a + 8, iid, 8);
    print_ipv6(ctx, "IPv6", a);
}

void
nas_print_pdn_address(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value, [&](const uint8_t *v, int n) {
        if (n < 1)
            return;
        int type = v[0];
        nas_printf(ctx, "PDN type = %d (%s)\n", type, nas_value_name(nas_pdn_type_names, type));
        int pos = 1;
        // Type 3 carries both parts, the 8-octet interface identifier first and the IPv4 address
        // after it, 13 octets with the type. The order of these two blocks is therefore fixed. If
        // the identifier is cut short, nothing after it is read.
        if (type == 2 || type == 3) {
            if (n - pos < 8)
                return;
            print_ipv6_iid(ctx, v + pos);
            pos += 8;
        }
        if ((type == 1 || type == 3) && n - pos >= 4)
            print_ipv4(ctx, "IPv4", v + pos);
    });
}

void
nas_print_pdu_address(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    static const NasValueName types[] = {{1, "IPv4"}, {2, "IPv6"}, {3, "IPv4v6"}, {0, nullptr}};
    print_block(ctx, ie, value, [&](const uint8_t *v, int n) {
        if (n < 1)
            return;
        // Both fields share the first octet: 0x0B gives SI6LLA = 1 and type 3. The parts that
        // follow depend on them, with the link local address last, so the complete form for 0x0B
        // is 1 + 8 + 4 + 16 = 29 octets.
        int si6lla = bit(v[0], 4), type = v[0] & 7;
        nas_printf(ctx, "SI6LLA = %d\n", si6lla);
        nas_printf(ctx, "PDU session type = %d (%s)\n", type, nas_value_name(types, type));
        int pos = 1;
        if (type == 2 || type == 3) {
            if (n - pos < 8)
                return;
            print_ipv6_iid(ctx, v + pos);
            pos += 8;
        }
        if (type == 1 || type == 3) {
            // The return keeps the link local address from being read at a shifted position when
            // the IPv4 address before it is incomplete.
            if (n - pos < 4)
                return;
            print_ipv4(ctx, "IPv4", v + pos);
            pos += 4;
        }
        if (si6lla && n - pos >= 16)
            print_ipv6(ctx, "SMF's IPv6 link local address", v + pos);
    });
}

void
nas_print_ipv4_filter_address(NasPrintCtx *ctx, const char *which, const uint8_t *p)
{
    // Reads 8 octets, four of address and four of mask, with no length check here. The caller must
    // have made sure of them, as print_td_component does before it calls.
    char a[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, a, sizeof a);
    inet_ntop(AF_INET, p + 4, m, sizeof m);
    nas_printf(ctx, "IPv4 %s address = %s mask %s\n", which, a, m);
}

void
nas_print_ipv6_filter_address(NasPrintCtx *ctx, const char *which, const uint8_t *p)
{
    // Reads 17 octets, a full address and then the prefix length in p[16]; the caller checks the
    // size beforehand.
    char a[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p, a, sizeof a);
    nas_printf(ctx, "IPv6 %s address/prefix length = %s/%u\n", which, a, p[16]);
}

/* ---- Protocol configuration options ---- */

static const NasValueName nas_pco_dl_names[] = {
        {0x0001, "P-CSCF IPv6 Address"},
        {0x0002, "IM CN Subsystem Signaling Flag"},
        {0x0003, "DNS Server IPv6 Address"},
        {0x0004, "Policy Control rejection code"},
        {0x0005, "Selected Bearer Control Mode"},
        {0x0006, "Reserved"},
        {0x0007, "DSMIPv6 Home Agent Address"},
        {0x0008, "DSMIPv6 Home Network Prefix"},
        {0x0009, "DSMIPv6 IPv4 Home Agent Address"},
        {0x000A, "Reserved"},
        {0x000B, "Reserved"},
        {0x000C, "P-CSCF IPv4 Address"},
        {0x000D, "DNS Server IPv4 Address"},
        {0x000E, "MSISDN"},
        {0x000F, "IFOM-Support"},
        {0x0010, "IPv4 Link MTU"},
        {0x0011, "Network support of Local address in TFT indicator"},
        {0x0012, "Reserved"},
        {0x0013, "NBIFOM accepted indicator"},
        {0x0014, "NBIFOM mode"},
        {0x0015, "Non-IP Link MTU"},
        {0x0016, "APN rate control parameters"},
        {0x0017, "3GPP PS data off support indication"},
        {0x0018, "Reliable Data Service accepted indicator"},
        {0x0019, "Additional APN rate control for exception data parameters"},
        {0x001A, "Reserved"},
        {0x001B, "S-NSSAI"},
        {0x001C, "QoS rules"},
        {0x001D, "Session-AMBR"},
        {0x001E, "PDU session address lifetime"},
        {0x001F, "QoS flow descriptions"},
        {0x0020, "Ethernet Frame Payload MTU"},
        {0x0021, "Unstructured Link MTU"},
        {0x0022, "Reserved"},
        {0x0023, "QoS rules with the length of two octets"},
        {0x0024, "QoS flow descriptions with the length of two octets"},
        {0x0025, "Small data rate control parameters"},
        {0x0026, "Additional small data rate control for exception data parameters"},
        {0x0027, "ACS information"},
        {0x0028, "Initial small data rate control parameters"},
        {0x0029, "Initial additional small data rate control for exception data parameters"},
        {0x002A, "Initial APN rate control parameters"},
        {0x002B, "Initial additional APN rate control for exception data parameters"},
        {0x0030, "ATSSS response with the length of two octets"},
        {0x0031, "DNS server security information with length of two octets"},
        {0x0032, "ECS address with the length of two octets"},
        {0x0035, "ECSP identifier"},
        {0x0036, "PVS IPv4 Address"},
        {0x0037, "PVS IPv6 Address"},
        {0x0038, "PVS name"},
        {0x003A, "EAS rediscovery indication without indicated impact"},
        {0x003B, "EAS rediscovery indication with impacted EAS IPv4 address range"},
        {0x003C, "EAS rediscovery indication with impacted EAS IPv6 address range"},
        {0x003D, "EAS rediscovery indication with impacted EAS FQDN"},
        {0x003E, "Uplink data not allowed"},
        {0x003F, "Uplink data allowed"},
        {0x0040, "UAS services not allowed indication"},
        {0x0041, "Service-level-AA container with the length of two octets"},
        {0x0048, "EDC usage allowed indicator"},
        {0x0049, "EDC usage required indicator"},
        {0x004A, "Network support of MAC address range in 5GS indicator"},
        {0x0051, "SDNAEPC EAP message with the length of two octets"},
        {0x0056, "UE policy container with the length of two octets"},
        {0x0057, "URSP provisioning in EPS support indicator"},
        {0xC021, "LCP"},
        {0xC023, "PAP"},
        {0xC223, "CHAP"},
        {0x8021, "IPCP"},
        {0, nullptr},
};

// A separate table from the downlink one because an identifier can mean a request in one direction
// and an answer in the other. 0x000D, for example, is a DNS server request here and the address
// itself from the network. The entry with the null text ends the table.
static const NasValueName nas_pco_ul_names[] = {
        {0x0001, "P-CSCF IPv6 Address Request"},
        {0x0002, "IM CN Subsystem Signaling Flag"},
        {0x0003, "DNS Server IPv6 Address Request"},
        {0x0004, "Not Supported"},
        {0x0005, "MS Support of Network Requested Bearer Control indicator"},
        {0x0006, "Reserved"},
        {0x0007, "DSMIPv6 Home Agent Address Request"},
        {0x0008, "DSMIPv6 Home Network Prefix Request"},
        {0x0009, "DSMIPv6 IPv4 Home Agent Address Request"},
        {0x000A, "IP address allocation via NAS signalling"},
        {0x000B, "IPv4 address allocation via DHCPv4"},
        {0x000C, "P-CSCF IPv4 Address Request"},
        {0x000D, "DNS Server IPv4 Address Request"},
        {0x000E, "MSISDN Request"},
        {0x000F, "IFOM-Support-Request"},
        {0x0010, "IPv4 Link MTU Request"},
        {0x0011, "MS support of Local address in TFT indicator"},
        {0x0012, "P-CSCF Re-selection support"},
        {0x0013, "NBIFOM request indicator"},
        {0x0014, "NBIFOM mode"},
        {0x0015, "Non-IP Link MTU Request"},
        {0x0016, "APN rate control support indicator"},
        {0x0017, "3GPP PS data off UE status"},
        {0x0018, "Reliable Data Service request indicator"},
        {0x0019, "Additional APN rate control for exception data support indicator"},
        {0x001A, "PDU session ID"},
        {0x001B, "Reserved"},
        {0x001C, "Reserved"},
        {0x001D, "Reserved"},
        {0x001E, "Reserved"},
        {0x001F, "Reserved"},
        {0x0020, "Ethernet Frame Payload MTU Request"},
        {0x0021, "Unstructured Link MTU Request"},
        {0x0022, "5GSM cause value"},
        {0x0023, "QoS rules with the length of two octets support indicator"},
        {0x0024, "QoS flow descriptions with the length of two octets support indicator"},
        {0x0027, "ACS information request"},
        {0x0030, "ATSSS request"},
        {0x0031, "DNS server security information indicator"},
        {0x0032, "ECS configuration information provisioning support indicator"},
        {0x0036, "PVS information request"},
        {0x0039, "DNS server security protocol support"},
        {0x003A, "EAS rediscovery support indication"},
        {0x0041, "Service-level-AA container with the length of two octets"},
        {0x0047, "EDC support indicator"},
        {0x004A, "MS support of MAC address range in 5GS indicator"},
        {0x0050, "SDNAEPC support indicator"},
        {0x0051, "SDNAEPC EAP message with the length of two octets"},
        {0x0052, "SDNAEPC DN-specific identity"},
        {0x0056, "UE policy container with the length of two octets"},
        {0x0057, "URSP provisioning in EPS support indicator"},
        {0xC021, "LCP"},
        {0xC023, "PAP"},
        {0xC223, "CHAP"},
        {0x8021, "IPCP"},
        {0, nullptr},
};

// Two length octets: 0x0041 both ways; from the network also the containers
// "with the length of two octets".
static bool
pco_long_length(int id, int dl)
{
    if (id == 0x0041)
        return true;
    // The direction is part of the rule: in uplink these identifiers are requests or support
    // indicators with a one-octet length. The answer decides where contents begin, so a change
    // here shifts the reading of that container and of those after it.
    return dl && (id == 0x0023 || id == 0x0024 || id == 0x0030 || id == 0x0031 || id == 0x0032);
}

// The contents of one container after "Data =".
static void
print_pco_contents(NasPrintCtx *ctx, int id, const uint8_t *c, int len, int dl)
{
    // A case that recognises the contents prints them and returns with the line ended. If the
    // direction or length does not match, it breaks out to the hex dump at the bottom, so
    // unexpected contents are still shown.
    switch (id) {
    case 0x0001:
    case 0x0003:
    case 0x0007:
        if (dl && len == 16) {
            char s[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, c, s, sizeof s);
            nas_print_raw(ctx, " %s\n", s);
            return;
        }
        break;
    case 0x0008:
        // Sixteen octets of prefix and one of prefix length, the latter in c[16].
        if (dl && len == 17) {
            char s[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, c, s, sizeof s);
            nas_print_raw(ctx, " %s/%u\n", s, c[16]);
            return;
        }
        break;
    case 0x0009:
    case 0x000C:
    case 0x000D:
        if (dl && len == 4) {
            char s[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, c, s, sizeof s);
            nas_print_raw(ctx, " %s\n", s);
            return;
        }
        break;
    case 0x001A:
        if (!dl && len == 1) {
            nas_print_raw(ctx, " %u\n", c[0]);
            return;
        }
        break;
    case 0x001B:
        // The contents are an S-NSSAI of 1, 2, 4, 5 or 8 octets followed by three PLMN octets,
        // which gives the five lengths listed. With len 7 the S-NSSAI has 4 octets and the PLMN
        // starts at c + 4. The PLMN line is left out if the S-NSSAI does not decode.
        if (dl && (len == 4 || len == 5 || len == 7 || len == 8 || len == 11)) {
            nas_print_raw(ctx, "\n");
            ctx->indent += 2;
            if (nas_print_snssai_contents(ctx, c, len - 3, len - 3) >= 0) {
                uint8_t d[3];
                char mcc[4], mnc[4];
                nas_plmn_to_digits(d, c + len - 3);
                lte_plmn_to_mcc_mnc(mcc, mnc, d);
                nas_printf(ctx, "PLMN = %s %s\n", mcc, mnc);
            }
            ctx->indent -= 2;
            return;
        }
        break;
    case 0x001D:
        if (dl && len == 6) {
            nas_print_raw(ctx, "\n");
            ctx->indent += 2;
            nas_print_session_ambr_values(ctx, c, len);
            ctx->indent -= 2;
            return;
        }
        break;
    case 0x001E:
        if (dl && len == 2) {
            nas_print_raw(ctx, " %us\n", be16(c));
            return;
        }
        break;
    case 0x0010:
    case 0x0015:
    case 0x0020:
    case 0x0021:
        if (dl && len == 2) {
            nas_print_raw(ctx, " %u\n", be16(c));
            return;
        }
        break;
    case 0x001C:
    case 0x0023:
        // The two identifiers differ in the size of the container's length field, which
        // nas_print_pco_body has already removed, so one list printer serves both. The flow
        // description pair below works the same way.
        if (dl) {
            nas_print_raw(ctx, "\n");
            ctx->indent += 2;
            nas_print_qos_rule_list(ctx, c, len, NAS_DIR_DL);
            ctx->indent -= 2;
            return;
        }
        break;
    case 0x001F:
    case 0x0024:
        if (dl) {
            nas_print_raw(ctx, "\n");
            ctx->indent += 2;
            nas_print_qos_flow_desc_list(ctx, c, len);
            ctx->indent -= 2;
            return;
        }
        break;
    case 0x0022:
        if (!dl && len == 1) {
            nas_print_raw(ctx, " 0x%02x (%s)\n", c[0], nas_value_name(nas_5gsm_cause_names, c[0]));
            return;
        }
        break;
    case 0xC023: // PAP
    case 0xC223: // CHAP
        // The peer's password or secret stays out of the log: the PPP
        // packet's code and length only.
        if (len >= 4)
            nas_print_raw(ctx, " code=%u length=%u (contents not shown)\n", c[0], be16(c + 2));
        else
            nas_print_raw(ctx, " (%d octets not shown)\n", len);
        // This has to stay a return: falling out of the switch would reach the hex dump below and
        // write the secret to the log. It covers both directions and any length.
        return;
    default:
        break;
    }
    print_hex_spaced(ctx, c, len);
    nas_print_raw(ctx, "\n");
}

void
nas_print_pco_body(NasPrintCtx *ctx, const uint8_t *v, int n, int dir)
{
    // With no octets the values 1 and 7 are printed as fixed defaults, and v is not read.
    if (n <= 0) {
        nas_printf(ctx, "Ext = %d\n", 1);
        nas_printf(ctx, "Configuration protocol = %d\n", 7);
        return;
    }
    int dl = dir != NAS_DIR_UL;
    nas_printf(ctx, "Ext = %d\n", bit(v[0], 8));
    nas_printf(ctx, "Configuration protocol = %d\n", v[0] & 7);
    int pos = 1;
    // A container needs at least a two-octet identifier and one length octet. One or two octets
    // left at the end are ignored without a message.
    while (n - pos >= 3) {
        int id = (int)be16(v + pos);
        int lsize = pco_long_length(id, dl) ? 2 : 1;
        // With three octets left, a container with a two-octet length would have its second length
        // octet outside the value, so this is tested before the length is read.
        if (n - pos - 2 < lsize)
            break;
        int len = lsize == 2 ? (int)be16(v + pos + 2) : v[pos + 2];
        const uint8_t *c = v + pos + 2 + lsize;
        if (len > n - pos - 2 - lsize)
            break; // a container that does not fit ends the walk
        nas_printf(ctx, "Protocol ID = 0x%04x (%s)\n", id,
                   nas_value_name(dl ? nas_pco_dl_names : nas_pco_ul_names, id));
        nas_printf(ctx, "Data =");
        print_pco_contents(ctx, id, c, len, dl);
        // Steps over the identifier, the length field and the contents by the declared length,
        // whatever the contents printer made of them. For 0x000D with four octets that is 2 + 1 +
        // 4 = 7.
        pos += 2 + lsize + len;
    }
}

void
nas_print_pco(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_block(ctx, ie, value, [&](const uint8_t *v, int n) {
        nas_print_pco_body(ctx, v, n, ie->dir ? NAS_DIR_DL : NAS_DIR_UL);
    });
}

void
nas_print_pco_to_log(LogCtx *log, int indent, const uint8_t *p, int len, int dir)
{
    // Builds a temporary context so that options can be logged without an IE descriptor. It is
    // zeroed first, and just the log and the indent are set. As with the descriptors, any non-zero
    // dir means downlink.
    NasPrintCtx ctx = {};
    ctx.log = log;
    ctx.indent = indent;
    nas_print_pco_body(&ctx, p, len, dir ? NAS_DIR_DL : NAS_DIR_UL);
}

/* ---- Other printers ---- */

void
nas_print_ciot_small_data_container(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    // Zero is a real value here, so the last entry is told apart by its null text, not by its
    // number.
    static const NasValueName types[] = {
            {0, "Control plane user data"},
            {1, "SMS"},
            {2, "Location services message container"},
            {0, nullptr},
    };
    print_block(ctx, ie, value, [&](const uint8_t *v, int n) {
        if (n < 1)
            return;
        // The first octet holds three fields: the type in the top three bits, DDX in the next two
        // and the session identity in the low three. 0x0D gives type 0, DDX 1 and session 5. The
        // session identity is printed for type 0 alone.
        int type = v[0] >> 5, ddx = (v[0] >> 3) & 3;
        nas_printf(ctx, "Data type = %u (%s)\n", (unsigned)type, nas_value_name(types, type));
        int pos = 1;
        if (type == 0) {
            nas_printf(ctx, "DDX = %d (%s)\n", ddx, nas_release_assistance_texts[ddx]);
            nas_printf(ctx, "PDU session identity = %d\n", v[0] & 7);
        } else if (type == 2) {
            nas_printf(ctx, "DDX = %d (%s)\n", ddx, nas_release_assistance_texts[ddx]);
            if (n < 2) {
                nas_printf(ctx, "Invalid length\n");
                return;
            }
            int alen = v[1];
            nas_printf(ctx, "Length of additional information = %d\n", alen);
            // Two octets precede the additional information, so it may fill at most n - 2.
            // Equality is allowed and leaves the data contents empty. Checking this first keeps n
            // - pos below from becoming negative.
            if (alen > n - 2) {
                nas_printf(ctx, "Invalid length\n");
                return;
            }
            nas_printf(ctx, "Additional information = 0x");
            print_hex(ctx, v + 2, alen);
            nas_print_raw(ctx, "\n");
            pos = 2 + alen;
        }
        nas_printf(ctx, "Data contents = 0x");
        print_hex(ctx, v + pos, n - pos);
        nas_print_raw(ctx, "\n");
    });
}

static const NasValueName criteria_types[] = {
        {0, "DNN type"},
        {1, "OS id + OS App Id type"},
        {2, "S-NSSAI type"},
        {0, nullptr},
};

// One criteria component list of @p n octets. @return 0, or -1 after
// "Criteria = decoding failed".
static int
print_criteria(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    // A component is a type octet, a count octet and then count entries, each with its own length
    // octet. A count of zero is accepted and uses two octets. An empty list returns 0 without
    // printing.
    int pos = 0;
    while (pos < n) {
        nas_printf(ctx, "Criteria component\n");
        ctx->indent += 2;
        int type = v[pos];
        nas_printf(ctx, "Criteria type = %s (%d)\n", nas_value_name(criteria_types, type), type);
        // Failures set this flag instead of returning, so they all pass through the one place
        // below that lowers the indent and prints the failure line.
        bool bad = n - pos < 2;
        if (!bad) {
            int count = v[pos + 1];
            nas_printf(ctx, "Criteria count = %d\n", count);
            pos += 2;
            for (int i = 0; i < count && !bad; i++) {
                // The order of the tests matters: pos is compared with n before v[pos] is read as
                // a length. The entry must then fit in what follows its length octet.
                if (pos >= n || v[pos] > n - pos - 1) {
                    bad = true;
                    break;
                }
                int len = v[pos];
                const uint8_t *e = v + pos + 1;
                if (type == 0) {
                    char *s = lte_decode_dns_name(e, (size_t)len);
                    if (!s) {
                        bad = true;
                        break;
                    }
                    // The name is an allocated copy and is released right after it is printed; on
                    // failure there is nothing to release.
                    nas_printf(ctx, "DNN = \"%s\"\n", s);
                    tvk_free(s);
                } else if (type == 2) {
                    if (nas_print_snssai_contents(ctx, e, len, len) < 0) {
                        bad = true;
                        break;
                    }
                } else {
                    nas_printf(ctx, "%s", "");
                    print_hex(ctx, e, len);
                    nas_print_raw(ctx, "\n");
                }
                pos += 1 + len;
            }
        }
        ctx->indent -= 2;
        if (bad) {
            nas_printf(ctx, "Criteria = decoding failed\n");
            return -1;
        }
    }
    return 0;
}

void
nas_print_access_category_definitions(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    int base = ctx->indent;
    // Prints both failure lines and restores the indent, but cannot leave the function itself, so
    // each use is followed by a return. Definitions after the failing one are not printed.
    auto failed = [&]() {
        nas_printf(ctx, "operator_defined_access_cat = decoding failed\n");
        nas_printf(ctx, "%s = decoding failed\n", ie->name);
        ctx->indent = base;
    };
    for (int pos = 0, k = 0; pos < n; k++) {
        ctx->indent = base + 2;
        nas_printf(ctx, "Operator-defined access category definition #%d\n", k);
        ctx->indent = base + 4;
        int def_len = v[pos];
        const uint8_t *d = v + pos + 1;
        // Takes the smaller of the declared length and what is really left, so the checks below
        // hold even when the length octet promises more than the value contains. The first three
        // octets are needed for the precedence, the number with its PSAC bit, and the criteria
        // length.
        int avail = n - pos - 1 < def_len ? n - pos - 1 : def_len;
        if (avail < 3) {
            failed();
            return;
        }
        int psac = bit(d[1], 8), crit_len = d[2];
        nas_printf(ctx, "Precedence value = %d\n", d[0]);
        // The low five bits hold 0 to 31, and the offset moves them to the numbers 32 to 63.
        nas_printf(ctx, "Operator-defined access category number = %d\n", (d[1] & 31) + 32);
        nas_printf(ctx, "PSAC = %d\n", psac);
        nas_printf(ctx, "Length of criteria = %d\n", crit_len);
        // When PSAC is set, one more octet follows the criteria and must be present too. With five
        // octets of criteria and PSAC set, avail has to be at least 5 + 3 + 1 = 9; the read at d[3
        // + crit_len] depends on it.
        if (def_len < crit_len + 3 || avail < crit_len + 3 + psac) {
            failed();
            return;
        }
        if (print_criteria(ctx, d + 3, crit_len)) {
            failed();
            return;
        }
        if (psac)
            nas_printf(ctx, "Standardized access category = %d\n", d[3 + crit_len]);
        pos += 1 + 3 + crit_len + psac;
    }
    ctx->indent = base;
}
