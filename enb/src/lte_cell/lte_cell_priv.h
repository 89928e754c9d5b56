// Steps of the LTE cell creation shared between its source files.
#pragma once

#include "enb/lte_cell/lte_cell.h"

typedef void Sib1LateExtEditFn(LteRrc_SystemInformationBlockType1_v8h0_IEs *v8h0, void *opaque);

/// Decodes SIB1's late non-critical extension (a new value when absent),
/// lets @p fn change it, and encodes it back. Undecodable octets stop the
/// process.
void sib1_late_ext_edit(EnbCtx *enb, LteRrc_SystemInformationBlockType1 *sib1,
                        Sib1LateExtEditFn *fn, void *opaque);

/// Reads `sib1` (or the SIB1 keys) and `sib_sched_list` into cell->bcch,
/// with the SIB2 check and the modification period.
void lte_cell_read_si(LteCell *cell, const LteCellConfig *cc);
/// Reads `sib_sfn_offset`, `sib_enable` and the PWS and SIB16 keys.
void lte_cell_read_si_keys(LteCell *cell, const LteCellConfig *cc);
/// Fills the SIB1 fields that come from the cell, then encodes SIB1 and
/// every SI message, refusing one longer than SI_MAX_LEN.
void lte_cell_fill_and_encode_si(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc);
/// Reads `sib25` and `ran_slicing` (cells with 5GC PLMNs).
void lte_cell_read_5gc_keys(LteCell *cell, const LteCellConfig *cc);
/// Bearer defaults, RRC redirection, idle-mode mobility, GBR settings, UE
/// assistance, RB masks.
void lte_cell_read_rrc_keys(LteCell *cell, const LteCellConfig *cc);
/// The cell's downlink and uplink capacity shares.
void lte_cell_capacity_share(LteCell *cell, const LteCellConfig *cc);
/// SRB1/SRB2 RLC defaults.
void lte_cell_srb_defaults(LteSrbRlcConfig *r);
/// Reads one `drb_config` element into a new template of the cell
/// (@p ng_enb: the cell has 5GC PLMNs). Errors exit with status 10.
void lte_cell_parse_drb_config(LteCell *cell, JSONValue *e, int ng_enb);
/// Writes the record's v12j0 list into SIB1's late non-critical extension,
/// keeping what else the extension holds (SIB1 is not re-encoded).
void bcch_sib1_write_v12j0(EnbCtx *enb, BcchSched *b);
/// The NR secondary-cell-group candidates, `nr_p_max_eutra` and the forced
/// MR-DC and NR capabilities (base stations with EN-DC support).
void lte_cell_read_endc_keys(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc);
/// `t304`, the UE limits, `pdcch_fill`, `phich_fill` and the QAM options (`ul_64qam`
/// also sets SIB2's enable64QAM).
void lte_cell_read_limit_keys(LteCell *cell, const LteCellConfig *cc);
