/// NB-IoT carriers on air: the physical-layer set-up of a carrier, the
/// per-subframe driver with its downlink descriptors and uplink result
/// slots, the system-information broadcast (MIB-NB, SIB1-NB, SI messages)
/// with run-time modification, access barring (SIB14-NB) and the carrier
/// services other modules use.
///
/// Everything runs on the engine (main) thread without locks, except
/// nb_ul_demod_subframe_cb() (the uplink demodulator's thread: it only touches
/// its new event, the carrier's UL work ring and the demodulator) and the two
/// downlink-port functions (the RF port's DL worker, on reference-counted
/// descriptors).
#pragma once

#include "enb/nb_cell/nb_cell.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JSONValue JSONValue;

enum {
    NB_RNTI_SI = 65535,  ///< SIB1-NB and SI messages
    NB_RNTI_P = 65534,   ///< paging
    NB_TEST_RNTI = 1000, ///< "n_tm" test transmission
    /// How long the demodulator's callback waits for the next result slot:
    /// the engine publishes it while handling the previous completion.
    NB_UL_RING_WAIT_MS = 100,
};

/// Log channels of the NB-IoT PHY lines.
enum {
    NB_LOG_CH_NPRACH = 17,
    NB_LOG_CH_NPUSCH = 18,
    NB_LOG_CH_NPDSCH = 19,
    NB_LOG_CH_NPDCCH = 20,
    NB_LOG_CH_NPBCH = 22,
    NB_LOG_CH_NWUS = 23,
};

/// SI transport blocks in bytes by `si_tb`, SIB1-NB ones by `sib1_tbs`.
extern const int nb_si_tb_bytes[8];
extern const int nb_sib1_tbs_table[4];

/* ---- Physical layer of a carrier (start and end) ---- */

/// Start steps that put a carrier on air: DL modulator and UL demodulator
/// configurations, powers, RF-port streams, SIB2-NB ul-CarrierFreq, then the
/// modulator, the demodulator, the UL work ring and the long-lived NPDSCH
/// descriptors. Configuration failures end the process (status 1).
void nb_cell_phy_init(NbCell *c, const EnbConfig *cfg, const NbCellConfig *nc);
/// Creates the modulator and demodulator (when the RF port has streams),
/// the UL work ring and the long-lived descriptors.
void nb_cell_phy_create(NbCell *c);
/// Releases what nb_cell_phy_create() made; closing the ring releases a
/// demodulator callback waiting on it.
void nb_cell_phy_end(NbCell *c);
/// Sets the carrier's DL clock and starts its uplink at (@p hfn, @p sfn, @p sf)
/// (engine start).
void nb_cell_set_time(NbCell *c, int hfn, int sfn, int sf);

/* ---- Per-subframe driver ---- */

/// Demodulator result record: kind 0 = an uplink subframe is done (w[0]
/// frame x 10 + subframe, w[1] its timestamp).
typedef struct NbUlDemodResult {
    int32_t kind;
    int64_t w[2];
} NbUlDemodResult;

/// One TTI of one carrier: descriptor, MIB-NB, system information, test pattern.
void nb_cell_subframe_process(NbCell *c);
/// The result slots of the next UL subframe of every carrier, published on
/// their UL work rings.
void nb_ul_subframe_prepare(EnbCtx *enb);
/// The NPUSCH results of the results subframe.
void nb_cell_process_ul_results(NbCell *c);
/// Next subframe of the carrier's DL clock.
void nb_cell_time_advance(NbCell *c);
/// The demodulator's subframe-done callback: a kind-1 event for the engine
/// and the next result slot for the demodulator. @return 0, or a negative
/// code (no event queued) when no slot came within NB_UL_RING_WAIT_MS or the
/// ring was closed, or the event could not be made
int nb_ul_demod_subframe_cb(NbCell *c, const NbUlDemodResult *r);
/// Completion callback of every result slot: hands (frame, subframe,
/// timestamp) to nb_ul_demod_subframe_cb() as a kind-0 record.
void nb_ul_slot_done(void *opaque, int frame, int subframe, int64_t ts);
/// The DL pattern of the "n_tm" test mode in the current subframe.
void nb_test_mode_ntm_subframe(NbCell *c);

/* ---- System-information broadcast ---- */

/// SIB1-NB subframe index (TS 36.213 16.4.1.3): -1 when (@p hfn, @p sfn, @p sf)
/// carries no SIB1-NB, 0..7 its position in a repetition block of 8 subframes,
/// 8 for the first subframe of the first block of every 4th hyperframe.
int nb_sib1_subframe_index(int hfn, int sfn, int sf, int r_sib1, int pci);
/// 1 when the subframe may carry NB-IoT DL data.
int nb_dl_sf_usable(const NbCell *c, int sfn, int sf);
/// 1 when the subframe carries an SI message (@p cycle = position / 10240).
int nb_si_subframe_test(const NbCell *c, int cycle, int sfn, int sf);
/// The five MIB-NB bytes of the current frame.
void nb_mib_nb_pack(const NbCell *c, uint8_t out[5]);
/// Offers broadcast bytes to the data-hook plug-in's modify hook (point 9;
/// channel 0 MIB-NB, 1 SIB1-NB and SI messages), which may replace them
/// within @p max_len bytes (0: read-only). A replacement that does not fit
/// is logged on the RRC layer and dropped. @return 0, or -1 when dropped
int nb_hook_rrc_tx(NbCell *c, int channel, uint8_t *data, int *len, int max_len);
/// Schedules a modification at the next modification-period boundary
/// (joins a pending one).
void nb_si_modification_start(NbCell *c, int identity_changed);
/// SIB1-NB and SI messages of the current subframe.
void enb_add_sibs_nb(NbCell *c);
/// The modification step of subframe 0.
void nb_si_modification_step(NbCell *c);
/// Applies the pending modification (second boundary).
void enb_upd_sib_config_nb(NbCell *c);

/// A pending SI message replacement.
typedef struct NbSibMod {
    ListHead link;                      ///< in `sib_mod_list`
    LteRrc_BCCH_DL_SCH_Message_NB *msg; ///< owned
} NbSibMod;

/// The first SIB of @p type (sib-TypeAndInfo alternative) of @p m, its
/// index in @p idx; null when none.
void *nb_si_find_sib(LteRrc_BCCH_DL_SCH_Message_NB *m, int type, int *idx);
/// A new pending node with a copy of the message that holds @p type (pending
/// copies first); @p old names the pending node it supersedes. Null when no
/// message holds the type.
NbSibMod *nb_sib_mod_begin(NbCell *c, int type, NbSibMod **old, void **sib);
void nb_sib_mod_free(NbSibMod *m);
/// Queues @p m (freeing @p old) and schedules a modification.
void nb_sib_mod_commit(NbCell *c, NbSibMod *m, NbSibMod *old);
/// Applies a pending node to the scheduled message @p e.
void nb_bcch_mod_sched_sib(NbCell *c, SiEntry *e, NbSibMod *m);
/// Encodes @p m to check it: -1 with the error on @p v when it does not
/// encode or is longer than 85 bytes.
int nb_si_check_size(NbCell *c, const JSONValue *v, LteRrc_BCCH_DL_SCH_Message_NB *m);
/// Run-time SIB1-NB parameters (`cell_barred`, `p_max`, `experimental`
/// `plmn_list`, `tac`, `cell_identity`): nothing changed gives 0 without
/// effect, else a modification is scheduled. @return 0, or -1 with the error
int nb_sib1_params_set(NbCell *c, const JSONValue *obj);
/// Run-time SIB2-NB values (a pending copy; none: queued again unchanged).
/// @return 0, or -1 with the error on @p obj (nothing queued)
int lte_nbcell_sib2_set(NbCell *c, const JSONValue *obj);
/// Run-time SIB replacement of an anchor (`sib1`, `sib2`, `sib3`, `sib4`,
/// `sib5`, `sib27`, `sib14` members). @return 0, or -1 with the error on the
/// value
int nb_cell_sib_set(NbCell *c, const JSONValue *obj);

/* ---- Access barring ---- */

int nb_barring_config_parse(NbCell *c, const JSONValue *obj);
int nb_ab_config_parse(const JSONValue *obj, NbAbConfig *ab);
int nb_uac_config_parse(const JSONValue *obj, NbUacConfig *uac);
void nb_barring_state_free(NbBarringState *s);
/// Fills SIB14-NB from the barring state.
void nb_fill_sib14(NbCell *c, LteRrc_SystemInformationBlockType14_NB_r13 *sib);
/// Update callback of the SIB14-NB message.
int nb_sib14_refresh(NbCell *c, SiEntry *e, int window_ms);
/// SIB2-NB update callback: nrs-Power-r13 from the radio's TX power while
/// the automatic power flag is set (cleared in every case).
int nb_sib2_refresh(NbCell *c, SiEntry *e, int window_ms);
/// SIB16-NB update callback: the message rebuilt with the current time.
int nb_sib16_refresh(NbCell *c, SiEntry *e, int window_ms);
/// cellBarred-r13 the anchor should broadcast: 1 barred.
int nb_cell_barred_now(NbCell *c);
typedef struct LteRrc_SystemInformationBlockType1_NB LteRrc_SystemInformationBlockType1_NB;
/// 1 when the carrier's 5G core access is barred now: always in a
/// non-terrestrial cell, else by `cell_barred` (with "auto": while no AMF
/// association serves it).
int nb_cell_5gc_barred_now(NbCell *c);
/// Fills (or clears) cellAccessRelatedInfo-5GC-r16 of the SIB1-NB from the
/// carrier's 5GC PLMN information. @return 1 when the carrier has one
int nb_sib1_fill_5gc_access(NbCell *c, LteRrc_SystemInformationBlockType1_NB *s);
/// Re-evaluation of an anchor's automatic barring after a core-network
/// association of @p kind (0 EPC, 2 5GC) changed state: a modification is
/// scheduled when the broadcast value would change.
void nb_cell_cn_barring_update(NbCell *c, int kind);
/// Start: reads the `sib14` object and makes its message at @p index.
void nb_sib14_start(NbCell *c, const JSONValue *obj, int index);
/// Run-time replacement of the barring state. @return 0, or -1 with the
/// error on @p obj
int lte_nbcell_sib14_set(NbCell *c, const JSONValue *obj);

/* ---- Carrier services ---- */

int nb_cell_is_nac(const CellCommon *cm);
int nb_cell_get_pci(const NbCell *c);
int nb_cell_get_n_antenna_pbch(const NbCell *c);
void nb_cell_get_carrier_freq_offsets(const NbCell *c, int *dl_offset, int *ul_offset);
int64_t nb_cell_get_sf_count(const NbCell *c);
/// The DRX time base of the carrier's UEs: its subframe count modulo 40960.
int nb_cell_get_cur_sf(const NbCell *c);
NbCell *nb_cell_find_by_id(EnbCtx *enb, int cell_id);
void nb_cell_set_ul_disable(NbCell *c, int flag);
void nb_cell_set_dl_gain(NbCell *c, float x);
/// PHY-prefixed line on the carrier's log; the message must be open.
void nb_cell_log_msg(NbCell *c, int ue_id, int dir, int rnti, int channel, const char *fmt,
                     va_list ap);
/// nb_cell_log_msg() with an argument list.
void nb_cell_log_printf(NbCell *c, int ue_id, int dir, int rnti, int channel, const char *fmt, ...)
        __attribute__((format(printf, 6, 7)));
/// Sets the demodulator's subframe and queues the result slot of the next
/// subframe when the UL work ring has room.
void nb_cell_ul_set_subframe(NbCell *c, int frame, int subframe);
/// Modulates every queued NB-IoT DL subframe of an RF port's list (DL worker).
void nb_dl_port_modulate(ListHead *list);
/// Frees every entry of the list with the references it holds (DL worker).
void nb_dl_port_desc_free(ListHead *list);

#ifdef __cplusplus
}
#endif
