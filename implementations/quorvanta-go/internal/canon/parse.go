package canon

import (
	"errors"
	"fmt"
	"math"
	"strconv"
	"unicode/utf16"
	"unicode/utf8"
	"unsafe"
)

// maxDepth bounds the nesting of arrays and objects a document may have (the
// reference library's bound, so that no document is read by one and refused
// by the other for its depth alone).
const maxDepth = 512

// Parse reads one JSON text strictly (RFC 8259): white space only around
// tokens, no trailing content, valid UTF-8, no unpaired surrogate escapes and
// no repeated member names (a repeated name is refused rather than resolved,
// so no two readers can see different documents). A number without fraction
// or exponent becomes an Int, every other number a float64.
func Parse(data []byte) (Value, error) {
	// One copy of the whole text: strings without escapes are slices of it.
	p := parser{data: data, src: string(data)}
	p.skipSpace()
	v, err := p.value(0)
	if err != nil {
		return nil, err
	}
	p.skipSpace()
	if p.pos != len(p.data) {
		return nil, p.fail("unexpected content after the JSON value")
	}
	return v, nil
}

// ParseEach reads data exactly as Parse does, except that when the text is
// an array its elements are not gathered: each one is handed to each as soon
// as it is read, in order, and only each decides whether it is kept. It
// returns isArray true and a nil value for an array, else Parse's value. A
// failure of the text is returned as Parse returns it, whatever each was
// given before, so a caller that acts on the elements must let an error
// win over what it found in them.
func ParseEach(data []byte, each func(Value)) (v Value, isArray bool, err error) {
	return parseEach(data, string(data), each)
}

// ParseEachInPlace is ParseEach without the copy of the text: the values
// read share data's bytes, so data must not change while any of them is
// in use. For callers whose values do not outlive the call that reads them
// (a chain checked while it is read).
func ParseEachInPlace(data []byte, each func(Value)) (v Value, isArray bool, err error) {
	return parseEach(data, *(*string)(unsafe.Pointer(&data)), each)
}

func parseEach(data []byte, src string, each func(Value)) (v Value, isArray bool, err error) {
	p := parser{data: data, src: src}
	p.skipSpace()
	if p.pos < len(p.data) && p.data[p.pos] == '[' {
		isArray = true
		err = p.elements(1, each)
	} else {
		v, err = p.value(0)
	}
	if err != nil {
		return nil, isArray, err
	}
	p.skipSpace()
	if p.pos != len(p.data) {
		return nil, isArray, p.fail("unexpected content after the JSON value")
	}
	return v, isArray, nil
}

type parser struct {
	data []byte
	src  string // the same bytes as data
	pos  int
	// canonical tells whether the text of the value read last is its
	// canonical form, so that an object read in one pass keeps its text
	// for canonicalisation. It errs only towards false (the object is then
	// written again, as any built one is).
	canonical bool
	// Stacks of the members, elements and member ranges of the containers
	// being read.
	keys  []string
	vals  []Value
	spans []Span
	fbuf  []byte
	// Blocks the objects read and their member lists are cut from, so a
	// document of many small objects costs a few allocations, not four for
	// each. A block lives as long as any object cut from it.
	objBlock  []Object
	keyBlock  []string
	valBlock  []Value
	spanBlock []Span
}

// blockSize is the number of objects or members in one block.
const blockSize = 128

// newObject is a zero object cut from the parser's block.
func (p *parser) newObject() *Object {
	if len(p.objBlock) == cap(p.objBlock) {
		p.objBlock = make([]Object, 0, blockSize/8)
	}
	p.objBlock = p.objBlock[:len(p.objBlock)+1]
	return &p.objBlock[len(p.objBlock)-1]
}

// cut returns a copy of src held in *block (a new block when it has no
// room); the copy's capacity ends with it, so appending to it never writes
// into the block.
func cut[T any](block *[]T, src []T) []T {
	n := len(src)
	if n > blockSize/4 {
		return append([]T(nil), src...)
	}
	if cap(*block)-len(*block) < n {
		*block = make([]T, 0, blockSize)
	}
	i := len(*block)
	*block = append(*block, src...)
	return (*block)[i : i+n : i+n]
}

func (p *parser) fail(msg string) error {
	return fmt.Errorf("invalid JSON at byte %d: %s", p.pos, msg)
}

// skipSpace skips white space and tells whether there was any.
func (p *parser) skipSpace() bool {
	start := p.pos
	for p.pos < len(p.data) {
		switch p.data[p.pos] {
		case ' ', '\t', '\n', '\r':
			p.pos++
		default:
			return p.pos != start
		}
	}
	return p.pos != start
}

func (p *parser) value(depth int) (Value, error) {
	if p.pos >= len(p.data) {
		return nil, p.fail("unexpected end of input")
	}
	switch c := p.data[p.pos]; {
	case c == '{':
		if depth >= maxDepth {
			return nil, p.fail("nesting too deep")
		}
		return p.object(depth + 1)
	case c == '[':
		if depth >= maxDepth {
			return nil, p.fail("nesting too deep")
		}
		return p.array(depth + 1)
	case c == '"':
		return p.str()
	case c == 't':
		p.canonical = true
		return true, p.literal("true")
	case c == 'f':
		p.canonical = true
		return false, p.literal("false")
	case c == 'n':
		p.canonical = true
		return nil, p.literal("null")
	case c == '-' || (c >= '0' && c <= '9'):
		return p.number()
	default:
		return nil, p.fail("unexpected character")
	}
}

func (p *parser) literal(word string) error {
	if len(p.data)-p.pos < len(word) || string(p.data[p.pos:p.pos+len(word)]) != word {
		return p.fail("invalid literal")
	}
	p.pos += len(word)
	return nil
}

func (p *parser) object(depth int) (Value, error) {
	start := p.pos
	p.pos++ // '{'
	canonical := !p.skipSpace()
	if p.pos < len(p.data) && p.data[p.pos] == '}' {
		p.pos++
		o := &Object{Keys: []string{}, Vals: []Value{}}
		if canonical {
			o.raw = p.src[start:p.pos]
		}
		p.canonical = canonical
		return o, nil
	}
	// Members are gathered on the parser's stacks and copied out once, at
	// their final count.
	base, valBase, spanBase := len(p.keys), len(p.vals), len(p.spans)
	// While the names come in strictly ascending order (as canonical text
	// writes them) none can repeat; once they do not, each is looked up
	// among those before it.
	ascending := true
	var seen map[string]struct{}
	for {
		if p.skipSpace() {
			canonical = false
		}
		if p.pos >= len(p.data) || p.data[p.pos] != '"' {
			return nil, p.fail("expected a member name")
		}
		memberStart := p.pos
		key, err := p.text()
		if err != nil {
			return nil, err
		}
		if !p.canonical {
			canonical = false
		}
		keys := p.keys[base:]
		if ascending && len(keys) > 0 && !LessUTF16(keys[len(keys)-1], key) {
			ascending, canonical = false, false
		}
		if !ascending {
			if len(keys) < 8 {
				for _, k := range keys {
					if k == key {
						return nil, p.fail(fmt.Sprintf("repeated member name %q", key))
					}
				}
			} else {
				if seen == nil {
					seen = make(map[string]struct{}, 2*len(keys))
					for _, k := range keys {
						seen[k] = struct{}{}
					}
				}
				if _, dup := seen[key]; dup {
					return nil, p.fail(fmt.Sprintf("repeated member name %q", key))
				}
				seen[key] = struct{}{}
			}
		}
		if p.skipSpace() {
			canonical = false
		}
		if p.pos >= len(p.data) || p.data[p.pos] != ':' {
			return nil, p.fail("expected ':'")
		}
		p.pos++
		if p.skipSpace() {
			canonical = false
		}
		v, err := p.value(depth)
		if err != nil {
			return nil, err
		}
		if !p.canonical {
			canonical = false
		}
		if canonical {
			p.spans = append(p.spans, Span{memberStart - start, p.pos - start})
		}
		p.keys = append(p.keys, key)
		p.vals = append(p.vals, v)
		done, spaced, err := p.afterElement('}')
		if err != nil {
			return nil, err
		}
		if spaced {
			canonical = false
		}
		if done {
			o := p.newObject()
			o.Keys = cut(&p.keyBlock, p.keys[base:])
			o.Vals = cut(&p.valBlock, p.vals[valBase:])
			if canonical {
				o.raw = p.src[start:p.pos]
				o.spans = cut(&p.spanBlock, p.spans[spanBase:])
			}
			p.keys, p.vals, p.spans = p.keys[:base], clearValues(p.vals, valBase), p.spans[:spanBase]
			p.canonical = canonical
			return o, nil
		}
	}
}

// clearValues truncates a value stack to n, dropping its references so the
// values it held can be collected.
func clearValues(vals []Value, n int) []Value {
	for i := n; i < len(vals); i++ {
		vals[i] = nil
	}
	return vals[:n]
}

func (p *parser) array(depth int) (Value, error) {
	p.pos++ // '['
	canonical := !p.skipSpace()
	if p.pos < len(p.data) && p.data[p.pos] == ']' {
		p.pos++
		p.canonical = canonical
		return []Value{}, nil
	}
	base := len(p.vals)
	for {
		if p.skipSpace() {
			canonical = false
		}
		v, err := p.value(depth)
		if err != nil {
			return nil, err
		}
		if !p.canonical {
			canonical = false
		}
		p.vals = append(p.vals, v)
		done, spaced, err := p.afterElement(']')
		if err != nil {
			return nil, err
		}
		if spaced {
			canonical = false
		}
		if done {
			a := cut(&p.valBlock, p.vals[base:])
			p.vals = clearValues(p.vals, base)
			p.canonical = canonical
			return a, nil
		}
	}
}

// elements reads an array as array does, handing each element to each
// instead of keeping it.
func (p *parser) elements(depth int, each func(Value)) error {
	p.pos++ // '['
	p.skipSpace()
	if p.pos < len(p.data) && p.data[p.pos] == ']' {
		p.pos++
		return nil
	}
	for {
		p.skipSpace()
		v, err := p.value(depth)
		if err != nil {
			return err
		}
		each(v)
		done, _, err := p.afterElement(']')
		if err != nil {
			return err
		}
		if done {
			return nil
		}
	}
}

// afterElement reads what follows a member or an element: a comma (more
// follow) or the container's closing character (done), and tells whether
// white space came before it.
func (p *parser) afterElement(closing byte) (done, spaced bool, err error) {
	spaced = p.skipSpace()
	if p.pos >= len(p.data) {
		return false, spaced, p.fail("unexpected end of input")
	}
	switch p.data[p.pos] {
	case ',':
		p.pos++
		return false, spaced, nil
	case closing:
		p.pos++
		return true, spaced, nil
	default:
		return false, spaced, p.fail("expected ',' or '" + string(closing) + "'")
	}
}

func hex4(b []byte) (rune, bool) {
	var r rune
	for _, c := range b {
		r <<= 4
		switch {
		case c >= '0' && c <= '9':
			r |= rune(c - '0')
		case c >= 'a' && c <= 'f':
			r |= rune(c-'a') + 10
		case c >= 'A' && c <= 'F':
			r |= rune(c-'A') + 10
		default:
			return 0, false
		}
	}
	return r, true
}

func (p *parser) str() (Value, error) {
	s, err := p.text()
	if err != nil {
		return nil, err
	}
	return s, nil
}

// plainByte marks the bytes a string's fast path passes over: printable
// ASCII other than '"' and '\\'.
var plainByte = func() (t [256]bool) {
	for c := 0x20; c < 0x80; c++ {
		t[c] = c != '"' && c != '\\'
	}
	return t
}()

// text reads one string (the parser stands on its opening quote).
func (p *parser) text() (string, error) {
	p.pos++ // opening quote
	start := p.pos
	// Fast path: no escapes, ASCII or valid UTF-8, no control characters.
	// Such a text is canonical unless it holds U+2028 or U+2029 (E2 80 A8,
	// E2 80 A9), which canonical JSON escapes.
	lineSeparator, ascii := false, true
	for p.pos < len(p.data) {
		c := p.data[p.pos]
		if plainByte[c] {
			p.pos++
			continue
		}
		if c == '"' {
			s := p.src[start:p.pos]
			if !ascii && !utf8.ValidString(s) {
				return "", p.fail("invalid UTF-8 in string")
			}
			p.pos++
			p.canonical = !lineSeparator
			return s, nil
		}
		if c == '\\' || c < 0x20 {
			break
		}
		if c >= utf8.RuneSelf {
			ascii = false
		}
		if c == 0xE2 && p.pos+2 < len(p.data) && p.data[p.pos+1] == 0x80 &&
			(p.data[p.pos+2] == 0xA8 || p.data[p.pos+2] == 0xA9) {
			lineSeparator = true
		}
		p.pos++
	}
	// With escapes the text is written again.
	p.canonical = false
	buf := append([]byte(nil), p.data[start:p.pos]...)
	for {
		if p.pos >= len(p.data) {
			return "", p.fail("unterminated string")
		}
		c := p.data[p.pos]
		switch {
		case c == '"':
			if !utf8.Valid(buf) {
				return "", p.fail("invalid UTF-8 in string")
			}
			p.pos++
			return string(buf), nil
		case c < 0x20:
			return "", p.fail("control character in string")
		case c != '\\':
			buf = append(buf, c)
			p.pos++
			continue
		}
		if p.pos+1 >= len(p.data) {
			return "", p.fail("unterminated escape")
		}
		e := p.data[p.pos+1]
		p.pos += 2
		switch e {
		case '"', '\\', '/':
			buf = append(buf, e)
		case 'b':
			buf = append(buf, '\b')
		case 'f':
			buf = append(buf, '\f')
		case 'n':
			buf = append(buf, '\n')
		case 'r':
			buf = append(buf, '\r')
		case 't':
			buf = append(buf, '\t')
		case 'u':
			if p.pos+4 > len(p.data) {
				return "", p.fail("short \\u escape")
			}
			r, ok := hex4(p.data[p.pos : p.pos+4])
			if !ok {
				return "", p.fail("invalid \\u escape")
			}
			p.pos += 4
			if r >= 0xD800 && r <= 0xDBFF {
				if p.pos+6 > len(p.data) || p.data[p.pos] != '\\' || p.data[p.pos+1] != 'u' {
					return "", p.fail("unpaired surrogate in string")
				}
				lo, ok := hex4(p.data[p.pos+2 : p.pos+6])
				if !ok || lo < 0xDC00 || lo > 0xDFFF {
					return "", p.fail("unpaired surrogate in string")
				}
				p.pos += 6
				r = utf16.DecodeRune(r, lo)
			} else if r >= 0xDC00 && r <= 0xDFFF {
				return "", p.fail("unpaired surrogate in string")
			}
			buf = utf8.AppendRune(buf, r)
		default:
			return "", p.fail("invalid escape")
		}
	}
}

var errNumber = errors.New("invalid number")

func (p *parser) number() (Value, error) {
	start := p.pos
	d := p.data
	if d[p.pos] == '-' {
		p.pos++
	}
	digits := p.pos
	if p.pos < len(d) && d[p.pos] == '0' {
		p.pos++
	} else if p.pos < len(d) && d[p.pos] >= '1' && d[p.pos] <= '9' {
		for p.pos < len(d) && d[p.pos] >= '0' && d[p.pos] <= '9' {
			p.pos++
		}
	} else {
		return nil, p.fail(errNumber.Error())
	}
	intEnd := p.pos
	isFloat := false
	if p.pos < len(d) && d[p.pos] == '.' {
		isFloat = true
		p.pos++
		n := p.pos
		for p.pos < len(d) && d[p.pos] >= '0' && d[p.pos] <= '9' {
			p.pos++
		}
		if p.pos == n {
			return nil, p.fail(errNumber.Error())
		}
	}
	if p.pos < len(d) && (d[p.pos] == 'e' || d[p.pos] == 'E') {
		isFloat = true
		p.pos++
		if p.pos < len(d) && (d[p.pos] == '+' || d[p.pos] == '-') {
			p.pos++
		}
		n := p.pos
		for p.pos < len(d) && d[p.pos] >= '0' && d[p.pos] <= '9' {
			p.pos++
		}
		if p.pos == n {
			return nil, p.fail(errNumber.Error())
		}
	}
	text := p.src[start:p.pos]
	if isFloat {
		// The syntax has been checked above. A magnitude beyond the doubles
		// is refused as it is read, wherever it stands (it is no IEEE
		// double); one too small for them reads as zero.
		f, err := strconv.ParseFloat(text, 64)
		if err != nil && !errors.Is(err, strconv.ErrRange) {
			return nil, p.fail(errNumber.Error())
		}
		if math.IsInf(f, 0) {
			p.pos = start
			return nil, p.fail("number out of range")
		}
		var cerr error
		p.fbuf, cerr = AppendFloat(p.fbuf[:0], f)
		p.canonical = cerr == nil && string(p.fbuf) == text
		return f, nil
	}
	if intEnd-digits <= 16 {
		n, err := strconv.ParseInt(text, 10, 64)
		if err == nil && n >= -MaxSafe && n <= MaxSafe {
			// Leading zeros are refused above, so "-0" is the one integer
			// text that is not canonical.
			p.canonical = !(n == 0 && d[start] == '-')
			return Int{N: n}, nil
		}
	}
	// Outside the safe range: canonicalisation refuses it.
	p.canonical = false
	return Int{Out: text}, nil
}
