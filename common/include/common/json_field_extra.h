/// Further configuration formats beside the typed fields of
/// common/json_field.h: bit strings written as text, addresses with optional
/// ports, security-algorithm lists, vectors and matrices of integers,
/// booleans, reals and complex numbers (a single value standing for all
/// elements), geographic positions, hexadecimal byte strings, integers with SI
/// suffixes and PLMN identities; and two builders going the other way.
///
/// Same conventions as common/json_field.h: 0 (or the documented result) on
/// success, -1 on failure with the error recorded against the value
/// concerned; `_fatal` prints it and exits with status 10; members are read
/// with json_object_get() so that they count as used; outputs are left
/// untouched on failure unless said otherwise.
#pragma once

#include "common/json.h"
#include "common/lte_util.h"

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bit strings ---- */

/// Clears the first (@p n + 7) / 8 bytes of @p buf, then reads @p n
/// characters '0' or '1', skipping blanks (space, tab) anywhere; bit i (text
/// order) goes to byte i / 8 at bit 7 − i % 8. Only blanks may follow.
/// @return @p n, or -1 for another character, too few or too many bits.
int lte_parse_bit_string(uint8_t *buf, int n, const char *text);
/// Mandatory string member parsed as above into (@p n + 7) / 8 bytes.
/// Errors: "field '%s': must be a string", "expecting a string of %d bits".
int json_get_bit_string(const JSONValue *obj, const char *name, uint8_t *buf, int n);
void json_get_bit_string_fatal(const JSONValue *obj, const char *name, uint8_t *buf, int n);
/// The same member as an integer in which the i-th character is bit i (the
/// first character is the least significant bit); @p n ≤ 64.
int json_get_bit_string_u64(const JSONValue *obj, const char *name, int n, uint64_t *out);
uint64_t json_get_bit_string_u64_fatal(const JSONValue *obj, const char *name, int n);

/* ---- Addresses ---- */

/// The string @p v parsed by lte_parse_host_port() ("host", "host:port",
/// "[v6]:port" or a bare IPv6 address, the host a name or a numeric
/// address), @p default_port when none is given. Error: "expecting IP
/// address or host name and an optional port" (not a string, bad port, not
/// resolvable).
int json_get_ip_port_value(const JSONValue *v, struct sockaddr_storage *addr, int default_port);
/// A numeric IPv4 address text ("192.0.2.1") into 4 octets in network
/// order. Error "IPv4 address expected".
int json_get_ipv4_value(const JSONValue *v, uint8_t out[4]);
/// A numeric IPv6 address text into 16 octets. Error "IPv6 address expected".
int json_get_ipv6_value(const JSONValue *v, uint8_t out[16]);

void json_get_ip_port_value_fatal(const JSONValue *v, struct sockaddr_storage *addr,
                                  int default_port);
/// The same for a mandatory member.
int json_get_ip_port(const JSONValue *obj, const char *name, struct sockaddr_storage *addr,
                     int default_port);
void json_get_ip_port_fatal(const JSONValue *obj, const char *name, struct sockaddr_storage *addr,
                            int default_port);

/* ---- Lists and vectors ---- */

/// Array member of distinct integers in [1:@p max], stored as bytes in order
/// into @p out (room for @p max bytes). Every error is fatal: "field '%s':
/// must be an array", "algorithm identifier expected", "valid algorithm
/// identifiers are between 1 and %d", "duplicate algorithm identifier".
/// @return the count.
int json_get_algorithm_list(const JSONValue *obj, uint8_t *out, int max, const char *name);
/// An array of exactly @p n numbers ("expecting %d value(s)" against the
/// array, "number expected" against an element), or one number copied to
/// all @p n ("field '%s': must be a real number").
int json_get_double_array(const JSONValue *obj, const char *name, double *out, int n);
void json_get_double_array_fatal(const JSONValue *obj, const char *name, double *out, int n);
/// @p n integers in [@p min:@p max] into @p out, @p width bytes each (1 or
/// 2, truncated). An array must have exactly @p n elements ("expecting %d
/// value(s)") or, with @p divide, a non-zero length L dividing @p n ("the
/// array length must divide %d"), element i then filling positions i, i + L,
/// ... Elements: "array element %d: must be an integer", "array element %d:
/// range is [%d:%d]". A non-array is, with @p scalar, one integer stored
/// everywhere ("must be an integer", "range is [%d:%d]"), else "array
/// expected".
int json_get_int_array_value(const JSONValue *v, int min, int max, void *out, int n, int width,
                             int divide, int scalar);
/// Width 1, exact length.
int json_get_int8_array(const JSONValue *v, int min, int max, void *out, int n);
/// Width 2, exact length.
int json_get_int16_array(const JSONValue *v, int min, int max, void *out, int n);
/// Width 1, exact length or a scalar.
int json_get_int8_array_or_scalar(const JSONValue *v, int min, int max, void *out, int n);
/// Width 1, a repeated array or a scalar.
int json_get_int8_array_repeat(const JSONValue *v, int min, int max, void *out, int n);
/// Width 2, a repeated array or a scalar.
int json_get_int16_array_repeat(const JSONValue *v, int min, int max, void *out, int n);
/// @p n booleans (bytes 0 or 1): an array whose non-zero length divides
/// @p n, repeated ("the array length must divide %d", "array element %d:
/// must be a boolean"), or one boolean or 0 or 1 ("boolean expected").
int json_get_bool_array_repeat(const JSONValue *v, uint8_t *out, int n);
/// An integer (one element) or an array of integers into a new array
/// (tvk_free; null for an empty array). Errors: "Must be an integer or an
/// array of integers", "Must be an integer". @return the count.
int json_get_int_list(const JSONValue *obj, const char *name, int **out);

/* ---- Complex vectors and matrices ---- */

/// An array of exactly @p n real or complex numbers, element k stored at
/// @p out + k × @p stride. Errors: "expecting array of %d real or complex
/// elements", "real or complex number expected".
int json_get_complex_array(const JSONValue *v, JSONComplex *out, int stride, int n);
/// An array of @p rows arrays of @p cols real or complex numbers, row r at
/// @p out + r × @p row_stride. Error: "expecting a matrix of %dx%d real or
/// complex elements", or the row's.
int json_get_complex_matrix(const JSONValue *v, JSONComplex *out, int row_stride, int rows,
                            int cols);
void json_get_complex_matrix_fatal(const JSONValue *v, JSONComplex *out, int row_stride, int rows,
                                   int cols);

/* ---- Positions ---- */

/// "latitude" and "longitude" (mandatory, degrees; fatal getters) and
/// "altitude" (optional, metres, 0) into radians and metres. Out of range
/// ("Latitude out of range [-90;90] : %g", "Longitude out of range
/// [-180;180] : %g", "Altitude out of range [-1000;20000] : %g") is recorded
/// against @p obj and printed. @return 0 or -1.
int json_get_position(const JSONValue *obj, LteGeoPosition *out);
/// Sets "latitude", "longitude" (degrees) and, with @p with_alt, "altitude".
/// @return the last value set.
JSONValue *json_set_position(JSONValue *obj, const LteGeoPosition *pos, int with_alt);

/* ---- Other formats ---- */

/// A mandatory string of an even number of hexadecimal digits decoded into
/// a new buffer (tvk_free). Error "field '%s': must be a hex string"; on
/// failure *@p out is null and *@p len 0.
int json_get_hex_string(const JSONValue *obj, const char *name, uint8_t **out, int *len);
/// A string of exactly 2 × @p n hexadecimal digits into @p n bytes. Error
/// "field '%s': must be a %d digits hex string".
int json_get_hex_bytes(const JSONValue *obj, const char *name, uint8_t *out, int n);
/// A number (fraction dropped) or a string: decimal digits and an optional
/// suffix k/K (10^3), M (10^6), G (10^9) or T (10^12), blanks allowed only
/// between the two, nothing after; "" gives 0. Negative values and values above 2^63 − 1 (also when
/// the suffix overflows) fail with "field '%s': must be a positive integer
/// or a string representing a positive integer with its SI prefix (k, M, G,
/// T)".
int json_get_si_uint64(const JSONValue *obj, const char *name, uint64_t *out);
/// The string form alone: 0 and the value, or -1 (nothing written).
int json_parse_si_text(const char *text, uint64_t *out);
int json_get_si_uint64_opt(const JSONValue *obj, const char *name, uint64_t def, uint64_t *out);
/// A mandatory string of 5 or 6 digits into the 3-byte PLMN form
/// (lte_parse_plmn()). Error "invalid PLMN".
int json_get_plmn(const JSONValue *obj, const char *name, uint8_t plmn[3]);
void json_get_plmn_fatal(const JSONValue *obj, const char *name, uint8_t plmn[3]);

/// A statistics accumulator.
typedef struct LteStatsAcc {
    double min;  ///< smallest sample
    double max;  ///< largest sample
    double sum;  ///< sum of the samples
    double sum2; ///< sum of the squared samples
    int count;   ///< number of samples
} LteStatsAcc;

/// New object {"min", "max", "avg", "sd"}, each rounded to 3 decimals; an
/// empty object for a count of 0.
JSONValue *json_new_stats(const LteStatsAcc *s);

#ifdef __cplusplus
}
#endif
