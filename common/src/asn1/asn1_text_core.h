// The core of the two text forms (value notation and JSON). The reader
// core: the cursor and its error, and the steps of the descent that do not
// depend on the form's tokens (components of a SEQUENCE, elements of a
// SEQUENCE OF, CHOICE alternatives, contained values, numbers, the top-level
// decode); each form keeps its own lexer and calls these with the names and
// numbers it has read. The writers share the steps that print the same text
// in both forms.
#pragma once

#include "asn1_text_internal.h"

struct ASN1TextReader;

/// Reads one value of type t into v, in the reader's form.
/// @return 0, or -1 with the error set.
typedef int ASN1TextValueFn(ASN1TextReader *r, const ASN1Type *t, void *v);

/// The value readers of one text form, one per kind of type; the core
/// chooses among them and reads TAGGED types itself. All slots Required.
struct ASN1TextForm {
    ASN1TextValueFn *seq;          // SEQUENCE and SET
    ASN1TextValueFn *seq_of;       // SEQUENCE OF and SET OF
    ASN1TextValueFn *choice;       // CHOICE
    ASN1TextValueFn *integer;      // INTEGER
    ASN1TextValueFn *boolean;      // BOOLEAN
    ASN1TextValueFn *null;         // NULL
    ASN1TextValueFn *enumerated;   // ENUMERATED
    ASN1TextValueFn *bit_string;   // BIT STRING
    ASN1TextValueFn *octet_string; // OCTET STRING
    ASN1TextValueFn *real;         // REAL
    ASN1TextValueFn *chars;        // the character string types
    ASN1TextValueFn *oid;          // OBJECT IDENTIFIER and RELATIVE-OID
    ASN1TextValueFn *any;          // open types
};

/// A form's reader function on its own reader record R as an
/// ASN1TextValueFn (R extends ASN1TextReader).
template <class R, int (*F)(R *, const ASN1Type *, void *)>
int
asn1_text_fn(ASN1TextReader *r, const ASN1Type *t, void *v)
{
    return F(static_cast<R *>(r), t, v);
}

/// State common to the readers of both forms; each form's reader extends it
/// with its token buffers.
struct ASN1TextReader {
    const char *p, *end; // cursor and end of the text
    uint32_t line;       // line of the cursor, from 1
    ASN1Error *err;      // error of the decode (never null while reading)
    int mode;            // ASN1_CONTAINED_*: how contained values are read
    uint32_t depth;      // nesting of the value being read
    const ASN1SeqChain *chain; // enclosing SEQUENCE values, for open types
    const ASN1TextForm *form;  // the form's value readers
    // current token
    int tok;
    char ch;
    const char *ts, *te; // text of a number
    char ident[256];
};

/// A saved cursor, for one token of look-ahead.
struct ASN1TextState {
    const char *p;
    uint32_t line;
};

/// Starts a reader on text[0, len): the error (error, or local when null)
/// is cleared and its line set to 1.
void asn1_text_reader_start(ASN1TextReader *r, const char *text, size_t len, ASN1Error *error,
                            ASN1Error *local, int mode, const ASN1TextForm *form);

/// Sets the error message (the first one only) at the current line.
/// @return -1.
__attribute__((format(printf, 2, 3))) int asn1_text_fail(ASN1TextReader *r, const char *fmt,
                                                         ...);

static inline ASN1TextState
asn1_text_save(const ASN1TextReader *r)
{
    return ASN1TextState{r->p, r->line};
}

static inline void
asn1_text_restore(ASN1TextReader *r, ASN1TextState s)
{
    r->p = s.p;
    r->line = s.line;
}

/// Reads a value of type t through the form's reader of its kind, one
/// nesting level deeper (a TAGGED type reads its content, allocated first
/// when held through a pointer). @return 0 or -1.
int asn1_text_value(ASN1TextReader *r, const ASN1Type *t, void *v);

/// A SEQUENCE or SET being read: which components were seen.
struct ASN1TextSeq {
    const ASN1Component *c;
    uint32_t n;
    void *v;
    uint8_t seen_small[64];
    uint8_t *seen;
    ASN1SeqChain node;
    const ASN1SeqChain *saved;
};

/// Opens a SEQUENCE or SET value v of type t (after its opening bracket).
/// @return 0, or -1 (no memory) with nothing to close.
int asn1_text_seq_open(ASN1TextReader *r, ASN1TextSeq *q, const ASN1Type *t, void *v);

/// Takes the component named name[0, len) (NUL-terminated for the messages):
/// an unknown or repeated name fails; an OPTIONAL component or extension
/// addition is flagged present at once, so that a failure frees what was read.
/// @return its index, or -1 with the error set.
int64_t asn1_text_seq_find(ASN1TextReader *r, ASN1TextSeq *q, const char *name, size_t len);

/// Reads the value of component i (from asn1_text_seq_find()).
/// @return 0 or -1.
int asn1_text_seq_read(ASN1TextReader *r, ASN1TextSeq *q, uint32_t i);

/// Closes the SEQUENCE after its components (rc: 0 when they were read): a
/// missing mandatory component fails, absent defaults are applied.
/// @return 0 or -1.
int asn1_text_seq_close(ASN1TextReader *r, ASN1TextSeq *q, int rc);

/// Reads one more element at the end of a SEQUENCE OF s of type t.
/// @return 0 or -1.
int asn1_text_seq_of_element(ASN1TextReader *r, const ASN1Type *t, ASN1SeqOf *s);

/// Gives back the unused capacity of a SEQUENCE OF of type t once read.
void asn1_text_seq_of_trim(const ASN1Type *t, ASN1SeqOf *s);

/// The alternative of CHOICE type t named name[0, len) (NUL-terminated for
/// the message). @return its index, or -1 with the error set.
int64_t asn1_text_choice_find(ASN1TextReader *r, const ASN1Type *t, const char *name, size_t len);

/// Selects alternative i (from asn1_text_choice_find()) in v and reads its
/// value. @return 0 or -1.
int asn1_text_choice_value(ASN1TextReader *r, const ASN1Type *t, void *v, uint32_t i);

/// The enumerated value of type t named name[0, len).
/// @return its index, or -1 when there is none.
int64_t asn1_text_enum_find(const ASN1Type *t, const char *name, size_t len);

/// Reads a value of the contained type ct of an OCTET STRING and stores its
/// PER encoding in s. @return 0 or -1.
int asn1_text_contained(ASN1TextReader *r, const ASN1Type *ct, ASN1OctetString *s);

/// The decimal digits of the current number token (ts..te) as a big INTEGER.
/// @return 0 or -1.
int asn1_text_bigint(ASN1TextReader *r, ASN1BigInt *x);

/// The current number token (ts..te) as a double. @return 0 or -1.
int asn1_text_real(ASN1TextReader *r, double *d);

/// Decodes one value of type at the top level: read_top reads it and checks
/// what follows. @return the new value in *v on success, 0 or -1.
int asn1_text_read_top(ASN1TextReader *r, const ASN1Type *type, void **v,
                       ASN1TextValueFn *read_top);

/// Ends a decode: on success hands the value to *out and returns len, on
/// failure frees it and returns -1.
int64_t asn1_text_decode_end(void **out, const ASN1Type *type, void *v, int rc, size_t len);

// ---------------------------------------------------------------- writers

struct ASN1TextWriter;
/// What one text form prints around and for the values; the core walks the
/// value tree (SEQUENCE components, SEQUENCE OF elements, CHOICE, TAGGED,
/// open types, INTEGER) and calls these. All slots required.
struct ASN1TextWriteForm {
    /// A SEQUENCE or SET: its opening, each present component's name
    /// (first: no component before it), its closing (any: components were
    /// written).
    void (*seq_open)(ASN1TextWriter *w, int level);
    void (*seq_member)(ASN1TextWriter *w, const char *name, bool first, int level);
    void (*seq_close)(ASN1TextWriter *w, bool any, int level);
    /// A SEQUENCE OF or SET OF of count elements.
    void (*list_open)(ASN1TextWriter *w, int level);
    void (*list_item)(ASN1TextWriter *w, bool first, int level);
    void (*list_close)(ASN1TextWriter *w, uint64_t count, int level);
    /// The chosen alternative's name. @return the level of its value
    int (*choice_open)(ASN1TextWriter *w, const char *name, int level);
    void (*choice_close)(ASN1TextWriter *w, int level);
    const char *true_text, *false_text, *null_text;
    void (*enumerated)(ASN1TextWriter *w, const char *name);
    void (*bit_string)(ASN1TextWriter *w, const ASN1Type *t, const ASN1BitString *s, int level);
    /// OCTET STRING contents, and open types without a known type.
    void (*octets)(ASN1TextWriter *w, const uint8_t *p, uint64_t len);
    void (*real)(ASN1TextWriter *w, double d);
    /// @return 0, or -1 for a character the form cannot write
    int (*chars)(ASN1TextWriter *w, const ASN1Type *t, const ASN1OctetString *s);
    int (*oid)(ASN1TextWriter *w, const ASN1OctetString *s, bool relative);
};

/// State of one encode in either form.
struct ASN1TextWriter {
    ASN1Buffer b;
    const ASN1TextWriteForm *form;
    ASN1PrintHookFn *hook; // null: none
    void *opaque;          // handed to the hook
    int indent;            // JSON: spaces per level, 0 on one line
    int binary_bits;       // value notation: every BIT STRING in binary
};

/// Writes value v of type t at nesting level: the caller's hook first,
/// then the form's text. @return 0, or -1 for a value the type cannot have.
int asn1_text_write_value(ASN1TextWriter *w, const ASN1Type *t, const void *v, int level);

/// Lets the caller's print hook write the value first.
/// @return true when the hook wrote it.
bool asn1_text_write_hook(ASN1Buffer *b, ASN1PrintHookFn *hook, void *opaque, const ASN1Type *t,
                          const void *v, int level);

/// Writes a finite, nonzero REAL in decimal exponent form with 18 digits
/// after the point, the exponent without its "+" sign (upper: "E", else "e").
void asn1_text_write_real_exp(ASN1Buffer *b, double d, bool upper);
/// Writes an INTEGER value of type t in decimal. @return 0 or -1.
int asn1_text_write_integer(ASN1Buffer *b, const ASN1Type *t, const void *v);

/// The name of the ENUMERATED value v of type t. @return it, or null when
/// the value has none.
const char *asn1_text_enum_name(const ASN1Type *t, const void *v);

/// Ends an encode into b (rc: 0 when the value was written): on success
/// hands the NUL-terminated text to *out and returns its length, else frees
/// it and returns -1.
int64_t asn1_text_encode_end(ASN1Buffer *b, int rc, char **out);
