/// NR UE capabilities: the capability record and its release, the decoding
/// of UE-NR-Capability, the band combinations with their feature sets, the
/// stored capability containers, the RedCap kind, the NR-DC check and the
/// per-band feature-set printers.
#include "enb/nr_rrc/nr_ue_caps.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_dl_bwp.h"
#include "enb/nr_cell/nr_ul_bwp.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <stdio.h>
#include <string.h>

namespace
{

using Cap = NrRrc_UE_NR_Capability;

// Decodes the NR capabilities a UE reports into a flat NrUeCaps record, keeps the raw capability
// containers next to it and answers look-ups on bands, layers and bandwidths.
// nr_parse_ue_nr_capability empties the record and fills it in a fixed order: the release gates
// many later fields, and the band list must exist before the late extension is matched against it.
// Band combinations first carry only feature-set numbers; nr_caps_resolve_feature_sets then copies
// layers and bandwidths out of the parsed summaries, so it runs after parsing. Bandwidths travel
// as bitmaps whose bit 0 is the widest channel. The RedCap kind found on the way also changes the
// UE context itself.
constexpr int32_t kNoRateLimit = 2147483647;
// Read with the FR1 layout below, bits 0, 2, 4, 5, 7 and 9 to 14 are set: 100, 80, 60, 50 and 40
// MHz, then 30 down to 5 MHz in steps of five. The widths 90, 70, 45, 35 and 3 MHz are left out.
constexpr uint16_t kFr1BwDefault = 0x7EB5;
// Bits 1 to 3 of the FR2 layout: 200, 100 and 50 MHz. Bit 0, 400 MHz, is left out and has to be
// reported.
constexpr uint16_t kFr2BwDefault = 14;
constexpr uint16_t kBw3MHz = 1u << 15;

// Bit i of the FR1 bandwidth layout stands for these MHz (bit 15: 3 MHz).
constexpr int kFr1BwMhz[15] = {100, 90, 80, 70, 60, 50, 45, 40, 35, 30, 25, 20, 15, 10, 5};
// FR2 layout: 400, 200, 100, 50 MHz.
constexpr int kFr2BwMhz[4] = {400, 200, 100, 50};

// Position of a width in the FR1 layout: 100 MHz gives 0 and 5 MHz gives 14. A width outside the
// table gives -1, and 3 MHz is such a width because it has its own mask. The callers shift by the
// result without testing it, so they must pass a width from the table.
int
fr1_bit(int mhz)
{
    for (int i = 0; i < 15; i++)
        if (kFr1BwMhz[i] == mhz)
            return i;
    return -1;
}

// ASN.1 bit strings number their bits from the most significant end of the first byte: k = 0 is
// mask 0x80 of byte 0, and k = 10 is mask 0x20 of byte 1. Positions past the end read as 0, so a
// string shorter than expected means "not supported" for the rest.
bool
bit_at(const ASN1BitString &b, uint64_t k)
{
    return k < b.len && ((b.buf[k >> 3] >> (7 - (k & 7))) & 1);
}

// A null cell counts as terrestrial. That case occurs for an LTE UE without an NR partner, for
// which caps_nr_cell has no cell to give.
bool
cell_is_ntn(const NrCell *c)
{
    return c && (c->cell_common.ntn != nullptr || c->cell_common.ntn_band);
}

// The NR cell whose settings apply to the UE's NR capabilities: an NR UE's
// own cell, or the NR partner's cell of an LTE UE.
const NrCell *
caps_nr_cell(const UECommon *ue)
{
    // The cast from the common head to the NR context relies on the head being the first member of
    // NrUeCtx, a layout that nr_ue.cpp asserts at build time. The type test has to come first,
    // because an LTE context has another layout.
    if (ue->type == UE_TYPE_NR)
        return reinterpret_cast<const NrUeCtx *>(ue)->cell;
    if (ue->mrdc_peer && ue->mrdc_peer->type == UE_TYPE_NR)
        return reinterpret_cast<const NrUeCtx *>(ue->mrdc_peer)->cell;
    return nullptr;
}

// Capabilities configured to replace what the UE sends. When an NR cell applies, its setting is
// final even if null, and the LTE cell is looked at only when there is no such cell. The result
// still belongs to the cell: the parser reads it and must not free it.
const void *
forced_nr_cap(const UECommon *ue)
{
    if (const NrCell *c = caps_nr_cell(ue))
        return c->forced_ue_nr_cap;
    const CellCommon *cm = ue->cell_common;
    if (cm && cm->type == CELL_TYPE_LTE)
        return reinterpret_cast<const LteCell *>(cm)->forced_ue_nr_cap;
    return nullptr;
}

// When this holds, the parser sets the release to 10, its highest value, so each field gated on a
// minimum release is read whatever release the UE states.
bool
ignore_as_release(const UECommon *ue)
{
    if (const NrCell *c = caps_nr_cell(ue))
        return c->cell_common.ignore_ue_as_release != 0;
    return ue->cell_common && ue->cell_common->ignore_ue_as_release;
}

/* ---- Bands ---- */

// FR1 10-bit list of channelBWs: 5, 10, 15, 20, 25, 30, 40, 50, 60, 80 MHz;
// the -v1590 addition: 70, 45, 35 MHz.
uint16_t
fr1_bw_bits(const ASN1BitString *base, const ASN1BitString *v1590)
{
    // The order of both arrays is the bit order of the ASN.1 strings and must not be sorted.
    // Example: a base string with only its first two bits set stands for 5 and 10 MHz, which are
    // bits 14 and 13; with the 100 MHz bit the result is 0x6001.
    static const int base_mhz[10] = {5, 10, 15, 20, 25, 30, 40, 50, 60, 80};
    static const int add_mhz[3] = {70, 45, 35};
    // 100 MHz has no position in the lists: a band that allows it allows
    // it to every UE.
    uint16_t r = 1u << fr1_bit(100);
    for (int i = 0; base && i < 10; i++)
        if (bit_at(*base, (uint64_t)i))
            r |= (uint16_t)(1u << fr1_bit(base_mhz[i]));
    for (int i = 0; v1590 && i < 3; i++)
        if (bit_at(*v1590, (uint64_t)i))
            r |= (uint16_t)(1u << fr1_bit(add_mhz[i]));
    return r;
}

// FR2 3-bit list: 50, 100, 200 MHz; the -v1590 addition: 400 MHz.
uint16_t
fr2_bw_bits(const ASN1BitString *base, const ASN1BitString *v1590)
{
    uint16_t r = 0;
    // Entry i is the layout bit for position i of the list, whose order is narrowest first while
    // the layout is widest first. Example: 50 and 100 MHz set bits 3 and 2, giving 12; with the
    // 400 MHz addition the result is 13.
    static const int pos[3] = {3, 2, 1};
    for (int i = 0; base && i < 3; i++)
        if (bit_at(*base, (uint64_t)i))
            r |= (uint16_t)(1u << pos[i]);
    if (v1590 && bit_at(*v1590, 0))
        r |= 1u;
    return r;
}

// Fills one direction of a band's bandwidth bitmaps, one entry per subcarrier spacing. In FR1 the
// entries 0, 1 and 2 are 15, 30 and 60 kHz; in FR2 the entries 0 and 1 are 60 and 120 kHz, and
// entry 2 just keeps the default.
template <typename Bws, typename Bws1590>
void
band_bw(uint16_t out[3], bool fr2, uint32_t present, const Bws &b, uint32_t present_1590,
        const Bws1590 &v)
{
    // The default goes in first and is replaced per spacing. A spacing the UE leaves out therefore
    // keeps the default set, whereas a spacing it lists with an all-zero string ends up with 100
    // MHz only in FR1 and with nothing in FR2.
    const uint16_t dflt = fr2 ? kFr2BwDefault : kFr1BwDefault;
    for (int k = 0; k < 3; k++)
        out[k] = dflt;
    // Both the band number and the ASN.1 choice must agree on the frequency range before the union
    // is read. If they disagree, the defaults stand and the wrong union member is not touched.
    if (!fr2 && present && b.choice == 0) {
        const auto &f = b.u.fr1;
        // The -v1590 list only extends the base list. It is used when it has the same frequency
        // range, and below only for a spacing that the base list carries too.
        const auto *g = present_1590 && v.choice == 0 ? &v.u.fr1 : nullptr;
        if (f.scs_15kHz_present)
            out[0] = fr1_bw_bits(&f.scs_15kHz, g && g->scs_15kHz_present ? &g->scs_15kHz : nullptr);
        if (f.scs_30kHz_present)
            out[1] = fr1_bw_bits(&f.scs_30kHz, g && g->scs_30kHz_present ? &g->scs_30kHz : nullptr);
        if (f.scs_60kHz_present)
            out[2] = fr1_bw_bits(&f.scs_60kHz, g && g->scs_60kHz_present ? &g->scs_60kHz : nullptr);
    } else if (fr2 && present && b.choice == 1) {
        const auto &f = b.u.fr2;
        const auto *g = present_1590 && v.choice == 1 ? &v.u.fr2 : nullptr;
        if (f.scs_60kHz_present)
            out[0] = fr2_bw_bits(&f.scs_60kHz, g && g->scs_60kHz_present ? &g->scs_60kHz : nullptr);
        if (f.scs_120kHz_present)
            out[1] = fr2_bw_bits(&f.scs_120kHz,
                                 g && g->scs_120kHz_present ? &g->scs_120kHz : nullptr);
    }
}

// Flattens one entry of the supported band list. The target comes zeroed from the allocation, so
// what is skipped here, for instance because of the release, reads as not supported.
void
parse_band(NrUeBandCaps *o, const NrRrc_BandNR &b, int release, bool ntn_cell)
{
    o->band = (uint16_t)b.bandNR;
    // Band numbers from 257 upwards are the FR2 bands. This one test selects the power classes,
    // the bandwidth layout and whether the 3 MHz fields are looked at.
    const bool fr2 = b.bandNR >= 257;
    o->pdsch_256qam_fr2 = (uint8_t)b.pdsch_256QAM_FR2_present;
    o->pusch_256qam = (uint8_t)b.pusch_256QAM_present;
    o->pdsch_1024qam_fr1 = (uint8_t)b.pdsch_1024QAM_FR1_r17_present;
    if (!fr2) {
        // Output power in dBm by power class index; 23 dBm also holds when no class is given. The
        // v1610 field is tested after this table and overrides it, so a UE that reports class
        // index 1 (26) together with that field ends at 29.
        static const int8_t pc[4] = {31, 26, 23, 23};
        o->max_ul_power = 23;
        if (b.ue_PowerClass_present && b.ue_PowerClass < 4)
            o->max_ul_power = pc[b.ue_PowerClass];
        if (b.ue_PowerClass_v1610_present)
            o->max_ul_power = 29;
    } else {
        // FR2 starts from 43 and goes up to 55 only for the first power class, and only when no
        // v1700 class is present, since that field then describes the UE instead.
        o->max_ul_power = 43;
        if (b.ue_PowerClass_present && b.ue_PowerClass == 0 && !b.ue_PowerClass_v1700_present)
            o->max_ul_power = 55;
    }
    band_bw(o->bw_dl, fr2, b.channelBWs_DL_present, b.channelBWs_DL, b.channelBWs_DL_v1590_present,
            b.channelBWs_DL_v1590);
    band_bw(o->bw_ul, fr2, b.channelBWs_UL_present, b.channelBWs_UL, b.channelBWs_UL_v1590_present,
            b.channelBWs_UL_v1590);
    // 3 MHz exists only at 15 kHz, hence entry 0 alone. The bit is added after band_bw because
    // band_bw overwrites the whole entry; done earlier, it would be lost.
    if (!fr2 && b.support3MHz_ChannelBW_Symmetric_r18_present) {
        o->bw_dl[0] |= kBw3MHz;
        o->bw_ul[0] |= kBw3MHz;
    }
    // The asymmetric variant adds 3 MHz to the UL alone and leaves the DL bitmap as it is.
    if (!fr2 && b.support3MHz_ChannelBW_Asymmetric_r18_present)
        o->bw_ul[0] |= kBw3MHz;
    o->cg_type1 = (uint8_t)b.configuredUL_GrantType1_v1650_present;
    o->cg_type2 = (uint8_t)b.configuredUL_GrantType2_v1650_present;
    o->skip_ul_dynamic = (uint8_t)b.enhancedSkipUplinkTxDynamic_v1660_present;
    o->skip_ul_configured = (uint8_t)b.enhancedSkipUplinkTxConfigured_v1660_present;
    o->pusch_multi_slot = (uint8_t)b.pusch_RepetitionMultiSlots_v1650_present;
    o->max_pusch_type_a_32 = (uint8_t)b.maxNumberPUSCH_TypeA_Repetition_r17_present;
    o->pusch_avail_slot = (uint8_t)b.puschTypeA_RepetitionsAvailSlot_r17_present;
    // Release values are 7 for release 15, 8 for 16, 9 for 17 and 10 for anything later, so this
    // block needs at least release 17.
    if (release >= 9) {
        o->bwp_wo_cd_ssb_redcap = (uint8_t)b.bwp_WithoutCD_SSB_OrNCD_SSB_RedCap_r17_present;
        o->hd_fdd_type_a_redcap = (uint8_t)b.halfDuplexFDD_TypeA_RedCap_r17_present;
        o->cg_sdt = (uint8_t)b.cg_SDT_r17_present;
        // These fields matter only on a non-terrestrial cell. In other cells they stay 0 even if
        // the UE reports them, so a reader of the record needs no cell check of its own.
        if (ntn_cell) {
            o->ul_ta_reporting = (uint8_t)b.uplink_TA_Reporting_r17_present;
            o->ue_specific_k_offset = (uint8_t)b.ue_specific_K_Offset_r17_present;
            // max-HARQ-ProcessNumber-r17: u16d32 (0), u32d16 (1), u32d32 (2).
            if (b.max_HARQ_ProcessNumber_r17_present) {
                const uint32_t h = b.max_HARQ_ProcessNumber_r17;
                o->dl_harq32 = (uint8_t)(h == 0 || h == 2);
                o->ul_harq32 = (uint8_t)(h == 1 || h == 2);
            }
            o->type2_harq_codebook = (uint8_t)b.type2_HARQ_Codebook_r17_present;
        }
    }
    if (release >= 10) {
        o->coreset0_12prb = (uint8_t)b.support12PRB_CORESET0_r18_present;
        o->ncd_ssb_bwp_wor = (uint8_t)b.ncd_SSB_BWP_Wor_r18_present;
    }
    // 255 means that no inter-slot repetition was reported. Zero could not serve as the mark,
    // because it can be an encoded value of the field read below.
    o->pdsch_rep_num = 255;
    if (b.mimo_ParametersPerBand_present) {
        const auto &m = b.mimo_ParametersPerBand;
        if (m.supportInter_slotTDM_r16_present)
            o->pdsch_rep_num = (uint8_t)m.supportInter_slotTDM_r16.supportRepNumPDSCH_TDRA_r16;
        if (m.ptrs_DensityRecommendationSetDL_present) {
            const auto &p = m.ptrs_DensityRecommendationSetDL;
            // Presence flags and structures are lined up by spacing, 15, 30, 60 and 120 kHz, so
            // that one loop serves the four separately named ASN.1 fields. The index k is also the
            // index into ptrs_dl.
            const uint32_t pr[4] = {p.scs_15kHz_present, p.scs_30kHz_present, p.scs_60kHz_present,
                                    p.scs_120kHz_present};
            const NrRrc_PTRS_DensityRecommendationDL *d[4] = {&p.scs_15kHz, &p.scs_30kHz,
                                                              &p.scs_60kHz, &p.scs_120kHz};
            for (int k = 0; k < 4; k++) {
                if (!pr[k])
                    continue;
                o->ptrs_dl[k].present = 1;
                o->ptrs_dl[k].freq[0] = (uint16_t)d[k]->frequencyDensity1;
                o->ptrs_dl[k].freq[1] = (uint16_t)d[k]->frequencyDensity2;
                o->ptrs_dl[k].time[0] = (uint8_t)d[k]->timeDensity1;
                o->ptrs_dl[k].time[1] = (uint8_t)d[k]->timeDensity2;
                o->ptrs_dl[k].time[2] = (uint8_t)d[k]->timeDensity3;
            }
        }
        o->low_papr_dmrs_pdsch = (uint8_t)m.lowPAPR_DMRS_PDSCH_r16_present;
        o->low_papr_dmrs_pusch = (uint8_t)m.lowPAPR_DMRS_PUSCHwithoutPrecoding_r16_present;
        o->low_papr_dmrs_pusch_precoded = (uint8_t)m.lowPAPR_DMRS_PUSCHwithPrecoding_r16_present;
    }
}

/* ---- Band combinations ---- */

void
combs_free(BandComb **list, int32_t *count)
{
    // A count of -1 marks a list that was refused, so a negative count is passed on as 0. Pointer
    // and count are cleared together, which lets a record be released again without freeing twice.
    if (*list)
        band_comb_array_free(*list, *count > 0 ? *count : 0);
    *list = nullptr;
    *count = 0;
}

// The bands of one BandCombination with their feature-set entries (one DL
// and one UL entry per position of the combination's FeatureSetsPerBand).
// -1 on a band-count mismatch or when memory runs out.
int
fill_band_comb(BandComb *out, const NrRrc_BandCombination &bc,
               const NrRrc_FeatureSetCombination &fsc)
{
    // Bands and feature sets are matched purely by position, so the two lists must have the same
    // length. The test comes before any allocation: after -1 the output entry is untouched.
    const uint64_t n = bc.bandList.count;
    if (n != fsc.count)
        return -1;
    // Zeroed memory matters here: a band that is not reached because of a later failure has null
    // arrays and zero counts.
    out->bands = n ? static_cast<BandCombBand *>(tvk_mallocz(sizeof(BandCombBand) * n)) : nullptr;
    if (n && !out->bands)
        return -2;
    out->count = (int32_t)n;
    for (uint64_t i = 0; i < n; i++) {
        const NrRrc_BandParameters &bp = bc.bandList.elems[i];
        BandCombBand &b = out->bands[i];
        // 4 is the class for "not supported" and stays unless the v1540 list gives something else.
        // Class 0 is a real capability, so the zero left by the allocation would claim too much.
        b.srs_switch = 4;
        const NrRrc_FeatureSetsPerBand &fsb = fsc.elems[i];
        uint32_t dl_cls = 0, ul_cls = 0, dl_p = 0, ul_p = 0;
        // Choice 1 is an NR band and the other choice an E-UTRA band. Only NR bands get the nr
        // mark, which nr_caps_resolve_feature_sets needs in order to skip the rest.
        if (bp.choice == 1) {
            b.band = (uint16_t)bp.u.nr.bandNR;
            b.nr = 1;
            dl_p = bp.u.nr.ca_BandwidthClassDL_NR_present;
            dl_cls = bp.u.nr.ca_BandwidthClassDL_NR;
            ul_p = bp.u.nr.ca_BandwidthClassUL_NR_present;
            ul_cls = bp.u.nr.ca_BandwidthClassUL_NR;
        } else {
            b.band = (uint16_t)bp.u.eutra.bandEUTRA;
            dl_p = bp.u.eutra.ca_BandwidthClassDL_EUTRA_present;
            dl_cls = bp.u.eutra.ca_BandwidthClassDL_EUTRA;
            ul_p = bp.u.eutra.ca_BandwidthClassUL_EUTRA_present;
            ul_cls = bp.u.eutra.ca_BandwidthClassUL_EUTRA;
        }
        // A band without feature sets keeps null arrays and zero counts, and is still a valid
        // entry of the combination.
        const uint64_t n_alt = fsb.count;
        if (!n_alt)
            continue;
        b.dl = static_cast<BandCombDl *>(tvk_mallocz(sizeof(BandCombDl) * n_alt));
        b.ul = static_cast<BandCombUl *>(tvk_mallocz(sizeof(BandCombUl) * n_alt));
        if (!b.dl || !b.ul)
            return -2;
        // The counts are set only once both arrays exist, so a non-zero count always has an array
        // behind it. DL and UL have equal length because each alternative is a DL and UL pair at
        // the same index.
        b.n_dl = b.n_ul = (int32_t)n_alt;
        for (uint64_t a = 0; a < n_alt; a++) {
            const NrRrc_FeatureSet &fs = fsb.elems[a];
            const uint32_t dl_id =
                    fs.choice == 1 ? fs.u.nr.downlinkSetNR : fs.u.eutra.downlinkSetEUTRA;
            const uint32_t ul_id = fs.choice == 1 ? fs.u.nr.uplinkSetNR : fs.u.eutra.uplinkSetEUTRA;
            b.dl[a].bw_class = (uint8_t)dl_cls;
            // Feature-set numbers start at 1 and 0 means none. Without a bandwidth class the band
            // is not used in that direction, so the number is forced to 0 whatever the feature set
            // says.
            b.dl[a].fs_index = (int16_t)(dl_p ? dl_id : 0);
            b.ul[a].bw_class = (uint8_t)ul_cls;
            b.ul[a].fs_index = (int16_t)(ul_p ? ul_id : 0);
        }
    }
    return 0;
}

// Builds @p count combinations from @p list (element i through get(i)) and
// the feature-set combinations of @p cap. -1 after a logged refusal, -2
// when memory runs out.
template <typename Get>
int
build_combs(UECommon *ue, const Cap *cap, BandComb **out, int32_t *out_count, uint64_t count,
            Get get, const char *title)
{
    // The array is handed to the caller before it is filled, with the full count. On a failure
    // half-way the caller can then release what was built through combs_free, and entries not
    // reached are still zero. This function frees nothing itself.
    const auto &fscs = cap->featureSetCombinations;
    BandComb *arr =
            count ? static_cast<BandComb *>(tvk_mallocz(sizeof(BandComb) * count)) : nullptr;
    if (count && !arr)
        return -2;
    *out = arr;
    *out_count = (int32_t)count;
    for (uint64_t i = 0; i < count; i++) {
        const NrRrc_BandCombination &bc = *get(i);
        // The index comes from the UE and is checked before use. parse_band_combs relies on this
        // later: once the base list has been built, the feature-set combination index of each of
        // its elements is known to be in range.
        if (!cap->featureSetCombinations_present || bc.featureSetCombination >= fscs.count) {
            ue_rrc_log(ue, LOG_LEVEL_ERROR,
                       "%s Capability: FeatureSetCombination index out of bounds\n", title);
            return -1;
        }
        const int r = fill_band_comb(&arr[i], bc, fscs.elems[bc.featureSetCombination]);
        if (r == -1)
            ue_rrc_log(
                    ue, LOG_LEVEL_ERROR,
                    "%s Capability : FeatureSetCombination and corresponding BandCombination have "
                    "not the same number of bands\n",
                    title);
        if (r < 0)
            return r;
    }
    return 0;
}

// Builds three lists: the base combinations, the NR-DC ones derived from them, and the UL Tx
// switching ones. The first two belong together, since the v1540 and v1560 lists extend the base
// list by position; the third stands alone and is built even when the base list was refused.
void
parse_band_combs(NrUeCaps *caps, UECommon *ue, const Cap *cap)
{
    const NrRrc_RF_Parameters &rf = cap->rf_Parameters;
    const char *title = "NR_UE";
    if (rf.supportedBandCombinationList_present && cap->featureSetCombinations_present) {
        const NrRrc_BandCombinationList &l = rf.supportedBandCombinationList;
        if (build_combs(
                    ue, cap, &caps->band_combs, &caps->band_comb_count, l.count,
                    [&](uint64_t i) { return &l.elems[i]; }, title) < 0) {
            combs_free(&caps->band_combs, &caps->band_comb_count);
            // -1 tells a refused list from an absent one, which stays at 0. Users therefore test
            // for a count above zero before they loop or resolve. The NR-DC list gets the same
            // mark because it cannot be built without the base list.
            caps->band_comb_count = -1;
            caps->nrdc_band_comb_count = -1;
        } else {
            // The SRS antenna-switching classes of BandCombination-v1540.
            if (rf.supportedBandCombinationList_v1540_present) {
                const auto &v = rf.supportedBandCombinationList_v1540;
                // The extension has no key of its own: element i extends base combination i. With
                // different lengths the pairing would be guesswork, so the extension is dropped
                // and the base list kept.
                if (v.count != l.count) {
                    ue_rrc_log(
                            ue, LOG_LEVEL_ERROR,
                            "%s Capability: Wrong number of elements in BandCombinationList-v1540, "
                            "ignoring IE\n",
                            title);
                } else {
                    // supportedSRS-TxPortSwitch: t1r2, t1r4, t2r4, t1r4-t2r4, t1r1, t2r2,
                    // t4r4, notSupported.
                    static const uint8_t cls[8] = {0, 1, 2, 2, 3, 3, 3, 4};
                    for (uint64_t i = 0; i < v.count; i++) {
                        BandComb &bc = caps->band_combs[i];
                        const auto &bl = v.elems[i].bandList_v1540;
                        // The loop is bounded by both lists, because the extension's band list may
                        // be longer or shorter than the one already stored. Bands it does not
                        // reach keep class 4.
                        for (uint64_t j = 0; j < bl.count && (int32_t)j < bc.count; j++) {
                            const auto &p = bl.elems[j];
                            if (p.srs_TxSwitch_present &&
                                p.srs_TxSwitch.supportedSRS_TxPortSwitch < 8)
                                bc.bands[j].srs_switch =
                                        cls[p.srs_TxSwitch.supportedSRS_TxPortSwitch];
                        }
                    }
                }
            }
            // NR-DC combinations: the elements of v1560 with ca-ParametersNRDC.
            if (rf.supportedBandCombinationList_v1560_present) {
                const auto &v = rf.supportedBandCombinationList_v1560;
                if (v.count != l.count) {
                    ue_rrc_log(
                            ue, LOG_LEVEL_WARN,
                            "%s Capability: Wrong number of elements in BandCombinationList-v1560, "
                            "ignore IE\n",
                            title);
                    caps->nrdc_band_comb_count = -1;
                } else {
                    // The NR-DC elements are counted first so that the array has the exact size.
                    // This count is only an upper limit, since elements with a bad index or a band
                    // mismatch are left out below.
                    int nr_dc_bc_count = 0;
                    for (uint64_t i = 0; i < v.count; i++)
                        nr_dc_bc_count += v.elems[i].ca_ParametersNRDC_present ? 1 : 0;
                    BandComb *arr = nr_dc_bc_count ? static_cast<BandComb *>(tvk_mallocz(
                                                             sizeof(BandComb) * nr_dc_bc_count))
                                                   : nullptr;
                    int j = 0;
                    const auto &fscs = cap->featureSetCombinations;
                    for (uint64_t i = 0; arr && i < v.count; i++) {
                        const auto &e = v.elems[i];
                        if (!e.ca_ParametersNRDC_present)
                            continue;
                        // NR-DC uses the feature sets of the base combination unless it names its
                        // own. The base index was already checked by build_combs, so only the
                        // replacement needs a range check.
                        uint32_t idx = l.elems[i].featureSetCombination;
                        if (e.ca_ParametersNRDC.featureSetCombinationDC_present) {
                            idx = e.ca_ParametersNRDC.featureSetCombinationDC;
                            if (idx >= fscs.count) {
                                ue_rrc_log(ue, LOG_LEVEL_ERROR,
                                           "%s Capability: FeatureSetCombinationDC index out of "
                                           "bounds\n",
                                           title);
                                // Only this element is dropped and j stays where it is, so the
                                // next usable element takes the same slot and the array has no
                                // gaps.
                                continue;
                            }
                        }
                        TVK_ASSERT(j < nr_dc_bc_count);
                        const int r = fill_band_comb(&arr[j], l.elems[i], fscs.elems[idx]);
                        if (r == -1) {
                            ue_rrc_log(ue, LOG_LEVEL_ERROR,
                                       "%s Capability : FeatureSetCombinationDC and corresponding "
                                       "BandCombination have not the same number of bands\n",
                                       title);
                            band_comb_free(&arr[j]);
                            // The slot is used again for the next element, so it must look freshly
                            // allocated. Example: if the second of three elements fails, the third
                            // is written to arr[1] and the final count is 2.
                            memset(&arr[j], 0, sizeof(arr[j]));
                            continue;
                        }
                        // j moves on before the result is tested. When memory runs out, the
                        // half-filled entry is thus inside the count and gets released with the
                        // others.
                        j++;
                        if (r < 0)
                            break;
                    }
                    TVK_ASSERT(j <= nr_dc_bc_count);
                    caps->nrdc_band_combs = arr;
                    // A count of 0 covers both the case without NR-DC elements and a failed array
                    // allocation; -1 is kept for a list that was refused.
                    caps->nrdc_band_comb_count = arr ? j : 0;
                }
            }
        }
    }

    // UL Tx switching combinations, also without a base list.
    if (rf.supportedBandCombinationList_UplinkTxSwitch_r16_present) {
        const auto &l = rf.supportedBandCombinationList_UplinkTxSwitch_r16;
        if (build_combs(
                    ue, cap, &caps->ul_tx_switch_band_combs, &caps->ul_tx_switch_band_comb_count,
                    l.count, [&](uint64_t i) { return &l.elems[i].bandCombination_r16; },
                    title) < 0) {
            // Unlike the base list, a refused switching list ends with a count of 0 and not -1,
            // and the other lists are unaffected.
            combs_free(&caps->ul_tx_switch_band_combs, &caps->ul_tx_switch_band_comb_count);
        } else {
            for (uint64_t i = 0; i < l.count; i++) {
                BandComb &bc = caps->ul_tx_switch_band_combs[i];
                const auto &e = l.elems[i];
                // Switching is defined here between exactly two bands. Another combination stays
                // in the list, so positions still match the message, but it does not get the
                // ul_tx_switch mark.
                if (bc.count != 2) {
                    ue_rrc_log(ue, LOG_LEVEL_DEBUG,
                               "%s Capability: BandCombination-UplinkTxSwitch-r16 with more than 2 "
                               "bands are not supported\n",
                               title);
                    continue;
                }
                bc.ul_tx_switch = 1;
                // The encoded value is stored plus one so that 0 can mean "not reported". Encoded
                // option 0 becomes 1; the power boosting field below follows the same rule.
                bc.ul_tx_switch_option =
                        (uint8_t)(e.uplinkTxSwitching_OptionSupport_r16_present
                                          ? e.uplinkTxSwitching_OptionSupport_r16 + 1
                                          : 0);
                bc.ul_tx_switch_boost =
                        (uint8_t)(e.uplinkTxSwitching_PowerBoosting_r16_present
                                          ? e.uplinkTxSwitching_PowerBoosting_r16 + 1
                                          : 0);
            }
            if (rf.supportedBandCombinationList_UplinkTxSwitch_v1700_present &&
                rf.supportedBandCombinationList_UplinkTxSwitch_v1700.count != l.count)
                ue_rrc_log(ue, LOG_LEVEL_WARN,
                           "%s Capability: Wrong number of elements in "
                           "BandCombinationList-UplinkTxSwitch-v1700, ignore IE\n",
                           "NR UE");
        }
    }
}

/* ---- Feature sets ---- */

// Largest bandwidth of a SupportedBandwidth value, MHz.
int
fr1_max_mhz(uint32_t v, bool r17)
{
    // Each table follows the order of its ASN.1 type, and they differ: value 6 is 40 MHz in the
    // older type and 35 MHz in the release 17 one. A value past the end counts as the largest
    // width, 100 MHz.
    static const int a[11] = {5, 10, 15, 20, 25, 30, 40, 50, 60, 80, 100};
    static const int b[15] = {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 60, 70, 80, 90, 100};
    return r17 ? (v < 15 ? b[v] : 100) : (v < 11 ? a[v] : 100);
}

// FR2 counterpart of fr1_max_mhz. The first four values agree in both types; the release 17 one
// goes on to 2000 MHz, while the older one ends at 400 MHz, also for values past its table.
int
fr2_max_mhz(uint32_t v, bool r17)
{
    static const int a[4] = {50, 100, 200, 400};
    static const int b[7] = {50, 100, 200, 400, 800, 1600, 2000};
    return r17 ? (v < 7 ? b[v] : 2000) : (v < 4 ? a[v] : 400);
}

// Layout bits of the FR2 widths up to the given one. 50 MHz is bit 3 alone, 8; 100 MHz adds bit 2
// for 12; 200 MHz gives 14. Anything wider gives 15, as the layout ends at 400 MHz.
uint16_t
fr2_bits_up_to(int mhz)
{
    return mhz <= 50 ? 8 : mhz <= 100 ? 12 : mhz <= 200 ? 14 : 15;
}

// Layout bits of the FR2 widths from the given minimum upwards, to be ANDed with fr2_bits_up_to.
// Example: a maximum of 200 and a minimum of 100 MHz give 14 & 7 = 6, which are the bits of 200
// and 100 MHz.
uint16_t
fr2_min_mask(int mhz)
{
    return mhz <= 50 ? 15 : mhz <= 100 ? 7 : mhz <= 200 ? 3 : 1;
}

// The FR1 bits of every bandwidth up to @p mhz (3 MHz at 15 kHz only).
uint16_t
fr1_bits_up_to(int mhz, bool scs15)
{
    // Example: 20 MHz at 15 kHz sets bits 11 to 14 for 20, 15, 10 and 5 MHz and bit 15 for 3 MHz,
    // giving 0xF800. The 90 MHz bit is included for 100 MHz, so cc_bw has to correct it
    // afterwards.
    uint16_t r = scs15 ? kBw3MHz : 0;
    for (int i = 0; i < 15; i++)
        if (kFr1BwMhz[i] <= mhz)
            r |= (uint16_t)(1u << i);
    return r;
}

// Clears the FR1 bits of the bandwidths below @p mhz, 3 MHz included.
uint16_t
fr1_clear_below(uint16_t bits, int mhz)
{
    // 3 MHz goes first because it is not in the table the loop walks. Example: with a minimum of
    // 10 MHz, 0xF800 loses 3 and 5 MHz and becomes 0x3800.
    bits &= (uint16_t)~kBw3MHz;
    for (int i = 0; i < 15; i++)
        if (kFr1BwMhz[i] < mhz)
            bits &= (uint16_t) ~(1u << i);
    return bits;
}

// The bandwidth inputs of one per-CC feature set, DL or UL.
struct CcBw {
    // Encoded spacing: 0 is 15 kHz, 1 is 30 kHz and 2 is 60 kHz. A higher value is read as 120 kHz
    // in FR2.
    uint32_t scs;
    // Its choice decides between FR1 and FR2 for the whole CC, also when a release 17 bandwidth
    // replaces its value.
    const NrRrc_SupportedBandwidth *bw;
    // 90 MHz has a flag of its own because the older bandwidth type has no value for it.
    bool bw90;
    // Null when not reported. Replaces the older maximum, but only when it is of the same
    // frequency range.
    const NrRrc_SupportedBandwidth_v1700 *max_r17; // supportedBandwidth*-v1710
    const NrRrc_SupportedBandwidth_v1700 *min_r17; // supportedMinBandwidth*-r17
    bool v1840;                                    // supportedBandwidth*-v1840 (3 MHz)
    bool min_v1840;                                // supportedMinBandwidth*-v1840
};

// The spacing class and bandwidth bits of one CC. @p acc is the bitmap the
// minimum-bandwidth masks apply to (the CC's own for DL, the feature set's
// accumulated one for UL); the CC's bits are ORed in first.
uint8_t
cc_bw(const CcBw &c, uint16_t *acc)
{
    // Takes the maximum from the newest field that fits, turns it into a bitmap of all widths up
    // to it, merges that into the accumulator and finally cuts off what lies below the minimum.
    // The returned class is 0 or 1 for 60 or 120 kHz in FR2, and 0, 1 or 2 for 15, 30 or 60 kHz in
    // FR1; scs_text reads it the same way.
    const bool fr2 = c.bw && c.bw->choice == 1;
    if (fr2) {
        const int b = c.max_r17 && c.max_r17->choice == 1 ? fr2_max_mhz(c.max_r17->u.fr2_r17, true)
                                                          : fr2_max_mhz(c.bw->u.fr2, false);
        *acc |= fr2_bits_up_to(b);
        if (c.min_r17 && c.min_r17->choice == 1)
            *acc &= fr2_min_mask(fr2_max_mhz(c.min_r17->u.fr2_r17, true));
        // FR2 has only two classes, so each encoded spacing up to 60 kHz falls into class 0.
        return (uint8_t)(c.scs <= 2 ? 0 : 1);
    }
    const bool scs15 = c.scs == 0;
    const uint8_t cls = (uint8_t)(c.scs == 0 ? 0 : c.scs == 1 ? 1 : 2);
    // With the 3 MHz extension at 15 kHz the CC supports that width alone, so the accumulator is
    // replaced and the other bandwidth fields are not looked at.
    if (scs15 && c.v1840) {
        *acc = kBw3MHz;
        return cls;
    }
    uint16_t bits;
    const int b90 = fr1_bit(90);
    if (c.max_r17 && c.max_r17->choice == 0) {
        bits = fr1_bits_up_to(fr1_max_mhz(c.max_r17->u.fr1_r17, true), scs15);
        // The release 17 table can reach 90 and 100 MHz, so the bitmap may already hold the 90 MHz
        // bit. It survives only if the UE also sets the 90 MHz flag.
        if (!c.bw90)
            bits &= (uint16_t) ~(1u << b90);
    } else {
        // The older type jumps from 80 to 100 MHz. Filling up to 100 would claim 90 MHz as well,
        // so that bit is cleared and then set from the flag alone. Without any bandwidth the CC
        // counts as 100 MHz.
        bits = fr1_bits_up_to(c.bw ? fr1_max_mhz(c.bw->u.fr1, false) : 100, scs15);
        bits &= (uint16_t) ~(1u << b90);
        if (c.bw90)
            bits |= (uint16_t)(1u << b90);
    }
    *acc |= bits;
    // The minimum is applied after the merge, so it acts on the whole accumulator. It is skipped
    // at 15 kHz when the v1840 minimum is present, because fr1_clear_below would remove 3 MHz.
    if (c.min_r17 && c.min_r17->choice == 0 && !(scs15 && c.min_v1840))
        *acc = fr1_clear_below(*acc, fr1_max_mhz(c.min_r17->u.fr1_r17, true));
    return cls;
}

// Clears pointers and counts together. With both counts at 0, each non-zero feature-set number is
// out of range for nr_caps_resolve_feature_sets, which then falls back to one CC with one layer.
void
fs_free(NrUeCaps *caps)
{
    tvk_free(caps->fs_dl);
    tvk_free(caps->fs_ul);
    caps->fs_dl = nullptr;
    caps->fs_ul = nullptr;
    caps->fs_dl_count = 0;
    caps->fs_ul_count = 0;
}

// DL then UL feature-set summaries; -1 (summaries freed) on a bad per-CC
// index.
int
parse_feature_sets(NrUeCaps *caps, UECommon *ue, const NrRrc_FeatureSets &fs)
{
    // Each summary sits at its list position, so feature-set number n is entry n - 1. The per-CC
    // lists are also numbered from 1, and their v1700 and v1840 extensions run parallel to them by
    // position. One bad per-CC number discards the DL and UL summaries together, since the
    // remaining numbers cannot be relied on.
    const auto &dl = fs.featureSetsDownlink;
    const auto &dlcc = fs.featureSetsDownlinkPerCC;
    // An absent per-CC list gets the length 0, so any reference into it fails the range check
    // below.
    const uint64_t n_dlcc = fs.featureSetsDownlinkPerCC_present ? dlcc.count : 0;
    if (fs.featureSetsDownlink_present && dl.count) {
        caps->fs_dl = static_cast<NrUeFsDl *>(tvk_mallocz(sizeof(NrUeFsDl) * dl.count));
        if (!caps->fs_dl)
            return -1;
        caps->fs_dl_count = (int32_t)dl.count;
        for (uint64_t i = 0; i < dl.count; i++) {
            NrUeFsDl &o = caps->fs_dl[i];
            o.index = (int32_t)i;
            const auto &ccs = dl.elems[i].featureSetListPerDownlinkCC;
            // A feature set of more CCs than the summary holds is capped.
            const uint64_t max_cc = NR_UE_CAPS_FS_MAX_CC;
            o.n_cc = (uint8_t)(ccs.count < max_cc ? ccs.count : max_cc);
            for (uint64_t k = 0; k < ccs.count; k++) {
                const uint32_t id = ccs.elems[k];
                // Number 0 has no entry in a list counted from 1 and would wrap round in the id -
                // 1 below, so it is refused along with numbers past the end.
                if (id < 1 || id > n_dlcc) {
                    ue_rrc_log(ue, LOG_LEVEL_ERROR,
                               "FeatureSetsNR : FeatureSetPerCC DL index out of bounds\n");
                    fs_free(caps);
                    return -1;
                }
                // CCs beyond the capacity of the summary are not stored, but this test comes after
                // the range check, so a bad number among them still refuses the message.
                if (k >= NR_UE_CAPS_FS_MAX_CC)
                    continue;
                const NrRrc_FeatureSetDownlinkPerCC &cc = dlcc.elems[id - 1];
                // maxNumberMIMO-LayersPDSCH: twoLayers, fourLayers, eightLayers.
                o.mimo[k] = cc.maxNumberMIMO_LayersPDSCH_present
                                    ? (uint8_t)(2u << cc.maxNumberMIMO_LayersPDSCH)
                                    : 1;
                // The extension pointers start as null and false and are filled in below, where
                // the extension lists reach this position. cc_bw reads them as "not reported"
                // until then.
                CcBw c = {cc.supportedSubcarrierSpacingDL,
                          &cc.supportedBandwidthDL,
                          cc.channelBW_90mhz_present != 0,
                          nullptr,
                          nullptr,
                          false,
                          false};
                // Position in the parallel extension lists. These may be shorter than the base
                // list, hence a length check for each of them.
                const uint64_t p = id - 1;
                if (fs.featureSetsDownlinkPerCC_v1700_present &&
                    p < fs.featureSetsDownlinkPerCC_v1700.count) {
                    const auto &e = fs.featureSetsDownlinkPerCC_v1700.elems[p];
                    if (e.supportedBandwidthDL_v1710_present)
                        c.max_r17 = &e.supportedBandwidthDL_v1710;
                    if (e.supportedMinBandwidthDL_r17_present)
                        c.min_r17 = &e.supportedMinBandwidthDL_r17;
                }
                if (fs.featureSetsDownlinkPerCC_v1840_present &&
                    p < fs.featureSetsDownlinkPerCC_v1840.count) {
                    const auto &e = fs.featureSetsDownlinkPerCC_v1840.elems[p];
                    c.v1840 = e.supportedBandwidthDL_v1840_present != 0;
                    c.min_v1840 = e.supportedMinBandwidthDL_v1840_present != 0;
                }
                // Each DL CC has its own bitmap, so a minimum bandwidth cuts only that CC.
                o.bw[k] = 0;
                o.scs = cc_bw(c, &o.bw[k]);
            }
        }
    }

    const auto &ul = fs.featureSetsUplink;
    const auto &ulcc = fs.featureSetsUplinkPerCC;
    const uint64_t n_ulcc = fs.featureSetsUplinkPerCC_present ? ulcc.count : 0;
    if (fs.featureSetsUplink_present && ul.count) {
        caps->fs_ul = static_cast<NrUeFsUl *>(tvk_mallocz(sizeof(NrUeFsUl) * ul.count));
        if (!caps->fs_ul) {
            // The DL summaries are released too, so the record does not end up with only one
            // direction filled.
            fs_free(caps);
            return -1;
        }
        caps->fs_ul_count = (int32_t)ul.count;
        for (uint64_t i = 0; i < ul.count; i++) {
            NrUeFsUl &o = caps->fs_ul[i];
            const NrRrc_FeatureSetUplink &f = ul.elems[i];
            o.index = (int32_t)i;
            // A UE that reports no SRS resources still counts as having one of each kind. The
            // values below replace these only when the UE gives them.
            o.srs_periodic = o.srs_aperiodic = o.srs_periodic_slot = o.srs_aperiodic_slot = 1;
            o.noncb_srs_per_set = o.noncb_srs_simultaneous = 1;
            if (f.supportedSRS_Resources_present) {
                const NrRrc_SRS_Resources &s = f.supportedSRS_Resources;
                // The encoded value is an exponent: 0, 1, 2 and 3 stand for 1, 2, 4 and 8
                // resources. The mask keeps the shift below 8, so the result fits the byte.
                o.srs_periodic = (uint8_t)(1u << (s.maxNumberPeriodicSRS_PerBWP & 7));
                o.srs_aperiodic = (uint8_t)(1u << (s.maxNumberAperiodicSRS_PerBWP & 7));
                o.srs_periodic_slot = (uint8_t)(s.maxNumberPeriodicSRS_PerBWP_PerSlot);
                o.srs_aperiodic_slot = (uint8_t)(s.maxNumberAperiodicSRS_PerBWP_PerSlot);
                o.srs_ports = (uint8_t)s.maxNumberSRS_Ports_PerResource;
            }
            const auto &ccs = f.featureSetListPerUplinkCC;
            o.n_cc = (uint8_t)ccs.count;
            for (uint64_t k = 0; k < ccs.count; k++) {
                const uint32_t id = ccs.elems[k];
                if (id < 1 || id > n_ulcc) {
                    ue_rrc_log(ue, LOG_LEVEL_ERROR,
                               "FeatureSetsNR : FeatureSetPerCC UL index out of bounds\n");
                    fs_free(caps);
                    return -1;
                }
                const NrRrc_FeatureSetUplinkPerCC &cc = ulcc.elems[id - 1];
                // MIMO-LayersUL: oneLayer, twoLayers, fourLayers.
                const uint8_t cb =
                        cc.mimo_CB_PUSCH_present &&
                                        cc.mimo_CB_PUSCH.maxNumberMIMO_LayersCB_PUSCH_present
                                ? (uint8_t)(1u << cc.mimo_CB_PUSCH.maxNumberMIMO_LayersCB_PUSCH)
                                : 0;
                const uint8_t ncb = cc.maxNumberMIMO_LayersNonCB_PUSCH_present
                                            ? (uint8_t)(1u << cc.maxNumberMIMO_LayersNonCB_PUSCH)
                                            : 0;
                if (o.cb_layers == 0 || o.cb_layers > cb)
                    o.cb_layers = cb;
                if (o.noncb_layers == 0 || o.noncb_layers > ncb)
                    o.noncb_layers = ncb;
                const uint64_t p = id - 1;
                // The number of SRS resources for non-codebook PUSCH is given in the v1540 list
                // and is of use only when this CC supports that mode. Otherwise the default of one
                // stays.
                if (ncb && fs.featureSetsUplinkPerCC_v1540_present &&
                    p < fs.featureSetsUplinkPerCC_v1540.count) {
                    const auto &e = fs.featureSetsUplinkPerCC_v1540.elems[p];
                    if (e.mimo_NonCB_PUSCH_present) {
                        o.noncb_srs_per_set =
                                (uint8_t)e.mimo_NonCB_PUSCH.maxNumberSRS_ResourcePerSet;
                        o.noncb_srs_simultaneous =
                                (uint8_t)e.mimo_NonCB_PUSCH.maxNumberSimultaneousSRS_ResourceTx;
                    }
                }
                CcBw c = {cc.supportedSubcarrierSpacingUL,
                          &cc.supportedBandwidthUL,
                          cc.channelBW_90mhz_present != 0,
                          nullptr,
                          nullptr,
                          false,
                          false};
                if (fs.featureSetsUplinkPerCC_v1700_present &&
                    p < fs.featureSetsUplinkPerCC_v1700.count) {
                    const auto &e = fs.featureSetsUplinkPerCC_v1700.elems[p];
                    if (e.supportedBandwidthUL_v1710_present)
                        c.max_r17 = &e.supportedBandwidthUL_v1710;
                    if (e.supportedMinBandwidthUL_r17_present)
                        c.min_r17 = &e.supportedMinBandwidthUL_r17;
                }
                if (fs.featureSetsUplinkPerCC_v1840_present &&
                    p < fs.featureSetsUplinkPerCC_v1840.count) {
                    const auto &e = fs.featureSetsUplinkPerCC_v1840.elems[p];
                    c.v1840 = e.supportedBandwidthUL_v1840_present != 0;
                    c.min_v1840 = e.supportedMinBandwidthUL_v1840_present != 0;
                }
                // All CCs of a UL feature set share one bitmap, which starts at zero with the
                // allocation and collects the widths of each CC. This differs from the DL, which
                // keeps a bitmap per CC.
                o.scs = cc_bw(c, &o.bw);
            }
        }
    }
    return 0;
}

/* ---- Measurement, FDD/TDD and FR1/FR2 additions ---- */

void
parse_meas(NrUeCaps *caps, const Cap *cap)
{
    // Gap patterns 0 and 1 are mandatory; the others as reported.
    uint32_t mask = (1u << 31) | (1u << 30);
    const NrRrc_MeasAndMobParametersXDD_Diff *xdd = nullptr;
    if (cap->measAndMobParameters_present) {
        const auto &m = cap->measAndMobParameters;
        if (m.measAndMobParametersCommon_present) {
            const auto &c = m.measAndMobParametersCommon;
            if (c.supportedGapPattern_present) {
                // Gap pattern n sits at bit 31 - n. This string covers patterns 2 to 23, first bit
                // first, and after the shift by 8 its 22 bits fill the mask from bit 29 down to
                // bit 8.
                uint32_t v = 0;
                for (uint64_t k = 0; k < c.supportedGapPattern.len && k < 22; k++)
                    v = (v << 1) | (bit_at(c.supportedGapPattern, k) ? 1u : 0u);
                // Left-aligns a short string so that its first bit still means pattern 2. Example:
                // the three bits 101 give 5, shifted by 19 here and by 8 below, which sets bits 29
                // and 27 for patterns 2 and 4.
                v <<= 22 - (c.supportedGapPattern.len < 22 ? c.supportedGapPattern.len : 22);
                mask |= v << 8;
            }
            if (c.supportedGapPattern_r16_present) {
                uint32_t v = 0;
                for (uint64_t k = 0; k < c.supportedGapPattern_r16.len && k < 2; k++)
                    v = (v << 1) | (bit_at(c.supportedGapPattern_r16, k) ? 1u : 0u);
                // The two release 16 patterns follow directly: numbers 24 and 25 land on bits 7
                // and 6.
                mask |= v << 6;
            }
            caps->ssb_rlm = (uint8_t)c.ssb_RLM_present;
            caps->event_b_meas = (uint8_t)c.eventB_MeasAndReport_present;
            caps->ho_fdd_tdd = (uint8_t)c.handoverFDD_TDD_present;
            caps->need_for_gap = (uint8_t)c.nr_NeedForGap_Reporting_r16_present;
            caps->rrm_relax_redcap = (uint8_t)c.rrm_RelaxationRRC_ConnectedRedCap_r17_present;
            caps->event_d1 = (uint8_t)c.eventD1_MeasReportTrigger_r17_present;
        }
        if (m.measAndMobParametersXDD_Diff_present)
            xdd = &m.measAndMobParametersXDD_Diff;
    }
    caps->gap_pattern_mask = mask;
    if (xdd) {
        caps->intra_inter_f_meas = (uint8_t)xdd->intraAndInterF_MeasAndReport_present;
        caps->event_a_meas = (uint8_t)xdd->eventA_MeasAndReport_present;
    }
    // Order matters: index 0 is FDD and index 1 is TDD, and the first index of dl_sched_offset
    // uses the same numbers.
    const NrRrc_UE_NR_CapabilityAddXDD_Mode *add[2] = {
            cap->fdd_Add_UE_NR_Capabilities_present ? &cap->fdd_Add_UE_NR_Capabilities : nullptr,
            cap->tdd_Add_UE_NR_Capabilities_present ? &cap->tdd_Add_UE_NR_Capabilities : nullptr};
    for (int k = 0; k < 2; k++) {
        if (!add[k])
            continue;
        if (add[k]->measAndMobParametersXDD_Diff_present) {
            const auto &x = add[k]->measAndMobParametersXDD_Diff;
            // The duplex-specific parts can only add support. A value already set by the common
            // part, or by FDD before TDD, is not taken back.
            if (!caps->intra_inter_f_meas)
                caps->intra_inter_f_meas = (uint8_t)x.intraAndInterF_MeasAndReport_present;
            if (!caps->event_a_meas)
                caps->event_a_meas = (uint8_t)x.eventA_MeasAndReport_present;
        }
        if (add[k]->phy_ParametersXDD_Diff_present) {
            caps->dl_sched_offset[k][0] =
                    (uint8_t)add[k]->phy_ParametersXDD_Diff.dl_SchedulingOffset_PDSCH_TypeA_present;
            caps->dl_sched_offset[k][1] =
                    (uint8_t)add[k]->phy_ParametersXDD_Diff.dl_SchedulingOffset_PDSCH_TypeB_present;
        }
    }
    // Index 0 is FR1 and index 1 is FR2 in frx. In dl_sched_offset they follow the two duplex
    // entries, so FR1 is row 2 and FR2 is row 3.
    const NrRrc_UE_NR_CapabilityAddFRX_Mode *frx[2] = {
            cap->fr1_Add_UE_NR_Capabilities_present ? &cap->fr1_Add_UE_NR_Capabilities : nullptr,
            cap->fr2_Add_UE_NR_Capabilities_present ? &cap->fr2_Add_UE_NR_Capabilities : nullptr};
    for (int k = 0; k < 2; k++) {
        if (!frx[k] || !frx[k]->phy_ParametersFRX_Diff_present)
            continue;
        const auto &f = frx[k]->phy_ParametersFRX_Diff;
        caps->frx[k].pusch_half_pi_bpsk = (uint8_t)f.pusch_HalfPi_BPSK_present;
        caps->frx[k].dl_64qam_alt = (uint8_t)f.dl_64QAM_MCS_TableAlt_present;
        caps->frx[k].ul_64qam_alt = (uint8_t)f.ul_64QAM_MCS_TableAlt_present;
        caps->frx[k].max_mimo_layers_adapt = (uint8_t)f.maxLayersMIMO_Adaptation_r16_present;
        if (f.onePortsPTRS_present) {
            caps->frx[k].one_port_ptrs[0] = (uint8_t)bit_at(f.onePortsPTRS, 0);
            caps->frx[k].one_port_ptrs[1] = (uint8_t)bit_at(f.onePortsPTRS, 1);
        }
        caps->dl_sched_offset[2 + k][0] = (uint8_t)f.dl_SchedulingOffset_PDSCH_TypeA_present;
        caps->dl_sched_offset[2 + k][1] = (uint8_t)f.dl_SchedulingOffset_PDSCH_TypeB_present;
    }
}

// Reads the duplex-dependent MAC fields from one place only, the first present among the common
// part, the FDD addition and the TDD addition. The record does not keep these fields per duplex
// mode, so a later source is not merged in.
void
parse_mac(NrUeCaps *caps, const Cap *cap)
{
    const NrRrc_MAC_ParametersXDD_Diff *x = nullptr;
    if (cap->mac_Parameters_present && cap->mac_Parameters.mac_ParametersXDD_Diff_present)
        x = &cap->mac_Parameters.mac_ParametersXDD_Diff;
    else if (cap->fdd_Add_UE_NR_Capabilities_present &&
             cap->fdd_Add_UE_NR_Capabilities.mac_ParametersXDD_Diff_present)
        x = &cap->fdd_Add_UE_NR_Capabilities.mac_ParametersXDD_Diff;
    else if (cap->tdd_Add_UE_NR_Capabilities_present &&
             cap->tdd_Add_UE_NR_Capabilities.mac_ParametersXDD_Diff_present)
        x = &cap->tdd_Add_UE_NR_Capabilities.mac_ParametersXDD_Diff;
    if (x) {
        caps->lc_sr_delay_timer = (uint8_t)x->logicalChannelSR_DelayTimer_present;
        caps->long_drx = (uint8_t)x->longDRX_Cycle_present;
        caps->short_drx = (uint8_t)x->shortDRX_Cycle_present;
        caps->skip_ul_dynamic = (uint8_t)x->enhancedSkipUplinkTxDynamic_r16_present;
        caps->skip_ul_configured = (uint8_t)x->enhancedSkipUplinkTxConfigured_r16_present;
    }
    // Needs caps->release to be set already, which is why the parser settles the release before it
    // calls this function.
    if (caps->release >= 9 && cap->mac_Parameters_present &&
        cap->mac_Parameters.mac_ParametersCommon_present) {
        const auto &c = cap->mac_Parameters.mac_ParametersCommon;
        caps->harq_feedback_disabled = (uint8_t)c.harq_FeedbackDisabled_r17_present;
        caps->ul_harq_mode_b = (uint8_t)c.uplink_Harq_ModeB_r17_present;
        caps->sr_by_ta_report = (uint8_t)c.sr_TriggeredBy_TA_Report_r17_present;
    }
}

// The late extension (UE-NR-Capability-v15c0 onwards): the per-band
// PUSCH repetition of v16c0.
void
parse_late_ext(NrUeCaps *caps, UECommon *ue, const ASN1OctetString &oct)
{
    // The late extension is an octet string that holds a complete encoding of its own, so it needs
    // a second decode and its own free. A failure is logged and costs only these fields; the main
    // capabilities stay valid.
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_nr_rrc_UE_NR_Capability_v15c0, oct.buf, oct.len, nullptr) <
                0 ||
        !v) {
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE-NR-Capability-v15c0: ASN1 decode error\n");
        if (v)
            asn1_free_value(asn1_type_nr_rrc_UE_NR_Capability_v15c0, v);
        return;
    }
    const auto *e = static_cast<const NrRrc_UE_NR_Capability_v15c0 *>(v);
    if (e->nonCriticalExtension_present && e->nonCriticalExtension.nonCriticalExtension_present) {
        // v15g0 -> v15j0 -> v16a0 -> v16c0
        const auto &g = e->nonCriticalExtension;
        const auto &j = g.nonCriticalExtension;
        if (j.nonCriticalExtension_present && j.nonCriticalExtension.nonCriticalExtension_present) {
            const auto &c = j.nonCriticalExtension.nonCriticalExtension;
            if (c.rf_Parameters_v16c0_present) {
                const auto &l = c.rf_Parameters_v16c0.supportedBandListNR_v16c0;
                // The list extends the supported bands by position, so it is used only with equal
                // lengths. The bands must have been parsed by now. If their allocation failed,
                // band_count is 0 and a non-empty list is ignored instead of writing through a
                // null pointer.
                if ((int64_t)l.count != caps->band_count) {
                    ue_rrc_log(ue, LOG_LEVEL_ERROR,
                               "supportedBandListNR-v16c0: number of elements do not match "
                               "supportedBandListNR\n");
                } else {
                    // Stored plus one, so that 0 keeps the meaning "not reported".
                    for (uint64_t i = 0; i < l.count; i++)
                        if (l.elems[i].pusch_RepetitionTypeA_v16c0_present)
                            caps->bands[i].pusch_rep_type_a_v16c0 =
                                    l.elems[i].pusch_RepetitionTypeA_v16c0 + 1;
                }
            }
        }
    }
    asn1_free_value(asn1_type_nr_rrc_UE_NR_Capability_v15c0, v);
}

void
parse_extensions(NrUeCaps *caps, UECommon *ue, const Cap *cap)
{
    // Extensions form a chain in which each release's part is nested in the one before. The
    // function walks down and returns at the first missing link; what lies further down keeps the
    // zero the parser put there. Fields of a given release can thus be read only after passing all
    // earlier links.
    if (!cap->nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1530 &e1530 = cap->nonCriticalExtension;
    if (e1530.interRAT_Parameters_present && e1530.interRAT_Parameters.eutra_present) {
        const auto &eu = e1530.interRAT_Parameters.eutra;
        caps->eutra_present = 1;
        if (eu.eutra_ParametersCommon_present) {
            caps->eutra_rs_sinr = (uint8_t)eu.eutra_ParametersCommon.rs_SINR_MeasEUTRA_present;
            caps->eutra_mfbi = (uint8_t)eu.eutra_ParametersCommon.mfbi_EUTRA_present;
        }
        const auto &bl = eu.supportedBandListEUTRA;
        if (bl.count) {
            caps->eutra_bands = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * bl.count));
            // Without memory the list is simply left empty: the count is set only together with
            // the array. eutra_present was set before and is not affected.
            if (caps->eutra_bands) {
                caps->eutra_band_count = (uint16_t)bl.count;
                for (uint64_t i = 0; i < bl.count; i++)
                    caps->eutra_bands[i] = (uint16_t)bl.elems[i];
            }
        }
    }
    caps->inactive_state = (uint8_t)e1530.inactiveState_present;
    // Without the release-15.40 extension a UE that reached 15.30 counts as
    // voice capable on both frequency ranges.
    caps->ims_voice = 3;
    if (!e1530.nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1540 &e1540 = e1530.nonCriticalExtension;
    // Once the v1540 part exists, silence no longer counts as support. The assumption made just
    // above is taken back and voice must be reported. Bits 0 and 1 are the two frequency ranges,
    // so 3 means both.
    caps->ims_voice = 0;
    if (e1540.ims_Parameters_present) {
        const auto &ims = e1540.ims_Parameters;
        if (ims.ims_ParametersFRX_Diff_present && ims.ims_ParametersFRX_Diff.voiceOverNR_present)
            caps->ims_voice = 3;
        if (ims.ims_ParametersCommon_present)
            caps->voice_fallback_eps =
                    (uint8_t)ims.ims_ParametersCommon.voiceFallbackIndicationEPS_r16_present;
    }
    caps->overheating = (uint8_t)e1540.overheatingInd_present;
    if (!e1540.nonCriticalExtension_present ||
        !e1540.nonCriticalExtension.nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1560 &e1560 = e1540.nonCriticalExtension.nonCriticalExtension;
    if (e1560.nrdc_Parameters_present && e1560.nrdc_Parameters.generalParametersNRDC_present) {
        const auto &g = e1560.nrdc_Parameters.generalParametersNRDC;
        caps->nrdc_srb3 = (uint8_t)g.srb3_present;
        caps->nrdc_split_drb = (uint8_t)g.splitDRB_withUL_Both_MCG_SCG_present;
    }
    if (!e1560.nonCriticalExtension_present ||
        !e1560.nonCriticalExtension.nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1610 &e1610 = e1560.nonCriticalExtension.nonCriticalExtension;
    // Gates the release 16 fields, but not the walk: a UE that states a lower release is still
    // followed down the chain.
    const bool r16 = caps->release >= 8;
    const NrRrc_UE_NR_Capability_v1700 *e1700 = nullptr;
    if (r16) {
        caps->dl_ded_msg_seg = (uint8_t)e1610.dl_DedicatedMessageSegmentation_r16_present;
        if (e1610.powSav_Parameters_r16_present) {
            const auto &p = e1610.powSav_Parameters_r16;
            if (p.powSav_ParametersCommon_r16_present) {
                caps->pref_max_cc =
                        (uint8_t)(p.powSav_ParametersCommon_r16.maxCC_Preference_r16_present ? 3
                                                                                             : 0);
                caps->pref_release =
                        (uint8_t)p.powSav_ParametersCommon_r16.releasePreference_r16_present;
            }
            if (p.powSav_ParametersFRX_Diff_r16_present) {
                caps->pref_max_bw =
                        p.powSav_ParametersFRX_Diff_r16.maxBW_Preference_r16_present ? 3 : 0;
                caps->pref_max_mimo =
                        p.powSav_ParametersFRX_Diff_r16.maxMIMO_LayerPreference_r16_present ? 3 : 0;
            }
        }
        if (e1610.fr1_Add_UE_NR_Capabilities_v1610_present ||
            e1610.fr2_Add_UE_NR_Capabilities_v1610_present) {
            // Per-FR preferences replace the common ones.
        }
        if (e1610.mac_Parameters_v1610_present &&
            e1610.mac_Parameters_v1610.mac_ParametersFRX_Diff_r16_present) {
            // Given in the common MAC part: both frequency ranges.
            const auto &m = e1610.mac_Parameters_v1610.mac_ParametersFRX_Diff_r16;
            // Entries 0 and 1 concern the master cell group and 2 and 3 the secondary one, each
            // pair as activation and activation on resume. The value 3 sets both frequency-range
            // bits.
            caps->direct_scell_act[0] = m.directMCG_SCellActivation_r16_present ? 3 : 0;
            caps->direct_scell_act[1] = m.directMCG_SCellActivationResume_r16_present ? 3 : 0;
            caps->direct_scell_act[2] = m.directSCG_SCellActivation_r16_present ? 3 : 0;
            caps->direct_scell_act[3] = m.directSCG_SCellActivationResume_r16_present ? 3 : 0;
        }
        if (e1610.ue_BasedPerfMeas_Parameters_r16_present) {
            caps->logged_meas =
                    (uint8_t)e1610.ue_BasedPerfMeas_Parameters_r16.loggedMeasurements_r16_present;
            caps->early_meas_log =
                    (uint8_t)e1610.ue_BasedPerfMeas_Parameters_r16.earlyMeasLog_r17_present;
        }
        if (e1610.son_Parameters_r16_present) {
            caps->rach_report = (uint8_t)e1610.son_Parameters_r16.rach_Report_r16_present;
            caps->cef_report_redcap =
                    (uint8_t)e1610.son_Parameters_r16.cef_ReportRedCap_r17_present;
            caps->rlf_report_redcap =
                    (uint8_t)e1610.son_Parameters_r16.rlf_ReportRedCap_r17_present;
        }
    }
    if (!e1610.nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1640 &e1640 = e1610.nonCriticalExtension;
    if (!e1640.nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1650 &e1650 = e1640.nonCriticalExtension;
    if (r16)
        caps->mps_priority = (uint8_t)e1650.mpsPriorityIndication_r16_present;
    if (!e1650.nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1690 &e1690 = e1650.nonCriticalExtension;
    if (r16)
        caps->ul_rrc_seg = (uint8_t)e1690.ul_RRC_Segmentation_r16_present;
    if (!e1690.nonCriticalExtension_present)
        return;
    e1700 = &e1690.nonCriticalExtension;

    // Release 17.
    caps->inactive_po_det = (uint8_t)e1700->inactiveStatePO_Determination_r17_present;
    caps->ra_sdt = (uint8_t)e1700->ra_SDT_r17_present;
    caps->srb_sdt = (uint8_t)e1700->srb_SDT_r17_present;
    caps->ntn = (uint8_t)e1700->ntn_Parameters_r17_present;
    // The decoded message is freed at the end of parsing, so a copy of its own is needed.
    // nr_ue_caps_release frees it.
    if (e1700->ue_RadioPagingInfo_r17_present)
        caps->paging_info = asn1_dup_value(asn1_type_nr_rrc_UE_RadioPagingInfo_r17,
                                           &e1700->ue_RadioPagingInfo_r17);
    if (e1700->redCapParameters_r17_present &&
        e1700->redCapParameters_r17.supportOfRedCap_r17_present) {
        caps->redcap = 1;
        // Only an NR UE has a context that can take the RedCap kind. For an LTE UE with an NR
        // partner the record is all that is updated.
        if (ue->type == UE_TYPE_NR) {
            NrUeCtx *nue = reinterpret_cast<NrUeCtx *>(ue);
            // The DRB limit is changed only when the kind was accepted. The call itself sets 8, so
            // the 16 of a more capable UE must be written after it; done before, it would be
            // overwritten.
            if (nr_ue_set_redcap_type(nue, NR_REDCAP_KIND_REDCAP, 0) == 0)
                ue->max_drb_count =
                        e1700->redCapParameters_r17.supportOf16DRB_RedCap_r17_present ? 16 : 8;
        }
    }
    if (!e1700->nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1740 &e1740 = e1700->nonCriticalExtension;
    caps->redcap_v1740 =
            (uint8_t)e1740.redCapParameters_v1740.ncd_SSB_ForRedCapInitialBWP_SDT_r17_present;
    if (!e1740.nonCriticalExtension_present ||
        !e1740.nonCriticalExtension.nonCriticalExtension_present)
        return;
    const NrRrc_UE_NR_Capability_v1800 &e1800 = e1740.nonCriticalExtension.nonCriticalExtension;
    // This runs after the RedCap block, so a UE reporting both kinds ends as eRedCap, provided the
    // context accepts the change.
    if (caps->release >= 10 && e1800.eRedCapParameters_r18_present) {
        caps->eredcap = 1;
        caps->eredcap_sub = (uint8_t)e1800.eRedCapParameters_r18.eRedCapNotReducedBB_BW_r18_present;
        if (ue->type == UE_TYPE_NR) {
            NrUeCtx *nue = reinterpret_cast<NrUeCtx *>(ue);
            if (nr_ue_set_redcap_type(nue, NR_REDCAP_KIND_EREDCAP, 0) == 0)
                ue->max_drb_count = 8;
        }
    }
}

/* ---- Containers ---- */

NrRrc_UE_CapabilityRAT_ContainerList *
stored_list(NrUeCtx *ue)
{
    return static_cast<NrRrc_UE_CapabilityRAT_ContainerList *>(ue->cap_containers);
}

// Frees the containers as their ASN.1 type, which also releases the nested octet strings. The
// pointer is cleared so that the next store starts a fresh list.
void
free_stored_list(NrUeCtx *ue)
{
    if (ue->cap_containers)
        asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, ue->cap_containers);
    ue->cap_containers = nullptr;
}

// One bit per RAT type found in the list, so types 0 and 2 give 5. Types from 8 upwards do not fit
// the byte and are left out. A null list gives 0, which covers a failed copy.
uint8_t
rat_bits(const NrRrc_UE_CapabilityRAT_ContainerList *l)
{
    uint8_t m = 0;
    for (uint64_t i = 0; l && i < l->count; i++)
        if (l->elems[i].rat_Type < 8)
            m |= (uint8_t)(1u << l->elems[i].rat_Type);
    return m;
}

// Whether the base station's capability-enquiry band list holds a band of
// @p type (0 E-UTRA, 1 NR).
bool
enb_requests_bands(const EnbCtx *enb, int type)
{
    // A null base-station context and an empty band list both mean that no band of this type is
    // requested.
    for (int i = 0; enb && i < enb->requested_band_count; i++)
        if (enb->requested_bands[i].type == type)
            return true;
    return false;
}

} // namespace

/* ---- The capability record ---- */

NrUeCaps *
nr_ue_caps_ctx_new(void)
{
    // Zeroed memory is an empty record that the release functions accept. The caller owns it and
    // gives it back through nr_caps_ctx_free; the result is null when memory runs out.
    return static_cast<NrUeCaps *>(tvk_mallocz(sizeof(NrUeCaps)));
}

// Frees what the record points to, apart from the feature-set summaries, but not the record
// itself, which may be embedded in a UE context. Pointers and counts are reset, so it can be
// filled or released again.
void
nr_ue_caps_release(NrUeCaps *caps)
{
    combs_free(&caps->band_combs, &caps->band_comb_count);
    combs_free(&caps->nrdc_band_combs, &caps->nrdc_band_comb_count);
    combs_free(&caps->ul_tx_switch_band_combs, &caps->ul_tx_switch_band_comb_count);
    tvk_free(caps->bands);
    caps->bands = nullptr;
    caps->band_count = 0;
    tvk_free(caps->eutra_bands);
    caps->eutra_bands = nullptr;
    caps->eutra_band_count = 0;
    if (caps->paging_info)
        asn1_free_value(asn1_type_nr_rrc_UE_RadioPagingInfo_r17, caps->paging_info);
    caps->paging_info = nullptr;
}

// Second half of the release. Wherever a record is emptied in this file, it is called right after
// nr_ue_caps_release; with only one of the two, memory would be lost when the record is
// overwritten.
void
nr_ue_caps_release_fs(NrUeCaps *caps)
{
    fs_free(caps);
}

// For records made by nr_ue_caps_ctx_new only. The record embedded in a UE context goes through
// nr_ue_caps_free, which leaves the record's own memory alone.
void
nr_caps_ctx_free(NrUeCaps *caps)
{
    if (!caps)
        return;
    nr_ue_caps_release(caps);
    nr_ue_caps_release_fs(caps);
    tvk_free(caps);
}

// Empties the embedded record and drops the stored containers. nr_ue_free calls it before the
// context itself is freed.
void
nr_ue_caps_free(NrUeCtx *ue)
{
    nr_ue_caps_release(&ue->caps);
    nr_ue_caps_release_fs(&ue->caps);
    free_stored_list(ue);
}

// Moves a record instead of copying it. The old content is released first, then the pointers
// change owner.
void
nr_ue_caps_take(NrUeCaps *caps, NrUeCaps *ctx)
{
    nr_ue_caps_release(caps);
    nr_ue_caps_release_fs(caps);
    *caps = *ctx;
    // The source must forget its pointers, since both records would otherwise free the same
    // arrays. The source remains a valid empty record that its owner still has to free.
    memset(ctx, 0, sizeof(*ctx));
}

// Starts from zero, so anything not present reads as not supported. The two scheduling-offset
// arrays get the same value in both entries, because these parts of the message make no difference
// between them.
void
nr_ue_set_phy_caps(NrUePhyCaps *phy, const NrRrc_Phy_Parameters *p, int release)
{
    memset(phy, 0, sizeof(*phy));
    if (p->phy_ParametersCommon_present) {
        const auto &c = p->phy_ParametersCommon;
        phy->cg_type1 = (uint8_t)c.configuredUL_GrantType1_present;
        phy->cg_type2 = (uint8_t)c.configuredUL_GrantType2_present;
        phy->pdsch_multi_slot = (uint8_t)c.pdsch_RepetitionMultiSlots_present;
        phy->pusch_multi_slot = (uint8_t)c.pusch_RepetitionMultiSlots_present;
        // bwp-SwitchingDelay: type1 (0), type2 (1).
        if (c.bwp_SwitchingDelay_present)
            phy->bwp_switch_delay =
                    c.bwp_SwitchingDelay == 0 ? NR_BWP_SWITCH_TYPE1 : NR_BWP_SWITCH_TYPE2;
        phy->pusch_rep_type_a =
                (uint8_t)(c.pusch_RepetitionTypeA_r16_present &&
                          c.pusch_RepetitionTypeA_r16.non_SharedSpectrumChAccess_r16_present);
    }
    if (p->phy_ParametersXDD_Diff_present) {
        const auto &x = p->phy_ParametersXDD_Diff;
        phy->dl_sched_offset_a[0] = phy->dl_sched_offset_a[1] =
                (uint8_t)x.dl_SchedulingOffset_PDSCH_TypeA_present;
        phy->dl_sched_offset_b[0] = phy->dl_sched_offset_b[1] =
                (uint8_t)x.dl_SchedulingOffset_PDSCH_TypeB_present;
    }
    // Comes after the duplex-dependent part on purpose or not, the order decides: when both parts
    // are present, the offsets given here replace the earlier ones, also with zero.
    if (p->phy_ParametersFRX_Diff_present) {
        const auto &f = p->phy_ParametersFRX_Diff;
        phy->dl_sched_offset_a[0] = phy->dl_sched_offset_a[1] =
                (uint8_t)f.dl_SchedulingOffset_PDSCH_TypeA_present;
        phy->dl_sched_offset_b[0] = phy->dl_sched_offset_b[1] =
                (uint8_t)f.dl_SchedulingOffset_PDSCH_TypeB_present;
        phy->pusch_half_pi_bpsk = (uint8_t)f.pusch_HalfPi_BPSK_present;
        phy->dl_64qam_alt = (uint8_t)f.dl_64QAM_MCS_TableAlt_present;
        phy->ul_64qam_alt = (uint8_t)f.ul_64QAM_MCS_TableAlt_present;
        phy->max_mimo_layers_adapt = (uint8_t)f.maxLayersMIMO_Adaptation_r16_present;
        if (f.onePortsPTRS_present) {
            phy->one_port_ptrs[0] = (uint8_t)bit_at(f.onePortsPTRS, 0);
            phy->one_port_ptrs[1] = (uint8_t)bit_at(f.onePortsPTRS, 1);
        }
    }
    if (p->phy_ParametersFR1_present) {
        const auto &f = p->phy_ParametersFR1;
        phy->pdsch_256qam_fr1 = (uint8_t)f.pdsch_256QAM_FR1_present;
        if (release >= 10) {
            phy->coreset0_12prb = (uint8_t)f.support12PRB_CORESET0_GSCN_41637_r18_present;
            phy->coreset0_5mhz_20prb = (uint8_t)f.support5MHz_ChannelBW_20PRB_CORESET0_r18_present;
        }
    }
}

/* ---- Decoding ---- */

int
nr_parse_ue_nr_capability(NrUeCaps *caps, UECommon *ue, const uint8_t *buf, int len)
{
    // Decodes first and empties the record only afterwards, so an undecodable message returns -1
    // and leaves the previous capabilities in force. Later problems with single parts are logged
    // and lose only those parts; the function still returns 0.
    const Cap *cap;
    void *decoded = nullptr;
    // With forced capabilities the received buffer is not looked at, not even for null or length.
    // decoded stays null then, which keeps the free at the end away from the cell's structure.
    if (const void *forced = forced_nr_cap(ue)) {
        ue_rrc_log(ue, LOG_LEVEL_DEBUG, "Use forced UE NR caps\n");
        cap = static_cast<const Cap *>(forced);
    } else {
        if (len < 0 || !buf ||
            asn1_uper_decode(&decoded, asn1_type_nr_rrc_UE_NR_Capability, buf, (size_t)len,
                             nullptr) < 0 ||
            !decoded) {
            if (decoded)
                asn1_free_value(asn1_type_nr_rrc_UE_NR_Capability, decoded);
            ue_rrc_log(ue, LOG_LEVEL_ERROR, "NR_UE_NR_Capability: ASN1 decode error\n");
            return -1;
        }
        cap = static_cast<const Cap *>(decoded);
    }

    nr_ue_caps_release(caps);
    nr_ue_caps_release_fs(caps);
    // The helpers below rely on a zeroed record: many write only what is present.
    memset(caps, 0, sizeof(*caps));

    // accessStratumRelease: rel15, rel16, rel17, then later releases.
    caps->release = cap->accessStratumRelease < 3 ? 7 + (int32_t)cap->accessStratumRelease : 10;
    // Must come before the helpers, as they compare caps->release with 8, 9 or 10 to decide which
    // fields to read.
    if (ignore_as_release(ue))
        caps->release = 10;

    // PDCP.
    const NrRrc_PDCP_Parameters &pdcp = cap->pdcp_Parameters;
    static const int32_t rohc_ctx[14] = {2,  4,  8,   12,  16,  24,   32,
                                         48, 64, 128, 256, 512, 1024, 16384};
    // The encoded value is an index into the table, so 4 means 16 contexts and 13 means 16384. A
    // higher value is not in the table; the ROHC fields then stay 0 as a whole, which reads as no
    // ROHC support.
    if (pdcp.maxNumberROHC_ContextSessions < 14) {
        caps->rohc_profiles[0] = (uint8_t)pdcp.supportedROHC_Profiles.profile0x0001;
        caps->rohc_profiles[1] = (uint8_t)pdcp.supportedROHC_Profiles.profile0x0002;
        caps->rohc_profiles[2] = (uint8_t)pdcp.supportedROHC_Profiles.profile0x0004;
        caps->continue_rohc = (uint8_t)pdcp.continueROHC_Context_present;
        caps->max_rohc_contexts = rohc_ctx[pdcp.maxNumberROHC_ContextSessions];
    }
    caps->pdcp_out_of_order = (uint8_t)pdcp.outOfOrderDelivery_present;
    caps->pdcp_short_sn = (uint8_t)pdcp.shortSN_present;
    caps->pdcp_ext_discard = (uint8_t)pdcp.extendedDiscardTimer_r16_present;
    caps->pdcp_sn_gap_report = (uint8_t)pdcp.supportOfSN_GapReport_r18_present;
    // These two are set for each UE without looking at the message.
    caps->pdcp_long_sn = 1;
    caps->pdcp_ul_split = 1;

    // RLC.
    if (cap->rlc_Parameters_present) {
        const NrRrc_RLC_Parameters &r = cap->rlc_Parameters;
        caps->rlc_am_short_sn = (uint8_t)r.am_WithShortSN_present;
        caps->rlc_um_short_sn = (uint8_t)r.um_WithShortSN_present;
        caps->rlc_um_long_sn = (uint8_t)r.um_WithLongSN_present;
        caps->rlc_ext_t_poll_retx = (uint8_t)r.extendedT_PollRetransmit_r16_present;
        caps->rlc_ext_t_status_prohibit = (uint8_t)r.extendedT_StatusProhibit_r16_present;
    }

    parse_mac(caps, cap);
    nr_ue_set_phy_caps(&caps->phy, &cap->phy_Parameters, caps->release);

    // Bands.
    const NrCell *nr_cell = caps_nr_cell(ue);
    // Settled once for all bands, as it depends on the cell and not on the band.
    const bool ntn = cell_is_ntn(nr_cell);
    const auto &bl = cap->rf_Parameters.supportedBandListNR;
    if (bl.count) {
        caps->bands = static_cast<NrUeBandCaps *>(tvk_mallocz(sizeof(NrUeBandCaps) * bl.count));
        if (caps->bands) {
            // The count is set only when the array exists. Without memory the UE appears to
            // support no band, and the parsing goes on.
            caps->band_count = (int32_t)bl.count;
            for (uint64_t i = 0; i < bl.count; i++)
                parse_band(&caps->bands[i], bl.elems[i], caps->release, ntn);
        }
    }

    // At this stage the combinations hold feature-set numbers only, so it does not matter that the
    // feature sets are parsed after them.
    parse_band_combs(caps, ue, cap);
    // The result is not needed here: on failure the summaries are gone, and the resolving step
    // then assumes one CC with one layer for the bands concerned.
    if (cap->featureSets_present)
        parse_feature_sets(caps, ue, cap->featureSets);
    parse_meas(caps, cap);
    if (cap->lateNonCriticalExtension_present)
        parse_late_ext(caps, ue, cap->lateNonCriticalExtension);
    parse_extensions(caps, ue, cap);

    caps->parsed = 1;
    if (decoded)
        asn1_free_value(asn1_type_nr_rrc_UE_NR_Capability, decoded);
    return 0;
}

int
nr_caps_resolve_feature_sets(const NrUeCaps *nr, const void *mrdc, BandComb *combs, int count)
{
    (void)mrdc; // MR-DC feature sets are resolved on the LTE side
    // Copies layers, bandwidths and spacing from the feature-set summaries into the combinations,
    // for NR bands only. A bad number gives -1 at the end but does not stop the loop, so each
    // remaining entry still gets usable values. It may run again on the same list, since each
    // result is reset first.
    int r = 0;
    for (int i = 0; combs && i < count; i++) {
        BandComb &bc = combs[i];
        for (int j = 0; j < bc.count; j++) {
            BandCombBand &b = bc.bands[j];
            if (!b.nr)
                continue;
            for (int a = 0; a < b.n_dl; a++) {
                BandCombDl &d = b.dl[a];
                const int id = d.fs_index;
                d.n_cc_dl = 0;
                memset(d.mimo, 0, sizeof(d.mimo));
                memset(d.nr_bw, 0, sizeof(d.nr_bw));
                if (id == 0)
                    continue; // no DL on this band in this entry
                // An unknown number is treated as the least a band can offer, one CC with one
                // layer, so the entry stays usable. The bandwidth bits remain 0.
                if (!nr || id > nr->fs_dl_count) {
                    d.n_cc_dl = 1;
                    d.mimo[0] = 1;
                    r = -1;
                    continue;
                }
                // Numbers count from 1 and the array from 0.
                const NrUeFsDl &f = nr->fs_dl[id - 1];
                d.n_cc_dl = f.n_cc;
                // The copy is limited by the capacity of the combination entry as well as by the
                // number of CCs, while n_cc_dl keeps the number given in the summary.
                for (int k = 0; k < f.n_cc && k < BAND_COMB_MAX_CC; k++) {
                    d.mimo[k] = f.mimo[k];
                    d.nr_bw[k] = f.bw[k];
                }
                d.nr_scs = f.scs;
            }
            for (int a = 0; a < b.n_ul; a++) {
                BandCombUl &u = b.ul[a];
                const int id = u.fs_index;
                u.n_cc_ul = 0;
                u.mimo_ul = 0;
                u.nr_bw = 0;
                if (id == 0)
                    continue;
                if (!nr || id > nr->fs_ul_count) {
                    u.n_cc_ul = 1;
                    u.mimo_ul = 1;
                    r = -1;
                    continue;
                }
                const NrUeFsUl &f = nr->fs_ul[id - 1];
                u.n_cc_ul = f.n_cc;
                // The better of codebook and non-codebook transmission counts. If neither is
                // reported, the UE still has one layer.
                const uint8_t l = f.cb_layers > f.noncb_layers ? f.cb_layers : f.noncb_layers;
                u.mimo_ul = l ? l : 1;
                u.nr_bw = f.bw;
                u.nr_scs = f.scs;
            }
        }
    }
    return r;
}

// Parses the first NR container of the list and then resolves and logs its combinations. Returns
// -1 when that container cannot be decoded or when the list has none, which includes a null list.
int
nr_parse_ue_nr_capability_containers(NrUeCtx *ue, const NrRrc_UE_CapabilityRAT_ContainerList *list)
{
    for (uint64_t i = 0; list && i < list->count; i++) {
        const NrRrc_UE_CapabilityRAT_Container &c = list->elems[i];
        // RAT type 0 is NR. The others stay in the stored container list and are not decoded here.
        if (c.rat_Type != 0)
            continue;
        const ASN1OctetString &o = c.ue_CapabilityRAT_Container;
        if (nr_parse_ue_nr_capability(&ue->caps, &ue->c, o.buf, (int)o.len) < 0)
            return -1;
        NrUeCaps *caps = &ue->caps;
        // The count may be -1 for a refused list, so the test is for above zero. The same holds
        // for the clamping to 0 in the log calls below.
        if (caps->band_comb_count > 0)
            nr_caps_resolve_feature_sets(caps, nullptr, caps->band_combs, caps->band_comb_count);
        if (caps->nrdc_band_comb_count > 0)
            nr_caps_resolve_feature_sets(caps, nullptr, caps->nrdc_band_combs,
                                         caps->nrdc_band_comb_count);
        if (caps->ul_tx_switch_band_comb_count > 0)
            nr_caps_resolve_feature_sets(caps, nullptr, caps->ul_tx_switch_band_combs,
                                         caps->ul_tx_switch_band_comb_count);
        ue_log_band_combinations(&ue->c, caps->band_combs,
                                 caps->band_comb_count > 0 ? caps->band_comb_count : 0,
                                 "NR band combinations");
        ue_log_band_combinations(&ue->c, caps->nrdc_band_combs,
                                 caps->nrdc_band_comb_count > 0 ? caps->nrdc_band_comb_count : 0,
                                 "NRDC band combinations");
        ue_log_band_combinations(&ue->c, caps->ul_tx_switch_band_combs,
                                 caps->ul_tx_switch_band_comb_count,
                                 "UplinkTxSwitch band combinations");
        // The capability check of the serving cells (which SCells and layers
        // the new capabilities allow) is not built yet.
        return 0;
    }
    return -1;
}

// Takes in the capability containers of one answer: decodes the NR one, merges all of them into
// the stored list by RAT type, and works out whether another enquiry is needed. The result is left
// in cap_complete and cap_rat_to_request.
void
nr_ue_store_capability_containers(NrUeCtx *ue, const NrRrc_UE_CapabilityRAT_ContainerList *list)
{
    if (!list)
        return;
    // Decoding comes first because the completeness check at the end reads caps.eutra_present,
    // which the decoding sets.
    nr_parse_ue_nr_capability_containers(ue, list);

    bool changed = false;
    NrRrc_UE_CapabilityRAT_ContainerList *st = stored_list(ue);
    if (!st) {
        // The caller keeps its list, so the context stores a copy. The held bits are taken from
        // the copy: if copying failed, they are 0 and not what the message contained.
        ue->cap_containers = asn1_dup_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, list);
        ue->cap_rat_held = rat_bits(stored_list(ue));
        changed = ue->cap_containers != nullptr;
    } else {
        for (uint64_t i = 0; i < list->count; i++) {
            const NrRrc_UE_CapabilityRAT_Container &c = list->elems[i];
            NrRrc_UE_CapabilityRAT_Container *dst = nullptr;
            // A container of a RAT type already stored is replaced and a new type is appended, so
            // containers from successive answers add up instead of pushing each other out.
            for (uint64_t k = 0; k < st->count && !dst; k++)
                if (st->elems[k].rat_Type == c.rat_Type)
                    dst = &st->elems[k];
            if (!dst) {
                // The stored count serves as the capacity, since the list does not record one. The
                // pointer to the elements may move when it grows, so dst is taken only after the
                // call.
                uint64_t cap = st->count;
                if (asn1_seq_of_grow((void **)&st->elems, sizeof(*st->elems), &cap, st->count + 1,
                                     1) < 0)
                    continue;
                dst = &st->elems[st->count++];
            } else {
                // The old content is freed before the copy goes over it, and the element is zeroed
                // so that no old pointer remains in it.
                asn1_free_contents(asn1_type_nr_rrc_UE_CapabilityRAT_Container, dst);
                memset(dst, 0, sizeof(*dst));
            }
            if (asn1_copy_value(asn1_type_nr_rrc_UE_CapabilityRAT_Container, dst, &c) < 0)
                continue;
            if (c.rat_Type < 8)
                ue->cap_rat_held = (uint8_t)(ue->cap_rat_held | (1u << c.rat_Type));
            changed = true;
        }
    }

    // Completeness: the E-UTRA capabilities (and the MR-DC ones when the base
    // station asks for both kinds of bands) are expected too.
    const EnbCtx *enb = ue->c.enb;
    const uint8_t expected =
            (uint8_t)(NR_CAP_RAT_EUTRA | (enb_requests_bands(enb, 0) && enb_requests_bands(enb, 1)
                                                  ? NR_CAP_RAT_EUTRA_NR
                                                  : 0));
    const uint8_t held = ue->cap_rat_held;
    const uint8_t asked = ue->cap_rat_to_request;
    const uint8_t both = NR_CAP_RAT_EUTRA | NR_CAP_RAT_EUTRA_NR;
    // Another enquiry makes sense only if the UE has E-UTRA at all, this answer brought something
    // new, something expected is missing, and not both kinds were asked for already. Requiring new
    // content ends the exchange when the UE has nothing more to give.
    if (ue->caps.eutra_present && !ue->eutra_off && changed && (expected & ~held) &&
        (asked & both) != both) {
        ue->cap_complete = 0;
        // Asks only for kinds that are neither held nor in the current request. Example: the UE
        // has sent just its NR container, nothing was asked before and only NR bands are
        // requested; the next request is then for E-UTRA alone, and the MR-DC kind is not
        // expected.
        uint8_t next = 0;
        if (!(held & NR_CAP_RAT_EUTRA) && !(asked & NR_CAP_RAT_EUTRA))
            next |= NR_CAP_RAT_EUTRA;
        if ((expected & NR_CAP_RAT_EUTRA_NR) && !(held & NR_CAP_RAT_EUTRA_NR) &&
            !(asked & NR_CAP_RAT_EUTRA_NR))
            next |= NR_CAP_RAT_EUTRA_NR;
        ue->cap_rat_to_request = next;
    } else {
        ue->cap_complete = 1;
    }
}

// Takes capabilities that come as a UERadioAccessCapabilityInformation, a message wrapping an
// encoded container list, and makes that list the stored one. It does not decode the NR container
// into the record. Returns -1 when either layer fails to decode, and the stored list is then
// unchanged.
int
nr_ue_set_radio_capability(NrUeCtx *ue, const uint8_t *buf, int len)
{
    void *outer = nullptr;
    if (len < 0 || !buf ||
        asn1_uper_decode(&outer, asn1_type_nr_rrc_UERadioAccessCapabilityInformation, buf,
                         (size_t)len, nullptr) < 0 ||
        !outer) {
        if (outer)
            asn1_free_value(asn1_type_nr_rrc_UERadioAccessCapabilityInformation, outer);
        return -1;
    }
    const auto *m = static_cast<const NrRrc_UERadioAccessCapabilityInformation *>(outer);
    int r = 0;
    // Another message variant is not an error: nothing is stored and the result is 0.
    if (m->criticalExtensions.choice == 0 && m->criticalExtensions.u.c1.choice == 0) {
        const ASN1OctetString &o = m->criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation
                                           .ue_RadioAccessCapabilityInfo;
        void *inner = nullptr;
        if (asn1_uper_decode(&inner, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, o.buf, o.len,
                             nullptr) < 0 ||
            !inner) {
            if (inner)
                asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, inner);
            r = -1;
        } else {
            const auto *l = static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(inner);
            // Treats both E-UTRA kinds as already asked for when the list contains E-UTRA.
            // nr_ue_store_capability_containers then finds both bits set and starts no further
            // enquiry. Otherwise the request starts again from nothing.
            ue->cap_rat_to_request = 0;
            if (rat_bits(l) & NR_CAP_RAT_EUTRA)
                ue->cap_rat_to_request = NR_CAP_RAT_EUTRA_NR | NR_CAP_RAT_EUTRA;
            // The old list goes only now that the new one is decoded. The context takes over the
            // decoded list without a copy, so unlike the outer message it must not be freed here.
            free_stored_list(ue);
            ue->cap_containers = inner;
            ue->cap_rat_held = rat_bits(l);
        }
    }
    asn1_free_value(asn1_type_nr_rrc_UERadioAccessCapabilityInformation, outer);
    return r;
}

/* ---- RedCap ---- */

int
nr_ue_set_redcap_type(NrUeCtx *ue, int kind, int keep)
{
    // Makes the UE one of the given kind: DRB limit, PRB and rate limits, then the PCell's BWPs
    // and what is built on them. Returns 0 when done or when the kind is already set, in which
    // case nothing is rebuilt, and -1 when the change is refused. All refusals come before the
    // first write, so the context is then unchanged.
    if (ue->redcap_type == kind)
        return 0;
    // Once dedicated resources exist they were made for the BWPs of the present kind, so the kind
    // can no longer change.
    if (ue->ded_resources) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR,
                   "Inconsistent RedCap capabilities for non-RedCap access\n");
        return -1;
    }
    NrCell *cell = ue->cell;
    NrUeServCell *pcell = ue->serv_cells[0];
    // A cell whose BWPs are all reserved for normal UEs cannot serve the kind.
    bool dl_ok = false, ul_ok = false;
    for (int i = 0; i < cell->dl_bwp_count; i++)
        dl_ok = dl_ok || cell->dl_bwp[i].access != NR_BWP_ACCESS_NORMAL;
    for (int i = 0; i < cell->ul_bwp_count; i++)
        ul_ok = ul_ok || cell->ul_bwp[i].access != NR_UL_BWP_ACCESS_NORMAL;
    // A cell without UL BWPs of its own is not refused for that; the UL condition counts only when
    // there are some.
    if (!dl_ok || (cell->ul_bwp_count && !ul_ok)) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "RedCap kind %d: no BWP of the cell serves it\n", kind);
        return -1;
    }
    ue->redcap_type = kind;
    // The lowest limit for either kind. parse_extensions raises it to 16 afterwards if a RedCap UE
    // reports that many.
    ue->c.max_drb_count = 8;
    if (cell->redcap.half_duplex) {
        ue->half_duplex = 1;
        nr_ue_update_sched_elem(pcell);
    }
    if (kind == NR_REDCAP_KIND_EREDCAP) {
        // eRedCap peak rates {PRBs, data-rate limit} at 15 and 30 kHz.
        static const struct {
            uint16_t prb;
            int32_t rate;
        } dl_lim[2] = {{25, 1329}, {12, 639}}, ul_lim[2] = {{25, 1421}, {12, 684}};
        // The tables are indexed by numerology and cover 15 and 30 kHz only; at a higher one the
        // limits stay as they are. DL and UL are looked up separately, so a cell with mu 1 and
        // ul_mu 0 gets 12 PRBs in DL and 25 in UL.
        if (cell->mu < 2) {
            ue->dl_cap_limit.max_prb = dl_lim[cell->mu].prb;
            ue->dl_cap_limit.max_rate = dl_lim[cell->mu].rate;
        }
        if (cell->ul_mu < 2) {
            ue->ul_cap_limit.max_prb = ul_lim[cell->ul_mu].prb;
            ue->ul_cap_limit.max_rate = ul_lim[cell->ul_mu].rate;
        }
    } else {
        ue->dl_cap_limit.max_prb = ue->ul_cap_limit.max_prb = 275;
        ue->dl_cap_limit.max_rate = ue->ul_cap_limit.max_rate = kNoRateLimit;
    }
    // Without a PCell there are no BWPs to rebuild, and the limits on the UE itself are enough.
    if (!pcell)
        return 0;
    // The CSI configuration refers to the present BWPs, so it is freed before they are replaced
    // and built again after. With keep set both steps are left out: nr_ue_alloc1 calls it that
    // way, because it makes the CSI and PUCCH resources itself a little later.
    if (!keep)
        nr_ue_free_csi(pcell);
    // The BWP states of the kind: the cell's RedCap initial BWPs first.
    nr_ue_scell_set_bwps(pcell);
    if (!keep) {
        nr_ue_init_pcell_csi(ue, pcell);
        nr_pucch_an_alloc_ue_init(pcell);
    }
    return 0;
}

/* ---- Band look-ups and checks ---- */

const NrUeBandCaps *
nr_ue_caps_find_band(const NrUeCaps *caps, int band)
{
    // Returns the first entry of the band, or null if the UE does not list it or there is no
    // record. The pointer goes into the record's array and is valid only until the capabilities
    // are released or parsed again.
    for (int i = 0; caps && i < caps->band_count; i++)
        if (caps->bands[i].band == band)
            return &caps->bands[i];
    return nullptr;
}

namespace
{

// Looks up the first band of the cell only; further bands in its list are not tried. Gives null
// for a null cell or one without bands.
const NrUeBandCaps *
cell_band(const NrUeCtx *ue, const NrCell *cell)
{
    return cell && cell->band_count ? nr_ue_caps_find_band(&ue->caps, cell->bands[0]) : nullptr;
}

} // namespace

// Per-band value of the cell's first band; 0 when the UE does not list that band. The two look-ups
// after it follow the same rule, so an unknown band reads as not supported.
int
nr_ue_band_skip_ul_dynamic(const NrUeCtx *ue, const NrCell *cell)
{
    const NrUeBandCaps *b = cell_band(ue, cell);
    return b ? b->skip_ul_dynamic : 0;
}

int
nr_ue_band_skip_ul_configured(const NrUeCtx *ue, const NrCell *cell)
{
    const NrUeBandCaps *b = cell_band(ue, cell);
    return b ? b->skip_ul_configured : 0;
}

int
nr_ue_band_cg_type1(const NrUeCtx *ue, const NrCell *cell)
{
    const NrUeBandCaps *b = cell_band(ue, cell);
    return b ? b->cg_type1 : 0;
}

// Tells whether the UE's NR-DC combinations allow its present serving cells together with one more
// NR cell. Each cell becomes one band request, and the search is run over the NR-DC list. Returns
// 1 or 0, and 0 also when that list is empty or was refused. The list should have been resolved
// first, since the layers come from there.
int
nr_ue_check_nrdc_band_comb(NrUeCtx *ue, const NrCell *nr_cell, int check)
{
    const NrUeCaps *caps = &ue->caps;
    if (caps->nrdc_band_comb_count <= 0 || !nr_cell)
        return 0;
    // One place more than the serving cells need. The loop below stops at NR_UE_SERV_CELL_MAX, so
    // the added cell always fits.
    ScellBandReq reqs[NR_UE_SERV_CELL_MAX + 1];
    int n = 0;
    auto add = [&](const NrCell *c, const NrUeServCell *sc) {
        ScellBandReq *r = &reqs[n++];
        memset(r, 0, sizeof(*r));
        r->cell = &c->cell_common;
        r->ul_active = 1;
        // Starts with the cell's own maximum, at least one layer, and lowers it to the limit of
        // the serving cell if that is smaller: 4 layers in the cell and a limit of 2 ask for 2.
        int dl = c->pdsch.max_mimo_layers > 0 ? c->pdsch.max_mimo_layers : 1;
        if (sc && sc->max_layers > 0 && sc->max_layers < dl)
            dl = sc->max_layers;
        r->dl_layers = (uint8_t)dl;
        // The UL asks for the most SRS layers found in any of the serving cell's UL BWPs, so that
        // the combination covers each of them, and for at least one.
        int ul = 1;
        for (int k = 0; sc && k < sc->ul.ul_bwp_count; k++)
            if (sc->ul.ul_bwps[k].srs_max_layers > ul)
                ul = sc->ul.ul_bwps[k].srs_max_layers;
        r->ul_layers = (uint8_t)ul;
        r->check = (uint8_t)(check ? BAND_REQ_CHECK_DL_LAYERS | BAND_REQ_CHECK_UL_LAYERS : 0);
    };
    for (int i = 0; i < ue->n_serv_cells && n < NR_UE_SERV_CELL_MAX; i++)
        if (ue->serv_cells[i])
            add(ue->serv_cells[i]->cell, ue->serv_cells[i]);
    // The new cell has no serving-cell state yet, so it asks for the full DL layers of the cell
    // and one UL layer.
    add(nr_cell, nullptr);
    ScellSearchOpt opt = {};
    // Only a yes or no is wanted, so no result list is passed in.
    opt.check_existence_only = 1;
    return ue_find_scell_list_1(&ue->c, reqs, n, caps->nrdc_band_combs, caps->nrdc_band_comb_count,
                                nullptr, 0, nullptr, &opt) > 0;
}

/* ---- Printers ---- */

namespace
{

// The first NR band entry of the UE's band combinations for @p band with a
// usable feature set, DL (@p ul 0) or UL.
const BandCombBand *
fs_band(const NrUeCaps *caps, int band, bool ul)
{
    for (int i = 0; caps && i < caps->band_comb_count; i++)
        for (int j = 0; j < caps->band_combs[i].count; j++) {
            const BandCombBand &b = caps->band_combs[i].bands[j];
            if (!b.nr || b.band != band)
                continue;
            // Only the first alternative of a band is looked at. The range check on the
            // feature-set number makes the fs_index - 1 in the printers valid, including after the
            // summaries were discarded, when nothing matches.
            if (!ul && b.n_dl > 0 && b.dl[0].fs_index > 0 && b.dl[0].fs_index <= caps->fs_dl_count)
                return &b;
            if (ul && b.n_ul > 0 && b.ul[0].fs_index > 0 && b.ul[0].fs_index <= caps->fs_ul_count)
                return &b;
        }
    return nullptr;
}

// The layouts run from widest to narrowest, so the first bit found is the answer. In FR1 the loop
// leaves out bit 15, and 3 MHz is tried last because it is the narrowest. An empty bitmap gives 0.
int
largest_mhz(uint16_t bits, bool fr2)
{
    if (fr2) {
        for (int i = 0; i < 4; i++)
            if (bits & (1u << i))
                return kFr2BwMhz[i];
        return 0;
    }
    for (int i = 0; i < 15; i++)
        if (bits & (1u << i))
            return kFr1BwMhz[i];
    return bits & kBw3MHz ? 3 : 0;
}

// Reverses the class made by cc_bw. The same class 0 means 60 kHz in FR2 but 15 kHz in FR1, so the
// frequency range must be passed in.
const char *
scs_text(uint8_t cls, bool fr2)
{
    if (fr2)
        return cls == 0 ? "60" : "120";
    return cls == 0 ? "15" : cls == 1 ? "30" : "60";
}

int
put(char *buf, int size, const char *text)
{
    return snprintf(buf, (size_t)size, "%s", text);
}

} // namespace

// Writes a line such as "MIMO 4/2, 100 MHz, SCS 30 kHz" for the band's first usable DL feature
// set, or "N/A" if there is none. Layers are listed per CC, while the width is the largest of all
// CCs.
int
nr_ue_caps_print_fs_dl(char *buf, int size, const NrUeCaps *caps, int band)
{
    const BandCombBand *b = fs_band(caps, band, false);
    if (!b)
        return put(buf, size, "N/A");
    const NrUeFsDl &f = caps->fs_dl[b->dl[0].fs_index - 1];
    const bool fr2 = band >= 257;
    char mimo[64] = "";
    int m = 0;
    uint16_t bw = 0;
    for (int k = 0; k < f.n_cc && k < NR_UE_CAPS_FS_MAX_CC; k++) {
        m += snprintf(mimo + m, sizeof(mimo) - (size_t)m, k ? "/%d" : "%d", f.mimo[k]);
        // snprintf returns the length it wanted to write, so m can pass the end of the buffer.
        // Stopping here keeps the next remaining size from going below zero.
        if (m >= (int)sizeof(mimo))
            break;
        bw |= f.bw[k];
    }
    char mhz[16];
    snprintf(mhz, sizeof(mhz), "%d", largest_mhz(bw, fr2));
    int r = snprintf(buf, (size_t)size, "MIMO %s, %s MHz, SCS %s kHz", mimo, mhz,
                     scs_text(f.scs, fr2));
    // On truncation the length actually in the buffer is returned, not the one that would have
    // been needed.
    return r < size ? r : size - 1;
}

// UL counterpart of the DL printer. There is a single layer figure and a single width, as the UL
// summary merges its CCs.
int
nr_ue_caps_print_fs_ul(char *buf, int size, const NrUeCaps *caps, int band)
{
    const BandCombBand *b = fs_band(caps, band, true);
    if (!b)
        return put(buf, size, "N/A");
    const NrUeFsUl &f = caps->fs_ul[b->ul[0].fs_index - 1];
    const bool fr2 = band >= 257;
    // The same choice as in nr_caps_resolve_feature_sets: the better of the two transmission
    // modes, and one layer when neither is reported.
    const int l = f.cb_layers > f.noncb_layers ? f.cb_layers : f.noncb_layers;
    int r = snprintf(buf, (size_t)size, "MIMO %d, %d MHz, SCS %s kHz", l ? l : 1,
                     largest_mhz(f.bw, fr2), scs_text(f.scs, fr2));
    return r < size ? r : size - 1;
}
