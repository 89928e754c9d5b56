/// LPP (TS 37.355) trace: value-notation text of LPP encodings for the RRC
/// and NAS printers, and an LPP message log on the LPP layer with its event
/// counters, built like the RRC message log (nas/rrc_log.h).
#pragma once

#include "common/asn1.h"
#include "common/cevent.h"
#include "common/log.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Decodes @p len octets as @p type (unaligned PER) and prints the value in
/// value notation, nested lines indented by 2 x @p level blanks. Any thread.
/// @param[out] text new text (asn1_free()) without a final line feed
/// @param opaque handed to the writer (no hook is used)
/// @return the text length, or -1 when the octets do not decode or print
int lpp_msg_to_text(char **text, const ASN1Type *type, const uint8_t *pdu, size_t len, int level,
                    void *opaque);

/// Logs an LPP-Message on the LPP layer at level debug: one comparison when
/// the layer is below debug; otherwise a message with the UE id and direction
/// (no cell) and a copy of the octets printed later by lpp_log_print().
void lpp_log_msg(LogCtx *log, int ue_id, int dir, const uint8_t *pdu, int len);

/// Deferred printer of lpp_log_msg(): the message name ("ProvideCapabilities",
/// "EndTransaction", "Ack" ...), the hex dump with the "payload" option and the
/// value when max_size is not 0; "can't decode message" and the hex dump for
/// octets that do not decode. Log writer thread.
void lpp_log_print(LogCtx *log, LogData *block, void *opaque);

/// Name of a decoded LPP-Message as lpp_log_print() writes it.
const char *lpp_msg_name(const void *lpp_msg);

/// Counts a decoded LPP-Message: no body "lpp_ack", a c1 body the row of its
/// alternative ("lpp_request_capabilities" to "lpp_error"), others nothing;
/// in @p c and every set chained behind it.
void lpp_count_msg(CEventCounters *c, const void *lpp_msg);

/// A new zero-filled LPP-Message value (asn1_free_value() with
/// asn1_type_lpp_LPP_Message), or null when out of memory.
void *lpp_msg_new(void);

struct Lpp_CellGlobalIdEUTRA_AndUTRA_plmn_Identity;

/// 3-octet PLMN of the rrc_plmn_to_bytes() form from the MCC and MNC digit
/// lists of an LPP PLMN identity.
void rrc_get_plmn(uint8_t out[3], const struct Lpp_CellGlobalIdEUTRA_AndUTRA_plmn_Identity *plmn);

#ifdef __cplusplus
}
#endif
