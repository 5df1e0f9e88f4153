package canon

import (
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"hash"
	"math"
	"sort"
	"strconv"
	"sync"
	"unicode/utf8"
)

// Error is a canonicalisation failure; Kind is "InvalidInput" or "WrongType".
type Error struct {
	Kind string
	Msg  string
}

func (e *Error) Error() string { return e.Kind + ": " + e.Msg }

// Canonical returns the canonical JSON bytes of v.
func Canonical(v Value) ([]byte, error) {
	return Append(make([]byte, 0, 256), v)
}

// Digest returns "sha256:" and the lower-case hex SHA-256 of the canonical
// bytes of v.
func Digest(v Value) (string, error) {
	b, err := Canonical(v)
	if err != nil {
		return "", err
	}
	return DigestOfBytes(b), nil
}

// DigestOfBytes returns "sha256:" and the hex SHA-256 of already canonical
// bytes.
func DigestOfBytes(b []byte) string {
	sum := sha256.Sum256(b)
	return "sha256:" + hex.EncodeToString(sum[:])
}

// DigestOfParts is the digest of the concatenation of canonical parts.
func DigestOfParts(parts ...[]byte) string {
	h := hashers.Get().(*hasher)
	for _, p := range parts {
		h.Write(p)
	}
	return hexID("sha256", h)
}

// hasher is a SHA-256 state with room for its sum, so summing allocates
// nothing; hashers holds them for reuse, and hexID resets each and gives it
// back.
type hasher struct {
	hash.Hash
	sum [sha256.Size]byte
}

var hashers = sync.Pool{New: func() interface{} { return &hasher{Hash: sha256.New()} }}

// hexID is prefix, ":" and the hex of the hash's sum, built in one
// allocation; the hash is reset and given back to hashers.
func hexID(prefix string, h *hasher) string {
	var out [96]byte
	b := append(out[:0], prefix...)
	b = append(b, ':')
	n := len(b)
	b = b[:n+2*sha256.Size]
	hex.Encode(b[n:], h.Sum(h.sum[:0]))
	h.Reset()
	hashers.Put(h)
	return string(b)
}

// ContentID returns prefix, ":" and the hex SHA-256 of the canonical bytes.
func ContentID(prefix string, v Value) (string, error) {
	b, err := Canonical(v)
	if err != nil {
		return "", err
	}
	sum := sha256.Sum256(b)
	return prefix + ":" + hex.EncodeToString(sum[:]), nil
}

// Append appends the canonical bytes of v to dst.
func Append(dst []byte, v Value) ([]byte, error) {
	switch t := v.(type) {
	case nil:
		return append(dst, "null"...), nil
	case bool:
		if t {
			return append(dst, "true"...), nil
		}
		return append(dst, "false"...), nil
	case string:
		return AppendString(dst, t), nil
	case Int:
		if !t.InSafeRange() {
			return dst, &Error{"InvalidInput", fmt.Sprintf("integer %s is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)", t.Out)}
		}
		return strconv.AppendInt(dst, t.N, 10), nil
	case float64:
		return AppendFloat(dst, t)
	case []Value:
		dst = append(dst, '[')
		for i, e := range t {
			if i > 0 {
				dst = append(dst, ',')
			}
			var err error
			if dst, err = Append(dst, e); err != nil {
				return dst, err
			}
		}
		return append(dst, ']'), nil
	case *Object:
		if t.raw != "" {
			return append(dst, t.raw...), nil
		}
		var buf [32]int
		var order []int
		if len(t.Keys) <= len(buf) {
			order = sortedOrder(buf[:len(t.Keys)], t.Keys)
		} else {
			order = SortedOrder(t.Keys)
		}
		dst = append(dst, '{')
		for i, idx := range order {
			if i > 0 {
				dst = append(dst, ',')
			}
			dst = AppendString(dst, t.Keys[idx])
			dst = append(dst, ':')
			var err error
			if dst, err = Append(dst, t.Vals[idx]); err != nil {
				return dst, err
			}
		}
		return append(dst, '}'), nil
	default:
		return dst, &Error{"WrongType", fmt.Sprintf("cannot canonicalize %T", v)}
	}
}

// SortedOrder returns the indices of names in canonical member order: by
// UTF-16 code units, unsigned, a prefix first.
func SortedOrder(names []string) []int {
	return sortedOrder(make([]int, len(names)), names)
}

// sortedOrder fills order (of len(names)) with the canonical member order.
func sortedOrder(order []int, names []string) []int {
	for i := range order {
		order[i] = i
	}
	if len(names) <= 32 {
		// Insertion sort: payloads have a few dozen members at most.
		for i := 1; i < len(order); i++ {
			for j := i; j > 0 && LessUTF16(names[order[j]], names[order[j-1]]); j-- {
				order[j], order[j-1] = order[j-1], order[j]
			}
		}
		return order
	}
	sort.Slice(order, func(a, b int) bool { return LessUTF16(names[order[a]], names[order[b]]) })
	return order
}

// LessUTF16 compares two valid UTF-8 texts as sequences of UTF-16 code units.
func LessUTF16(a, b string) bool {
	i, j := 0, 0
	for i < len(a) && j < len(b) {
		ca, cb := a[i], b[j]
		if ca < utf8.RuneSelf && cb < utf8.RuneSelf {
			if ca != cb {
				return ca < cb
			}
			i++
			j++
			continue
		}
		ra, na := utf8.DecodeRuneInString(a[i:])
		rb, nb := utf8.DecodeRuneInString(b[j:])
		if ra != rb {
			return unitKey(ra) < unitKey(rb)
		}
		i += na
		j += nb
	}
	return len(a)-i < len(b)-j
}

// unitKey maps a code point to a value that orders like its UTF-16 units:
// a character above U+FFFF begins with a lead surrogate (D800..DBFF), so it
// sorts after U+D7FF and before U+E000; among themselves supplementary
// characters keep code-point order.
func unitKey(r rune) rune {
	switch {
	case r > 0xFFFF:
		return 0xD800 + (r - 0x10000)
	case r >= 0xE000:
		return r + 0x100000
	default:
		return r
	}
}

const hexDigits = "0123456789abcdef"

// AppendString appends the canonical form of a text.
func AppendString(dst []byte, s string) []byte {
	dst = append(dst, '"')
	start := 0
	for i := 0; i < len(s); {
		c := s[i]
		if c >= 0x20 && c != '"' && c != '\\' && c != 0xE2 {
			i++
			continue
		}
		if c == 0xE2 {
			// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
			if i+2 < len(s) && s[i+1] == 0x80 && (s[i+2] == 0xA8 || s[i+2] == 0xA9) {
				dst = append(dst, s[start:i]...)
				if s[i+2] == 0xA8 {
					dst = append(dst, `\u2028`...)
				} else {
					dst = append(dst, `\u2029`...)
				}
				i += 3
				start = i
				continue
			}
			i++
			continue
		}
		dst = append(dst, s[start:i]...)
		switch c {
		case '"':
			dst = append(dst, '\\', '"')
		case '\\':
			dst = append(dst, '\\', '\\')
		case '\b':
			dst = append(dst, '\\', 'b')
		case '\f':
			dst = append(dst, '\\', 'f')
		case '\n':
			dst = append(dst, '\\', 'n')
		case '\r':
			dst = append(dst, '\\', 'r')
		case '\t':
			dst = append(dst, '\\', 't')
		default:
			dst = append(dst, '\\', 'u', '0', '0', hexDigits[c>>4], hexDigits[c&0xF])
		}
		i++
		start = i
	}
	dst = append(dst, s[start:]...)
	return append(dst, '"')
}

// AppendFloat appends a double as RFC 8785 (ECMAScript Number::toString)
// writes it.
func AppendFloat(dst []byte, f float64) ([]byte, error) {
	if math.IsNaN(f) || math.IsInf(f, 0) {
		return dst, &Error{"InvalidInput", "non-finite numbers are not allowed in canonical JSON"}
	}
	if f == 0 {
		return append(dst, '0'), nil
	}
	if f < 0 {
		dst = append(dst, '-')
		f = -f
	}
	// Shortest round-tripping digits in the form d.ddde±x.
	var tmp [32]byte
	e := strconv.AppendFloat(tmp[:0], f, 'e', -1, 64)
	mant := e
	exp := 0
	for i, c := range e {
		if c == 'e' {
			mant = e[:i]
			x, _ := strconv.Atoi(string(e[i+1:]))
			exp = x
			break
		}
	}
	var digits [24]byte
	k := 0
	for _, c := range mant {
		if c != '.' {
			digits[k] = c
			k++
		}
	}
	ds := digits[:k]
	n := exp + 1 // value = 0.ds * 10^n
	switch {
	case n >= k && n <= 21:
		dst = append(dst, ds...)
		for i := 0; i < n-k; i++ {
			dst = append(dst, '0')
		}
	case n > 0 && n <= 21:
		dst = append(dst, ds[:n]...)
		dst = append(dst, '.')
		dst = append(dst, ds[n:]...)
	case n > -6 && n <= 0:
		dst = append(dst, '0', '.')
		for i := 0; i < -n; i++ {
			dst = append(dst, '0')
		}
		dst = append(dst, ds...)
	default:
		dst = append(dst, ds[0])
		if k > 1 {
			dst = append(dst, '.')
			dst = append(dst, ds[1:]...)
		}
		dst = append(dst, 'e')
		if n-1 >= 0 {
			dst = append(dst, '+')
		} else {
			dst = append(dst, '-')
		}
		x := n - 1
		if x < 0 {
			x = -x
		}
		dst = strconv.AppendInt(dst, int64(x), 10)
	}
	return dst, nil
}

// Span is the byte range [Start, End) of one member's text ("name":value)
// inside an object's canonical form.
type Span struct{ Start, End int }

// AppendWithSpans appends the canonical bytes of an object and returns, for
// each member in the object's own order, the range its text occupies in dst.
func AppendWithSpans(dst []byte, o *Object) ([]byte, []Span, error) {
	spans := make([]Span, len(o.Keys))
	if o.raw != "" {
		base := len(dst)
		for i, s := range o.spans {
			spans[i] = Span{base + s.Start, base + s.End}
		}
		return append(dst, o.raw...), spans, nil
	}
	order := SortedOrder(o.Keys)
	dst = append(dst, '{')
	for i, idx := range order {
		if i > 0 {
			dst = append(dst, ',')
		}
		start := len(dst)
		dst = AppendString(dst, o.Keys[idx])
		dst = append(dst, ':')
		var err error
		if dst, err = Append(dst, o.Vals[idx]); err != nil {
			return dst, nil, err
		}
		spans[idx] = Span{start, len(dst)}
	}
	return append(dst, '}'), spans, nil
}

// ContentIDWithout returns the content id of an object without one member,
// given the object's canonical bytes and that member's span: removing a
// member leaves the order of the others, so its text and one separating
// comma are cut out of the bytes already written.
func ContentIDWithout(prefix string, full []byte, member Span) string {
	start, end := member.Start, member.End
	if full[start-1] == ',' {
		start-- // not the first member: drop the comma before it
	} else if full[end] == ',' {
		end++ // the first of several: drop the comma after it
	}
	h := hashers.Get().(*hasher)
	h.Write(full[:start])
	h.Write(full[end:])
	return hexID(prefix, h)
}
