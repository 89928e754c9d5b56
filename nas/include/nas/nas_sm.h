/// Session-management values of the NAS codec: the EPS bit-rate octets of
/// TS 24.008 10.5.6.5 / TS 24.301 9.9.4.3 and their extensions, the EPS QoS
/// and APN-AMBR decoders, the unit scales of the 5GS and extended EPS rates,
/// their encoding counterparts for the NAS builders, and the protocol
/// configuration options printer for other logs. Rates are in bits per
/// second. Reentrant.
#pragma once

#include "common/log.h"
#include "nas/nas_encode.h"
#include "nas/nas_util.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// An EPS bit-rate octet: 1-63 kbps steps, 64-127 8 kbps steps from 64 kbps,
/// 128-254 64 kbps steps from 576 kbps, 255 0 bit/s; 0 is the largest rate
/// from the UE (@p dir NAS_DIR_UL) and -1 from the network.
int64_t nas_eps_bitrate_decode(uint8_t v, int dir);
/// The extension octet of @p rate: 0 leaves it; otherwise @p rate must be
/// 8640000 (else -1). @return the extended rate
int64_t nas_eps_bitrate_ext_decode(uint8_t v, int64_t rate);
/// The second extension octet: 0 leaves @p rate; otherwise it must be
/// 256000000 (else -1).
int64_t nas_eps_bitrate_ext2_decode(uint8_t v, int64_t rate);
/// The octets of a rate: the inverse of the three decoders above.
uint8_t nas_eps_bitrate_encode(int64_t rate);
uint8_t nas_eps_bitrate_ext_encode(int64_t rate);
uint8_t nas_eps_bitrate_ext2_encode(int64_t rate);

/// Decodes an EPS QoS value of 1, 5, 9 or 13 octets.
/// @return 0, or -1 (other length, QCI 0 from the network, a bad rate)
int nas_eps_qos_decode(NasQosParams *out, const uint8_t *v, int len, int dir);
/// Appends an EPS QoS value: the QCI, then with gbr_present the four rates,
/// their extensions when a rate exceeds 8640000 and the second extensions
/// when one exceeds 256000000. @return 0, or -1 (the buffer failed)
int nas_eps_qos_encode(DBuf *b, const NasQosParams *q);
/// Decodes an APN-AMBR value of 2, 4 or 6 octets. @return 0 or -1
int nas_apn_ambr_decode(int64_t *dl, int64_t *ul, const uint8_t *v, int len);

/// The 5GS unit scale (TS 24.501 9.11.4.14): the multiplier of a unit code
/// and its unit text (code 0: 0 and "").
uint32_t nas_ambr_unit(int code, const char **unit);
/// Bits per second of one unit of the extended EPS QoS scale (TS 24.301
/// 9.9.4.30); with bit 0 of @p flag set, the extended APN-AMBR scale (codes
/// 1 and 2 give 0).
int64_t nas_ambr_unit_value(int code, int flag);
/// Bits per second of one unit of the 5GS scale (0 for code 0).
int64_t nas_ambr_unit_value_ext(int code);
/// 1000 x 4^(@p u - 1) (0 for @p u below 1).
int64_t nas_pow4_kbps(int u);
/// Chooses the 5GS unit of a Session-AMBR rate: over 1000 x 4^i (i 0 to 19)
/// while the rate holds the unit, the one whose 16-bit value times the unit
/// comes nearest to the rate (the first exact one wins); appends its code
/// (i + 1). @param[out] unit_size when not null: the unit (1000 below 1000)
/// @return the unit in bits per second, or -1 (the buffer failed)
int64_t nas_session_ambr_unit_pick(DBuf *b, int64_t rate, int64_t *unit_size);
/// The same over the extended EPS QoS units (200 kbps, 1 Mbps, 4^k Mbps),
/// from 4 Mbps on (code 3) when @p extended is set.
int64_t nas_qos_bitrate_unit_pick(DBuf *b, int64_t rate, int extended, int64_t *unit_size);
/// The big-endian 16-bit value at *@p pos, advancing it by 2.
/// @return the value, or -1 when fewer than 2 octets remain
int nas_read_be16(const uint8_t *p, int *pos, int len);

/// Prints protocol configuration options (their value without IEI and
/// length) into the log message being written, at @p indent.
/// @param dir 1 from the network, 0 from the UE
void nas_print_pco_to_log(LogCtx *log, int indent, const uint8_t *p, int len, int dir);

#ifdef __cplusplus
}
#endif
