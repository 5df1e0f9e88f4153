package verify

import (
	"bytes"
	"crypto/ed25519"
	"encoding/base64"
	"errors"
	"fmt"
	"math/rand"
	"strconv"
	"strings"
	"testing"

	"quorvanta-go/internal/canon"
)

func written(err error) string {
	if err == nil {
		return "no error"
	}
	return err.Error()
}

func parse(t *testing.T, text string) canon.Value {
	t.Helper()
	v, err := canon.Parse([]byte(text))
	if err != nil {
		t.Fatal(err)
	}
	return v
}

func TestStrictBase64URL(t *testing.T) {
	cases := []struct{ in, want string }{
		{"AAEC", "no error"},
		{"AAE", "no error"},
		{"", "InvalidInput: invalid base64url encoding"},
		{"AAE=", "InvalidInput: invalid base64url encoding"},
		{"AA+/", "InvalidInput: invalid base64url encoding"},
		{"AA\nE", "InvalidInput: invalid base64url encoding"},
		{"AAAAA", "InvalidInput: invalid base64url encoding"},
		{"AAF", "InvalidInput: non-canonical base64url encoding"},
		{"AB", "InvalidInput: non-canonical base64url encoding"},
	}
	for _, c := range cases {
		_, err := DecodeBase64URL(c.in)
		if got := written(err); got != c.want {
			t.Errorf("%q: got %s, want %s", c.in, got, c.want)
		}
	}
}

// Every byte string reads back from its encoding; setting any of the bits
// the last character carries past the bytes makes the text non-canonical.
func TestBase64URLReadsBackEveryLength(t *testing.T) {
	const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
	rng := rand.New(rand.NewSource(7))
	for n := 1; n <= 70; n++ {
		raw := make([]byte, n)
		rng.Read(raw)
		text := base64.RawURLEncoding.EncodeToString(raw)
		got, err := DecodeBase64URL(text)
		if err != nil || !bytes.Equal(got, raw) {
			t.Fatalf("%d bytes %q: got %x, %v", n, text, got, err)
		}
		unused := map[int]int{2: 4, 3: 2}[len(text)%4]
		for bit := 0; bit < unused; bit++ {
			last := strings.IndexByte(alphabet, text[len(text)-1]) ^ 1<<bit
			bad := text[:len(text)-1] + string(alphabet[last])
			if got := written(second(DecodeBase64URL(bad))); got != "InvalidInput: non-canonical base64url encoding" {
				t.Errorf("%q: got %s", bad, got)
			}
		}
	}
}

func second(_ []byte, err error) error { return err }

func TestPublicKeyFromID(t *testing.T) {
	pub, _, _ := ed25519.GenerateKey(nil)
	kid := KeyID(pub)
	if len(kid) != 65 {
		t.Errorf("key id length %d", len(kid))
	}
	mldsa := mldsa65Prefix + EncodeBase64URL(make([]byte, 1952))
	if len(mldsa) != 2625 {
		t.Errorf("ML-DSA-65 key id length %d", len(mldsa))
	}
	cases := []struct{ kid, want string }{
		{kid, "no error"},
		{ed25519Prefix + EncodeBase64URL(make([]byte, 31)), "InvalidInput: invalid Ed25519 public key length"},
		{ed25519Prefix + kid[len(ed25519Prefix):] + "=", "InvalidInput: invalid base64url encoding"},
		{mldsa65Prefix + EncodeBase64URL(make([]byte, 10)), "InvalidInput: invalid ML-DSA-65 public key length"},
		{mldsa, "InvalidInput: unsupported algorithm ML-DSA-65"},
		{"quorvanta:key:rsa:AAAA", "InvalidInput: unsupported key identifier"},
	}
	for _, c := range cases {
		_, err := PublicKeyFromID(c.kid)
		if got := written(err); got != c.want {
			t.Errorf("%.40q: got %s, want %s", c.kid, got, c.want)
		}
	}
}

func TestEnvelopeChecks(t *testing.T) {
	_, priv, _ := ed25519.GenerateKey(nil)
	payload := parse(t, `{"b":[1,2.5,"x"],"a":{"c":null}}`).(*canon.Object)
	env, err := Sign(priv, payload)
	if err != nil {
		t.Fatal(err)
	}
	text, _ := canon.Canonical(env)
	variant := func(edit func(o *canon.Object)) canon.Value {
		v, _ := canon.Parse(text)
		edit(v.(*canon.Object))
		return v
	}
	sig := get(env, "signature").(string)
	flipped := sig[:10] + string("AB"[map[bool]int{true: 1}[sig[10] == 'A']]) + sig[11:]
	cases := []struct {
		name string
		env  canon.Value
		want string
	}{
		{"as signed", variant(func(*canon.Object) {}), "no error"},
		{"extra member ignored", variant(func(o *canon.Object) { o.Set("note", "x") }), "no error"},
		{"members reordered", parse(t, `{"signature":"`+sig+`","payload":{"a":{"c":null},"b":[1,2.5,"x"]},"kid":"`+get(env, "kid").(string)+`","alg":"EdDSA"}`), "no error"},
		{"not an object", parse(t, `[]`), "WrongType: a signed envelope must be an object"},
		{"alg absent", variant(func(o *canon.Object) { *o = *o.Without("alg") }), "InvalidInput: unsupported signature algorithm"},
		{"alg RS256", variant(func(o *canon.Object) { o.Set("alg", "RS256") }), "InvalidInput: unsupported signature algorithm"},
		{"payload an array", variant(func(o *canon.Object) { o.Set("payload", []canon.Value{}) }), "InvalidInput: malformed signed envelope"},
		{"signature absent", variant(func(o *canon.Object) { *o = *o.Without("signature") }), "InvalidInput: malformed signed envelope"},
		{"ML-DSA-65", variant(func(o *canon.Object) { o.Set("alg", "ML-DSA-65") }), "InvalidInput: unsupported algorithm ML-DSA-65"},
		{"signature character", variant(func(o *canon.Object) { o.Set("signature", flipped) }), "InvalidInput: invalid signature"},
		{"signature padded", variant(func(o *canon.Object) { o.Set("signature", sig+"==") }), "InvalidInput: invalid signature"},
		{"payload member", variant(func(o *canon.Object) { get(o, "payload").(*canon.Object).Set("b", "y") }), "InvalidInput: invalid signature"},
		{"integer 5 for 5.0", variant(func(o *canon.Object) {
			get(o, "payload").(*canon.Object).Set("b", []canon.Value{canon.Int{N: 1}, 2.5, "x"})
		}), "no error"},
		{"another key id", variant(func(o *canon.Object) {
			pub, _, _ := ed25519.GenerateKey(nil)
			o.Set("kid", KeyID(pub))
		}), "InvalidInput: invalid signature"},
		{"ML-DSA-65 key with EdDSA", variant(func(o *canon.Object) {
			o.Set("kid", mldsa65Prefix+EncodeBase64URL(make([]byte, 1952)))
		}), "InvalidInput: invalid signature"},
		{"unsafe integer in payload", variant(func(o *canon.Object) {
			get(o, "payload").(*canon.Object).Set("n", canon.Int{Out: "9007199254740992"})
		}), "InvalidInput: invalid signature"},
	}
	for _, c := range cases {
		_, err := VerifyEnvelope(c.env)
		if got := written(err); got != c.want {
			t.Errorf("%s: got %s, want %s", c.name, got, c.want)
		}
	}
}

func TestEnvelopeDigestCoversExtraMembers(t *testing.T) {
	_, priv, _ := ed25519.GenerateKey(nil)
	env, _ := Sign(priv, canon.NewObject("a", canon.Int{N: 1}))
	v, _ := VerifyEnvelope(env)
	fast, _ := v.Digest()
	slow, _ := canon.Digest(env)
	if fast != slow {
		t.Fatalf("digest shortcut %s differs from %s", fast, slow)
	}
	env.Set("note", "x")
	v, _ = VerifyEnvelope(env)
	withExtra, _ := v.Digest()
	if withExtra == fast {
		t.Fatal("an extra member must change the envelope digest")
	}
}

func TestParseTime(t *testing.T) {
	at := func(s string) string {
		i, err := ParseTime(s)
		if err != nil {
			return err.Error()
		}
		return i.Format()
	}
	cases := []struct{ in, want string }{
		{"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
		{"2025-01-02T03:04:05.1Z", "2025-01-02T03:04:05.100000Z"},
		{"2025-01-02 03:04:05+01:00", "2025-01-02T02:04:05Z"},
		{"2025-01-02T03:04Z", "2025-01-02T03:04:00Z"},
		{"2025-01-02T03Z", "2025-01-02T03:00:00Z"},
		{"2025-01-02T03:04:05.1234567Z", "2025-01-02T03:04:05.123456Z"},
		{"2025-01-02T03:04:05,5-0130", "2025-01-02T04:34:05.500000Z"},
		{"2025-01-02T03:04:05-00", "2025-01-02T03:04:05Z"},
		{"2025-06-01T12:00:00.000120Z", "2025-06-01T12:00:00.000120Z"},
		{"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
		{"2025-01-02", "InvalidInput: timestamps must include a timezone"},
		{"2025-01-02T03:04:05", "InvalidInput: timestamps must include a timezone"},
		{"2025-01-02T03:04:05z", `InvalidInput: invalid timestamp "2025-01-02T03:04:05z"`},
		{"2025-02-29T00:00:00Z", `InvalidInput: invalid timestamp "2025-02-29T00:00:00Z"`},
		{"2025-01-02T24:00:00Z", `InvalidInput: invalid timestamp "2025-01-02T24:00:00Z"`},
		{"2025-01-02T03:04:05.Z", `InvalidInput: invalid timestamp "2025-01-02T03:04:05.Z"`},
		{"2025-01-02T03:04:05+01:00x", `InvalidInput: invalid timestamp "2025-01-02T03:04:05+01:00x"`},
		{"", `InvalidInput: invalid timestamp ""`},
		{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
		{"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
		{"0000-01-01T00:00:00Z", `InvalidInput: invalid timestamp "0000-01-01T00:00:00Z"`},
		{"0001-01-01T00:30:00+01:00", `InvalidInput: invalid timestamp "0001-01-01T00:30:00+01:00"`},
		{"9999-12-31T23:30:00-01:00", `InvalidInput: invalid timestamp "9999-12-31T23:30:00-01:00"`},
	}
	for _, c := range cases {
		if got := at(c.in); got != c.want {
			t.Errorf("%q: got %s, want %s", c.in, got, c.want)
		}
	}
	if _, err := ParseTime(canon.Int{N: 5}); written(err) != "WrongType: a timestamp must be a string" {
		t.Errorf("non-text: %v", err)
	}
}

func TestGlobMatch(t *testing.T) {
	cases := []struct {
		pattern, text string
		want          bool
	}{
		{"*", "", true},
		{"urn:quorvanta:conformance:target:*", "urn:quorvanta:conformance:target:door-7", true},
		{"urn:*:door-?", "urn:a/b:c:door-7", true},
		{"urn:*:door-?", "urn:a:door-77", false},
		{"door-[0-9]", "door-7", true},
		{"door-[!0-9]", "door-7", false},
		{"door-[!0-9]", "door-x", true},
		{"[]x]", "]", true},
		{"a[", "a[", true},
		{"A*", "a", false},
		{"*a*b*", "xxaxxbxx", true},
		{"*a*b", "xxaxxbxxc", false},
		{"é?", "éü", true},
	}
	for _, c := range cases {
		if got := GlobMatch(c.pattern, c.text); got != c.want {
			t.Errorf("GlobMatch(%q, %q) = %v", c.pattern, c.text, got)
		}
	}
}

func TestBlankText(t *testing.T) {
	for _, s := range []string{"", " ", "\t\n\v\f\r", "\u00a0\u2028\u3000\u001c"} {
		if !isBlank(s) {
			t.Errorf("%q must be blank", s)
		}
	}
	for _, s := range []string{"a", " x ", "\u200b"} {
		if isBlank(s) {
			t.Errorf("%q must not be blank", s)
		}
	}
}

// receiptChain builds a chain of receipts signed here, for the checks the
// reference artefacts cannot reach.
func receiptChain(t *testing.T, priv ed25519.PrivateKey, n int, edit func(i int, p *canon.Object)) []canon.Value {
	t.Helper()
	kid := KeyID(priv.Public().(ed25519.PublicKey))
	var chain []canon.Value
	var prev canon.Value
	for i := 0; i < n; i++ {
		p := canon.NewObject(
			"type", "quorvanta:PhysicalActionReceipt", "version", "0.1", "executor", kid,
			"capability_id", fmt.Sprintf("quorvanta:cap:%064x", i),
			"result", "succeeded", "previous_receipt_hash", nil)
		if prev != nil {
			d, _ := canon.Digest(prev)
			p.Set("previous_receipt_hash", d)
		}
		if edit != nil {
			edit(i, p)
		}
		id, _ := canon.ContentID("quorvanta:receipt", p.Without("receipt_id"))
		p.Set("receipt_id", id)
		env, err := Sign(priv, p)
		if err != nil {
			t.Fatal(err)
		}
		chain = append(chain, env)
		prev = env
	}
	return chain
}

func TestReceiptChainChecks(t *testing.T) {
	_, priv, _ := ed25519.GenerateKey(nil)
	kid := KeyID(priv.Public().(ed25519.PublicKey))
	v10 := func(results canon.Value) func(int, *canon.Object) {
		return func(i int, p *canon.Object) {
			if i == 1 {
				p.Set("version", "1.0")
				if results != nil {
					p.Set("obligation_results", results)
				}
			}
		}
	}
	res := func(text string) canon.Value { return parse(t, text) }
	cases := []struct {
		name    string
		chain   []canon.Value
		trusted TrustSet
		want    string
	}{
		{"valid", receiptChain(t, priv, 3, nil), nil, "no error"},
		{"empty", []canon.Value{}, nil, "no error"},
		{"trusted executor", receiptChain(t, priv, 2, nil), NewTrustSet([]string{kid}), "no error"},
		{"given empty set", receiptChain(t, priv, 2, nil), NewTrustSet(nil), "InvalidInput: receipt 1: untrusted receipt executor"},
		{"wrong type", receiptChain(t, priv, 2, func(i int, p *canon.Object) { p.Set("type", "x") }), nil, "InvalidInput: receipt 1: wrong receipt type"},
		{"version 9", receiptChain(t, priv, 2, func(i int, p *canon.Object) { p.Set("version", "9") }), nil, "InvalidInput: receipt 1: unsupported receipt version"},
		{"1.0 without results", receiptChain(t, priv, 2, v10(nil)), nil, "InvalidInput: receipt 2: a version 1.0 receipt carries neither obligation results nor a failure reason"},
		{"1.0 with results", receiptChain(t, priv, 2, v10(res(`[{"obligation":"logAuditEvent","status":"satisfied"}]`))), nil, "no error"},
		{"failed without reason", receiptChain(t, priv, 2, v10(res(`[{"obligation":"logAuditEvent","status":"failed"}]`))), nil, "InvalidInput: receipt 2: a failed obligation requires a non-empty failure_reason"},
		{"extra result member", receiptChain(t, priv, 2, v10(res(`[{"obligation":"logAuditEvent","status":"pending","zz":1,"aa":2}]`))), nil, "InvalidInput: receipt 2: unsupported obligation result fields: aa, zz"},
		{"unknown obligation", receiptChain(t, priv, 2, v10(res(`[{"obligation":"dance","status":"pending"}]`))), nil, "InvalidInput: receipt 2: unknown obligation in result"},
		{"blank failure reason", receiptChain(t, priv, 2, func(i int, p *canon.Object) {
			p.Set("version", "1.0")
			p.Set("failure_reason", "  ")
		}), nil, "InvalidInput: receipt 1: failure_reason must be a non-empty string when provided"},
		{"executor not the signer", receiptChain(t, priv, 2, func(i int, p *canon.Object) { p.Set("executor", "someone") }), nil, "InvalidInput: receipt 1: receipt executor does not match signing key"},
		{"repeated capability", receiptChain(t, priv, 2, func(i int, p *canon.Object) { p.Set("capability_id", "quorvanta:cap:x") }), nil, "InvalidInput: receipt 2: capability already has a receipt earlier in the chain"},
		{"first links back", receiptChain(t, priv, 2, func(i int, p *canon.Object) {
			if i == 0 {
				p.Set("previous_receipt_hash", "sha256:"+strings.Repeat("0", 64))
			}
		}), nil, "InvalidInput: receipt 1: the first receipt must not link to a previous receipt"},
		{"second unlinked", receiptChain(t, priv, 2, func(i int, p *canon.Object) { p.Set("previous_receipt_hash", nil) }), nil, "InvalidInput: receipt 2: previous_receipt_hash does not match the previous receipt"},
	}
	for _, c := range cases {
		opts := ReceiptOptions{TrustedExecutors: c.trusted}
		err := VerifyReceiptChain(c.chain, opts)
		if got := written(err); got != c.want {
			t.Errorf("%s: got %s, want %s", c.name, got, c.want)
		}
		// Checked while read, from the chain's text, the verdict is the same.
		text, cerr := canon.Canonical(c.chain)
		if cerr != nil {
			t.Fatal(cerr)
		}
		readErr, err := ReadReceiptChain(text, opts)
		if got := written(err); readErr != nil || got != c.want {
			t.Errorf("%s, read: got %v, %s, want %s", c.name, readErr, got, c.want)
		}
	}
	// While reading, a fault of the text wins over a broken link before it,
	// and a text that is no array is refused as VerifyReceiptChain refuses it.
	broken, _ := canon.Canonical(receiptChain(t, priv, 2, func(i int, p *canon.Object) { p.Set("type", "x") }))
	for _, c := range []struct{ text, read, verdict string }{
		{string(broken[:len(broken)-1]) + ",]", "invalid JSON at byte " + strconv.Itoa(len(broken)) + ": unexpected character", "no error"},
		{string(broken) + " x", "invalid JSON at byte " + strconv.Itoa(len(broken)+1) + ": unexpected content after the JSON value", "no error"},
		{`{"receipts":[]}`, "no error", "WrongType: a receipt chain must be an array of receipt envelopes"},
		{` [ ] `, "no error", "no error"},
	} {
		readErr, err := ReadReceiptChain([]byte(c.text), ReceiptOptions{})
		_, parseErr := canon.Parse([]byte(c.text))
		if written(readErr) != c.read || written(parseErr) != c.read || written(err) != c.verdict {
			t.Errorf("%.40q: got %v / %v, want %s / %s (Parse: %v)", c.text, readErr, err, c.read, c.verdict, parseErr)
		}
	}
	// A receipt id that no longer covers its payload.
	chain := receiptChain(t, priv, 1, nil)
	p := get(chain[0].(*canon.Object), "payload").(*canon.Object)
	p.Set("result", "failed")
	resigned, _ := Sign(priv, p)
	if got := written(VerifyReceiptChain([]canon.Value{resigned}, ReceiptOptions{})); got != "InvalidInput: receipt 1: receipt identifier is inconsistent" {
		t.Errorf("receipt id: %s", got)
	}
	// Expected capability ids restrict which capabilities may appear.
	chain = receiptChain(t, priv, 2, nil)
	first := get(get(chain[0].(*canon.Object), "payload").(*canon.Object), "capability_id").(string)
	err := VerifyReceiptChain(chain, ReceiptOptions{ExpectedCapabilityIDs: NewTrustSet([]string{first})})
	if got := written(err); got != "InvalidInput: receipt 2: receipt for an unexpected capability" {
		t.Errorf("expected ids: %s", got)
	}
}

func bundlePayload(version int64, notBefore, notAfter string) *canon.Object {
	return canon.NewObject(
		"type", "quorvanta:PolicyBundle", "schema_version", "0.1", "policy_id", "urn:p",
		"issuer", "k", "version", canon.Int{N: version}, "previous_version_digest", nil,
		"issued_at", notBefore, "not_before", notBefore, "not_after", notAfter,
		"rules", []canon.Value{}, "policy_digest", "sha256:"+strings.Repeat("0", 64))
}

func TestCurrentVersion(t *testing.T) {
	now, _ := ParseTime("2026-01-01T12:00:00Z")
	open := func(v int64) *canon.Object { return bundlePayload(v, "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z") }
	ended := func(v int64) *canon.Object { return bundlePayload(v, "2026-01-01T00:00:00Z", "2026-01-01T12:00:00Z") }
	future := func(v int64) *canon.Object {
		return bundlePayload(v, "2026-01-01T12:00:00.000001Z", "2026-01-02T00:00:00Z")
	}
	list := func(bs ...*canon.Object) canon.Value {
		out := []canon.Value{}
		for _, b := range bs {
			out = append(out, b)
		}
		return out
	}
	revoked := func(entries ...string) canon.Value {
		out := []canon.Value{}
		for _, e := range entries {
			out = append(out, e)
		}
		return out
	}
	other := open(3)
	other.Set("policy_id", "urn:q")
	changed := open(2)
	changed.Set("issued_at", "2026-01-01T00:00:01Z")
	reordered := open(2).Without("type")
	reordered.Set("type", "quorvanta:PolicyBundle")
	cases := []struct {
		name    string
		bundles canon.Value
		revoked canon.Value
		want    string
	}{
		{"highest wins", list(open(1), open(2)), nil, "2"},
		{"order does not matter", list(open(2), open(1)), nil, "2"},
		{"newest revoked rolls back", list(open(1), open(2)), revoked("urn:p:2"), "1"},
		{"all revoked", list(open(1), open(2)), revoked("urn:p:1", "urn:p:2"), "none"},
		{"revocation of another policy", list(open(1), open(2)), revoked("urn:q:2"), "2"},
		{"ended at not_after", list(open(1), ended(2)), nil, "1"},
		{"not yet valid", list(open(1), future(2)), nil, "1"},
		{"no bundles", list(), nil, "none"},
		{"same payload twice", list(open(2), reordered), nil, "2"},
		{"different payload for one version", list(open(2), changed), nil, "InvalidInput: a different bundle is already active for this version"},
		{"two policies", list(open(1), other), nil, "InvalidInput: policy bundles name more than one policy"},
		{"version zero", list(open(0)), nil, "InvalidInput: policy bundle 1: bundle version must be a positive integer"},
		{"not an array", canon.NewObject(), nil, "WrongType: policy bundles must be an array of bundle payloads"},
		{"malformed revocation", list(open(1)), revoked("urn:p"), `InvalidInput: revoked version "urn:p" is not "<policy id>:<version>"`},
		{"revocation with leading zero", list(open(1)), revoked("urn:p:01"), `InvalidInput: revoked version "urn:p:01" is not "<policy id>:<version>"`},
		{"revocations not texts", list(open(1)), []canon.Value{canon.Int{N: 1}}, "WrongType: revoked versions must be an array of texts"},
	}
	for _, c := range cases {
		v, err := CurrentVersion(c.bundles, c.revoked, now)
		got := written(err)
		if err == nil {
			got = "none"
			if v != 0 {
				got = strconv.FormatInt(v, 10)
			}
		}
		if got != c.want {
			t.Errorf("%s: got %s, want %s", c.name, got, c.want)
		}
	}
	missing := open(1).Without("not_after")
	_, err := CurrentVersion(list(missing), nil, now)
	var f *Failure
	if !errors.As(err, &f) || f.Kind != "MissingField" {
		t.Errorf("missing not_after: %v", err)
	}
}
