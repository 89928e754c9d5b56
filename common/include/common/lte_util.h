/// Small conversions shared by the protocol, network and statistics code:
/// socket addresses to and from text, the Internet checksum, PLMN identities
/// and BCD digit strings, length-prefixed (DNS/APN) names, a short decimal
/// form of large counts, 2-3-5 smooth sizes, and WGS-84 positions (geodetic,
/// earth-centred earth-fixed and the TS 23.032 ellipsoid point).
///
/// Every function works on caller-owned data and may be called from any
/// thread; lte_parse_host_port() may block in the system's name resolver.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Socket addresses ----
 * Addresses are IPv4 or IPv6 socket-address records held in a
 * struct sockaddr_storage; ports are stored in network byte order and handed
 * in and out in host order. */

/// "%s:%d" (IPv4) or "[%s]:%d" (IPv6) with the address text and the port,
/// "[ss_family=%d]" for another family, truncated to @p size. @return @p buf.
char *lte_sockaddr_to_str(char *buf, size_t size, const struct sockaddr_storage *addr);
/// The address alone; with @p with_scope an IPv6 link-local address
/// (fe80::/10) gets "%%%d" and its interface scope number; "invalid[%d]" for
/// another family. @return @p buf.
char *lte_sockaddr_addr_to_str(char *buf, size_t size, const struct sockaddr_storage *addr,
                               int with_scope);
/// Standard text form of 4 address bytes as stored. @return @p buf.
char *lte_ipv4_to_str(char *buf, size_t size, const void *addr);
/// Standard text form of 16 address bytes. @return @p buf.
char *lte_ipv6_to_str(char *buf, size_t size, const void *addr);
/// Sets the port (host order in). @return 0, or -1 for a family other than
/// IPv4 and IPv6.
int lte_sockaddr_set_port(struct sockaddr_storage *addr, int port);
/// @return the port in host order, or -1 for another family.
int lte_sockaddr_get_port(const struct sockaddr_storage *addr);
/// Parses "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 address
/// (two or more colons, taken whole as the host). The host (at most 255
/// characters) is resolved with getaddrinfo() for any family and the first
/// result is kept; @p default_port is used when no port is given. A port
/// must be 1 to 5 decimal digits with a value of at most 65535.
/// @return 0, or -1 (bad text, bad port, resolution failure, family other
/// than IPv4 and IPv6); @p addr is written only on success.
int lte_parse_host_port(struct sockaddr_storage *addr, const char *text, int default_port);
/// Orders two addresses: by family number, then by the address bytes in
/// memory order (other families compare equal), then with @p with_port by
/// the port bytes in network order. @return negative, 0 or positive.
int lte_sockaddr_cmp(const struct sockaddr_storage *a, const struct sockaddr_storage *b,
                     int with_port);

/* ---- PLMN identities and digit strings ----
 * PLMN (3 bytes): byte 0 = MCC1·16 + MCC2, byte 1 = MCC3·16 + MNC1,
 * byte 2 = MNC2·16 + MNC3, MNC3 = 0xF for a two-digit MNC. */

/// Exactly 5 or 6 decimal digits (MCC then a 2- or 3-digit MNC).
/// @return 0, or -1 (other length, non-digit; @p plmn untouched).
int lte_parse_plmn(uint8_t plmn[3], const char *text);
/// The 5 or 6 digits, terminated; @p buf holds at least 7 bytes. @return @p buf.
char *lte_plmn_to_str(char *buf, const uint8_t plmn[3]);
/// MCC as 3 digits and MNC as 3 characters (the third a blank for a
/// two-digit MNC), both terminated; each buffer holds at least 4 bytes.
void lte_plmn_to_mcc_mnc(char *mcc, char *mnc, const uint8_t plmn[3]);
/// @p n digits of BCD bytes in TS 24.008 order (digit 2k in the low nibble of
/// byte k, digit 2k+1 in the high nibble), starting at digit 1 with
/// @p odd_start; a nibble above 9 gives '?' or, with @p strict, the result
/// -1. @p buf holds @p n + 1 bytes and is terminated. @return 0 or -1.
int lte_bcd_to_digits(char *buf, const uint8_t *bytes, int n, int odd_start, int strict);
/// Decimal digits to BCD octets: the first digit in the low nibble of the
/// first octet, an odd count padded with 0xF in the last high nibble.
/// @param[in,out] buf the octets: *@p buf holds (strlen(@p text) + 1) / 2
///                octets, or is null and is then allocated with tvk_malloc()
///                (the caller frees it with tvk_free; on failure nothing is left allocated)
/// @return the octet count, or -1 (a character that is not a digit, or no memory)
int lte_digits_to_bcd(const char *text, uint8_t **buf);
/// Digit values 0 to 9 to text, terminated; @p buf holds @p n + 1 bytes.
/// @return @p buf.
char *lte_digits_to_str(char *buf, const uint8_t *digits, int n);
/// The decimal number written in @p text modulo 16384 (every character
/// counts as the digit c - '0').
int lte_imsi_mod(const char *text);

/* ---- Names and numbers ---- */

/// Labels (length byte L then L bytes) joined with ".". @return a new text
/// (tvk_free), "" for an empty input, or null when a label runs past @p len
/// or out of memory.
char *lte_decode_dns_name(const uint8_t *bytes, size_t len);
/// A dotted name as length-prefixed labels (the inverse of
/// lte_decode_dns_name()); @p out holds strlen(@p name) + 1 octets.
/// @return the encoded length (0 for ""), or -1 for an empty label or a
///   label over 63 octets
int lte_encode_dns_name(uint8_t *out, const char *name);
/// Three significant digits, truncated, with the suffixes k, M, G and T
/// (999, 1.23k, 12.3k, 123k, 1.23M ...). @return @p buf.
char *lte_format_number_si(char *buf, size_t size, int64_t value);
/// 1 when @p n is not 0 and has no prime factor other than 2, 3 and 5.
int lte_is_235_smooth(uint64_t n);
/// Internet checksum (RFC 1071) of @p data added to @p initial: 16-bit words
/// in memory order, a last odd byte as the first byte of a word; carries
/// folded twice. @return the one's complement, in the data's byte order.
uint16_t lte_ip_checksum(const void *data, size_t len, uint32_t initial);

/* ---- Positions (WGS-84) ---- */

/// A geodetic position.
typedef struct LteGeoPosition {
    double latitude;  ///< radians, north positive
    double longitude; ///< radians, east positive
    double altitude;  ///< metres above the ellipsoid
} LteGeoPosition;

/// An earth-centred earth-fixed position or any 3-vector.
typedef struct LteVec3 {
    double x; ///< metres
    double y; ///< metres
    double z; ///< metres
} LteVec3;

/// Fields of the TS 23.032 ellipsoid point with altitude: @p north 1 for a
/// latitude ≥ 0; @p lat_code = min(trunc(|lat|·2^23/(π/2)), 2^23 − 1);
/// @p lon_code = floor(lon·2^24/(2π)) as a signed 24-bit value; @p up 1 for
/// an altitude ≥ 0; @p alt_code = min(trunc(|alt|), 32767).
void lte_pos_to_ellipsoid_point(int *north, int *up, uint32_t *lat_code, int32_t *lon_code,
                                uint32_t *alt_code, const LteGeoPosition *pos);
/// Geodetic to earth-centred coordinates on the WGS-84 ellipsoid.
void lte_geodetic_to_ecef(LteVec3 *ecef, const LteGeoPosition *pos);
/// Earth-centred to geodetic coordinates by the one-step approximation
/// tan(lat) = (1 + e²·a/r)·z/p, the altitude being the offset from the foot
/// point (lat, lon, 0) projected on its direction. Near the surface the
/// latitude is within about 0.001° (≈ 110 m) and the altitude within 0.5 m
/// of the exact values; exact at the equator and the poles.
void lte_ecef_to_geodetic(LteGeoPosition *pos, const LteVec3 *ecef);
/// Euclidean length.
double lte_vec3_norm(const LteVec3 *v);

#ifdef __cplusplus
}
#endif
