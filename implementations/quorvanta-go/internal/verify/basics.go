// Package verify holds the verification side of the protocol: signed
// envelopes, capabilities against their request, receipt chains, policy
// bundles and the current version of a policy. Every check fails closed: the
// first failed test ends the call with a Failure that names the reason.
//
// All functions are pure over their arguments and safe for concurrent use.
package verify

import (
	"encoding/base64"
	"fmt"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"

	"quorvanta-go/internal/canon"
)

// Failure is a refusal: Kind is the error kind ("InvalidInput",
// "PermissionDenied", "WrongType", "MissingField", "NotFound") and Msg the
// reason.
type Failure struct {
	Kind string
	Msg  string
}

func (f *Failure) Error() string { return f.Kind + ": " + f.Msg }

func invalid(msg string) error { return &Failure{"InvalidInput", msg} }
func denied(msg string) error  { return &Failure{"PermissionDenied", msg} }

// fromCanon turns a canonicalisation failure into a Failure of the same kind.
func fromCanon(err error) error {
	if ce, ok := err.(*canon.Error); ok {
		return &Failure{ce.Kind, ce.Msg}
	}
	return invalid(err.Error())
}

// Known obligation names.
var knownObligations = map[string]bool{
	"logAuditEvent":     true,
	"preserveEvidence":  true,
	"emitActionReceipt": true,
}

// isSpace reports the white-space characters that make a text blank.
func isSpace(r rune) bool {
	switch {
	case r == ' ' || (r >= '\t' && r <= '\r'):
		return true
	case r >= 0x1C && r <= 0x1F:
		return true
	case r == 0x85 || r == 0xA0 || r == 0x1680:
		return true
	case r >= 0x2000 && r <= 0x200A:
		return true
	case r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000:
		return true
	}
	return false
}

// IsBlank reports whether a text is empty or only white space.
func IsBlank(s string) bool { return isBlank(s) }

func isBlank(s string) bool {
	for _, r := range s {
		if !isSpace(r) {
			return false
		}
	}
	return true
}

// nonBlankText reports whether v is a text with a non-white-space character.
func nonBlankText(v canon.Value) bool {
	s, ok := v.(string)
	return ok && !isBlank(s)
}

// isDigestText reports "sha256:" followed by exactly 64 of 0-9 and a-f.
func isDigestText(v canon.Value) bool {
	s, ok := v.(string)
	if !ok || len(s) != 71 || !strings.HasPrefix(s, "sha256:") {
		return false
	}
	for i := 7; i < len(s); i++ {
		c := s[i]
		if !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
			return false
		}
	}
	return true
}

// intIn reports an integer (never a boolean or a fraction) from lo to hi.
func intIn(v canon.Value, lo, hi int64) bool {
	i, ok := v.(canon.Int)
	return ok && i.InSafeRange() && i.N >= lo && i.N <= hi
}

// textArray returns the elements of v when it is an array of texts.
func textArray(v canon.Value) ([]string, bool) {
	a, ok := v.([]canon.Value)
	if !ok {
		return nil, false
	}
	out := make([]string, len(a))
	for i, e := range a {
		s, ok := e.(string)
		if !ok {
			return nil, false
		}
		out[i] = s
	}
	return out, true
}

// nonBlankTextList: a non-empty array whose elements are non-blank texts.
func nonBlankTextList(v canon.Value) bool {
	l, ok := textArray(v)
	if !ok || len(l) == 0 {
		return false
	}
	for _, s := range l {
		if isBlank(s) {
			return false
		}
	}
	return true
}

// TrustSet is a set of key ids; a nil *TrustSet tests nothing, an empty one
// trusts nobody.
type TrustSet map[string]struct{}

// NewTrustSet builds a set from key ids.
func NewTrustSet(ids []string) TrustSet {
	t := make(TrustSet, len(ids))
	for _, id := range ids {
		t[id] = struct{}{}
	}
	return t
}

// Holds reports whether v is a text in the set.
func (t TrustSet) Holds(v canon.Value) bool {
	s, ok := v.(string)
	if !ok {
		return false
	}
	_, in := t[s]
	return in
}

// --- base64url -------------------------------------------------------------

// DecodeBase64URL decodes strict unpadded base64url: only the alphabet, a
// decodable length and the one canonical text of the bytes.
func DecodeBase64URL(s string) ([]byte, error) {
	if s == "" {
		return nil, invalid("invalid base64url encoding")
	}
	for i := 0; i < len(s); i++ {
		if base64URLValue[s[i]] < 0 {
			return nil, invalid("invalid base64url encoding")
		}
	}
	if len(s)%4 == 1 {
		return nil, invalid("invalid base64url encoding")
	}
	// The alphabet and the length are checked, so the text decodes. Its one
	// canonical text is the one whose last character carries no bits past
	// the bytes (re-encoding the bytes writes those bits as zero).
	out := make([]byte, 0, len(s)*3/4)
	var acc uint32
	for i := 0; i < len(s); i++ {
		acc = acc<<6 | uint32(base64URLValue[s[i]])
		if i%4 == 3 {
			out = append(out, byte(acc>>16), byte(acc>>8), byte(acc))
			acc = 0
		}
	}
	switch len(s) % 4 {
	case 2:
		if acc&0xF != 0 {
			return nil, invalid("non-canonical base64url encoding")
		}
		out = append(out, byte(acc>>4))
	case 3:
		if acc&0x3 != 0 {
			return nil, invalid("non-canonical base64url encoding")
		}
		out = append(out, byte(acc>>10), byte(acc>>2))
	}
	return out, nil
}

// base64URLValue maps each byte to its value in the unpadded base64url
// alphabet, or -1.
var base64URLValue = func() (t [256]int8) {
	const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
	for i := range t {
		t[i] = -1
	}
	for i := 0; i < len(alphabet); i++ {
		t[alphabet[i]] = int8(i)
	}
	return t
}()

// EncodeBase64URL encodes unpadded base64url.
func EncodeBase64URL(b []byte) string { return base64.RawURLEncoding.EncodeToString(b) }

// --- timestamps ------------------------------------------------------------

// Instant is a moment in microseconds since the Unix epoch, UTC.
type Instant int64

// Now is the current UTC time at microsecond precision.
func Now() Instant { return Instant(time.Now().UnixMicro()) }

// FromTime converts a time.Time.
func FromTime(t time.Time) Instant { return Instant(t.UnixMicro()) }

// Format writes the instant as YYYY-MM-DDTHH:MM:SS[.ffffff]Z.
func (i Instant) Format() string {
	t := time.UnixMicro(int64(i)).UTC()
	s := fmt.Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", t.Year(), int(t.Month()), t.Day(), t.Hour(), t.Minute(), t.Second())
	if us := t.Nanosecond() / 1000; us != 0 {
		s += fmt.Sprintf(".%06d", us)
	}
	return s + "Z"
}

func digitsAt(s string, pos, n int) (int, bool) {
	if pos+n > len(s) {
		return 0, false
	}
	v := 0
	for i := pos; i < pos+n; i++ {
		if s[i] < '0' || s[i] > '9' {
			return 0, false
		}
		v = v*10 + int(s[i]-'0')
	}
	return v, true
}

// ParseTime reads a timestamp: YYYY-MM-DD, one separator character, HH[:MM[:SS]]
// with an optional fraction ("." or "," and digits, the first six kept), then
// an offset (+HH:MM, +HHMM or +HH; every "Z" stands for +00:00). A text
// without an offset is refused.
func ParseTime(v canon.Value) (Instant, error) {
	text, ok := v.(string)
	if !ok {
		return 0, &Failure{"WrongType", "a timestamp must be a string"}
	}
	s := strings.ReplaceAll(text, "Z", "+00:00")
	bad := func() (Instant, error) {
		return 0, invalid("invalid timestamp " + strconv.Quote(text))
	}
	year, ok1 := digitsAt(s, 0, 4)
	month, ok2 := digitsAt(s, 5, 2)
	day, ok3 := digitsAt(s, 8, 2)
	if !ok1 || !ok2 || !ok3 || s[4] != '-' || s[7] != '-' {
		return bad()
	}
	if month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || year < 1 {
		return bad()
	}
	if len(s) == 10 {
		return 0, invalid("timestamps must include a timezone")
	}
	// One separator character (any code point), then the time.
	pos := 10
	_, w := decodeRune(s[pos:])
	pos += w
	hour, ok := digitsAt(s, pos, 2)
	if !ok {
		return bad()
	}
	pos += 2
	minute, second, micro := 0, 0, 0
	if pos < len(s) && s[pos] == ':' {
		if minute, ok = digitsAt(s, pos+1, 2); !ok {
			return bad()
		}
		pos += 3
		if pos < len(s) && s[pos] == ':' {
			if second, ok = digitsAt(s, pos+1, 2); !ok {
				return bad()
			}
			pos += 3
			if pos < len(s) && (s[pos] == '.' || s[pos] == ',') {
				pos++
				n := 0
				for pos < len(s) && s[pos] >= '0' && s[pos] <= '9' {
					if n < 6 {
						micro = micro*10 + int(s[pos]-'0')
					}
					n++
					pos++
				}
				if n == 0 {
					return bad()
				}
				for ; n < 6; n++ {
					micro *= 10
				}
			}
		}
	}
	if hour > 23 || minute > 59 || second > 59 {
		return bad()
	}
	if pos == len(s) {
		return 0, invalid("timestamps must include a timezone")
	}
	sign := 0
	switch s[pos] {
	case '+':
		sign = 1
	case '-':
		sign = -1
	default:
		return bad()
	}
	pos++
	oh, ok := digitsAt(s, pos, 2)
	if !ok {
		return bad()
	}
	pos += 2
	om := 0
	if pos < len(s) {
		if s[pos] == ':' {
			pos++
		}
		if om, ok = digitsAt(s, pos, 2); !ok {
			return bad()
		}
		pos += 2
	}
	if pos != len(s) || oh > 23 || om > 59 {
		return bad()
	}
	t := time.Date(year, time.Month(month), day, hour, minute, second, micro*1000, time.UTC)
	offset := time.Duration(sign) * (time.Duration(oh)*time.Hour + time.Duration(om)*time.Minute)
	// Only instants the text form can write: years 0001 to 9999 in UTC.
	if utc := t.Add(-offset); utc.Year() >= 1 && utc.Year() <= 9999 {
		return FromTime(utc), nil
	}
	return bad()
}

func decodeRune(s string) (rune, int) { return utf8.DecodeRuneInString(s) }

func daysIn(year, month int) int {
	switch month {
	case 4, 6, 9, 11:
		return 30
	case 2:
		if year%4 == 0 && (year%100 != 0 || year%400 == 0) {
			return 29
		}
		return 28
	}
	return 31
}

// --- glob match ------------------------------------------------------------

// GlobMatch matches a whole text against a pattern: "*" any run, "?" any one
// character, "[seq]" one character of the set, "[!seq]" one not in it (ranges
// allowed), every other character itself. Case-sensitive, no escapes.
func GlobMatch(pattern, text string) bool {
	p := []rune(pattern)
	t := []rune(text)
	pi, ti := 0, 0
	starP, starT := -1, 0
	for ti < len(t) {
		if pi < len(p) && p[pi] == '*' {
			starP, starT = pi, ti
			pi++
			continue
		}
		if pi < len(p) {
			if n, ok := matchOne(p, pi, t[ti]); ok {
				pi += n
				ti++
				continue
			}
		}
		if starP < 0 {
			return false
		}
		pi = starP + 1
		starT++
		ti = starT
	}
	for pi < len(p) && p[pi] == '*' {
		pi++
	}
	return pi == len(p)
}

// matchOne tests one pattern item at p[i] against c, returning the item's
// length in the pattern.
func matchOne(p []rune, i int, c rune) (int, bool) {
	switch p[i] {
	case '?':
		return 1, true
	case '[':
		j := i + 1
		negate := false
		if j < len(p) && p[j] == '!' {
			negate = true
			j++
		}
		// A "]" right after "[" or "[!" belongs to the set.
		k := j
		if k < len(p) && p[k] == ']' {
			k++
		}
		for k < len(p) && p[k] != ']' {
			k++
		}
		if k >= len(p) {
			// No closing bracket: the "[" is an ordinary character.
			return 1, c == '['
		}
		in := false
		for m := j; m < k; m++ {
			if m+2 < k && p[m+1] == '-' {
				if p[m] <= c && c <= p[m+2] {
					in = true
				}
				m += 2
				continue
			}
			if p[m] == c {
				in = true
			}
		}
		return k - i + 1, in != negate
	default:
		return 1, p[i] == c
	}
}
