// The console's cell list: identities, then one line per cell in the main,
// physical or satellite view.
#include "common/band.h"
#include "common/lte_util.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/plmn_info.h"
#include "enb/ntn/ntn_cell.h"
#include "libltephy/lte_l1.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

static CellCommon *
cell_of_kind_link(ListHead *p)
{
    return reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                          offsetof(CellCommon, kind_link));
}

static void
print_plmns(MonCtx *mon, const CellCommon *cm)
{
    char buf[16];
    for (int i = 0; i < cm->plmn_count; i++)
        mon_printf(mon, " %s%s", lte_plmn_to_str(buf, cm->plmn_list[i].plmn),
                   cm->plmn_list[i].reserved ? "(r)" : "");
    if (cm->plmn_5gc_count > 0) {
        mon_printf(mon, " 5GC:");
        for (int g = 0; g < cm->plmn_5gc_count; g++) {
            const PlmnInfo *info = &cm->plmn_5gc[g];
            for (int i = 0; i < info->id_count; i++)
                mon_printf(mon, " %s%s", lte_plmn_to_str(buf, info->ids[i].plmn),
                           info->ids[i].reserved ? "(r)" : "");
        }
    }
}

static void
print_label(MonCtx *mon, const CellCommon *cm)
{
    if (cm->label)
        mon_printf(mon, " [%s]", cm->label);
}

static int
port_index(const CellCommon *cm)
{
    return cm->rf_port ? cm->rf_port->index : 0;
}

void
cell_print_ntn(CellCommon *cell, MonCtx *mon)
{
    // A Direct-To-Cell LTE cell holds its satellite state like the
    // satellite-band cells.
    NtnCell *n = cell->ntn;
    if (!n) {
        mon_printf(mon, "  N/A");
        return;
    }
    static const char *const orbit[4] = {"LEO", "MEO", "GEO", "OTR"};
    const char *orb = orbit[n->rat_type & 3];
    const int64_t frames = (ntn_time_now(cell, 0) + 9) / 10;
    double pos[3], vel[3];
    ntn_sat_state_at(pos, vel, n, frames, 0);
    const double lfs = n->lfs_enabled && n->lfs.state == 2 ? n->lfs.freq_shift / 1000.0 : 0.0;
    const int lfs_prec = fabs(lfs) < 100 ? 1 : 0;
    const char *cs = n->chansim_type == NTN_CHANSIM_AUTO_FEEDER_SERVICE_LINK ? "Y" : "N";
    if (!n->ground_valid) {
        const double s = (double)(frames - n->t_config) / 100.0;
        const double ta =
                ((n->ta_common_drift_var / 50000.0 * s + n->ta_common_drift / 5000.0) * s +
                 n->ta_common / 30.72) /
                1000.0;
        mon_printf(mon, "  %3s   -     -    -  %5.1f  %s % 5.*f", orb, ta, cs, lfs_prec, lfs);
        return;
    }
    double el, az;
    const double range = ntn_look_angles(&el, &az, &n->ground_position, pos);
    const double ppm = ntn_doppler_ppm(pos, vel, &n->ground_position);
    int band = cell->band;
    const double dl = (double)lte_earfcn_to_freq(&band, (int)cell->dl_earfcn);
    band = cell->band;
    const double ul = (double)lte_earfcn_to_freq(&band, (int)cell->ul_earfcn);
    const double dl_dop = dl * ppm * 1e-9, ul_dop = ul * ppm * 1e-9;
    mon_printf(mon, "  %3s %5.1f %5.1f %4d %5.1f  %s % 5.*f %5.1f   %4.1f  % 5.*f  %4.1f  % 5.*f",
               orb, az / NTN_DEG, el / NTN_DEG, (int)rint(range / 1000),
               2 * range / 299.792458 / 1000, cs, lfs_prec, lfs, n->dc_delay / 1000.0, dl * 1e-9,
               fabs(dl_dop) < 100 ? 1 : 0, dl_dop, ul * 1e-9, fabs(ul_dop) < 100 ? 1 : 0, ul_dop);
}

static void
lte_cell_print(MonCtx *mon, LteCell *cell, int view)
{
    CellCommon *cm = &cell->cell_common;
    mon_printf(mon, "%#05x %5s %4d", cm->cell_id, "LTE", cm->band);
    if (view == ENB_CELL_VIEW_MAIN) {
        mon_printf(mon, "   %#06x %8d %4d %9d %7.1f %6s", cm->tac, cm->dl_earfcn,
                   cell->dl_mod_cfg.n_id_cell, cell->ul_demod_cfg.prach[0].root_sequence_index,
                   cm->cell_gain, cm->ul_disabled ? "Y" : "N");
        print_plmns(mon, cm);
    } else if (view == ENB_CELL_VIEW_PHY) {
        const float bw = lte_get_bw_mhz(cell->dl_mod_cfg.n_rb_dl);
        char bw_text[16];
        snprintf(bw_text, sizeof(bw_text), bw == floorf(bw) ? "%.0f" : "%.1f", (double)bw);
        const int n_dl_ant = cm->rf_port ? cm->rf_port->n_dl_ant : 0;
        const int n_ul_ant = cm->rf_port ? cm->rf_port->n_ul_ant : 0;
        const int dl_qam = cell->dl_1024qam ? 1024 : cell->dl_256qam ? 256 : 64;
        const int ul_qam = cell->ul_256qam ? 256 : (cell->ul_64qam || cell->enable_64qam) ? 64 : 16;
        const int pow = cell->bcch.sib2 ? (int)cell->bcch.sib2->radioResourceConfigCommon
                                                  .pdsch_ConfigCommon.referenceSignalPower
                                        : 0;
        mon_printf(mon, " %3s %1d %7d %3d %2d %3d %4d %3d %7d %3d %2d %3d %4d %7s %3s", bw_text,
                   port_index(cm), cm->dl_earfcn, n_dl_ant, n_dl_ant, 15, dl_qam, pow,
                   cm->ul_earfcn, n_ul_ant, 1, 15, ul_qam, "-", "-");
    } else {
        cell_print_ntn(cm, mon);
    }
    print_label(mon, cm);
    mon_printf(mon, "\n");
}

void
nb_cell_print(MonCtx *mon, CellCommon *cm, int view)
{
    mon_printf(mon, "%#05x %5s %4d", cm->cell_id, "NBIoT", cm->band);
    if (view == ENB_CELL_VIEW_MAIN) {
        // The carrier's narrowband cell identity is kept by the NB-IoT
        // carrier record, which this version does not build: "-".
        mon_printf(mon, "   %#06x %8d %4s %9s %7.1f %6s", cm->tac, cm->dl_earfcn, "-", "-",
                   cm->cell_gain, cm->ul_disabled ? "Y" : "N");
        print_plmns(mon, cm);
    } else if (view == ENB_CELL_VIEW_PHY) {
        const int n_dl_ant = cm->rf_port ? cm->rf_port->n_dl_ant : 0;
        const int n_ul_ant = cm->rf_port ? cm->rf_port->n_ul_ant : 0;
        // The NRS power is not known without the carrier record: "-".
        mon_printf(mon, " %3s %1d %7d %3d %2d %3d %4d %3s %7d %3d %2d %3s %4d %7s %3s", "0.2",
                   port_index(cm), cm->dl_earfcn, n_dl_ant, 1, 15, 4, "-", cm->ul_earfcn, n_ul_ant,
                   1, "~", 4, "-", "-");
    } else {
        cell_print_ntn(cm, mon);
    }
    print_label(mon, cm);
    mon_printf(mon, "\n");
}

int
enb_mon_cell(MonCtx *mon, int argc, char **argv)
{
    int view;
    if (argc < 2 || !strcmp(argv[1], "main")) {
        view = ENB_CELL_VIEW_MAIN;
    } else if (!strcmp(argv[1], "phy")) {
        view = ENB_CELL_VIEW_PHY;
    } else if (!strcmp(argv[1], "ntn")) {
        view = ENB_CELL_VIEW_NTN;
    } else {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    if (argc > 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    char plmn[16];
    if (enb->lte_nb_cell_count > 0 || enb->lte_cell_count > 0)
        mon_printf(mon, "[%s] PLMN=%s eNB_ID=0x%x\n", enb->enb_name ? enb->enb_name : "",
                   lte_plmn_to_str(plmn, enb->plmn), enb->enb_id);
    if (enb->nr_cell_count > 0)
        mon_printf(mon, "[%s] PLMN=%s gNB_ID=0x%x\n", enb->gnb_name ? enb->gnb_name : "",
                   lte_plmn_to_str(plmn, enb->gnb_plmn), (unsigned)enb->gnb_id);
    switch (view) {
    case ENB_CELL_VIEW_MAIN:
        mon_printf(mon, "Cell    RAT BAND      TAC dl_arfcn  pci prach_seq dl_gain ul_dis plmn\n");
        break;
    case ENB_CELL_VIEW_PHY:
        mon_printf(mon, "--------Global-------- -----------DL-------------- -----------UL----------"
                        " -----SSB---\n");
        mon_printf(mon, "Cell    RAT BAND  BW P   ARFCN ANT NL SCS  QAM POW   ARCFN ANT NL SCS  "
                        "QAM   ARFCN SCS\n");
        break;
    default:
        mon_printf(mon, "-------------------------Global----------------------------   ----DL-----"
                        "  ----UL-----\n");
        mon_printf(mon, "Cell    RAT BAND  ORB    AZ    EL  RNG   RTT CS   LFS   DTC   FREQ   DPLR"
                        "  FREQ   DPLR\n");
        break;
    }
    for (ListHead *p = enb->lte_cell_list.next; p && p != &enb->lte_cell_list; p = p->next)
        lte_cell_print(mon, reinterpret_cast<LteCell *>(cell_of_kind_link(p)), view);
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next)
        nb_cell_print(mon, cell_of_kind_link(p), view);
    // NR cells are refused by the configuration of this version.
    return 0;
}
