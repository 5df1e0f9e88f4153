// Package canon holds the JSON value model of the verifier, a strict JSON
// reader that keeps integers and floating-point numbers apart, and the
// canonical byte form (sorted members, ECMAScript numbers, minimal escapes,
// plus U+2028 and U+2029 escaped) over which every digest and signature is
// computed.
//
// Values are immutable once parsed; every function here may be called from
// any number of goroutines at once.
package canon

// A Value is one of: nil (null), bool, string, Int, float64, []Value or
// *Object.
type Value interface{}

// Int is a JSON number written without fraction or exponent. Integers inside
// the safe range carry their value in N; an integer outside it keeps its
// decimal text in Out (and N is zero), so that canonicalisation can refuse it
// with its exact digits.
type Int struct {
	N   int64
	Out string
}

// MaxSafe is the largest integer magnitude that canonical JSON accepts.
const MaxSafe = 9007199254740991

// InSafeRange reports whether the integer is inside the canonical range.
func (i Int) InSafeRange() bool { return i.Out == "" }

// Object is a JSON object that keeps its members in the order written.
//
// An object read by Parse whose text was already canonical remembers that
// text (and where each member lies in it), so canonicalising it copies the
// text instead of writing it again. Set forgets it; a parsed object, like
// every parsed value, is otherwise never changed.
type Object struct {
	Keys []string
	Vals []Value

	raw   string // the canonical text as read, or ""
	spans []Span // with raw: each member's range in it, in Keys order
}

// NewObject builds an object from alternating names and values.
func NewObject(pairs ...interface{}) *Object {
	o := &Object{}
	for i := 0; i+1 < len(pairs); i += 2 {
		o.Set(pairs[i].(string), pairs[i+1])
	}
	return o
}

// Len is the number of members.
func (o *Object) Len() int { return len(o.Keys) }

// Get returns the member's value and whether the member is present.
func (o *Object) Get(name string) (Value, bool) {
	for i, k := range o.Keys {
		if k == name {
			return o.Vals[i], true
		}
	}
	return nil, false
}

// Has reports whether the member is present.
func (o *Object) Has(name string) bool {
	_, ok := o.Get(name)
	return ok
}

// TextLen is the length of the object's canonical text when it is known
// without writing it (the object was read as canonical text), else 0.
func (o *Object) TextLen() int { return len(o.raw) }

// Text is the object's canonical text and each member's range in it (in
// Keys order) when they are known without writing them, else "" and nil.
// The ranges are shared: callers must not change them.
func (o *Object) Text() (string, []Span) { return o.raw, o.spans }

// Set replaces the member's value, or appends the member when absent.
func (o *Object) Set(name string, v Value) {
	o.raw, o.spans = "", nil
	for i, k := range o.Keys {
		if k == name {
			o.Vals[i] = v
			return
		}
	}
	o.Keys = append(o.Keys, name)
	o.Vals = append(o.Vals, v)
}

// Without returns a shallow copy of the object without the named members.
func (o *Object) Without(names ...string) *Object {
	c := &Object{Keys: make([]string, 0, len(o.Keys)), Vals: make([]Value, 0, len(o.Vals))}
outer:
	for i, k := range o.Keys {
		for _, n := range names {
			if k == n {
				continue outer
			}
		}
		c.Keys = append(c.Keys, k)
		c.Vals = append(c.Vals, o.Vals[i])
	}
	return c
}

// Clone returns a deep copy of a value.
func Clone(v Value) Value {
	switch t := v.(type) {
	case []Value:
		c := make([]Value, len(t))
		for i, e := range t {
			c[i] = Clone(e)
		}
		return c
	case *Object:
		c := &Object{Keys: append([]string(nil), t.Keys...), Vals: make([]Value, len(t.Vals))}
		for i, e := range t.Vals {
			c.Vals[i] = Clone(e)
		}
		return c
	default:
		return v
	}
}
