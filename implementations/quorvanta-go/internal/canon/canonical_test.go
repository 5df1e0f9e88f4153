package canon

import (
	"encoding/hex"
	"fmt"
	"math"
	"math/rand"
	"strconv"
	"strings"
	"testing"
	"unicode/utf8"

	"quorvanta-go/internal/artefacts"
)

func mustParse(t *testing.T, text string) Value {
	t.Helper()
	v, err := Parse([]byte(text))
	if err != nil {
		t.Fatalf("parse %s: %v", text, err)
	}
	return v
}

func canonicalText(t *testing.T, v Value) string {
	t.Helper()
	b, err := Canonical(v)
	if err != nil {
		t.Fatalf("canonical: %v", err)
	}
	return string(b)
}

// The worked forms of doubles, as JSON texts that read as doubles.
var workedForms = []struct{ in, want string }{
	{"1.0", "1"},
	{"-0.0", "0"},
	{"0.000001", "0.000001"},
	{"1.234e-6", "0.000001234"},
	{"1e-7", "1e-7"},
	{"1.5e-7", "1.5e-7"},
	{"5e-324", "5e-324"},
	{"123.456", "123.456"},
	{"1e16", "10000000000000000"},
	{"1e20", "100000000000000000000"},
	{"1152921504606846976.0", "1152921504606847000"},
	{"1e21", "1e+21"},
	{"1.5e21", "1.5e+21"},
}

func TestWorkedFormsOfDoubles(t *testing.T) {
	for _, c := range workedForms {
		v := mustParse(t, c.in)
		if _, ok := v.(float64); !ok {
			t.Fatalf("%s did not read as a double", c.in)
		}
		if got := canonicalText(t, v); got != c.want {
			t.Errorf("%s: got %s, want %s", c.in, got, c.want)
		}
	}
	if f := math.Pow(2, 60); canonicalText(t, f) != "1152921504606847000" {
		t.Errorf("2^60: got %s", canonicalText(t, f))
	}
}

func TestCanonicalFormsAndDigests(t *testing.T) {
	cases := []struct{ in, want string }{
		{`{"b":1,"a":[true,null]}`, `{"a":[true,null],"b":1}`},
		{`{}`, `{}`},
		{`[]`, `[]`},
		{`{"\r":0,"1":0,"a":0,"€":0,"😀":0,"｡":0}`, `{"\r":0,"1":0,"a":0,"€":0,"😀":0,"｡":0}`},
		{`{"｡":0,"😀":0,"€":0,"a":0,"1":0,"\r":0}`, `{"\r":0,"1":0,"a":0,"€":0,"😀":0,"｡":0}`},
		{`{"ab":1,"a":2,"":3}`, `{"":3,"a":2,"ab":1}`},
		{`[9007199254740991,-9007199254740991,-0,5,5.0]`, `[9007199254740991,-9007199254740991,0,5,5]`},
		{`9007199254740992.0`, `9007199254740992`},
		{`"\u2028\u2029\u001f/\u007f\b\f\n\r\t\"\\\u0000é"`, "\"\\u2028\\u2029\\u001f/\x7f\\b\\f\\n\\r\\t\\\"\\\\\\u0000é\""},
		{`{"z":{"y":[{"b":[],"a":{}}]}}`, `{"z":{"y":[{"a":{},"b":[]}]}}`},
	}
	for _, c := range cases {
		if got := canonicalText(t, mustParse(t, c.in)); got != c.want {
			t.Errorf("%s: got %s, want %s", c.in, got, c.want)
		}
	}
	d, _ := Digest(mustParse(t, `{"b":1,"a":[true,null]}`))
	if d != "sha256:51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d" {
		t.Errorf("digest: %s", d)
	}
	d, _ = Digest(&Object{})
	if d != "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a" {
		t.Errorf("empty digest: %s", d)
	}
	id, _ := ContentID("quorvanta:cap", &Object{})
	if id != "quorvanta:cap:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a" {
		t.Errorf("content id: %s", id)
	}
}

func TestCanonicalRefusals(t *testing.T) {
	cases := []struct {
		v    Value
		want string
	}{
		{mustParse(t, `9007199254740992`), "InvalidInput: integer 9007199254740992 is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)"},
		{mustParse(t, `[-123456789012345678901234567890]`), "InvalidInput: integer -123456789012345678901234567890 is outside the RFC 8785 safe range (-9007199254740991..9007199254740991)"},
		{math.Inf(1), "InvalidInput: non-finite numbers are not allowed in canonical JSON"},
		{math.NaN(), "InvalidInput: non-finite numbers are not allowed in canonical JSON"},
		{int(3), "WrongType: cannot canonicalize int"},
	}
	for _, c := range cases {
		_, err := Canonical(c.v)
		if err == nil || err.Error() != c.want {
			t.Errorf("%v: got %v, want %s", c.v, err, c.want)
		}
	}
}

func TestReaderIsStrict(t *testing.T) {
	bad := []string{
		``, ` `, `{"a":1,"a":2}`, `{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":0}`,
		`"\ud800"`, `"\udc00x"`, `"\ud800\u0041"`, "\"\xff\"", "\"a\nb\"", `01`, `1.`, `.5`, `-`, `1e`,
		`+1`, `[1,]`, `{"a":1,}`, `[1] 2`, `tru`, `nul`, `'a'`, "\xef\xbb\xbf{}", `{"a" 1}`, `"\x"`, `NaN`,
		strings.Repeat("[", 1001) + strings.Repeat("]", 1001), `1e400`, `[-1e309]`, `{"a":1` + strings.Repeat("0", 400) + `.0}`,
	}
	for _, text := range bad {
		if v, err := Parse([]byte(text)); err == nil {
			t.Errorf("%q was read as %v", text, v)
		}
	}
	v := mustParse(t, " [1, 1.0, 1e0, -0, \"\\ud83d\\ude00\"] ")
	a := v.([]Value)
	if _, ok := a[0].(Int); !ok {
		t.Error("1 must be an integer")
	}
	for _, i := range []int{1, 2} {
		if _, ok := a[i].(float64); !ok {
			t.Errorf("element %d must be a double", i)
		}
	}
	if a[4] != "😀" {
		t.Errorf("surrogate pair: %q", a[4])
	}
	mustParse(t, strings.Repeat("[", 512)+strings.Repeat("]", 512))
	if _, err := Parse([]byte(strings.Repeat("[", 513) + strings.Repeat("]", 513))); err == nil {
		t.Error("513 nested arrays were read")
	}
	// Too small for the doubles reads as zero; a long token is read whole.
	long := "0." + strings.Repeat("0", 1200) + "1"
	for _, text := range []string{`1e-400`, long, "1." + strings.Repeat("0", 1200)} {
		if _, ok := mustParse(t, text).(float64); !ok {
			t.Errorf("%.20s... must be a double", text)
		}
	}
}

func TestUTF16MemberOrder(t *testing.T) {
	ordered := []string{"", "\x00", "A", "a", "ab", "\u00e9", "\u20ac", "\ud7ff", "\U00010000", "\U0001f600", "\U0010ffff", "\ue000", "\uff61", "\uffff"}
	for i := range ordered {
		for j := range ordered {
			if got := LessUTF16(ordered[i], ordered[j]); got != (i < j) {
				t.Errorf("LessUTF16(%q, %q) = %v", ordered[i], ordered[j], got)
			}
		}
	}
}

// --- differential against the reference writer ----------------------------

type generator struct{ r *rand.Rand }

var runePools = [][]rune{
	[]rune("abcxyzABC019 _-:/.~"),
	{0x00, 0x01, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x1b, 0x1f, '"', '\\', 0x7f},
	{0x80, 0xa0, 0xe9, 0x2028, 0x2029, 0x20ac, 0x3000, 0xd7ff, 0xfeff},
	{0xe000, 0xff61, 0xfffd, 0xffff},
	{0x10000, 0x1f600, 0x1f9ff, 0x10ffff},
}

func (g *generator) text() string {
	n := g.r.Intn(7)
	var b strings.Builder
	for i := 0; i < n; i++ {
		pool := runePools[g.r.Intn(len(runePools))]
		b.WriteRune(pool[g.r.Intn(len(pool))])
	}
	return b.String()
}

func (g *generator) float() float64 {
	switch g.r.Intn(6) {
	case 0:
		for {
			f := math.Float64frombits(g.r.Uint64())
			if !math.IsNaN(f) && !math.IsInf(f, 0) {
				return f
			}
		}
	case 1:
		special := []float64{0, math.Copysign(0, -1), 5e-324, 1e-7, 1e-6, 9.999999999999999e-7, 1e21, 9.999999999999999e20, 1e20, math.MaxFloat64, -math.SmallestNonzeroFloat64, 2.2250738585072014e-308, 0.1, 1.0 / 3, 9007199254740993}
		return special[g.r.Intn(len(special))]
	case 2:
		return float64(g.r.Int63n(1<<53)) * math.Pow(10, float64(g.r.Intn(40)-20))
	case 3:
		return float64(g.r.Int63n(2000000) - 1000000)
	default:
		return (g.r.Float64()*2 - 1) * math.Pow(10, float64(g.r.Intn(60)-30))
	}
}

func (g *generator) integer() Int {
	switch g.r.Intn(8) {
	case 0:
		edges := []int64{0, 1, -1, MaxSafe, -MaxSafe, MaxSafe - 1, 1 << 52}
		return Int{N: edges[g.r.Intn(len(edges))]}
	case 1:
		if g.r.Intn(10) == 0 {
			outs := []string{"9007199254740992", "-9007199254740992", "100000000000000000"}
			return Int{Out: outs[g.r.Intn(len(outs))]}
		}
		return Int{N: g.r.Int63n(2*MaxSafe+1) - MaxSafe}
	default:
		return Int{N: g.r.Int63n(20001) - 10000}
	}
}

func (g *generator) value(depth int) Value {
	k := g.r.Intn(10)
	if depth >= 4 && k >= 7 {
		k = g.r.Intn(7)
	}
	switch k {
	case 0:
		return nil
	case 1:
		return g.r.Intn(2) == 0
	case 2, 3:
		return g.text()
	case 4:
		return g.integer()
	case 5, 6:
		return g.float()
	case 7, 8:
		n := g.r.Intn(5)
		o := &Object{}
		for i := 0; i < n; i++ {
			name := g.text()
			if !o.Has(name) {
				o.Set(name, g.value(depth+1))
			}
		}
		return o
	default:
		a := make([]Value, g.r.Intn(5))
		for i := range a {
			a[i] = g.value(depth + 1)
		}
		return a
	}
}

// write emits a JSON text of v in a non-canonical but faithful form:
// insertion member order, random white space, random \u escapes, every
// double with an exponent so that it reads back as a double.
func (g *generator) write(b *strings.Builder, v Value) {
	space := func() {
		if g.r.Intn(4) == 0 {
			b.WriteString([]string{" ", "\n", "\t", "\r\n "}[g.r.Intn(4)])
		}
	}
	space()
	switch t := v.(type) {
	case nil:
		b.WriteString("null")
	case bool:
		b.WriteString(strconv.FormatBool(t))
	case Int:
		if t.Out != "" {
			b.WriteString(t.Out)
		} else {
			b.WriteString(strconv.FormatInt(t.N, 10))
		}
	case float64:
		b.WriteString(strconv.FormatFloat(t, 'e', -1, 64))
	case string:
		g.writeText(b, t)
	case []Value:
		b.WriteByte('[')
		for i, e := range t {
			if i > 0 {
				b.WriteByte(',')
			}
			g.write(b, e)
		}
		b.WriteByte(']')
	case *Object:
		b.WriteByte('{')
		for i, k := range t.Keys {
			if i > 0 {
				b.WriteByte(',')
			}
			space()
			g.writeText(b, k)
			space()
			b.WriteByte(':')
			g.write(b, t.Vals[i])
		}
		b.WriteByte('}')
	}
	space()
}

func (g *generator) writeText(b *strings.Builder, s string) {
	b.WriteByte('"')
	for _, r := range s {
		switch {
		case r == '"' || r == '\\':
			b.WriteByte('\\')
			b.WriteRune(r)
		case r < 0x20 || g.r.Intn(5) == 0:
			if r > 0xffff {
				hi, lo := (r-0x10000)>>10+0xd800, (r-0x10000)&0x3ff+0xdc00
				fmt.Fprintf(b, "\\u%04x\\u%04X", hi, lo)
			} else {
				fmt.Fprintf(b, "\\u%04x", r)
			}
		default:
			b.WriteRune(r)
		}
	}
	b.WriteByte('"')
}

func expectedHex(v Value) string {
	c, err := Canonical(v)
	if err != nil {
		return "error"
	}
	return hex.EncodeToString(c)
}

func TestMatchesReferenceWriterOnWorkedForms(t *testing.T) {
	texts := []string{}
	for _, c := range workedForms {
		texts = append(texts, c.in)
	}
	texts = append(texts,
		`{"b":1,"a":[true,null]}`, `{}`, `[]`,
		`{"\r":0,"1":0,"a":0,"€":0,"😀":0,"｡":0}`,
		`9007199254740991`, `-9007199254740991`, `9007199254740992`, `9007199254740992.0`,
		`"\u2028"`, `"\u001f"`, `"/"`, "\"\x7f\"", `5`, `5.0`,
		`1e-400`, `-1e-400`, `2.4703282292062328e-324`, `1.7976931348623157e308`, `0.1`, `1e-6`, `9.999999999999999e-7`)
	lines := artefacts.Canonical(t, []byte("["+strings.Join(texts, ",")+"]"))
	if len(lines) != len(texts) {
		t.Fatalf("reference gave %d lines for %d values", len(lines), len(texts))
	}
	for i, text := range texts {
		if want := expectedHex(mustParse(t, text)); lines[i] != want {
			t.Errorf("%s: reference %s, here %s", text, lines[i], want)
		}
	}
}

func TestMatchesReferenceWriterOnSeededRandomValues(t *testing.T) {
	g := &generator{r: rand.New(rand.NewSource(20261216))}
	const count = 2000
	values := make([]Value, count)
	var b strings.Builder
	b.WriteByte('[')
	for i := range values {
		if i > 0 {
			b.WriteByte(',')
		}
		values[i] = g.value(0)
		g.write(&b, values[i])
	}
	b.WriteByte(']')
	// The text written must read back as the same value here.
	back, err := Parse([]byte(b.String()))
	if err != nil {
		t.Fatal(err)
	}
	lines := artefacts.Canonical(t, []byte(b.String()))
	if len(lines) != count {
		t.Fatalf("reference gave %d lines for %d values", len(lines), count)
	}
	errorsSeen, mismatches := 0, 0
	for i, v := range values {
		want := expectedHex(v)
		if got := expectedHex(back.([]Value)[i]); got != want {
			t.Fatalf("value %d does not read back: %s vs %s", i, got, want)
		}
		if want == "error" {
			errorsSeen++
		}
		if lines[i] != want {
			mismatches++
			if mismatches <= 5 {
				one := &strings.Builder{}
				g.write(one, v)
				ref, _ := hex.DecodeString(lines[i])
				here, _ := hex.DecodeString(want)
				t.Errorf("value %d %s:\n reference %q\n here      %q", i, one.String(), ref, here)
			}
		}
	}
	if mismatches > 0 {
		t.Errorf("%d of %d values differ from the reference writer", mismatches, count)
	}
	if errorsSeen == 0 || errorsSeen > count/5 {
		t.Errorf("%d refused values: the generator should exercise refusals a little", errorsSeen)
	}
	if !utf8.ValidString(b.String()) {
		t.Error("generated text is not UTF-8")
	}
}

func TestContentIDWithoutMatchesRebuilding(t *testing.T) {
	g := &generator{r: rand.New(rand.NewSource(7))}
	checked := 0
	for i := 0; i < 3000; i++ {
		o, ok := g.value(0).(*Object)
		if !ok || o.Len() == 0 {
			continue
		}
		full, spans, err := AppendWithSpans(nil, o)
		if err != nil {
			continue
		}
		if plain, _ := Canonical(o); string(plain) != string(full) {
			t.Fatalf("AppendWithSpans differs from Canonical: %q vs %q", full, plain)
		}
		for m, name := range o.Keys {
			want, _ := ContentID("p", o.Without(name))
			if got := ContentIDWithout("p", full, spans[m]); got != want {
				t.Fatalf("without %q of %q: %s, want %s", name, full, got, want)
			}
			checked++
		}
	}
	if checked < 500 {
		t.Fatalf("only %d members checked", checked)
	}
}

// An object read from text keeps that text for canonicalisation only when
// the text is exactly the canonical form: the result is always that of
// writing the value again.
func TestParsedTextReusedOnlyWhenCanonical(t *testing.T) {
	check := func(t *testing.T, text string) *Object {
		t.Helper()
		v := mustParse(t, text)
		got, errGot := Canonical(v)
		want, errWant := Canonical(Clone(v)) // a copy keeps no text
		if (errGot == nil) != (errWant == nil) || string(got) != string(want) {
			t.Fatalf("%s: canonical %q (%v), written again %q (%v)", text, got, errGot, want, errWant)
		}
		o, ok := v.(*Object)
		if !ok || errWant != nil {
			return nil
		}
		full, spans, _ := AppendWithSpans([]byte("prefix"), o)
		again, spansAgain, _ := AppendWithSpans([]byte("prefix"), Clone(o).(*Object))
		if string(full) != string(again) || fmt.Sprint(spans) != fmt.Sprint(spansAgain) {
			t.Fatalf("%s: spans %v of %q, written again %v of %q", text, spans, full, spansAgain, again)
		}
		return o
	}
	cases := []struct {
		text  string
		reuse bool
	}{
		{`{"a":1,"b":[true,null,"x"],"c":{"d":-2}}`, true},
		{`{}`, true},
		{`{"a":1.5,"b":1e+21,"c":-0.001}`, true},
		{`{"a": 1}`, false},
		{` {"a":1} `, true}, // white space outside the object is no part of it
		{`{"a":1 ,"b":2}`, false},
		{`{"a":[1, 2]}`, false},
		{`{"b":1,"a":2}`, false},
		{`{"a":-0}`, false},
		{`{"a":1.0}`, false},
		{`{"a":1E2}`, false},
		{`{"a":1e2}`, false},
		{`{"a":100}`, true},
		{`{"a":"\n"}`, false},
		{`{"a":"\u0041"}`, false},
		{`{"\u0061":1}`, false},
		{"{\"a\":\"\u2028\"}", false},
		{"{\"\u2029\":1}", false},
		{`{"a":9007199254740992}`, false},
		{`{"a":{"c":1,"b":2}}`, false},
		{`{"a":{"b":2},"c":{"e":[{"f":1, "g":2}]}}`, false},
		{"{\"\uffff\":1,\"\U0001F600\":2}", false}, // UTF-16 order: the emoji first
		{"{\"\U0001F600\":2,\"\uffff\":1}", true},
	}
	for _, c := range cases {
		o := check(t, c.text)
		if o != nil && (o.raw != "") != c.reuse {
			t.Errorf("%s: text kept %v, want %v", c.text, o.raw != "", c.reuse)
		}
	}
	// Random values, written in the generator's own (often non-canonical)
	// form and in canonical form.
	g := &generator{r: rand.New(rand.NewSource(11))}
	reused := 0
	for i := 0; i < 2000; i++ {
		v := g.value(0)
		var b strings.Builder
		g.write(&b, v)
		check(t, b.String())
		if text, err := Canonical(v); err == nil {
			if o := check(t, string(text)); o != nil && o.raw != "" {
				reused++
			}
		}
	}
	if reused == 0 {
		t.Error("no canonical object text was kept")
	}
	// Set forgets the text.
	o := mustParse(t, `{"a":1,"b":2}`).(*Object)
	o.Set("b", Int{N: 3})
	if got, _ := Canonical(o); string(got) != `{"a":1,"b":3}` {
		t.Errorf("after Set: %s", got)
	}
}

// Values read together share storage blocks; changing one (as fixtures do
// with Set) leaves the others as read, and reading in place or element by
// element gives the values Parse gives.
func TestValuesReadTogetherStayApart(t *testing.T) {
	const text = `[{"a":1,"b":[true,"x"]},{"c":"y"},[{"d":null}],"z"]`
	whole := mustParse(t, text).([]Value)
	first := whole[0].(*Object)
	first.Set("e", "new")
	first.Set("a", Int{N: 2})
	inner := first.Vals[1].([]Value)
	inner[0] = false
	// Written again, not taken from the text read.
	got, err := Canonical(Clone(whole))
	if want := `[{"a":2,"b":[false,"x"],"e":"new"},{"c":"y"},[{"d":null}],"z"]`; err != nil || string(got) != want {
		t.Fatalf("after changes: %s (%v), want %s", got, err, want)
	}
	for _, parse := range []func([]byte, func(Value)) (Value, bool, error){ParseEach, ParseEachInPlace} {
		var each []Value
		v, isArray, err := parse([]byte(text), func(e Value) { each = append(each, e) })
		got, _ := Canonical(each)
		if v != nil || !isArray || err != nil || string(got) != text {
			t.Fatalf("element by element: %s, %v %v %v", got, v, isArray, err)
		}
	}
	v, isArray, err := ParseEachInPlace([]byte(` {"k":"v"} `), func(Value) { t.Fatal("not an array") })
	if got, _ := Canonical(v); isArray || err != nil || string(got) != `{"k":"v"}` {
		t.Fatalf("no array: %s, %v %v", got, isArray, err)
	}
}
