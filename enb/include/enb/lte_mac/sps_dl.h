/// DL semi-persistent scheduling of one UE at an SPS occasion of its
/// primary cell: the SPS transmission on the configured RBs (without a
/// DCI), the activation DCI (format 1A on the SPS C-RNTI) and the release
/// DCI, with the implicit release after empty occasions.
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct UeServCell UeServCell;
typedef struct SchedElem SchedElem;

enum {
    /// Empty SPS occasions in a row after which the release DCI is sent.
    DL_SPS_IMPLICIT_RELEASE = 5,
    /// SPS HARQ-ACK resources (n1PUCCH-AN-PersistentList entries).
    DL_SPS_AN_RESOURCES = 4,
};

/// The SPS occasion of the UE of primary serving cell @p sc (scheduling
/// element @p e) in the cell's current TTI.
/// @return SCHED_OK when a transmission (or the activation with its first
///         transmission) was sent, SCHED_R_DAT for nothing to send or a
///         release sent, SCHED_R_HRQ when the SPS process is busy
int dl_schedule_ue_sps(LteCell *cell, UeServCell *sc, SchedElem *e);

/// Code rate in 1/256 of a block of @p tbs bytes on @p re resource elements
/// at @p qm bits per symbol (the CRC of each code block counted).
int dl_sps_code_rate(int tbs, int qm, int re);

#ifdef __cplusplus
}
#endif
