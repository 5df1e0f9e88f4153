package verify

import (
	"sort"
	"strings"

	"quorvanta-go/internal/canon"
)

// maxLifetime is the protocol's longest capability lifetime, in microseconds.
const maxLifetime = 300 * 1000000

var capabilityFieldsV01 = []string{
	"type", "version", "issuer", "agent", "target", "action", "purpose",
	"request_digest", "policy_digest", "matched_policy_ids", "obligations",
	"issued_at", "not_before", "expires_at", "nonce", "capability_id",
}

var capabilityFieldsV02 = []string{
	"type", "version", "issuer", "agent", "target", "actions", "purposes",
	"request_digest", "policy_digest", "matched_policy_ids", "obligations",
	"issued_at", "not_before", "expires_at", "nonce", "parent_capability_id",
	"constraints", "approval_tier", "delegation_allowed", "max_delegation_depth",
	"delegate_agent", "delegation_depth", "delegate_allowlist", "capability_id",
	"root_capability_id",
}

// hasExactMembers reports whether the object's member names are exactly the
// given set.
func hasExactMembers(o *canon.Object, names []string) bool {
	if o.Len() != len(names) {
		return false
	}
	for _, n := range names {
		if !o.Has(n) {
			return false
		}
	}
	return true
}

func get(o *canon.Object, name string) canon.Value {
	v, _ := o.Get(name)
	return v
}

// Request is an action request read from its JSON object.
type Request struct {
	Agent, Target, Action, Purpose string
	// Digest is the digest of the request's object form.
	Digest string
}

var requestFields = []string{"type", "version", "request_id", "agent", "target", "action", "purpose", "issued_at", "context"}

// ReadRequest reads an action request from its object form and computes its
// digest over the object as the request itself writes it (its timestamp in
// the system's text form), so a request whose issued_at is written with
// another offset has the same digest as the one it denotes.
func ReadRequest(v canon.Value) (*Request, error) {
	o, ok := v.(*canon.Object)
	if !ok {
		return nil, &Failure{"WrongType", "an action request must be an object"}
	}
	if get(o, "type") != "quorvanta:ActionRequest" {
		return nil, invalid("not an action request")
	}
	if get(o, "version") != "0.1" {
		return nil, invalid("unsupported action request version")
	}
	var unknown []string
	for _, k := range o.Keys {
		known := false
		for _, f := range requestFields {
			if k == f {
				known = true
			}
		}
		if !known {
			unknown = append(unknown, k)
		}
	}
	if len(unknown) > 0 {
		sort.Strings(unknown)
		return nil, invalid("unknown action request members: " + strings.Join(unknown, ", "))
	}
	for _, f := range []string{"request_id", "agent", "target", "action", "purpose"} {
		if !nonBlankText(get(o, f)) {
			return nil, invalid(f + " must be a non-empty string")
		}
	}
	ctx, ok := get(o, "context").(*canon.Object)
	if !ok {
		return nil, invalid("context must be an object")
	}
	issuedV, ok := o.Get("issued_at")
	if !ok {
		return nil, &Failure{"MissingField", "issued_at"}
	}
	issued, err := ParseTime(issuedV)
	if err != nil {
		return nil, err
	}
	form := canon.NewObject(
		"type", "quorvanta:ActionRequest", "version", "0.1",
		"request_id", get(o, "request_id"), "agent", get(o, "agent"),
		"target", get(o, "target"), "action", get(o, "action"),
		"purpose", get(o, "purpose"), "issued_at", issued.Format(), "context", ctx)
	d, err := canon.Digest(form)
	if err != nil {
		return nil, fromCanon(err)
	}
	return &Request{
		Agent: get(o, "agent").(string), Target: get(o, "target").(string),
		Action: get(o, "action").(string), Purpose: get(o, "purpose").(string),
		Digest: d,
	}, nil
}

// CapabilityOptions configure VerifyCapability.
type CapabilityOptions struct {
	Trusted TrustSet // nil trusts nobody, as a gate without trusted issuers
	Now     Instant  // verification time
}

// VerifyCapability runs the gate's checks of a capability envelope against
// the request it is presented with, in the gate's order, and returns the
// verified payload. It consumes nothing: replay protection belongs to the
// gate that acts on the capability.
func VerifyCapability(envV canon.Value, req *Request, opts CapabilityOptions) (*canon.Object, error) {
	env, err := VerifyEnvelope(envV)
	if err != nil {
		return nil, err
	}
	p := env.Payload
	version, _ := get(p, "version").(string)
	switch version {
	case "0.1":
		if !hasExactMembers(p, capabilityFieldsV01) {
			return nil, denied("capability fields do not match the v0.1 schema")
		}
	case "0.2", "1.0":
		if !hasExactMembers(p, capabilityFieldsV02) {
			return nil, denied("capability fields do not match the v0.2 schema")
		}
		if err := scopedMemberTests(p); err != nil {
			return nil, err
		}
	default:
		return nil, denied("unsupported capability version")
	}
	if get(p, "type") != "quorvanta:PhysicalActionCapability" {
		return nil, denied("wrong capability type")
	}
	issuer, _ := get(p, "issuer").(string)
	if issuer != env.Kid {
		return nil, denied("capability issuer does not match signing key")
	}
	if !opts.Trusted.Holds(issuer) {
		return nil, denied("untrusted capability issuer")
	}
	if rd, _ := get(p, "request_digest").(string); rd != req.Digest {
		return nil, denied("capability does not authorize this request")
	}
	if version == "0.1" {
		if get(p, "agent") != req.Agent {
			return nil, denied("capability agent mismatch")
		}
		if get(p, "target") != req.Target {
			return nil, denied("capability target mismatch")
		}
		if get(p, "action") != req.Action {
			return nil, denied("capability action mismatch")
		}
		if get(p, "purpose") != req.Purpose {
			return nil, denied("capability purpose mismatch")
		}
	} else {
		switch d := get(p, "delegate_agent").(type) {
		case nil:
			if get(p, "agent") != req.Agent {
				return nil, denied("capability agent mismatch")
			}
		case string:
			if d != req.Agent {
				return nil, denied("capability delegate agent mismatch")
			}
		}
		target, ok := get(p, "target").(string)
		if !ok || !GlobMatch(target, req.Target) {
			return nil, denied("capability target scope mismatch")
		}
		actions, _ := textArray(get(p, "actions"))
		if !contains(actions, req.Action) {
			return nil, denied("capability action scope mismatch")
		}
		purposes, _ := textArray(get(p, "purposes"))
		if !contains(purposes, req.Purpose) {
			return nil, denied("capability purpose scope mismatch")
		}
	}
	windowFail := denied("invalid capability time window")
	issued, err1 := ParseTime(get(p, "issued_at"))
	notBefore, err2 := ParseTime(get(p, "not_before"))
	expires, err3 := ParseTime(get(p, "expires_at"))
	if err1 != nil || err2 != nil || err3 != nil || notBefore < issued || expires <= notBefore {
		return nil, windowFail
	}
	if expires-notBefore > maxLifetime {
		return nil, denied("capability lifetime exceeds protocol maximum")
	}
	if opts.Now < notBefore {
		return nil, denied("capability is not active yet")
	}
	if opts.Now >= expires {
		return nil, denied("capability has expired")
	}
	if nonce, ok := get(p, "nonce").(string); !ok || len([]rune(nonce)) < 20 {
		return nil, denied("capability nonce is invalid")
	}
	matched, ok := get(p, "matched_policy_ids").([]canon.Value)
	if !ok || len(matched) == 0 {
		return nil, denied("capability has no matching policy")
	}
	for _, m := range matched {
		if !nonBlankText(m) {
			return nil, denied("capability matching policies are invalid")
		}
	}
	obligations, ok := get(p, "obligations").([]canon.Value)
	if !ok {
		return nil, denied("capability obligations are invalid")
	}
	for _, o := range obligations {
		if s, ok := o.(string); !ok || !knownObligations[s] {
			return nil, denied("capability obligations are invalid")
		}
	}
	if !isDigestText(get(p, "policy_digest")) {
		return nil, denied("capability policy digest is invalid")
	}
	capID, ok := get(p, "capability_id").(string)
	if !ok {
		return nil, denied("capability has no identifier")
	}
	want, err := canon.ContentID("quorvanta:cap", p.Without("capability_id", "root_capability_id"))
	if err != nil || want != capID {
		return nil, denied("capability identifier is inconsistent")
	}
	return p, nil
}

func contains(list []string, s string) bool {
	for _, e := range list {
		if e == s {
			return true
		}
	}
	return false
}

// scopedMemberTests are the member tests of version "0.2" and "1.0"
// capabilities, in their order.
func scopedMemberTests(p *canon.Object) error {
	if v := get(p, "parent_capability_id"); v != nil && !nonBlankText(v) {
		return denied("v0.2 capability parent id must be a string or null")
	}
	constraints, ok := get(p, "constraints").(*canon.Object)
	if !ok {
		return denied("v0.2 capability constraints must be an object")
	}
	var unknown []string
	for _, k := range constraints.Keys {
		if k != "allowed_zones" && k != "max_velocity_mps" && k != "max_force_newtons" {
			unknown = append(unknown, k)
		}
	}
	if len(unknown) > 0 {
		sort.Strings(unknown)
		return denied("unknown capability constraints: " + strings.Join(unknown, ", "))
	}
	for _, name := range []string{"max_force_newtons", "max_velocity_mps"} {
		v, present := constraints.Get(name)
		if !present || v == nil {
			continue
		}
		okNumber := false
		switch n := v.(type) {
		case canon.Int:
			okNumber = n.InSafeRange() && n.N >= 0
		case float64:
			okNumber = n >= 0
		}
		if !okNumber {
			return denied("capability " + name + " must be a non-negative number")
		}
	}
	if v, present := constraints.Get("allowed_zones"); present && v != nil && !nonBlankTextList(v) {
		return denied("capability allowed_zones must be a non-empty list")
	}
	if !intIn(get(p, "approval_tier"), 0, 2) {
		return denied("capability approval_tier must be an integer between 0 and 2")
	}
	allowed, ok := get(p, "delegation_allowed").(bool)
	if !ok {
		return denied("capability delegation_allowed must be a boolean")
	}
	if !intIn(get(p, "max_delegation_depth"), 0, 3) {
		return denied("capability max_delegation_depth must be an integer between 0 and 3")
	}
	if !intIn(get(p, "delegation_depth"), 0, 3) {
		return denied("capability delegation_depth must be an integer between 0 and 3")
	}
	if allowed && get(p, "delegation_depth").(canon.Int).N > get(p, "max_delegation_depth").(canon.Int).N {
		return denied("capability delegation depth exceeds its limit")
	}
	if v := get(p, "delegate_agent"); v != nil && !nonBlankText(v) {
		return denied("capability delegate_agent must be a non-empty string or null")
	}
	if !nonBlankText(get(p, "root_capability_id")) {
		return denied("capability root_capability_id must be a non-empty string")
	}
	if v := get(p, "delegate_allowlist"); v != nil {
		l, ok := textArray(v)
		if !ok {
			return denied("capability delegate_allowlist must be a list or null")
		}
		for _, s := range l {
			if isBlank(s) {
				return denied("capability delegate_allowlist must be a list or null")
			}
		}
	}
	if !nonBlankTextList(get(p, "actions")) {
		return denied("v0.2 capability actions must be a non-empty list")
	}
	if !nonBlankTextList(get(p, "purposes")) {
		return denied("v0.2 capability purposes must be a non-empty list")
	}
	return nil
}
