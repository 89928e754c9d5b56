/// Measurement configuration of LTE UEs: the MeasConfig built from the
/// PCell's measurement description (or copied from its fixed `meas_config`),
/// the delta that brings a UE from the configuration it holds to a new one,
/// the reset configuration of a handover, and the handling of the
/// MeasurementReport messages that the configured measIds produce.
///
/// Identities are numbered in fixed orders so that a report is recognised
/// by its measId and reportConfigId: the reportConfigId used for each
/// purpose is recorded in the UE's UeMeasConfig.
///
/// Threading: main thread only.
#pragma once

#include "common/asn1/lte_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct LteCell LteCell;
typedef struct LteMeasReport LteMeasReport;
typedef struct LteMeasEvent LteMeasEvent;

/// Purposes of the report configurations (UeMeasConfig::report_config_id).
typedef enum MeasPurpose {
    MEAS_PURPOSE_A1A2 = 0,         ///< serving A1 or A2 (measurement gaps)
    MEAS_PURPOSE_INTERFERENCE,     ///< interference A3 (ICIC)
    MEAS_PURPOSE_SCELL_A2,         ///< SCell A2
    MEAS_PURPOSE_SCELL_A4,         ///< SCell A4
    MEAS_PURPOSE_SCELL_GAPS,       ///< non-zero: gaps asked for SCell measurement
    MEAS_PURPOSE_A6,               ///< SCell A6
    MEAS_PURPOSE_HO_INTRA,         ///< handover, intra-frequency
    MEAS_PURPOSE_HO_INTER,         ///< handover, inter-frequency
    MEAS_PURPOSE_REDIRECT_INTRA,   ///< redirection, intra-frequency
    MEAS_PURPOSE_REDIRECT_INTER,   ///< redirection, inter-frequency
    MEAS_PURPOSE_PERIODICAL,       ///< E-UTRA periodical
    MEAS_PURPOSE_PERIODICAL_GAPS,  ///< non-zero: gaps asked for the periodical report
    MEAS_PURPOSE_NR_REDIRECT,      ///< NR redirection
    MEAS_PURPOSE_NR_HO,            ///< NR handover
    MEAS_PURPOSE_NR_PERIODICAL,    ///< NR periodical
    MEAS_PURPOSE_COUNT,
} MeasPurpose;

enum {
    MEAS_OBJECT_ID_MAX = 32,     ///< measObjectId of the base lists
    MEAS_OBJECT_ID_EXT_MAX = 64, ///< with extendedMaxObjectId-r13
    MEAS_ID_MAX = 32,            ///< measId of the base lists
    MEAS_ID_EXT_MAX = 64,        ///< with extendedMaxMeasId-r12
    MEAS_OBJECT_CELLS_MAX = 32,  ///< cellsToAddModList entries of one object
    MEAS_EARFCN_MAX_R8 = 65535,  ///< ARFCN-ValueEUTRA; above: v9e0 or r13 carrier
    /// meas_a1a2_state values.
    MEAS_A1A2_NONE = 0,
    MEAS_A1A2_A1 = 1, ///< A1 armed (gaps on)
    MEAS_A1A2_A2 = 2, ///< A2 armed (gaps off)
};

/// A UE's measurement configuration: the MeasConfig the UE holds (or will
/// hold once it confirms), followed by the reportConfigId used for each
/// purpose (0 = none). Allocated with asn1_mallocz() so that it can be
/// freed as a MeasConfig value (asn1_free_value() with
/// asn1_type_lte_rrc_MeasConfig): the MeasConfig is its first member.
typedef struct UeMeasConfig {
    LteRrc_MeasConfig mc;                        ///< the RRC value
    uint8_t report_config_id[MEAS_PURPOSE_COUNT]; ///< by MeasPurpose
} UeMeasConfig;

/// One carrier of the scratch measurement-object table.
typedef struct MeasObjEntry {
    int32_t earfcn;         ///< carrier EARFCN (may exceed 65535)
    int32_t n_cells;        ///< entries of cells
    uint16_t pci[MEAS_OBJECT_CELLS_MAX];  ///< physical cell ids
    uint8_t offset[MEAS_OBJECT_CELLS_MAX]; ///< cellIndividualOffset index (Q-OffsetRange)
    uint8_t neigh_cell_config; ///< 2-bit neighCellConfig value
    uint8_t antenna_port1;     ///< presenceAntennaPort1
    uint8_t bw_index;          ///< allowedMeasBandwidth index (6..100 RBs as 0..5)
    uint8_t serving;           ///< a serving frequency (PCell or a candidate SCell)
    uint8_t neighbour;         ///< a neighbour frequency
    uint8_t scell_meas;        ///< an SCell-measurement frequency
    uint8_t a6;                ///< an A6 frequency
} MeasObjEntry;

/// A carrier to measure: what ue_add_meas_object() reads of a cell or of a
/// neighbour entry.
typedef struct MeasCarrier {
    int32_t earfcn;            ///< DL EARFCN
    int32_t n_bands;           ///< entries of bands (multi-band list)
    const uint16_t *bands;     ///< additional bands, may be null
    uint8_t bw_index;          ///< allowedMeasBandwidth index
    uint8_t antenna_port1;     ///< more than one DL antenna port
} MeasCarrier;

/* ---- Records ---- */

/// A zeroed measurement record (asn1_mallocz), or null when out of memory.
UeMeasConfig *ue_meas_config_new(void);
/// Frees a record and its MeasConfig contents; null is ignored.
void ue_meas_config_free(UeMeasConfig *m);
/// A deep copy of @p m, or null when out of memory.
UeMeasConfig *ue_meas_config_dup(const UeMeasConfig *m);

/* ---- Builders ---- */

/// Fills the add/modify lists, quantityConfig and s-Measure of @p m (which
/// may already hold remove lists) from the cell's measurement description.
/// May switch the UE's measurement-gap option on (option 0, value 2).
/// @return 1 when a configuration was built, 0 when nothing could be (no
///         description, the UE cannot measure its PCell carrier, or the
///         forced object start leaves no room)
int enb_build_meas_config(LteCell *cell, LteUeCtx *ue, UeMeasConfig *m);
/// The UE's measurement configuration for its next reconfiguration: nothing
/// when an operator gave it a manual measConfig, else a copy of the PCell's
/// fixed `meas_config` or enb_build_meas_config(); then the measurement gap
/// (ue_fill_meas_gap_config()).
void enb_build_initial_meas_config(LteUeCtx *ue, UeMeasConfig *m);
/// A measConfig that removes everything of @p prev (when not null) and
/// installs a new configuration: the message part goes to @p msg (zeroed by
/// the caller), the UE's new record to @p out (owned by the caller).
void enb_build_meas_config_reset(LteUeCtx *ue, LteRrc_MeasConfig *msg, UeMeasConfig **out,
                                 const LteRrc_MeasConfig *prev);
/// Fills @p delta (zeroed by the caller) with what turns the UE's
/// configuration (that of the latest open reconfiguration holding one, else
/// its current one) into @p pending.
/// @return 1 when the delta holds anything, else 0
int enb_build_diff_meas_config(LteUeCtx *ue, LteRrc_MeasConfig *delta,
                               const UeMeasConfig *pending);
/// A new pending record for the UE (enb_build_initial_meas_config()) and
/// its delta into @p delta. @return the pending record (owned by the
/// caller), or null when the PCell has no measurement configuration
UeMeasConfig *enb_build_pending_meas_config(LteUeCtx *ue, LteRrc_MeasConfig *delta,
                                            int *has_delta);

/// One A1 (kind 0), A2 (1) or A4 (3) report configuration of @p id.
void enb_build_report_config_a1a2a4(LteRrc_ReportConfigToAddMod *rc, const LteMeasReport *thr,
                                    int kind, int id);
/// One A3, A4, A5 or A6 report configuration of @p id.
void enb_add_eutra_mobility_report_config(LteRrc_ReportConfigToAddMod *rc, int id,
                                          const LteMeasEvent *ev);
/// The index in @p tab of the object of @p c's carrier, added when new
/// (@p added set to 1).
/// @return the index, -1 when the UE cannot measure the carrier, -2 when
///         the table is full
int ue_add_meas_object(LteUeCtx *ue, MeasObjEntry *tab, int cap, int *count, const MeasCarrier *c,
                       int *added);

/* ---- Look-ups ---- */

/// The reportConfigToAddModList entry of @p id, or null.
const LteRrc_ReportConfigToAddMod *meas_config_find_report_config(const LteRrc_MeasConfig *m,
                                                                  int id);

/* ---- Reports ---- */

/// Remote-API event "ue_measurement_report" with copies of the UE's current
/// MeasConfig and of @p results (LTE MeasResults; @p nr_results unused by
/// LTE UEs). Nothing when no client listens.
void ue_send_meas_report_event(UECommon *ue, const LteRrc_MeasResults *results,
                               const void *nr_results);
/// Handles a MeasurementReport of an LTE UE (UL-DCCH).
void enb_recv_measurement_report(LteUeCtx *ue, const LteRrc_MeasurementReport *msg);
/// Moves an EPC UE to the NR neighbour (@p nr_arfcn, @p pci) of its PCell:
/// release with redirection (@p redirect 1) or S1 handover (0).
/// @return 0 when dealt with (an action started, or the UE may not be moved
///         to NR at all), -1 when the neighbour is not a usable target
int ue_nr_redirect_or_handover(LteUeCtx *ue, int nr_arfcn, int pci, int redirect);

/// Handler of LteUeCtx::scell_reconf_timer: asks for the SCell
/// reconfiguration (reason 10) once the SCells are deactivated.
void ue_scell_reconf_timer_cb(void *opaque, struct Timer *t);
/// Arms the SCell reconfiguration timer 20 ms ahead unless it is armed or
/// an SCell reconfiguration is pending.
void ue_arm_scell_reconf_timer(LteUeCtx *ue);

#ifdef __cplusplus
}
#endif
