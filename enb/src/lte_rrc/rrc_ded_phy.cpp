/// Physical-layer parts of the dedicated configuration: transmission mode
/// and the state derived from it (layer class, modulation levels, soft
/// buffer, alternative tables), antenna information, CQI and CSI reporting,
/// aperiodic CSI trigger sets and CSI-RS.
#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "libcutils/assert.h"
#include "libltephy/lte_l1.h"

#include <string.h>

namespace
{

// A BIT STRING of the first @p nbits bits of @p src (MSB first).
void
bit_string_set(ASN1BitString *b, const uint8_t *src, int nbits)
{
    const size_t n = (size_t)(nbits + 7) / 8;
    asn1_free(b->buf);
    b->buf = static_cast<uint8_t *>(asn1_mallocz(n ? n : 1));
    TVK_ASSERT(b->buf);
    if (n && src)
        memcpy(b->buf, src, n);
    if (nbits & 7)
        b->buf[n - 1] &= (uint8_t)(0xFF << (8 - (nbits & 7)));
    b->len = (uint64_t)nbits;
}

// A BIT STRING of the top @p nbits bits of @p v.
void
bit_string_u32(ASN1BitString *b, uint32_t v, int nbits)
{
    const uint8_t bytes[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8),
                              (uint8_t)v};
    bit_string_set(b, bytes, nbits);
}

// antennaPortsCount an1, an2, an4, an8 of a port count.
uint32_t
csi_ports_to_asn1(int ports)
{
    switch (ports) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    default:
        TVK_ASSERT(!"invalid CSI-RS antenna port count");
        return 0;
    }
}

// The serving cell's transmission mode: its own, else the cell's
// configured mode, else 1 or 2 by the cell's antennas.
int
sc_tm(const UeServCell *sc)
{
    const LteCell *c = sc->cell;
    if (sc->tm > 0)
        return sc->tm;
    if (c->csi.transmission_mode)
        return c->csi.transmission_mode;
    return c->csi.n_antenna_dl > 1 ? 2 : 1;
}

// Bits of the codebook subset restriction of @p tm on the cell (TS 36.213
// 7.2), 0 for modes without one.
int
cbsr_bits(const LteCell *cell, int tm)
{
    const int crs = cell->csi.n_antenna_dl;
    const int csi_rs = cell->csi.nzp_count > 0 ? cell->csi.nzp[0].n_antenna : crs;
    switch (tm) {
    case 3:
        return crs == 2 ? 2 : crs == 4 ? 4 : 0;
    case 4:
        return crs == 2 ? 6 : crs == 4 ? 64 : 0;
    case 5:
    case 6:
        return crs == 2 ? 4 : crs == 4 ? 16 : 0;
    case 8:
        return crs == 2 ? 6 : crs == 4 ? 32 : 0;
    case 9:
    case 10:
        return csi_rs == 2 ? 6 : csi_rs == 4 ? 64 : csi_rs == 8 ? 109 : 0;
    default:
        return 0;
    }
}

// The cell's restriction for @p tm when it has one of the right size.
bool
cell_cbsr(const LteCell *cell, int tm, const uint8_t **bits, int *len)
{
    const LteCellCsiConfig *k = &cell->csi;
    const int want = cbsr_bits(cell, tm);
    if (want && tm >= 3 && tm <= 6 && k->cbsr_len == want) {
        *bits = k->cbsr;
        *len = k->cbsr_len;
        return true;
    }
    if (want && tm >= 8 && k->cbsr_opt_len == want) {
        *bits = k->cbsr_opt;
        *len = k->cbsr_opt_len;
        return true;
    }
    return false;
}

bool
tm_two_codewords(int tm)
{
    return tm == 3 || tm == 4 || tm > 7;
}

// The bitmap of serving cells with aperiodic CQI: bit 31 - ServCellIndex.
uint32_t
ap_cqi_cell_bitmap(const LteUeCtx *ue)
{
    uint32_t m = 0;
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        const UeServCell *sc = ue->c.serv_cells[i];
        if (sc->res.ap_cqi_mode >= 0)
            m |= 1u << (31 - sc->serv_cell_index);
    }
    return m;
}

} // namespace

const UeBandCaps *
rrc_ded_band_caps(const LteUeCtx *ue, int band)
{
    const UeEutraCaps *c = &ue->c.eutra_caps;
    for (int i = 0; i < c->band_count; i++)
        if (c->bands[i].band == band)
            return &c->bands[i];
    return nullptr;
}

/* ---- Layers, modulation and soft buffer ---- */

int
ue_sc_layers(const UeServCell *sc)
{
    const LteCell *c = sc->cell;
    const int ports = c->csi.n_antenna_dl > 0 ? c->csi.n_antenna_dl : 1;
    switch (sc_tm(sc)) {
    case 3:
    case 4:
        return ports;
    case 8:
        return 2;
    case 9:
    case 10:
        return c->csi.nzp_count > 0 ? c->csi.nzp[0].n_antenna : ports;
    default:
        return 1;
    }
}

int
ue_get_mimo_layer_class(const UeServCell *sc)
{
    const int n = ue_sc_layers(sc);
    return n <= 1 ? 0 : n == 2 ? 1 : n <= 4 ? 2 : 3;
}

int
ue_get_dl_qam_level(const LteUeCtx *ue, const UeServCell *sc)
{
    const LteCell *c = sc->cell;
    if (ue_as_release(ue) <= RRC_REL_10 || !c->dl_256qam)
        return 0;
    const UeBandCaps *b = rrc_ded_band_caps(ue, c->cell_common.band);
    if (!b)
        return 0;
    const int cat = ue->c.eutra_caps.ue_category_dl;
    if (b->dl_1024qam && c->dl_1024qam && cat > 19)
        return 2;
    if (b->dl_256qam && cat > 10)
        return 1;
    return 0;
}

int
ue_get_ul_64qam(const LteUeCtx *ue, const UeServCell *sc)
{
    const LteCell *c = sc->cell;
    if (!c->ul_64qam)
        return 0;
    const int ul = ue->c.eutra_caps.ue_category_ul;
    const int dl = ue->c.eutra_caps.ue_category_dl;
    if ((ul == 5 || ul == 8) && ul == dl)
        return 1;
    if (!c->enable_64qam)
        return 0;
    if (ul == 5 || ul == 8 || ul > 12) {
        const UeBandCaps *b = rrc_ded_band_caps(ue, c->cell_common.band);
        return b && b->ul_64qam;
    }
    return 0;
}

int
ue_get_ul_256qam(const LteUeCtx *ue, const UeServCell *sc)
{
    const LteCell *c = sc->cell;
    if (!c->ul_256qam || ue->ttib || ue_as_release(ue) < RRC_REL_14 ||
        ue->c.eutra_caps.ue_category_ul <= 15)
        return 0;
    const UeBandCaps *b = rrc_ded_band_caps(ue, c->cell_common.band);
    return b && b->ul_256qam;
}

void
ue_update_soft_buffer(LteUeCtx *ue, UeServCell *sc)
{
    UeScDed &d = rrc_ded_sc(ue, sc);
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    LteUeCategoryInfo cat;
    if (caps->cat_valid) {
        cat = caps->cat_ie;
    } else {
        const int dl = ue->ue_category > 0 ? ue->ue_category : 1;
        lte_set_rrc_ue_category(&cat, dl, dl);
    }
    const int tm = sc_tm(sc);
    const int k_mimo = tm_two_codewords(tm) ? 2 : 1;
    const int layers = 1 << d.layer_class;
    const int ue_layers = caps->dl_max_layers > 0 ? caps->dl_max_layers : layers;
    d.soft_buffer = lte_soft_buffer_size(&cat, k_mimo, 8, d.dl_qam_level == 1, d.dl_qam_level == 2,
                                         layers, ue_layers, tm);
}

void
ue_update_alt_cqi_tables(int opt1, int opt2, UeServCell *sc, int level)
{
    const LteCell *c = sc->cell;
    uint8_t *m = sc->res.alt_tbs;
    m[0] = m[1] = m[2] = 0;
    if (c->tbs_index_alt && opt1) {
        m[0] = level == 0 ? 1 : 2;
        if (level == 0)
            return;
    }
    if (c->tbs_index_alt2 && opt2 && level != 0)
        m[1] = 1;
    if (c->tbs_index_alt3 && level == 2)
        m[2] = 1;
}

// Layer class and soft buffer of a serving cell after a mode change.
static void
sc_refresh_tm(LteUeCtx *ue, UeServCell *sc)
{
    UeScDed &d = rrc_ded_sc(ue, sc);
    d.layer_class = (uint8_t)ue_get_mimo_layer_class(sc);
    d.dl_qam_level = (uint8_t)ue_get_dl_qam_level(ue, sc);
    ue_update_soft_buffer(ue, sc);
}

void
ue_set_transmission_mode(LteUeCtx *ue, UeServCell *sc, int mode)
{
    TVK_ASSERT(mode >= 1 && mode <= 10);
    sc->tm = (int8_t)mode;
    sc_refresh_tm(ue, sc);
    ue->cfg_counter++;
}

void
ue_refresh_link_defaults(LteUeCtx *ue, UeServCell *sc)
{
    sc_refresh_tm(ue, sc);
    sc->ul_64qam = (uint8_t)ue_get_ul_64qam(ue, sc);
    sc->ul_256qam = (uint8_t)ue_get_ul_256qam(ue, sc);
    sc->res.cqi_se = cqi_to_spectral_efficiency(sc->cqi_table, sc->wb_cqi);
    LteCell *cell = sc->cell;
    if (cell && sc->sched_elem_idx >= 0 && sc->sched_elem_idx < cell->sched_elem_count)
        cell->sched_elem[sc->sched_elem_idx].dl_eff = sc->res.cqi_se;
}

void
ue_refresh_serv_cells_tm(LteUeCtx *ue)
{
    const int pcell_tdd = rrc_ded_pcell(ue)->is_tdd;
    ue->scell_duplex_differs = 0;
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        sc_refresh_tm(ue, sc);
        if (i > 0 && (sc->cell->is_tdd != 0) != (pcell_tdd != 0))
            ue->scell_duplex_differs = 1;
    }
    ue->cfg_counter++;
}

/* ---- Antenna information ---- */

void
ue_build_ant_info_r10(const LteCell *cell, LteRrc_AntennaInfoDedicated_r10 *a, int mode)
{
    if (mode == 0)
        mode = cell->csi.n_antenna_dl > 1 ? 2 : 1;
    TVK_ASSERT(mode >= 1 && mode <= 10);
    a->transmissionMode_r10 = (uint32_t)(mode - 1);
    a->codebookSubsetRestriction_r10_present = 0;
    const uint8_t *bits;
    int len;
    if (cell_cbsr(cell, mode, &bits, &len)) {
        a->codebookSubsetRestriction_r10_present = 1;
        bit_string_set(&a->codebookSubsetRestriction_r10, bits, len);
    }
    a->ue_TransmitAntennaSelection.choice = 0; // release
}

void
ue_build_antenna_info(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc, int mode)
{
    const LteCell *cell = rrc_ded_pcell(ue);
    if (ue_as_release(ue) >= RRC_REL_10) {
        pc->antennaInfo_r10_present = 1;
        if (mode == 0) {
            pc->antennaInfo_r10.choice = 1; // defaultValue
        } else {
            pc->antennaInfo_r10.choice = 0;
            ue_build_ant_info_r10(cell, &pc->antennaInfo_r10.u.explicitValue_r10, mode);
        }
        ue_raise_ext_level(ue, RRC_EXT_V1020);
        return;
    }
    pc->antennaInfo_present = 1;
    if (mode == 0) {
        pc->antennaInfo.choice = 1; // defaultValue
        ue_raise_ext_level(ue, RRC_EXT_V920);
        return;
    }
    TVK_ASSERT(mode >= 1 && mode <= 8);
    pc->antennaInfo.choice = 0;
    LteRrc_AntennaInfoDedicated *a = &pc->antennaInfo.u.explicitValue;
    a->transmissionMode = (uint32_t)(mode - 1);
    const uint8_t *bits;
    int len;
    if (mode >= 3 && mode <= 6 && cell_cbsr(cell, mode, &bits, &len)) {
        const int four = cell->csi.n_antenna_dl == 4;
        a->codebookSubsetRestriction_present = 1;
        a->codebookSubsetRestriction.choice = (uint32_t)(2 * mode + four - 6);
        // Every alternative is one BIT STRING at the same place.
        bit_string_set(&a->codebookSubsetRestriction.u.n2TxAntenna_tm3, bits, len);
    }
    a->ue_TransmitAntennaSelection.choice = 0; // release
    if (mode == 8 && cell_cbsr(cell, mode, &bits, &len)) {
        pc->antennaInfo_v920_present = 1;
        LteRrc_AntennaInfoDedicated_v920 *v = &pc->antennaInfo_v920;
        v->codebookSubsetRestriction_v920_present = 1;
        v->codebookSubsetRestriction_v920.choice = len == 6 ? 0 : 1;
        bit_string_set(&v->codebookSubsetRestriction_v920.u.n2TxAntenna_tm8_r9, bits, len);
    }
    ue_raise_ext_level(ue, RRC_EXT_V920);
}

/* ---- CQI and CSI reporting ---- */

void
ue_build_cqi_periodic_r10(int br, uint8_t *ext_level, const UeServCell *sc,
                          LteRrc_CQI_ReportPeriodic_r10 *p, int simultaneous)
{
    const LteCell *cell = sc->cell;
    const UeScRes *r = &sc->res;
    if (ext_level && *ext_level < RRC_EXT_V1020)
        *ext_level = RRC_EXT_V1020;
    if (r->cqi_period <= 0 || r->cqi_res < 0) {
        p->choice = 0; // release
        return;
    }
    p->choice = 1;
    LteRrc_CQI_ReportPeriodic_r10_setup *s = &p->u.setup;
    s->cqi_PUCCH_ResourceIndex_r10 = (uint32_t)r->n2_pucch;
    s->cqi_pmi_ConfigIndex = (uint32_t)(r->cqi_offset + r->cqi_index_base);
    if (cell->csi.subband_cqi_k > 0 && !br) {
        s->cqi_FormatIndicatorPeriodic_r10.choice = 1;
        s->cqi_FormatIndicatorPeriodic_r10.u.subbandCQI_r10.k = (uint32_t)cell->csi.subband_cqi_k;
        s->cqi_FormatIndicatorPeriodic_r10.u.subbandCQI_r10.periodicityFactor_r10 = 0; // n2
    } else {
        s->cqi_FormatIndicatorPeriodic_r10.choice = 0;
        if (cell->csi.nzp_count > 0 && cell->csi.nzp[0].n_antenna == 8) {
            s->cqi_FormatIndicatorPeriodic_r10.u.widebandCQI_r10.csi_ReportMode_r10_present = 1;
            s->cqi_FormatIndicatorPeriodic_r10.u.widebandCQI_r10.csi_ReportMode_r10 = 1; // submode2
        }
    }
    if (cell->csi.m_ri > 0 && ue_get_mimo_layer_class(sc) > 0) {
        s->ri_ConfigIndex_present = 1;
        s->ri_ConfigIndex = (uint32_t)cell->csi.ri_index_base;
    }
    s->simultaneousAckNackAndCQI = (uint32_t)(simultaneous != 0);
}

void
ue_build_ap_csi_triggers(LteUeCtx *ue, LteRrc_CQI_ReportAperiodic_r10_setup *ap,
                         LteRrc_PhysicalConfigDedicated *pc, uint32_t bitmap, int release_v1310)
{
    int max_idx = 0;
    for (int i = 0; i < 32; i++)
        if (bitmap & (1u << (31 - i)))
            max_idx = i;
    const bool r13 = (ue->c.serv_cell_count > 5 && ue_as_release(ue) >= RRC_REL_13) || max_idx > 7;
    if (r13) {
        pc->cqi_ReportConfig_v1310_present = 1;
        LteRrc_CQI_ReportAperiodic_v1310 *v = &pc->cqi_ReportConfig_v1310.cqi_ReportAperiodic_v1310;
        pc->cqi_ReportConfig_v1310.cqi_ReportAperiodic_v1310_present = 1;
        v->choice = 1;
        v->u.setup.aperiodicCSI_Trigger_v1310_present = 1;
        LteRrc_CQI_ReportAperiodic_v1310_setup_aperiodicCSI_Trigger_v1310 *t =
                &v->u.setup.aperiodicCSI_Trigger_v1310;
        ASN1BitString *dst[6] = {&t->trigger1_r13, &t->trigger2_r13, &t->trigger3_r13,
                                 &t->trigger4_r13, &t->trigger5_r13, &t->trigger6_r13};
        for (int i = 0; i < 6; i++)
            bit_string_u32(dst[i], ue->ap_csi_trigger[i], 32);
        ue_raise_ext_level(ue, RRC_EXT_V1310);
        return;
    }
    ap->aperiodicCSI_Trigger_r10_present = 1;
    bit_string_u32(&ap->aperiodicCSI_Trigger_r10.trigger1_r10, ue->ap_csi_trigger[0], 8);
    bit_string_u32(&ap->aperiodicCSI_Trigger_r10.trigger2_r10, ue->ap_csi_trigger[1], 8);
    ue_raise_ext_level(ue, RRC_EXT_V1020);
    if (release_v1310) {
        pc->cqi_ReportConfig_v1310_present = 1;
        pc->cqi_ReportConfig_v1310.cqi_ReportAperiodic_v1310_present = 1;
        pc->cqi_ReportConfig_v1310.cqi_ReportAperiodic_v1310.choice = 0; // release
        ue_raise_ext_level(ue, RRC_EXT_V1310);
    }
}

void
pusch_ap_cqi_reconf(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr)
{
    const UeServCell *p = ue->c.serv_cells[0];
    if (ue->c.serv_cell_count <= 1 || p->res.ap_cqi_mode < 0)
        return;
    const LteCell *cell = p->cell;
    const uint32_t bitmap = ap_cqi_cell_bitmap(ue);
    rr->physicalConfigDedicated_present = 1;
    LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;
    pc->cqi_ReportConfig_r10_present = 1;
    LteRrc_CQI_ReportAperiodic_r10 *ap = &pc->cqi_ReportConfig_r10.cqi_ReportAperiodic_r10;
    pc->cqi_ReportConfig_r10.cqi_ReportAperiodic_r10_present = 1;
    ap->choice = 1;
    ap->u.setup.cqi_ReportModeAperiodic_r10 = (uint32_t)p->res.ap_cqi_mode;

    memset(ue->ap_csi_trigger, 0, sizeof(ue->ap_csi_trigger));
    if (cell->csi.ap_cqi_trigger_count > 0) {
        for (int k = 0; k < 6 && k < cell->csi.ap_cqi_trigger_count; k++)
            ue->ap_csi_trigger[k] = cell->csi.ap_cqi_trigger[k] & bitmap;
    } else {
        // ServCellIndex order, four to a set; the last set takes the rest.
        int n = 0;
        for (int idx = 0; idx < 32; idx++) {
            if (!(bitmap & (1u << (31 - idx))))
                continue;
            const int set = n / 4 < 5 ? n / 4 : 5;
            ue->ap_csi_trigger[set] |= 1u << (31 - idx);
            n++;
        }
    }
    int count = 0;
    for (int k = 0; k < 6; k++)
        if (ue->ap_csi_trigger[k])
            count = k + 1;
    TVK_ASSERT(count > 0);
    ue->ap_csi_trigger_count = (uint8_t)count;
    ue_build_ap_csi_triggers(ue, &ap->u.setup, pc, bitmap, 1);
}

void
ue_build_cqi_config(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc, int tm, int ho_form,
                    int layer_class, int qam_level, int scell_triggers)
{
    UeServCell *sc = ue->c.serv_cells[0];
    const LteCell *cell = sc->cell;
    const int simultaneous = ue->ded_sc[0].simultaneous_an_cqi;
    if (ue_as_release(ue) < RRC_REL_10) {
        pc->cqi_ReportConfig_present = 1;
        ue_fill_cqi_report_config(ue, &pc->cqi_ReportConfig, simultaneous, layer_class > 0);
        if (tm > 7 && cell->csi.cbsr_opt_len > 0) {
            pc->cqi_ReportConfig_v920_present = 1;
            pc->cqi_ReportConfig_v920.pmi_RI_Report_r9_present = 1;
            pc->cqi_ReportConfig_v920.pmi_RI_Report_r9 = 0; // setup
            ue_raise_ext_level(ue, RRC_EXT_V920);
        }
        return;
    }
    pc->cqi_ReportConfig_r10_present = 1;
    LteRrc_CQI_ReportConfig_r10 *c = &pc->cqi_ReportConfig_r10;
    if (sc->res.ap_cqi_mode >= 0) {
        c->cqi_ReportAperiodic_r10_present = 1;
        c->cqi_ReportAperiodic_r10.choice = 1;
        c->cqi_ReportAperiodic_r10.u.setup.cqi_ReportModeAperiodic_r10 =
                (uint32_t)sc->res.ap_cqi_mode;
        const uint32_t bitmap = ap_cqi_cell_bitmap(ue);
        if (scell_triggers && (bitmap & ~(1u << 31)) && ue->ap_csi_trigger_count > 0)
            ue_build_ap_csi_triggers(ue, &c->cqi_ReportAperiodic_r10.u.setup, pc, bitmap, ho_form);
    }
    c->nomPDSCH_RS_EPRE_Offset = 0;
    c->cqi_ReportPeriodic_r10_present = 1;
    ue_build_cqi_periodic_r10(ue->br, &ue->res.ext_level, sc, &c->cqi_ReportPeriodic_r10,
                              simultaneous);
    ue_raise_ext_level(ue, RRC_EXT_V1020);
    if (tm == 10) {
        pc->cqi_ReportConfig_v1130_present = 1;
        LteRrc_CQI_ReportBoth_r11 *b = &pc->cqi_ReportConfig_v1130.cqi_ReportBoth_r11;
        const int n_im = cell->csi.im_count;
        if (n_im > 0) {
            b->csi_IM_ConfigToAddModList_r11_present = 1;
            b->csi_IM_ConfigToAddModList_r11.elems = static_cast<LteRrc_CSI_IM_Config_r11 *>(
                    asn1_mallocz(sizeof(LteRrc_CSI_IM_Config_r11) * (size_t)n_im));
            TVK_ASSERT(b->csi_IM_ConfigToAddModList_r11.elems);
            b->csi_IM_ConfigToAddModList_r11.count = b->csi_IM_ConfigToAddModList_r11.capacity =
                    (uint64_t)n_im;
            for (int i = 0; i < n_im; i++) {
                LteRrc_CSI_IM_Config_r11 *im = &b->csi_IM_ConfigToAddModList_r11.elems[i];
                im->csi_IM_ConfigId_r11 = (uint32_t)(i + 1);
                im->resourceConfig_r11 = (uint32_t)cell->csi.im[i].resource_config;
                im->subframeConfig_r11 = (uint32_t)cell->csi.im[i].p.config_index;
            }
        }
        b->csi_ProcessToAddModList_r11_present = 1;
        b->csi_ProcessToAddModList_r11.elems =
                static_cast<LteRrc_CSI_Process_r11 *>(asn1_mallocz(sizeof(LteRrc_CSI_Process_r11)));
        TVK_ASSERT(b->csi_ProcessToAddModList_r11.elems);
        b->csi_ProcessToAddModList_r11.count = b->csi_ProcessToAddModList_r11.capacity = 1;
        LteRrc_CSI_Process_r11 *p = &b->csi_ProcessToAddModList_r11.elems[0];
        p->csi_ProcessId_r11 = 1;
        p->csi_RS_ConfigNZPId_r11 = 1;
        p->csi_IM_ConfigId_r11 = 1;
        p->p_C_AndCBSRList_r11.elems =
                static_cast<LteRrc_P_C_AndCBSR_r11 *>(asn1_mallocz(sizeof(LteRrc_P_C_AndCBSR_r11)));
        TVK_ASSERT(p->p_C_AndCBSRList_r11.elems);
        p->p_C_AndCBSRList_r11.count = p->p_C_AndCBSRList_r11.capacity = 1;
        LteRrc_P_C_AndCBSR_r11 *pcb = &p->p_C_AndCBSRList_r11.elems[0];
        pcb->p_C_r11 = cell->csi.nzp_count > 0 ? cell->csi.nzp[0].p_c : 0;
        const uint8_t *bits = nullptr;
        int len = 0;
        cell_cbsr(cell, 10, &bits, &len);
        bit_string_set(&pcb->codebookSubsetRestriction_r11, bits, len);
        ue_raise_ext_level(ue, RRC_EXT_V1130);
    } else if (cell->csi.cbsr_opt_len > 0) {
        c->pmi_RI_Report_r9_present = 1;
        c->pmi_RI_Report_r9 = 0; // setup
    }
    if (qam_level == 1) {
        pc->cqi_ReportConfigPCell_v1250_present = 1;
        pc->cqi_ReportConfigPCell_v1250.altCQI_Table_r12_present = 1;
        pc->cqi_ReportConfigPCell_v1250.altCQI_Table_r12 = 0; // allSubframes
        ue_raise_ext_level(ue, RRC_EXT_V1250);
    } else if (qam_level == 2) {
        pc->cqi_ReportConfig_v1530_present = 1;
        pc->cqi_ReportConfig_v1530.altCQI_Table_1024QAM_r15_present = 1;
        pc->cqi_ReportConfig_v1530.altCQI_Table_1024QAM_r15 = 0; // allSubframes
        ue_raise_ext_level(ue, RRC_EXT_V1510);
    }
}

/* ---- CSI-RS ---- */

int
ue_build_csi_rs_config_r10(const LteCell *cell, int release, LteRrc_CSI_RS_Config_r10 *c)
{
    const LteCellCsiConfig *k = &cell->csi;
    if (k->nzp_count == 0 && k->zp_count <= 1) {
        if (!release)
            return 0;
        c->csi_RS_r10_present = 1;
        c->csi_RS_r10.choice = 0;
        c->zeroTxPowerCSI_RS_r10_present = 1;
        c->zeroTxPowerCSI_RS_r10.choice = 0;
        return 1;
    }
    c->csi_RS_r10_present = 1;
    if (k->nzp_count > 0) {
        c->csi_RS_r10.choice = 1;
        LteRrc_CSI_RS_Config_r10_csi_RS_r10_setup *s = &c->csi_RS_r10.u.setup;
        s->antennaPortsCount_r10 = csi_ports_to_asn1(k->nzp[0].n_antenna);
        s->resourceConfig_r10 = (uint32_t)k->nzp[0].resource_config;
        s->subframeConfig_r10 = (uint32_t)k->nzp[0].p.config_index;
        s->p_C_r10 = k->nzp[0].p_c;
    } else {
        c->csi_RS_r10.choice = 0;
    }
    c->zeroTxPowerCSI_RS_r10_present = 1;
    if (k->zp_count > 0) {
        c->zeroTxPowerCSI_RS_r10.choice = 1;
        bit_string_u32(&c->zeroTxPowerCSI_RS_r10.u.setup.zeroTxPowerResourceConfigList_r12,
                       (uint32_t)k->zp[0].resource_config_list << 16, 16);
        c->zeroTxPowerCSI_RS_r10.u.setup.zeroTxPowerSubframeConfig_r12 =
                (uint32_t)k->zp[0].p.config_index;
    } else {
        c->zeroTxPowerCSI_RS_r10.choice = 0;
    }
    return 1;
}

namespace
{

template <typename NzpList, typename ZpList>
void
csi_rs_r11_lists(const LteCell *cell, uint32_t *nzp_present, NzpList *nzp, uint32_t *zp_present,
                 ZpList *zp)
{
    const LteCellCsiConfig *k = &cell->csi;
    if (k->nzp_count > 0) {
        *nzp_present = 1;
        nzp->elems = static_cast<LteRrc_CSI_RS_ConfigNZP_r11 *>(
                asn1_mallocz(sizeof(LteRrc_CSI_RS_ConfigNZP_r11) * (size_t)k->nzp_count));
        TVK_ASSERT(nzp->elems);
        nzp->count = nzp->capacity = (uint64_t)k->nzp_count;
        for (int i = 0; i < k->nzp_count; i++) {
            LteRrc_CSI_RS_ConfigNZP_r11 *e = &nzp->elems[i];
            e->csi_RS_ConfigNZPId_r11 = (uint32_t)(i + 1);
            e->antennaPortsCount_r11 = csi_ports_to_asn1(k->nzp[i].n_antenna);
            e->resourceConfig_r11 = (uint32_t)k->nzp[i].resource_config;
            e->subframeConfig_r11 = (uint32_t)k->nzp[i].p.config_index;
            e->scramblingIdentity_r11 = (uint32_t)k->nzp[i].scrambling_id;
            e->qcl_CRS_Info_r11_present = 1;
            e->qcl_CRS_Info_r11.qcl_ScramblingIdentity_r11 = cell->dl_mod_cfg.n_id_cell;
            switch (k->n_antenna_dl) {
            case 1:
                e->qcl_CRS_Info_r11.crs_PortsCount_r11 = 0;
                break;
            case 2:
                e->qcl_CRS_Info_r11.crs_PortsCount_r11 = 1;
                break;
            case 4:
                e->qcl_CRS_Info_r11.crs_PortsCount_r11 = 2;
                break;
            default:
                TVK_ASSERT(!"invalid CRS port count");
            }
        }
    }
    if (k->zp_count > 0) {
        *zp_present = 1;
        zp->elems = static_cast<LteRrc_CSI_RS_ConfigZP_r11 *>(
                asn1_mallocz(sizeof(LteRrc_CSI_RS_ConfigZP_r11) * (size_t)k->zp_count));
        TVK_ASSERT(zp->elems);
        zp->count = zp->capacity = (uint64_t)k->zp_count;
        for (int i = 0; i < k->zp_count; i++) {
            LteRrc_CSI_RS_ConfigZP_r11 *e = &zp->elems[i];
            e->csi_RS_ConfigZPId_r11 = (uint32_t)(i + 1);
            bit_string_u32(&e->resourceConfigList_r11,
                           (uint32_t)k->zp[i].resource_config_list << 16, 16);
            e->subframeConfig_r11 = (uint32_t)k->zp[i].p.config_index;
        }
    }
}

} // namespace

void
ue_build_csi_rs_config_r11(const LteCell *cell, LteRrc_PhysicalConfigDedicated *pc)
{
    csi_rs_r11_lists(cell, &pc->csi_RS_ConfigNZPToAddModList_r11_present,
                     &pc->csi_RS_ConfigNZPToAddModList_r11,
                     &pc->csi_RS_ConfigZPToAddModList_r11_present,
                     &pc->csi_RS_ConfigZPToAddModList_r11);
}

void
ue_build_csi_rs_config_r11_scell(const LteCell *cell, LteRrc_PhysicalConfigDedicatedSCell_r10 *pc)
{
    csi_rs_r11_lists(cell, &pc->csi_RS_ConfigNZPToAddModList_r11_present,
                     &pc->csi_RS_ConfigNZPToAddModList_r11,
                     &pc->csi_RS_ConfigZPToAddModList_r11_present,
                     &pc->csi_RS_ConfigZPToAddModList_r11);
}
