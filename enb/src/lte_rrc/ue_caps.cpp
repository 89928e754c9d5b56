/// UE-EUTRA-Capability decoding into the UE's capability items.

#include "enb/lte_rrc/ue_caps.h"

#include "ue_caps_priv.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/enb_ctx.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <string.h>

namespace
{

typedef LteRrc_UE_EUTRA_Capability Cap;

/* ---- Small readers ---- */

// FGI i (1-based) of an indicator string: its (i - 1)th bit, first bit most
// significant; bits beyond the string are clear.
int
fgi_bit(const ASN1BitString *bs, int i)
{
    // FGI 10 gives pos 9, which is byte 1 and a shift of 6. An index of 0 wraps to a huge unsigned
    // value, so the length test below also rejects it. The length is counted in bits.
    const uint64_t pos = (uint64_t)(i - 1);
    if (!bs->buf || pos >= bs->len)
        return 0;
    return (bs->buf[pos >> 3] >> (7 - (pos & 7))) & 1;
}

// CA bandwidth class a..f as a component-carrier count; 0 for a class this
// decoder does not know (extension values).
int
ca_class_ccs(uint32_t cls)
{
    // The index is the ASN.1 enumeration value, so class c (2) gives 2 carriers and class d (3)
    // gives 3. The sizeof test counts entries only because each one is a single byte; a wider
    // element type would need a division.
    static const uint8_t ccs[] = {1, 2, 2, 3, 4, 5};
    return cls < sizeof(ccs) ? ccs[cls] : 0;
}

// Turns the optional DL MIMO enumeration into a layer count: absent gives 1, 0 gives 2, 1 gives 4
// and anything higher gives 8. An absent field is therefore a valid single-layer answer, not an
// error.
int
mimo_dl_layers(uint32_t present, uint32_t v)
{
    if (!present)
        return 1;
    return v == 0 ? 2 : v == 1 ? 4 : 8;
}

// Uplink counterpart of mimo_dl_layers, which stops at 4 layers: absent gives 1, 0 gives 2 and any
// other value gives 4.
int
mimo_ul_layers(uint32_t present, uint32_t v)
{
    if (!present)
        return 1;
    return v == 0 ? 2 : 4;
}

// Returns the access stratum release as its enumeration index, where 0 is Release 8 and 7 is
// Release 15. Values above 9 become 10, and a non-zero ignore flag gives 10 whatever the UE said,
// so release tests then pass. For example 7 stays 7, while 12 becomes 10.
int8_t
as_release_of(uint32_t v, int ignore)
{
    return (int8_t)(ignore || v > 9 ? 10 : v);
}

// Allocates an array whose counters and flags the callers expect to start at zero. Null is
// returned both for an empty array and for a failed allocation, so a caller that can receive n ==
// 0 must test the count as well before treating null as an error.
template <typename T>
T *
zalloc_array(int64_t n)
{
    if (n <= 0)
        return nullptr;
    return static_cast<T *>(tvk_mallocz(sizeof(T) * (size_t)n));
}

/* ---- The extension chains ---- */

// The steps of the non-critical and late extension chains the decoder reads,
// null where the UE's chain stops earlier.
struct CapChain {
    // None of these pointers owns anything: they lead into the decoded ASN.1 trees and are dead
    // once those are freed. The late chain entries point into a second tree, decoded separately
    // from an octet string, so they can be null while the main chain is complete.
    const LteRrc_UE_EUTRA_Capability_v920_IEs *v920;
    const LteRrc_UE_EUTRA_Capability_v940_IEs *v940;
    const LteRrc_UE_EUTRA_Capability_v1020_IEs *v1020;
    const LteRrc_UE_EUTRA_Capability_v1060_IEs *v1060;
    const LteRrc_UE_EUTRA_Capability_v1090_IEs *v1090;
    const LteRrc_UE_EUTRA_Capability_v1130_IEs *v1130;
    const LteRrc_UE_EUTRA_Capability_v1170_IEs *v1170;
    const LteRrc_UE_EUTRA_Capability_v1180_IEs *v1180;
    const LteRrc_UE_EUTRA_Capability_v11a0_IEs *v11a0;
    const LteRrc_UE_EUTRA_Capability_v1250_IEs *v1250;
    const LteRrc_UE_EUTRA_Capability_v1260_IEs *v1260;
    const LteRrc_UE_EUTRA_Capability_v1270_IEs *v1270;
    const LteRrc_UE_EUTRA_Capability_v1280_IEs *v1280;
    const LteRrc_UE_EUTRA_Capability_v1310_IEs *v1310;
    const LteRrc_UE_EUTRA_Capability_v1320_IEs *v1320;
    const LteRrc_UE_EUTRA_Capability_v1330_IEs *v1330;
    const LteRrc_UE_EUTRA_Capability_v1340_IEs *v1340;
    const LteRrc_UE_EUTRA_Capability_v1350_IEs *v1350;
    const LteRrc_UE_EUTRA_Capability_v1360_IEs *v1360;
    const LteRrc_UE_EUTRA_Capability_v1430_IEs *v1430;
    const LteRrc_UE_EUTRA_Capability_v1440_IEs *v1440;
    const LteRrc_UE_EUTRA_Capability_v1450_IEs *v1450;
    const LteRrc_UE_EUTRA_Capability_v1460_IEs *v1460;
    const LteRrc_UE_EUTRA_Capability_v1510_IEs *v1510;
    const LteRrc_UE_EUTRA_Capability_v1520_IEs *v1520;
    const LteRrc_UE_EUTRA_Capability_v1530_IEs *v1530;
    const LteRrc_UE_EUTRA_Capability_v1540_IEs *v1540;
    const LteRrc_UE_EUTRA_Capability_v1550_IEs *v1550;
    const LteRrc_UE_EUTRA_Capability_v1560_IEs *v1560;
    const LteRrc_UE_EUTRA_Capability_v1570_IEs *v1570;
    const LteRrc_UE_EUTRA_Capability_v15a0_IEs *v15a0;
    const LteRrc_UE_EUTRA_Capability_v1610_IEs *v1610;
    const LteRrc_UE_EUTRA_Capability_v1630_IEs *v1630;
    const LteRrc_UE_EUTRA_Capability_v1650_IEs *v1650;
    const LteRrc_UE_EUTRA_Capability_v1660_IEs *v1660;
    const LteRrc_UE_EUTRA_Capability_v1690_IEs *v1690;
    const LteRrc_UE_EUTRA_Capability_v1700_IEs *v1700;
    // Late chain (lateNonCriticalExtension of v940).
    const LteRrc_UE_EUTRA_Capability_v9a0_IEs *v9a0;
    const LteRrc_UE_EUTRA_Capability_v9e0_IEs *v9e0;
    const LteRrc_UE_EUTRA_Capability_v10i0_IEs *v10i0;
    const LteRrc_UE_EUTRA_Capability_v11d0_IEs *v11d0;
    const LteRrc_UE_EUTRA_Capability_v1370_IEs *v1370;
    const LteRrc_UE_EUTRA_Capability_v1380_IEs *v1380;
};

// Expects a CapChain pointer named c at the place of use. A null prev leaves next untouched, so
// the chain has to be zeroed beforehand for the missing steps to read as null.
#define CHAIN_STEP(prev, next)                            \
    if (c->prev && c->prev->nonCriticalExtension_present) \
        c->next = &c->prev->nonCriticalExtension;

// Fills the main chain pointers from the decoded root. The first missing extension stops the
// progress, since each later step tests the pointer that the step before it should have set.
void
chain_walk(CapChain *c, const Cap *cap)
{
    // The root is not a member of CapChain, so the first link is taken by hand instead of through
    // CHAIN_STEP.
    if (cap->nonCriticalExtension_present)
        c->v920 = &cap->nonCriticalExtension;
    // These steps must stay in the nesting order of the message. Moving one ahead of its
    // predecessor would make it test a pointer that is still null and cut off everything behind
    // it.
    CHAIN_STEP(v920, v940)
    CHAIN_STEP(v940, v1020)
    CHAIN_STEP(v1020, v1060)
    CHAIN_STEP(v1060, v1090)
    CHAIN_STEP(v1090, v1130)
    CHAIN_STEP(v1130, v1170)
    CHAIN_STEP(v1170, v1180)
    CHAIN_STEP(v1180, v11a0)
    CHAIN_STEP(v11a0, v1250)
    CHAIN_STEP(v1250, v1260)
    CHAIN_STEP(v1260, v1270)
    CHAIN_STEP(v1270, v1280)
    CHAIN_STEP(v1280, v1310)
    CHAIN_STEP(v1310, v1320)
    CHAIN_STEP(v1320, v1330)
    CHAIN_STEP(v1330, v1340)
    CHAIN_STEP(v1340, v1350)
    CHAIN_STEP(v1350, v1360)
    CHAIN_STEP(v1360, v1430)
    CHAIN_STEP(v1430, v1440)
    CHAIN_STEP(v1440, v1450)
    CHAIN_STEP(v1450, v1460)
    CHAIN_STEP(v1460, v1510)
    CHAIN_STEP(v1510, v1520)
    CHAIN_STEP(v1520, v1530)
    CHAIN_STEP(v1530, v1540)
    CHAIN_STEP(v1540, v1550)
    CHAIN_STEP(v1550, v1560)
    CHAIN_STEP(v1560, v1570)
    CHAIN_STEP(v1570, v15a0)
    CHAIN_STEP(v15a0, v1610)
    CHAIN_STEP(v1610, v1630)
    CHAIN_STEP(v1630, v1650)
    CHAIN_STEP(v1650, v1660)
    CHAIN_STEP(v1660, v1690)
    CHAIN_STEP(v1690, v1700)
}

// The late chain, from a decoded UE-EUTRA-Capability-v9a0-IEs.
void
late_chain_walk(CapChain *c, const LteRrc_UE_EUTRA_Capability_v9a0_IEs *v9a0)
{
    // Set before any extension test, so v9a0 is available even when nothing follows it.
    c->v9a0 = v9a0;
    if (!v9a0->nonCriticalExtension_present)
        return;
    // Steps held only in local variables are passed through: no decoder reads their contents, but
    // the later steps are nested inside them and can't be reached otherwise.
    const auto *v9c0 = &v9a0->nonCriticalExtension;
    if (!v9c0->nonCriticalExtension_present)
        return;
    const auto *v9d0 = &v9c0->nonCriticalExtension;
    if (!v9d0->nonCriticalExtension_present)
        return;
    // Stored in the chain because decode_band_extensions takes the extended band numbers from this
    // step.
    c->v9e0 = &v9d0->nonCriticalExtension;
    if (!c->v9e0->nonCriticalExtension_present)
        return;
    const auto *v9h0 = &c->v9e0->nonCriticalExtension;
    if (!v9h0->nonCriticalExtension_present)
        return;
    const auto *v10c0 = &v9h0->nonCriticalExtension;
    if (!v10c0->nonCriticalExtension_present)
        return;
    const auto *v10f0 = &v10c0->nonCriticalExtension;
    if (!v10f0->nonCriticalExtension_present)
        return;
    // v10i0 and v11d0 carry the four-layer flags, for the r10 combinations and for the added r11
    // combinations respectively.
    c->v10i0 = &v10f0->nonCriticalExtension;
    if (!c->v10i0->nonCriticalExtension_present)
        return;
    c->v11d0 = &c->v10i0->nonCriticalExtension;
    if (!c->v11d0->nonCriticalExtension_present)
        return;
    const auto *v11x0 = &c->v11d0->nonCriticalExtension;
    if (!v11x0->nonCriticalExtension_present)
        return;
    const auto *v12b0 = &v11x0->nonCriticalExtension;
    if (!v12b0->nonCriticalExtension_present)
        return;
    const auto *v12x0 = &v12b0->nonCriticalExtension;
    if (!v12x0->nonCriticalExtension_present)
        return;
    // v1370 and v1380 end the walk; decode_flags reads the CE mode A transmission mode flags from
    // them.
    c->v1370 = &v12x0->nonCriticalExtension;
    if (c->v1370->nonCriticalExtension_present)
        c->v1380 = &c->v1370->nonCriticalExtension;
}

/* ---- Categories ---- */

void
decode_categories(UECommon *ue, UeEutraCaps *caps, const Cap *cap, const CapChain &c)
{
    // Each category field goes into its own slot of cat_ie as received, or nearly so. The
    // effective DL and UL categories are then chosen by searching the slots from the newest to the
    // oldest.
    int8_t *s = caps->cat_ie.slot;
    // A byte fill is enough because the slots are int8_t. Every slot has to start as absent, since
    // the search below takes the first slot that holds something else.
    memset(s, (uint8_t)LTE_UE_CAT_ABSENT, LTE_UE_CAT_SLOT_COUNT);
    s[LTE_UE_CAT_SLOT_CATEGORY] = (int8_t)cap->ue_Category;
    if (c.v1020 && c.v1020->ue_Category_v1020_present)
        s[LTE_UE_CAT_SLOT_V1020] = (int8_t)c.v1020->ue_Category_v1020;
    if (c.v1170 && c.v1170->ue_Category_v1170_present)
        s[LTE_UE_CAT_SLOT_V1170] = (int8_t)c.v1170->ue_Category_v1170;
    if (c.v11a0 && c.v11a0->ue_Category_v11a0_present)
        s[LTE_UE_CAT_SLOT_V11A0] = (int8_t)c.v11a0->ue_Category_v11a0;
    if (c.v1250) {
        if (c.v1250->ue_CategoryDL_r12_present)
            s[LTE_UE_CAT_SLOT_DL_R12] = (int8_t)c.v1250->ue_CategoryDL_r12;
        if (c.v1250->ue_CategoryUL_r12_present)
            s[LTE_UE_CAT_SLOT_UL_R12] = (int8_t)c.v1250->ue_CategoryUL_r12;
    }
    if (c.v1260 && c.v1260->ue_CategoryDL_v1260_present)
        s[LTE_UE_CAT_SLOT_DL_V1260] = (int8_t)c.v1260->ue_CategoryDL_v1260;
    if (c.v1310) {
        // In both v1310 enumerations 0 is the numbered category (17 for DL, 14 for UL) and 1 is
        // category M1.
        const bool dl_m1 =
                c.v1310->ue_CategoryDL_v1310_present && c.v1310->ue_CategoryDL_v1310 == 1;
        const bool ul_m1 =
                c.v1310->ue_CategoryUL_v1310_present && c.v1310->ue_CategoryUL_v1310 == 1;
        if (c.v1310->ue_CategoryDL_v1310_present && c.v1310->ue_CategoryDL_v1310 == 0)
            s[LTE_UE_CAT_SLOT_DL_17_19] = 17;
        if (c.v1310->ue_CategoryUL_v1310_present && c.v1310->ue_CategoryUL_v1310 == 0)
            s[LTE_UE_CAT_SLOT_UL_14_15] = 14;
        // M1 is recorded only when both directions report it. With M1 in one direction alone, the
        // slot of that direction stays as it was.
        if (dl_m1 && ul_m1) {
            s[LTE_UE_CAT_SLOT_DL_17_19] = LTE_UE_CAT_M1;
            s[LTE_UE_CAT_SLOT_UL_14_15] = LTE_UE_CAT_M1;
        }
    }
    // Shares the slot with the v1310 value, so a v1330 category replaces a 17 or M1 written above.
    // The v1340 uplink category does the same to the 14 or M1.
    if (c.v1330 && c.v1330->ue_CategoryDL_v1330_present)
        s[LTE_UE_CAT_SLOT_DL_17_19] = (int8_t)c.v1330->ue_CategoryDL_v1330;
    if (c.v1340 && c.v1340->ue_CategoryUL_v1340_present)
        s[LTE_UE_CAT_SLOT_UL_14_15] = (int8_t)c.v1340->ue_CategoryUL_v1340;
    // These fields are tested for presence only and count only beside a base category of 1. The
    // slots then become 1, replacing what v1310, v1330 or v1340 left there.
    if (c.v1350 && cap->ue_Category == 1) {
        if (c.v1350->ue_CategoryDL_v1350_present)
            s[LTE_UE_CAT_SLOT_DL_17_19] = 1;
        if (c.v1350->ue_CategoryUL_v1350_present)
            s[LTE_UE_CAT_SLOT_UL_14_15] = 1;
    }
    if (c.v1430) {
        // The enumeration starts at category 16, so a value of 3 is stored as 19. Values above 4
        // fall outside the run 16 to 20 and are ignored.
        if (c.v1430->ue_CategoryUL_v1430_present && c.v1430->ue_CategoryUL_v1430 <= 4)
            s[LTE_UE_CAT_SLOT_UL_V1430] = (int8_t)(16 + c.v1430->ue_CategoryUL_v1430);
        // Written after the v1430 value, so category 21 wins when a UE sends both fields.
        if (c.v1430->ue_CategoryUL_v1430b_present)
            s[LTE_UE_CAT_SLOT_UL_V1430] = 21;
    }
    if (c.v1450 && c.v1450->ue_CategoryDL_v1450_present)
        s[LTE_UE_CAT_SLOT_DL_20] = (int8_t)c.v1450->ue_CategoryDL_v1450;
    // Despite its name this slot is in use: it holds the v1460 DL category, and the DL search
    // below consults it between the v1530 and v1450 slots.
    if (c.v1460 && c.v1460->ue_CategoryDL_v1460_present)
        s[LTE_UE_CAT_SLOT_UNUSED] = (int8_t)c.v1460->ue_CategoryDL_v1460;
    if (c.v1530) {
        if (c.v1530->ue_CategoryDL_v1530_present)
            s[LTE_UE_CAT_SLOT_DL_22_26] = (int8_t)c.v1530->ue_CategoryDL_v1530;
        if (c.v1530->ue_CategoryUL_v1530_present)
            s[LTE_UE_CAT_SLOT_UL_V1530] = (int8_t)c.v1530->ue_CategoryUL_v1530;
    }

    // A UE arriving by handover with both categories M1 is a BR UE.
    LteUeCtx *lue = lte_ue(ue);
    // The type test comes first so that the LTE context is read only for an LTE UE. The M1 slots
    // are compared after all the category fields are stored, because v1330, v1340 or v1350 may
    // have replaced an M1 from v1310.
    if (ue->type == UE_TYPE_LTE && lue->ho_state == HO_TARGET_WAITING &&
        s[LTE_UE_CAT_SLOT_DL_17_19] == LTE_UE_CAT_M1 &&
        s[LTE_UE_CAT_SLOT_UL_14_15] == LTE_UE_CAT_M1) {
        LteCell *cell = (LteCell *)ue->cell_common;
        // Only a cell with BR enabled goes through set_br_ue; otherwise, also when the UE has no
        // cell, just the flag is set. The flag matters straight away, as the choice of effective
        // categories below reads it.
        if (cell && cell->br_enabled) {
            // The IEs stay as received; the effective values follow below.
            const LteUeCategoryInfo received = caps->cat_ie;
            set_br_ue(lue, 0);
            caps->cat_ie = received;
        } else {
            lue->br = 1;
        }
    }
    // Read again here, after the handover case above may have changed lue->br.
    const bool br = ue->type == UE_TYPE_LTE && lue->br;

    // Returns the value of the first filled slot in the given order, or absent when none is
    // filled. The order of the list is thus the order of precedence.
    auto first = [&](std::initializer_list<int> slots) -> int {
        for (int k : slots)
            if (s[k] != LTE_UE_CAT_ABSENT)
                return s[k];
        return LTE_UE_CAT_ABSENT;
    };
    // The undirected category is the fallback for both directions. With a base category of 4 and a
    // v1020 category of 6 and nothing newer, m is 6 and both DL and UL become 6.
    const int m = first({LTE_UE_CAT_SLOT_V11A0, LTE_UE_CAT_SLOT_V1170, LTE_UE_CAT_SLOT_V1020,
                         LTE_UE_CAT_SLOT_CATEGORY});
    // The newest DL slots are tried before the BR test, so a category from v1530, v1460 or v1450
    // takes precedence over M1 even for a BR UE.
    int dl = first({LTE_UE_CAT_SLOT_DL_22_26, LTE_UE_CAT_SLOT_UNUSED, LTE_UE_CAT_SLOT_DL_20});
    if (dl == LTE_UE_CAT_ABSENT)
        dl = br ? LTE_UE_CAT_M1
                : first({LTE_UE_CAT_SLOT_DL_17_19, LTE_UE_CAT_SLOT_DL_V1260,
                         LTE_UE_CAT_SLOT_DL_R12});
    // Directions fall back separately. With a base category of 4, a DL r12 category of 11 and no
    // UL category field, DL becomes 11 and UL becomes 4.
    if (dl == LTE_UE_CAT_ABSENT)
        dl = m;
    // Same precedence as for DL: the latest slots, then M1 for a BR UE or the older UL slots, then
    // the undirected category.
    int ul = first({LTE_UE_CAT_SLOT_UL_V1530, LTE_UE_CAT_SLOT_UL_V1430});
    if (ul == LTE_UE_CAT_ABSENT)
        ul = br ? LTE_UE_CAT_M1 : first({LTE_UE_CAT_SLOT_UL_14_15, LTE_UE_CAT_SLOT_UL_R12});
    if (ul == LTE_UE_CAT_ABSENT)
        ul = m;
    caps->ue_category_dl = (int8_t)dl;
    caps->ue_category_ul = (int8_t)ul;
    // The effective categories must be stored before the rows are set, since
    // ue_caps_set_category_rows reads them from caps.
    caps->cat_valid = 1;
    ue_caps_set_category_rows(caps);
    // The Release 8 category's layers.
    caps->rel8_layers = cap->ue_Category == 1 ? 1 : cap->ue_Category == 5 ? 4 : 2;
}

/* ---- Feature groups ---- */

void
decode_fgis(UECommon *ue, UeEutraCaps *caps, const Cap *cap, const CapChain &c)
{
    const bool br = ue->type == UE_TYPE_LTE && lte_ue(ue)->br;
    // A missing indicator string counts as every feature being supported, so get returns 1. A
    // string that is present but too short gives 0 for the missing bits, through fgi_bit.
    const ASN1BitString *fgi =
            cap->featureGroupIndicators_present ? &cap->featureGroupIndicators : nullptr;
    auto get = [&](int i) -> uint8_t { return fgi ? (uint8_t)fgi_bit(fgi, i) : 1; };
    caps->fgi1 = get(1);
    caps->fgi2 = get(2);
    caps->fgi4_short_drx = get(4);
    caps->fgi5_long_drx = get(5);
    caps->fgi16_periodic_meas = get(16);
    caps->fgi30_ho_fdd_tdd = get(30);
    caps->fgi31_mfbi = get(31);
    // TTI bundling and SPS, groups 28 and 29, are reported as unsupported for a BR UE whatever its
    // string says.
    caps->fgi28_ttib = br ? 0 : get(28);
    caps->fgi29_sps = br ? 0 : get(29);

    // Release 10 indicators: FGI 101 + k is bit k of the string.
    const ASN1BitString *r10 = c.v1020 && c.v1020->featureGroupIndRel10_r10_present
                                       ? &c.v1020->featureGroupIndRel10_r10
                                       : nullptr;
    // The duplex-specific additions are optional on their own. Each pointer stays null unless both
    // the per-mode record and the string inside it are present.
    const ASN1BitString *fdd = nullptr, *tdd = nullptr;
    if (c.v1060 && c.v1060->fdd_Add_UE_EUTRA_Capabilities_v1060_present &&
        c.v1060->fdd_Add_UE_EUTRA_Capabilities_v1060.featureGroupIndRel10_v1060_present)
        fdd = &c.v1060->fdd_Add_UE_EUTRA_Capabilities_v1060.featureGroupIndRel10_v1060;
    if (c.v1060 && c.v1060->tdd_Add_UE_EUTRA_Capabilities_v1060_present &&
        c.v1060->tdd_Add_UE_EUTRA_Capabilities_v1060.featureGroupIndRel10_v1060_present)
        tdd = &c.v1060->tdd_Add_UE_EUTRA_Capabilities_v1060.featureGroupIndRel10_v1060;
    // A group counts as supported in one duplex mode when either the common string or that mode's
    // addition sets the bit. Without the common string the result is 1 and the addition is not
    // looked at. For i = 103 the index passed on is 3, the third bit of the string.
    auto get10 = [&](int i, const ASN1BitString *add) -> uint8_t {
        if (!r10)
            return 1;
        return (uint8_t)(fgi_bit(r10, i - 100) | (add ? fgi_bit(add, i - 100) : 0));
    };
    caps->fgi103_fdd = get10(103, fdd);
    caps->fgi103_tdd = get10(103, tdd);
    caps->fgi107_fdd = get10(107, fdd);
    caps->fgi107_tdd = get10(107, tdd);
    caps->fgi108_fdd = get10(108, fdd);
    caps->fgi108_tdd = get10(108, tdd);
    caps->fgi104_tdd = get10(104, tdd);
}

/* ---- Supported bands ---- */

int
decode_bands(UeEutraCaps *caps, const Cap *cap)
{
    const auto &list = cap->rf_Parameters.supportedBandListEUTRA;
    // The count stays 0 until the array is filled, so a failed allocation leaves a consistent
    // empty list. An empty band list is a success with a null array.
    caps->band_count = 0;
    caps->bands = zalloc_array<UeBandCaps>((int64_t)list.count);
    if (list.count && !caps->bands)
        return -1;
    for (uint64_t i = 0; i < list.count; i++) {
        UeBandCaps &b = caps->bands[i];
        b.band = (uint16_t)list.elems[i].bandEUTRA;
        b.half_duplex = (uint8_t)(list.elems[i].halfDuplex != 0);
        // Starting value only; decode_band_extensions replaces it when the UE reports a different
        // power class.
        b.power_class = UE_POWER_CLASS_DEFAULT;
    }
    caps->band_count = (int32_t)list.count;
    return 0;
}

// Per-band extension lists, applied only when their length is the band
// list's.
void
decode_band_extensions(UECommon *ue, UeEutraCaps *caps, const CapChain &c)
{
    const bool br = ue->type == UE_TYPE_LTE && lte_ue(ue)->br;
    // The extension lists carry no band number to match on. Their entries belong to the bands
    // purely by position, which is why a list of another length has to be ignored as a whole.
    const uint64_t n = (uint64_t)caps->band_count;
    // The base field can only express bands up to 64, so the actual number of a higher band
    // arrives here. It must be put in place before the combinations are decoded, because find_band
    // compares against it.
    if (c.v9e0 && c.v9e0->rf_Parameters_v9e0_present &&
        c.v9e0->rf_Parameters_v9e0.supportedBandListEUTRA_v9e0_present) {
        const auto &l = c.v9e0->rf_Parameters_v9e0.supportedBandListEUTRA_v9e0;
        if (l.count == n)
            for (uint64_t i = 0; i < n; i++)
                if (l.elems[i].bandEUTRA_v9e0_present)
                    caps->bands[i].band = (uint16_t)l.elems[i].bandEUTRA_v9e0;
    }
    if (c.v1250 && c.v1250->rf_Parameters_v1250_present &&
        c.v1250->rf_Parameters_v1250.supportedBandListEUTRA_v1250_present) {
        const auto &l = c.v1250->rf_Parameters_v1250.supportedBandListEUTRA_v1250;
        if (l.count == n)
            for (uint64_t i = 0; i < n; i++) {
                // Support is signalled by the presence of the field, so the _present flag itself
                // is the value stored.
                caps->bands[i].dl_256qam = (uint8_t)l.elems[i].dl_256QAM_r12_present;
                caps->bands[i].ul_64qam = (uint8_t)l.elems[i].ul_64QAM_r12_present;
            }
    }
    // Class 5, 20 dBm, is taken only for a BR UE. The v1320 list and the 14 dBm flag are handled
    // later and overwrite it, so the order of these blocks decides which power class remains.
    if (br && c.v1310 && c.v1310->rf_Parameters_v1310_present &&
        c.v1310->rf_Parameters_v1310.supportedBandListEUTRA_v1310_present) {
        const auto &l = c.v1310->rf_Parameters_v1310.supportedBandListEUTRA_v1310;
        if (l.count == n)
            for (uint64_t i = 0; i < n; i++)
                if (l.elems[i].ue_PowerClass_5_r13_present)
                    caps->bands[i].power_class = 20;
    }
    if (c.v1320 && c.v1320->rf_Parameters_v1320_present &&
        c.v1320->rf_Parameters_v1320.supportedBandListEUTRA_v1320_present) {
        const auto &l = c.v1320->rf_Parameters_v1320.supportedBandListEUTRA_v1320;
        static const int8_t dbm[] = {31, 26, 23}; // class1, class2, class4
        // The bound protects the dbm table, which has three entries: a value of 1 gives 26 dBm,
        // and a value of 3 or more leaves the earlier power class.
        if (l.count == n)
            for (uint64_t i = 0; i < n; i++)
                if (l.elems[i].ue_PowerClass_N_r13_present && l.elems[i].ue_PowerClass_N_r13 < 3)
                    caps->bands[i].power_class = dbm[l.elems[i].ue_PowerClass_N_r13];
    }
    // This flag belongs to the UE and not to a band, so it sets all bands and, coming last,
    // overrides the per-band classes above.
    if (br && c.v1530 && c.v1530->rf_Parameters_v1530_present &&
        c.v1530->rf_Parameters_v1530.powerClass_14dBm_r15_present)
        for (uint64_t i = 0; i < n; i++)
            caps->bands[i].power_class = 14;
}

// Linear search by band number. Returns null when the UE did not list the band, which can happen
// for a band named only in a combination, so callers must test the result.
UeBandCaps *
find_band(UeEutraCaps *caps, int band)
{
    for (int i = 0; i < caps->band_count; i++)
        if (caps->bands[i].band == band)
            return &caps->bands[i];
    return nullptr;
}

/* ---- Band combinations ---- */

// Fills one band's entries from its UL and DL class lists (r10 and r11
// shapes).
template <typename Ul, typename Dl>
int
band_fill_lists(BandCombBand *b, int band, const Ul *ul, uint32_t ul_present, const Dl *dl,
                uint32_t dl_present)
{
    b->band = (uint16_t)band;
    // A list that is present but empty is treated like an absent one: the pointer stays null and
    // the count stays 0.
    if (ul_present && ul->count) {
        b->ul = zalloc_array<BandCombUl>((int64_t)ul->count);
        if (!b->ul)
            return -1;
        // Set only once the array exists, so after a failure the entry still has a count that
        // matches its memory and band_comb_free can release it.
        b->n_ul = (int32_t)ul->count;
        for (uint64_t k = 0; k < ul->count; k++) {
            b->ul[k].n_cc_ul = (uint8_t)ca_class_ccs(ul->elems[k].ca_BandwidthClassUL_r10);
            b->ul[k].mimo_ul =
                    (uint8_t)mimo_ul_layers(ul->elems[k].supportedMIMO_CapabilityUL_r10_present,
                                            ul->elems[k].supportedMIMO_CapabilityUL_r10);
        }
    }
    if (dl_present && dl->count) {
        b->dl = zalloc_array<BandCombDl>((int64_t)dl->count);
        if (!b->dl)
            return -1;
        b->n_dl = (int32_t)dl->count;
        // Each entry is one bandwidth class that the UE offers for this band, and it keeps its own
        // carrier count and layers.
        for (uint64_t k = 0; k < dl->count; k++) {
            BandCombDl &e = b->dl[k];
            e.n_cc_dl = (uint8_t)ca_class_ccs(dl->elems[k].ca_BandwidthClassDL_r10);
            // The class-level capability applies to every carrier of the class: class c with
            // capability 1 sets mimo[0] and mimo[1] to 4. An unknown class has 0 carriers and
            // fills nothing. Companion lists may refine single carriers later.
            const int layers = mimo_dl_layers(dl->elems[k].supportedMIMO_CapabilityDL_r10_present,
                                              dl->elems[k].supportedMIMO_CapabilityDL_r10);
            for (int cc = 0; cc < e.n_cc_dl && cc < BAND_COMB_MAX_CC; cc++)
                e.mimo[cc] = (uint8_t)layers;
        }
    }
    return 0;
}

// A companion list of the combination list: used only when it has as many
// combinations as the base, and per combination as many bands.
template <typename L>
bool
companion_fits(const L &l, const BandComb *base, int n)
{
    return (int64_t)l.count == n && base;
}

// Allocates @p n combinations appended after @p *count existing ones.
BandComb *
band_combs_grow(UeEutraCaps *caps, int n)
{
    if (n <= 0)
        return caps->band_combs + caps->band_comb_count;
    // The result goes into a separate variable because a failed realloc leaves the old block valid
    // and still owned by caps. A successful one may move the array, so pointers to combinations
    // taken before this call must not be used afterwards.
    auto *arr = static_cast<BandComb *>(
            tvk_realloc(caps->band_combs, sizeof(BandComb) * (size_t)(caps->band_comb_count + n)));
    if (!arr)
        return nullptr;
    // Only the new tail is cleared. The fill loops and the cleanup rely on its null pointers and
    // zero counts.
    memset(arr + caps->band_comb_count, 0, sizeof(BandComb) * (size_t)n);
    caps->band_combs = arr;
    // band_comb_count is left as it was. The caller raises it for each combination it fills, so
    // the cleanup never visits entries that were not started.
    return arr + caps->band_comb_count;
}

// v10i0 four-layer flags of the class entries of one combination's bands.
template <typename BcL>
void
apply_v10i0(BandComb *bc, const BcL *l)
{
    // The bands are matched by position, so a list with a different number of bands is dropped for
    // the whole combination.
    if (!l->bandParameterList_v10i0_present ||
        (int64_t)l->bandParameterList_v10i0.count != bc->count)
        return;
    for (int j = 0; j < bc->count; j++) {
        const auto &dl = l->bandParameterList_v10i0.elems[j].bandParametersDL_v10i0;
        BandCombBand &b = bc->bands[j];
        // Bounded by the shorter of the two class lists, so class entries without a counterpart
        // keep their values. The flag is only ever raised here, for all carriers of the class, and
        // not cleared.
        for (int k = 0; k < b.n_dl && k < (int)dl.count; k++)
            if (dl.elems[k].fourLayerTM3_TM4_r10_present)
                for (int cc = 0; cc < b.dl[k].n_cc_dl && cc < BAND_COMB_MAX_CC; cc++)
                    b.dl[k].four_layer_tm34[cc] = 1;
    }
}

// v1270 per-CC information.
template <typename BcL>
void
apply_v1270(BandComb *bc, const BcL *l)
{
    if (!l->bandParameterList_v1270_present ||
        (int64_t)l->bandParameterList_v1270.count != bc->count)
        return;
    for (int j = 0; j < bc->count; j++) {
        const auto &dl = l->bandParameterList_v1270.elems[j].bandParametersDL_v1270;
        BandCombBand &b = bc->bands[j];
        for (int k = 0; k < b.n_dl && k < (int)dl.count; k++) {
            const auto &ccl = dl.elems[k].intraBandContiguousCC_InfoList_r12;
            // The information is matched to the carriers by position. When the count differs from
            // the carrier count of the class, this entry keeps its class-wide values and the next
            // one is tried.
            if ((int64_t)ccl.count != b.dl[k].n_cc_dl)
                continue;
            for (uint64_t cc = 0; cc < ccl.count && cc < BAND_COMB_MAX_CC; cc++) {
                const LteRrc_IntraBandContiguousCC_Info_r12 &ci = ccl.elems[cc];
                // Overwrites the flag in both directions, so a carrier without it loses a flag
                // that apply_v10i0 set for the whole class. The layer count, by contrast, is
                // replaced only when the UE gives one for this carrier.
                b.dl[k].four_layer_tm34[cc] = (uint8_t)ci.fourLayerTM3_TM4_perCC_r12_present;
                if (ci.supportedMIMO_CapabilityDL_r12_present)
                    b.dl[k].mimo[cc] =
                            (uint8_t)mimo_dl_layers(1, ci.supportedMIMO_CapabilityDL_r12);
            }
        }
    }
}

// Copies 256QAM uplink support to the UE's band entry and not to the combination, which serves
// only to turn a list position into a band number. Bands missing from the UE's band list are
// skipped.
template <typename BcL>
void
apply_v1430(UeEutraCaps *caps, const BandComb *bc, const BcL *l)
{
    if (!l->bandParameterList_v1430_present ||
        (int64_t)l->bandParameterList_v1430.count != bc->count)
        return;
    for (int j = 0; j < bc->count; j++)
        if (UeBandCaps *e = find_band(caps, bc->bands[j].band))
            e->ul_256qam = (uint8_t)l->bandParameterList_v1430.elems[j].ul_256QAM_r14_present;
}

// Works like apply_v1430, but for 1024QAM downlink support.
template <typename BcL>
void
apply_v1530(UeEutraCaps *caps, const BandComb *bc, const BcL *l)
{
    if (!l->bandParameterList_v1530_present ||
        (int64_t)l->bandParameterList_v1530.count != bc->count)
        return;
    for (int j = 0; j < bc->count; j++)
        if (UeBandCaps *e = find_band(caps, bc->bands[j].band))
            e->dl_1024qam = (uint8_t)l->bandParameterList_v1530.elems[j].dl_1024QAM_r15_present;
}

// Applies a companion list to the combinations [first, first + n).
template <typename L, typename Fn>
void
companion(const L *l, BandComb *first, int n, Fn fn)
{
    // Entry i of the companion extends combination i of the base list. With different lengths that
    // pairing is lost, so the list is skipped and the base values stand.
    if (!l || (int64_t)l->count != n)
        return;
    for (int i = 0; i < n; i++)
        fn(&first[i], &l->elems[i]);
}

// Appends the r10 combinations, then refines them from their companion lists. Returns 0 when the
// UE sent no such list and -1 on failure; combinations finished before a failure stay in caps and
// are released by the normal cleanup.
int
decode_band_combs_r10(UeEutraCaps *caps, const CapChain &c)
{
    if (!c.v1020 || !c.v1020->rf_Parameters_v1020_present)
        return 0;
    const auto &base = c.v1020->rf_Parameters_v1020.supportedBandCombination_r10;
    const int n = (int)base.count;
    BandComb *out = band_combs_grow(caps, n);
    if (!out)
        return -1;
    for (int i = 0; i < n; i++) {
        const LteRrc_BandCombinationParameters_r10 &p = base.elems[i];
        out[i].bands = zalloc_array<BandCombBand>((int64_t)p.count);
        // Null is an error only when the combination has bands, because zalloc_array also returns
        // null for a count of 0.
        if (p.count && !out[i].bands)
            return -1;
        // Both counts are raised before the bands are filled. If band_fill_lists then fails,
        // band_comb_list_free still reaches this combination and releases its partly filled bands.
        out[i].count = (int32_t)p.count;
        caps->band_comb_count++;
        for (uint64_t j = 0; j < p.count; j++) {
            const LteRrc_BandParameters_r10 &bp = p.elems[j];
            if (band_fill_lists(&out[i].bands[j], (int)bp.bandEUTRA_r10, &bp.bandParametersUL_r10,
                                bp.bandParametersUL_r10_present, &bp.bandParametersDL_r10,
                                bp.bandParametersDL_r10_present) < 0)
                return -1;
        }
    }
    // Companions of the base list.
    if (c.v1090 && c.v1090->rf_Parameters_v1090_present &&
        c.v1090->rf_Parameters_v1090.supportedBandCombination_v1090_present)
        companion(&c.v1090->rf_Parameters_v1090.supportedBandCombination_v1090, out, n,
                  [](BandComb *bc, const LteRrc_BandCombinationParameters_v1090 *l) {
                      // These replacement band numbers are applied before the other companions,
                      // because apply_v1430 and apply_v1530 look the band up by its number.
                      if ((int64_t)l->count != bc->count)
                          return;
                      for (int j = 0; j < bc->count; j++)
                          if (l->elems[j].bandEUTRA_v1090_present)
                              bc->bands[j].band = (uint16_t)l->elems[j].bandEUTRA_v1090;
                  });
    // Comes from the late chain, so it is skipped when that chain is missing or failed to decode.
    if (c.v10i0 && c.v10i0->rf_Parameters_v10i0_present &&
        c.v10i0->rf_Parameters_v10i0.supportedBandCombination_v10i0_present)
        companion(&c.v10i0->rf_Parameters_v10i0.supportedBandCombination_v10i0, out, n,
                  [](BandComb *bc, const LteRrc_BandCombinationParameters_v10i0 *l) {
                      apply_v10i0(bc, l);
                  });
    // Runs after v10i0 so that the per-carrier information has the last word over the class-wide
    // flag.
    if (c.v1270 && c.v1270->rf_Parameters_v1270_present &&
        c.v1270->rf_Parameters_v1270.supportedBandCombination_v1270_present)
        companion(&c.v1270->rf_Parameters_v1270.supportedBandCombination_v1270, out, n,
                  [](BandComb *bc, const LteRrc_BandCombinationParameters_v1270 *l) {
                      apply_v1270(bc, l);
                  });
    if (c.v1430 && c.v1430->rf_Parameters_v1430_present &&
        c.v1430->rf_Parameters_v1430.supportedBandCombination_v1430_present)
        companion(&c.v1430->rf_Parameters_v1430.supportedBandCombination_v1430, out, n,
                  [caps](BandComb *bc, const LteRrc_BandCombinationParameters_v1430 *l) {
                      apply_v1430(caps, bc, l);
                  });
    if (c.v1530 && c.v1530->rf_Parameters_v1530_present &&
        c.v1530->rf_Parameters_v1530.supportedBandCombination_v1530_present)
        companion(&c.v1530->rf_Parameters_v1530.supportedBandCombination_v1530, out, n,
                  [caps](BandComb *bc, const LteRrc_BandCombinationParameters_v1530 *l) {
                      apply_v1530(caps, bc, l);
                  });
    return 0;
}

// Appends the added r11 combinations behind the r10 ones already in the array. It needs both the
// v1180 step that holds the list and a v1250 step in the chain; without either it returns 0 and
// adds nothing.
int
decode_band_combs_add_r11(UeEutraCaps *caps, const CapChain &c)
{
    if (!c.v1180 || !c.v1250 || !c.v1180->rf_Parameters_v1180_present ||
        !c.v1180->rf_Parameters_v1180.supportedBandCombinationAdd_r11_present)
        return 0;
    const auto &add = c.v1180->rf_Parameters_v1180.supportedBandCombinationAdd_r11;
    const int n = (int)add.count;
    // Taken before the loop raises band_comb_count. With 3 r10 combinations and 2 added ones,
    // start is 3 and the new entries are 3 and 4.
    const int start = caps->band_comb_count;
    BandComb *out = band_combs_grow(caps, n);
    if (!out)
        return -1;
    for (int i = 0; i < n; i++) {
        const auto &pl = add.elems[i].bandParameterList_r11;
        out[i].bands = zalloc_array<BandCombBand>((int64_t)pl.count);
        if (pl.count && !out[i].bands)
            return -1;
        out[i].count = (int32_t)pl.count;
        caps->band_comb_count++;
        for (uint64_t j = 0; j < pl.count; j++) {
            const LteRrc_BandParameters_r11 &bp = pl.elems[j];
            if (band_fill_lists(&out[i].bands[j], (int)bp.bandEUTRA_r11, &bp.bandParametersUL_r11,
                                bp.bandParametersUL_r11_present, &bp.bandParametersDL_r11,
                                bp.bandParametersDL_r11_present) < 0)
                return -1;
        }
    }
    // The companions of the Add list count from the first added combination, not from the start of
    // the array, so they must be given this offset pointer.
    out = caps->band_combs + start;
    if (c.v11d0 && c.v11d0->rf_Parameters_v11d0_present &&
        c.v11d0->rf_Parameters_v11d0.supportedBandCombinationAdd_v11d0_present)
        companion(&c.v11d0->rf_Parameters_v11d0.supportedBandCombinationAdd_v11d0, out, n,
                  [](BandComb *bc, const LteRrc_BandCombinationParameters_v10i0 *l) {
                      apply_v10i0(bc, l);
                  });
    if (c.v1270 && c.v1270->rf_Parameters_v1270_present &&
        c.v1270->rf_Parameters_v1270.supportedBandCombinationAdd_v1270_present)
        companion(&c.v1270->rf_Parameters_v1270.supportedBandCombinationAdd_v1270, out, n,
                  [](BandComb *bc, const LteRrc_BandCombinationParameters_v1270 *l) {
                      apply_v1270(bc, l);
                  });
    if (c.v1430 && c.v1430->rf_Parameters_v1430_present &&
        c.v1430->rf_Parameters_v1430.supportedBandCombinationAdd_v1430_present)
        companion(&c.v1430->rf_Parameters_v1430.supportedBandCombinationAdd_v1430, out, n,
                  [caps](BandComb *bc, const LteRrc_BandCombinationParameters_v1430 *l) {
                      apply_v1430(caps, bc, l);
                  });
    if (c.v1530 && c.v1530->rf_Parameters_v1530_present &&
        c.v1530->rf_Parameters_v1530.supportedBandCombinationAdd_v1530_present)
        companion(&c.v1530->rf_Parameters_v1530.supportedBandCombinationAdd_v1530, out, n,
                  [caps](BandComb *bc, const LteRrc_BandCombinationParameters_v1530 *l) {
                      apply_v1530(caps, bc, l);
                  });
    return 0;
}

// Fills the combinations from the reduced r13 list. The caller must have checked that v1310, its
// RF parameters and the list are present, since they are dereferenced here without a test.
int
decode_band_combs_reduced(UeEutraCaps *caps, const CapChain &c)
{
    const auto &red = c.v1310->rf_Parameters_v1310.supportedBandCombinationReduced_r13;
    const int n = (int)red.count;
    BandComb *out = band_combs_grow(caps, n);
    if (!out)
        return -1;
    for (int i = 0; i < n; i++) {
        const auto &pl = red.elems[i].bandParameterList_r13;
        out[i].bands = zalloc_array<BandCombBand>((int64_t)pl.count);
        if (pl.count && !out[i].bands)
            return -1;
        out[i].count = (int32_t)pl.count;
        caps->band_comb_count++;
        for (uint64_t j = 0; j < pl.count; j++) {
            const LteRrc_BandParameters_r13 &bp = pl.elems[j];
            BandCombBand &b = out[i].bands[j];
            b.band = (uint16_t)bp.bandEUTRA_r13;
            // The r13 shape holds at most one UL and one DL record per band instead of lists. They
            // are stored as arrays of one entry, so users of the combinations see the same layout
            // as for r10 and r11.
            if (bp.bandParametersUL_r13_present) {
                b.ul = zalloc_array<BandCombUl>(1);
                if (!b.ul)
                    return -1;
                b.n_ul = 1;
                b.ul[0].n_cc_ul =
                        (uint8_t)ca_class_ccs(bp.bandParametersUL_r13.ca_BandwidthClassUL_r10);
                b.ul[0].mimo_ul = (uint8_t)mimo_ul_layers(
                        bp.bandParametersUL_r13.supportedMIMO_CapabilityUL_r10_present,
                        bp.bandParametersUL_r13.supportedMIMO_CapabilityUL_r10);
            }
            if (bp.bandParametersDL_r13_present) {
                const LteRrc_CA_MIMO_ParametersDL_r13 &d = bp.bandParametersDL_r13;
                b.dl = zalloc_array<BandCombDl>(1);
                if (!b.dl)
                    return -1;
                b.n_dl = 1;
                BandCombDl &e = b.dl[0];
                e.n_cc_dl = (uint8_t)ca_class_ccs(d.ca_BandwidthClassDL_r13);
                const int layers = mimo_dl_layers(d.supportedMIMO_CapabilityDL_r13_present,
                                                  d.supportedMIMO_CapabilityDL_r13);
                // The class-wide values go to all carriers first, so those without information of
                // their own still have a layer count.
                for (int cc = 0; cc < e.n_cc_dl && cc < BAND_COMB_MAX_CC; cc++) {
                    e.mimo[cc] = (uint8_t)layers;
                    e.four_layer_tm34[cc] = (uint8_t)d.fourLayerTM3_TM4_r13_present;
                }
                const auto &ccl = d.intraBandContiguousCC_InfoList_r13;
                // Used only with one entry per carrier. For a two-carrier class with a class
                // capability of 4 layers, where only the second entry states 2 layers, mimo
                // becomes 4 and 2, while both flags come from the entries.
                if ((int64_t)ccl.count == e.n_cc_dl)
                    for (uint64_t cc = 0; cc < ccl.count && cc < BAND_COMB_MAX_CC; cc++) {
                        e.four_layer_tm34[cc] =
                                (uint8_t)ccl.elems[cc].fourLayerTM3_TM4_perCC_r12_present;
                        if (ccl.elems[cc].supportedMIMO_CapabilityDL_r12_present)
                            e.mimo[cc] = (uint8_t)mimo_dl_layers(
                                    1, ccl.elems[cc].supportedMIMO_CapabilityDL_r12);
                    }
            }
        }
    }
    if (c.v1430 && c.v1430->rf_Parameters_v1430_present &&
        c.v1430->rf_Parameters_v1430.supportedBandCombinationReduced_v1430_present)
        companion(&c.v1430->rf_Parameters_v1430.supportedBandCombinationReduced_v1430, out, n,
                  [caps](BandComb *bc, const LteRrc_BandCombinationParameters_v1430 *l) {
                      apply_v1430(caps, bc, l);
                  });
    if (c.v1530 && c.v1530->rf_Parameters_v1530_present &&
        c.v1530->rf_Parameters_v1530.supportedBandCombinationReduced_v1530_present)
        companion(&c.v1530->rf_Parameters_v1530.supportedBandCombinationReduced_v1530, out, n,
                  [caps](BandComb *bc, const LteRrc_BandCombinationParameters_v1530 *l) {
                      apply_v1530(caps, bc, l);
                  });
    return 0;
}

// Picks the source of the combinations: a reduced r13 list is used alone, and otherwise the r10
// list is followed by the r11 additions. The r10 decoder must run first because the additions are
// appended to its result. Any -1 is passed up.
int
decode_band_combs(UeEutraCaps *caps, const CapChain &c)
{
    if (c.v1310 && c.v1310->rf_Parameters_v1310_present &&
        c.v1310->rf_Parameters_v1310.supportedBandCombinationReduced_r13_present)
        return decode_band_combs_reduced(caps, c);
    if (decode_band_combs_r10(caps, c) < 0)
        return -1;
    return decode_band_combs_add_r11(caps, c);
}

/* ---- Feature sets ---- */

void
decode_feature_sets(UECommon *ue, UeEutraCaps *caps, const CapChain &c)
{
    // Index 7 is Release 15. A cell that ignores the UE's release gets 10 from as_release_of and
    // so passes this test, which leaves the presence of the v1510 feature sets to decide.
    if (caps->as_release < 7 || !c.v1510 || !c.v1510->featureSetsEUTRA_r15_present)
        return;
    const LteRrc_FeatureSetsEUTRA_r15 &fs = c.v1510->featureSetsEUTRA_r15;
    // One bad per-carrier index in either direction discards both lists, so this flag also stops
    // the loops and skips the UL part.
    bool bad = false;
    if (fs.featureSetsDL_r15_present && fs.featureSetsDL_PerCC_r15_present) {
        const auto &sets = fs.featureSetsDL_r15;
        const auto &percc = fs.featureSetsDL_PerCC_r15;
        // A failed allocation is not reported: the loop is skipped, the count stays 0 and the UE
        // appears to have no DL feature sets.
        caps->fs_dl = zalloc_array<UeFeatureSetDl>((int64_t)sets.count);
        for (uint64_t i = 0; caps->fs_dl && i < sets.count && !bad; i++) {
            UeFeatureSetDl &d = caps->fs_dl[i];
            const auto &ids = sets.elems[i].featureSetPerCC_ListDL_r15;
            // Sets are numbered from 1, so the set at array position 0 has index 1.
            d.index = (int32_t)(i + 1);
            if (ids.count > BAND_COMB_MAX_CC)
                ue_rrc_log(ue, LOG_LEVEL_WARN,
                           "FeatureSetsEUTRA : FeatureSetDL %d has %d CCs, only %d kept\n",
                           (int)(i + 1), (int)ids.count, BAND_COMB_MAX_CC);
            for (uint64_t k = 0; k < ids.count; k++) {
                const uint64_t id = ids.elems[k];
                // Identifiers are zero-based positions in the per-carrier list: with 4 entries, 0
                // to 3 are valid. The test comes before the carrier limit below, so an identifier
                // that would not be stored is still checked.
                if (id >= percc.count) {
                    ue_rrc_log(ue, LOG_LEVEL_ERROR,
                               "FeatureSetsEUTRA : FeatureSetPerCC DL index out of bounds\n");
                    bad = true;
                    break;
                }
                if (k >= BAND_COMB_MAX_CC)
                    continue;
                const LteRrc_FeatureSetDL_PerCC_r15 &p = percc.elems[id];
                d.mimo[k] = (uint8_t)mimo_dl_layers(p.supportedMIMO_CapabilityDL_MRDC_r15_present,
                                                    p.supportedMIMO_CapabilityDL_MRDC_r15);
                d.four_layer_tm34[k] = (uint8_t)p.fourLayerTM3_TM4_r15_present;
            }
            // Limited to what was stored, so a reader looping over n_cc stays inside the mimo and
            // four_layer_tm34 arrays.
            d.n_cc = (uint8_t)std::min<uint64_t>(ids.count, BAND_COMB_MAX_CC);
        }
        if (caps->fs_dl)
            caps->fs_dl_count = (int32_t)sets.count;
    }
    if (!bad && fs.featureSetsUL_r15_present && fs.featureSetsUL_PerCC_r15_present) {
        const auto &sets = fs.featureSetsUL_r15;
        const auto &percc = fs.featureSetsUL_PerCC_r15;
        caps->fs_ul = zalloc_array<UeFeatureSetUl>((int64_t)sets.count);
        for (uint64_t i = 0; caps->fs_ul && i < sets.count && !bad; i++) {
            UeFeatureSetUl &u = caps->fs_ul[i];
            const auto &ids = sets.elems[i].featureSetPerCC_ListUL_r15;
            u.index = (int32_t)(i + 1);
            // The UL set keeps one layer count for all its carriers, the lowest one. Starting from
            // the maximum of 4, carriers with 4 and 2 layers give 2; a set without carriers keeps
            // 4.
            int mimo = 4;
            for (uint64_t k = 0; k < ids.count; k++) {
                const uint64_t id = ids.elems[k];
                if (id >= percc.count) {
                    ue_rrc_log(ue, LOG_LEVEL_ERROR,
                               "FeatureSetsEUTRA : FeatureSetPerCC UL index out of bounds\n");
                    bad = true;
                    break;
                }
                const LteRrc_FeatureSetUL_PerCC_r15 &p = percc.elems[id];
                mimo = std::min(mimo, mimo_ul_layers(p.supportedMIMO_CapabilityUL_r15_present,
                                                     p.supportedMIMO_CapabilityUL_r15));
            }
            u.n_cc = (uint8_t)std::min<uint64_t>(ids.count, 255);
            u.mimo_ul = (uint8_t)mimo;
        }
        if (caps->fs_ul)
            caps->fs_ul_count = (int32_t)sets.count;
    }
    // The pointers are cleared along with the counts because band_comb_list_free will free them
    // again on the next decode.
    if (bad) {
        tvk_free(caps->fs_dl);
        tvk_free(caps->fs_ul);
        caps->fs_dl = nullptr;
        caps->fs_ul = nullptr;
        caps->fs_dl_count = caps->fs_ul_count = 0;
    }
}

/* ---- NR band lists ---- */

int
nr_band_list(uint16_t **out, int32_t *count, const LteRrc_SupportedBandListNR_r15 &l)
{
    *out = zalloc_array<uint16_t>((int64_t)l.count);
    // The old value of *out is overwritten and not freed, so the caller must pass a pointer that
    // owns nothing. On failure *count is not touched; caps_clear has already set it to 0.
    if (l.count && !*out)
        return -1;
    for (uint64_t i = 0; i < l.count; i++)
        (*out)[i] = (uint16_t)l.elems[i].bandNR_r15;
    *count = (int32_t)l.count;
    return 0;
}

/* ---- Flags ---- */

int
rohc_sessions(uint32_t v)
{
    // Indexed by the enumeration value: 4 gives 16 sessions and 13 gives 16384. A value past the
    // table gives 0, the same as no ROHC sessions.
    static const int32_t n[] = {2, 4, 8, 12, 16, 24, 32, 48, 64, 128, 256, 512, 1024, 16384};
    return v < sizeof(n) / sizeof(n[0]) ? n[v] : 0;
}

// Copies the single-value capabilities into caps. Steps the UE did not send are skipped, and their
// items keep the 0 that caps_clear gave them, so unsupported and not reported look the same.
// Records with a _present flag must be tested before their members are read.
void
decode_flags(UECommon *ue, UeEutraCaps *caps, const Cap *cap, const CapChain &c)
{
    const bool br = ue->type == UE_TYPE_LTE && lte_ue(ue)->br;
    const auto &rohc = cap->pdcp_Parameters.supportedROHC_Profiles;
    // Bit mask of profiles 1, 2 and 4 with the values 1, 2 and 4; a UE with profiles 1 and 2 gets
    // 3. The other profiles are not stored but do count for any_rohc below.
    caps->rohc_profiles =
            (uint8_t)((rohc.profile0x0001_r15 ? 1 : 0) | (rohc.profile0x0002_r15 ? 2 : 0) |
                      (rohc.profile0x0004_r15 ? 4 : 0));
    const bool any_rohc = caps->rohc_profiles || rohc.profile0x0003_r15 || rohc.profile0x0006_r15 ||
                          rohc.profile0x0101_r15 || rohc.profile0x0102_r15 ||
                          rohc.profile0x0103_r15 || rohc.profile0x0104_r15;
    // The session limit is taken only when at least one profile is supported, so 0 also means that
    // ROHC can't be used at all.
    caps->max_rohc_sessions =
            any_rohc ? rohc_sessions(cap->pdcp_Parameters.maxNumberROHC_ContextSessions) : 0;
    caps->ue_specific_ref_sigs =
            (uint8_t)(cap->phyLayerParameters.ue_SpecificRefSigsSupported != 0);

    if (c.v920) {
        caps->enhanced_dual_layer_fdd_r9 =
                (uint8_t)c.v920->phyLayerParameters_v920.enhancedDualLayerFDD_r9_present;
        caps->enhanced_dual_layer_tdd_r9 =
                (uint8_t)c.v920->phyLayerParameters_v920.enhancedDualLayerTDD_r9_present;
        caps->rach_report_r9 = (uint8_t)c.v920->son_Parameters_r9.rach_Report_r9_present;
    }
    if (c.v1020) {
        if (c.v1020->phyLayerParameters_v1020_present) {
            caps->tm9_with_8tx_fdd_r10 =
                    (uint8_t)c.v1020->phyLayerParameters_v1020.tm9_With_8Tx_FDD_r10_present;
            caps->cross_carrier_sched_r10 =
                    (uint8_t)c.v1020->phyLayerParameters_v1020.crossCarrierScheduling_r10_present;
        }
        if (c.v1020->ue_BasedNetwPerfMeasParameters_r10_present)
            caps->logged_meas_idle_r10 = (uint8_t)c.v1020->ue_BasedNetwPerfMeasParameters_r10
                                                 .loggedMeasurementsIdle_r10_present;
    }
    if (c.v1130) {
        caps->pdcp_sn_ext_r11 =
                (uint8_t)c.v1130->pdcp_Parameters_v1130.pdcp_SN_Extension_r11_present;
        // Depends on max_rohc_sessions from above: continuing a context makes no sense for a UE
        // without ROHC, so the flag stays 0 then.
        caps->rohc_context_continue_r11 =
                (uint8_t)(caps->max_rohc_sessions &&
                          c.v1130->pdcp_Parameters_v1130.supportRohcContextContinue_r11_present);
        if (c.v1130->phyLayerParameters_v1130_present) {
            caps->multi_ack_csi_r11 =
                    (uint8_t)c.v1130->phyLayerParameters_v1130.multiACK_CSI_Reporting_r11_present;
            caps->tdd_special_subframe_r11 =
                    (uint8_t)c.v1130->phyLayerParameters_v1130.tdd_SpecialSubframe_r11_present;
        }
        // Bit 0 stands for FDD and bit 1 for TDD. The common indication sets both, and the
        // per-mode records below can only add their own bit, so TDD alone gives 2.
        if (c.v1130->otherParameters_r11.powerPrefInd_r11_present)
            caps->power_pref_ind = 3;
        if (c.v1130->fdd_Add_UE_EUTRA_Capabilities_v1130_present &&
            c.v1130->fdd_Add_UE_EUTRA_Capabilities_v1130.otherParameters_r11_present &&
            c.v1130->fdd_Add_UE_EUTRA_Capabilities_v1130.otherParameters_r11
                    .powerPrefInd_r11_present)
            caps->power_pref_ind |= 1;
        if (c.v1130->tdd_Add_UE_EUTRA_Capabilities_v1130_present &&
            c.v1130->tdd_Add_UE_EUTRA_Capabilities_v1130.otherParameters_r11_present &&
            c.v1130->tdd_Add_UE_EUTRA_Capabilities_v1130.otherParameters_r11
                    .powerPrefInd_r11_present)
            caps->power_pref_ind |= 2;
    }
    if (c.v1250) {
        if (c.v1250->phyLayerParameters_v1250_present) {
            caps->e_harq_pattern_fdd_r12 =
                    (uint8_t)c.v1250->phyLayerParameters_v1250.e_HARQ_Pattern_FDD_r12_present;
            caps->no_res_restr_ttib_r12 = (uint8_t)c.v1250->phyLayerParameters_v1250
                                                  .noResourceRestrictionForTTIBundling_r12_present;
        }
        if (c.v1250->rf_Parameters_v1250_present)
            caps->freq_band_prio_adj_r12 =
                    (uint8_t)c.v1250->rf_Parameters_v1250.freqBandPriorityAdjustment_r12_present;
        caps->rlc_parameters_r12 = (uint8_t)c.v1250->rlc_Parameters_r12_present;
        if (c.v1250->measParameters_v1250_present)
            caps->extended_max_meas_id_r12 =
                    (uint8_t)c.v1250->measParameters_v1250.extendedMaxMeasId_r12_present;
        if (c.v1250->mac_Parameters_r12_present)
            caps->lc_sr_prohibit_timer_r12 =
                    (uint8_t)c.v1250->mac_Parameters_r12.logicalChannelSR_ProhibitTimer_r12_present;
    }
    if (c.v1280 && c.v1280->phyLayerParameters_v1280_present)
        caps->alt_tbs_indices_r12 =
                (uint8_t)c.v1280->phyLayerParameters_v1280.alternativeTBS_Indices_r12_present;
    // The PDCP and RLC records of this step are read directly, while the MAC, measurement and CE
    // records are optional and are tested one by one.
    if (c.v1310) {
        caps->pdcp_sn_ext_18bits_r13 =
                (uint8_t)c.v1310->pdcp_Parameters_v1310.pdcp_SN_Extension_18bits_r13_present;
        caps->extended_rlc_sn_so_r13 =
                (uint8_t)c.v1310->rlc_Parameters_v1310.extendedRLC_SN_SO_Field_r13_present;
        if (c.v1310->mac_Parameters_v1310_present) {
            caps->extended_mac_len_r13 =
                    (uint8_t)c.v1310->mac_Parameters_v1310.extendedMAC_LengthField_r13_present;
            caps->extended_long_drx_r13 =
                    (uint8_t)c.v1310->mac_Parameters_v1310.extendedLongDRX_r13_present;
        }
        if (c.v1310->measParameters_v1310_present)
            caps->extended_max_object_id_r13 =
                    (uint8_t)c.v1310->measParameters_v1310.extendedMaxObjectId_r13_present;
        if (c.v1310->ce_Parameters_r13_present)
            caps->ce_mode_b_r13 = (uint8_t)c.v1310->ce_Parameters_r13.ce_ModeB_r13_present;
    }
    if (c.v1370 && c.v1370->ce_Parameters_v1370_present)
        caps->tm9_ce_mode_a_r13 = (uint8_t)c.v1370->ce_Parameters_v1370.tm9_CE_ModeA_r13_present;
    if (c.v1380)
        caps->tm6_ce_mode_a_r13 = (uint8_t)c.v1380->ce_Parameters_v1380.tm6_CE_ModeA_r13_present;
    if (c.v1430) {
        const auto &p = c.v1430->phyLayerParameters_v1430;
        caps->ce_pusch_nb_max_tbs_r14 = (uint8_t)p.ce_PUSCH_NB_MaxTBS_r14_present;
        caps->ce_pdsch_pusch_enh_r14 = (uint8_t)p.ce_PDSCH_PUSCH_Enhancement_r14_present;
        caps->ce_pdsch_ten_proc_r14 = (uint8_t)p.ce_PDSCH_TenProcesses_r14_present;
        caps->ce_harq_ack_bundling_r14 = (uint8_t)p.ce_HARQ_AckBundling_r14_present;
        caps->ce_sched_enh_r14 = (uint8_t)p.ce_SchedulingEnhancement_r14_present;
        caps->alt_tbs_index_r14 = (uint8_t)p.alternativeTBS_Index_r14_present;
        if (c.v1430->mac_Parameters_v1430_present) {
            const auto &m = c.v1430->mac_Parameters_v1430;
            caps->short_sps_fdd_r14 = (uint8_t)m.shortSPS_IntervalFDD_r14_present;
            caps->short_sps_tdd_r14 = (uint8_t)m.shortSPS_IntervalTDD_r14_present;
            caps->skip_ul_dynamic_r14 = (uint8_t)m.skipUplinkDynamic_r14_present;
            caps->skip_ul_sps_r14 = (uint8_t)m.skipUplinkSPS_r14_present;
            caps->data_inact_mon_r14 = (uint8_t)m.dataInactMon_r14_present;
        }
        caps->extended_poll_byte_r14 =
                (uint8_t)c.v1430->rlc_Parameters_v1430.extendedPollByte_r14_present;
    }
    if (c.v1440)
        caps->rai_support_r14 = (uint8_t)c.v1440->mac_Parameters_v1440.rai_Support_r14_present;
    if (c.v1450)
        caps->overheating_ind_r14 =
                (uint8_t)c.v1450->otherParameters_v1450.overheatingInd_r14_present;
    if (c.v1510) {
        if (c.v1510->irat_ParametersNR_r15_present) {
            const auto &n = c.v1510->irat_ParametersNR_r15;
            caps->en_dc_r15 = (uint8_t)n.en_DC_r15_present;
            caps->event_b2_r15 = (uint8_t)n.eventB2_r15_present;
            // The list is copied into an array that caps owns, because the decoded tree is freed
            // at the end of the decoding.
            if (n.supportedBandListEN_DC_r15_present)
                nr_band_list(&caps->endc_bands, &caps->endc_band_count,
                             n.supportedBandListEN_DC_r15);
        }
        if (c.v1510->pdcp_ParametersNR_r15_present) {
            const auto &p = c.v1510->pdcp_ParametersNR_r15;
            // Tells a UE that sent NR PDCP parameters with nothing supported from one that sent
            // none, as all the other NR PDCP items are 0 in both cases.
            caps->pdcp_nr_present = 1;
            caps->pdcp_nr_rohc_profiles =
                    (uint8_t)((p.rohc_Profiles_r15.profile0x0001_r15 ? 1 : 0) |
                              (p.rohc_Profiles_r15.profile0x0002_r15 ? 2 : 0) |
                              (p.rohc_Profiles_r15.profile0x0004_r15 ? 4 : 0));
            caps->pdcp_nr_rohc_continue = (uint8_t)p.rohc_ContextContinue_r15_present;
            caps->pdcp_nr_rohc_max_sessions = rohc_sessions(p.rohc_ContextMaxSessions_r15);
            caps->pdcp_nr_out_of_order = (uint8_t)p.outOfOrderDelivery_r15_present;
            caps->pdcp_nr_sn_size_lo = (uint8_t)p.sn_SizeLo_r15_present;
        }
    }
    if (c.v1530) {
        if (c.v1530->mac_Parameters_v1530_present)
            caps->direct_scell_act_r15 =
                    (uint8_t)c.v1530->mac_Parameters_v1530.directSCellActivation_r15_present;
        // These CE items are kept only for a BR UE. They depend on the br flag read at the top, so
        // decode_categories, which may set it, has to run before this function.
        if (br && c.v1530->phyLayerParameters_v1530_present &&
            c.v1530->phyLayerParameters_v1530.ce_Capabilities_r15_present) {
            const auto &ce = c.v1530->phyLayerParameters_v1530.ce_Capabilities_r15;
            caps->ce_cqi_alt_table_r15 = (uint8_t)ce.ce_CQI_AlternativeTable_r15_present;
            caps->ce_pdsch_64qam_r15 = (uint8_t)ce.ce_PDSCH_64QAM_r15_present;
            caps->ce_pdsch_flex_start_prb_r15 =
                    (uint8_t)ce.ce_PDSCH_FlexibleStartPRB_CE_ModeA_r15_present;
        }
    }
    if (c.v1540 && c.v1540->irat_ParametersNR_v1540_present) {
        const auto &n = c.v1540->irat_ParametersNR_v1540;
        // Bit 0 is voice over NR in FR1 and bit 1 in FR2, so a UE with both gets 3.
        caps->ims_voice_over_nr = (uint8_t)((n.ims_VoiceOverNR_FR1_r15_present ? 1 : 0) |
                                            (n.ims_VoiceOverNR_FR2_r15_present ? 2 : 0));
        caps->sa_nr_r15 = (uint8_t)n.sa_NR_r15_present;
        if (n.supportedBandListNR_SA_r15_present)
            nr_band_list(&caps->sa_bands, &caps->sa_band_count, n.supportedBandListNR_SA_r15);
    }
    if (c.v1550)
        caps->elcid_r15 = (uint8_t)c.v1550->mac_Parameters_v1550.eLCID_Support_r15_present;
    if (c.v15a0 && c.v15a0->eutra_5GC_Parameters_r15_present) {
        caps->eutra_5gc_r15 = (uint8_t)c.v15a0->eutra_5GC_Parameters_r15.eutra_5GC_r15_present;
        caps->ims_voice_mcg_5gc_r15 = (uint8_t)c.v15a0->eutra_5GC_Parameters_r15
                                              .ims_VoiceOverMCG_BearerEUTRA_5GC_r15_present;
    }
    if (c.v1610) {
        if (c.v1610->mac_Parameters_v1610_present)
            caps->rai_support_enh_r16 =
                    (uint8_t)c.v1610->mac_Parameters_v1610.rai_SupportEnh_r16_present;
        caps->dl_ded_msg_seg_r16 = (uint8_t)c.v1610->dl_DedicatedMessageSegmentation_r16_present;
    }
    if (c.v1650 && c.v1650->otherParameters_v1650_present)
        caps->mps_priority_ind_r16 =
                (uint8_t)c.v1650->otherParameters_v1650.mpsPriorityIndication_r16_present;
    if (c.v1690)
        caps->ul_rrc_seg_r16 =
                (uint8_t)c.v1690->other_Parameters_v1690.ul_RRC_Segmentation_r16_present;
    if (c.v1700 && c.v1700->ue_BasedNetwPerfMeasParameters_v1700_present) {
        const auto &p = c.v1700->ue_BasedNetwPerfMeasParameters_v1700;
        caps->logged_meas_idle_l1_r17 = (uint8_t)p.loggedMeasIdleEventL1_r17_present;
        caps->logged_meas_idle_ooc_r17 = (uint8_t)p.loggedMeasIdleEventOutOfCoverage_r17_present;
    }
}

// Clears every capability item, keeping the MR-DC band combinations (their
// own decoder rebuilds them).
void
caps_clear(UeEutraCaps *caps)
{
    // The MR-DC items are set aside because both the free call and the memset below would
    // otherwise destroy them.
    BandComb *mrdc = caps->mrdc_band_combs;
    const int32_t mrdc_count = caps->mrdc_band_comb_count;
    const uint8_t srb3 = caps->mrdc_srb3, split = caps->mrdc_split_drb_ul_both;
    // Detached before band_comb_list_free, which also releases the MR-DC array. Without this the
    // pointer restored at the end would lead to freed memory.
    caps->mrdc_band_combs = nullptr;
    caps->mrdc_band_comb_count = 0;
    band_comb_list_free(caps);
    // Must follow the release of the arrays, as it wipes the pointers that own them.
    memset(caps, 0, sizeof(*caps));
    caps->mrdc_band_combs = mrdc;
    caps->mrdc_band_comb_count = mrdc_count;
    caps->mrdc_srb3 = srb3;
    caps->mrdc_split_drb_ul_both = split;
}

} // namespace

/* ---- Category rows ---- */

// TS 36.306 Tables 4.1-2 and 4.1A-2 (UL-SCH bits within a TTI, per
// transport block).
const UeUlCategoryRow ue_ul_category_rows[LTE_UE_CAT_MAX + 1] = {
        {1000, 1000},       // 0
        {5160, 5160},       // 1
        {25456, 25456},     // 2
        {51024, 51024},     // 3
        {51024, 51024},     // 4
        {75376, 75376},     // 5
        {51024, 51024},     // 6
        {102048, 51024},    // 7
        {1497760, 149776},  // 8
        {51024, 51024},     // 9
        {102048, 51024},    // 10
        {51024, 51024},     // 11
        {102048, 51024},    // 12
        {150752, 75376},    // 13
        {9585664, 391656},  // 14
        {226128, 75376},    // 15
        {105528, 105528},   // 16
        {2119360, 211936},  // 17
        {211056, 105528},   // 18
        {13563904, 391656}, // 19
        {316584, 105528},   // 20
        {301504, 75376},    // 21
        {0, 0},             // 22
        {0, 0},             // 23
        {0, 0},             // 24
        {0, 0},             // 25
        {0, 0},             // 26
};

// Looks up the transport block sizes, soft bits and layers for the effective categories already
// stored in caps. It has to be called again whenever ue_category_dl or ue_category_ul changes,
// because the derived fields do not follow by themselves.
void
ue_caps_set_category_rows(UeEutraCaps *caps)
{
    // Category values are used directly as row numbers, so they are clamped first: negative ones
    // use row 0 and those above LTE_UE_CAT_MAX use the last row.
    const int dl =
            caps->ue_category_dl < 0 ? 0 : std::min<int>(caps->ue_category_dl, LTE_UE_CAT_MAX);
    const int ul =
            caps->ue_category_ul < 0 ? 0 : std::min<int>(caps->ue_category_ul, LTE_UE_CAT_MAX);
    caps->dl_tb_bytes_tti = (int32_t)lte_ue_category_table[dl].max_tb_bytes;
    caps->dl_soft_bits = (int64_t)lte_ue_category_table[dl].n_soft;
    caps->dl_max_layers = lte_ue_category_table[dl].max_layers;
    // The table is in bits and the fields are in bytes. UL category 7 gives 102048 / 8 = 12756
    // bytes per TTI and 51024 / 8 = 6378 bytes per transport block.
    caps->ul_tb_bytes_tti = (int32_t)(ue_ul_category_rows[ul].tti_bits / 8);
    caps->ul_tb_bytes = (int32_t)(ue_ul_category_rows[ul].tb_bits / 8);
}

/* ---- Band-combination arrays ---- */

void
band_comb_free(BandComb *bc)
{
    if (!bc)
        return;
    // Accepts a combination that was only partly filled: bands without lists hold null pointers,
    // and a null band array ends the loop at once.
    for (int j = 0; j < bc->count && bc->bands; j++) {
        tvk_free(bc->bands[j].ul);
        tvk_free(bc->bands[j].dl);
    }
    // Frees what the combination owns but not the BandComb itself, which is normally an element of
    // a larger array. Resetting the fields makes a second call harmless.
    tvk_free(bc->bands);
    bc->bands = nullptr;
    bc->count = 0;
}

// Releases a whole array made by the combination decoders: first what each element owns, then the
// block itself. The caller's pointer and count are not changed, so it has to reset them.
void
band_comb_array_free(BandComb *list, int count)
{
    if (!list)
        return;
    for (int i = 0; i < count; i++)
        band_comb_free(&list[i]);
    tvk_free(list);
}

// Releases more than its name says: the band list, both kinds of combinations, the NR band lists
// and the feature sets. Each pointer and count is reset, so it can be called repeatedly, while the
// plain flags and categories stay as they are.
void
band_comb_list_free(UeEutraCaps *caps)
{
    tvk_free(caps->bands);
    caps->bands = nullptr;
    caps->band_count = 0;
    band_comb_array_free(caps->band_combs, caps->band_comb_count);
    caps->band_combs = nullptr;
    caps->band_comb_count = 0;
    band_comb_array_free(caps->mrdc_band_combs, caps->mrdc_band_comb_count);
    caps->mrdc_band_combs = nullptr;
    caps->mrdc_band_comb_count = 0;
    tvk_free(caps->endc_bands);
    caps->endc_bands = nullptr;
    caps->endc_band_count = 0;
    tvk_free(caps->sa_bands);
    caps->sa_bands = nullptr;
    caps->sa_band_count = 0;
    tvk_free(caps->fs_dl);
    caps->fs_dl = nullptr;
    caps->fs_dl_count = 0;
    tvk_free(caps->fs_ul);
    caps->fs_ul = nullptr;
    caps->fs_ul_count = 0;
}

/* ---- Decoding ---- */

int
ue_decode_eutra_capability(UECommon *ue, const uint8_t *buf, int len)
{
    // The cast is valid only for an LTE cell. For any other cell type, or without a cell, pcell is
    // null and the UE's own message is decoded.
    const LteCell *pcell = ue->cell_common && ue->cell_common->type == CELL_TYPE_LTE
                                   ? (const LteCell *)ue->cell_common
                                   : nullptr;
    void *decoded = nullptr;
    const Cap *cap;
    // Capabilities forced by the cell replace the message completely; buf and len are not looked
    // at. decoded stays null in this case, so the cleanup does not free the cell's structure.
    if (pcell && pcell->forced_ue_eutra_cap) {
        ue_rrc_log(ue, LOG_LEVEL_DEBUG, "Use forced UE EUTRA caps\n");
        cap = static_cast<const Cap *>(pcell->forced_ue_eutra_cap);
    } else {
        ASN1Error err;
        if (len <= 0 || !buf ||
            asn1_uper_decode(&decoded, asn1_type_lte_rrc_UE_EUTRA_Capability, buf, (size_t)len,
                             &err) < 0) {
            ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE_EUTRA_Capability: ASN1 decode error\n");
            // Returns before anything is cleared, so a message that can't be decoded leaves the
            // earlier capabilities of the UE in place.
            return -1;
        }
        cap = static_cast<const Cap *>(decoded);
    }

    UeEutraCaps *caps = &ue->eutra_caps;
    caps_clear(caps);

    // Must start zeroed: chain_walk and late_chain_walk write only the steps that exist, and the
    // decoders take null as not sent.
    CapChain c = {};
    chain_walk(&c, cap);
    void *late = nullptr;
    // The late extensions travel as an octet string with an encoding of its own, so they need a
    // second decode after the main chain has been walked as far as v940.
    if (c.v940 && c.v940->lateNonCriticalExtension_present) {
        ASN1Error err;
        if (asn1_uper_decode(&late, asn1_type_lte_rrc_UE_EUTRA_Capability_v9a0_IEs,
                             c.v940->lateNonCriticalExtension.buf,
                             (size_t)c.v940->lateNonCriticalExtension.len, &err) < 0) {
            ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE_EUTRA_Capability_v9a0_IEs: ASN1 decode error\n");
            // A broken late extension is not fatal. The late steps of the chain stay null and the
            // main capabilities are still used.
            late = nullptr;
        } else {
            late_chain_walk(&c, static_cast<const LteRrc_UE_EUTRA_Capability_v9a0_IEs *>(late));
        }
    }

    const int ignore = ue->cell_common ? ue->cell_common->ignore_ue_as_release : 0;
    // Stored before decode_feature_sets runs, since that decoder tests it.
    caps->as_release = as_release_of(cap->accessStratumRelease, ignore);
    decode_fgis(ue, caps, cap, c);
    decode_categories(ue, caps, cap, c);
    // The result is held back so that the flags, which don't need the band list, are decoded even
    // when its allocation fails.
    int ret = decode_bands(caps, cap);
    decode_flags(ue, caps, cap, c);
    // Both calls work on the band array, so they run only when it was built. The extensions come
    // first because they correct band numbers that the combinations are matched against.
    if (ret == 0) {
        decode_band_extensions(ue, caps, c);
        ret = decode_band_combs(caps, c);
    }
    // Does not depend on the band list, so it also runs after a failure above.
    decode_feature_sets(ue, caps, c);

    // The maximum number of DRBs.
    ue->max_drb_count =
            (uint8_t)(caps->elcid_r15 && ue->enb && ue->enb->fifteen_bearers ? 15 : UE_MAX_DRB_LTE);

    // From here on the pointers in c are invalid. Everything kept was copied into caps, so nothing
    // else refers to the trees.
    if (late)
        asn1_free_value(asn1_type_lte_rrc_UE_EUTRA_Capability_v9a0_IEs, late);
    if (decoded)
        asn1_free_value(asn1_type_lte_rrc_UE_EUTRA_Capability, decoded);
    // Logged without returning: the items decoded so far stay in caps, with counts that match
    // their arrays, and the steps below still run. The function returns -1 only when the main
    // message itself can't be decoded.
    if (ret < 0)
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE_EUTRA_Capability: out of memory\n");

    // Called once caps is complete, as the cell-specific settings of an LTE UE are brought up to
    // date at this point.
    if (ue->type == UE_TYPE_LTE)
        ue_update_pcell_caps(ue);
    ue_log_band_combinations(ue, caps->band_combs, caps->band_comb_count,
                             "EUTRA band combinations");
    return 0;
}
