package cli

import (
	"bytes"
	"crypto/ed25519"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"testing"

	"quorvanta-go/internal/artefacts"
	"quorvanta-go/internal/canon"
	"quorvanta-go/internal/verify"
)

const policyID = "urn:quorvanta:conformance:independent:policy"

// fixture is one set of artefacts made by the reference library, plus a key
// of our own for re-signing mutated payloads.
type fixture struct {
	t    *testing.T
	dir  string
	priv ed25519.PrivateKey
	kid  string
}

func newFixture(t *testing.T) *fixture {
	priv := ed25519.NewKeyFromSeed(bytes.Repeat([]byte{7}, 32))
	return &fixture{t: t, dir: artefacts.Write(t), priv: priv, kid: verify.KeyID(priv.Public().(ed25519.PublicKey))}
}

// load parses one artefact file afresh (callers may edit the result).
func (f *fixture) load(name string) canon.Value {
	v, err := canon.Parse(artefacts.Read(f.t, f.dir, name))
	if err != nil {
		f.t.Fatalf("%s: %v", name, err)
	}
	return v
}

func (f *fixture) path(name string) string { return filepath.Join(f.dir, name) }

// put writes a value into a new file and returns its path.
func (f *fixture) put(v canon.Value) string {
	b, err := canon.Canonical(v)
	if err != nil {
		f.t.Fatal(err)
	}
	return f.putText(b)
}

func (f *fixture) putText(b []byte) string {
	p, err := os.CreateTemp(f.t.TempDir(), "artefact-*.json")
	if err != nil {
		f.t.Fatal(err)
	}
	defer p.Close()
	if _, err := p.Write(b); err != nil {
		f.t.Fatal(err)
	}
	return p.Name()
}

func (f *fixture) payloadOf(name string) (*canon.Object, *canon.Object) {
	env := f.load(name).(*canon.Object)
	p, _ := env.Get("payload")
	return env, p.(*canon.Object)
}

// resignCapability edits the capability payload, names our key as issuer,
// recomputes its identifiers, and signs it with our key.
func (f *fixture) resignCapability(edit func(p *canon.Object)) string {
	_, p := f.payloadOf("capability.json")
	p.Set("issuer", f.kid)
	edit(p)
	id, _ := canon.ContentID("quorvanta:cap", p.Without("capability_id", "root_capability_id"))
	if _, ok := p.Get("capability_id"); ok {
		p.Set("capability_id", id)
	}
	if _, ok := p.Get("root_capability_id"); ok {
		p.Set("root_capability_id", id)
	}
	return f.sign(p)
}

func (f *fixture) sign(p *canon.Object) string {
	env, err := verify.Sign(f.priv, p)
	if err != nil {
		f.t.Fatal(err)
	}
	return f.put(env)
}

// resignBundle edits the bundle payload, names our key as issuer and signs.
func (f *fixture) resignBundle(edit func(p *canon.Object)) string {
	_, p := f.payloadOf("policy-bundle-v2.json")
	p.Set("issuer", f.kid)
	edit(p)
	return f.sign(p)
}

func (f *fixture) ours() string { return f.put([]canon.Value{f.kid}) }

func flipCharacter(s string, at int) string {
	c := byte('A')
	if s[at] == 'A' {
		c = 'B'
	}
	return s[:at] + string(c) + s[at+1:]
}

func withSignatureCharacterChanged(env *canon.Object) *canon.Object {
	sig, _ := env.Get("signature")
	env.Set("signature", flipCharacter(sig.(string), 20))
	return env
}

func timeOf(t *testing.T, p *canon.Object, name string) verify.Instant {
	v, _ := p.Get(name)
	i, err := verify.ParseTime(v)
	if err != nil {
		t.Fatal(err)
	}
	return i
}

type callCase struct {
	name   string
	args   []string
	now    verify.Instant // zero: the current time
	status int
	out    string // expected standard output (trimmed), when status is 0
	reason string // expected standard error (trimmed), when status is 1
	// differs names the other implementations ("JS", "C++") known to give
	// the other verdict on this call, and why; they must keep giving it.
	differs map[string]string
}

// jsSibling returns the command that runs a batch of calls through the
// JavaScript sibling verifier in one node process, or nil when node or the
// sibling is absent (under CI=true, or in the three-way agreement check,
// its absence fails the test).
func jsSibling(t *testing.T) []string {
	t.Helper()
	node, err := exec.LookPath("node")
	entry, _ := filepath.Abs(filepath.Join("..", "..", "..", "quorvanta-js", "tools", "batch.mjs"))
	if _, statErr := os.Stat(entry); err != nil || statErr != nil {
		if os.Getenv("CI") == "true" || agreementCheck() {
			t.Fatal("node and the quorvanta-js sibling are required for the agreement check")
		}
		t.Log("node or quorvanta-js absent: agreement with the JavaScript sibling not checked")
		return nil
	}
	return []string{node, entry}
}

// agreementCheck reports the three-way agreement check (QV_AGREEMENT set):
// the library's verifiers then answer every call too.
func agreementCheck() bool { return os.Getenv("QV_AGREEMENT") != "" }

type verdict struct {
	accepts bool
	detail  string
}

// batchVerdicts runs the calls through another implementation, all in one
// process: the command, given a file holding the calls as a JSON array of
// argument arrays, prints one object {status, out, err} per line.
func batchVerdicts(t *testing.T, command []string, calls []callCase) []verdict {
	t.Helper()
	list := make([]canon.Value, len(calls))
	for i, c := range calls {
		args := make([]canon.Value, len(c.args))
		for k, a := range c.args {
			args[k] = a
		}
		list[i] = args
	}
	b, err := canon.Canonical(list)
	if err != nil {
		t.Fatal(err)
	}
	path := filepath.Join(t.TempDir(), "calls.json")
	if err := os.WriteFile(path, b, 0o600); err != nil {
		t.Fatal(err)
	}
	out, err := exec.Command(command[0], append(command[1:], path)...).Output()
	if err != nil {
		t.Fatalf("%v: %v", command, err)
	}
	lines := strings.Split(strings.TrimRight(string(out), "\n"), "\n")
	if len(lines) != len(calls) {
		t.Fatalf("%v answered %d of %d calls", command, len(lines), len(calls))
	}
	verdicts := make([]verdict, len(calls))
	for i, line := range lines {
		v, err := canon.Parse([]byte(line))
		if err != nil {
			t.Fatalf("batch line %d: %v", i, err)
		}
		o := v.(*canon.Object)
		status, _ := o.Get("status")
		stderr, _ := o.Get("err")
		stdout, _ := o.Get("out")
		code, _ := status.(canon.Int)
		verdicts[i] = verdict{accepts: status == canon.Int{N: 0}, detail: fmt.Sprintf("exit %d: %s%s", code.N, stdout, stderr)}
	}
	return verdicts
}

// runCalls runs each call here and compares status and output. Calls made at
// the current time are also handed to the JavaScript sibling and, in the
// agreement check, to the library, which must accept or refuse alike.
func runCalls(t *testing.T, calls []callCase) {
	t.Helper()
	var current []callCase
	for _, c := range calls {
		if c.now == 0 {
			current = append(current, c)
		}
	}
	others := map[string][]verdict{}
	if sibling := jsSibling(t); sibling != nil {
		others["JS"] = batchVerdicts(t, sibling, current)
	}
	if agreementCheck() {
		others["C++"] = batchVerdicts(t, []string{artefacts.Program(t), "batch"}, current)
		// The library's own `quorvanta` program, when named, answers with the
		// library's verifiers; its known differences are the library's.
		if qv := os.Getenv("QV_QUORVANTA"); qv != "" {
			others["quorvanta"] = batchVerdicts(t, []string{qv, "batch"}, current)
		}
	}
	compare := func(c callCase, label string, got verdict) {
		want := c.status == 0
		known := label
		if label == "quorvanta" {
			known = "C++"
		}
		why, differs := c.differs[known]
		if differs {
			want = !want
		}
		if got.accepts != want {
			t.Errorf("%s: %s disagrees (accepts: %v; %q)", c.name, label, got.accepts, got.detail)
		} else if differs {
			t.Logf("%s: known difference of %s: %s", c.name, label, why)
		}
	}
	at := 0
	for _, c := range calls {
		if c.now == 0 {
			for _, label := range []string{"JS", "C++", "quorvanta"} {
				if v, ok := others[label]; ok {
					compare(c, label, v[at])
				}
			}
			at++
		}
		var stdout, stderr bytes.Buffer
		opts := Options{}
		if c.now != 0 {
			now := c.now
			opts.Now = func() verify.Instant { return now }
		}
		status := Run(c.args, &stdout, &stderr, opts)
		out, errText := strings.TrimSpace(stdout.String()), strings.TrimSpace(stderr.String())
		if status != c.status {
			t.Errorf("%s: status %d, want %d (stdout %q, stderr %q)", c.name, status, c.status, out, errText)
			continue
		}
		if c.status == 0 && out != c.out {
			t.Errorf("%s: stdout %q, want %q", c.name, out, c.out)
		}
		if c.status == 1 {
			// A reason ending in ": " is followed by a file path or parser
			// detail and is compared by its start.
			prefix := strings.HasSuffix(c.reason, ": ")
			if (prefix && !strings.HasPrefix(errText, c.reason)) || (!prefix && errText != c.reason) {
				t.Errorf("%s: stderr %q, want %q", c.name, errText, c.reason)
			}
			if out != "" {
				t.Errorf("%s: a refusal printed %q", c.name, out)
			}
		}
		if strings.Contains(errText, "\n") && c.status == 1 {
			t.Errorf("%s: the reason must be one line: %q", c.name, errText)
		}
	}
}

func TestCapabilityCalls(t *testing.T) {
	f := newFixture(t)
	capability, request, issuers := f.path("capability.json"), f.path("request.json"), f.path("issuers.json")
	valid := "CAPABILITY VALID"
	_, payload := f.payloadOf("capability.json")
	expires := timeOf(t, payload, "expires_at")
	notBefore := timeOf(t, payload, "not_before")

	envWith := func(edit func(env, p *canon.Object)) string {
		env, p := f.payloadOf("capability.json")
		edit(env, p)
		return f.put(env)
	}
	requestWith := func(edit func(r *canon.Object)) string {
		r := f.load("request.json").(*canon.Object)
		edit(r)
		return f.put(r)
	}
	cases := []struct {
		name                string
		capability, request string
		issuers             string
		now                 verify.Instant
		reason              string
		differs             map[string]string
	}{
		{name: "as written", capability: capability, request: request, issuers: issuers},
		{name: "request timestamp with an explicit offset", capability: capability, issuers: issuers,
			request: requestWith(func(r *canon.Object) {
				v, _ := r.Get("issued_at")
				r.Set("issued_at", strings.TrimSuffix(v.(string), "Z")+"+00:00")
			})},
		{name: "last instant of the window", capability: capability, request: request, issuers: issuers, now: expires - 1},
		{name: "signature character", request: request, issuers: issuers,
			capability: envWith(func(env, p *canon.Object) { withSignatureCharacterChanged(env) }),
			reason:     "InvalidInput: invalid signature"},
		{name: "payload member", request: request, issuers: issuers,
			capability: envWith(func(env, p *canon.Object) { p.Set("target", "urn:quorvanta:conformance:target:*") }),
			reason:     "InvalidInput: invalid signature"},
		{name: "ML-DSA-65 envelope", request: request, issuers: issuers,
			capability: envWith(func(env, p *canon.Object) { env.Set("alg", "ML-DSA-65") }),
			reason:     "InvalidInput: unsupported algorithm ML-DSA-65"},
		{name: "issuer not listed", capability: capability, request: request, issuers: f.ours(),
			reason: "PermissionDenied: untrusted capability issuer"},
		{name: "nobody trusted", capability: capability, request: request, issuers: f.put([]canon.Value{}),
			reason: "PermissionDenied: untrusted capability issuer"},
		{name: "another agent", capability: capability, issuers: issuers,
			request: requestWith(func(r *canon.Object) { r.Set("agent", "urn:quorvanta:conformance:agent:2") }),
			reason:  "PermissionDenied: capability does not authorize this request"},
		{name: "request context changed", capability: capability, issuers: issuers,
			request: requestWith(func(r *canon.Object) { r.Set("context", canon.NewObject("zone", "a")) }),
			reason:  "PermissionDenied: capability does not authorize this request"},
		{name: "request with an unknown member", capability: capability, issuers: issuers,
			request: requestWith(func(r *canon.Object) { r.Set("extra", true) }),
			reason:  "InvalidInput: unknown action request members: extra"},
		{name: "request with a blank agent", capability: capability, issuers: issuers,
			request: requestWith(func(r *canon.Object) { r.Set("agent", " ") }),
			reason:  "InvalidInput: agent must be a non-empty string"},
		{name: "expired", capability: capability, request: request, issuers: issuers, now: expires,
			reason: "PermissionDenied: capability has expired"},
		{name: "not active yet", capability: capability, request: request, issuers: issuers, now: notBefore - 1,
			reason: "PermissionDenied: capability is not active yet"},
		{name: "re-signed by another key, issuer kept", request: request, issuers: issuers,
			capability: func() string { _, p := f.payloadOf("capability.json"); return f.sign(p) }(),
			reason:     "PermissionDenied: capability issuer does not match signing key"},
		// Payloads re-signed by our own key reach the deeper checks.
		{name: "re-signed unchanged", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) {})},
		{name: "extra payload member", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("note", "x") }),
			reason:     "PermissionDenied: capability fields do not match the v0.2 schema"},
		{name: "unknown version", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("version", "9.9") }),
			reason:     "PermissionDenied: unsupported capability version"},
		{name: "target scope", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("target", "urn:quorvanta:conformance:target:gate-*") }),
			reason:     "PermissionDenied: capability target scope mismatch"},
		{name: "target pattern", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("target", "urn:quorvanta:*:door-?") })},
		{name: "action scope", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("actions", []canon.Value{"close"}) }),
			reason:     "PermissionDenied: capability action scope mismatch"},
		{name: "delegate agent", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("delegate_agent", "urn:quorvanta:conformance:agent:9") }),
			reason:     "PermissionDenied: capability delegate agent mismatch"},
		{name: "unknown constraint", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) {
				p.Set("constraints", canon.NewObject("max_force_newtons", canon.Int{N: 3}, "speed", canon.Int{N: 1}))
			}),
			reason: "PermissionDenied: unknown capability constraints: speed"},
		{name: "approval tier true", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("approval_tier", true) }),
			reason:     "PermissionDenied: capability approval_tier must be an integer between 0 and 2"},
		{name: "delegation depth over its limit", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) {
				p.Set("delegation_allowed", true)
				p.Set("delegation_depth", canon.Int{N: 1})
			}),
			reason: "PermissionDenied: capability delegation depth exceeds its limit"},
		{name: "lifetime over 300 seconds", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) {
				p.Set("expires_at", (timeOf(t, p, "not_before") + 300*1000000 + 1).Format())
			}),
			reason: "PermissionDenied: capability lifetime exceeds protocol maximum"},
		{name: "window inverted", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("not_before", (timeOf(t, p, "issued_at") - 1).Format()) }),
			reason:     "PermissionDenied: invalid capability time window"},
		{name: "short nonce", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("nonce", "abc") }),
			reason:     "PermissionDenied: capability nonce is invalid"},
		{name: "no matching policy", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("matched_policy_ids", []canon.Value{}) }),
			reason:     "PermissionDenied: capability has no matching policy"},
		{name: "unknown obligation", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) { p.Set("obligations", []canon.Value{"dance"}) }),
			reason:     "PermissionDenied: capability obligations are invalid"},
		{name: "policy digest with a newline", request: request, issuers: f.ours(),
			capability: f.resignCapability(func(p *canon.Object) {
				v, _ := p.Get("policy_digest")
				p.Set("policy_digest", v.(string)+"\n")
			}),
			reason: "PermissionDenied: capability policy digest is invalid"},
		{name: "identifier inconsistent", request: request, issuers: f.ours(),
			capability: func() string {
				_, p := f.payloadOf("capability.json")
				p.Set("issuer", f.kid)
				return f.sign(p) // the issuer changed, the id did not
			}(),
			reason: "PermissionDenied: capability identifier is inconsistent"},
	}
	var calls []callCase
	for _, c := range cases {
		cl := callCase{name: c.name, args: []string{"verify-capability", c.capability, c.request, c.issuers}, now: c.now, out: valid, reason: c.reason, differs: c.differs}
		if c.reason != "" {
			cl.status = 1
		}
		calls = append(calls, cl)
	}
	runCalls(t, calls)
}

// withLeadingMember returns an artefact's JSON text with a member written
// as given at the start of its outer object, so that number tokens and
// repeated names reach the readers exactly as written.
func withLeadingMember(text []byte, member string) []byte {
	return append([]byte("{"+member+", "), text[1:]...)
}

// The request's own checks, the timestamp reader, blank texts, nonces and the
// JSON reader, each behind a capability re-signed for the very request
// presented, so only the check under test can refuse.
func TestRequestTimeAndReaderCalls(t *testing.T) {
	f := newFixture(t)
	capability, request, issuers := f.path("capability.json"), f.path("request.json"), f.path("issuers.json")
	valid := "CAPABILITY VALID"
	requestObject := func(edit func(r *canon.Object)) *canon.Object {
		r := f.load("request.json").(*canon.Object)
		edit(r)
		return r
	}
	// A capability bound to the digest of the request object as written.
	boundTo := func(r *canon.Object, edit func(p *canon.Object)) string {
		d, err := canon.Digest(r)
		if err != nil {
			t.Fatal(err)
		}
		return f.resignCapability(func(p *canon.Object) {
			p.Set("request_digest", d)
			edit(p)
		})
	}
	keep := func(p *canon.Object) {}
	type tc struct {
		name                         string
		capability, request, issuers string
		reason                       string
		differs                      map[string]string
	}
	var cases []tc
	malformed := func(name string, editRequest, editCapability func(o *canon.Object), reason string) {
		r := requestObject(editRequest)
		cases = append(cases, tc{name: "request with " + name, capability: boundTo(r, editCapability), request: f.put(r), issuers: f.ours(), reason: reason})
	}
	malformed("a blank agent", func(r *canon.Object) { r.Set("agent", " ") }, func(p *canon.Object) { p.Set("agent", " ") },
		"InvalidInput: agent must be a non-empty string")
	malformed("an agent of information separators", func(r *canon.Object) { r.Set("agent", "\u001c\u001d") },
		func(p *canon.Object) { p.Set("agent", "\u001c\u001d") }, "InvalidInput: agent must be a non-empty string")
	malformed("context an array", func(r *canon.Object) { r.Set("context", []canon.Value{}) }, keep, "InvalidInput: context must be an object")
	malformed("issued_at missing", func(r *canon.Object) { *r = *r.Without("issued_at") }, keep, "MissingField: issued_at")
	malformed("issued_at without offset", func(r *canon.Object) {
		v, _ := r.Get("issued_at")
		r.Set("issued_at", strings.TrimSuffix(v.(string), "Z"))
	}, keep, "InvalidInput: timestamps must include a timezone")
	malformed("a wrong type", func(r *canon.Object) { r.Set("type", "quorvanta:Other") }, keep, "InvalidInput: not an action request")
	malformed("an unknown member", func(r *canon.Object) { r.Set("extra", true) }, keep, "InvalidInput: unknown action request members: extra")

	// One instant in many written forms: a whole hour (a) and half a second
	// after it (b); each capability is bound to the request as the system
	// writes it.
	hour := verify.Now() / 3600000000 * 3600000000
	at := func(i verify.Instant) *canon.Object {
		return requestObject(func(r *canon.Object) { r.Set("issued_at", i.Format()) })
	}
	capA, capB := boundTo(at(hour), keep), boundTo(at(hour+500000), keep)
	parts := func(i verify.Instant) (string, string, string) {
		s := i.Format()
		return s[:10], s[11:13], s[14:16]
	}
	date, hh, _ := parts(hour)
	p1date, p1hh, _ := parts(hour + 3600000000)
	p530date, p530hh, p530mm := parts(hour + 330*60000000)
	form := func(name, capabilityFile, text string, ok bool) {
		c := tc{name: "request time: " + name, capability: capabilityFile, issuers: f.ours(),
			request: f.put(requestObject(func(r *canon.Object) { r.Set("issued_at", text) }))}
		if !ok {
			c.reason = "InvalidInput: invalid timestamp " + strconv.Quote(text)
		}
		cases = append(cases, c)
	}
	form("a blank separator", capA, date+" "+hh+":00:00Z", true)
	form("a lower-case t separator", capA, date+"t"+hh+":00:00Z", true)
	form("a tab separator", capA, date+"\t"+hh+":00:00Z", true)
	form("a digit separator", capA, date+"7"+hh+":00:00Z", true)
	form("an emoji separator", capA, date+"\U0001F600"+hh+":00:00Z", true)
	form("HH:MM", capA, date+"T"+hh+":00Z", true)
	form("HH", capA, date+"T"+hh+"Z", true)
	form("+0100", capA, p1date+"T"+p1hh+":00:00+0100", true)
	form("+01", capA, p1date+"T"+p1hh+"+01", true)
	form("+0530", capA, p530date+"T"+p530hh+":"+p530mm+":00+0530", true)
	form(`",5"`, capB, date+"T"+hh+":00:00,5Z", true)
	form("7 fraction digits", capB, date+"T"+hh+":00:00.5000000Z", true)
	form("12 fraction digits, the last ones dropped", capB, date+"T"+hh+":00:00.500000999999Z", true)
	form("a lower-case z", capA, date+"T"+hh+":00:00z", false)
	form("a fraction after HH:MM", capA, date+"T"+hh+":00.5Z", false)
	for _, y := range []struct{ name, text, utc string }{
		{"year 0000", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
		{"before year 1 in UTC", "0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00Z"},
		{"after year 9999 in UTC", "9999-12-31T23:30:00-01:00", "10000-01-01T00:30:00Z"},
	} {
		cases = append(cases, tc{name: "request time: " + y.name, issuers: f.ours(),
			capability: boundTo(requestObject(func(r *canon.Object) { r.Set("issued_at", y.utc) }), keep),
			request:    f.put(requestObject(func(r *canon.Object) { r.Set("issued_at", y.text) })),
			reason:     "InvalidInput: invalid timestamp " + strconv.Quote(y.text)})
	}

	scoped := func(name string, edit func(p *canon.Object), reason string) {
		cases = append(cases, tc{name: name, capability: f.resignCapability(edit), request: request, issuers: f.ours(), reason: reason})
	}
	texts := func(items ...string) []canon.Value {
		out := make([]canon.Value, len(items))
		for i, s := range items {
			out[i] = s
		}
		return out
	}
	scoped("a blank action", func(p *canon.Object) { p.Set("actions", texts("open", " ")) },
		"PermissionDenied: v0.2 capability actions must be a non-empty list")
	scoped("a blank purpose", func(p *canon.Object) { p.Set("purposes", texts("delivery", "\u2003")) },
		"PermissionDenied: v0.2 capability purposes must be a non-empty list")
	scoped("zones", func(p *canon.Object) { p.Set("constraints", canon.NewObject("allowed_zones", texts("zone-a"))) }, "")
	scoped("a blank zone", func(p *canon.Object) { p.Set("constraints", canon.NewObject("allowed_zones", texts("zone-a", "\t"))) },
		"PermissionDenied: capability allowed_zones must be a non-empty list")
	withPolicyID := func(id string) func(p *canon.Object) {
		return func(p *canon.Object) {
			ids, _ := p.Get("matched_policy_ids")
			p.Set("matched_policy_ids", append(ids.([]canon.Value), id))
		}
	}
	scoped("a policy id of a zero-width no-break space", withPolicyID("\ufeff"), "")
	scoped("a policy id of information separators", withPolicyID("\u001c\u001f"), "PermissionDenied: capability matching policies are invalid")
	scoped("nonce of ten emoji", func(p *canon.Object) { p.Set("nonce", strings.Repeat("\U0001F600", 10)) },
		"PermissionDenied: capability nonce is invalid")
	scoped("nonce of twenty emoji", func(p *canon.Object) { p.Set("nonce", strings.Repeat("\U0001F600", 20)) }, "")

	text := artefacts.Read(t, f.dir, "capability.json")
	reader := func(name string, body []byte, reason string, differs map[string]string) {
		cases = append(cases, tc{name: name, capability: f.putText(body), request: request, issuers: issuers, reason: reason, differs: differs})
	}
	reader("a byte-order mark", append([]byte("\xef\xbb\xbf"), text...), "InvalidInput: ", nil)
	reader("an ignored member beyond 2^53", withLeadingMember(text, `"note": 9007199254740993`), "", nil)
	reader("an ignored member beyond 2^64", withLeadingMember(text, `"note": 18446744073709551616`), "",
		map[string]string{"C++": "its reader refuses an integer beyond 64 bits anywhere in a document"})
	reader("an ignored member of 1,200 digits", withLeadingMember(text, `"note": 0.`+strings.Repeat("0", 1200)+"1"), "", nil)
	reader("an ignored member beyond the doubles", withLeadingMember(text, `"note": 1e400`), "InvalidInput: ", nil)
	reader("an ignored member nested to the deepest level read",
		withLeadingMember(text, `"note": `+strings.Repeat("[", 511)+strings.Repeat("]", 511)), "", nil)
	reader("an ignored member nested one level deeper",
		withLeadingMember(text, `"note": `+strings.Repeat("[", 512)+strings.Repeat("]", 512)), "InvalidInput: ", nil)
	reader("a repeated member name", withLeadingMember(text, `"note": 1, "note": 2`), "InvalidInput: ", map[string]string{
		"JS":  "it keeps the last of repeated member names",
		"C++": "its reader keeps the last of repeated member names"})
	cases = append(cases, tc{name: "a request with a byte-order mark", capability: capability, issuers: issuers,
		request: f.putText(append([]byte("\xef\xbb\xbf"), artefacts.Read(t, f.dir, "request.json")...)), reason: "InvalidInput: "})

	var calls []callCase
	for _, c := range cases {
		cl := callCase{name: c.name, args: []string{"verify-capability", c.capability, c.request, c.issuers}, out: valid, reason: c.reason, differs: c.differs}
		if c.reason != "" {
			cl.status = 1
		}
		calls = append(calls, cl)
	}
	runCalls(t, calls)
}

func TestReceiptCalls(t *testing.T) {
	f := newFixture(t)
	receipts, executors := f.path("receipts.json"), f.path("executors.json")
	chain := func() []canon.Value { return f.load("receipts.json").([]canon.Value) }
	valid := "RECEIPT CHAIN VALID"
	swapped := chain()
	swapped[0], swapped[1] = swapped[1], swapped[0]
	first := chain()[0].(*canon.Object)
	firstWithNote := chain()
	firstWithNote[0].(*canon.Object).Set("note", "x")
	firstSigned := chain()
	withSignatureCharacterChanged(firstSigned[0].(*canon.Object))
	text := artefacts.Read(t, f.dir, "receipts.json")
	cases := []struct {
		name, receipts, executors string
		reason                    string
		differs                   map[string]string
	}{
		{name: "as written", receipts: receipts, executors: executors},
		{name: "first receipt alone", receipts: f.put(chain()[:1]), executors: executors},
		{name: "swapped", receipts: f.put(swapped), executors: executors,
			reason: "InvalidInput: receipt 1: the first receipt must not link to a previous receipt"},
		{name: "duplicated", receipts: f.put([]canon.Value{first, first}), executors: executors,
			reason: "InvalidInput: receipt 2: capability already has a receipt earlier in the chain"},
		{name: "truncated at the front", receipts: f.put(chain()[1:]), executors: executors,
			reason: "InvalidInput: receipt 1: the first receipt must not link to a previous receipt"},
		{name: "truncated file", receipts: f.putText(text[:len(text)/2]), executors: executors,
			reason: "InvalidInput: "},
		{name: "untrusted executor", receipts: receipts, executors: f.ours(),
			reason: "InvalidInput: receipt 1: untrusted receipt executor"},
		{name: "signature character", receipts: f.put(firstSigned), executors: executors,
			reason: "InvalidInput: receipt 1: invalid signature"},
		{name: "extra member on the first envelope", receipts: f.put(firstWithNote), executors: executors,
			reason: "InvalidInput: receipt 2: previous_receipt_hash does not match the previous receipt"},
		{name: "not an array", receipts: f.put(first), executors: executors,
			reason: "WrongType: a receipt chain must be an array of receipt envelopes"},
		{name: "executors not key ids", receipts: receipts, executors: f.put([]canon.Value{canon.Int{N: 1}}),
			reason: "WrongType: "},
		{name: "last receipt with an ignored member beyond 2^53", executors: executors,
			reason: "InvalidInput: receipt 2: the envelope has no digest",
			receipts: func() string {
				c := chain()
				first, _ := canon.Canonical(c[0])
				second, _ := canon.Canonical(c[1])
				return f.putText([]byte("[" + string(first) + ", " + string(withLeadingMember(second, `"note": 9007199254740993`)) + "]"))
			}()},
	}
	var calls []callCase
	for _, c := range cases {
		cl := callCase{name: c.name, args: []string{"verify-receipts", c.receipts, c.executors}, out: valid, reason: c.reason, differs: c.differs}
		if c.reason != "" {
			cl.status = 1
		}
		calls = append(calls, cl)
	}
	runCalls(t, calls)
}

func TestPolicyBundleCalls(t *testing.T) {
	f := newFixture(t)
	bundle, authorities := f.path("policy-bundle-v2.json"), f.path("policy-authorities.json")
	valid := "POLICY BUNDLE VALID"
	_, payload := f.payloadOf("policy-bundle-v2.json")
	notAfter := timeOf(t, payload, "not_after")
	envWith := func(edit func(env, p *canon.Object)) string {
		env, p := f.payloadOf("policy-bundle-v2.json")
		edit(env, p)
		return f.put(env)
	}
	withDigest := func(p *canon.Object) {
		rules, _ := p.Get("rules")
		d, _ := canon.Digest(canon.NewObject("rules", rules))
		p.Set("policy_digest", d)
	}
	editRule := func(edit func(r *canon.Object)) func(p *canon.Object) {
		return func(p *canon.Object) {
			rules, _ := p.Get("rules")
			edit(rules.([]canon.Value)[0].(*canon.Object))
			withDigest(p)
		}
	}
	cases := []struct {
		name                string
		bundle, authorities string
		policy              string
		now                 verify.Instant
		reason              string
	}{
		{name: "as written", bundle: bundle, authorities: authorities},
		{name: "last instant of the window", bundle: bundle, authorities: authorities, now: notAfter - 1},
		{name: "rules emptied", authorities: authorities,
			bundle: envWith(func(env, p *canon.Object) { p.Set("rules", []canon.Value{}) }),
			reason: "InvalidInput: invalid signature"},
		{name: "signature character", authorities: authorities,
			bundle: envWith(func(env, p *canon.Object) { withSignatureCharacterChanged(env) }),
			reason: "InvalidInput: invalid signature"},
		{name: "ML-DSA-65 envelope", authorities: authorities,
			bundle: envWith(func(env, p *canon.Object) { env.Set("alg", "ML-DSA-65") }),
			reason: "InvalidInput: unsupported algorithm ML-DSA-65"},
		{name: "another policy id", bundle: bundle, authorities: authorities, policy: policyID + ":other",
			reason: "InvalidInput: policy bundle is for a different policy"},
		{name: "untrusted authority", bundle: bundle, authorities: f.ours(),
			reason: "InvalidInput: untrusted policy authority"},
		{name: "at not_after", bundle: bundle, authorities: authorities, now: notAfter,
			reason: "InvalidInput: policy bundle is outside its validity window"},
		{name: "re-signed unchanged", authorities: f.ours(), bundle: f.resignBundle(func(p *canon.Object) {})},
		{name: "re-signed with rules emptied", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) { p.Set("rules", []canon.Value{}) }),
			reason: "InvalidInput: a policy bundle must contain at least one rule"},
		{name: "rules changed, digest kept", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) {
				rules, _ := p.Get("rules")
				rules.([]canon.Value)[0].(*canon.Object).Set("purposes", []canon.Value{"*"})
			}),
			reason: "InvalidInput: policy rules do not match the signed digest"},
		{name: "signer is not the issuer", authorities: authorities,
			bundle: func() string { _, p := f.payloadOf("policy-bundle-v2.json"); return f.sign(p) }(),
			reason: "InvalidInput: policy bundle issuer does not match signing key"},
		{name: "version zero", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) { p.Set("version", canon.Int{N: 0}) }),
			reason: "InvalidInput: bundle version must be a positive integer"},
		{name: "version true", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) { p.Set("version", true) }),
			reason: "InvalidInput: bundle version must be a positive integer"},
		{name: "version 1.5", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) { p.Set("version", 1.5) }),
			reason: "InvalidInput: bundle version must be a positive integer"},
		{name: "previous digest in capitals", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) {
				v, _ := p.Get("previous_version_digest")
				p.Set("previous_version_digest", "sha256:"+strings.ToUpper(strings.TrimPrefix(v.(string), "sha256:")))
			}),
			reason: "InvalidInput: previous_version_digest must be a sha256 digest or None"},
		{name: "wrong type", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) { p.Set("type", "quorvanta:Other") }),
			reason: "InvalidInput: wrong policy bundle type"},
		{name: "rule without effect", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { *r = *r.Without("effect") })),
			reason: "InvalidInput: invalid policy rule: 'effect'"},
		{name: "rule effect permit", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { r.Set("effect", "permit") })),
			reason: "InvalidInput: invalid policy rule: effect must be allow or deny"},
		{name: "rule actions a text", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { r.Set("actions", "open") })),
			reason: "InvalidInput: invalid policy rule: actions must be a list of strings"},
		{name: "rule without subjects and purposes", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { *r = *r.Without("subjects", "purposes") }))},
		{name: "rule with empty subjects", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { r.Set("subjects", []canon.Value{}) })),
			reason: "InvalidInput: invalid policy rule: subjects must contain non-empty strings"},
		{name: "rule source an object", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { r.Set("source", canon.NewObject("standard", "W3C ODRL 2.2")) }))},
		{name: "rule source a text", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { r.Set("source", "W3C ODRL 2.2") })),
			reason: "InvalidInput: invalid policy rule: constraints and source must be objects"},
		{name: "rule source null", authorities: f.ours(),
			bundle: f.resignBundle(editRule(func(r *canon.Object) { r.Set("source", nil) })),
			reason: "InvalidInput: invalid policy rule: constraints and source must be objects"},
		{name: "a byte-order mark", authorities: authorities,
			bundle: f.putText(append([]byte("\xef\xbb\xbf"), artefacts.Read(t, f.dir, "policy-bundle-v2.json")...)),
			reason: "InvalidInput: "},
		{name: "window inverted", authorities: f.ours(),
			bundle: f.resignBundle(func(p *canon.Object) { v, _ := p.Get("not_before"); p.Set("not_after", v) }),
			reason: "InvalidInput: not_after must be after not_before"},
	}
	var calls []callCase
	for _, c := range cases {
		policy := c.policy
		if policy == "" {
			policy = policyID
		}
		cl := callCase{name: c.name, args: []string{"verify-policy-bundle", c.bundle, c.authorities, policy}, now: c.now, out: valid, reason: c.reason}
		if c.reason != "" {
			cl.status = 1
		}
		calls = append(calls, cl)
	}
	runCalls(t, calls)
}

func TestCurrentPolicyVersionCalls(t *testing.T) {
	f := newFixture(t)
	bundles, revoked := f.path("policy-bundles.json"), f.path("policy-revoked.json")
	payloads := f.load("policy-bundles.json").([]canon.Value)
	notAfter := timeOf(t, payloads[1].(*canon.Object), "not_after")
	changed := f.load("policy-bundles.json").([]canon.Value)
	dup := canon.Clone(changed[1]).(*canon.Object)
	dup.Set("issued_at", "2020-01-01T00:00:00Z")
	changed = append(changed, dup)
	runCalls(t, []callCase{
		{name: "current", args: []string{"current-policy-version", bundles}, out: `{"version": 2}`},
		{name: "rollback", args: []string{"current-policy-version", bundles, revoked}, out: `{"version": 1}`},
		{name: "both revoked", args: []string{"current-policy-version", bundles,
			f.put([]canon.Value{policyID + ":1", policyID + ":2"})}, out: `{"version": null}`},
		{name: "after the windows", args: []string{"current-policy-version", bundles}, now: notAfter + 1000000, out: `{"version": null}`},
		{name: "nothing revoked", args: []string{"current-policy-version", bundles, f.put([]canon.Value{})}, out: `{"version": 2}`},
		{name: "two payloads for version 2", args: []string{"current-policy-version", f.put(changed)}, status: 1,
			reason: "InvalidInput: a different bundle is already active for this version"},
		{name: "malformed revocation", args: []string{"current-policy-version", bundles, f.put([]canon.Value{"2"})}, status: 1,
			reason: `InvalidInput: revoked version "2" is not "<policy id>:<version>"`},
		{name: "a byte-order mark", status: 1, reason: "InvalidInput: ",
			args: []string{"current-policy-version", f.putText(append([]byte("\xef\xbb\xbf"), artefacts.Read(t, f.dir, "policy-bundles.json")...))}},
		{name: "bundles not an array", args: []string{"current-policy-version", revoked + "x"}, status: 1,
			reason: "NotFound: no such file: " + revoked + "x"},
	})
}

func TestUsage(t *testing.T) {
	for _, c := range []struct {
		args   []string
		status int
	}{
		{nil, 2},
		{[]string{"verify-everything"}, 2},
		{[]string{"verify-receipts", "a.json"}, 2},
		{[]string{"verify-capability", "a", "b", "c", "d"}, 2},
		{[]string{"current-policy-version"}, 2},
		{[]string{"current-policy-version", "a", "b", "c"}, 2},
		{[]string{"--help"}, 0},
	} {
		var stdout, stderr bytes.Buffer
		if got := Run(c.args, &stdout, &stderr, Options{}); got != c.status {
			t.Errorf("%v: status %d, want %d", c.args, got, c.status)
		}
		if c.status == 2 && !strings.Contains(stderr.String(), "usage:") {
			t.Errorf("%v: no usage on standard error: %q", c.args, stderr.String())
		}
	}
}

func TestBlankPolicyIDIsRefused(t *testing.T) {
	var stdout, stderr bytes.Buffer
	dir := t.TempDir()
	path := filepath.Join(dir, "empty.json")
	if err := os.WriteFile(path, []byte("[]"), 0o600); err != nil {
		t.Fatal(err)
	}
	if status := Run([]string{"verify-policy-bundle", path, path, "\u3000"}, &stdout, &stderr, Options{}); status != 1 ||
		strings.TrimSpace(stderr.String()) != "InvalidInput: policy_id must be a non-empty string" {
		t.Errorf("status %d, stderr %q", status, stderr.String())
	}
}
