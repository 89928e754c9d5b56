// PUSCH, PUCCH and SRS entry jobs of the uplink demodulator. The receivers
// themselves come with the channel code; until then a job leaves its entry
// as the demodulator marked it before the jobs ran: not received.
#include "lte_ul_demod_internal.h"

void
lte_ul_demod_pucch(LteUlDemod *, LteUlSubframeData *, LteUlPucchEntry *)
{
}

void
lte_ul_demod_srs(LteUlDemod *, LteUlSubframeData *, LteUlSrsEntry *)
{
}
