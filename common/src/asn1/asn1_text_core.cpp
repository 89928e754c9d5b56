// The core shared by the value-notation and JSON text forms.
#include "asn1_text_core.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// Reads ASN.1 values from text and writes them back, leaving tokens and punctuation to a table of
// functions per form. For reading, asn1_text_read_top() allocates the value and asn1_text_value()
// picks the form's function by kind; the SEQUENCE, CHOICE and element steps here recurse through
// asn1_text_value() again. A reader failure travels up as -1 with the first message kept in the
// shared error, and asn1_text_decode_end() hands over or frees the value. For writing,
// asn1_text_write_value() walks the value tree and appends to one buffer, which
// asn1_text_encode_end() terminates or frees.
void
asn1_text_reader_start(ASN1TextReader *r, const char *text, size_t len, ASN1Error *error,
                       ASN1Error *local, int mode, const ASN1TextForm *form)
{
    // The depth and chain fields are not set here, so the record has to arrive with depth 0 and a
    // null chain.
    r->p = text;
    r->end = text + len;
    r->line = 1;
    r->err = error ? error : local;
    r->mode = mode;
    r->form = form;
    r->err->line = 1;
    r->err->bit_pos = 0;
    r->err->path[0] = 0;
    // An empty message is what marks "no error yet" for asn1_text_fail().
    r->err->message[0] = 0;
}

int
asn1_text_fail(ASN1TextReader *r, const char *fmt, ...)
{
    // The innermost failure reports first; callers that fail again while unwinding must not
    // replace its message or line with a vaguer one.
    if (r->err && !r->err->message[0]) {
        r->err->line = r->line;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->err->message, sizeof r->err->message, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// The content of a TAGGED type: read into v, or into a new value that v
// points to when the type is held through a pointer.
static int
read_tagged(ASN1TextReader *r, const ASN1Type *t, void *v)
{
    const ASN1Type *rt = asn1_tagged_ref(t);
    if (asn1_type_flags(t) & ASN1_F_POINTER) {
        void *p = asn1_new_value(rt);
        if (!p)
            return asn1_text_fail(r, "not enough memory");
        // The pointer is stored before the content is read, so a read that fails halfway leaves
        // the new value reachable from its parent instead of leaked.
        memcpy(v, &p, sizeof p);
        v = p;
    }
    return asn1_text_value(r, rt, v);
}

int
asn1_text_value(ASN1TextReader *r, const ASN1Type *t, void *v)
{
    // The count rises before the test, so level 200 is still read and level 201 fails. A TAGGED
    // type uses a level of its own, because read_tagged() comes back through this function for the
    // content.
    if (++r->depth > ASN1_TEXT_MAX_NESTING)
        return asn1_text_fail(r, "nesting too deep");
    const ASN1TextForm *f = r->form;
    ASN1TextValueFn *fn;
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
        fn = f->seq;
        break;
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF:
        fn = f->seq_of;
        break;
    case ASN1_CHOICE:
        fn = f->choice;
        break;
    case ASN1_INTEGER:
        fn = f->integer;
        break;
    case ASN1_BOOLEAN:
        fn = f->boolean;
        break;
    case ASN1_NULL:
        fn = f->null;
        break;
    case ASN1_ENUMERATED:
        fn = f->enumerated;
        break;
    case ASN1_BIT_STRING:
        fn = f->bit_string;
        break;
    case ASN1_OCTET_STRING:
        fn = f->octet_string;
        break;
    case ASN1_REAL:
        fn = f->real;
        break;
    case ASN1_CHAR_STRING:
        fn = f->chars;
        break;
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID:
        fn = f->oid;
        break;
    case ASN1_TAGGED:
        fn = read_tagged;
        break;
    case ASN1_ANY:
        fn = f->any;
        break;
    default:
        fn = nullptr;
        break;
    }
    // A kind without a case ends here with a null fn and becomes an ordinary decode error.
    int rc = fn ? fn(r, t, v) : asn1_text_fail(r, "unsupported type (%d)", asn1_type_kind(t));
    r->depth--;
    return rc;
}

// The name of a component, alternative or enumerated value equals s[0, len).
static bool
name_is(const void *name, const char *s, size_t len)
{
    const char *n = static_cast<const char *>(name);
    // The length is compared first, so "ab" does not match a component named "abc", and memcmp
    // stays within both strings.
    return strlen(n) == len && !memcmp(n, s, len);
}

// ---------------------------------------------------------------- SEQUENCE

int
asn1_text_seq_open(ASN1TextReader *r, ASN1TextSeq *q, const ASN1Type *t, void *v)
{
    q->n = asn1_seq_count(t);
    q->c = asn1_seq_components(t);
    q->v = v;
    memset(q->seen_small, 0, sizeof q->seen_small);
    // Up to 64 components are tracked in the record itself; a 65th moves the map to a zeroed heap
    // block, which asn1_text_seq_close() frees.
    q->seen = q->n <= sizeof q->seen_small ? q->seen_small
                                           : static_cast<uint8_t *>(asn1_mallocz(q->n));
    if (!q->seen)
        return asn1_text_fail(r, "not enough memory");
    // The chain links to the node inside q, so q has to stay at the same address until
    // asn1_text_seq_close() unlinks it. The memory check comes before this, which is why a failed
    // open leaves the chain untouched.
    q->node = ASN1SeqChain{r->chain, t, v};
    q->saved = r->chain;
    r->chain = &q->node;
    return 0;
}

int64_t
asn1_text_seq_find(ASN1TextReader *r, ASN1TextSeq *q, const char *name, size_t len)
{
    const ASN1Component *c = q->c;
    uint32_t i = 0;
    while (i < q->n && !name_is(c[i].name.p, name, len))
        i++;
    if (i == q->n)
        return asn1_text_fail(r, "sequence/set component '%s' not found", name);
    // Seen marks are set when the name is taken, before its value is read, so a second use of the
    // name fails whatever the first value was.
    if (q->seen[i])
        return asn1_text_fail(r, "sequence/set component %s defined twice", name);
    q->seen[i] = 1;
    // flagged first, so that a failure frees what was read
    uint32_t fl = (uint32_t)c[i].flags.v;
    // For these components aux.v is the offset of the 32-bit presence flag within the SEQUENCE
    // value. A DEFAULT root component has no flag written here.
    if (asn1_comp_presence(&c[i]) == ASN1_C_OPTIONAL || (fl & ASN1_C_EXT))
        asn1_wr32(asn1_at(q->v, c[i].aux.v), 1);
    return i;
}

int
asn1_text_seq_read(ASN1TextReader *r, ASN1TextSeq *q, uint32_t i)
{
    const ASN1Component *c = &q->c[i];
    return asn1_text_value(r, asn1_comp_type(c), asn1_at(q->v, asn1_comp_offset(c)));
}

// Has to follow every successful asn1_text_seq_open(), also after a failed component: it restores
// the chain and releases the seen map in both cases. A nonzero rc skips the presence and default
// steps and is returned as it came.
int
asn1_text_seq_close(ASN1TextReader *r, ASN1TextSeq *q, int rc)
{
    r->chain = q->saved;
    if (!rc) {
        char msg[256];
        // Presence is checked on the marks left by the text, before the next step adds marks for
        // components that were absent.
        if (asn1_check_presence(q->c, q->n, q->seen, msg, sizeof msg))
            rc = asn1_text_fail(r, "%s", msg);
    }
    if (!rc) {
        // Must run before asn1_apply_defaults(), which gets the same map: the marks added here
        // keep it from copying record defaults behind a clear presence flag.
        asn1_skip_ext_defaults(q->c, q->n, q->seen);
        if (asn1_apply_defaults(q->c, q->n, q->v, q->seen))
            rc = asn1_text_fail(r, "not enough memory");
    }
    if (q->seen != q->seen_small)
        asn1_free(q->seen);
    return rc;
}

// ---------------------------------------------------------------- SEQUENCE OF

int
asn1_text_seq_of_element(ASN1TextReader *r, const ASN1Type *t, ASN1SeqOf *s)
{
    uint64_t esize;
    const ASN1Type *et;
    asn1_seq_of_elem(t, &esize, &et);
    // Growth is asked for only when the array is full. It may move the block, so the element
    // address is worked out afterwards from s->elems.
    if (s->count == s->capacity &&
        asn1_seq_of_grow(&s->elems, (size_t)esize, &s->capacity, s->count + 1, 1))
        return asn1_text_fail(r, "not enough memory");
    // The new element is counted before it is read, so a partly read one already belongs to the
    // list when the value is freed. With count going from 3 to 4 and esize 8, the read goes to
    // offset (4 - 1) * 8 = 24.
    s->count++;
    return asn1_text_value(r, et, asn1_at(s->elems, (s->count - 1) * esize));
}

void
asn1_text_seq_of_trim(const ASN1Type *t, ASN1SeqOf *s)
{
    if (s->capacity == s->count)
        return;
    uint64_t esize;
    const ASN1Type *et;
    asn1_seq_of_elem(t, &esize, &et);
    // With 5 elements of 4 bytes in a block for 8, the block shrinks to 20 bytes and capacity
    // becomes 5. An empty list takes the other path: its block is freed, elems becomes null and
    // capacity 0.
    void *p = s->count ? asn1_realloc(s->elems, (size_t)(s->count * esize)) : nullptr;
    if (!s->count)
        asn1_free(s->elems);
    // a failed shrink keeps the larger block
    if (p || !s->count) {
        s->elems = p;
        s->capacity = s->count;
    }
}

// ---------------------------------------------------------------- CHOICE, ENUMERATED

int64_t
asn1_text_choice_find(ASN1TextReader *r, const ASN1Type *t, const char *name, size_t len)
{
    Asn1ChoiceInfo ci;
    asn1_choice_info(t, &ci);
    // Root alternatives and extension additions share one index range, the additions following the
    // root.
    uint32_t n = ci.nroot + ci.next;
    for (uint32_t i = 0; i < n; i++) {
        // The table holds two words per alternative, type then name: alternative 2 has its type at
        // alts[4] and its name at alts[5].
        if (name_is(ci.alts[2 * i + 1].p, name, len))
            return i;
    }
    return asn1_text_fail(r, "choice '%s' not found", name);
}

int
asn1_text_choice_value(ASN1TextReader *r, const ASN1Type *t, void *v, uint32_t i)
{
    Asn1ChoiceInfo ci;
    asn1_choice_info(t, &ci);
    // The index is stored before the value is read, so v already names the chosen alternative if
    // the read stops halfway.
    asn1_wr32(asn1_at(v, ci.index_off), i);
    return asn1_text_value(r, static_cast<const ASN1Type *>(ci.alts[2 * i].p),
                           asn1_at(v, ci.value_off));
}

// Sets no error on a miss, unlike asn1_text_choice_find(), so the caller has to report it.
int64_t
asn1_text_enum_find(const ASN1Type *t, const char *name, size_t len)
{
    bool ext = asn1_type_flags(t) & ASN1_F_EXT;
    // t[1] holds the number of root names. An extensible type adds the number of additions in
    // t[2], which pushes the names from t[2] to t[3]. With 3 root names and 2 additions, n is 5,
    // the names are t[3] to t[7], and index 3 is the first addition.
    uint32_t n = (uint32_t)t[1].v + (ext ? (uint32_t)t[2].v : 0);
    const ASN1Word *names = t + (ext ? 3 : 2);
    for (uint32_t i = 0; i < n; i++) {
        if (name_is(names[i].p, name, len))
            return i;
    }
    return -1;
}

// ---------------------------------------------------------------- contained values

int
asn1_text_contained(ASN1TextReader *r, const ASN1Type *ct, ASN1OctetString *s)
{
    // The value is a temporary: it exists only to be encoded into s and is freed below whether or
    // not that worked.
    void *cv = asn1_new_value(ct);
    if (!cv)
        return asn1_text_fail(r, "not enough memory");
    // a contained value is a top level of its own for open types
    const ASN1SeqChain *saved = r->chain;
    // Only the chain is cut off; depth keeps counting, so contained values remain under the same
    // nesting limit as the text around them.
    r->chain = nullptr;
    int rc = asn1_text_value(r, ct, cv);
    r->chain = saved;
    if (!rc) {
        char msg[256];
        if (asn1_contained_encode(s, ct, cv, r->mode, msg, sizeof msg))
            rc = asn1_text_fail(r, "%s", msg);
    }
    asn1_free_value(ct, cv);
    return rc;
}

// ---------------------------------------------------------------- numbers

int
asn1_text_bigint(ASN1TextReader *r, ASN1BigInt *x)
{
    size_t len = (size_t)(r->te - r->ts);
    char *tmp = static_cast<char *>(asn1_malloc(len + 1));
    if (!tmp)
        return asn1_text_fail(r, "not enough memory");
    // The token is a slice of the input with no NUL after it, so the digits are copied and
    // terminated for the parser.
    memcpy(tmp, r->ts, len);
    tmp[len] = 0;
    const char *q = tmp;
    int rc = asn1_bigint_from_decimal(x, &q);
    asn1_free(tmp);
    return rc ? asn1_text_fail(r, "not enough memory") : 0;
}

int
asn1_text_real(ASN1TextReader *r, double *d)
{
    size_t len = (size_t)(r->te - r->ts);
    char small[64];
    // Tokens of up to 63 characters fit the stack buffer with their NUL; from 64 on a heap block
    // is used, freed below only in that case.
    char *tmp = len < sizeof small ? small : static_cast<char *>(asn1_malloc(len + 1));
    if (!tmp)
        return asn1_text_fail(r, "not enough memory");
    memcpy(tmp, r->ts, len);
    tmp[len] = 0;
    *d = strtod(tmp, nullptr);
    if (tmp != small)
        asn1_free(tmp);
    return 0;
}

// ---------------------------------------------------------------- top level

int
asn1_text_read_top(ASN1TextReader *r, const ASN1Type *type, void **v, ASN1TextValueFn *read_top)
{
    *v = asn1_new_value(type);
    // A negative size means the type itself cannot be held, which is told apart here from a failed
    // allocation.
    if (!*v) {
        return asn1_value_size(type) < 0
                       ? asn1_text_fail(r, "unsupported type (%d)", asn1_type_kind(type))
                       : asn1_text_fail(r, "not enough memory");
    }
    // If this fails, *v still holds the partly read value, and the caller has to pass it on to
    // asn1_text_decode_end() to be freed.
    return read_top(r, type, *v);
}

int64_t
asn1_text_decode_end(void **out, const ASN1Type *type, void *v, int rc, size_t len)
{
    if (rc) {
        // The value is null when asn1_text_read_top() could not allocate it. On failure *out is
        // left as it was.
        if (v)
            asn1_free_value(type, v);
        return -1;
    }
    *out = v;
    return (int64_t)len;
}

// ---------------------------------------------------------------- writers

bool
asn1_text_write_hook(ASN1Buffer *b, ASN1PrintHookFn *hook, void *opaque, const ASN1Type *t,
                     const void *v, int level)
{
    if (!hook)
        return false;
    char *text = nullptr;
    int n = hook(opaque, &text, t, v, level);
    // A negative result means the hook declines and the form writes the value. Zero counts as
    // written, with no text added.
    if (n < 0)
        return false;
    asn1_buffer_append(b, text, (size_t)n);
    // The text passes to this function, so a hook has to allocate it with an allocator that
    // asn1_free() matches.
    asn1_free(text);
    return true;
}

void
asn1_text_write_real_exp(ASN1Buffer *b, double d, bool upper)
{
    char tmp[64];
    snprintf(tmp, sizeof tmp, upper ? "%0.18E" : "%0.18e", d);
    // Only the exponent can carry a "+" in this format. For 1.5 the text
    // "1.500000000000000000E+00" becomes "1.500000000000000000E00"; a negative exponent keeps its
    // "-".
    char *p = strchr(tmp, '+');
    if (p)
        memmove(p, p + 1, strlen(p));
    // The moved length, strlen(p), covers the characters after the sign and the closing NUL.
    asn1_buffer_puts(b, tmp);
}

int
asn1_text_write_integer(ASN1Buffer *b, const ASN1Type *t, const void *v)
{
    if (asn1_type_flags(t) & ASN1_F_BIG) {
        char *block;
        size_t len;
        char *s = asn1_bigint_to_decimal(static_cast<const ASN1BigInt *>(v), &block, &len);
        if (!s)
            return -1;
        asn1_buffer_append(b, s, len);
        // The block is what has to be freed; s is the start of the digits, returned separately
        // from it.
        asn1_free(block);
    } else if (asn1_int_is_signed(t)) {
        // The same 32 bits print differently by type: 0xFFFFFFFF is -1 here and 4294967295 in the
        // unsigned branch.
        asn1_buffer_printf(b, "%d", (int32_t)asn1_rd32(v));
    } else {
        asn1_buffer_printf(b, "%u", asn1_rd32(v));
    }
    return 0;
}

const char *
asn1_text_enum_name(const ASN1Type *t, const void *v)
{
    bool ext = asn1_type_flags(t) & ASN1_F_EXT;
    uint32_t n = (uint32_t)t[1].v + (ext ? (uint32_t)t[2].v : 0);
    uint32_t idx = asn1_rd32(v);
    // The value comes from the caller's memory, so the index is checked before it reaches the name
    // table, laid out as in asn1_text_enum_find().
    if (idx >= n)
        return nullptr;
    return static_cast<const char *>(t[(ext ? 3 : 2) + idx].p);
}

int
asn1_text_write_value(ASN1TextWriter *w, const ASN1Type *t, const void *v, int level)
{
    // The hook is asked at every step of the recursion, so it can replace a nested value as well
    // as the whole.
    if (asn1_text_write_hook(&w->b, w->hook, w->opaque, t, v, level))
        return 0;
    const ASN1TextWriteForm *f = w->form;
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET: {
        const uint32_t n = asn1_seq_count(t);
        const ASN1Component *c = asn1_seq_components(t);
        f->seq_open(w, level);
        bool any = false;
        for (uint32_t i = 0; i < n; i++) {
            // Components left out produce no member call, so "first" below follows what was
            // written and not the index: if component 0 is absent, component 1 is first.
            if (!asn1_comp_written(&c[i], v))
                continue;
            f->seq_member(w, static_cast<const char *>(c[i].name.p), !any, level);
            any = true;
            if (asn1_text_write_value(w, asn1_comp_type(&c[i]), asn1_at(v, asn1_comp_offset(&c[i])),
                                      level + 1))
                return -1;
        }
        f->seq_close(w, any, level);
        return 0;
    }
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF: {
        const ASN1SeqOf *s = static_cast<const ASN1SeqOf *>(v);
        uint64_t esize;
        const ASN1Type *et;
        asn1_seq_of_elem(t, &esize, &et);
        f->list_open(w, level);
        for (uint64_t i = 0; i < s->count; i++) {
            f->list_item(w, i == 0, level);
            if (asn1_text_write_value(w, et, asn1_at(s->elems, i * esize), level + 1))
                return -1;
        }
        f->list_close(w, s->count, level);
        return 0;
    }
    case ASN1_CHOICE: {
        Asn1ChoiceInfo ci;
        asn1_choice_info(t, &ci);
        const uint32_t idx = asn1_rd32(asn1_at(v, ci.index_off));
        // An index outside the root and addition alternatives would read past the table, so it
        // ends the encode before the name is looked up.
        if (idx >= ci.nroot + ci.next)
            return -1;
        // The form decides how deep the alternative's value sits, so its level comes from
        // choice_open() and not from level + 1.
        const int inner = f->choice_open(w, static_cast<const char *>(ci.alts[2 * idx + 1].p), level);
        if (asn1_text_write_value(w, static_cast<const ASN1Type *>(ci.alts[2 * idx].p),
                                  asn1_at(v, ci.value_off), inner))
            return -1;
        f->choice_close(w, level);
        return 0;
    }
    case ASN1_INTEGER:
        return asn1_text_write_integer(&w->b, t, v);
    case ASN1_BOOLEAN:
        asn1_buffer_puts(&w->b, asn1_rd32(v) ? f->true_text : f->false_text);
        return 0;
    case ASN1_NULL:
        asn1_buffer_puts(&w->b, f->null_text);
        return 0;
    case ASN1_ENUMERATED: {
        const char *name = asn1_text_enum_name(t, v);
        if (!name)
            return -1;
        f->enumerated(w, name);
        return 0;
    }
    case ASN1_BIT_STRING:
        f->bit_string(w, t, static_cast<const ASN1BitString *>(v), level);
        return 0;
    case ASN1_OCTET_STRING: {
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(v);
        f->octets(w, s->buf, s->len);
        return 0;
    }
    case ASN1_REAL: {
        double d;
        memcpy(&d, v, 8);
        f->real(w, d);
        return 0;
    }
    case ASN1_CHAR_STRING:
        return f->chars(w, t, static_cast<const ASN1OctetString *>(v));
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID:
        return f->oid(w, static_cast<const ASN1OctetString *>(v),
                      asn1_type_kind(t) == ASN1_RELATIVE_OID);
    case ASN1_TAGGED: {
        const void *p = asn1_tagged_value(t, v);
        // Tagging adds no text, so the content keeps the same level. A null pointer has no value
        // to write and fails.
        return p ? asn1_text_write_value(w, asn1_tagged_ref(t), p, level) : -1;
    }
    case ASN1_ANY: {
        const ASN1OpenType *o = static_cast<const ASN1OpenType *>(v);
        // With a type set, value points to a decoded value of that type and is written as such;
        // without one it is raw bytes of length len.
        if (o->type)
            return o->value ? asn1_text_write_value(w, o->type, o->value, level) : -1;
        f->octets(w, static_cast<const uint8_t *>(o->value), o->len);
        return 0;
    }
    default:
        return -1;
    }
}

int64_t
asn1_text_encode_end(ASN1Buffer *b, int rc, char **out)
{
    asn1_buffer_append(b, "\n", 1);
    // Both appends come before the error test, so a failure in either of them is caught with the
    // earlier ones.
    asn1_buffer_append(b, "", 1); // terminator, not counted
    if (rc || b->error) {
        asn1_free(b->data);
        *out = nullptr;
        return -1;
    }
    *out = reinterpret_cast<char *>(b->data);
    // The newline is counted and the NUL is not: "TRUE" makes a buffer of 6 bytes and returns 5.
    return (int64_t)b->len - 1;
}
