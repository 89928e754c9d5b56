/// The remote-API message `page_ue`: pages a UE in chosen cells without any
/// core-network message, with its paging identity, UE_ID and optional eDRX.
/// Main thread (COM_CALL_MAIN) only.
#pragma once

#include "api/com.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Paging types of `page_ue` ("type").
enum {
    PAGE_UE_NORMAL = 0,
    PAGE_UE_CAT0 = 1,
    PAGE_UE_CE = 2,
    PAGE_UE_NB_IOT = 3,
    PAGE_UE_NR = 4,
};

/// UE_ID of an IMSI for paging type @p type (TS 36.304 7.1): IMSI mod 1024
/// for "normal" and "cat0", mod 4096 for "nb-iot", mod 16384 for "ce".
/// @return the UE_ID, or -1 when @p imsi is not 6 to 15 decimal digits
int page_ue_imsi_ue_id(const char *imsi, int type);

/// Handler of `page_ue` (opaque: the EnbCtx).
void enb_com_page_ue(ComRequest *req, int type);

#ifdef __cplusplus
}
#endif
