/// The E-RAB of a test UE: the DRB of an LTE or NB-IoT test UE is listed as
/// an E-RAB of the UE (`erab_get`, `ue_get`), and its DL tunnel lets user
/// data injected through GTP-U reach the DRB.
///
/// Threading: main thread only, no lock.
#pragma once

#include "enb/lte_cell/erab.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;

enum {
    /// The DL TEID of a test UE's E-RAB is this base plus its enb_ue_id
    /// (never 0, above every 24-bit UE id).
    TEST_UE_TEID_BASE = 0x01000000,
};

/// The fixed DL TEID of the E-RAB of the test UE with @p enb_ue_id.
uint32_t test_ue_teid(int32_t enb_ue_id);
/// Records @p drb as E-RAB @p erab_id (non-GBR, @p qci) of the test UE and
/// opens its DL tunnel when the GTP-U instance exists.
/// @return the E-RAB, or null when out of memory
Erab *test_ue_erab_add(UECommon *ue, Rb *drb, int erab_id, int qci);
/// Opens the DL tunnel of every test UE's E-RAB that has none yet (the
/// test UEs are made before the network starts). @return tunnels opened
int enb_test_ue_tunnels_open(EnbCtx *enb);

#ifdef __cplusplus
}
#endif
