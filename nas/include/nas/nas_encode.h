/// The encoding side of the NAS codec: DBuf, the growable octet buffer that
/// every NAS builder appends to, and the message encoder that turns a decoded
/// record (NasMsg) back into octets by walking the same IE descriptor lists
/// as the decoder. Multi-octet values are written most significant octet
/// first. No path of the base station calls the encoder. Reentrant.
#pragma once

#include "nas/nas_msg.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A growable octet buffer. The octets come from asn1_malloc() and belong to
/// the buffer. An append that cannot grow the buffer writes nothing, returns
/// -1 and marks the buffer failed: every later append fails too, so a
/// builder may check once at its end.
typedef struct DBuf {
    uint8_t *buf;  ///< the octets; none for an empty buffer
    int32_t len;   ///< octets written (never above size)
    uint64_t size; ///< octets allocated
    int32_t error; ///< 1 after an append failed
} DBuf;

/// Allocates @p size octets (none for 0), len 0. @return 0, or -1 (the
/// buffer then empty and failed)
int dbuf_init(DBuf *b, size_t size);
/// Frees the octets; the buffer is then empty (and no longer failed).
void dbuf_free(DBuf *b);
/// Appends one, two, three (the low 24 bits), four or eight octets.
/// @return 0, or -1 (nothing written)
int dbuf_put_u8(DBuf *b, uint32_t v);
int dbuf_put_u16(DBuf *b, uint32_t v);
int dbuf_put_u24(DBuf *b, uint32_t v);
int dbuf_put_u32(DBuf *b, uint32_t v);
int dbuf_put_u64(DBuf *b, uint64_t v);
/// Appends a copy of @p count octets. @return 0, or -1 (nothing written)
int dbuf_put_bytes(DBuf *b, const uint8_t *data, size_t count);
/// Grows len by @p count without writing (the octets are filled later).
/// @return the old len, where the reserved octets start, or -1
int dbuf_reserve(DBuf *b, size_t count);

/// Appends a mobile identity in BCD (TS 24.008 10.5.1.4): octet 1 holds the
/// identity type in bits 3-1, the odd indication in bit 4 and the first
/// digit in bits 8-5; the other digits follow two per octet, the earlier in
/// the low nibble, 0xF filling the high nibble after an odd last digit.
/// @param count digits, or -1 for the text's length
/// @return 0, or -1 (a character that is not a digit, or no memory)
int nas_append_bcd(DBuf *b, const char *digits, int count, int type);

/// A zeroed record for @p desc, its first field the descriptor; free with
/// nas_msg_free(). Null when allocation fails.
NasMsg *nas_msg_new(const NasMsgDesc *desc);
/// A zeroed record of a UE policy delivery message holding @p desc and the
/// procedure transaction identity @p pti; free with nas_ue_policy_msg_free().
/// Null when allocation fails.
NasMsg *nas_ue_policy_msg_new(const NasUePolicyMsgDesc *desc, uint8_t pti);

/// Appends the IEs of @p msg that @p ies describes: optional IEs only when
/// present, with their IEI; two mandatory half-octet IEs share one octet
/// (the first in the low nibble).
/// @return 0, or -1: an LV value above 255 or an LV-E value above 65535
///   octets (a length that does not fit is refused, not truncated), or no
///   memory
int nas_encode_ie_list(const NasIeDesc *ies, const NasMsg *msg, DBuf *b);

/// Encodes a plain EPS or 5GS NAS message (no security header).
/// @param[out] out the octets (free with asn1_free()), null on failure
/// @return the length, or -1 (see nas_encode_ie_list())
int nas_msg_encode(uint8_t **out, const NasMsg *msg);
/// Encodes a UE policy delivery message (TS 24.501 D.5): the procedure
/// transaction identity, the message type, the IEs.
/// @return the length, or -1
int nas_ue_policy_msg_encode(uint8_t **out, const NasMsg *msg);

#ifdef __cplusplus
}
#endif
